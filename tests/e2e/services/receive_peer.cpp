// One paired computer of a receive tab run, in its own process: a session model with a real transport on
// the WebRTC engine (loopback only), connected through the private cloud signal store on a folder.
//   receive_peer viewer|host <cloud folder> <container> <keys file> <peer key> <work folder>
// The host shows its receive tab for the viewer in a window on the test display, as the main window builds
// it, and prints "step <name> ok" after each state it checked (or "step <name> failed: ..." and stops),
// leaving a PNG of each state in both looks. The viewer connects, prints "connected", and prints "ended"
// when the host ended its session.
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/views/appearance_controller.h"
#include "app/views/receive_page.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "dashboard/mac_connections.h"
#include "dashboard/views/peer_detail_page.h"
#include "dashboard/views/status_sections.h"
#include "session/session_model.h"
#include "ui/appearance.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/x11_driver.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::SessionModel;
namespace fs = std::filesystem;

namespace {

// Passed by value into the coroutines, so each holds its own copy, with shared ownership of the
// objects, across suspensions.
struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::string peerFingerprint;
    fs::path work;
};

// Flushed line by line because the host reads viewer.out while the viewer is still running.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Parameters are taken by value so they live in the coroutine frame while it sleeps. The condition
// is tested before the deadline: one already true returns without sleeping, and one that turns
// true during the last sleep still counts.
Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what);
        co_await sleepFor(20ms);
    }
}

Task<void> viewer(Setup setup) {
    auto own = SessionModel::create(e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms));
    own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    // Also stops on an ended session, so a refused connection is reported with its own error at
    // once instead of as a timeout after 60 s.
    std::function<bool()> settled = [&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
    co_await waitUntil(settled, 60s, "the connection");
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchangeError().value_or(""));
    say("connected");
    // The done file releases the viewer when the host gives up, as its session might otherwise
    // stay connected for the full 300 s.
    std::function<bool()> ended = [&] { return m->phase.get() != Phase::connected || fs::exists(setup.work / "done"); };
    co_await waitUntil(ended, 300s, "the host's disconnect");
    // Printed only if the session really left the connected phase. A viewer released by the file
    // alone stays silent, and the test, which looks for this line, fails.
    if (m->phase.get() != Phase::connected) say("ended");
}

struct Host {
    Setup setup;
    std::shared_ptr<SessionModel> owner;
    // Shared with every page that build() makes, so host() can reach a sheet that a page's action
    // opened.
    std::shared_ptr<app::views::ReceiveDialogs> dialogs = std::make_shared<app::views::ReceiveDialogs>();
    std::unique_ptr<Gtk::Window> window;
    // Managed by GTK and owned by the window. The next build() replaces the child, so neither this
    // pointer nor widgets found under it may be kept across that call.
    app::views::ReceivePermissionsPage* page = nullptr;

