/*
 * Runs name lookup, socket set-up, the comparison of mappings and the whole observation against
 * Python helpers on loopback. A test that needs a server starts a helper, takes its port, points a
 * real lookup or UDP socket at it, and typically checks both the result and the helper's own count
 * of what arrived. The count tells how far a run went before it gave up, which an empty result
 * alone cannot. finish() comes after the calls under test, since that count is printed only when
 * the helper ends.
 */
#include "diagnostics/stun_port_observation.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "diagnostics/testing/python_responder.h"
#include "diagnostics/testing/stun_responder.h"

namespace vexa::diagnostics {
namespace {

using Observation = STUNPortObservation;

// The "address:port" form that resolve takes for its name servers, so the lookup goes to the
// helper and not to the system's resolvers.
std::string nameServer(const testing::PythonResponder& server) { return "127.0.0.1:" + std::to_string(server.port); }

TEST(STUNPortObservation, ResolvesANameToItsLastAddressWhenThatIsGlobal) {
    struct Case {
        const char* name;
        int family;
        std::vector<std::string> answer;
        std::optional<std::string> resolved;
    } cases[] = {
        {"one global address", AF_INET, {"44.0.0.7"}, "44.0.0.7"},
        {"a private address before a global one", AF_INET, {"10.0.0.1", "44.0.0.7"}, "44.0.0.7"},
        {"a private address after a global one clears it", AF_INET, {"44.0.0.7", "10.0.0.1"}, std::nullopt},
        {"a documentation address", AF_INET, {"203.0.113.9"}, std::nullopt},
        {"no address", AF_INET, {}, std::nullopt},
        {"IPv6 asked: the AAAA answer", AF_INET6, {"44.0.0.7", "2a01:4f8::7"}, "2a01:4f8::7"},
        {"IPv6 asked: a unique-local address", AF_INET6, {"fd00::7"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"1"};
        arguments.insert(arguments.end(), c.answer.begin(), c.answer.end());
        // The leading 1 is the number of queries to answer: the helper ends after the first, so
        // finish() need not sit out its 3 s.
        testing::PythonResponder server(testing::kNameServer, arguments);
        ASSERT_NE(server.port, 0) << c.name;
        const Observation::Worker worker(std::chrono::seconds(5));
        const auto endpoint =
            Observation::resolve("stun2.vexa.example.", 3478, c.family, std::nullopt, worker, nameServer(server));
        EXPECT_EQ(endpoint ? std::optional(endpoint->ip) : std::nullopt, c.resolved) << c.name;
        if (endpoint) {
            EXPECT_EQ(endpoint->port, 3478) << c.name;
        }
        EXPECT_EQ(server.finish(), "queries 1\n") << c.name;
    }
}

// A name the hosts file holds resolves as the system's own lookup of it does, without asking DNS; one it does
// not hold still goes to the name server.
TEST(STUNPortObservation, ResolvesANameOfTheHostsFileBeforeAskingDNS) {
    // The process id keeps test processes that run at the same time from sharing one file.
    const auto hosts = std::filesystem::temp_directory_path() / ("vexa-stun-hosts-" + std::to_string(getpid()));
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the first lookup reads it.
    std::ofstream(hosts) << "44.0.0.8 stun.home.example\n10.0.0.8 stun-private.home.example\n"
                            "2a01:4f8::8 stun.home.example\n";
    ::setenv("CARES_HOSTS", hosts.c_str(), 1);
    struct Case {
        const char* name;
        std::string host;
        int family;
        std::optional<std::string> resolved;
    } cases[] = {
        {"held, with its trailing dot", "stun.home.example.", AF_INET, "44.0.0.8"},
        {"held, without it", "stun.home.example", AF_INET, "44.0.0.8"},
        {"held, IPv6 asked", "stun.home.example.", AF_INET6, "2a01:4f8::8"},
        {"held with a private address", "stun-private.home.example.", AF_INET, std::nullopt},
    };
    // One helper serves all four cases. With count 0 it counts for 3 s and answers nothing, so a
    // lookup that did reach it would get no address and would also show in the total.
    testing::PythonResponder silent(testing::kNameServer, {"0"});
    ASSERT_NE(silent.port, 0);
    for (const auto& c : cases) {
        const Observation::Worker worker(std::chrono::seconds(5));
        const auto endpoint = Observation::resolve(c.host, 3478, c.family, std::nullopt, worker, nameServer(silent));
        EXPECT_EQ(endpoint ? std::optional(endpoint->ip) : std::nullopt, c.resolved) << c.name;
    }
    EXPECT_EQ(silent.finish(), "queries 0\n") << "a held name asks no name server";

    testing::PythonResponder server(testing::kNameServer, {"1", "44.0.0.7"});
    ASSERT_NE(server.port, 0);
    const Observation::Worker worker(std::chrono::seconds(5));
    const auto other = Observation::resolve("stun2.vexa.example.", 3478, AF_INET, std::nullopt, worker, nameServer(server));
    EXPECT_EQ(other ? std::optional(other->ip) : std::nullopt, "44.0.0.7");
    EXPECT_EQ(server.finish(), "queries 1\n");
    ::unsetenv("CARES_HOSTS");
    std::filesystem::remove(hosts);
}

TEST(STUNPortObservation, ResolutionEndsAtTheEarlierDeadlineOrACancelWithoutAnAnswer) {
    testing::PythonResponder silent(testing::kNameServer, {"0"});
    ASSERT_NE(silent.port, 0);
    // This deadline lies far beyond the 200 ms one passed to resolve, so the first lookup can only
    // end in time by heeding the nearer of the two.
    const Observation::Worker worker(std::chrono::seconds(30));
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    EXPECT_FALSE(Observation::resolve("stun2.vexa.example.", 3478, AF_INET, soon, worker, nameServer(silent)));
    // Cancelled before the call, so resolve has to look at the flag before it sends its query, not
    // just while it waits.
    Observation::Worker cancelled(std::chrono::seconds(30));
    cancelled.cancel();
    EXPECT_FALSE(Observation::resolve("stun2.vexa.example.", 3478, AF_INET, std::nullopt, cancelled, nameServer(silent)));
    // Family 7 is neither AF_INET nor AF_INET6. The worker is still running with most of its 30 s
    // left, so the empty result comes from the family alone.
    EXPECT_FALSE(Observation::resolve("stun2.vexa.example.", 3478, 7, std::nullopt, worker, nameServer(silent)));
    EXPECT_EQ(silent.finish(), "queries 1\n") << "neither the cancelled worker nor another family asks";
}

TEST(STUNPortObservation, FindsTheOneInterfaceOfALocalAddressAndPinsASocketToIt) {
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    EXPECT_EQ(Observation::interfaceIndex("127.0.0.1"), lo);
    EXPECT_EQ(Observation::interfaceIndex("::1"), lo);
    EXPECT_FALSE(Observation::interfaceIndex("192.0.2.200")) << "held by no interface";
    // A name, not an address literal: looking it up would lead to the loopback interface, so the
    // empty result shows that no lookup is made.
    EXPECT_FALSE(Observation::interfaceIndex("localhost"));
    // Index 0 belongs to no interface; if_nametoindex returns it on failure.
    EXPECT_EQ(Observation::boundSocket("127.0.0.1", 0), -1);
    EXPECT_EQ(Observation::boundSocket("::1", lo), -1) << "IPv4 only";
    const int socket = Observation::boundSocket("127.0.0.1", lo);
    ASSERT_GE(socket, 0);
    // Binding to port 0 lets the system choose a port, so a non-zero one read back shows that the
    // bind took place.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_NE(bound.sin_port, 0);
    ::close(socket);
}

// Both servers on loopback; the mapped addresses are what a NAT in front of us would show.
TEST(STUNPortObservation, ComparesTwoRoundsOfMappingsFromOneSocket) {
    // The request counts record where the A, B, A, B order stops. When A's port moves, the replies
    // are 40001, 40002, then 40003 against the earlier 40001: the run ends with A asked twice and
    // B once. When B's port moves, only the fourth reply, 40004 against 40002, tells, hence 2 and
    // 2. Equal ports or two addresses show after the first pair, hence 1 and 1.
    struct Case {
        const char* name;
        std::vector<std::string> a, b;
        std::optional<std::string> address;
        int requestsA, requestsB;
    } cases[] = {
        {"one address, a stable port toward each server", {"44.0.0.9:40001", "44.0.0.9:40001"},
         {"44.0.0.9:40002", "44.0.0.9:40002"}, "44.0.0.9", 2, 2},
        {"the same port toward both", {"44.0.0.9:40001", "44.0.0.9:40001"}, {"44.0.0.9:40001", "44.0.0.9:40001"},
         std::nullopt, 1, 1},
        {"A's port moves on the second round", {"44.0.0.9:40001", "44.0.0.9:40003"},
         {"44.0.0.9:40002", "44.0.0.9:40002"}, std::nullopt, 2, 1},
        {"B's port moves on the second round", {"44.0.0.9:40001", "44.0.0.9:40001"},
         {"44.0.0.9:40002", "44.0.0.9:40004"}, std::nullopt, 2, 2},
        {"two public addresses", {"44.0.0.9:40001"}, {"45.0.0.9:40002"}, std::nullopt, 1, 1},
        {"A never answers", {"none"}, {}, std::nullopt, 1, 0},
        {"a private mapped address", {"192.168.1.9:40001"}, {}, std::nullopt, 1, 0},
        {"a 2049-byte answer and one from another port are passed over",
         {"big/44.0.0.9:40001", "44.0.0.9:40001"}, {"other/44.0.0.9:40002", "44.0.0.9:40002"}, "44.0.0.9", 2, 2},
    };
    const unsigned lo = if_nametoindex("lo");
    for (const auto& c : cases) {
        // Each argument scripts one request, so "big/" and "other/" send the unwanted datagram and
        // the proper answer for the same request, and the count stays at 2. An empty list lets B's
        // helper print its port and end with 0 requests. A helper with arguments left over waits
        // 1.5 s for another request before it reports.
        testing::PythonResponder a(testing::kSTUNResponder, c.a), b(testing::kSTUNResponder, c.b);
        ASSERT_NE(a.port, 0) << c.name;
        ASSERT_NE(b.port, 0) << c.name;
        // A new socket for each case keeps datagrams still queued from the case before out of this
        // one.
        const int socket = Observation::boundSocket("127.0.0.1", lo);
        ASSERT_GE(socket, 0) << c.name;
        // Four bindings of at most 0.6 s take 2.4 s, so the 10 s never cut a comparison short.
        const Observation::Worker worker(std::chrono::seconds(10));
        EXPECT_EQ(Observation::compareMappings({"127.0.0.1", a.port}, {"127.0.0.1", b.port}, worker, socket),
                  c.address)
            << c.name;
        ::close(socket);
        EXPECT_EQ(a.finish(), "requests " + std::to_string(c.requestsA) + "\n") << c.name;
        EXPECT_EQ(b.finish(), "requests " + std::to_string(c.requestsB) + "\n") << c.name;
    }
}

TEST(STUNPortObservation, AWorkerCancelledOrOutOfTimeSendsNothing) {
    const unsigned lo = if_nametoindex("lo");
    // The helper would answer a request, so the empty results below come from the state of the
    // workers.
    testing::PythonResponder server(testing::kSTUNResponder, {"44.0.0.9:40001"});
    ASSERT_NE(server.port, 0);
    const int socket = Observation::boundSocket("127.0.0.1", lo);
    ASSERT_GE(socket, 0);
    Observation::Worker cancelled(std::chrono::seconds(10));
    cancelled.cancel();
    EXPECT_FALSE(Observation::mappedEndpoint(socket, "127.0.0.1", server.port, cancelled));
    // With a budget of 0 the deadline is the moment of construction, and stopped() counts reaching
    // it as out of time, so it holds from the first check.
    const Observation::Worker expired(std::chrono::milliseconds(0));
    EXPECT_FALSE(Observation::mappedEndpoint(socket, "127.0.0.1", server.port, expired));
    ::close(socket);
    EXPECT_EQ(server.finish(), "requests 0\n");
}

TEST(STUNPortObservation, ObservationNeedsTwoDistinctServerAddresses) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* queries;
    } cases[] = {
        {"both names give one address: no binding is asked", {"2", "44.0.0.7"}, "queries 2\n"},
        {"the first name has no global address: the second is not asked", {"1", "10.0.0.7"}, "queries 1\n"},
    };
    for (const auto& c : cases) {
        testing::PythonResponder server(testing::kNameServer, c.arguments);
        ASSERT_NE(server.port, 0) << c.name;
        const Observation::Worker worker(Observation::observationBudget);
        EXPECT_FALSE(Observation::observe(worker, {"stun2.vexa.example.", "stun3.vexa.example.", nameServer(server)}))
            << c.name;
        EXPECT_EQ(server.finish(), c.queries) << c.name;
    }
}

// The outer optional stays empty until the task has finished; the inner one is the observation's
// result. They are shared because the task writes to them after ask has returned its copy.
struct Asked {
    TaskHandle handle;
    std::shared_ptr<std::optional<std::optional<std::string>>> answer =
        std::make_shared<std::optional<std::optional<std::string>>>();
};

// Both parameters are taken by value: the coroutine keeps them in its frame across the wait, while
// references to the caller's temporaries would dangle.
Task<void> askInto(Observation::Servers servers, std::shared_ptr<std::optional<std::optional<std::string>>> out) {
    *out = co_await Observation::differingPortsAddress(std::move(servers));
}

Asked ask(const std::string& nameServers) {
    Asked asked;
    asked.handle = spawn(askInto({"stun2.vexa.example.", "stun3.vexa.example.", nameServers}, asked.answer));
    return asked;
}

TEST(STUNPortObservation, AtMostTwoObservationsRunAndACancelAnswersAtOnce) {
    MainLoop::adoptCurrentThread();
    testing::PythonResponder silent(testing::kNameServer, {"0"});
    ASSERT_NE(silent.port, 0);
    auto first = ask(nameServer(silent));
    auto second = ask(nameServer(silent));
    auto third = ask(nameServer(silent));
    ASSERT_TRUE(MainLoop::runUntil([&] { return third.answer->has_value(); }));
    // The first star reaches through the pointer, the second takes the finished answer, and the
    // check is on the result inside it: answered, but with no address.
    EXPECT_FALSE(**third.answer) << "no slot is free";
    EXPECT_FALSE(first.answer->has_value());
    EXPECT_FALSE(second.answer->has_value());
    first.handle.cancel();
    // Waits for the task's end and not for an answer, so the test holds whether or not a cancelled
    // task still writes one.
    ASSERT_TRUE(MainLoop::runUntil([&] { return first.handle.isDone(); }));
    // Nothing cancels the second run, so it ends by its own deadline.
    ASSERT_TRUE(MainLoop::runUntil([&] { return second.answer->has_value(); }));
    EXPECT_FALSE(**second.answer) << "the name is never answered";
    silent.finish();

    // A slot is free again once its observation has ended.
    testing::PythonResponder same(testing::kNameServer, {"2", "44.0.0.7"});
    ASSERT_NE(same.port, 0);
    // A refused observation would ask nothing, so the two queries counted below show that this one
    // was given a slot.
    auto fourth = ask(nameServer(same));
    ASSERT_TRUE(MainLoop::runUntil([&] { return fourth.answer->has_value(); }));
    EXPECT_EQ(same.finish(), "queries 2\n");
}

}  // namespace
}  // namespace vexa::diagnostics
