// One paired computer of a services run, in its own process: a session model with a real transport on the
// WebRTC engine (loopback only), connected through the private cloud signal store on a folder.
//   services_peer viewer|host <cloud folder> <container> <keys file> <peer key> <work folder>
// The host shows the viewer's services panel in a window on the test display and works it with the
// pointer and keyboard through xdotool, one step at a time; after each step it waits until the viewer
// reports what it now sees, then prints "step <name> ok" (or "step <name> failed: ..." and stops). The
// viewer prints one line each time what it sees changes:
//   terminal <allowed 0|1> <input 0|1>     folders <names of the shared folders, comma-separated>
//   browser <allowed 0|1>
// and ends when the host has written <work folder>/done.
// The screen roles (screen-host, screen-viewer) run on Xorg's dummy driver with two outputs: the host's
// panel shares them and the viewer watches, printing instead
//   screen <the grant announced|none>     shown <grant> <width>x<height>   (the newest picture's size)
//   control <granted 0|1>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "browser/tunnel_session.h"
#include "app/views/settings_links.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "files/session/file_connection.h"
#include "files/session/file_sharing_policy.h"
#include "files/views/gatekeeper_check_toggle.h"
#include "platform/capture/testing/private_x_server.h"
#include "platform/capture/x11_displays.h"
#include "platform/displays/displays.h"
#include "screen/paired_screen.h"
#include "screen/peer_screen_viewer.h"
#include "screen/peer_screen_hosting.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "settings/views/receiver_rules.h"
#include "settings/views/receiver_services.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/x11_driver.h"
#include "session/testing/sharing_of.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::SessionModel;
namespace fs = std::filesystem;

namespace {

// What one process needs for its whole run, built once in main. The role coroutines take it by
// value, so each coroutine frame holds its own references to the settings, store and identity
// while it is suspended.
struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    // The other computer's fingerprint, taken from the identity in main. The viewer dials it, and
    // the host uses it as the key for permissions, folder grants and the incoming session.
    std::string peerFingerprint;
    // The meeting place of the two processes: the host reads the viewer's output here, creates the
    // folders it shares here, and leaves the done marker that ends the viewer.
    fs::path work;
};

// The two host roles open a window and so need a display; main starts the viewer roles without
// GTK. The screen roles differ from the plain ones by one extra feature in configurationOf.
enum class Role { host, viewer, screenHost, screenViewer };

// Builds the session settings for either side. Files and the browser tunnel are registered for all
// four roles, since the viewer looks both up on its session; the screen feature is added to one
// side as hosting and to the other as viewing.
SessionModel::Configuration configurationOf(const Setup& setup, Role role) {
    auto c = e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms);
    c.features.push_back(files::FileConnection::factory());
    c.features.push_back(browser::browserTunnelChannel());
    screen::ScreenSession::Environment screens;
    screens.preferences = setup.defaults;
    if (role == Role::screenHost) {
        const auto displays = screen::liveHostedDisplays();
        // The session's display check and the hosting feature are fed from the same displays
        // object, so both judge by one source whether a display is there.
        c.onlineDisplay = displays.onlineDisplay;
        c.features.push_back(screen::PeerScreenHosting::factory(screen::PairedScreen::hostFactory(screens), displays));
    }
    if (role == Role::screenViewer)
        c.features.push_back(screen::PeerScreenViewer::factory(screen::PairedScreen::viewerFactory(screens)));
    return c;
}

// The word "none" stands in for a missing grant so that the line keeps its number of words:
// shownOf reads the grant as one word, and the screen steps compare with "none" literally.
std::string grantText(const std::optional<Uuid>& grant) { return grant ? grant->string() : "none"; }

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Output that goes to a file is normally held back in blocks. The host polls the viewer's
    // lines while the viewer still runs, so a line left in the buffer would look like a change
    // that did not arrive.
    std::fflush(stdout);
}

// Polls the condition every 20 ms and sleeps in between by suspending, so the main loop keeps
// delivering the events that can make it true. A condition may also do work on each poll, as the
// viewers' conditions do when they print.
Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        // The condition is tested before the deadline, so one that has become true by a late poll
        // still counts as met. The text names what was awaited and ends up on stderr through main.
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what);
        co_await sleepFor(20ms);
    }
}

// --- the viewer -----------------------------------------------------------------------------------------

Task<std::shared_ptr<SessionModel>> connectToHost(std::shared_ptr<SessionModel> own, Setup setup) {
    // The host's fingerprint serves as the device entry here and as the target of the outgoing
    // session below, so both must come from the same Setup.
    own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    // An ended session counts as settled too: the wait then stops at once and the exchange's own
    // error is reported, instead of sixty seconds passing and a bare timeout. Capturing by
    // reference works because the coroutine frame holds m until the wait returns.
    std::function<bool()> settled = [&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
    co_await waitUntil(settled, 60s, "the connection");
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchangeError().value_or(""));
    // This must stay the first line printed: viewerNow looks for a newline in front of a report,
    // so a report on the very first line of the output would not be found.
    say("connected");
    co_return m;
}

// Connects, then does its reporting inside the wait's condition: each poll builds the three lines
// from the current state and prints those that differ from the last ones. A change that comes and
// goes between two polls is not reported.
Task<void> viewer(Setup setup) {
    auto own = SessionModel::create(configurationOf(setup, Role::viewer));
    auto connecting = connectToHost(own, setup);
    auto m = co_await std::move(connecting);
    auto& sharing = session::testing::sharingOf(*m);
    auto& files = files::FileConnection::of(*m)->viewer();
    // Empty to begin with, so the first poll prints all three lines even when nothing is allowed.
    // The host waits for exactly that first report before it takes a step.
    std::string lastTerminal, lastFolders, lastBrowser;
    auto tunnel = m->feature<browser::BrowserTunnelSession>();
    if (!tunnel) throw std::runtime_error("no browser tunnel");
    std::function<bool()> done = [&] {
        const std::string terminal = "terminal " + std::to_string(int(sharing.remoteTerminalAllowed().get())) + " " +
                                     std::to_string(int(sharing.remoteTerminalInputAllowed().get()));
        if (terminal != lastTerminal) say(lastTerminal = terminal);
        std::string names;
        // Names are joined in the order the host lists them: Alpha and Beta give "folders
        // Alpha,Beta". With no folders the line is "folders " with its trailing space, and the
        // host's comparisons include that space.
        for (const auto& root : files.sharedFolders.get()) names += (names.empty() ? "" : ",") + root.name;
        const std::string folders = "folders " + names;
        if (folders != lastFolders) say(lastFolders = folders);
        const std::string browsing = "browser " + std::to_string(int(tunnel->allowed.get()));
        if (browsing != lastBrowser) say(lastBrowser = browsing);
        // The marker's existence is enough, whatever it says, so a failed host ends the viewer as
        // well. A session that leaves the connected phase also ends the wait, without an error.
        return fs::exists(setup.work / "done") || m->phase.get() != Phase::connected;
    };
    co_await waitUntil(done, 600s, "the host's steps");
}

