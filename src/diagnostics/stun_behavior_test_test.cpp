#include "diagnostics/stun_behavior_test.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace vexa::diagnostics {
namespace {

using M = NATDiagnosis::Mapping;
using F = NATDiagnosis::Filtering;
using Change = STUNBinding::Change;
using Reply = STUNBehaviorTest::Reply;
using Result = STUNBehaviorTest::Result;

const std::string S = "11.0.0.1", S2 = "11.0.0.2", external = "11.9.9.9";
const STUNEndpoint primary{S, 3478};

// A NAT in front of a pair of RFC 5780 servers (S and S2, each on 3478 and 3479). The NAT keeps one
// external port per socket and, as its mapping kind says, per destination address or address and port;
// its filter lets an answer in as its filtering kind says, after what that socket has sent.
struct Network {
    M mapping = M::independent;
    F filtering = F::independent;
    bool serversNameTheirAlternate = true;  // OTHER-ADDRESS in the answers
    bool secondExternalAddress = false;     // another public address toward S2
    std::optional<STUNEndpoint> fallback = STUNEndpoint{"11.0.0.7", 19302};
    // Tweaks on the way back: the n-th mapping request (1-based) gets another port, the change-address
    // request is answered from S instead of S2, requests after the n-th find the run cancelled.
    int renumberedRequest = 0;
    bool changeAddressAnsweredByS = false;
    int cancelledAfter = 1000;

    std::map<std::tuple<int, std::string, std::uint16_t>, std::uint16_t> ports;
    std::map<int, std::set<std::pair<std::string, std::uint16_t>>> sent;
    std::vector<NATDiagnosis::Stage> stages;
    int requests = 0;
    std::uint16_t nextPort = 40000;

    STUNEndpoint mapped(int socket, const STUNEndpoint& to) {
        auto key = std::tuple(socket, std::string(), std::uint16_t(0));
        if (mapping == M::address) std::get<1>(key) = to.ip;
        if (mapping == M::addressPort) key = {socket, to.ip, to.port};
        auto [at, added] = ports.emplace(key, nextPort);
        if (added) nextPort += 7;
        const bool toS2 = to.ip == S2 || to.ip == fallback.value_or(STUNEndpoint{}).ip;
        return {secondExternalAddress && toS2 ? "11.9.9.10" : external, at->second};
    }

    bool admits(int socket, const STUNEndpoint& from) {
        const auto& out = sent[socket];
        if (filtering == F::independent) return true;
        if (filtering == F::address)
            return std::any_of(out.begin(), out.end(), [&](const auto& d) { return d.first == from.ip; });
        return out.contains({from.ip, from.port});
    }

    Reply request(int socket, const STUNEndpoint& to, const STUNEndpoint& responder, Change change) {
        ++requests;
        if (requests > cancelledAfter) return Reply::failed();
        sent[socket].insert({to.ip, to.port});
        auto mappedTo = mapped(socket, to);
        if (socket == 1 && requests == renumberedRequest) mappedTo.port += 1;
        const bool isServer = to.ip == S || to.ip == S2;
        const std::string otherIP = to.ip == S ? S2 : S;
        STUNEndpoint from = to;
        if (change == Change::addressAndPort) from = {changeAddressAnsweredByS ? S : otherIP, 3479};
        if (change == Change::port) from.port = 3479;
        if (!admits(socket, from)) return Reply::timedOut();
        if (from != responder) return Reply::failed();
        STUNBinding binding{mappedTo, from, std::nullopt};
        if (isServer && serversNameTheirAlternate) binding.other = STUNEndpoint{otherIP, 3479};
        if (!isServer) binding.origin.reset();
        return Reply::of(binding);
    }

