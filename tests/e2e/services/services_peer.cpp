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
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "files/session/file_connection.h"
#include "files/session/file_sharing_policy.h"
#include "files/views/gatekeeper_check_toggle.h"
#include "browser/tunnel_session.h"
#include "browser/views/browser_access_views.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "settings/views/receiver_rules.h"
#include "settings/views/receiver_services.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/x11_driver.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::SessionModel;
namespace fs = std::filesystem;

namespace {

struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::string peerFingerprint;
    fs::path work;
};

SessionModel::Configuration configurationOf(const Setup& setup) {
    auto c = e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms);
    c.features.push_back(files::FileConnection::factory());
    c.features.push_back(browser::browserTunnelChannel());
    return c;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what);
        co_await sleepFor(20ms);
    }
}

// --- the viewer -----------------------------------------------------------------------------------------

Task<void> viewer(Setup setup) {
    auto own = SessionModel::create(configurationOf(setup));
    own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    std::function<bool()> settled = [&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
    co_await waitUntil(settled, 60s, "the connection");
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchangeError().value_or(""));
    say("connected");
    auto& sharing = m->terminalSharing();
    auto& files = files::FileConnection::of(*m)->viewer();
    std::string lastTerminal, lastFolders, lastBrowser;
    auto tunnel = m->feature<browser::BrowserTunnelSession>();
    if (!tunnel) throw std::runtime_error("no browser tunnel");
    std::function<bool()> done = [&] {
        const std::string terminal = "terminal " + std::to_string(int(sharing.remoteTerminalAllowed().get())) + " " +
                                     std::to_string(int(sharing.remoteTerminalInputAllowed().get()));
        if (terminal != lastTerminal) say(lastTerminal = terminal);
        std::string names;
        for (const auto& root : files.sharedFolders.get()) names += (names.empty() ? "" : ",") + root.name;
        const std::string folders = "folders " + names;
        if (folders != lastFolders) say(lastFolders = folders);
        const std::string browsing = "browser " + std::to_string(int(tunnel->allowed.get()));
        if (browsing != lastBrowser) say(lastBrowser = browsing);
        return fs::exists(setup.work / "done") || m->phase.get() != Phase::connected;
    };
    co_await waitUntil(done, 600s, "the host's steps");
}

// --- the host -------------------------------------------------------------------------------------------

struct Driver {
    Setup setup;
    std::shared_ptr<SessionModel> owner;
    settings::views::MacReceiverServices* panel = nullptr;
    std::unique_ptr<Gtk::Window> window;