// Opens the host's screen; a failed request is tried again while the grant stands.
Task<void> openScreen(std::weak_ptr<screen::PeerScreenViewer> weak) {
    // The task is handed a weak pointer and passes it on, so a pending request does not by itself
    // keep the viewer feature alive.
    try {
        auto opening = screen::PeerScreenViewer::open(std::move(weak));
        co_await std::move(opening);
    } catch (const CancellationError&) {
        // Cancellation has to be caught ahead of the general handler and passed on; otherwise a
        // request that was called off could be logged as a failed one and the task would finish
        // normally.
        throw;
    } catch (const std::exception& e) {
        // The message goes to stderr because stdout carries the lines the host parses. Swallowing
        // the error lets the task finish, and the polling loop then starts another request.
        std::fprintf(stderr, "services_peer screen-viewer: the request failed: %s\n", e.what());
    }
}

// Runs one polling condition that does three jobs: it prints changes, marks a new screen session
// as visible, and asks for the screen when a grant stands without a session. The host's steps rely
// on the order grant, session, picture, control.
Task<void> screenViewer(Setup setup) {
    auto own = SessionModel::create(configurationOf(setup, Role::screenViewer));
    auto connecting = connectToHost(own, setup);
    auto m = co_await std::move(connecting);
    auto feature = m->feature<screen::PeerScreenViewer>();
    if (!feature) throw std::runtime_error("no screen feature");
    std::string lastScreen, lastShown, lastControl;
    // Holds the single request under way. The loop starts another one only when this is no longer
    // running.
    ScopedTask opening;
    // Zero lets the first grant be requested without a delay; later tries are spaced from this
    // value.
    Duration nextTry{};
    std::shared_ptr<screen::ScreenSession> watched;
    const auto clock = Clock::system();
    std::function<bool()> done = [&] {
        const auto grant = feature->remoteScreenGrant().get();
        const std::string screen = "screen " + grantText(grant);
        if (screen != lastScreen) say(lastScreen = screen);
        const auto& registered = feature->registeredScreen.get();
        auto shown = registered ? registered->session() : nullptr;
        // The session object is compared by identity, so a replacement under a new grant is made
        // visible in its turn, and one that stays is told once. When the session goes away,
        // watched becomes null and no more picture lines are printed.
        if (shown != watched) {
            watched = shown;
            if (watched) watched->setScreenViewVisible(true, Uuid::random());
        }
        if (watched) {
            if (const auto& picture = watched->media.receivedImage.get()) {
                // The grant is read from the announcement and the size from the newest picture, so
                // for a moment the two may belong to different sessions, or the grant may already
                // be "none". The host therefore checks both the grant and the shape before it
                // accepts a line.
                const std::string line = "shown " + grantText(grant) + " " + std::to_string(picture->width) + "x" +
                                         std::to_string(picture->height);
                if (line != lastShown) say(lastShown = line);
            }
        }
        // Without a session the value is 0, so withdrawn control and a closed screen read the same
        // to the host.
        const std::string control =
            "control " + std::to_string(int(watched && watched->control.controlGrant.has_value()));
        if (control != lastControl) say(lastControl = control);
        // A request needs a standing grant, no session yet, none under way and the pause elapsed.
        // Without the running check, a slow answer would lead to a second request every second.
        if (grant && !shown && !opening.isRunning() && clock->continuousNow() >= nextTry) {
            // Set before the request starts, so the second is counted from start to start: a
            // request that fails after 200 ms is repeated 800 ms later, and one that took two
            // seconds is repeated on the next poll.
            nextTry = clock->continuousNow() + 1s;
            opening = spawn(openScreen(feature));
        }
        return fs::exists(setup.work / "done") || m->phase.get() != Phase::connected;
    };
    co_await waitUntil(done, 600s, "the host's steps");
}

// --- the host -------------------------------------------------------------------------------------------

struct Driver {
    Setup setup;
    // Declared before the window, so it is destroyed after it: the panel, which works on this
    // model, goes first.
    std::shared_ptr<SessionModel> owner;
    // Not owned here. It is a managed widget inside the window's tree, set by showPanel, and is
    // valid as long as the window keeps it.
    settings::views::MacReceiverServices* panel = nullptr;
    std::unique_ptr<Gtk::Window> window;

