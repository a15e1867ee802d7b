#include "diagnostics/gateway_datagram_mapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "diagnostics/big_endian.h"

namespace vexa::diagnostics {
namespace {

const GatewayDatagram::IPv4 kLocal{192, 168, 1, 20};
const GatewayDatagram::Nonce kNonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
constexpr std::uint16_t kInternal = 50000;
const std::string kPublic = "81.2.69.160";

// A scripted router: each request is recorded, and the script answers it (or not).
struct Router {
    std::function<std::optional<Bytes>(const Bytes&)> script;
    std::vector<Bytes> requests;
    std::vector<std::vector<std::uint32_t>> timeouts;

    GatewayDatagramMapper mapper() {
        return GatewayDatagramMapper(
            kLocal, kInternal, 120,
            [this](const Bytes& request, const std::vector<std::uint32_t>& waits) {
                requests.push_back(request);
                timeouts.push_back(waits);
                return script(request);
            },
            kNonce);
    }
    // The requests of one kind: "announce", "map", "external", "nat-pmp map".
    std::vector<Bytes> of(const std::string& kind) const {
        std::vector<Bytes> found;
        for (const auto& r : requests) {
            const bool pcp = r[0] == 2;
            const std::string k = pcp ? (r[1] == 0 ? "announce" : "map") : (r[1] == 0 ? "external" : "nat-pmp map");
            if (k == kind) found.push_back(r);
        }
        return found;
    }
};

Bytes announceAnswer(std::uint8_t version, std::uint8_t result) {
    Bytes a(24, 0);
    a[0] = version;
    a[1] = 0x80;
    a[3] = result;
    return a;
}

Bytes pcpMapAnswer(const Bytes& request, std::uint8_t result, std::uint32_t lifetime, std::uint16_t port,
                   const std::array<std::uint8_t, 4>& address) {
    Bytes a(request.begin(), request.begin() + 60);
    a[1] = 0x81;
    a[3] = result;
    set16(a, 4, static_cast<std::uint16_t>(lifetime >> 16));
    set16(a, 6, static_cast<std::uint16_t>(lifetime));
    std::fill(a.begin() + 8, a.begin() + 24, 0);
    set16(a, 42, port);
    std::copy(address.begin(), address.end(), a.begin() + 56);
    return a;
}

Bytes natpmpExternal(const std::array<std::uint8_t, 4>& address) {
    return Bytes{0, 128, 0, 0, 0, 0, 0, 1, address[0], address[1], address[2], address[3]};
}

Bytes natpmpMapAnswer(const Bytes& request, std::uint16_t result, std::uint32_t lifetime, std::size_t size = 16) {
    Bytes a{0, 129};
    put16(a, result);
    put32(a, 1);
    a.insert(a.end(), request.begin() + 4, request.begin() + 6);
    a.insert(a.end(), request.begin() + 6, request.begin() + 8);
    put32(a, lifetime);
    a.resize(size, 0);
    return a;
}

constexpr std::array<std::uint8_t, 4> kPublicBytes{81, 2, 69, 160};

// A PCP router that grants what is asked, unless `change` alters the answer to a mapping request.
std::function<std::optional<Bytes>(const Bytes&)> pcpRouter(
    std::function<std::optional<Bytes>(const Bytes&, Bytes)> change = nullptr) {
    return [change](const Bytes& r) -> std::optional<Bytes> {
        if (r[0] != 2) return std::nullopt;
        if (r[1] == 0) return announceAnswer(2, 0);
        auto granted = pcpMapAnswer(r, 0, read32(&r[4]), read16(&r[42]), kPublicBytes);
        return change ? change(r, granted) : granted;
    };
}

std::function<std::optional<Bytes>(const Bytes&)> natpmpRouter(
    std::array<std::uint8_t, 4> external = kPublicBytes,
    std::function<std::optional<Bytes>(const Bytes&)> map = nullptr) {
    return [external, map](const Bytes& r) -> std::optional<Bytes> {
        if (r[0] == 2) return announceAnswer(0, 1);  // NAT-PMP's "unsupported version"
        if (r[1] == 0) return natpmpExternal(external);
        return map ? map(r) : natpmpMapAnswer(r, 0, read32(&r[8]));
    };
}

bool isRemoval(const Bytes& r) {
    return r[0] == 2 ? read32(&r[4]) == 0 && r.size() == 60 && std::equal(kNonce.begin(), kNonce.end(), r.begin() + 24)
                     : read32(&r[8]) == 0;
}

TEST(GatewayDatagramMapper, LaysOutPCPAndNATPMPRequests) {
    const auto announce = GatewayDatagram::pcpAnnounce(kLocal);
    EXPECT_EQ(announce, (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 20}));
    const auto map = *GatewayDatagram::pcpMap(kLocal, 120, kNonce, kInternal, 40001, kPublic, true);
    ASSERT_EQ(map.size(), 64u);
    EXPECT_EQ(map[1], 1);
    EXPECT_EQ(read32(&map[4]), 120u);
    EXPECT_EQ(Bytes(map.begin() + 24, map.begin() + 40), (Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 17, 0, 0, 0}));
    EXPECT_EQ(read16(&map[40]), kInternal);
    EXPECT_EQ(read16(&map[42]), 40001);
    EXPECT_EQ(Bytes(map.begin() + 54, map.end()), (Bytes{0xFF, 0xFF, 81, 2, 69, 160, 2, 0, 0, 0}));
    EXPECT_EQ(GatewayDatagram::pcpMap(kLocal, 0, kNonce, kInternal, 0, "0.0.0.0", true)->size(), 60u)
        << "a removal never carries PREFER_FAILURE";
    EXPECT_FALSE(GatewayDatagram::pcpMap(kLocal, 120, kNonce, kInternal, 1, "example.com", true));
    EXPECT_EQ(GatewayDatagram::natpmpMap(kInternal, 40001, 120), (Bytes{0, 1, 0, 0, 0xC3, 0x50, 0x9C, 0x41, 0, 0, 0, 120}));
}