    void turn(std::chrono::milliseconds time = 150ms) { MainLoop::runUntil([] { return false; }, time); }
    bool viewerSays(const std::string& line) const {
        const auto out = e2e::readFile(setup.work / "viewer.out");
        // The newest line of that kind is what the viewer sees now.
        const auto kind = line.substr(0, line.find(' '));
        const auto at = out.rfind("\n" + kind + " ");
        if (at == std::string::npos) return false;
        const auto end = out.find('\n', at + 1);
        return out.substr(at + 1, end - at - 1) == line;
    }
    bool click(Gtk::Widget& widget) {
        turn(50ms);
        const bool ran = ui::testing::clickWithPointer(widget, true);
        turn();
        return ran;
    }
    // Clicks arrive through the X server and picks reach the owner a turn later: each check may take a while.
    static bool eventually(const std::function<bool()>& done) { return MainLoop::runUntil(done, std::chrono::seconds(5)); }
    bool awaitViewer(const std::string& line) {
        return MainLoop::runUntil([&] { return viewerSays(line); }, std::chrono::seconds(20));
    }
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
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(root->gobj()), "text")) {
            gchar* shown = nullptr;
            g_object_get(root->gobj(), "text", &shown, nullptr);
            const bool same = shown && text == shown;
            g_free(shown);
            if (same && root->get_mapped()) return root;
        }
        for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
            if (auto* found = entryLabelled(child, text)) return found;
        return nullptr;
    }
    static Gtk::Button* buttonLabelled(Gtk::Widget* root, const std::string& label) {
        if (!root) return nullptr;
        if (auto* button = dynamic_cast<Gtk::Button*>(root); button && button->get_label().raw() == label) return button;
        for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
            if (auto* found = buttonLabelled(child, label)) return found;
        return nullptr;
    }
    // Types the folder's path into the chooser's location and shares it; false when the chooser misbehaves.
    std::string why;
    bool chooseTyped(const fs::path& folder) {
        why = "no chooser";
        auto* dialog = chooser();
        if (!dialog) return false;
        why = "keys";
        turn(300ms);
        const auto xid = std::to_string(ui::testing::xidOf(*dialog));
        if (!ui::testing::runCommand("xdotool windowfocus --sync " + xid + " key --clearmodifiers ctrl+l")) return false;
        turn(200ms);
        if (!ui::testing::runCommand("xdotool type --delay 10 '" + folder.string() + "'")) return false;
        turn(400ms);
        std::string failed;
        ui::testing::savePng(*dialog, fs::path(std::getenv("VEXA_ARTIFACTS") ? std::getenv("VEXA_ARTIFACTS") : "/nonexistent") /
                                          ("receiver-services-chooser-" + folder.filename().string() + ".png"), failed);
        why = "no share button";
        auto* share = buttonLabelled(dialog, localized("files.folder.share"));
        if (!share) return false;
        why = "share not clicked";
        if (!click(*share)) return false;
        why = "the chooser did not answer";
        auto answered = [this] { return !panel->folders().choosingFolder(); };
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
        const bool ran = ui::testing::runCommand("xdotool windowfocus --sync " + xid + " key --clearmodifiers Escape");
        turn(300ms);
        return ran;
    }
    // Opens the folder menu and clicks its entries in turn (a submenu, then an entry of it).
    bool menuEntry(const std::vector<std::string>& path) {
        auto& menu = panel->folders().folderMenu();
        why = "the folder menu did not open";
        if (!click(menu)) return false;
        for (const auto& text : path) {
            Gtk::Widget* entry = nullptr;
            why = "no menu entry " + text;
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
        if (!eventually([&] { return alert->get_mapped() && (button = firstButton(alert)) != nullptr; })) return false;
        why = "the alert stays";
        return click(*button) && eventually([&] { return !folders.error() && !folders.alert(); });
    }
    static Gtk::Button* firstButton(Gtk::Widget* root) {
        if (auto* button = dynamic_cast<Gtk::Button*>(root); button && button->get_mapped()) return button;
        for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
            if (auto* found = firstButton(child)) return found;
        return nullptr;
    }
    void step(const std::string& name, bool ok, const std::string& why = {}) {
        if (!ok) {
            say("step " + name + " failed: " + why);
            throw std::runtime_error("step " + name);
        }
        say("step " + name + " ok");
    }
};

void showPanel(Driver& d) {
    settings::views::MacReceiverServices::Options options;
    options.layout = settings::views::MacReceiverServices::Layout::detail;
    settings::views::MacReceiverServices::Parts parts;
    parts.browserControl = [](const std::shared_ptr<SessionModel>& model, const std::string& peer) -> Gtk::Widget* {
        return Gtk::make_managed<browser::views::MacBrowserPermissionControl>(model, peer);
    };
    parts.gatekeeper = [](const std::shared_ptr<UserDefaults>& defaults, const Uuid& registration) -> Gtk::Widget* {
        return Gtk::make_managed<files::views::GatekeeperCheckToggle>(defaults, registration, true);
    };
    d.panel = Gtk::make_managed<settings::views::MacReceiverServices>(d.owner, d.setup.peerFingerprint, options, parts);
    d.window = std::make_unique<Gtk::Window>();
    d.window->set_default_size(1200, 300);
    auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    frame->set_margin(20);
    frame->append(*d.panel);
    d.window->set_child(*frame);
    d.window->present();
    d.turn(500ms);
}

void terminalSteps(Driver& d) {
    auto& picker = d.panel->terminalPicker();
    d.step("terminal-view", d.click(picker.segment(1)) && d.awaitViewer("terminal 1 0"), "the viewer sees no read-only grant");
    d.step("paste-insensitive-view", Driver::eventually([&] { return !d.panel->imagePaste().is_sensitive(); }));
    d.step("terminal-interact", d.click(picker.segment(2)) && d.awaitViewer("terminal 1 1"), "no input grant");
    d.step("paste-sensitive-interact", Driver::eventually([&] { return d.panel->imagePaste().is_sensitive(); }));
    d.step("paste-on", d.click(d.panel->imagePaste()) && Driver::eventually([&] {
                           return d.owner->receiverPermissions(d.setup.peerFingerprint).imagePaste;
                       }));
    d.step("terminal-off", d.click(picker.segment(0)) && d.awaitViewer("terminal 0 0"), "access not withdrawn");
    d.step("paste-kept-off", Driver::eventually([&] { return !d.panel->imagePaste().is_sensitive(); }) &&
                                 d.panel->imagePaste().get_active() &&
                                 d.owner->receiverPermissions(d.setup.peerFingerprint).imagePaste);
}

