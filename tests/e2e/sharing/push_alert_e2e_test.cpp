// A program event of a trusted local tab reaches a phone by push: the host's session model posts the
// signed alert to the built push gateway, which publishes it to the broker, where the phone's own push
// client receives it and opens the sealed alert with its keys.
#include <glib.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include "base/testing/build_tree.h"

#include "base/main_loop.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/crypto.h"
#include "platform/push/remote_notifications.h"
#include "platform/push/testing/push_services.h"
#include "session/testing/test_support.h"
#include "signaling/client.h"
#include "signaling/terminal_alert.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_appearance.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"
#include "terminal/testing/terminal_doubles.h"

namespace vexa::session {
namespace {

using Device = notifications::TerminalPerson::Device;
using Status = protocol::TerminalProgramStatus;
namespace Gateway = signaling::APNSGateway;

struct Trusted final : terminal::TrustedTerminalList {
    void registerTab(const Uuid&, pid_t, std::weak_ptr<terminal::LocalTerminalSession>) override {}
    void remove(const Uuid&) override {}
};

class PushAlertE2E : public testing::SessionTest {
protected:
    static void SetUpTestSuite() {
        MainLoop::adoptCurrentThread();
        mosquitto_lib_init();
    }
    void SetUp() override {
        SessionTest::SetUp();
        terminal::testing::useTerminalDoubles(::vexa::testing::binaryDir());
        char* dir = g_dir_make_tmp("push-alert-XXXXXX", nullptr);
        home = dir;
        g_free(dir);
        pushGateway->setSettings({"https://production.invalid", services.gatewayURL(), "https://fallback.invalid/push",
                                  services.authorityFile()});
    }
    void TearDown() override {
        host.reset();
        phone.reset();
        for (auto& tab : tabs) tab->close("terminal.closed.message", false);
        tabs.clear();
        MainLoop::drain();
        terminal::testing::stopUsingTerminalDoubles();
        std::filesystem::remove_all(home);
        SessionTest::TearDown();
    }

    // The phone's push client, registered at the gateway and subscribed to its topic.
    void startPhone() {
        platform::push::Configuration configuration;
        configuration.environment = "sandbox";
        configuration.registrationURL = services.registrationURL();
        configuration.keychainService = "dev.quenmor.vexa.test." + hexEncode(randomBytes(6)) + ".pushRegistration.v1";
        configuration.trustedAuthorities = services.authorityFile();
        configuration.keychain = platform::keychain::systemKeychain();
        configuration.firstRetry = std::chrono::milliseconds(200);
        configuration.longestRetry = std::chrono::milliseconds(1000);
        platform::push::Delegate delegate;
        delegate.didRegister = [this](const Bytes& token) { phoneToken = hexEncode(token); };
        delegate.didReceive = [this](const nlohmann::json& message) { received.push_back(message); };
        phone = std::make_unique<platform::push::RemoteNotifications>(configuration, delegate);
        phone->registerForRemoteNotifications();
        ASSERT_TRUE(
            MainLoop::runUntil([&] { return phone->isSubscribed() && !phoneToken.empty(); }, std::chrono::seconds(20)));
    }
    // The grant the phone hands the host for its alerts, naming its own push registration.
    protocol::AlertGrantEnvelope grant() const {
        signaling::Grant g;
        g.owner = Gateway::base64URL(phoneIdentity->signing().publicKey().raw());
        g.sender = Gateway::base64URL(hostIdentity->signing().publicKey().raw());
        g.token = phoneToken;
        g.topic = "dev.quenmor.vexa-ios";
        g.environment = "sandbox";
        g.purpose = "terminal-alert";
        g.subscription = Uuid::random().string();
        g.notificationActions = false;
        const auto envelope = Gateway::signedEnvelope(g.toJson(), signaling::SigningPurpose::pushGrant, *phoneIdentity);
        return {envelope.body, envelope.signature};
    }
    // The alert record inside a delivered message, opened and checked as the phone does.
    signaling::Json openAlert(const nlohmann::json& message) const {
        const std::string sealed = message.at("s").get<std::string>();
        const std::string text = phoneIdentity->openSealed(sealed, bytesOf(pairing::PairingIdentity::alertSealLabel));
        const auto envelope = signaling::Envelope::fromJson(signaling::Json::parse(text)).value();
        Gateway::verifySignature(envelope.body, envelope.signature, signaling::SigningPurpose::terminalAlert,
                                 hostIdentity->signing().publicKey());
        const Bytes record = Gateway::decodeBase64URL(envelope.body);
        return signaling::Json::parse(record.begin(), record.end());
    }

    std::filesystem::path home;
    platform::push::testing::PushServices services;
    std::shared_ptr<pairing::PairingIdentity> hostIdentity = testing::identityOn(Clock::system());
    std::shared_ptr<pairing::PairingIdentity> phoneIdentity = testing::identityOn(Clock::system());
    std::unique_ptr<platform::push::RemoteNotifications> phone;
    std::string phoneToken;
    std::vector<nlohmann::json> received;
    std::shared_ptr<SessionModel> host;
    std::vector<std::shared_ptr<terminal::LocalTerminalSession>> tabs;
};

TEST_F(PushAlertE2E, AProgramEventOfATrustedTabReachesThePhoneThroughTheGatewayOnce) {
    testing::pair(*hostIdentity, *phoneIdentity);
    startPhone();
    if (HasFatalFailure()) return;

    // The host posts through the application's own gateway session, on the real clock (the alert's
    // expiry is checked by the gateway).
    auto c = configuration(hostIdentity);
    c.clock = Clock::system();
    host = SessionModel::create(c);
    host->identity = hostIdentity;
    const auto phoneGrant = grant();
    ASSERT_TRUE(host->updateTerminalPeopleForListedDevices({phoneIdentity->fingerprint()}));
    ASSERT_TRUE(host->updateTerminalPeople(phoneIdentity->fingerprint(), [&](Device& d) {
        d.terminalAlertGrant = phoneGrant;
        d.terminalEnabled = true;
    }));

    auto tab = terminal::LocalTerminalSession::create(home, std::make_shared<Trusted>());
    tab->setDefaults(UserDefaults::inMemory());
    tab->start(
        terminal::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"SHELL", "/bin/sh"}, {"PS1", "$ "}});
    ASSERT_EQ(tab->state()->kind, protocol::TerminalState::Kind::active);
    tabs.push_back(tab);
    host->terminalSharing().setLocalTerminals(tabs, true);
    tab->setNotificationsEnabled(true);

    // A question, replaced within the hold-back by the program finishing: only the last goes out.
    tab->programStatus().set(Status::question);
    host->terminalSharing().sendLocalTerminalAlert(tab->id(), Status::question);
    tab->programStatus().set(Status::done);
    host->terminalSharing().sendLocalTerminalAlert(tab->id(), Status::done);
    ASSERT_TRUE(MainLoop::runUntil([&] { return !received.empty(); }, std::chrono::seconds(20)))
        << "no message reached the phone";
    // Anything more would arrive well within this.
    MainLoop::runUntil([] { return false; }, std::chrono::seconds(2));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].value("kind", ""), "terminal-done");
    const auto alert = openAlert(received[0]);
    EXPECT_EQ(alert.at("tab").get<std::string>(), tab->id().string());
    EXPECT_EQ(alert.at("status").get<std::string>(), "done");
    EXPECT_EQ(alert.at("sender").get<std::string>(), hostIdentity->fingerprint());
}

}  // namespace
}  // namespace vexa::session
