// A paired Mac's offers shown as desktop notices, each device its own process, the offers carried by the
// real push gateway and broker, the notices by python3-dbusmock's notification daemon on the test's bus.
//   notice_host host|viewer|guest-host|guest-viewer <gateway URL> <authority file> <folder>
// Both load the identity and routes a pairing left in the keyring under VEXA_BUNDLE_IDENTIFIER and print
// "ready" once their push registration is in place.
// The host is the application: its delegate takes every push and posts the notice itself. It prints
// "step shown <title>" for the first offer's notice (review and decline, nothing else), then, once that
// offer's session is up, answers the notice with the daemon's decline and prints "step declined" once
// the session is gone; for the second offer's notice it presses review and prints "step reviewed" once
// the window is sent to that offer's request, then "step connected" once that session is up, and writes
// <folder>/done.
// The viewer offers by push; it prints "ended" when its first offer's session ends, offers again, prints
// "connected" when that one is up, and leaves when <folder>/done appears.
// The guest host is the application with a guest invitation by code open, its text in <folder>/invite:
// the guest's request shows a notice with review only ("step guest shown"); review sends the window to
// the guest invitations ("step guest reviewed") and the request reaches the invitation ("step guest
// approval": the host is asked to compare codes); then it writes <folder>/done. The guest viewer joins
// the invite and leaves when <folder>/done appears.
#include <gio/gio.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/app_delegate.h"
#include "app/system_services.h"
#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/task_outcome.h"
#include "common/keyring_peer.h"
#include "guest/guest_connection_model.h"
#include "guest/guest_session_channels.h"
#include "guest/mac_guest_reception.h"
#include "keyexchange/notice.h"
#include "notice_daemon.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "transport/transport.h"
#include "workspace/navigation.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::PushExchange;
using session::SessionModel;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void expect(bool holds, const std::string& what) {
    if (!holds) throw std::runtime_error(what);
}

// Callers name the condition first: g++ 12 mishandles temporaries inside a co_await expression.
Task<void> waitUntil(const std::function<bool()>& done, Duration limit, const char* what) {
    const Duration end = Clock::system()->continuousNow() + limit;
    while (!done()) {
        if (Clock::system()->continuousNow() > end)
            throw std::runtime_error(std::string("timed out waiting for ") + what);
        co_await sleepFor(50ms);
    }
}

bool logged(const std::string& line) {
    for (const auto& entry : DebugLogStore::shared().entries())
        if (entry.line.find(line) != std::string::npos) return true;
    return false;
}

struct Device {
    std::string role;
    std::filesystem::path folder;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<SessionModel> model;
    std::shared_ptr<SessionModel> link;
    std::unique_ptr<platform::push::RemoteNotifications> push;
    std::optional<std::string> token;
    std::function<void(const nlohmann::json&)> receive;
};
Device device;

// An answer by push goes to the link that awaits it.
void receiveAnswer(const nlohmann::json& payload) {
    if (!payload.is_object() || payload.value("kind", "") != "answer" || !device.link) return;
    const auto offer = Uuid::parse(payload.value("session", ""));
    if (!offer || !device.link->pushExchange().isAwaitingBilateralAnswer(*offer)) return;
    spawn(PushExchange::receiveAnswer(device.link, payload.value("s", ""), *offer));
}

Task<void> offer(std::string host) {
    device.link = device.model->makeOutgoingSession(host);
    expect(device.link != nullptr, "no link");
    device.link->setUsesSTUN(false);
    auto connecting = PushExchange::connect(device.link, host, Clock::system()->continuousNow(), {}, std::nullopt);
    co_await std::move(connecting);
    expect(device.link->pushExchange().busy().get(), "the push exchange did not start");
}