TEST(GatewayDatagramMapper, MapsWithPCPWhenTheRouterAnswersTheAnnounce) {
    for (const std::uint8_t result : {0, 4}) {
        Router router{[result](const Bytes& r) -> std::optional<Bytes> {
            if (r[1] == 0) return announceAnswer(2, result);
            return pcpMapAnswer(r, 0, 120, read16(&r[42]), kPublicBytes);
        }};
        auto mapper = router.mapper();
        const auto outcome = mapper.map(40001, kPublic);
        const auto* mapped = std::get_if<GatewayDatagramMapper::Mapped>(&outcome);
        ASSERT_TRUE(mapped) << int(result);
        EXPECT_EQ(mapped->method, "PCP");
        EXPECT_EQ(mapped->granted, (GatewayDatagram::Granted{kPublic, 40001, 120}));
        ASSERT_EQ(router.of("map").size(), 1u);
        EXPECT_EQ(router.of("map")[0].size(), 64u);
        EXPECT_EQ(router.timeouts, (std::vector<std::vector<std::uint32_t>>{{450}, {900}}));
        EXPECT_TRUE(router.of("external").empty());
    }
}

TEST(GatewayDatagramMapper, FallsBackToNATPMPOnlyWhenTheAnnounceIsNotPCPs) {
    struct Case {
        const char* name;
        std::optional<Bytes> announce;
        bool natpmp;
    } cases[] = {
        {"silent", std::nullopt, true},
        {"a NAT-PMP router's answer", announceAnswer(0, 1), true},
        {"too short", Bytes(20, 0), true},
        {"PCP UNSUPP_VERSION", announceAnswer(2, 1), false},
        {"PCP NOT_AUTHORIZED", announceAnswer(2, 2), false},
    };
    for (const auto& c : cases) {
        Router router{[&](const Bytes& r) -> std::optional<Bytes> {
            if (r[0] == 2) return c.announce;
            return natpmpRouter()(r);
        }};
        auto mapper = router.mapper();
        const auto outcome = mapper.map(40001, kPublic);
        if (!c.natpmp) {
            EXPECT_EQ(std::get<GatewayDatagramMapper::Failure>(outcome), GatewayDatagramMapper::Failure::unavailable)
                << c.name;
            EXPECT_EQ(router.requests.size(), 1u) << c.name << ": no NAT-PMP request";
            continue;
        }
        const auto* mapped = std::get_if<GatewayDatagramMapper::Mapped>(&outcome);
        ASSERT_TRUE(mapped) << c.name;
        EXPECT_EQ(mapped->method, "NAT-PMP");
        EXPECT_EQ(mapped->granted, (GatewayDatagram::Granted{kPublic, 40001, 120}));
        EXPECT_EQ(router.timeouts.back(), (std::vector<std::uint32_t>{250, 500}));
    }
}