    // The condition stays false, so the loop runs for the full time and handles whatever input,
    // drawing and session events arrive. A plain sleep would block the very thread that has to
    // handle them.
    void turn(std::chrono::milliseconds time = 150ms) { MainLoop::runUntil([] { return false; }, time); }
    // The viewer process's printed lines, read again from the file on each check.
    fs::path viewerOutput;
    // The newest line of a kind (its first word) is what the viewer sees now; "" before the first.
    std::string viewerNow(const std::string& kind) const {
        const auto out = e2e::readFile(viewerOutput);
        // The newline in front ties the kind to the start of a line and the space behind it to a
        // whole word. After "connected", "terminal 0 0" and "terminal 1 0", the search from the
        // end stops at the newline before the last line, and "terminal 1 0" is returned.
        const auto at = out.rfind("\n" + kind + " ");
        if (at == std::string::npos) return "";
        const auto end = out.find('\n', at + 1);
        // Leaves out the newline at both ends; a last line that has no newline yet is returned as
        // far as it goes.
        return out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    // Takes the kind from the wanted line itself, then compares the whole line. For "folders " the
    // kind is "folders", and the match holds only when the viewer lists nothing at all.
    bool viewerSays(const std::string& line) const { return viewerNow(line.substr(0, line.find(' '))) == line; }
    // The pointer is aimed at where the X server has the widget's window: a window shown just now (the
    // list of a picker that opened) is placed by GTK on its next frame, which a busy machine draws later,
    // and a click aimed before went past it and closed it.
    bool placed(Gtk::Widget& widget) {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(widget.gobj());
        // A widget that has not been realized has no frame clock and so no window to aim at; the
        // click then fails instead of landing elsewhere.
        if (!clock) return false;
        bool painted = false;
        // A swapped connection passes the address of painted as the handler's first argument,
        // which lets a lambda without captures set it. The handler has to be disconnected before
        // this function returns, after a timeout too, because painted lives on its stack.
        const gulong handler = g_signal_connect_swapped(clock, "after-paint",
                                                        G_CALLBACK(+[](bool* done) { *done = true; }), &painted);
        // An idle clock draws no frames, so without this request the wait for the next painted one
        // could run its full ten seconds.
        gtk_widget_queue_draw(widget.gobj());
        const bool drawn = MainLoop::runUntil([&] { return painted; }, std::chrono::seconds(10));
        g_signal_handler_disconnect(clock, handler);
        // Waits until the X server has dealt with the requests sent so far, so the window is where
        // GTK put it before the pointer is aimed.
        gdk_display_sync(gtk_widget_get_display(widget.gobj()));
        return drawn;
    }
    // Lets pending changes settle, waits for a drawn frame, clicks, and gives the click time to be
    // handled. True means the pointer action ran, not that the widget reacted, so the steps pair
    // it with a check of the outcome.
    bool click(Gtk::Widget& widget) {
        turn(50ms);
        if (!placed(widget)) return false;
        const bool ran = ui::testing::clickWithPointer(widget, true);
        turn();
        return ran;
    }
    // Clicks arrive through the X server and picks reach the owner a turn later: each check may take a while.
    static bool eventually(const std::function<bool()>& done) { return MainLoop::runUntil(done, std::chrono::seconds(5)); }
    bool awaitViewer(const std::string& line) {
        // Waiting runs the main loop, which this process also needs in order to send the change to
        // the viewer. The line must be the newest of its kind, so a state that was already
        // replaced does not count.
        return MainLoop::runUntil([&] { return viewerSays(line); }, std::chrono::seconds(20));
    }
    // Until the viewer's newest line of `kind` is one `match` takes.
    bool awaitViewer(const std::string& kind, const std::function<bool(const std::string&)>& match) {
        // The matcher runs on each pass, with an empty string as long as there is no line of that
        // kind, so it has to reject that. It may also keep what it found, as the screen steps do
        // with the grant.
        return MainLoop::runUntil([&] { return match(viewerNow(kind)); }, std::chrono::seconds(30));
    }
    // Asks the sharing policy, not the panel, so a step can tell what was stored from what is
    // merely shown. The order is kept and matters to the steps that compare the whole list.
    std::vector<std::string> storedNames() {
        std::vector<std::string> names;
        for (const auto& g : files::FileSharingPolicy::people()->sharedFolderGrants(*owner, setup.peerFingerprint))
            names.push_back(g.name);
        return names;
    }
    // The desktop's folder chooser, once it shows.
    Gtk::Window* chooser() {
        Gtk::Window* found = nullptr;
        MainLoop::runUntil(
            [&] {
                // Lists this process's own toplevel windows. The panel's window is left out by
                // address and the chooser is recognised by its GTK interface, so no title has to
                // match. The result is null when none shows within ten seconds.
                auto windows = Gtk::Window::list_toplevels();
                for (auto* w : windows)
                    if (w != window.get() && w->get_visible() && GTK_IS_FILE_CHOOSER(w->gobj())) found = w;
                return found != nullptr;
            },
            std::chrono::seconds(10));
        return found;
    }
    // A menu entry of the popover (its model button) by its text.
    static Gtk::Widget* entryLabelled(Gtk::Widget* root, const std::string& text) {
        if (!root) return nullptr;
        // The menu's button class is private to GTK, so it is recognised by having a "text"
        // property. Asking an object for a property it lacks would log a warning, hence the lookup
        // on the class first.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(root->gobj()), "text")) {
            gchar* shown = nullptr;
            g_object_get(root->gobj(), "text", &shown, nullptr);
            const bool same = shown && text == shown;
            // Reading a string property hands out a copy that the caller must free, so the
            // comparison is made before this.
            g_free(shown);
            // Entries of a submenu that is not open exist without being mapped. Skipping them
            // keeps the pointer away from something that is not on the screen.
            if (same && root->get_mapped()) return root;
        }
        for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
            if (auto* found = entryLabelled(child, text)) return found;
        return nullptr;
    }
    static Gtk::Button* buttonLabelled(Gtk::Widget* root, const std::string& label) {
        if (!root) return nullptr;
        // Compares the label alone and, unlike entryLabelled, does not ask whether the button is
        // mapped.
        if (auto* button = dynamic_cast<Gtk::Button*>(root); button && button->get_label().raw() == label) return button;
        for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
            if (auto* found = buttonLabelled(child, label)) return found;
        return nullptr;
    }
    // Types the folder's path into the chooser's location and shares it; false when the chooser misbehaves.
    std::string why;
    bool chooseTyped(const fs::path& folder) {
        // The reason is set ahead of each attempt, so a false return leaves the one that applies.
        // After a success the last text stays: a step that prints "the chooser did not answer" may
        // instead have failed in a later check of its own.
        why = "no chooser";
        auto* dialog = chooser();
        if (!dialog) return false;
        why = "keys";
        turn(300ms);
        const auto xid = std::to_string(ui::testing::xidOf(*dialog));
        // Keys go to the focused window, so the focus is moved and waited for within the same
        // command. Ctrl+L opens the location field of GTK's chooser, where the path is then typed.
        if (!ui::testing::runCommand("xdotool windowfocus --sync " + xid + " key --clearmodifiers ctrl+l")) return false;
        turn(200ms);
        if (!ui::testing::runCommand("xdotool type --delay 10 '" + folder.string() + "'")) return false;
        turn(400ms);
        // The picture is for a person to look at: a run without a folder for it leaves none.
        if (const char* artifacts = std::getenv("VEXA_ARTIFACTS")) {
            std::error_code made;
            // Neither the folder's nor the picture's error is looked at: a missing picture must
            // not fail the step. Typing the path of Alpha leaves
            // receiver-services-chooser-Alpha.png.
            fs::create_directories(artifacts, made);
            std::string failed;
            ui::testing::savePng(
                *dialog, fs::path(artifacts) / ("receiver-services-chooser-" + folder.filename().string() + ".png"),
                failed);
        }
        why = "no share button";
        // The label is looked up under its text key, so the search follows the wording in use
        // instead of a fixed English word.
        auto* share = buttonLabelled(dialog, localized("files.folder.share"));
        if (!share) return false;
        why = "share not clicked";
        if (!click(*share)) return false;
        why = "the chooser did not answer";
        auto answered = [this] { return !panel->folders().choosingFolder(); };
        // Two seconds tell the two outcomes of the first press apart: either the panel is no
        // longer choosing, or the chooser has merely opened the typed folder and still waits.
        if (MainLoop::runUntil(answered, std::chrono::seconds(2))) return true;
        // A typed folder may first be opened: the next press shares it.
        if (!click(*share)) return false;
        return MainLoop::runUntil(answered, std::chrono::seconds(5));
    }
    bool cancelChooser() {
        auto* dialog = chooser();
        if (!dialog) return false;
        turn(300ms);
        const auto xid = std::to_string(ui::testing::xidOf(*dialog));
        // Escape closes the chooser as a person would. The result says that the keys were sent;
        // folder-cancel itself checks that the panel stopped choosing and stored nothing.
        const bool ran = ui::testing::runCommand("xdotool windowfocus --sync " + xid + " key --clearmodifiers Escape");
        turn(300ms);
        return ran;
    }
    // Opens the folder menu and clicks its entries in turn (a submenu, then an entry of it).
    bool menuEntry(const std::vector<std::string>& path) {
        // One text clicks an entry of the menu, two go through a submenu. For a replacement the
        // path is the folder's displayed path and then the change entry.
        auto& menu = panel->folders().folderMenu();
        why = "the folder menu did not open";
        if (!click(menu)) return false;
        for (const auto& text : path) {
            Gtk::Widget* entry = nullptr;
            why = "no menu entry " + text;
            // Each entry is searched for only after the click before it, because a submenu's
            // entries become mapped when it opens. The search repeats for up to five seconds while
            // the popover appears.
            if (!eventually([&] { return (entry = entryLabelled(menu.get_popover(), text)) != nullptr; })) return false;
            if (!click(*entry)) return false;
        }
        return true;
    }
    // Presses the open alert's only button with the pointer; true once the error is gone.
    bool closeAlert() {
        auto& folders = panel->folders();
        why = "no alert";
        auto* alert = folders.alert();
        if (!alert) return false;
        Gtk::Button* button = nullptr;
        why = "the alert shows no button";
        // The alert object can exist before it is on the screen, so both it and its button must be
        // mapped before the pointer is sent there.
        if (!eventually([&] { return alert->get_mapped() && (button = firstButton(alert)) != nullptr; })) return false;
        why = "the alert stays";
        return click(*button) && eventually([&] { return !folders.error() && !folders.alert(); });
    }
    static Gtk::Button* firstButton(Gtk::Widget* root) {
        // Depth first, so the first mapped button in the tree is taken, whatever its label. That
        // suits an alert with a single button.
        if (auto* button = dynamic_cast<Gtk::Button*>(root); button && button->get_mapped()) return button;
        for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
            if (auto* found = firstButton(child)) return found;
        return nullptr;
    }
    // The reason is read once the step has run: an argument beside the step's own expression could be
    // evaluated before it, and tell of the state before the step.
    void step(const std::string& name, bool ok, const std::function<std::string()>& why = {}) {
        // Throwing skips the steps that follow, which build on the state this one should have
        // left. The exception passes through host, which writes the done marker, and main turns it
        // into exit code 1.
        if (!ok) {
            say("step " + name + " failed: " + (why ? why() : std::string()));
            throw std::runtime_error("step " + name);
        }
        say("step " + name + " ok");
    }
    // A string literal does not convert to the function type of the other overload, so it is
    // wrapped here. The pointer is used before this call returns, so nothing outlives it.
    void step(const std::string& name, bool ok, const char* why) {
        step(name, ok, [why] { return std::string(why); });
    }
};

