// The application's side of connection notices on a desktop whose notification server is python3-dbusmock's
// notification daemon: a registered application with the delegate's "connection-notice" action and the
// notification centre the app posts through, fed push payloads as the broker hands them over.
//   notice_peer <folder> <keys file>
// Prints "step <name>" as each holds: one offer of a paired device delivered twice within two seconds is
// shown once, under the name stored for the device, with the review and decline buttons and nothing else;
// the daemon's decline reaches the delegate's decline of the offer, whose re-send then shows nothing; a
// second offer's review opens its request page; with the push route off an offer shows nothing. Prints
// "notify <summary>\t<actions>" for each notification the daemon was asked to show.
#include <gio/gio.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/app_delegate.h"
#include "app/system_services.h"
#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "dashboard/mac_connection_notice.h"
#include "notice_daemon.h"
#include "pairing/pairing_identity.h"
#include "platform/cloud/testing/test_support.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"
#include "workspace/navigation.h"

using namespace vexa;
using namespace std::chrono_literals;

namespace {

namespace Notice = dashboard::MacConnectionNotice;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void expect(bool holds, const std::string& what) {
    if (!holds) throw std::runtime_error(what);
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) { return MainLoop::runUntil(done, limit); }

using e2e::Daemon;
using e2e::keyOf;

// The payload titles the request as its sender likes: the notice shows the name stored for the device.
nlohmann::json offer(const std::string& signal) {
    return {{"aps",
             {{"category", Notice::connectionRequest}, {"alert", {{"title", "Anyone"}, {"body", "wants to connect"}}}}},
            {"s", signal}};
}

// A fresh offer from `from` to its paired peer: a request shows only for one.
std::string signedOffer(const pairing::PairingIdentity& from) {
    protocol::RegisteredSignalDescription d;
    d.kind = protocol::RegisteredSignalDescription::Kind::offer;
    d.id = Uuid::random().bytes();
    d.issuedAt = pairing::unixSeconds(from.now()) - 978307200;
    d.sdp = "v=0\r\ns=-\r\nt=0 0\r\n";
    return from.sign(d, *from.currentPeer());
}

bool logged(const std::string& line) {
    for (const auto& entry : DebugLogStore::shared().entries())
        if (entry.line.find(line) != std::string::npos) return true;
    return false;
}

void run(const std::filesystem::path& folder, const Bytes& keys) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    expect(bus, "no session bus");
    Daemon daemon(bus);
    expect(waitFor([&] { return daemon.answers(); }, 30s), "no notification daemon on the bus");

    GApplication* application = g_application_new("dev.quenmor.vexa.e2e.notices", G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    expect(g_application_register(application, nullptr, &error), error ? error->message : "not registered");
    g_application_set_default(application);

    auto defaults = e2e::cloudFolderSettings((folder / "cloud").string(), "alice");
    auto store = e2e::cloudSignalStore(defaults, "iCloud.dev.quenmor.vexa.e2e.notices");
    const auto asker = e2e::makeDevice();
    auto ownIdentity = e2e::pairedIdentity(keys, defaults, {asker.keyText});
    auto askerIdentity = e2e::pairedIdentity(asker.keys, UserDefaults::inMemory(), {ownIdentity->publicKeyText()});
    defaults->set(session::SessionModel::keyPrefix(session::Role::mac) + ".deviceName." + askerIdentity->fingerprint(),
                  std::string("Studio"));
    auto own = session::SessionModel::create(e2e::loopbackConfiguration(ownIdentity, store, defaults, 100ms));
    app::AppEnvironment environment;
    environment.notificationCenter = std::make_shared<app::ApplicationNotificationCenter>();
    auto delegate = std::make_shared<app::VEXAAppDelegate>(own, "VEXA.MainWindow", defaults, nullptr, environment);
    app::installConnectionNoticeAction(application, delegate);
    delegate->applicationWillFinishLaunching();
    settings::setEnabled(settings::ConnectionRoute::apns, true, *defaults);

    const std::string review = localized("action.review"), decline = localized("action.decline");
    auto shownCount = [&] { return daemon.notifies().size(); };

    // The broker hands the same push over twice (a QoS 1 redelivery): one notification.
    const std::string first = signedOffer(*askerIdentity);
    delegate->handleRemoteNotification(offer(first));
    delegate->handleRemoteNotification(offer(first));
    expect(waitFor([&] { return shownCount() >= 1; }, 20s), "the offer showed no notification");
    MainLoop::runUntil([] { return false; }, 1s);
    auto shown = daemon.notifies();
    for (const auto& s : shown) {
        std::string actions;
        for (const auto& a : s.actions) actions += (actions.empty() ? "" : "|") + a;
        say("notify " + s.summary + "\t" + actions);
    }
    expect(shown.size() == 1, "the offer delivered twice showed " + std::to_string(shown.size()) + " notifications");
    // The click ("default") and the two buttons, no accept among them.
    expect(shown[0].actions.size() == 6, "the notice has " + std::to_string(shown[0].actions.size() / 2) + " actions");
    expect(shown[0].summary == "Studio", "the notice's title is " + shown[0].summary);
    const std::string declineKey = keyOf(shown[0], decline), reviewKey = keyOf(shown[0], review);
    expect(!declineKey.empty() && !reviewKey.empty(), "no review or decline button");
    say("step shown once");

    daemon.invoke(1, declineKey);
    expect(waitFor([] { return logged("push.alert.rejected"); }, 20s), "the decline did not reach the delegate");
    expect(!logged("push.alert.reviewed"), "the decline opened the review");
    say("step declined");

    // Past the two seconds, the declined offer's re-send shows nothing; a new offer shows, and its review
    // opens the request's page.
    MainLoop::runUntil([] { return false; }, 2500ms);
    delegate->handleRemoteNotification(offer(first));
    MainLoop::runUntil([] { return false; }, 1500ms);
    expect(shownCount() == 1, "the declined offer's re-send showed again");
    say("step re-send dropped");
    const std::string second = signedOffer(*askerIdentity);
    delegate->handleRemoteNotification(offer(second));
    expect(waitFor([&] { return shownCount() >= 2; }, 20s), "the second offer showed no notification");
    daemon.invoke(2, keyOf(daemon.notifies()[1], review));
    expect(
        waitFor(
            [&] { return delegate->navigation().destination.get() == workspace::MacDestination::incomingPush(second); },
            20s),
        "the review did not open the request's page");
    say("step reviewed");

    // With the push route off an offer shows nothing.
    settings::setEnabled(settings::ConnectionRoute::apns, false, *defaults);
    delegate->handleRemoteNotification(offer(signedOffer(*askerIdentity)));
    MainLoop::runUntil([] { return false; }, 1500ms);
    expect(shownCount() == 2, "an offer showed with the push route off");
    say("step route off");

    g_application_set_default(nullptr);
    g_object_unref(application);
    g_object_unref(bus);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: notice_peer <folder> <keys>\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const auto keys = e2e::readKeys(argv[2]);
    if (!keys) {
        std::fprintf(stderr, "notice_peer: unreadable keys\n");
        return 2;
    }
    try {
        run(argv[1], *keys);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "notice_peer: %s\n", e.what());
        return 1;
    }
    MainLoop::drain();
    return 0;
}