TEST(GatewayDatagramMapper, SaysUnavailableOrUncertainForAnswersItCannotUse) {
    using F = GatewayDatagramMapper::Failure;
    const auto pcp = [](auto change) { return pcpRouter(change); };
    struct Case {
        const char* name;
        std::function<std::optional<Bytes>(const Bytes&)> script;
        F failure;
        bool removal;
    } cases[] = {
        {"silent router", [](const Bytes&) { return std::optional<Bytes>(); }, F::unavailable, false},
        {"PCP refusal", pcp([](const Bytes&, Bytes a) { return a[3] = 2, std::optional(a); }), F::unavailable, false},
        {"PCP map unanswered", pcp([](const Bytes&, Bytes) { return std::optional<Bytes>(); }), F::uncertain, true},
        {"wrong nonce", pcp([](const Bytes&, Bytes a) { return a[35] ^= 1, std::optional(a); }), F::uncertain, true},
        {"wrong protocol", pcp([](const Bytes&, Bytes a) { return a[36] = 6, std::optional(a); }), F::uncertain, true},
        {"wrong internal port", pcp([](const Bytes&, Bytes a) { return a[41] ^= 1, std::optional(a); }), F::uncertain,
         true},
        {"IPv6 external address", pcp([](const Bytes&, Bytes a) { return a[54] = 0, std::optional(a); }), F::uncertain,
         true},
        {"59 bytes", pcp([](const Bytes&, Bytes a) { return a.resize(59), std::optional(a); }), F::uncertain, true},
        {"62 bytes", pcp([](const Bytes&, Bytes a) { return a.resize(62), std::optional(a); }), F::uncertain, true},
        {"lifetime 0", pcp([](const Bytes&, Bytes a) { return set16(a, 6, 0), std::optional(a); }), F::uncertain, true},
        {"lifetime 121", pcp([](const Bytes&, Bytes a) { return set16(a, 6, 121), std::optional(a); }), F::uncertain,
         true},
        {"external port 0", pcp([](const Bytes&, Bytes a) { return set16(a, 42, 0), std::optional(a); }), F::uncertain,
         true},
        {"private external address", pcp([](const Bytes&, Bytes a) { return a[56] = 10, std::optional(a); }),
         F::uncertain, true},
        {"NAT-PMP external address 10.0.0.2", natpmpRouter({10, 0, 0, 2}), F::unavailable, false},
        {"NAT-PMP map of 17 bytes", natpmpRouter(kPublicBytes, [](const Bytes& r) {
             return std::optional(natpmpMapAnswer(r, 0, 120, 17));
         }), F::uncertain, true},
        {"NAT-PMP refusal", natpmpRouter(kPublicBytes, [](const Bytes& r) {
             return std::optional(natpmpMapAnswer(r, 3, 120));
         }), F::unavailable, false},
    };
    for (const auto& c : cases) {
        Router router{c.script};
        auto mapper = router.mapper();
        const auto outcome = mapper.map(40001, kPublic);
        ASSERT_TRUE(std::holds_alternative<F>(outcome)) << c.name;
        EXPECT_EQ(std::get<F>(outcome), c.failure) << c.name;
        const auto removals = std::ranges::count_if(router.requests, [](const Bytes& r) {
            return r.size() >= 12 && r[1] != 0 && isRemoval(r);
        });
        EXPECT_EQ(removals, c.removal ? 1 : 0) << c.name;
    }
}

