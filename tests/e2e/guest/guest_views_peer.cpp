// One computer of a manual guest connection, in its own process on the test's X display: the guest
// connection screen on the native WebRTC engine (loopback only), with the push route off. The codes
// travel through the X clipboard between the two processes, each clicked with xdotool as a user would.
//   guest_views_peer viewer <folder>: the screen copies its offer by itself and leaves <folder>/offer;
//     after <folder>/answer it clicks "answer.paste", then "guest.approve.viewer".
//   guest_views_peer host <folder>: after <folder>/offer it clicks "guest.manual.acceptOffer"; the answer
//     is copied by itself and it leaves <folder>/answer, then clicks "guest.approve.host".
// Once connected the host shows its guest services, picks "view" in the screen picker and leaves
// <folder>/host-sharing, and opens the connection details; the viewer waits for the host's picture, opens
// the screen from its tools (after <folder>/host-details-done) and goes back to their chooser, then opens
// it again and leaves <folder>/viewer-screen-open, upon which the host turns its screen off. Between the
// two, the host offers its terminal to the guest (<folder>/host-terminal-offered); the viewer opens it from
// its tools and types a command that leaves <folder>/typed with the id of the process hosting its shell; the host checks that it is its own and withdraws the terminal (<folder>/host-terminal-withdrawn),
// upon which the viewer's tools are back at their chooser.
// Each side leaves <folder>/<side>-done and stays until the other's, so that neither ends it early. The
// host's window stands beside the viewer's, and the two take turns with the pointer (<folder>/pointer.lock).
// Output lines: "comparison=", "phase=" (each phase reached), "sharing" (host), "picture" (viewer: the
// first image of the host's screen), "tools.screen" and "tools.chooser" (viewer: the screen shown from its
// tools, and their chooser again after its back control), "tools.withdrawn" (viewer: the chooser again
// once the host turned its screen off while shown; the host says "screen.off"), "tools.terminal" (viewer:
// the host's terminal shown from its tools), "terminal.ran" and "terminal.off" (host: the typed command ran
// in one of its shells, and the terminal withdrawn), "tools.terminal.withdrawn" (viewer: the chooser
// again), "details" (host: the details sheet open), "png=" (each picture saved in
// build/test-artifacts) and at the end "done" or "failed=<reason>". Exit status 0 when the side connected,
// 3 when it did not, 1 on a fault of the program.
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_delegate.h"
#include "app/views/paired_mac_page.h"
#include "app/views/settings_links.h"
#include "base/main_loop.h"
#include "base/testing/build_tree.h"
#include "dashboard/views/details_view.h"
#include "guest/guest_connection_model.h"
#include "guest/views/guest_connection_view.h"
#include "screen/views/screen_stream_view.h"
#include "protocol/terminal_frame.h"
#include "settings/connection_routes.h"
#include "terminal/shell_host.h"
#include "settings/views/guest_services.h"
#include "settings/views/permission_picker.h"
#include "transport/transport.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/x11_driver.h"
#include "ui/widgets.h"
#include "session/testing/sharing_of.h"

using namespace vexa;
using namespace std::chrono_literals;
using Phase = guest::GuestConnectionModel::Phase;
namespace driver = ui::testing;

namespace {

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void require(bool ok, const std::string& what) {
    if (!ok) throw Failed(what);
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    return MainLoop::runUntil(done, limit);
}

void picture(Gtk::Window& window, const std::string& name) {
    MainLoop::runUntil([] { return false; }, 400ms);
    const auto file = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts" / name;
    std::filesystem::create_directories(file.parent_path());
    std::string why;
    if (driver::savePng(window, file, why)) say("png=" + name);
}

template <typename T>
T* findOf(Gtk::Widget* root) {
    if (auto* found = dynamic_cast<T*>(root); found && root->get_mapped()) return found;
    for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = findOf<T>(child)) return found;
    return nullptr;
}

// The two processes share one pointer, and a click is several steps (raise, move, press) that the
// other's could come between: each takes the pointer for its turn through a lock file in the folder.
std::filesystem::path pointerLock;

