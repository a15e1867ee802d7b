// A program event of a trusted local tab reaches a phone by push: the host's session model posts the
// signed alert to the built push gateway, which publishes it to the broker, where the phone's own push
// client receives it and opens the sealed alert with its keys.
#include <glib.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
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
    protocol::AlertGrantEnvelope grant(std::optional<std::string> previewKey = std::nullopt) const {
        signaling::Grant g;
        g.owner = Gateway::base64URL(phoneIdentity->signing().publicKey().raw());
        g.sender = Gateway::base64URL(hostIdentity->signing().publicKey().raw());
        g.token = phoneToken;
        g.topic = "dev.quenmor.vexa-ios";
        g.environment = "sandbox";
        g.purpose = "terminal-alert";
        g.subscription = subscription;
        g.notificationActions = false;
        g.previewKey = std::move(previewKey);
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

    // The host with a trusted tab whose notifications are on, the phone granted its alerts; on the real
    // clock, as the gateway checks an alert's expiry.
    std::shared_ptr<terminal::LocalTerminalSession> startHost(const protocol::AlertGrantEnvelope& phoneGrant) {
        auto c = configuration(hostIdentity);
        c.clock = Clock::system();
        host = SessionModel::create(c);
        host->identity = hostIdentity;
        EXPECT_TRUE(host->updateTerminalPeopleForListedDevices({phoneIdentity->fingerprint()}));
        EXPECT_TRUE(host->updateTerminalPeople(phoneIdentity->fingerprint(), [&](Device& d) {
            d.terminalAlertGrant = phoneGrant;
            d.terminalEnabled = true;
        }));
        auto tab = terminal::LocalTerminalSession::create(home, std::make_shared<Trusted>());
        tab->setDefaults(UserDefaults::inMemory());
        tab->start(terminal::Environment{
            {"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"SHELL", "/bin/sh"}, {"PS1", "$ "}});
        EXPECT_EQ(tab->state()->kind, protocol::TerminalState::Kind::active);
        tabs.push_back(tab);
        session::testing::sharingOf(*host).setLocalTerminals(tabs, true);
        tab->setNotificationsEnabled(true);
        return tab;
    }

    std::filesystem::path home;
    std::string subscription = Uuid::random().string();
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
    auto tab = startHost(grant());
    if (HasFailure()) return;

    // A question, replaced within the hold-back by the program finishing: only the last goes out.
    tab->programStatus().set(Status::question);
    session::testing::sharingOf(*host).sendLocalTerminalAlert(tab->id(), Status::question);
    tab->programStatus().set(Status::done);
    session::testing::sharingOf(*host).sendLocalTerminalAlert(tab->id(), Status::done);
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


// What the independent opener (Node's HPKE packages and node:crypto's Ed25519) prints, and its exit status.
std::pair<int, std::string> openWithNode(const std::string& sealed, const platform::crypto::X25519PrivateKey& key,
                                         const std::string& subscription, const Bytes& sender) {
    const std::string script = ::vexa::testing::sourceDir() + "/tests/e2e/sharing/open_preview.mjs";
    const std::string command = "node '" + script + "' '" + sealed + "' " + hexEncode(key.raw()) + " " +
                                hexEncode(key.publicKey().raw()) + " " + subscription + " " + hexEncode(sender) +
                                " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A notice with a message carries a preview sealed to the phone's preview key: an opener of its own reads
// it (subscription digest first, then the encapsulated key, then the signature and the JSON under the
// cipher's tag), tied to the alert's signal; under any other sender's key it is refused.
TEST_F(PushAlertE2E, ANoticesPreviewOpensWithAnIndependentOpenerUnderTheHostsKeyOnly) {
    testing::pair(*hostIdentity, *phoneIdentity);
    startPhone();
    if (HasFatalFailure()) return;
    const auto previewKey = platform::crypto::X25519PrivateKey::generate();
    const auto phoneGrant = grant(Gateway::base64URL(previewKey.publicKey().raw()));
    auto tab = startHost(phoneGrant);
    if (HasFailure()) return;

    protocol::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.tab = tab->id();
    notice.status = Status::done;
    notice.message = "Build finished: 3/3 passed (see build/log.txt)";
    auto sent = startTask(SessionModel::sendTerminalNotification(host, notice, phoneIdentity->fingerprint(), {}));
    ASSERT_TRUE(MainLoop::runUntil([&] { return !received.empty(); }, std::chrono::seconds(20)))
        << "no message reached the phone";
    ASSERT_TRUE(sent->waitFor());
    const auto& message = received[0];
    ASSERT_TRUE(message.contains("preview")) << message.dump();
    const auto alert = openAlert(message);
    EXPECT_EQ(alert.at("status").get<std::string>(), "done");

    std::string lowerSubscription = subscription;
    for (auto& c : lowerSubscription) c = char(std::tolower(static_cast<unsigned char>(c)));
    const auto [status, out] = openWithNode(message.at("preview").get<std::string>(), previewKey, subscription,
                                            hostIdentity->signing().publicKey().raw());
    ASSERT_EQ(status, 0) << "the opener refused the host's preview";
    const auto opened = nlohmann::json::parse(out);
    const std::string json = opened.at("json").get<std::string>();
    EXPECT_EQ(opened.at("length").get<std::size_t>(), 32 + 32 + 64 + json.size() + 16);
    EXPECT_EQ(opened.at("digest").get<std::string>(), hexEncode(platform::crypto::sha256(lowerSubscription)));
    const auto preview = nlohmann::json::parse(json);
    EXPECT_EQ(preview.at("message").get<std::string>(), *notice.message);
    EXPECT_EQ(preview.at("signalDigest").get<std::string>(),
              base64Encode(platform::crypto::sha256(message.at("s").get<std::string>())));
    EXPECT_NE(json.find("build/log.txt"), std::string::npos) << "no backslash before a slash: " << json;

    // Under any other sender's key the opener refuses it.
    const auto stranger = testing::identityOn(Clock::system());
    EXPECT_EQ(openWithNode(message.at("preview").get<std::string>(), previewKey, subscription,
                           stranger->signing().publicKey().raw())
                  .first,
              1);
}

}  // namespace
}  // namespace vexa::session