TEST(GatewayDatagramMapper, NATPMPAsksOnlyForThePlannedExternalAddress) {
    Router router{natpmpRouter()};
    auto mapper = router.mapper();
    EXPECT_EQ(std::get<GatewayDatagramMapper::Failure>(mapper.map(40001, "81.2.69.161")),
              GatewayDatagramMapper::Failure::unavailable);
    EXPECT_TRUE(router.of("nat-pmp map").empty());
}

TEST(GatewayDatagramMapper, DropsPreferFailureOnceTheRouterRefusesTheOption) {
    Router router{pcpRouter([](const Bytes& r, Bytes a) {
        if (r.size() == 64) a[3] = 5;
        return std::optional(a);
    })};
    auto mapper = router.mapper();
    ASSERT_TRUE(std::holds_alternative<GatewayDatagramMapper::Mapped>(mapper.map(40001, kPublic)));
    EXPECT_FALSE(mapper.prefersFailure());
    auto maps = router.of("map");
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].size(), 64u);
    EXPECT_EQ(maps[1].size(), 60u);
    EXPECT_TRUE(mapper.renew(kPublic, 40001, 120));
    maps = router.of("map");
    ASSERT_EQ(maps.size(), 3u);
    EXPECT_EQ(maps[2].size(), 60u) << "renewals leave the option out too";
}

TEST(GatewayDatagramMapper, RenewsOnlyTheSameMappingForAsLong) {
    struct Case {
        const char* name;
        std::uint32_t lifetime;
        std::uint16_t port;
        bool renewed;
    } cases[] = {
        {"same", 120, 40001, true},
        {"shorter lifetime", 119, 40001, false},
        {"another port", 120, 40002, false},
    };
    for (const auto& c : cases) {
        int maps = 0;
        Router router{pcpRouter([&](const Bytes& r, Bytes a) {
            if (read32(&r[4]) != 0 && ++maps > 1) {
                set16(a, 6, static_cast<std::uint16_t>(c.lifetime));
                set16(a, 42, c.port);
            }
            return std::optional(a);
        })};
        auto mapper = router.mapper();
        ASSERT_TRUE(std::holds_alternative<GatewayDatagramMapper::Mapped>(mapper.map(40001, kPublic)));
        EXPECT_EQ(mapper.renew(kPublic, 40001, 120), c.renewed) << c.name;
        const auto removals = std::ranges::count_if(router.of("map"), isRemoval);
        EXPECT_EQ(removals, c.renewed ? 0 : 1) << c.name;
    }
}

TEST(GatewayDatagramMapper, RemovesOnceAndNeverRenewsAfterwards) {
    Router router{pcpRouter()};
    auto mapper = router.mapper();
    ASSERT_TRUE(std::holds_alternative<GatewayDatagramMapper::Mapped>(mapper.map(40001, kPublic)));
    mapper.release();
    mapper.release();
    EXPECT_EQ(std::ranges::count_if(router.of("map"), isRemoval), 1);
    EXPECT_EQ(router.timeouts.back(), (std::vector<std::uint32_t>{900}));
    const auto sent = router.requests.size();
    EXPECT_FALSE(mapper.renew(kPublic, 40001, 120));
    EXPECT_EQ(router.requests.size(), sent);
}

TEST(GatewayDatagramMapper, LeavesANATPMPMappingOfAnotherGatewayStateAlone) {
    std::array<std::uint8_t, 4> external = kPublicBytes;
    Router router{[&](const Bytes& r) { return natpmpRouter(external)(r); }};
    auto mapper = router.mapper();
    ASSERT_TRUE(std::holds_alternative<GatewayDatagramMapper::Mapped>(mapper.map(40001, kPublic)));
    external = {81, 2, 69, 161};
    mapper.release();
    EXPECT_EQ(std::ranges::count_if(router.of("nat-pmp map"), isRemoval), 0);
}

TEST(GatewayDatagramMapper, StopsBeforeTheMappingRequestOnceCancelled) {
    Router router{pcpRouter()};
    auto mapper = router.mapper();
    mapper.cancel();
    EXPECT_EQ(std::get<GatewayDatagramMapper::Failure>(mapper.map(40001, kPublic)),
              GatewayDatagramMapper::Failure::unavailable);
    EXPECT_TRUE(router.of("map").empty());
}

