// One of two paired computers of the registered screen tests, in its own process: a session model on the
// real WebRTC engine (loopback only), connected through a private cloud folder, with the application's
// screen hosting (the host) or screen request (the viewer) making the application's paired screens.
//   screen_hosting_peer host|view <folder> <container> <keys file> <peer key text>
// Each follows the commands the test appends to "<folder>/<role>.commands", one a line:
//   choose <RandR output>   (host) choose that display for the viewer
//   unchoose                (host) choose none
//   control on|off          (host) the viewer may control the screen, or not
//   click <ux> <uy>         (viewer) clicks the picture's unit point under the current control grant
//   quit                    leave (the host is told first)
// and prints what it sees, one line each:
//   connected
//   grant=<grant>|none       the host's grant as it changes (host: its own, viewer: the one announced)
//   picture grant=<grant>    (viewer) the first picture of the screen opened under that grant
//   screen-ended             (viewer) the screen it watched ended
//   control grant=<grant>|none  (viewer) the grant it may send input under, as it changes
//   press <button> <x>,<y>   (host) a button press reached its window over the shared display (root pixels)
// The host shows a moving picture on the displays, so a capture always has new frames, and keeps an input
// window of its own over it that reports the presses reaching it.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "notifications/terminal_person.h"
#include "platform/capture/testing/private_x_server.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/displays/displays.h"
#include "screen/paired_screen.h"
#include "screen/peer_screen_viewer.h"
#include "screen/peer_screen_hosting.h"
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
    std::filesystem::path commands;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string grantText(const std::optional<Uuid>& grant) { return grant ? grant->string() : "none"; }

Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what);
        co_await sleepFor(20ms);
    }
}

screen::ScreenSession::Environment screens(const Setup& setup) {
    screen::ScreenSession::Environment environment;
    environment.preferences = setup.defaults;
    return environment;
}

std::optional<std::string> displayNamed(const std::string& name) {
    for (const auto& display : platform::displays::availableDisplays())
        if (display.name == name) return display.uuid.string();
    return std::nullopt;
}

// A window that lets the picture show through and reports the button presses that reach it.
class PressWatch {
public:
    PressWatch(int x, int y, int width, int height) {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) throw std::runtime_error("no X server for the press watch");
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(c_, 0, window_, screen->root, std::int16_t(x), std::int16_t(y), std::uint16_t(width),
                          std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
    }
    ~PressWatch() { xcb_disconnect(c_); }
    void report() {
        while (auto* e = xcb_poll_for_event(c_)) {
            if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) {
                const auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
                say("press " + std::to_string(b->detail) + " " + std::to_string(b->root_x) + "," +
                    std::to_string(b->root_y));
            }
            std::free(e);
        }
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
};

Task<void> host(Setup setup) {
    auto c = e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms);
    const auto displays = screen::liveHostedDisplays();
    c.onlineDisplay = displays.onlineDisplay;
    c.features.push_back(
        screen::PeerScreenHosting::factory(screen::PairedScreen::hostFactory(screens(setup)), displays));
    auto own = SessionModel::create(c);
    own->receiveRegisteredSessionsConcurrently();
    own->setUsesSTUN(false);
    own->cloudExchange().setAutomaticListening(true);
    own->cloudExchange().refreshListening();
    const auto viewer = setup.peerFingerprint;
    std::shared_ptr<SessionModel> s;
    {
        auto connected = [&] {
            s = own->incomingRegisteredSession(viewer);
            return s && s->phase.get() == Phase::connected;
        };
        auto waiting = waitUntil(connected, 60s, "the connection");
        co_await std::move(waiting);
    }
    say("connected");

    const int width = 1280, height = 720;
    platform::capture::testing::PatternWindow pattern(*platform::capture::testing::testPattern(width, height), 1600, 0);
    PressWatch presses(1600, 0, width, height);
    int shift = 0;
    e2e::CommandFile commands(setup.commands);
    std::optional<Uuid> said;
    bool first = true;
    const auto end = Clock::system()->continuousNow() + std::chrono::seconds(240);
    for (;;) {
        if (Clock::system()->continuousNow() > end) throw std::runtime_error("no quit command");
        // The commands first: the viewer may leave as soon as both were told to quit.
        for (const auto& command : commands.next()) {
            if (command == "quit") co_return;
            if (command.starts_with("control ")) {
                if (!own->updateTerminalPeople(viewer, notifications::deviceChanges::screenControl(command == "control on")))
                    throw std::runtime_error("the control choice was not stored");
                continue;
            }
            std::optional<std::string> display;
            if (command.starts_with("choose ")) {
                display = displayNamed(command.substr(7));
                if (!display) throw std::runtime_error("no display " + command.substr(7));
            } else if (command != "unchoose") {
                throw std::runtime_error("unknown command " + command);
            }
            if (!own->updateTerminalPeople(viewer, notifications::deviceChanges::screenDisplay(display)))
                throw std::runtime_error("the display choice was not stored");
        }
        if (s->phase.get() != Phase::connected) throw std::runtime_error("the viewer left");
        const auto hosting = s->feature<screen::PeerScreenHosting>();
        if (first || hosting->localScreenGrant() != said) {
            said = hosting->localScreenGrant();
            first = false;
            say("grant=" + grantText(said));
            if (const auto& error = hosting->registeredScreenError().get()) say("error=" + *error);
        }
        presses.report();
        pattern.show(*platform::capture::testing::testPattern(width, height, shift = (shift + 7) % 100));
        co_await sleepFor(50ms);
    }
}