// Builds the panel with the real controls plugged in and shows it. It must run after the owner
// exists and before the first step, since the steps reach every widget through d.panel.
void showPanel(Driver& d) {
    settings::views::MacReceiverServices::Options options;
    options.layout = settings::views::MacReceiverServices::Layout::detail;
    settings::views::MacReceiverServices::Parts parts;
    // The parts are callbacks that supply widgets the panel does not build itself. What they
    // return is managed, so the container that takes it owns it; the browser and gatekeeper steps
    // cast the widgets back to these concrete types.
    parts.browserControl = [](const settings::views::MacReceiverServices::Model& own,
                              const std::string& peer) -> Gtk::Widget* {
        return Gtk::make_managed<settings::views::MacBrowserPermissionControl>(app::views::browserPermissionLevel(own, peer));
    };
    // The screen served to the device, as the composer finds it.
    parts.hosting = [](const session::LinkStatus& serving) {
        // The result is null when the link is not a SessionModel or has no hosting feature. The
        // latter holds for the plain host role, whose configuration does not register it.
        const auto* model = dynamic_cast<const SessionModel*>(&serving);
        return model ? model->feature<screen::PeerScreenHosting>() : nullptr;
    };
    parts.gatekeeper = [](const std::shared_ptr<UserDefaults>& defaults, const Uuid& registration) -> Gtk::Widget* {
        return Gtk::make_managed<files::views::GatekeeperCheckToggle>(defaults, registration, true);
    };
    d.panel = Gtk::make_managed<settings::views::MacReceiverServices>(d.owner, d.setup.peerFingerprint, options, parts);
    d.window = std::make_unique<Gtk::Window>();
    // The moving patterns of the screen run are placed at 0,700 and 1600,0 to stay clear of this
    // window. A larger panel window would need them moved.
    d.window->set_default_size(1200, 300);
    auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    frame->set_margin(20);
    frame->append(*d.panel);
    d.window->set_child(*frame);
    d.window->present();
    // Gives the window half a second to be mapped and drawn before anything aims at it.
    d.turn(500ms);
}

void terminalSteps(Driver& d) {
    // Segments 0, 1 and 2 are off, view and interact, which the viewer reports as "terminal 0 0",
    // "terminal 1 0" and "terminal 1 1".
    auto& picker = d.panel->terminalPicker();
    d.step("terminal-view", d.click(picker.segment(1)) && d.awaitViewer("terminal 1 0"), "the viewer sees no read-only grant");
    // Pasting images needs input, so with view alone the switch must not be usable. The check
    // waits because the panel may update after the viewer has already reported.
    d.step("paste-insensitive-view", Driver::eventually([&] { return !d.panel->imagePaste().is_sensitive(); }));
    d.step("terminal-interact", d.click(picker.segment(2)) && d.awaitViewer("terminal 1 1"), "no input grant");
    d.step("paste-sensitive-interact", Driver::eventually([&] { return d.panel->imagePaste().is_sensitive(); }));
    d.step("paste-on", d.click(d.panel->imagePaste()) && Driver::eventually([&] {
                           return d.owner->receiverPermissions(d.setup.peerFingerprint).imagePaste;
                       }));
    d.step("terminal-off", d.click(picker.segment(0)) && d.awaitViewer("terminal 0 0"), "access not withdrawn");
    // Turning the terminal off disables the switch but does not clear it: it still shows active
    // and the stored permission is still true, so the choice is kept for the next time access is
    // given.
    d.step("paste-kept-off", Driver::eventually([&] { return !d.panel->imagePaste().is_sensitive(); }) &&
                                 d.panel->imagePaste().get_active() &&
                                 d.owner->receiverPermissions(d.setup.peerFingerprint).imagePaste);
}