TEST(GatewayDatagram, RecognisesTheDiagnosisPresenceAnswers) {
    EXPECT_TRUE(GatewayDatagram::isPCPServer(announceAnswer(2, 0)));
    EXPECT_FALSE(GatewayDatagram::isPCPServer(announceAnswer(2, 4)));
    auto odd = announceAnswer(2, 0);
    odd.push_back(0);
    EXPECT_FALSE(GatewayDatagram::isPCPServer(odd));
    EXPECT_EQ(GatewayDatagram::natpmpExternalAddress(natpmpExternal({10, 0, 0, 2})), "10.0.0.2");
    auto longer = natpmpExternal(kPublicBytes);
    longer.push_back(0);
    EXPECT_FALSE(GatewayDatagram::natpmpExternalAddress(longer));
}

}  // namespace
}  // namespace vexa::diagnostics

namespace vexa::diagnostics {
namespace {

TEST(GatewayDatagramMapper, TheDiagnosisProbeNamesWhatTheRouterAnswers) {
    using P = GatewayDatagramMapper::Presence;
    struct Case {
        const char* name;
        std::function<std::optional<Bytes>(const Bytes&)> router;
        std::string local;
        int questionsAllowed;  // how often the should-continue check answers yes
        P expected;
        std::size_t requests;
    };
    auto both = [](const Bytes& r) -> std::optional<Bytes> {
        if (r[0] == 2) return announceAnswer(2, 0);
        return natpmpExternal(kPublicBytes);
    };
    auto otherWAN = [](const Bytes& r) -> std::optional<Bytes> {
        if (r[0] == 2) return std::nullopt;
        return natpmpExternal({100, 64, 0, 7});
    };
    auto shortPCP = [](const Bytes& r) -> std::optional<Bytes> {
        if (r[0] != 2) return std::nullopt;
        auto a = announceAnswer(2, 0);
        a.resize(20);
        return std::optional<Bytes>(a);
    };
    auto badExternal = [](const Bytes& r) -> std::optional<Bytes> {
        if (r[0] == 2) return std::nullopt;
        auto a = natpmpExternal(kPublicBytes);
        a.push_back(0);
        return a;
    };
    const std::vector<Case> cases = {
        {"PCP and NAT-PMP, the address STUN saw", both, "192.168.1.20", 9, {true, true, false}, 2},
        {"NAT-PMP alone (its version answer to the announce)", natpmpRouter(), "192.168.1.20", 9, {false, true, false}, 2},
        {"NAT-PMP naming another address", otherWAN, "192.168.1.20", 9, {false, true, true}, 2},
        {"an announce answer too short for PCP", shortPCP, "192.168.1.20", 9, {false, false, false}, 2},
        {"a NAT-PMP answer of the wrong length", badExternal, "192.168.1.20", 9, {false, false, false}, 2},
        {"silence", [](const Bytes&) { return std::optional<Bytes>(); }, "192.168.1.20", 9, {}, 2},
        {"an IPv6 local address asks nothing", both, "fe80::1", 9, {}, 0},
        {"stopped before the first question", both, "192.168.1.20", 0, {}, 0},
        {"stopped after PCP", both, "192.168.1.20", 1, {true, false, false}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> requests;
        std::vector<std::vector<std::uint32_t>> waits;
        int allowed = c.questionsAllowed;
        const auto presence = GatewayDatagramMapper::probe(
            c.local, kPublic, [&] { return allowed-- > 0; },
            [&](const Bytes& request, const std::vector<std::uint32_t>& timeouts) {
                requests.push_back(request);
                waits.push_back(timeouts);
                return c.router(request);
            });
        EXPECT_EQ(presence, c.expected);
        ASSERT_EQ(requests.size(), c.requests);
        if (c.requests == 2) {
            EXPECT_EQ(requests[0].size(), 24u) << "an ANNOUNCE";
            EXPECT_EQ(waits[0], std::vector<std::uint32_t>{450});
            EXPECT_EQ(requests[1], (Bytes{0, 0})) << "NAT-PMP's external address request";
            EXPECT_EQ(waits[1], std::vector<std::uint32_t>{400});
        }
    }
}

}  // namespace
}  // namespace vexa::diagnostics
