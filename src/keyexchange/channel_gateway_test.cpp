// The channel's requests through the app's gateway client, to a stand-in gateway over HTTPS.
#include <gtest/gtest.h>

#include "base/task_outcome.h"
#include "keyexchange/channel.h"
#include "keyexchange/testing/scripted_connection.h"
#include "keyexchange/testing/test_support.h"
#include "signaling/testing/test_gateway_server.h"

namespace vexa::keyexchange {
namespace {

using namespace testing;
using signaling::testing::GatewayStandIn;
using signaling::testing::TestCertificates;

class KeyExchangeGatewayPosts : public ::testing::Test, protected ExchangeFixture {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }

    TestCertificates certificates;
    GatewayStandIn server{certificates};
    std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();

    KeyExchangeGatewayPosts() {
        gateway = {server.baseURL(), server.baseURL(), "https://fallback.example.test/push",
                   certificates.authorityFile()};
    }

    KeyExchangeInvite invite() const {
        auto d = draft(KeyExchangeMode::registration, KeyRegistrationMethod::code);
        d.record.gateway = server.baseURL() + "/push";
        d.recomputeContext();
        return KeyExchangeInvite::parse(d.text(), d.mode, d.method, now(), gateway);
    }
    KeyExchangeServices services() {
        auto s = KeyExchangeServices::standard(std::make_shared<signaling::PushGateway>(gateway));
        s.clock = std::make_shared<TestClock>(time->now);
        return s;
    }
};

TEST_F(KeyExchangeGatewayPosts, TheOfferGoesToTheExchangeAddress) {
    const auto started =
        startTask(KeyExchangeChannel::start(invite(), std::nullopt, joinerRegistration(), connection, services()));
    ASSERT_TRUE(MainLoop::runUntil([&] { return !server.received.empty(); }, std::chrono::seconds(10)));
    const auto& request = server.received[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/exchange/notify");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const Json wire = Json::parse(request.body);
    EXPECT_EQ(wire.at("role"), "phone");
    EXPECT_EQ(wire.at("frame").get<std::string>().empty(), false);
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(started->done);  // waiting for the answer
    started->handle.cancel();
    MainLoop::drain();
}

TEST_F(KeyExchangeGatewayPosts, ARefusedOfferFailsTheStart) {
    server.handler = [](const GatewayStandIn::Received&) {
        return GatewayStandIn::Reply{410, R"({"accepted":false,"error":"Unregistered"})", {}, false};
    };
    const auto started =
        startTask(KeyExchangeChannel::start(invite(), std::nullopt, joinerRegistration(), connection, services()));
    ASSERT_TRUE(started->waitFor(std::chrono::seconds(10)));
    EXPECT_EQ(outcome([&] { std::rethrow_exception(started->error); }), "gateway");
    EXPECT_EQ(connection->closes, 1);
    EXPECT_FALSE(connection->observed());
}

}  // namespace
}  // namespace vexa::keyexchange