// The folder menu's changes through its entries and the real chooser: a third added, the second replaced in
// its place, and two refusals, each in an alert that the pointer closes.
void folderMenuSteps(Driver& d) {
    // Starts from Alpha and Beta already shared, which folderSteps arranges, and leaves the twelve
    // F folders shared for it to switch off.
    auto& folders = d.panel->folders();
    // Made beforehand so that each path typed into the chooser names a folder that exists.
    for (const char* name : {"Gamma", "Delta", "Epsilon", "Thirteenth"}) fs::create_directories(d.setup.work / name);
    d.step("folder-third", d.menuEntry({localized("files.folder.add")}) && d.chooseTyped(d.setup.work / "Gamma") &&
                               d.awaitViewer("folders Alpha,Beta,Gamma"),
           [&] { return d.why; });
    // Index 1 is Beta, the second of Alpha, Beta and Gamma. The text is taken before the
    // replacement because the menu labels its entries with the displayed path; at() throws if
    // fewer than two are shown.
    const std::string second = settings::views::displayPath(folders.shownGrants().at(1));
    d.step("folder-replace-second",
           d.menuEntry({second, localized("files.folder.change")}) && d.chooseTyped(d.setup.work / "Delta") &&
               d.awaitViewer("folders Alpha,Delta,Gamma") &&
               d.storedNames() == std::vector<std::string>{"Alpha", "Delta", "Gamma"},
           [&] { return d.why; });

    // The list changes elsewhere while the chooser is open: the choice made from the old list is refused.
    const auto stored = [&] {
        return files::FileSharingPolicy::people()->sharedFolderGrants(*d.owner, d.setup.peerFingerprint);
    };
    bool opened = d.menuEntry({localized("files.folder.add")}) && Driver::eventually([&] { return folders.choosingFolder(); });
    // Written straight to the owner, past the panel, and only once the chooser is open, so that
    // the pending choice really started from the longer list. Alpha, the first grant, is what
    // remains.
    if (opened) files::setSharedFolderGrants(*d.owner, {stored().front()}, d.setup.peerFingerprint);
    // Waits for the viewer to list Alpha alone before typing, so the change has gone through when
    // the choice is made. Afterwards Epsilon must be neither stored nor added, and the error must
    // be the one for a failed opening.
    d.step("folder-stale-refused",
           opened && d.awaitViewer("folders Alpha") && d.chooseTyped(d.setup.work / "Epsilon") &&
               Driver::eventually([&] { return folders.alert() != nullptr; }) &&
               folders.error().value_or("") == localized("files.folder.open.failed") &&
               d.storedNames() == std::vector<std::string>{"Alpha"},
           [&] { return d.why + ", error " + folders.error().value_or("none"); });
    // The viewer is asked once more after the alert has closed, to show that dismissing it did not
    // share the refused folder after all.
    d.step("folder-stale-alert-closed", d.closeAlert() && d.viewerSays("folders Alpha"), [&] { return d.why; });

    // Twelve shared elsewhere: a thirteenth is over the limit and the twelve stay.
    std::vector<files::MacSharedFolderGrant> twelve;
    std::string names;
    for (int i = 0; i < 12; ++i) {
        const auto folder = d.setup.work / ("F" + std::to_string(i));
        fs::create_directories(folder);
        twelve.push_back(files::MacSharedFolderGrant::make(folder.string(), files::FileTransferAccess::readWrite));
        // Builds the very text the viewer prints, "F0,F1" and so on up to F11, in the order of the
        // grants.
        names += (names.empty() ? "" : ",") + folder.filename().string();
    }
    // Replaces the whole list, so Alpha is gone and exactly twelve remain. The step then waits for
    // the viewer to show them, which keeps the add entry from being tried against the old list.
    files::setSharedFolderGrants(*d.owner, twelve, d.setup.peerFingerprint);
    d.step("folder-thirteenth-refused",
           d.awaitViewer("folders " + names) && d.menuEntry({localized("files.folder.add")}) &&
               d.chooseTyped(d.setup.work / "Thirteenth") &&
               Driver::eventually([&] { return folders.alert() != nullptr; }) &&
               folders.error().value_or("") == localized("files.folder.share.limit") && d.storedNames().size() == 12,
           [&] {
               return d.why + ", error " + folders.error().value_or("none") + ", stored " +
                      std::to_string(d.storedNames().size());
           });
    d.step("folder-limit-alert-closed", d.closeAlert(), [&] { return d.why; });
}

void folderSteps(Driver& d) {
    // Takes the panel from no folders through cancel, one folder, two folders and read-write,
    // hands over to the menu steps, and ends with sharing off. Each step needs the list its
    // predecessor left.
    auto& folders = d.panel->folders();
    fs::create_directories(d.setup.work / "Alpha");
    fs::create_directories(d.setup.work / "Beta");
    // A cancelled chooser stores nothing and shows off again.
    d.step("folder-chooser-opens",
           d.click(folders.picker().segment(1)) && Driver::eventually([&] { return folders.choosingFolder(); }));
    // The picker moved to segment 1 with the click that opened the chooser, so a selection of 0
    // shows that cancelling took it back.
    d.step("folder-cancel", d.cancelChooser() && MainLoop::runUntil([&] { return !folders.choosingFolder(); }, 5s) &&
                                folders.picker().selection() == 0 && d.storedNames().empty());
    // Two folders, typed into the real chooser, are listed by the viewer.
    const bool first = d.click(folders.picker().segment(1)) && d.chooseTyped(d.setup.work / "Alpha") &&
                       d.awaitViewer("folders Alpha");
    // The outcome is computed above, so by the time this reason is built it describes the state
    // after the attempt: the chooser's last reason, how many folders are stored and the panel's
    // error.
    d.step("folder-first", first, [&] {
        return d.why + ", stored: " + std::to_string(d.storedNames().size()) + ", error " +
               folders.error().value_or("none");
    });
    // The second through the folder menu's add entry.
    Gtk::Widget* add = nullptr;
    const bool opened = d.click(folders.folderMenu()) && Driver::eventually([&] {
        // The found widget is kept for the next step, which presses it only when opened is true;
        // that order keeps a null pointer from being used.
        add = Driver::entryLabelled(folders.folderMenu().get_popover(), localized("files.folder.add"));
        return add != nullptr;
    });
    // The chooser is deliberately left open, because folder-second types into it without opening
    // another.
    d.step("folder-menu-add", opened && d.click(*add) && Driver::eventually([&] { return folders.choosingFolder(); }));
    d.step("folder-second", d.chooseTyped(d.setup.work / "Beta") && d.awaitViewer("folders Alpha,Beta"));
    // Read and write without a chooser.
    d.step("folder-read-write", d.click(folders.picker().segment(2)) &&
                                    Driver::eventually([&] { return folders.picker().selection() == 2; }) &&
                                    !folders.choosingFolder());
    // Runs while Alpha and Beta are shared and before the switch to off, since it replaces and
    // counts entries of that list.
    folderMenuSteps(d);
    // With everything withdrawn the viewer's line is "folders " with nothing behind the space. The
    // store is checked separately, since the viewer's list alone would not prove that the grants
    // are gone.
    d.step("folder-off", d.click(folders.picker().segment(0)) && d.awaitViewer("folders ") &&
                             Driver::eventually([&] { return d.storedNames().empty(); }));
}

