// Two devices pair over the whole road: the joining device's offer and the inviting device's answer
// go through the push gateway and the broker to each other's push registration, and the two talk over
// loopback transports of their own.
#include <gtest/gtest.h>

#include "base/task_outcome.h"
#include "keyexchange/channel.h"
#include "keyexchange/testing/test_support.h"
#include "platform/keychain/keychain.h"
#include "platform/push/remote_notifications.h"
#include "platform/push/testing/push_services.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/engine_link.h"

namespace vexa::keyexchange {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using platform::push::testing::PushServices;

// One device's push registration in the sandbox.
struct Device {
    // Each device has a memory keychain of its own, so the two registrations in this process share
    // no stored state.
    std::shared_ptr<platform::keychain::MemoryKeychain> keychain =
        std::make_shared<platform::keychain::MemoryKeychain>();
    std::unique_ptr<platform::push::RemoteNotifications> push;
    std::string token;
    // Set by the test after construction; a push that comes while it is empty is dropped.
    std::function<void(const Json&)> received;

    // The delegate's lambdas hold this, so a Device has to stay at its address while push lives.
    Device(const PushServices& services, const std::string& name) {
        platform::push::Configuration configuration;
        configuration.environment = "sandbox";
        configuration.registrationURL = services.registrationURL();
        configuration.keychainService = "dev.quenmor.vexa." + name + ".pushRegistration.v1";
        configuration.trustedAuthorities = services.authorityFile();
        configuration.keychain = keychain;
        platform::push::Delegate delegate;
        delegate.didRegister = [this](const Bytes& t) { token = hexEncode(t); };
        delegate.didReceive = [this](const Json& message) {
            if (received) received(message);
        };
        push = std::make_unique<platform::push::RemoteNotifications>(configuration, delegate);
        push->registerForRemoteNotifications();
    }
    // The token comes through a callback, apart from the subscription, so both are checked: the
    // test copies the token into its invite right after this wait.
    bool ready() const { return push->isSubscribed() && !token.empty(); }
};

std::shared_ptr<KeyExchangeConnection> loopbackConnection() {
    platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {"127.0.0.1"};
    return transportConnection(transport::Transport::create(transport::createEngineLink(platform::webrtc::Engine::gst, configuration)));
}

TEST(KeyExchangeThroughTheGateway, OfferAndAnswerTravelAsPushesAndTheDevicesTalk) {
    MainLoop::adoptCurrentThread();
    PushServices services;
    Device inviting(services, "inviting"), joining(services, "joining");
    ASSERT_TRUE(MainLoop::runUntil([&] { return inviting.ready() && joining.ready(); }, 20s));

    ExchangeFixture fixture;
    // The standard services are given no test clock, so the fixture's time has to match the system
    // clock, or the invite's expiry would be judged against another time.
    fixture.time->now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    fixture.token = inviting.token;
    // The gateway client posts to this gateway and trusts its authority.
    fixture.gateway = {services.gatewayURL(), services.gatewayURL(), "https://fallback.example.test/push",
                       services.authorityFile()};
    auto draft = fixture.draft(KeyExchangeMode::registration, KeyRegistrationMethod::code);
    draft.record.gateway = services.gatewayURL() + "/push";
    // The context was computed for the gateway the draft had before, so it is worked out again
    // before the draft becomes text.
    draft.recomputeContext();
    const auto invite =
        KeyExchangeInvite::parse(draft.text(), draft.mode, draft.method, fixture.now(), fixture.gateway);

    auto channelServices = KeyExchangeServices::standard(std::make_shared<signaling::PushGateway>(fixture.gateway));
    // Both sides pass a null connection below, so each gets one from here.
    channelServices.makeConnection = loopbackConnection;

    // Stays null until the offer's push arrives, so the wait below tests the pointer before it
    // reads done.
    std::shared_ptr<TaskOutcome<std::shared_ptr<KeyExchangeChannel>>> accepted;
    inviting.received = [&](const Json& payload) {
        const auto notice = KeyExchangeNotice::fromPushPayload(payload);
        ASSERT_TRUE(notice);
        // Accepting needs further turns of the main loop, so the callback starts the task and
        // returns.
        accepted = startTask(
            KeyExchangeChannel::accept(invite, *notice, fixture.owner, std::nullopt, nullptr, channelServices));
    };
    int answers = 0;
    joining.received = [&](const Json& payload) {
        // deliver returns true when a waiting channel takes the answer, so the counter shows that
        // the answer was taken once.
        if (KeyExchangeNotice::deliver(payload)) ++answers;
    };

    const KeyExchangeBridge::PushRegistration registration{joining.token, "sandbox", "dev.quenmor.vexa-ios"};
    auto started = startTask(KeyExchangeChannel::start(invite, std::nullopt, registration, nullptr, channelServices));
    // start and accept finish when their connections are up, so past this point both sides can
    // send.
    ASSERT_TRUE(MainLoop::runUntil([&] { return started->done && accepted && accepted->done; }, 40s));
    ASSERT_FALSE(started->error) << outcome([&] { std::rethrow_exception(started->error); });
    ASSERT_FALSE(accepted->error) << outcome([&] { std::rethrow_exception(accepted->error); });
    EXPECT_EQ(answers, 1);

    const auto joiner = *started->value;
    const auto host = *accepted->value;
    runToCompletion(joiner->send("the joining device's key"), 20s);
    EXPECT_EQ(runToCompletion(host->nextMessage(), 20s), "the joining device's key");
    runToCompletion(host->send("the inviting device's key"), 20s);
    EXPECT_EQ(runToCompletion(joiner->nextMessage(), 20s), "the inviting device's key");
    joiner->close();
    host->close();
    // The predicate is never true, so the loop runs the full 500 ms and the delayed closing of
    // both connected transports can happen before the locals go away.
    MainLoop::runUntil([] { return false; }, 500ms);
}

}  // namespace
}  // namespace vexa::keyexchange
