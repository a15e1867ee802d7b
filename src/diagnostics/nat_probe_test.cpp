#include "diagnostics/nat_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "diagnostics/testing/python_responder.h"

namespace vexa::diagnostics {
namespace {

using namespace std::chrono_literals;
using Kind = STUNBehaviorTest::Reply::Kind;

// Answers each request as its action says: "ip:port" from its own socket, "other/ip:port" first from a
// second socket, "wrongid/ip:port" first with another transaction id, "none" not at all.
constexpr const char* kResponder = R"(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.1", 0))
s.settimeout(1.5)
seen = 0
for action in sys.argv[1:]:
    try:
        data, peer = s.recvfrom(2048)
    except socket.timeout:
        break
    seen += 1
    if action == "none":
        continue
    how, _, mapped = action.rpartition("/")
    ip, port = mapped.split(":")
    cookie = data[4:8]
    address = bytes(a ^ b for a, b in zip(socket.inet_aton(ip), cookie))
    attribute = struct.pack("!HHBBH", 0x20, 8, 0, 1, int(port) ^ 0x2112) + address
    answer = struct.pack("!HH", 0x0101, len(attribute)) + data[4:20] + attribute
    if how == "other":
        other.sendto(answer, peer)
    if how == "wrongid":
        s.sendto(answer[:8] + bytes(12) + answer[20:], peer)
    s.sendto(answer, peer)
print("requests", seen)
)";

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
        testing::PythonResponder server(kResponder, c.actions);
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
    testing::PythonResponder server(kResponder, {"44.0.0.9:40001"});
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