void browserAndGatekeeperSteps(Driver& d) {
    auto* control = dynamic_cast<settings::views::MacBrowserPermissionControl*>(d.panel->browser());
    // This step throws when the cast gave null, which is why the next one may use the pointer
    // without a test.
    d.step("browser-control", control != nullptr);
    d.step("browser-on", d.click(control->segment(1)) && d.awaitViewer("browser 1"), "the viewer's tunnel is not allowed");
    auto* gatekeeper = dynamic_cast<files::views::GatekeeperCheckToggle*>(d.panel->gatekeeper());
    d.step("gatekeeper-shown", gatekeeper != nullptr && gatekeeper->toggle().get_active());
    // The setting is stored per pairing under "gatekeeper." and this registration ID. With no
    // registration the step fails before it clicks.
    const auto registration = d.owner->identity->registrationID(d.setup.peerFingerprint);
    d.step("gatekeeper-off", registration && d.click(gatekeeper->toggle()) && Driver::eventually([&] {
                                 return d.owner->cloudPreferences()->boolean("gatekeeper." + registration->string()) ==
                                        false;
                             }));
}

// Output names are fixed by the test's X server while the IDs are given out by the system, so the
// steps look the ID up by name. The result is empty when no such output can be shared.
std::optional<std::uint32_t> displayNamed(const std::string& name) {
    for (const auto& display : platform::capture::shareableDisplays())
        if (display.name == name) return display.id;
    return std::nullopt;
}

// The words of a "shown <grant> <width>x<height>" line.
struct Shown {
    std::string grant;
    int width = 0, height = 0;
};
std::optional<Shown> shownOf(const std::string& line) {
    Shown shown;
    char grant[64] = {};
    // All three values must be read, so an empty line or one of another kind gives nothing. "shown
    // none 640x480" yields the grant "none", 640 and 480. The width of 63 leaves room for the
    // terminator in the 64 characters.
    if (std::sscanf(line.c_str(), "shown %63s %dx%d", grant, &shown.width, &shown.height) != 3) return std::nullopt;
    shown.grant = grant;
    return shown;
}
// The two outputs differ in shape: DUMMY0 is 4:3, DUMMY1 16:9; a coded picture may be scaled, not cut.
bool hasShape(const Shown& shown, int across, int down) {
    // Compares by cross-multiplying, with slack for rounding when a picture is scaled: at an exact
    // height the width may be off by twice `across`, 8 pixels for 4:3. 640x480 gives 0 for 4:3,
    // but for 16:9 it gives 5760 - 7680 = -1920, far beyond the 288 allowed.
    return shown.height > 0 && std::abs(shown.width * down - shown.height * across) <= 2 * across * down;
}

// Picks `display` in the screen block's picker with the pointer, by the row it shows.
bool pickDisplay(Driver& d, std::uint32_t display) {
    auto& screen = d.panel->screen();
    auto* picker = screen.displayPicker();
    d.why = "no display picker";
    if (!picker) return false;
    const auto& entries = screen.displayEntries();
    // The position found here is used for the model's texts as well, so the entries and the
    // drop-down's rows must be in the same order.
    const auto at = std::find(entries.begin(), entries.end(), std::optional<std::uint32_t>(display));
    d.why = "the display is not offered";
    if (at == entries.end()) return false;
    d.why = "the display picker is insensitive";
    if (!picker->is_sensitive()) return false;
    auto names = std::dynamic_pointer_cast<Gtk::StringList>(picker->get_model());
    if (!names) return false;
    const std::string text = names->get_string(guint(at - entries.begin()));
    d.why = "the picker did not open";
    if (!d.click(*picker)) return false;
    // Searches the picker's tree for the visible row. It is a std::function because a lambda
    // cannot otherwise call itself by name.
    std::function<Gtk::Widget*(Gtk::Widget*)> row = [&](Gtk::Widget* root) -> Gtk::Widget* {
        // A popover that is not open is skipped with everything below it, so the search finds
        // nothing until the list has really appeared.
        if (auto* popover = dynamic_cast<Gtk::Popover*>(root); popover && !popover->get_mapped()) return nullptr;
        // The closed part of the picker shows the chosen display's name as well. Requiring a
        // popover above the label keeps the click on the list's row and off the button.
        if (auto* label = dynamic_cast<Gtk::Label*>(root);
            label && label->get_mapped() && label->get_label().raw() == text && label->get_ancestor(GTK_TYPE_POPOVER))
            return label;
        for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
            if (auto* found = row(child)) return found;
        return nullptr;
    };
    Gtk::Widget* entry = nullptr;
    d.why = "no row " + text;
    if (!Driver::eventually([&] { return (entry = row(picker)) != nullptr; })) return false;
    d.why = "the row " + text + " was not clicked";
    if (!d.click(*entry)) return false;
    // Replaces the last failure text, so when the step fails later on, its message shows that the
    // pick itself went through.
    d.why = "picked " + text;
    return true;
}

