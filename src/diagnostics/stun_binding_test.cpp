/*
 * Checks the request bytes, the response parser and the alternate-address rule against datagrams
 * put together here byte by byte. The helpers encode attributes independently of the parser, with
 * their own cookie and mask, so an error in the parser's unmasking is not mirrored in the input.
 * Most refusal cases start from a valid response and spoil one property of it. The tables compare
 * optionals, where nullopt stands for a refusal, and print the case name when a row fails.
 */
#include "diagnostics/stun_binding.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "diagnostics/big_endian.h"

namespace vexa::diagnostics {
namespace {

using ID = STUNBinding::TransactionID;
// Twelve different bytes, so that a mask or a copy with bytes out of order shows up in the IPv6
// case and in the request bytes.
const ID kID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// An address attribute's value, XOR-coded when `xored`.
Bytes addressValue(const std::string& address, std::uint16_t port, bool xored) {
    const bool v6 = address.find(':') != std::string::npos;
    std::uint8_t bytes[16];
    inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes);
    std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
    std::copy(kID.begin(), kID.end(), mask + 4);
    Bytes value{0, static_cast<std::uint8_t>(v6 ? 2 : 1)};
    // XOR-coded, port 40000 (0x9C40) travels as 0x9C40 ^ 0x2112 = 0xBD52.
    put16(value, xored ? port ^ 0x2112 : port);
    for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i) value.push_back(xored ? bytes[i] ^ mask[i] : bytes[i]);
    return value;
}

struct Attribute {
    std::uint16_t type;
    Bytes value;
};

Attribute mapped(const std::string& address, std::uint16_t port) { return {0x0020, addressValue(address, port, true)}; }
Attribute origin(const std::string& address, std::uint16_t port) { return {0x802B, addressValue(address, port, false)}; }
Attribute other(const std::string& address, std::uint16_t port) { return {0x802C, addressValue(address, port, false)}; }

