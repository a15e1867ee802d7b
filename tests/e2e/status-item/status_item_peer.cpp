// One side of a connection between two paired devices for the status item's two-process test, each in
// its own process with a session model on the real WebRTC engine (loopback), signalling through a
// private cloud store on a folder.
//   status_item_peer host|viewer <folder> <container> <keys file> <peer key text>
// The host answers connections and shows the status menu on the session bus with the connections of
// an application delegate made on its model; it says "host-ready service=<name>", "host-connected" and,
// once the connection ended from its menu, "host-ended". Asked to quit while connected it shows the
// quit alert ("host-quit-asks"); once the connection ended it quits without one ("host-quit-idle"). The viewer
// connects, says "viewer-connected", and "viewer-ended" when the host ended it.
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "app/app_delegate.h"
#include "app/views/app_windows.h"
#include "app/views/status_menu.h"
#include "base/clock.h"
#include "base/main_loop.h"
#include "base/task.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/statusitem/status_notifier_item.h"
#include "session/session_model.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::SessionModel;

namespace {

struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::string peerFingerprint;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what);
        co_await sleepFor(50ms);
    }
}

// The quit alert on screen, or none.
GtkWidget* quitAlert() {
    GListModel* toplevels = gtk_window_get_toplevels();
    GtkWidget* shown = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels) && !shown; ++i) {
        auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        if (std::string(gtk_widget_get_name(window)) == "quit.confirm" && gtk_widget_get_visible(window))
            shown = window;
        g_object_unref(window);
    }
    return shown;
}

struct NoActivation final : platform::statusitem::StatusNotifierItemObserver {
    void statusItemActivated() override {}
};

Task<void> host(Setup setup) {
    auto own = SessionModel::create(e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms));
    own->receiveRegisteredSessionsConcurrently();
    own->setUsesSTUN(false);
    own->cloudExchange().setAutomaticListening(true);
    own->cloudExchange().refreshListening();

    auto delegate =
        std::make_shared<app::VEXAAppDelegate>(own, "VEXA.MainWindow", setup.defaults, nullptr, app::AppEnvironment{});
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) throw std::runtime_error("no session bus");
    NoActivation observer;
    platform::statusitem::StatusNotifierItem::Appearance appearance;
    appearance.id = "dev.quenmor.vexa";
    appearance.title = "VEXA";
    platform::statusitem::StatusNotifierItem item(bus, appearance, observer);
    app::views::StatusMenu menu(bus, nullptr, app::views::delegateConnections(delegate), setup.defaults, false);
    {
        auto waiting = waitUntil([&] { return item.isRegistered(); }, 30s, "the watcher");
        co_await std::move(waiting);
    }
    say("host-ready service=" + item.serviceName());

    auto live = [&] {
        auto session = own->incomingRegisteredSession(setup.peerFingerprint);
        return session && session->phase.get() == Phase::connected;
    };
    {
        auto waiting = waitUntil(live, 60s, "the connection");
        co_await std::move(waiting);
    }
    // The application's quit, as its menu runs it: a live connection makes it ask.
    GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    auto windows = std::make_shared<app::views::AppWindows>(application, delegate);
    windows->requestQuit();
    co_await sleepFor(500ms);
    if (quitAlert()) say("host-quit-asks");
    say("host-connected");
    {
        auto waiting = waitUntil([&] { return !live(); }, 120s, "the connection to end");
        co_await std::move(waiting);
    }
    say("host-ended");
    // The alert answered with Cancel; with nothing live, quitting no longer asks.
    if (GtkWidget* dialog = quitAlert()) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    co_await sleepFor(200ms);
    windows->requestQuit();
    co_await sleepFor(500ms);
    if (!quitAlert()) say("host-quit-idle");
    windows.reset();
    g_object_unref(application);
    // Long enough for the test to read the menu once more.
    co_await sleepFor(3s);
    g_object_unref(bus);
}

Task<void> viewer(Setup setup) {
    auto own = SessionModel::create(e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms));
    own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    auto settled = [&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
    {
        auto waiting = waitUntil(settled, 60s, "the connection");
        co_await std::move(waiting);
    }
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchangeError().value_or(""));
    say("viewer-connected");
    {
        auto waiting = waitUntil([&] { return m->phase.get() != Phase::connected; }, 120s, "the host to end it");
        co_await std::move(waiting);
    }
    say("viewer-ended");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: status_item_peer host|viewer <folder> <container> <keys> <peer key>\n");
        return 2;
    }
    if (!gtk_init_check()) {
        std::fprintf(stderr, "status_item_peer: no display\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const std::string role = argv[1];
    Setup setup;
    setup.defaults = e2e::cloudFolderSettings(argv[2], "alice");
    setup.store = e2e::cloudSignalStore(setup.defaults, argv[3]);
    const auto keys = e2e::readKeys(argv[4]);
    if (!keys) {
        std::fprintf(stderr, "status_item_peer: unreadable keys\n");
        return 2;
    }
    try {
        setup.identity = e2e::pairedIdentity(*keys, setup.defaults, {argv[5]});
        setup.peerFingerprint = setup.identity->registeredFingerprints().at(0);
        if (role == "viewer") testing::await(viewer(setup), 150s);
        else testing::await(host(setup), 200s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "status_item_peer %s: %s\n", role.c_str(), e.what());
        return 1;
    }
    return 0;
}