// What the host's side of the viewer's screen stands at, for a failed step.
std::string hostedState(Driver& d) {
    // Gathers both ends of the chain: what the panel has stored, then what the session to the
    // viewer is doing with it. It stops at "nothing hosted" when the session, its feature or its
    // screen is missing.
    const auto permissions = d.panel->snapshot();
    std::string text = "stored screen " + std::to_string(int(permissions.screen)) + " control " +
                       std::to_string(int(permissions.screenControl));
    auto s = d.owner->incomingRegisteredSession(d.setup.peerFingerprint);
    auto hosting = s ? s->feature<screen::PeerScreenHosting>() : nullptr;
    const auto& hostedScreen = hosting ? hosting->hostedScreen.get() : nullptr;
    auto hosted = hostedScreen ? hostedScreen->session() : nullptr;
    if (!hosted) return text + ", nothing hosted";
    const auto& c = hosted->control;
    return text + ", sharing " + std::to_string(int(hosted->media.isSharing.get())) + " input channel " +
           std::to_string(int(c.inputChannelAvailable)) + " offerable " +
           std::to_string(int(c.canOfferRemoteControl.get())) + " permits " +
           std::to_string(int(c.permitsRemoteControl.get())) + " status " +
           c.remoteControlStatus.get().value_or("none");
}

// The screen levels on two displays as the viewer sees them. View and interact only switch control, so
// the grant (and the capture under it) stays; another display while sharing is granted at once.
void screenSteps(Driver& d) {
    // Level segments 0, 1 and 2 are off, view and interact. The steps hand the grant's ID on to
    // one another, so their order cannot be changed freely.
    auto& screen = d.panel->screen();
    auto& level = screen.levelPicker();
    const auto main = displayNamed("DUMMY0"), other = displayNamed("DUMMY1");
    // Both outputs must exist and be offered exactly once. As a failed step throws, the later
    // steps may read the two IDs without testing them again.
    d.step("screen-two-displays", main && other && Driver::eventually([&] {
                                      const auto& entries = screen.displayEntries();
                                      return screen.displayPicker() &&
                                             std::count(entries.begin(), entries.end(), main) == 1 &&
                                             std::count(entries.begin(), entries.end(), other) == 1;
                                  }));
    const auto stored = [&] { return d.panel->snapshot(); };
    // The picker shows a pick once the owner has answered, which a busy machine does a while after the
    // viewer already sees it; a click before then on the segment it still shows changes nothing.
    const auto showing = [&](int index) { return Driver::eventually([&] { return level.selection() == index; }); };
    // The grants seen on the first and on the second display, filled in by the matchers while they
    // wait. Later steps compare with them to tell a kept grant from a new one.
    std::string first, second;
    d.step("screen-view",
           d.click(level.segment(1)) &&
               d.awaitViewer("shown",
                             [&](const std::string& line) {
                                 // A line is accepted once it names a real grant and has the 4:3
                                 // shape of DUMMY0, which proves that pictures of the right
                                 // display flow and not just that a grant was announced.
                                 const auto shown = shownOf(line);
                                 if (!shown || shown->grant == "none" || !hasShape(*shown, 4, 3)) return false;
                                 first = shown->grant;
                                 return true;
                             }) &&
               d.viewerSays("control 0") && stored().displayID == main && !stored().screenControl && showing(1),
           [&] { return "the main display is not shown: " + d.viewerNow("shown"); });
    // The viewer must gain control while its newest "screen" line still names the first grant,
    // which shows that control was added to the running share and the share was not started anew.
    d.step("screen-interact",
           d.click(level.segment(2)) && d.awaitViewer("control 1") && d.viewerSays("screen " + first) &&
               stored().screenControl && showing(2),
           [&] { return "no control under the same grant: " + d.viewerNow("screen") + "; " + hostedState(d); });
    d.step("screen-view-while-controlling",
           d.click(level.segment(1)) && d.awaitViewer("control 0") && d.viewerSays("screen " + first) &&
               !stored().screenControl && stored().displayID == main && showing(1),
           [&] {
               return "control stays or the grant changed: " + d.viewerNow("screen") + ", " + d.viewerNow("control") +
                      "; " + hostedState(d) + ", picker at " + std::to_string(level.selection()) + ", usable " +
                      std::to_string(int(level.is_sensitive()));
           });
    d.step("screen-switch-display",
           pickDisplay(d, *other) &&
               d.awaitViewer("shown",
                             [&](const std::string& line) {
                                 const auto shown = shownOf(line);
                                 // Both conditions are needed: a new grant can be printed together
                                 // with the last picture of the old display, and the shape test
                                 // turns that line down.
                                 if (!shown || shown->grant == "none" || shown->grant == first ||
                                     !hasShape(*shown, 16, 9))
                                     return false;
                                 second = shown->grant;
                                 return true;
                             }) &&
               stored().displayID == other && Driver::eventually([&] {
                   // The stored display and the picker's row are checked separately, since the
                   // picker may follow a little later. The bound comes first because nothing may
                   // be selected, and that position lies outside the list.
                   const auto& entries = screen.displayEntries();
                   const auto* picked = screen.displayPicker();
                   return picked && picked->get_selected() < entries.size() &&
                          entries[picked->get_selected()] == other;
               }),
           [&] {
               const auto picked = screen.displayPicker();
               return d.why + ", shown: " + d.viewerNow("shown") + "; " + hostedState(d) + ", stored display " +
                      (stored().displayID ? std::to_string(*stored().displayID) : "none") + " of " +
                      std::to_string(*main) + " and " + std::to_string(*other) + ", picker at " +
                      (picked ? std::to_string(picked->get_selected()) : "none");
           });
    // Off clears the stored display along with the screen permission, which is what makes the next
    // step a real start from nothing.
    d.step("screen-off",
           d.click(level.segment(0)) && d.awaitViewer("screen none") && !stored().displayID && !stored().screen &&
               showing(0));
    // Interact from off: the picked display first, under a grant of its own, then control.
    d.step("screen-interact-from-off",
           d.click(level.segment(2)) &&
               d.awaitViewer("shown",
                             [&](const std::string& line) {
                                 const auto shown = shownOf(line);
                                 // DUMMY1's shape shows that the picker's choice outlived the
                                 // switch to off, although the stored display was cleared. The
                                 // grant must differ from the second one, since a withdrawn grant
                                 // is not to be taken up again.
                                 return shown && shown->grant != "none" && shown->grant != second &&
                                        hasShape(*shown, 16, 9);
                             }) &&
               d.awaitViewer("control 1") && stored().displayID == other && stored().screenControl && showing(2),
           [&] { return "shown: " + d.viewerNow("shown") + ", " + d.viewerNow("control"); });
    d.step("screen-off-again", d.click(level.segment(0)) && d.awaitViewer("screen none") && d.awaitViewer("control 0"));
}

