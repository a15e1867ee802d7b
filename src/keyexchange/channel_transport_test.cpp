// The channel on two real transports in this process, over loopback; the gateway's part (delivering
// each posted frame as the other side's push payload) is played here.
#include <gtest/gtest.h>

#include "base/task_outcome.h"
#include "keyexchange/channel.h"
#include "keyexchange/testing/test_support.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/engine_link.h"

namespace vexa::keyexchange {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each call creates a new transport with its own engine link, so the joiner and the host can share
// one services object and still hold separate connections.
std::shared_ptr<KeyExchangeConnection> loopbackConnection() {
    platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {"127.0.0.1"};
    return transportConnection(transport::Transport::create(transport::createEngineLink(platform::webrtc::Engine::gst, configuration)));
}

class KeyExchangeOverTransports : public ::testing::Test, protected ExchangeFixture {
protected:
    // Tasks and posted deliveries run on the main loop, so the test thread has to take that role
    // before a test starts any of them.
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }

    void SetUp() override {
        // Real time: the connection comes up on its own.
        services.clock = Clock::system();
        services.gateway = std::make_shared<signaling::PushGateway>(gateway);
        // The fixture's own clock is moved to system time before the invite is made, so the two
        // clocks agree at that point.
        time->now = services.clock->now();
        invite = channelInvite();
        services.localPushRegistration = [] { return std::optional<KeyExchangeBridge::PushRegistration>(); };
        services.makeConnection = loopbackConnection;
        // Rebuilds the posted body as a push payload: "frame" keeps its name, while "proof"
        // travels on as "x". The role goes into the log that the test checks afterwards.
        services.post = [this](signaling::PreparedRequest request) -> Task<void> {
            const Json wire = Json::parse(request.body->begin(), request.body->end());
            const Json payload{
                {"aps", {{"content-available", 1}}}, {"frame", wire.at("frame")}, {"x", wire.at("proof")}};
            roles.push_back(wire.at("role").get<std::string>());
            // Queued instead of called directly, so the receiving side's work does not run inside
            // the sender's post. The payload is captured by value because it is a local of this
            // task.
            MainLoop::post([this, payload] { deliver(payload); });
            co_return;
        };
    }

    // An exchange that is already waiting gets the payload first. If none takes it, the payload
    // opens the host's side: the joiner's first frame starts accept, and the host's answer then
    // goes to the waiting joiner.
    void deliver(const Json& payload) {
        if (KeyExchangeNotice::deliver(payload)) return;
        const auto notice = KeyExchangeNotice::fromPushPayload(payload);
        ASSERT_TRUE(notice);
        inviting = startTask(KeyExchangeChannel::accept(invite, *notice, owner, std::nullopt, nullptr, services));
    }

    template <typename T>
    T awaitValue(Task<T> task) {
        return runToCompletion(std::move(task), 20s);
    }

    KeyExchangeServices services;
    KeyExchangeInvite invite;
    std::vector<std::string> roles;
    // Null until a frame arrives that no waiting exchange takes.
    std::shared_ptr<TaskOutcome<std::shared_ptr<KeyExchangeChannel>>> inviting;
};

TEST_F(KeyExchangeOverTransports, PairOfDevicesTalkAndClose) {
    auto joining = startTask(KeyExchangeChannel::start(invite, std::nullopt, joinerRegistration(), nullptr, services));
    // The host's task does not exist until the joiner's frame has been delivered, so the pointer
    // is tested before its done flag.
    ASSERT_TRUE(MainLoop::runUntil([&] { return joining->done && inviting && inviting->done; }, 30s));
    ASSERT_FALSE(joining->error);
    ASSERT_FALSE(inviting->error);
    EXPECT_EQ(roles, (std::vector<std::string>{"phone", "mac"}));
    const auto joiner = *joining->value;
    const auto host = *inviting->value;
    EXPECT_TRUE(joiner->connected());
    EXPECT_TRUE(host->connected());

    // Both messages are sent before the host reads, so the channel has to hold them and hand them
    // out in order.
    awaitValue(joiner->send("hello from the joining device"));
    awaitValue(joiner->send("and a second"));
    EXPECT_EQ(awaitValue(host->nextMessage()), "hello from the joining device");
    EXPECT_EQ(awaitValue(host->nextMessage()), "and a second");
    awaitValue(host->send("welcome"));
    EXPECT_EQ(awaitValue(joiner->nextMessage()), "welcome");

    // The peer hears the end of the connection once the closing side has waited for it.
    host->close();
    // "welcome" has already been read, so this read can end only through the close.
    auto reading = startTask(joiner->nextMessage());
    ASSERT_TRUE(reading->waitFor(20s));
    EXPECT_EQ(outcome([&] { std::rethrow_exception(reading->error); }), "invalidResponse");
    EXPECT_TRUE(joiner->closed());
}

}  // namespace
}  // namespace vexa::keyexchange