Task<void> viewer() {
    const auto host = device.model->identity->registeredFingerprints().at(0);
    co_await offer(host);
    auto first = device.link;
    const std::function<bool()> firstEnded = [first] {
        return first->phase.get() == Phase::ended || first->phase.get() == Phase::idle;
    };
    co_await waitUntil(firstEnded, 90s, "the first offer's end");
    say("ended");
    first->cancelExchange();
    auto closing = SessionModel::disconnect(first);
    co_await std::move(closing);
    first.reset();
    device.link.reset();
    // Until the host has ended its side of the declined session, it answers another offer from this
    // device "already connected": the next offer waits for that end, which it tells in a file.
    const auto declined = device.folder / "declined";
    const std::function<bool()> hostEnded = [declined] { return std::filesystem::exists(declined); };
    co_await waitUntil(hostEnded, 60s, "the host's end of the declined session");

    co_await offer(host);
    auto second = device.link;
    const std::function<bool()> secondSettled = [second] {
        return second->phase.get() == Phase::connected || second->phase.get() == Phase::ended;
    };
    co_await waitUntil(secondSettled, 90s, "the second offer's connection");
    expect(second->phase.get() == Phase::connected, "the second offer ended: " + second->exchangeError().value_or(""));
    say("connected");
    const auto done = device.folder / "done";
    const std::function<bool()> hostDone = [done] { return std::filesystem::exists(done); };
    co_await waitUntil(hostDone, 120s, "the host's end");
    second->cancelExchange();
    auto closingSecond = SessionModel::disconnect(second);
    co_await std::move(closingSecond);
}

Task<void> host(std::shared_ptr<app::VEXAAppDelegate> delegate, e2e::Daemon daemon) {
    const std::string review = localized("action.review"), decline = localized("action.decline");
    const auto viewer = device.model->identity->registeredFingerprints().at(0);
    const std::string offers = "VEXA_CONNECTION_REQUEST";
    const std::function<bool()> firstShown = [&] { return !daemon.notifiesOf(offers).empty(); };
    co_await waitUntil(firstShown, 90s, "the first offer's notice");
    auto shown = daemon.notifiesOf(offers).at(0);
    // The click ("default"), review and decline.
    expect(shown.actions.size() == 6, "the notice has " + std::to_string(shown.actions.size() / 2) + " actions");
    const std::string declineKey = e2e::keyOf(shown, decline), reviewKey = e2e::keyOf(shown, review);
    expect(!declineKey.empty() && !reviewKey.empty(), "no review or decline button");
    say("step shown " + shown.summary);

    // The Mac answers a paired device's offer by itself; the user declines once the session is up, and
    // the viewer's session ends with it. (Declined sooner, the viewer would wait out its offer.)
    std::shared_ptr<SessionModel> up;
    const std::function<bool()> firstConnected = [&] {
        up = device.model->incomingRegisteredSession(viewer);
        return up && up->phase.get() == Phase::connected;
    };
    co_await waitUntil(firstConnected, 60s, "the first offer's connection");
    std::weak_ptr<SessionModel> answering = up;
    up.reset();
    daemon.invoke(shown.id, declineKey);
    const std::function<bool()> rejected = [] { return logged("push.alert.rejected"); };
    co_await waitUntil(rejected, 20s, "the decline");
    const std::function<bool()> declinedGone = [&] {
        auto s = answering.lock();
        auto current = device.model->incomingRegisteredSession(viewer);
        return !s || s->phase.get() == Phase::ended || current != s;
    };
    co_await waitUntil(declinedGone, 30s, "the declined session's end");
    expect(!logged("push.alert.reviewed"), "the decline opened the review");
    say("step declined");
    std::ofstream(device.folder / "declined") << "declined";

    const std::function<bool()> secondShown = [&] { return daemon.notifiesOf(offers).size() >= 2; };
    co_await waitUntil(secondShown, 90s, "the second offer's notice");
    const auto second = daemon.notifiesOf(offers).at(1);
    daemon.invoke(second.id, e2e::keyOf(second, review));
    const std::function<bool()> reviewed = [&] {
        const auto destination = delegate->navigation().destination.get();
        return destination.kind == workspace::MacDestination::Kind::incomingPush &&
               device.model->incomingSessionAnsweringPushOffer(destination.text) != nullptr;
    };
    co_await waitUntil(reviewed, 20s, "the review of the second offer");
    say("step reviewed");
    const std::function<bool()> secondConnected = [&] {
        auto s = device.model->incomingRegisteredSession(viewer);
        return s && s->phase.get() == Phase::connected;
    };
    co_await waitUntil(secondConnected, 60s, "the second offer's connection");
    say("step connected");
    expect(daemon.notifiesOf(offers).size() == 2, "more notices than offers");
    std::ofstream(device.folder / "done") << "done";
}

