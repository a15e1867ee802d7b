#include "diagnostics/nat_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "diagnostics/testing/python_responder.h"
#include "diagnostics/testing/stun_responder.h"

namespace vexa::diagnostics {
namespace {

using namespace std::chrono_literals;
using Kind = STUNBehaviorTest::Reply::Kind;

unsigned loopbackIndex() {
    const auto index = STUNPortObservation::interfaceIndex("127.0.0.1");
    return index.value_or(0);
}

TEST(NATProbe, AnExchangeTakesOnlyTheExpectedServersAnswerToItsRequest) {
    constexpr std::chrono::milliseconds shortSchedule[] = {200ms, 200ms};
    struct Case {
        const char* name;
        std::vector<std::string> actions;
        Kind kind;
        std::string requests;
    } cases[] = {
        {"an answer", {"44.0.0.9:40001"}, Kind::binding, "requests 1"},
        {"another transaction's answer first", {"wrongid/44.0.0.9:40001"}, Kind::binding, "requests 1"},
        {"the right transaction from another port", {"other/44.0.0.9:40001"}, Kind::invalid, "requests 1"},
        {"silence, then the retransmission answered", {"none", "44.0.0.9:40001"}, Kind::binding, "requests 2"},
        {"silence twice", {"none", "none"}, Kind::timeout, "requests 2"},
    };
    for (const auto& c : cases) {
        testing::PythonResponder server(testing::kSTUNResponder, c.actions);
        ASSERT_NE(server.port, 0) << c.name;
        const int socket = STUNPortObservation::boundSocket("127.0.0.1", loopbackIndex());
        ASSERT_GE(socket, 0) << c.name;
        NATProbe::Worker worker(10s);
        NATProbe::Session session{worker, {}, "127.0.0.1", std::nullopt, {}};
        const STUNEndpoint endpoint{"127.0.0.1", server.port};
        const auto reply =
            NATProbe::exchange(socket, endpoint, endpoint, STUNBinding::Change::none, shortSchedule, session);
        ::close(socket);
        EXPECT_EQ(reply.kind, c.kind) << c.name;
        if (c.kind == Kind::binding) {
            EXPECT_EQ(reply.binding->mapped, (STUNEndpoint{"44.0.0.9", 40001})) << c.name;
        }
        EXPECT_NE(server.finish().find(c.requests), std::string::npos) << c.name;
    }
}

TEST(NATProbe, ACancelledRunSendsNothing) {
    testing::PythonResponder server(testing::kSTUNResponder, {"44.0.0.9:40001"});
    ASSERT_NE(server.port, 0);
    const int socket = STUNPortObservation::boundSocket("127.0.0.1", loopbackIndex());
    ASSERT_GE(socket, 0);
    NATProbe::Worker worker(10s);
    worker.cancel();
    NATProbe::Session session{worker, {}, "127.0.0.1", std::nullopt, {}};
    const STUNEndpoint endpoint{"127.0.0.1", server.port};
    EXPECT_EQ(NATProbe::transact(endpoint, endpoint, STUNBinding::Change::none, session, socket).kind, Kind::invalid);
    EXPECT_EQ(NATProbe::exchange(socket, endpoint, endpoint, STUNBinding::Change::none, NATProbe::requestSchedule,
                                 session)
                  .kind,
              Kind::invalid);
    ::close(socket);
    EXPECT_NE(server.finish().find("requests 0"), std::string::npos);
}

}  // namespace
}  // namespace vexa::diagnostics
