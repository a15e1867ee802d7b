// One side of the connected-device badge's run: a host and two paired viewers, each a process with a
// session model on the real WebRTC engine (loopback), signalling through a private cloud store on a folder.
//   badge_peer host|viewer|second-viewer|guest <folder> <container> <keys file> <peer key texts, comma-separated>
//   <work>
// The host shows the badge of its application delegate in a window on the test display and prints "step
// <name>" as each passes: idle, one viewer named, two counted, the popover opened by a pointer click, the
// first viewer ended by its row's Disconnect (clicked) while the second stays, every connection ended
// through the status menu's connections; PNGs in both looks in build/test-artifacts. The second viewer
// connects once the host has shown the first alone ("<work>/second-go"). A viewer prints "viewer-connected"
// with the host name it runs under, and "viewer-ended".
// Between the two counted viewers and the popover a guest joins the host's guest reception by the manual
// codes, carried in <work>/guest-offer and <work>/guest-answer: the host shows "step guest <text>" with
// three counted, the guest among them, then "step guest left" once its row's Disconnect in the popover
// (clicked) ended the guest's connection while both viewers stay. The guest prints "guest-connected", and
// "guest-ended" when the host has ended it.
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <unistd.h>

#include "app/app_delegate.h"
#include "app/views/status_menu.h"
#include "base/clock.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "dashboard/device_lists.h"
#include "dashboard/views/connected_badge.h"
#include "guest/guest_connection_model.h"
#include "guest/mac_guest_reception.h"
#include "platform/cloud/testing/test_support.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"
#include "transport/transport.h"
#include "ui/appearance.h"
#include "ui/style_sheet.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/x11_driver.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::SessionModel;
using GuestPhase = guest::GuestConnectionModel::Phase;

namespace {

namespace fs = std::filesystem;

// What main prepares once for whichever role runs. The roles take it by value, so the copy lives
// in the coroutine's frame across its suspensions.
struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::vector<std::string> peers;  // fingerprints
    fs::path work;
};

// Standard output is a file here and so fully buffered; the flush makes a step readable at once
// and keeps it if the process is killed later.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Polls `done` every 50 ms and sleeps in between, which lets the main loop carry the sessions and
// the window forward. A condition that already holds returns without sleeping, and a timeout
// throws with `what` in its message. The arguments are taken by value because the coroutine
// outlives the call expression.
Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what);
        co_await sleepFor(50ms);
    }
}

// Throws on failure, which ends the role and makes main return 1. The message is built before the
// check, even when it holds, so expressions inside it must be valid in either case.
void expect(bool holds, const std::string& what) {
    if (!holds) throw std::runtime_error(what);
}