    std::optional<Result> run() {
        STUNBehaviorTest::Requests r;
        r.guard = [this](const STUNEndpoint&) { return requests < cancelledAfter; };
        r.exchange = [this](const STUNEndpoint& to, const STUNEndpoint& from, Change c) { return request(1, to, from, c); };
        r.transact = [this](const STUNEndpoint& to, const STUNEndpoint& from, Change c) { return request(2, to, from, c); };
        r.alternateServer = [this](const std::string& host) {
            EXPECT_EQ(host, "stun.lab.test.");
            return fallback;
        };
        r.progress = [this](NATDiagnosis::Stage stage) { stages.push_back(stage); };
        return STUNBehaviorTest::run(primary, "stun.lab.test.", r);
    }
};

std::string describe(const std::optional<Result>& r) {
    if (!r) return "none";
    return r->external + " " + std::string(NATDiagnosis::rawValue(r->mapping)) + " " +
           std::string(NATDiagnosis::rawValue(r->filtering));
}

TEST(STUNBehaviorTest, EachKindOfNATIsNamed) {
    struct Case {
        const char* name;
        Network network;
        std::optional<Result> result;
    } cases[] = {
        {"full cone", {M::independent, F::independent}, Result{external, M::independent, F::independent}},
        {"address-restricted", {M::independent, F::address}, Result{external, M::independent, F::address}},
        {"port-restricted", {M::independent, F::addressPort}, Result{external, M::independent, F::addressPort}},
        {"address-dependent mapping", {M::address, F::addressPort}, Result{external, M::address, F::addressPort}},
        {"symmetric", {M::addressPort, F::addressPort}, Result{external, M::addressPort, F::addressPort}},
        {"another public address per server", {M::independent, F::independent, true, true},
         Result{external, M::differentIPs, F::independent}},
        // Without OTHER-ADDRESS the fallback server only tells same from different; filtering is not tested.
        {"fallback, one mapping", {M::independent, F::independent, false}, Result{external, M::unknown, F::unknown}},
        {"fallback, per destination", {M::addressPort, F::independent, false},
         Result{external, M::dependent, F::unknown}},
        {"fallback missing", {M::independent, F::independent, false, false, std::nullopt},
         Result{external, M::unknown, F::unknown}},
        {"fallback is the server itself", {M::independent, F::independent, false, false, primary},
         Result{external, M::unknown, F::unknown}},
        // The repeat of the first binding came back on another port.
        {"an unstable first mapping", {M::independent, F::independent, true, false, {}, 5},
         Result{external, M::unknown, F::unknown}},
        // Answered from the server itself instead of its alternate: not evidence of an open filter.
        {"change-address answered from S", {M::independent, F::independent, true, false, {}, 0, true},
         Result{external, M::independent, F::unknown}},
        {"cancelled before the first request", {M::independent, F::independent, true, false, {}, 0, false, 0},
         std::nullopt},
        {"cancelled during the mapping tests", {M::independent, F::independent, true, false, {}, 0, false, 3},
         Result{external, M::unknown, F::unknown}},
        {"cancelled during the filtering tests", {M::independent, F::independent, true, false, {}, 0, false, 7},
         Result{external, M::independent, F::unknown}},
    };
    for (auto& c : cases) {
        const auto result = c.network.run();
        EXPECT_EQ(describe(result), describe(c.result)) << c.name;
    }
}

TEST(STUNBehaviorTest, FourPortsOfWhichTwoCoincideAreNotNamed) {
    // P1, P2 and S2:3479 differ, S:3479 shares P2's port: neither of the dependent kinds.
    Network network{M::addressPort, F::addressPort};
    network.ports[{1, S, 3479}] = 40007;
    const auto result = network.run();
    EXPECT_EQ(describe(result), describe(Result{external, M::unknown, F::addressPort}));
}

TEST(STUNBehaviorTest, TheStagesAreReportedInOrder) {
    Network network{M::independent, F::addressPort};
    network.run();
    EXPECT_EQ(network.stages, (std::vector{NATDiagnosis::Stage::mapping, NATDiagnosis::Stage::filtering}));
    Network silent{M::independent, F::independent};
    silent.cancelledAfter = 0;
    silent.run();
    EXPECT_TRUE(silent.stages.empty());
}

}  // namespace
}  // namespace vexa::diagnostics