    // The condition is never true, so the loop runs for the whole time given. This does not
    // suspend the calling coroutine; it lets GTK lay out, draw and handle events before the next
    // check.
    void turn(std::chrono::milliseconds time = 150ms) { MainLoop::runUntil([] { return false; }, time); }
    // The tab as the main window builds it over this computer's own model.
    void build(std::optional<std::string> focused) {
        // The facts are worked out from the model at this moment, which is why host() builds again
        // after each change it waited for. An empty focused gives the list of devices, a
        // fingerprint that device's own page.
        owner->updateTerminalPeopleForListedDevices({setup.peerFingerprint});
        const auto devices = dashboard::permissionDevices(owner->listedTerminalPeople(), {}, nullptr);
        auto facts = app::views::receivePageFacts(devices, nullptr, focused);
        app::views::addReceiveStates(facts, devices, owner, nullptr, false);
        auto actions = app::views::ReceivePermissionsPage::modelActions(owner, {});
        actions.dialogs = dialogs;
        page = Gtk::make_managed<app::views::ReceivePermissionsPage>(facts, actions);
        window->set_child(*page);
        turn(600ms);
    }
    std::string status() const {
        // The cast gives null both for a missing widget and for one that is no label. The
        // placeholder then fails the comparison and appears as the reason in the step line.
        auto* found = dynamic_cast<Gtk::Label*>(ui::testing::findMapped(page, "receive.device.status"));
        return found ? std::string(found->get_text()) : "<none>";
    }
    // A PNG of the window in each look, the light one last.
    void pictures(const std::string& name, Gtk::Window* of = nullptr) {
        for (const char* look : {"dark", "light"}) {
            // Changes the look through the same settings object that the AppearanceController in
            // host() was given, so that controller must be alive here.
            setup.defaults->set(ui::kAppearanceSchemeKey.key, look);
            turn(400ms);
            std::string why;
            ui::testing::savePng(of ? *of : *window, ui::testing::artifacts() / ("receive-e2e-" + name + "-" + look + ".png"),
                                 why);
        }
    }
    // The success line must keep this exact form, as the test searches for it. A failure throws,
    // so code after a step may rely on what it checked.
    void step(const std::string& name, bool ok, const std::string& why = {}) {
        if (!ok) {
            say("step " + name + " failed: " + why);
            throw std::runtime_error("step " + name);
        }
        say("step " + name + " ok");
    }
};

Task<void> host(Setup setup) {
    Host h;
    h.setup = setup;
    h.owner = SessionModel::create(e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms));
    h.owner->receiveRegisteredSessionsConcurrently();
    h.owner->setUsesSTUN(false);
    h.owner->cloudExchange().setAutomaticListening(true);
    h.owner->cloudExchange().refreshListening();
    if (!h.owner->cloudExchange().listening().get()) throw std::runtime_error("not listening");
    app::views::AppearanceController appearance(setup.defaults, nullptr);
    appearance.start();
    h.window = std::make_unique<Gtk::Window>();
    h.window->set_default_size(960, 620);
    h.window->present();
    const auto peer = setup.peerFingerprint;
    // From here the viewer may be waiting, so any failure must write the done file before it
    // leaves.
    try {
        h.build(std::nullopt);
        h.step("row-disconnected", h.status() == localized("connection.state.disconnected"), h.status());
        h.pictures("row-disconnected");
        // Written only after the disconnected row was checked and pictured. The test holds the
        // viewer back until this file exists, for at most 300 waits of 100 ms, or 30 s.
        std::ofstream(setup.work / "listening") << "yes";
        auto& owner = *h.owner;
        // Connected alone is not enough: the session must also have authenticated the expected
        // peer. The reference to owner stays valid because h lives in this coroutine's frame
        // across the wait.
        std::function<bool()> connected = [&owner, peer] {
            auto s = owner.incomingRegisteredSession(peer);
            return s && s->phase.get() == Phase::connected && s->authenticatedTerminalPeer() == peer;
        };
        co_await waitUntil(connected, 60s, "the viewer");
        h.build(std::nullopt);
        h.step("row-incoming", h.status() == localized("connection.incoming.mac.title"), h.status());
        h.pictures("row-incoming");

        // The menu's details of the incoming session, on the live figures of its transport.
        gtk_widget_activate_action(GTK_WIDGET(h.page->menu(peer)->gobj()), "row.details-incoming", nullptr);
        h.turn(1500ms);
        // Must precede the picture: given a null sheet, pictures() would fall back to the main
        // window, and the close below would dereference null.
        h.step("details-sheet", h.dialogs->detailsSheet() != nullptr);
        h.pictures("details-incoming", h.dialogs->detailsSheet());
        gtk_widget_activate_action(GTK_WIDGET(h.dialogs->detailsSheet()->gobj()), "window.close", nullptr);
        h.turn(300ms);

        // The device's own page: live, with its latency and status sections, and a Disconnect of that session.
        h.build(peer);
        auto* frame = dynamic_cast<dashboard::views::MacPeerDetailPage*>(ui::testing::findNamed(h.page, "receive.device.page"));
        // The page is tested first, so a missing one short-circuits the rest, and the reason tells
        // the two cases apart.
        h.step("device-page", frame && frame->frame().transport && frame->latency() &&
                                  ui::testing::findNamed(h.page, "receive.device.sections"),
               frame ? "no transport, latency or sections" : "no page");
        h.turn(1500ms);
        h.pictures("device-page-connected");
        auto* end = dynamic_cast<Gtk::Button*>(ui::testing::findMapped(h.page, "receive.device.end"));
        h.step("disconnect-shown", end != nullptr);
        // Runs the button's own handler as a click would, with no pointer involved. The step above
        // has ruled out null.
        g_signal_emit_by_name(end->gobj(), "clicked");
        // The session may be dropped from the model or remain there in another phase; either
        // counts as ended.
        std::function<bool()> gone = [&owner, peer] {
            auto s = owner.incomingRegisteredSession(peer);
            return !s || s->phase.get() != Phase::connected;
        };
        co_await waitUntil(gone, 20s, "the incoming session to end");
        std::function<bool()> viewerEnded = [&setup] {
            return e2e::readFile(setup.work / "viewer.out").find("ended\n") != std::string::npos;
        };
        // Without this wait the done file could release a viewer that had not yet noticed the
        // disconnect, and it would leave without printing its ended line.
        co_await waitUntil(viewerEnded, 20s, "the viewer to see its end");
        h.build(peer);
        // The status text alone could match while the button remained, so its absence is checked
        // too.
        h.step("device-page-idle", h.status() == localized("connection.state.disconnected") &&
                                       !ui::testing::findNamed(h.page, "receive.device.end"),
               h.status());
        h.pictures("device-page-idle");
    } catch (const std::exception&) {
        // The viewer looks only at whether the file exists; the text is for a reader.
        std::ofstream(setup.work / "done") << "failed";
        throw;
    }
    std::ofstream(setup.work / "done") << "done";
    say("served");
}

}  // namespace