// The window, and the popover when it shows (a surface of its own), in the light and the dark palette.
void pictures(Gtk::Window& window, dashboard::views::MacConnectedDeviceBadge& badge, const std::string& name) {
    // One priority step below the application's, this palette yields to rules installed at
    // application priority.
    auto look = Gtk::CssProvider::create();
    auto display = Gdk::Display::get_default();
    Gtk::StyleContext::add_provider_for_display(display, look, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
    for (const bool dark : {false, true}) {
        look->load_from_data(ui::paletteCSS(dark));
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = dark;
        // The condition never holds, so this simply runs the main loop for 400 ms, giving GTK time
        // to restyle and redraw before the capture.
        MainLoop::runUntil([] { return false; }, 400ms);
        const std::string suffix = dark ? "-dark.png" : "-light.png";
        ui::testing::savePng(window, ui::testing::artifacts() / ("dashboard-e2e-badge-" + name + suffix));
        if (badge.popover().get_visible())
            ui::testing::savePng(badge.popover(),
                                 ui::testing::artifacts() / ("dashboard-e2e-badge-" + name + "-popover" + suffix));
    }
    // Leaves the display without the extra palette and with the light preference, so the steps
    // after the pictures do not run in the dark look.
    Gtk::StyleContext::remove_provider_for_display(display, look);
    Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = false;
}

// A code handed to the other process: written aside, then renamed, so that it is never read half done.
void writeText(const fs::path& file, const std::string& text) {
    {
        // The inner block closes the stream, and with that flushes the text, before the rename
        // gives the file the name the other process waits for.
        std::ofstream out(file.string() + ".new");
        out << text;
    }
    fs::rename(file.string() + ".new", file);
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Searches depth first, `root` included, and returns the first match. A null root gives null, so
// lookups can be nested and the outcome checked once at the end.
Gtk::Widget* named(Gtk::Widget* root, const std::string& name) {
    if (!root) return nullptr;
    if (std::string(root->get_name()) == name) return root;
    for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = named(child, name)) return found;
    return nullptr;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Drives the whole scenario in a fixed order: wait until the badge has the expected number of
// devices, check it against the sessions and the menu, take pictures, then print the step. Other
// processes are held back or let on through files in the work folder, so moving a step can change
// what they are connected to when a check runs.
Task<void> host(Setup setup) {
    auto own = SessionModel::create(e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms));
    own->receiveRegisteredSessionsConcurrently();
    own->setUsesSTUN(false);
    own->cloudExchange().setAutomaticListening(true);
    own->cloudExchange().refreshListening();
    // The guest route is switched on in the settings before the delegate and its reception are
    // made from them.
    settings::setEnabled(settings::ConnectionRoute::guest, true, *setup.defaults);
    auto delegate =
        std::make_shared<app::VEXAAppDelegate>(own, "VEXA.MainWindow", setup.defaults, nullptr, app::AppEnvironment{});
    auto reception = delegate->guestReception();
    auto menu = app::views::delegateConnections(delegate);

    ui::installStyles();
    // Without animations the popover and the pictures do not depend on how far a transition has
    // got.
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    Gtk::Window window;
    window.set_title("dashboard-badge-host");
    window.set_default_size(460, 120);
    auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    bar->set_margin(16);
    auto* title = Gtk::make_managed<Gtk::Label>("VEXA");
    title->set_hexpand(true);
    title->set_xalign(0);
    bar->append(*title);
    auto* badge = Gtk::make_managed<dashboard::views::MacConnectedDeviceBadge>(own, reception, [] {});
    bar->append(*badge);
    window.set_child(*bar);
    window.present();

    // The badge is rebuilt when the connected devices change, as the window does on its models' changes.
    auto ids = [&] {
        // The devices as the models have them now, whereas `shown` below gives those the badge was
        // last built with. The two differ until the badge is refreshed.
        std::vector<std::string> out;
        for (const auto& d : dashboard::badgeDevices(own, *reception)) out.push_back(d.id);
        return out;
    };
    auto shown = [&] {
        std::vector<std::string> out;
        for (const auto& d : badge->devices()) out.push_back(d.id);
        return out;
    };
    // Until the badge shows `count` devices.
    auto follow = [&](std::size_t count) {
        // `count` is captured by value because it is a parameter of `follow`, gone once that
        // returns. The rest are references to locals of this coroutine, which outlive the waits.
        return [&, count] {
            // Order counts in this comparison, so a mere reordering refreshes the badge too. When
            // nothing has changed, the 50 ms polling leaves it alone.
            if (ids() != shown()) badge->refresh();
            return shown().size() == count;
        };
    };
    // The status menu lists what the badge lists, by name.
    auto menuMatches = [&] {
        // Outgoing connections are left out, and the names must agree in order as well as in
        // content.
        std::vector<std::string> listed, badged;
        for (const auto& c : menu->activeConnections())
            if (c.incoming) listed.push_back(c.name);
        for (const auto& d : badge->devices()) badged.push_back(d.name);
        expect(listed == badged, "the menu lists " + joined(listed) + ", the badge " + joined(badged));
    };
    // A missing session counts as not connected. The ids the badge gives the viewers serve as the
    // fingerprints passed in here.
    auto connected = [&](const std::string& fingerprint) {
        auto session = own->incomingRegisteredSession(fingerprint);
        return session && session->phase.get() == Phase::connected;
    };

    // Gives a badge that should not be there time to appear, so that its absence means something.
    co_await sleepFor(500ms);
    expect(!badge->get_visible(), "a badge while nobody is connected");
    pictures(window, *badge, "idle");
    say("step idle");

    {
        auto waiting = waitUntil(follow(1), 90s, "the first viewer");
        co_await std::move(waiting);
    }
    // The second viewer waits for the host's go.
    const std::string first = shown()[0];
    expect(badge->get_visible(), "no badge for one viewer");
    // A single device is shown by name rather than by a count; the empty check keeps two blank
    // strings from passing as equal.
    expect(badge->text() == badge->devices()[0].name && !badge->text().empty(), "one viewer shows " + badge->text());
    menuMatches();
    pictures(window, *badge, "one");
    // The test compares the text after "step one " with the name the first viewer printed, so both
    // wordings must change together.
    say("step one " + badge->text());
    // Written after the checks and pictures of the single viewer; any earlier, the second could
    // connect in the middle of them.
    std::ofstream(setup.work / "second-go") << "go\n";

    {
        auto waiting = waitUntil(follow(2), 90s, "the second viewer");
        co_await std::move(waiting);
    }
    const auto both = shown();
    // The order of the two ids is not assumed: `second` is whichever is not `first`.
    const std::string second = both[0] == first ? both[1] : both[0];
    expect(both[0] != both[1], "one viewer listed twice");
    expect(badge->text() == localizedFormat("device.connected.count", {"2"}), "two viewers show " + badge->text());
    menuMatches();
    pictures(window, *badge, "two");
    say("step two " + badge->text());

    // A guest joins by the manual codes: its offer in, the host's answer out, both approve.
    {
        auto waiting = waitUntil([&] { return fs::exists(setup.work / "guest-offer"); }, 90s, "the guest's offer");
        co_await std::move(waiting);
    }
    // `hosted` is kept because it is how the guest is recognised later, in the badge's devices and
    // when its phase is checked.
    auto hosted = reception->addEntry(guest::GuestExchangeMethod::manual, {false, ""}).model;
    {
        auto accepting =
            guest::GuestConnectionModel::acceptManualOffer(hosted, readText(setup.work / "guest-offer"), std::nullopt);
        co_await std::move(accepting);
    }
    // The offer must have brought the model to hostApproval before approving makes sense; if not,
    // the exchange's own error goes into the message.
    expect(hosted->phase.get() == GuestPhase::hostApproval,
           "the guest's offer was not taken: " + hosted->exchange.errorMessage.get().value_or(""));
    {
        auto approving = guest::GuestConnectionModel::approve(hosted, std::nullopt);
        co_await std::move(approving);
    }
    // The outbound code is read after the approval, when it is the answer the guest waits for.
    writeText(setup.work / "guest-answer", hosted->exchange.outboundCode.get());
    {
        auto waiting = waitUntil(follow(3), 90s, "the guest");
        co_await std::move(waiting);
    }
    expect(badge->text() == localizedFormat("device.connected.count", {"3"}),
           "with a guest the badge shows " + badge->text());
    const auto withGuest = badge->devices();
    // The guest is matched by its model, not by its name, and must appear exactly once among the
    // three devices.
    expect(std::count_if(withGuest.begin(), withGuest.end(), [&](const auto& d) { return d.guest == hosted; }) == 1,
           "the hosted guest is not listed once");
    menuMatches();
    pictures(window, *badge, "guest");
    say("step guest " + badge->text());
    // The check above found one match, so the search cannot reach the end here. The id is copied
    // because the row must be found in the popover later.
    const auto guestRow =
        std::find_if(withGuest.begin(), withGuest.end(), [&](const auto& d) { return d.guest == hosted; })->id;
    expect(ui::testing::clickWithPointer(badge->button(), true), "the pointer did not click the badge");
    {
        auto waiting = waitUntil([&] { return badge->popover().get_visible(); }, 10s, "the popover");
        co_await std::move(waiting);
    }
    co_await sleepFor(300ms);
    pictures(window, *badge, "guest-popover");
    // The Disconnect buttons share one name across rows, so the row is looked up first and the
    // button inside it. If either is missing, the cast gives null and the next line reports it.
    auto* guestEnd = dynamic_cast<Gtk::Button*>(
        named(named(&badge->popover(), "mac.unified.device." + guestRow), "mac.unified.device.disconnect"));
    expect(guestEnd, "no Disconnect in the guest's row");
    expect(ui::testing::clickButtonWithPointer(*guestEnd), "the pointer did not click the guest's Disconnect");
    {
        // The count falling from 3 to 2 does not say who left; the checks that follow settle that.
        auto waiting = waitUntil(follow(2), 60s, "the guest to leave the badge");
        co_await std::move(waiting);
    }
    // Either phase is accepted, since the model may already have gone back to idle by the time the
    // badge has followed.
    expect(hosted->phase.get() == GuestPhase::ended || hosted->phase.get() == GuestPhase::idle,
           "the guest's connection did not end");
    // Both orders of the two viewers are accepted, because the badge may list them differently
    // after a refresh.
    expect(shown() == both || shown() == std::vector<std::string>{both[1], both[0]}, "the guest left with a viewer");
    expect(connected(both[0]) && connected(both[1]), "a viewer's session ended with the guest");
    menuMatches();
    // The popover is closed and seen to be closed, because the next wait for a visible popover
    // would otherwise be met by this one without the click having done anything.
    badge->popover().popdown();
    {
        auto waiting = waitUntil([&] { return !badge->popover().get_visible(); }, 10s, "the popover to close");
        co_await std::move(waiting);
    }
    say("step guest left");

    // The popover, opened as a person would.
    expect(ui::testing::clickWithPointer(badge->button(), true), "the pointer did not click the badge");
    {
        auto waiting = waitUntil([&] { return badge->popover().get_visible(); }, 10s, "the popover");
        co_await std::move(waiting);
    }
    co_await sleepFor(300ms);
    pictures(window, *badge, "popover");
    say("step popover");

    // The row is searched for again in the newly opened popover, this time by the first viewer's
    // id.
    auto* row = named(&badge->popover(), "mac.unified.device." + first);
    auto* end = dynamic_cast<Gtk::Button*>(named(row, "mac.unified.device.disconnect"));
    expect(end, "no Disconnect in the first viewer's row");
    expect(ui::testing::clickButtonWithPointer(*end), "the pointer did not click Disconnect");
    {
        auto waiting = waitUntil(follow(1), 60s, "the first viewer to leave the badge");
        co_await std::move(waiting);
    }
    {
        // The badge losing the row and the session leaving the connected phase are waited for
        // separately, since one may come before the other.
        auto waiting = waitUntil([&] { return !connected(first); }, 60s, "the first viewer's session to end");
        co_await std::move(waiting);
    }
    // The one id left must be the second viewer's; a count of one alone would also pass if the
    // wrong viewer had been ended.
    expect(shown() == std::vector<std::string>{second}, "the badge lost the wrong viewer");
    expect(connected(second), "the second viewer's session ended too");
    expect(badge->text() == badge->devices()[0].name, "one viewer left shows " + badge->text());
    menuMatches();
    pictures(window, *badge, "after-disconnect");
    say("step disconnected the first, left " + badge->text());

    // This ends the remaining viewer through the menu, so both ways of disconnecting are exercised
    // in one run.
    menu->disconnectAll();
    {
        auto waiting = waitUntil(follow(0), 60s, "every viewer to leave");
        co_await std::move(waiting);
    }
    expect(!badge->get_visible(), "a badge after every connection ended");
    expect(menu->activeConnections().empty(), "the menu still lists connections");
    say("step all ended");
    // Keeps the main loop running a little longer, so that closing work still under way can
    // proceed before the process exits.
    co_await sleepFor(1s);
    // Takes the widgets out of the window while both still exist, before the locals of this
    // coroutine are destroyed.
    window.unset_child();
}

// Connects to the host as its single registered peer, reports the connection and then waits for
// the host to end it. With `waitForGo` nothing is created until the host's file exists, so the
// host sees the first viewer alone.
Task<void> viewer(Setup setup, bool waitForGo) {
    if (waitForGo) {
        auto waiting = waitUntil([&] { return fs::exists(setup.work / "second-go"); }, 150s, "the host's go");
        co_await std::move(waiting);
    }
    auto own = SessionModel::create(e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms));
    // The host is listed as a personal device under its fingerprint before the outgoing session to
    // it is made.
    own->personalDirectory().setDevices({{setup.peers[0], "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peers[0]);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    // An ended session also stops the wait, so a refused connection is reported at once with its
    // exchange error instead of after 90 seconds.
    auto settled = [&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
    {
        auto waiting = waitUntil(settled, 90s, "the connection");
        co_await std::move(waiting);
    }
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchangeError().value_or(""));
    // The zeroed buffer and the size less one leave a terminating zero even if the name is cut
    // short.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    // The test expects exactly one line with this prefix from each viewer and compares the name
    // with what the host's badge showed.
    say(std::string("viewer-connected name=") + name);
    {
        // Leaving the connected phase for any reason ends this wait; that it was the host's doing
        // is shown by the host's own checks.
        auto waiting = waitUntil([&] { return m->phase.get() != Phase::connected; }, 200s, "the host to end it");
        co_await std::move(waiting);
    }
    say("viewer-ended");
}

// The manual guest: its offer out, the host's answer in, its approval; it ends its side when told to.
Task<void> guestViewer(Setup setup) {
    // The guest's process has settings of its own, so the route is switched on here as well as in
    // the host.
    settings::setEnabled(settings::ConnectionRoute::guest, true, *setup.defaults);
    guest::GuestConnectionModel::Environment environment;
    environment.preferences = setup.defaults;
    environment.method = guest::GuestExchangeMethod::manual;
    auto model = guest::GuestConnectionModel::create(
        transport::Transport::create(nullptr, Clock::system(), setup.defaults), std::move(environment));
    {
        auto offering = guest::GuestConnectionModel::startManualOffer(model, std::nullopt);
        co_await std::move(offering);
    }
    // The outbound code is used as the offer only once the model has reached viewerOffer.
    expect(model->phase.get() == GuestPhase::viewerOffer,
           "no offer: " + model->exchange.errorMessage.get().value_or(""));
    writeText(setup.work / "guest-offer", model->exchange.outboundCode.get());
    {
        // Existence is enough to go by: the host renames the finished file into place, so the text
        // is whole when the name appears.
        auto waiting = waitUntil([&] { return fs::exists(setup.work / "guest-answer"); }, 150s, "the host's answer");
        co_await std::move(waiting);
    }
    // The answer goes in before the guest approves, as it is the host's answer that is being
    // approved.
    model->acceptManualAnswer(readText(setup.work / "guest-answer"));
    {
        auto approving = guest::GuestConnectionModel::approve(model, std::nullopt);
        co_await std::move(approving);
    }
    {
        // Stops at ended too, so a failed connection reaches the check below with its error
        // message instead of running into the time limit.
        auto waiting = waitUntil(
            [&] { return model->phase.get() == GuestPhase::connected || model->phase.get() == GuestPhase::ended; }, 90s,
            "the guest's connection");
        co_await std::move(waiting);
    }
    expect(model->phase.get() == GuestPhase::connected,
           "the guest ended: " + model->exchange.errorMessage.get().value_or(""));
    say("guest-connected");
    {
        auto waiting =
            waitUntil([&] { return model->phase.get() != GuestPhase::connected; }, 150s, "the host to end it");
        co_await std::move(waiting);
    }
    say("guest-ended");
    model->stop();
    co_await sleepFor(1s);
}

// Empty parts are dropped: "a,,b" gives a and b, and an empty text gives no keys at all.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(part);
    return out;
}

}  // namespace

// Returns 2 when the arguments, display or keys are unusable, 1 when the role failed or timed out,
// and 0 when it ran to its end, which is what the test expects of all four processes.
int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(
            stderr,
            "usage: badge_peer host|viewer|second-viewer|guest <folder> <container> <keys> <peer keys> <work>\n");
        return 2;
    }
    // This reports a missing display by its result instead of ending the process. It sets up GTK
    // alone, so gtkmm's own initialisation follows before any of its widgets are made.
    if (!gtk_init_check()) {
        std::fprintf(stderr, "badge_peer: no display\n");
        return 2;
    }
    Gtk::init_gtkmm_internals();
    MainLoop::adoptCurrentThread();
    const std::string role = argv[1];
    Setup setup;
    // All roles use the same account, and with the same folder and container they meet in one
    // private cloud store.
    setup.defaults = e2e::cloudFolderSettings(argv[2], "alice");
    setup.store = e2e::cloudSignalStore(setup.defaults, argv[3]);
    setup.work = argv[6];
    const auto keys = e2e::readKeys(argv[4]);
    if (!keys) {
        std::fprintf(stderr, "badge_peer: unreadable keys\n");
        return 2;
    }
    try {
        setup.identity = e2e::pairedIdentity(*keys, setup.defaults, split(argv[5]));
        // A viewer is given the host's key alone, so its first fingerprint is the host's.
        setup.peers = setup.identity->registeredFingerprints();
        if (role == "host") {
            // Below the 380 seconds the test allows the host, so a stuck run ends with its own
            // message before it would be killed.
            testing::await(host(setup), 360s);
        } else if (role == "guest") {
            testing::await(guestViewer(setup), 300s);
        } else {
            testing::await(viewer(setup, role == "second-viewer"), 300s);
        }
    } catch (const std::exception& e) {
        // startPeer redirects standard output alone, so this message appears on the test's own
        // error stream, not in the role's output file.
        std::fprintf(stderr, "badge_peer %s: %s\n", role.c_str(), e.what());
        return 1;
    }
    return 0;
}