// The folder menu's changes through its entries and the real chooser: a third added, the second replaced in
// its place, and two refusals, each in an alert that the pointer closes.
void folderMenuSteps(Driver& d) {
    auto& folders = d.panel->folders();
    for (const char* name : {"Gamma", "Delta", "Epsilon", "Thirteenth"}) fs::create_directories(d.setup.work / name);
    d.step("folder-third", d.menuEntry({localized("files.folder.add")}) && d.chooseTyped(d.setup.work / "Gamma") &&
                               d.awaitViewer("folders Alpha,Beta,Gamma"),
           d.why);
    const std::string second = settings::views::displayPath(folders.shownGrants().at(1));
    d.step("folder-replace-second",
           d.menuEntry({second, localized("files.folder.change")}) && d.chooseTyped(d.setup.work / "Delta") &&
               d.awaitViewer("folders Alpha,Delta,Gamma") &&
               d.storedNames() == std::vector<std::string>{"Alpha", "Delta", "Gamma"},
           d.why);

    // The list changes elsewhere while the chooser is open: the choice made from the old list is refused.
    const auto stored = [&] {
        return files::FileSharingPolicy::people()->sharedFolderGrants(*d.owner, d.setup.peerFingerprint);
    };
    bool opened = d.menuEntry({localized("files.folder.add")}) && Driver::eventually([&] { return folders.choosingFolder(); });
    if (opened) files::setSharedFolderGrants(*d.owner, {stored().front()}, d.setup.peerFingerprint);
    d.step("folder-stale-refused",
           opened && d.awaitViewer("folders Alpha") && d.chooseTyped(d.setup.work / "Epsilon") &&
               Driver::eventually([&] { return folders.alert() != nullptr; }) &&
               folders.error().value_or("") == localized("files.folder.open.failed") &&
               d.storedNames() == std::vector<std::string>{"Alpha"},
           d.why + ", error " + folders.error().value_or("none"));
    d.step("folder-stale-alert-closed", d.closeAlert() && d.viewerSays("folders Alpha"), d.why);

    // Twelve shared elsewhere: a thirteenth is over the limit and the twelve stay.
    std::vector<files::MacSharedFolderGrant> twelve;
    std::string names;
    for (int i = 0; i < 12; ++i) {
        const auto folder = d.setup.work / ("F" + std::to_string(i));
        fs::create_directories(folder);
        twelve.push_back(files::MacSharedFolderGrant::make(folder.string(), files::FileTransferAccess::readWrite));
        names += (names.empty() ? "" : ",") + folder.filename().string();
    }
    files::setSharedFolderGrants(*d.owner, twelve, d.setup.peerFingerprint);
    d.step("folder-thirteenth-refused",
           d.awaitViewer("folders " + names) && d.menuEntry({localized("files.folder.add")}) &&
               d.chooseTyped(d.setup.work / "Thirteenth") &&
               Driver::eventually([&] { return folders.alert() != nullptr; }) &&
               folders.error().value_or("") == localized("files.folder.share.limit") && d.storedNames().size() == 12,
           d.why + ", error " + folders.error().value_or("none") + ", stored " + std::to_string(d.storedNames().size()));
    d.step("folder-limit-alert-closed", d.closeAlert(), d.why);
}

void folderSteps(Driver& d) {
    auto& folders = d.panel->folders();
    fs::create_directories(d.setup.work / "Alpha");
    fs::create_directories(d.setup.work / "Beta");
    // A cancelled chooser stores nothing and shows off again.
    d.step("folder-chooser-opens",
           d.click(folders.picker().segment(1)) && Driver::eventually([&] { return folders.choosingFolder(); }));
    d.step("folder-cancel", d.cancelChooser() && MainLoop::runUntil([&] { return !folders.choosingFolder(); }, 5s) &&
                                folders.picker().selection() == 0 && d.storedNames().empty());
    // Two folders, typed into the real chooser, are listed by the viewer.
    const bool first = d.click(folders.picker().segment(1)) && d.chooseTyped(d.setup.work / "Alpha") &&
                       d.awaitViewer("folders Alpha");
    d.step("folder-first", first, d.why + ", stored: " + std::to_string(d.storedNames().size()) + ", error " +
                                      folders.error().value_or("none"));
    // The second through the folder menu's add entry.
    Gtk::Widget* add = nullptr;
    const bool opened = d.click(folders.folderMenu()) && Driver::eventually([&] {
        add = Driver::entryLabelled(folders.folderMenu().get_popover(), localized("files.folder.add"));
        return add != nullptr;
    });
    d.step("folder-menu-add", opened && d.click(*add) && Driver::eventually([&] { return folders.choosingFolder(); }));
    d.step("folder-second", d.chooseTyped(d.setup.work / "Beta") && d.awaitViewer("folders Alpha,Beta"));
    // Read and write without a chooser.
    d.step("folder-read-write", d.click(folders.picker().segment(2)) &&
                                    Driver::eventually([&] { return folders.picker().selection() == 2; }) &&
                                    !folders.choosingFolder());
    folderMenuSteps(d);
    d.step("folder-off", d.click(folders.picker().segment(0)) && d.awaitViewer("folders ") &&
                             Driver::eventually([&] { return d.storedNames().empty(); }));
}