Task<void> guestHost(std::shared_ptr<app::VEXAAppDelegate> delegate, e2e::Daemon daemon) {
    using Phase = guest::GuestConnectionModel::Phase;
    const auto method = guest::GuestExchangeMethod::code;
    auto entry = delegate->guestReception()->addEntry(method, {false, ""});
    entry.model->prepareKeyInvitation(
        guest::sessionInviteMaker(device.model, keyexchange::KeyRegistrationMethod::code));
    auto model = entry.model;
    const std::function<bool()> invited = [model] { return model->keyInvitation.get().has_value(); };
    co_await waitUntil(invited, 20s, "the invitation");
    {
        std::ofstream out(device.folder / "invite.new");
        out << model->keyInvitation.get()->qr;
    }
    std::filesystem::rename(device.folder / "invite.new", device.folder / "invite");

    const std::string requests = "VEXA_GUEST_REQUEST";
    const std::function<bool()> shownOnce = [&] { return !daemon.notifiesOf(requests).empty(); };
    co_await waitUntil(shownOnce, 90s, "the guest's notice");
    const auto shown = daemon.notifiesOf(requests).at(0);
    // The click ("default") and review: a guest is never declined from the notice.
    expect(shown.actions.size() == 4, "the notice \"" + shown.summary + "\" has " +
                                          std::to_string(shown.actions.size() / 2) + " actions");
    const std::string reviewKey = e2e::keyOf(shown, localized("action.review"));
    expect(!reviewKey.empty(), "no review button");
    say("step guest shown");
    daemon.invoke(shown.id, reviewKey);
    const std::function<bool()> reviewed = [&] {
        return delegate->navigation().destination.get().kind == workspace::MacDestination::Kind::inviteGuest;
    };
    co_await waitUntil(reviewed, 20s, "the guest invitations");
    say("step guest reviewed");
    const std::function<bool()> approval = [model] { return model->phase.get() == Phase::hostApproval; };
    co_await waitUntil(approval, 60s, "the host's approval");
    say("step guest approval");
    std::ofstream(device.folder / "done") << "done";
    model->stop();
}

Task<void> guestViewer(std::string inviteText) {
    guest::GuestConnectionModel::Environment environment;
    environment.preferences = device.defaults;
    environment.method = guest::GuestExchangeMethod::code;
    auto model = guest::GuestConnectionModel::create(
        transport::Transport::create(nullptr, Clock::system(), device.defaults), std::move(environment));
    spawn(guest::GuestConnectionModel::joinKeyInvitation(
        model, std::move(inviteText), guest::GuestConnectionModel::Source::transferred, std::nullopt, false,
        guest::sessionInviteReader(device.model), guest::sessionViewerChannel(device.model, std::nullopt)));
    const auto done = device.folder / "done";
    const std::function<bool()> hostDone = [done] { return std::filesystem::exists(done); };
    co_await waitUntil(hostDone, 150s, "the host's end");
    model->stop();
}