class PointerTurn {
public:
    PointerTurn() : fd_(open(pointerLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        require(fd_ >= 0, "no pointer lock");
        // The main loop turns meanwhile: the other side's click may need this side to answer it.
        if (!waitFor([&] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 60s)) {
            close(fd_);
            throw Failed("the pointer stayed taken");
        }
    }
    ~PointerTurn() { close(fd_); }  // lets go of the lock
    PointerTurn(const PointerTurn&) = delete;
    PointerTurn& operator=(const PointerTurn&) = delete;

private:
    int fd_;
};

bool clickButton(Gtk::Button& button) {
    PointerTurn turn;
    return driver::clickButtonWithPointer(button);
}

void click(Gtk::Window& window, const std::string& name) {
    Gtk::Widget* found = nullptr;
    waitFor([&] { return (found = driver::findNamed(&window, name, true)) != nullptr; }, 10s);
    auto* button = dynamic_cast<Gtk::Button*>(found);
    require(button, "no button " + name);
    require(clickButton(*button), "click " + name);
}

void waitForFile(const std::filesystem::path& file) {
    require(waitFor([&] { return std::filesystem::exists(file); }, 90s), "no " + file.filename().string());
}

void touch(const std::filesystem::path& file) { std::ofstream(file) << "1\n"; }

std::string firstLineOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

settings::views::MacPermissionPicker* terminalPicker(Gtk::Window& window) {
    settings::views::MacPermissionPicker* picker = nullptr;
    waitFor([&] {
        auto* found = driver::findNamed(&window, "receive.terminal", true);
        picker = dynamic_cast<settings::views::MacPermissionPicker*>(found);
        return picker && picker->get_sensitive();
    }, 30s);
    require(picker && picker->get_sensitive(), "no terminal picker");
    return picker;
}

// Host: offers its terminal with input, waits for the guest's command to have run in one of its own
// shells, then withdraws the terminal.
void offerTerminal(Gtk::Window& window, const std::shared_ptr<guest::GuestConnectionModel>& model,
                   const std::filesystem::path& folder) {
    const auto session = model->connection.terminalSession.get();
    require(session != nullptr, "no guest terminal session");
    // The two share one pointer: the host clicks once the viewer is back at its chooser.
    waitForFile(folder / "viewer-chooser");
    require(clickButton(terminalPicker(window)->segment(2)), "click the terminal's input");
    require(waitFor([&] { return session::testing::sharingOf(*session).guestTerminalInputConsent(); }, 10s),
            "the terminal not offered");
    touch(folder / "host-terminal-offered");
    require(waitFor([&] { return std::filesystem::exists(folder / "typed"); }, 150s), "no typed");
    std::string typed;
    require(waitFor([&] { return !(typed = firstLineOf(folder / "typed")).empty(); }, 10s), "typed left nothing");
    require(typed == std::to_string(getpid()), "the command ran under " + typed);
    say("terminal.ran");
    // The viewer's picture of the terminal is taken before it goes.
    waitForFile(folder / "viewer-terminal-seen");
    require(clickButton(terminalPicker(window)->segment(0)), "click the terminal's off");
    require(waitFor([&] { return !session::testing::sharingOf(*session).guestTerminalConsent(); }, 10s), "still offered");
    say("terminal.off");
    touch(folder / "host-terminal-withdrawn");
}

// Viewer: opens the host's terminal from its tools and types a command into it, retyping it while the
// page may still be loading; then waits for the host to withdraw it.
void useTerminal(Gtk::Window& window, const std::shared_ptr<guest::GuestConnectionModel>& model,
                 const std::filesystem::path& folder, const std::string& prefix) {
    touch(folder / "viewer-chooser");
    waitForFile(folder / "host-terminal-offered");
    click(window, "peer.terminal.open");
    Gtk::Widget* pane = nullptr;
    require(waitFor([&] { return (pane = driver::findNamed(&window, "guest.tools.terminal", true)) != nullptr; }, 20s),
            "no terminal in the tools");
    say("tools.terminal");
    const auto session = model->connection.terminalSession.get();
    require(session != nullptr, "no guest terminal session");
    require(waitFor([&] {
        return session::testing::sharingOf(*session).primaryTerminal()->state.get().kind == protocol::TerminalState::Kind::active;
    }, 30s), "the host's terminal did not open");
    const auto typed = folder / "typed";
    // The shell's parent is the shell helper, whose parent is the process that hosts the shell.
    const std::string command = "ps -o ppid= -p $PPID | tr -d ' ' > " + typed.string() + "\n";
    for (int attempt = 0; attempt < 8 && !std::filesystem::exists(typed); ++attempt) {
        PointerTurn turn;  // the click, the focus and the keys
        require(driver::clickWithPointer(*pane, true), "click the terminal");
        const auto xid = std::to_string(driver::xidOf(*pane));
        const char* argv[] = {"xdotool", "windowfocus", "--sync", xid.c_str(), "key", "ctrl+u",
                              "type", "--delay", "20", command.c_str(), nullptr};
        require(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                              nullptr, nullptr),
                "xdotool");
        waitFor([&] { return std::filesystem::exists(typed); }, 10s);
    }
    require(std::filesystem::exists(typed), "the typed command did not run");
    picture(window, prefix + "6b-terminal.png");
    touch(folder / "viewer-terminal-seen");
    waitForFile(folder / "host-terminal-withdrawn");
    require(waitFor([&] { return !driver::findNamed(&window, "guest.tools.terminal", true) &&
                                 driver::findNamed(&window, "guest.tools.screen", true); }, 30s),
            "the terminal stayed after the host withdrew it");
    say("tools.terminal.withdrawn");
    picture(window, prefix + "6c-terminal-withdrawn.png");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: guest_views_peer host|viewer <folder>\n");
        return 2;
    }
    if (!gtk_init_check()) {
        std::fprintf(stderr, "guest_views_peer: no display\n");
        return 1;
    }
    Gtk::init_gtkmm_internals();
    MainLoop::adoptCurrentThread();
    terminal::ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" /
                                                    "vexa");
    const bool host = std::string(argv[1]) == "host";
    const std::filesystem::path folder = argv[2];
    const std::string side = host ? "host" : "viewer";
    int status = 0;
    {
        auto preferences = UserDefaults::inMemory();
        settings::setEnabled(settings::ConnectionRoute::apns, false, *preferences);
        guest::GuestConnectionModel::Environment environment;
        environment.preferences = preferences;
        environment.method = guest::GuestExchangeMethod::manual;
        // The guest's shells as the application makes them.
        environment.makeWorkspace = [preferences](const std::shared_ptr<session::SessionModel>& session) {
            return app::VEXAAppDelegate::makeGuestShells(session, preferences, nullptr);
        };
        auto model = guest::GuestConnectionModel::create(
            transport::Transport::create(nullptr, Clock::system(), preferences), std::move(environment));
        std::vector<Subscription> phases;
        phases.push_back(model->phase.observe(
            [](const Phase& p) { say("phase=" + std::string(guest::GuestConnectionModel::phaseName(p))); }));
        phases.push_back(model->exchange.errorMessage.observe([](const std::optional<std::string>& e) {
            if (e) say("error=" + *e);
        }));
        Gtk::Window window;
        window.set_title(host ? "Guest host" : "Guest viewer");
        window.set_default_size(560, 720);
        guest::views::GuestConnectionParts parts;
        // The viewer's screen and terminal once connected, as the window composes them.
        app::views::addJoinedGuestParts(parts, preferences);
        // The host's panel of what its guest may use and the details page, as the reception section composes them.
        parts.makeServices = [](const std::shared_ptr<guest::GuestConnectionModel>& guest) -> Gtk::Widget* {
            return Gtk::make_managed<settings::views::MacGuestServices>(guest, true, true, app::views::guestTerminalConsent());
        };
        parts.makeDetails = [](const std::shared_ptr<guest::GuestConnectionModel>& guest,
                               std::function<void()> dismiss) -> std::unique_ptr<Gtk::Widget> {
            return std::make_unique<dashboard::views::ConnectionDetailsView>(
                dashboard::views::ConnectionDetailsView::forGuestConnection(*guest, std::nullopt), std::move(dismiss));
        };
        auto* screen = Gtk::make_managed<guest::views::GuestConnectionView>(
            host, std::nullopt, guest::GuestExchangeMethod::manual, true, model, nullptr, std::move(parts));
        window.set_child(*screen);
        window.present();
        pointerLock = folder / "pointer.lock";
        const auto prefix = "guest-two-process-manual-" + side + "-";
        try {
            // Side by side: neither window covers the other's buttons, and no button of one lies where the
            // pointer was left over the other's.
            require(waitFor([&] { return window.get_mapped(); }, 20s), "the window did not show");
            if (host) require(driver::moveWindow(window, 600, 0), "move the window aside");
            if (!host) {
                require(waitFor([&] { return model->phase.get() == Phase::viewerOffer; }, 30s), "no offer");
                MainLoop::runUntil([] { return false; }, 500ms);
                picture(window, prefix + "1-offer.png");
                touch(folder / "offer");
                waitForFile(folder / "answer");
                click(window, "answer.paste");
                require(waitFor([&] { return model->phase.get() == Phase::viewerApproval; }, 20s), "answer not taken");
                say("comparison=" + model->exchange.comparisonCode.get().value_or(""));
                picture(window, prefix + "2-compare.png");
                click(window, "guest.approve.viewer");
            } else {
                picture(window, prefix + "1-waiting.png");
                waitForFile(folder / "offer");
                click(window, "guest.manual.acceptOffer");
                require(waitFor([&] { return model->phase.get() == Phase::hostApproval; }, 30s), "offer not taken");
                // The answer goes on the clipboard by itself once it exists.
                MainLoop::runUntil([] { return false; }, 800ms);
                touch(folder / "answer");
                say("comparison=" + model->exchange.comparisonCode.get().value_or(""));
                picture(window, prefix + "2-compare.png");
                click(window, "guest.approve.host");
            }
            require(waitFor([&] { return model->phase.get() == Phase::connected; }, 60s), "not connected");
            picture(window, prefix + "3-connected.png");
            if (host) {
                settings::views::MacPermissionPicker* screenPicker = nullptr;
                waitFor([&] {
                    auto* found = driver::findNamed(&window, "receive.screen", true);
                    return (screenPicker = dynamic_cast<settings::views::MacPermissionPicker*>(found)) != nullptr;
                }, 10s);
                require(screenPicker, "no screen picker");
                require(clickButton(screenPicker->segment(1)), "click the screen's view");
                require(waitFor([&] { return model->screen()->media.isSharing.get(); }, 30s), "not sharing");
                say("sharing");
                touch(folder / "host-sharing");
                picture(window, prefix + "4-sharing.png");
                ui::ConnectionDetailsButton* details = nullptr;
                waitFor([&] { return (details = findOf<ui::ConnectionDetailsButton>(&window)) != nullptr; }, 10s);
                require(details, "no details button");
                require(clickButton(*details), "click the details");
                require(waitFor([&] { return details->sheet() && details->sheet()->get_mapped(); }, 10s), "no details sheet");
                say("details");
                picture(*details->sheet(), prefix + "5-details.png");
                details->dismiss();
                touch(folder / "host-details-done");
                offerTerminal(window, model, folder);
                waitForFile(folder / "viewer-screen-open");
                // The panel rebuilt its pickers as sharing began: the one shown now.
                screenPicker = dynamic_cast<settings::views::MacPermissionPicker*>(
                    driver::findNamed(&window, "receive.screen", true));
                require(screenPicker, "no screen picker while sharing");
                require(clickButton(screenPicker->segment(0)), "click the screen's off");
                require(waitFor([&] { return !model->screen()->media.isSharing.get(); }, 30s), "still sharing");
                say("screen.off");
            } else {
                waitForFile(folder / "host-sharing");
                require(waitFor([&] { return model->screen()->media.receivedImage.get() != nullptr; }, 60s), "no picture");
                say("picture");
                // Connected with a guest terminal session: the tools choose the host's screen. The two share
                // one pointer: the viewer clicks once the host is done with its details.
                picture(window, prefix + "4-tools.png");
                waitForFile(folder / "host-details-done");
                click(window, "guest.tools.screen");
                screen::views::ScreenStreamView* stream = nullptr;
                require(waitFor([&] {
                    stream = findOf<screen::views::ScreenStreamView>(&window);
                    return stream && stream->content() == screen::views::ScreenStreamView::Content::image;
                }, 30s), "no screen in the tools");
                say("tools.screen");
                picture(window, prefix + "5-screen.png");
                click(window, "screen.back");
                require(waitFor([&] { return driver::findNamed(&window, "guest.tools.screen", true) != nullptr; }, 10s),
                        "not back at the chooser");
                say("tools.chooser");
                picture(window, prefix + "6-chooser.png");
                useTerminal(window, model, folder, prefix);
                // The host turning its screen off while it is shown returns the tools to their chooser.
                click(window, "guest.tools.screen");
                require(waitFor([&] { return findOf<screen::views::ScreenStreamView>(&window) != nullptr; }, 10s),
                        "the screen did not open again");
                touch(folder / "viewer-screen-open");
                require(waitFor([&] { return driver::findNamed(&window, "guest.tools.pending", true) != nullptr &&
                                             !findOf<screen::views::ScreenStreamView>(&window); }, 30s),
                        "the screen stayed after the host turned it off");
                say("tools.withdrawn");
                picture(window, prefix + "7-withdrawn.png");
            }
            touch(folder / (side + "-done"));
            // Each side stays until the other is done too, so that neither closes the connection early.
            waitForFile(folder / (host ? "viewer-done" : "host-done"));
            say("done");
        } catch (const Failed& e) {
            picture(window, prefix + "failed.png");
            say(std::string("failed=") + e.what());
            status = 3;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "guest_views_peer: %s\n", e.what());
            status = 1;
        }
        model->stop();
        MainLoop::runUntil([] { return false; }, 300ms);
    }
    MainLoop::drain();
    return status;
}