// Builds a success response whose length field matches its content, so a test that wants a wrong
// length has to patch it afterwards. The id can differ from kID, but the mask in addressValue is
// still made from kID.
Bytes response(const std::vector<Attribute>& attributes, const ID& id = kID) {
    Bytes out;
    put16(out, 0x0101);
    put16(out, 0);
    put32(out, 0x2112A442);
    for (const auto b : id) out.push_back(b);
    for (const auto& a : attributes) {
        put16(out, a.type);
        put16(out, static_cast<std::uint16_t>(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
        while (out.size() % 4) out.push_back(0);
    }
    // The length is known only once the padded attributes are in place: one IPv4 address gives 32
    // - 20 = 12.
    set16(out, 2, static_cast<std::uint16_t>(out.size() - 20));
    return out;
}

TEST(STUNBinding, BuildsRequestsWithAtMostACHANGE_REQUEST) {
    const auto plain = STUNBinding::request(kID);
    EXPECT_EQ(plain, (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    const auto port = STUNBinding::request(kID, STUNBinding::Change::port);
    ASSERT_EQ(port.size(), 28u);
    EXPECT_EQ(Bytes(port.begin() + 2, port.begin() + 4), (Bytes{0, 8}));
    EXPECT_EQ(Bytes(port.begin() + 20, port.end()), (Bytes{0, 3, 0, 4, 0, 0, 0, 2}));
    const auto both = STUNBinding::request(kID, STUNBinding::Change::addressAndPort);
    EXPECT_EQ(Bytes(both.begin() + 20, both.end()), (Bytes{0, 3, 0, 4, 0, 0, 0, 6}));
}

TEST(STUNBinding, ReadsOneGlobalXorMappedAddress) {
    // Alters the length field alone and leaves the number of bytes as it was, so the two disagree.
    const auto offBy = [](Bytes b, int delta) {
        set16(b, 2, static_cast<std::uint16_t>(read16(&b[2]) + delta));
        return b;
    };
    // The value grows from 8 to 12 bytes before the response is built. The datagram is then 36
    // bytes with a matching length field, and what refuses it is the attribute's own length, which
    // fits neither IPv4 nor IPv6.
    const auto wrongLength = [] {
        Attribute a = mapped("81.2.69.160", 40000);
        a.value.resize(12);
        return a;
    };
    // The size excludes the 32 bytes of header and mapped address and the 4 of the filler's own
    // header. 2048 - 32 - 4 = 2012 filler bytes reach the maximum exactly; 2016 make 2052, still a
    // multiple of 4, so the upper limit is what refuses it.
    const auto padded = [](std::size_t size) {
        auto b = response({mapped("81.2.69.160", 40000), {0x8022, Bytes(size, 'x')}});
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        // The endpoint the parser must return, or nullopt where it must refuse the datagram.
        std::optional<STUNEndpoint> mapped;
    } cases[] = {
        {"global IPv4", response({mapped("81.2.69.160", 40000)}), STUNEndpoint{"81.2.69.160", 40000}},
        {"global IPv6 normalised", response({mapped("2a00:1450:4001:080b:0000:0000:0000:200e", 40000)}),
         STUNEndpoint{"2a00:1450:4001:80b::200e", 40000}},
        {"private address", response({mapped("10.0.0.5", 40000)}), std::nullopt},
        {"port 0", response({mapped("81.2.69.160", 0)}), std::nullopt},
        {"MAPPED-ADDRESS only", response({{0x0001, addressValue("81.2.69.160", 40000, false)}}), std::nullopt},
        {"two XOR-MAPPED-ADDRESS", response({mapped("81.2.69.160", 40000), mapped("81.2.69.160", 40000)}), std::nullopt},
        {"XOR-MAPPED-ADDRESS of length 12", response({wrongLength()}), std::nullopt},
        {"unknown comprehension-required attribute",
         response({{0x7777, Bytes{1, 2, 3}}, mapped("81.2.69.160", 40000)}), STUNEndpoint{"81.2.69.160", 40000}},
        {"2048 bytes", padded(2048 - 32 - 4), STUNEndpoint{"81.2.69.160", 40000}},
        {"2052 bytes", padded(2052 - 32 - 4), std::nullopt},
        {"30 bytes", [] {
             auto b = response({mapped("81.2.69.160", 40000)});
             // Cuts into the address value; 30 is below the minimum of 32 and no multiple of 4.
             b.resize(30);
             return b;
         }(), std::nullopt},
        {"length off by 4", offBy(response({mapped("81.2.69.160", 40000)}), 4), std::nullopt},
        {"another transaction", response({mapped("81.2.69.160", 40000)}, ID{}), std::nullopt},
        {"an error response", [] {
             auto b = response({mapped("81.2.69.160", 40000)});
             // The message type becomes 0x0111, a Binding error, while the attributes stay
             // readable.
             b[1] = 0x11;
             return b;
         }(), std::nullopt},
        {"an attribute past the end", [] {
             auto b = response({mapped("81.2.69.160", 40000), {0x8022, Bytes(4, 'x')}});
             // The second attribute starts at 32 and has its length at 34. Claiming 8 bytes puts
             // its end at 32 + 4 + 8 = 44 in a datagram of 40.
             set16(b, 34, 8);
             return b;
         }(), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto binding = STUNBinding::parse(c.bytes, kID, false);
        // Presence is compared first, so the endpoints are dereferenced only when both exist.
        EXPECT_EQ(binding.has_value(), c.mapped.has_value()) << c.name;
        if (binding && c.mapped) {
            EXPECT_EQ(binding->mapped, *c.mapped) << c.name;
        }
    }
}

TEST(STUNBinding, ReadsOriginAndOtherOnlyWhenAsked) {
    const auto bytes = response({mapped("81.2.69.160", 40000), origin("81.2.69.10", 3478), other("81.2.69.11", 3479)});
    const auto plain = STUNBinding::parse(bytes, kID, false);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->origin);
    const auto full = STUNBinding::parse(bytes, kID, true);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->origin, (STUNEndpoint{"81.2.69.10", 3478}));
    EXPECT_EQ(full->other, (STUNEndpoint{"81.2.69.11", 3479}));
    // A private OTHER-ADDRESS does no harm while it is skipped, but once it is asked for it
    // refuses the whole response, although the mapped address is fine.
    const auto badOther = response({mapped("81.2.69.160", 40000), other("192.168.1.1", 3479)});
    EXPECT_TRUE(STUNBinding::parse(badOther, kID, false));
    EXPECT_FALSE(STUNBinding::parse(badOther, kID, true));
}

TEST(STUNBinding, TakesTheAlternateOnlyByThe3478And3479Rule) {
    const std::string server = "81.2.69.10";
    // The mapped address is the same in every row, which lets one row offer it as the alternate.
    const auto binding = [&](std::optional<STUNEndpoint> o, std::optional<STUNEndpoint> x) {
        return STUNBinding{{"81.2.69.160", 40000}, std::move(o), std::move(x)};
    };
    const STUNEndpoint atOrigin{server, 3478};
    struct Case {
        const char* name;
        // The port the server was asked on, passed separately from the port in the binding's
        // origin.
        std::uint16_t port;
        STUNBinding binding;
        std::optional<STUNEndpoint> alternate;
    } cases[] = {
        {"the rule", 3478, binding(atOrigin, STUNEndpoint{"81.2.69.11", 3479}), STUNEndpoint{"81.2.69.11", 3479}},
        {"other on 3480", 3478, binding(atOrigin, STUNEndpoint{"81.2.69.11", 3480}), std::nullopt},
        {"other is our mapped address", 3478, binding(atOrigin, STUNEndpoint{"81.2.69.160", 3479}), std::nullopt},
        {"other is the server", 3478, binding(atOrigin, STUNEndpoint{server, 3479}), std::nullopt},
        {"other over IPv6", 3478, binding(atOrigin, STUNEndpoint{"2a00:1450:4001:80b::200e", 3479}), std::nullopt},
        {"asked on another port", 19302, binding(atOrigin, STUNEndpoint{"81.2.69.11", 3479}), std::nullopt},
        {"origin elsewhere", 3478, binding(STUNEndpoint{"81.2.69.12", 3478}, STUNEndpoint{"81.2.69.11", 3479}),
         std::nullopt},
        {"origin on another port", 3478, binding(STUNEndpoint{server, 3479}, STUNEndpoint{"81.2.69.11", 3479}),
         std::nullopt},
        {"no origin", 3478, binding(std::nullopt, STUNEndpoint{"81.2.69.11", 3479}), std::nullopt},
        {"no other", 3478, binding(atOrigin, std::nullopt), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(STUNBinding::alternateServer(server, c.port, c.binding), c.alternate) << c.name;
}

}  // namespace
}  // namespace vexa::diagnostics