Task<int> run(std::string gatewayURL, std::string authorities) {
    const auto keyring = e2e::loadKeyringDevice(gatewayURL, authorities, device.defaults);
    expect(!keyring.identity->registeredFingerprints().empty(), "not paired");
    device.model = SessionModel::create(e2e::keyringConfiguration(keyring, device.defaults));
    device.model->setUsesSTUN(false);

    GApplication* application = nullptr;
    GDBusConnection* bus = nullptr;
    std::shared_ptr<app::VEXAAppDelegate> delegate;
    const bool guest = device.role.starts_with("guest-");
    if (guest) {
        // The key exchange's channel over loopback, its answers back through this device's registration.
        e2e::useLoopbackKeyExchange(
            *device.model, []() -> std::optional<keyexchange::KeyExchangeBridge::PushRegistration> {
                if (!device.token) return std::nullopt;
                return keyexchange::KeyExchangeBridge::PushRegistration{
                    *device.token, "sandbox", signaling::APNSGateway::pushTopic(signaling::Role::mac)};
            });
        settings::setEnabled(settings::ConnectionRoute::guest, true, *device.defaults);
    }
    if (device.role == "host" || device.role == "guest-host") {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        expect(bus != nullptr, "no session bus");
        application = g_application_new(keyring.bundle.c_str(), G_APPLICATION_DEFAULT_FLAGS);
        GError* error = nullptr;
        expect(g_application_register(application, nullptr, &error), error ? error->message : "not registered");
        g_application_set_default(application);
        app::AppEnvironment environment;
        environment.notificationCenter = std::make_shared<app::ApplicationNotificationCenter>();
        delegate = std::make_shared<app::VEXAAppDelegate>(device.model, "VEXA.MainWindow", device.defaults, nullptr,
                                                          environment);
        app::installConnectionNoticeAction(application, delegate);
        delegate->applicationWillFinishLaunching();
        device.model->receiveRegisteredSessionsConcurrently();
        device.receive = [delegate](const nlohmann::json& payload) { delegate->handleRemoteNotification(payload); };
    } else if (guest) {
        device.receive = [](const nlohmann::json& payload) { keyexchange::KeyExchangeNotice::deliver(payload); };
    } else {
        device.receive = receiveAnswer;
    }
    settings::setEnabled(settings::ConnectionRoute::apns, true, *device.defaults);

    device.push = e2e::registerForPush(keyring, gatewayURL, authorities,
                                       e2e::tokenDelegate(device.token, device.model, [](const nlohmann::json& p) {
                                           if (device.receive) device.receive(p);
                                       }));
    const std::function<bool()> registered = [] { return device.token.has_value() && device.push->isSubscribed(); };
    co_await waitUntil(registered, 30s, "the push registration");
    if (bus) {
        e2e::Daemon daemon(bus);
        const std::function<bool()> daemonUp = [&] { return daemon.answers(); };
        co_await waitUntil(daemonUp, 30s, "the notification daemon");
        say("ready");
        if (guest) co_await guestHost(delegate, daemon);
        else co_await host(delegate, daemon);
    } else if (guest) {
        say("ready");
        const auto invite = device.folder / "invite";
        const std::function<bool()> invited = [invite] { return std::filesystem::exists(invite); };
        co_await waitUntil(invited, 60s, "the invite");
        std::ifstream in(invite);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        co_await guestViewer(std::move(text));
    } else {
        say("ready");
        co_await viewer();
    }
    device.link.reset();
    device.push.reset();
    device.receive = nullptr;
    delegate.reset();
    if (application) {
        g_application_set_default(nullptr);
        g_object_unref(application);
    }
    if (bus) g_object_unref(bus);
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(
            stderr, "usage: notice_host host|viewer|guest-host|guest-viewer <gateway URL> <authority file> <folder>\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    device.role = argv[1];
    device.folder = argv[4];
    try {
        const int status = runToCompletion(run(argv[2], argv[3]), 360s);
        device.model.reset();
        return status;
    } catch (const std::exception& e) {
        // On standard output too: the test shows that file when a step fails.
        std::printf("failed: %s\n", e.what());
        std::fflush(stdout);
        std::fprintf(stderr, "notice_host %s: %s\n", argv[1], e.what());
        return 1;
    }
}