void browserAndGatekeeperSteps(Driver& d) {
    auto* control = dynamic_cast<browser::views::MacBrowserPermissionControl*>(d.panel->browser());
    d.step("browser-control", control != nullptr);
    // The picker's list opens under the pointer; the keyboard picks its second row.
    const bool picked = d.click(control->picker()) &&
                        ui::testing::runCommand("xdotool key --clearmodifiers Down") &&
                        (d.turn(300ms), ui::testing::runCommand("xdotool key --clearmodifiers Return"));
    d.turn(300ms);
    d.step("browser-on", picked && d.awaitViewer("browser 1"), "the viewer's tunnel is not allowed");
    auto* gatekeeper = dynamic_cast<files::views::GatekeeperCheckToggle*>(d.panel->gatekeeper());
    d.step("gatekeeper-shown", gatekeeper != nullptr && gatekeeper->toggle().get_active());
    const auto registration = d.owner->identity->registrationID(d.setup.peerFingerprint);
    d.step("gatekeeper-off", registration && d.click(gatekeeper->toggle()) && Driver::eventually([&] {
                                 return d.owner->cloudPreferences()->boolean("gatekeeper." + registration->string()) ==
                                        false;
                             }));
}

Task<void> host(Setup setup) {
    Driver d;
    d.setup = setup;
    d.owner = SessionModel::create(configurationOf(setup));
    d.owner->receiveRegisteredSessionsConcurrently();
    d.owner->setUsesSTUN(false);
    d.owner->cloudExchange().setAutomaticListening(true);
    d.owner->cloudExchange().refreshListening();
    if (!d.owner->cloudExchange().listening().get()) throw std::runtime_error("not listening");
    showPanel(d);
    auto& owner = *d.owner;
    const auto peer = setup.peerFingerprint;
    std::function<bool()> connected = [&owner, peer] {
        auto s = owner.incomingRegisteredSession(peer);
        return s && s->phase.get() == Phase::connected;
    };
    co_await waitUntil(connected, 60s, "the viewer");
    std::function<bool()> seen = [&d] {
        return d.viewerSays("terminal 0 0") && d.viewerSays("folders ") && d.viewerSays("browser 0");
    };
    co_await waitUntil(seen, 20s, "the viewer's first report");
    try {
        terminalSteps(d);
        folderSteps(d);
        browserAndGatekeeperSteps(d);
    } catch (const std::exception&) {
        std::ofstream(setup.work / "done") << "failed";
        throw;
    }
    std::ofstream(setup.work / "done") << "done";
    say("served");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: services_peer viewer|host <cloud folder> <container> <keys file> <peer key> <work>\n");
        return 2;
    }
    const std::string role = argv[1];
    if (role == "host") {
        if (!gtk_init_check()) {
            std::fprintf(stderr, "services_peer: no display\n");
            return 2;
        }
        Gtk::init_gtkmm_internals();
    }
    MainLoop::adoptCurrentThread();
    ::setenv("XDG_CACHE_HOME", (std::string(argv[6]) + "/" + role + "-cache").c_str(), 1);
    Setup setup;
    setup.work = argv[6];
    setup.defaults = e2e::cloudFolderSettings(argv[2], "alice");
    setup.store = e2e::cloudSignalStore(setup.defaults, argv[3]);
    const auto keys = e2e::readKeys(argv[4]);
    if (!keys) {
        std::fprintf(stderr, "services_peer: unreadable keys\n");
        return 2;
    }
    try {
        setup.identity = e2e::pairedIdentity(*keys, setup.defaults, {argv[5]});
        setup.peerFingerprint = setup.identity->registeredFingerprints().at(0);
        if (role == "host") runToCompletion(host(setup), std::chrono::seconds(600));
        else runToCompletion(viewer(setup), std::chrono::seconds(600));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "services_peer %s: %s\n", role.c_str(), e.what());
        if (role == "host") std::ofstream(setup.work / "done") << "failed";
        return 1;
    }
    return 0;
}