// Exits with 2 when the run cannot start (arguments, display or keys), with 1 when it failed on
// the way, and with 0 on success. The count of 7 is the program name and six arguments.
int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: receive_peer viewer|host <cloud folder> <container> <keys file> <peer key> <work>\n");
        return 2;
    }
    const std::string role = argv[1];
    if (role == "host") {
        // Only the host needs a display. Unlike gtk_init, this reports a missing one instead of
        // ending the process.
        if (!gtk_init_check()) {
            std::fprintf(stderr, "receive_peer: no display\n");
            return 2;
        }
        // The C call above does not set up gtkmm's wrappers, so this has to run before the first
        // gtkmm object is made.
        Gtk::init_gtkmm_internals();
    }
    MainLoop::adoptCurrentThread();
    ::setenv("XDG_CACHE_HOME", (std::string(argv[6]) + "/" + role + "-cache").c_str(), 1);
    Setup setup;
    setup.work = argv[6];
    // The store is made from these settings, so they come first. Both processes must be given the
    // same folder and container to find each other.
    setup.defaults = e2e::cloudFolderSettings(argv[2], "alice");
    setup.store = e2e::cloudSignalStore(setup.defaults, argv[3]);
    const auto keys = e2e::readKeys(argv[4]);
    if (!keys) {
        std::fprintf(stderr, "receive_peer: unreadable keys\n");
        return 2;
    }
    try {
        setup.identity = e2e::pairedIdentity(*keys, setup.defaults, {argv[5]});
        // at() throws if no peer was registered, which ends in the handler below instead of going
        // on with an empty fingerprint.
        setup.peerFingerprint = setup.identity->registeredFingerprints().at(0);
        if (role == "host") runToCompletion(host(setup), std::chrono::seconds(300));
        else runToCompletion(viewer(setup), std::chrono::seconds(300));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "receive_peer %s: %s\n", role.c_str(), e.what());
        // Covers failures outside the try block in host(), such as not listening; after a failure
        // inside it the file is merely written again.
        if (role == "host") std::ofstream(setup.work / "done") << "failed";
        return 1;
    }
    return 0;
}