// Listens, shows the panel, waits for the viewer and its first report, then runs the steps for the
// role. The steps block in nested main loop runs instead of suspending, so they follow one another
// strictly.
Task<void> host(Setup setup, Role role) {
    Driver d;
    d.setup = setup;
    // Has to be the output of the matching viewer role; with the wrong file the waits would run
    // out although the viewer reports properly.
    d.viewerOutput = setup.work / (role == Role::screenHost ? "screen-viewer.out" : "viewer.out");
    d.owner = SessionModel::create(configurationOf(setup, role));
    d.owner->receiveRegisteredSessionsConcurrently();
    d.owner->setUsesSTUN(false);
    d.owner->cloudExchange().setAutomaticListening(true);
    d.owner->cloudExchange().refreshListening();
    // Checked right away, so a host that cannot be reached fails here with its reason and not a
    // minute later as a missing viewer.
    if (!d.owner->cloudExchange().listening().get()) throw std::runtime_error("not listening");
    showPanel(d);
    auto& owner = *d.owner;
    const auto peer = setup.peerFingerprint;
    // There is no incoming session until the viewer has called, so a null result just means
    // waiting on.
    std::function<bool()> connected = [&owner, peer] {
        auto s = owner.incomingRegisteredSession(peer);
        return s && s->phase.get() == Phase::connected;
    };
    co_await waitUntil(connected, 60s, "the viewer");
    // Moving pictures on both outputs, clear of the panel's window, so each capture has new frames.
    std::vector<std::unique_ptr<platform::capture::testing::PatternWindow>> patterns;
    sigc::connection moving;
    if (role == Role::screenHost) {
        using platform::capture::testing::testPattern;
        patterns.push_back(
            std::make_unique<platform::capture::testing::PatternWindow>(*testPattern(1280, 480), 0, 700));
        patterns.push_back(
            std::make_unique<platform::capture::testing::PatternWindow>(*testPattern(1280, 720), 1600, 0));
        moving = Glib::signal_timeout().connect(
            [&patterns, shift = 0]() mutable {
                // Shifts the pattern by 7 and wraps at 100: 0, 7, 14 up to 98, then 5. As 7 and
                // 100 share no factor, a hundred ticks pass before a picture repeats, and each
                // tick differs from the last.
                shift = (shift + 7) % 100;
                patterns[0]->show(*platform::capture::testing::testPattern(1280, 480, shift));
                patterns[1]->show(*platform::capture::testing::testPattern(1280, 720, shift));
                return true;
            },
            100);
    }
    // Waits for the report in which nothing is allowed. It proves that the viewer's lines arrive
    // and gives the steps a known start, so the first grant they see is one they caused.
    std::function<bool()> seen = [&d, role] {
        if (role == Role::screenHost) return d.viewerSays("screen none") && d.viewerSays("control 0");
        return d.viewerSays("terminal 0 0") && d.viewerSays("folders ") && d.viewerSays("browser 0");
    };
    co_await waitUntil(seen, 20s, "the viewer's first report");
    try {
        if (role == Role::screenHost) {
            screenSteps(d);
        } else {
            terminalSteps(d);
            folderSteps(d);
            browserAndGatekeeperSteps(d);
        }
    } catch (const std::exception&) {
        // Written before the exception goes on, so the viewer stops at its next poll and does not
        // wait for steps that will not come.
        std::ofstream(setup.work / "done") << "failed";
        throw;
    }
    moving.disconnect();
    // The last sign to the viewer, given once every step has passed; from here on it may end the
    // connection.
    std::ofstream(setup.work / "done") << "done";
    say("served");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(
            stderr,
            "usage: services_peer viewer|host|screen-viewer|screen-host <cloud folder> <container> <keys file> "
            "<peer key> <work>\n");
        return 2;
    }
    const std::string name = argv[1];
    // The names double as the command line's role argument and as part of the cache folder's name,
    // which keeps the caches of two processes with the same work folder apart.
    const std::map<std::string, Role> roles = {{"host", Role::host},
                                               {"viewer", Role::viewer},
                                               {"screen-host", Role::screenHost},
                                               {"screen-viewer", Role::screenViewer}};
    if (!roles.contains(name)) {
        std::fprintf(stderr, "services_peer: unknown role %s\n", name.c_str());
        return 2;
    }
    const Role role = roles.at(name);
    const bool hosting = role == Role::host || role == Role::screenHost;
    if (hosting) {
        // Returns false without a display, where the plain initialisation would end the process,
        // so the run can report it and leave with code 2.
        if (!gtk_init_check()) {
            std::fprintf(stderr, "services_peer: no display\n");
            return 2;
        }
        // GTK was started through its C interface and no Gtk::Application is used, so gtkmm has to
        // be told to register its wrapper types before the first widget is made.
        Gtk::init_gtkmm_internals();
    }
    MainLoop::adoptCurrentThread();
    ::setenv("XDG_CACHE_HOME", (std::string(argv[6]) + "/" + name + "-cache").c_str(), 1);
    Setup setup;
    setup.work = argv[6];
    // Both processes open the same cloud folder under the same account name; that shared folder is
    // how their signals reach each other.
    setup.defaults = e2e::cloudFolderSettings(argv[2], "alice");
    setup.store = e2e::cloudSignalStore(setup.defaults, argv[3]);
    const auto keys = e2e::readKeys(argv[4]);
    if (!keys) {
        std::fprintf(stderr, "services_peer: unreadable keys\n");
        return 2;
    }
    try {
        setup.identity = e2e::pairedIdentity(*keys, setup.defaults, {argv[5]});
        // The identity is paired with the single key given on the command line, so the first
        // registered fingerprint is the peer's. An empty list throws and is reported below.
        setup.peerFingerprint = setup.identity->registeredFingerprints().at(0);
        if (hosting) runToCompletion(host(setup, role), std::chrono::seconds(600));
        else if (role == Role::viewer) runToCompletion(viewer(setup), std::chrono::seconds(600));
        else runToCompletion(screenViewer(setup), std::chrono::seconds(600));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "services_peer %s: %s\n", name.c_str(), e.what());
        // Covers failures outside the steps too, such as no listening or no first report, where
        // host itself wrote no marker. The viewer roles leave none, as nobody waits for theirs.
        if (hosting) std::ofstream(setup.work / "done") << "failed";
        // Code 1 means the run itself failed, while 2 is used for bad arguments, no display or
        // unreadable keys.
        return 1;
    }
    return 0;
}