// Opens the host's screen; a failed request is tried again while the grant stands.
Task<void> openScreen(std::weak_ptr<screen::PeerScreenViewer> weak) {
    try {
        auto opening = screen::PeerScreenViewer::open(std::move(weak));
        co_await std::move(opening);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "screen_hosting_peer view: the request failed: %s\n", e.what());
    }
}

Task<void> view(Setup setup) {
    auto c = e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms);
    c.features.push_back(screen::PeerScreenViewer::factory(screen::PairedScreen::viewerFactory(screens(setup))));
    auto own = SessionModel::create(c);
    own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    {
        auto settled = [&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
        auto waiting = waitUntil(settled, 60s, "the connection");
        co_await std::move(waiting);
    }
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchangeError().value_or(""));
    say("connected");

    auto feature = m->feature<screen::PeerScreenViewer>();
    e2e::CommandFile commands(setup.commands);
    std::optional<Uuid> said, controlSaid;
    bool first = true;
    ScopedTask opening;
    Duration nextTry{};
    std::shared_ptr<screen::ScreenSession> watched;
    bool pictured = false;
    const auto clock = Clock::system();
    const auto end = clock->continuousNow() + std::chrono::seconds(240);
    for (;;) {
        if (clock->continuousNow() > end) throw std::runtime_error("no quit command");
        for (const auto& command : commands.next()) {
            if (command == "quit") {
                if (m->cancelExchange()) {
                    auto leaving = SessionModel::disconnect(m);
                    co_await std::move(leaving);
                }
                co_return;
            }
            double ux = 0, uy = 0;
            if (std::sscanf(command.c_str(), "click %lf %lf", &ux, &uy) != 2)
                throw std::runtime_error("unknown command " + command);
            const auto control = watched ? watched->activeControlGrant() : std::nullopt;
            if (!control) throw std::runtime_error("a click without control");
            watched->sendInputUnderGrant(protocol::GuestInputFrame::pointer(protocol::GuestInputFrame::Kind::click, ux, uy),
                                         *control);
        }
        if (m->phase.get() != Phase::connected) throw std::runtime_error("the host left");
        const auto grant = feature->remoteScreenGrant().get();
        if (first || grant != said) {
            said = grant;
            first = false;
            say("grant=" + grantText(grant));
        }
        const auto& registered = feature->registeredScreen.get();
        auto shown = registered ? registered->session() : nullptr;
        if (watched && shown != watched) {
            say("screen-ended");
            watched.reset();
        }
        if (shown && !watched) {
            watched = shown;
            pictured = false;
            watched->setScreenViewVisible(true, Uuid::random());
        }
        if (watched && !pictured && watched->media.receivedImage.get()) {
            pictured = true;
            say("picture grant=" + grantText(grant));
        }
        const auto control = watched ? watched->activeControlGrant() : std::nullopt;
        if (pictured && control != controlSaid) {
            controlSaid = control;
            say("control grant=" + grantText(control));
        }
        if (grant && !shown && !opening.isRunning() && clock->continuousNow() >= nextTry) {
            nextTry = clock->continuousNow() + 1s;
            opening = spawn(openScreen(feature));
        }
        co_await sleepFor(20ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: screen_hosting_peer host|view <folder> <container> <keys file> <peer key>\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const std::string role = argv[1];
    Setup setup;
    setup.defaults = e2e::cloudFolderSettings(argv[2], "alice");
    setup.store = e2e::cloudSignalStore(setup.defaults, argv[3]);
    const auto keys = e2e::readKeys(argv[4]);
    if (!keys) {
        std::fprintf(stderr, "screen_hosting_peer: unreadable keys\n");
        return 2;
    }
    setup.commands = std::filesystem::path(argv[4]).parent_path() / (role + ".commands");
    try {
        setup.identity = e2e::pairedIdentity(*keys, setup.defaults, {argv[5]});
        setup.peerFingerprint = setup.identity->registeredFingerprints().at(0);
        if (role == "host") testing::await(host(setup), 300s);
        else if (role == "view") testing::await(view(setup), 300s);
        else throw std::runtime_error("unknown role " + role);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "screen_hosting_peer %s: %s\n", role.c_str(), e.what());
        return 1;
    }
    return 0;
}
