// One side of a remote terminal pane run, in its own process on the test X server:
//   panes_peer host|viewer <cloud folder> <container> <keys file> <peer key> <work folder>
// The host shares <work>/host-home/share with the viewer, grants it its terminal, input and image paste,
// and runs one bash shell until the viewer writes <work>/steps/done; it takes the input away when the
// viewer asks with <work>/steps/read-only and closes its shells when asked with <work>/steps/close-shells,
// and writes its process id to <work>/steps/host.pid, for the viewer to stop it a while as a host slow to
// answer. The viewer shows the host's shell in the terminal area of a window as the application wires it
// (links, the file browser tool, image paste), walks its steps on that window with the real terminal
// page, the X pointer (xdotool) and the X clipboard (xclip), and prints "step <name>" as each passes and
// "picture <file>" for each PNG it saves in build/test-artifacts; it exits 0 after "step done". Either
// side prints its failure and exits 1.
#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtkmm/init.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "app/links/workspace_link.h"
#include "app/views/peer_files.h"
#include "app/views/peer_tools.h"
#include "app/views/remote_pane_wiring.h"
#include "app/views/text_actions.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "files/session/file_connection.h"
#include "files/session/file_sharing_policy.h"
#include "notifications/terminal_person.h"
#include "platform/webview/webkit_web_view.h"
#include "session/session_model.h"
#include "terminal/shell_host.h"
#include "terminal/terminal_appearance.h"
#include "terminal/terminal_display.h"
#include "terminal/terminal_surface.h"
#include "terminal/views/image_paste_feedback.h"
#include "terminal/views/terminal_status_view.h"
#include "terminal/views/testing/jpeg_pictures.h"
#include "ui/testing/x11_driver.h"
#include "workspace/terminal_workspace.h"
#include "workspace/views/terminal_area.h"
#include "workspace/views/terminal_panes.h"
#include "session/testing/sharing_of.h"

using namespace vexa;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using session::Phase;
using session::SessionModel;
using workspace::TerminalWorkspace;

namespace {

struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::string peerFingerprint;
    // The host's second viewer; empty elsewhere.
    std::string otherViewer;
    fs::path work;
    fs::path steps() const { return work / "steps"; }
    fs::path home() const { return work / "host-home"; }
    // Inside the shell's home, so that its paths are short enough for one row as "~/share/...".
    fs::path share() const { return home() / "share"; }
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

Task<void> waitUntil(std::function<bool()> done, Duration limit, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what);
        co_await sleepFor(20ms);
    }
}

void request(const Setup& setup, const std::string& name) { std::ofstream(setup.steps() / name) << name; }
bool requested(const Setup& setup, const std::string& name) { return fs::exists(setup.steps() / name); }

terminal::Environment shellEnvironment(const Setup& setup) {
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", setup.home().string()},
            {"SHELL", "/bin/bash"},
            {"LANG", "C.UTF-8"}};
}

SessionModel::Configuration configurationOf(const Setup& setup, std::shared_ptr<session::SessionHooks> hooks) {
    auto c = e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 200ms);
    c.features.push_back(files::FileConnection::factory());
    c.hooks = std::move(hooks);
    return c;
}

// --- the host ---------------------------------------------------------------------------------------

class HostHooks : public session::SessionHooks {
public:
    std::weak_ptr<TerminalWorkspace> workspace;
    Setup setup;
    void prepareLocalTerminal() override {
        if (auto w = workspace.lock()) {
            w->ensureShell(setup.home(), shellEnvironment(setup));
            w->publishLocalShells();
        }
    }
    std::optional<Uuid> createLocalTerminal() override {
        auto w = workspace.lock();
        return w ? w->createShell(setup.home(), shellEnvironment(setup)) : std::nullopt;
    }
};

Task<void> host(Setup setup) {
    auto hooks = std::make_shared<HostHooks>();
    hooks->setup = setup;
    auto owner = SessionModel::create(configurationOf(setup, hooks));
    owner->receiveRegisteredSessionsConcurrently();
    owner->setUsesSTUN(false);
    if (!owner->updateTerminalPeople(setup.peerFingerprint, notifications::deviceChanges::terminalAccess(true, true)) ||
        !owner->updateTerminalPeople(setup.peerFingerprint, notifications::deviceChanges::imagePaste(true)))
        throw std::runtime_error("the viewer's terminal access was not stored");
    if (!setup.otherViewer.empty() &&
        !owner->updateTerminalPeople(setup.otherViewer, notifications::deviceChanges::terminalAccess(true, true)))
        throw std::runtime_error("the second viewer's terminal access was not stored");
    files::setSharedFolderGrants(
        *owner, {files::MacSharedFolderGrant::make(setup.share().string(), files::FileTransferAccess::readWrite)},
        setup.peerFingerprint);
    auto w =
        TerminalWorkspace::make(app::links::WorkspaceLink::of(owner), std::make_shared<TerminalWorkspace::Family>());
    hooks->workspace = w;
    if (!w->createShell(setup.home(), shellEnvironment(setup))) throw std::runtime_error("no local shell");
    owner->cloudExchange().setAutomaticListening(true);
    owner->cloudExchange().refreshListening();
    std::shared_ptr<SessionModel> s;
    {
        auto waiting = waitUntil(
            [&] {
                s = owner->incomingRegisteredSession(setup.peerFingerprint);
                return s && (s->phase.get() == Phase::connected || s->phase.get() == Phase::ended);
            },
            60s, "the connection");
        co_await std::move(waiting);
    }
    if (s->phase.get() != Phase::connected) throw std::runtime_error("ended: " + s->exchangeError().value_or(""));
    w->publishLocalShells();
    // The viewer stops this process for a while to be a host slow to answer.
    std::ofstream(setup.steps() / "host.pid") << getpid();
    say("host connected");
    {
        auto waiting = waitUntil([&] { return requested(setup, "read-only") || requested(setup, "done"); }, 400s,
                                 "the request to take the input away");
        co_await std::move(waiting);
    }
    if (requested(setup, "read-only") &&
        !owner->updateTerminalPeople(setup.peerFingerprint, notifications::deviceChanges::terminalAccess(true, false)))
        throw std::runtime_error("the input was not taken away");
    {
        auto waiting = waitUntil(
            [&] { return requested(setup, "second-shell") || requested(setup, "close-shells") || requested(setup, "done"); },
            200s, "the request for a second shell");
        co_await std::move(waiting);
    }
    if (requested(setup, "second-shell")) {
        if (!w->createShell(setup.home(), shellEnvironment(setup))) throw std::runtime_error("no second shell");
        w->publishLocalShells();
    }
    {
        auto waiting = waitUntil([&] { return requested(setup, "close-shells") || requested(setup, "done"); }, 200s,
                                 "the request to close the shells");
        co_await std::move(waiting);
    }
    w->closeAllTabs();
    {
        auto waiting = waitUntil([&] { return requested(setup, "done"); }, 200s, "the end");
        co_await std::move(waiting);
    }
}

// --- the viewer -------------------------------------------------------------------------------------

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

fs::path artifact(const std::string& name) {
    const auto dir = fs::path(::vexa::testing::binaryDir()) / "test-artifacts";
    fs::create_directories(dir);
    return dir / ("panes-e2e-" + name + ".png");
}

// The X window of a toplevel; 0 without one. At the end of the file, after Xlib's macros can do no harm.
unsigned long xidOf(GtkWidget* toplevel);

// What the X server shows of the window, as a person would see it (the web page included).
void picture(GtkWidget* toplevel, const std::string& name) {
    const auto file = artifact(name);
    const unsigned long xid = xidOf(toplevel);
    if (!xid || run("import -window " + std::to_string(xid) + " " + file.string()) != 0)
        throw std::runtime_error("no picture " + name);
    say("picture " + file.string());
}

// The X clipboard holding `data` as `type`, served by xclip until it is replaced or the run ends.
class ClipboardOwner {
public:
    ~ClipboardOwner() { stop(); }
    void offer(const Bytes& data, const std::string& type, const fs::path& file) {
        stop();
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        pid_ = fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", type.c_str(), "-i", file.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

struct Viewer {
    Setup setup;
    std::shared_ptr<SessionModel> own, model;
    std::shared_ptr<app::links::WorkspaceLink> peer;
    std::shared_ptr<TerminalWorkspace> workspace;
    std::unique_ptr<workspace::views::TerminalWorkspaceView> area;
    std::shared_ptr<app::views::TerminalTextActions> actions;
    GtkWindow* window = nullptr;
    ClipboardOwner clipboard;

    workspace::views::RemoteTerminalPane* pane() const { return area ? area->remotePane(*peer) : nullptr; }
    std::shared_ptr<terminal::TerminalDisplay> display() const {
        auto* p = pane();
        return p ? p->display() : nullptr;
    }
    // The selected tab's display: the host's shell, or the viewer's own while its tab is selected.
    std::shared_ptr<terminal::TerminalDisplay> shown() const {
        auto selected = workspace->selectedDisplay();
        return selected ? selected : display();
    }
    GtkWidget* alert() const {
        auto* p = pane();
        return p ? p->pasteFeedback().alert() : nullptr;
    }
    void type(const std::string& text) const {
        if (auto* p = pane()) p->attachment()->sendInput(Bytes(text.begin(), text.end()));
    }
};

Task<std::string> screenOf(std::shared_ptr<terminal::TerminalDisplay> display) {
    if (!display) co_return std::string();
    try {
        auto taking = terminal::TerminalDisplay::snapshot(display);
        auto bytes = co_await std::move(taking);
        co_return std::string(bytes.begin(), bytes.end());
    } catch (...) {
        co_return std::string();
    }
}

// Waits until the display's screen matches `pattern`; gives the match.
Task<std::string> waitForDisplay(std::shared_ptr<terminal::TerminalDisplay> display, std::string pattern,
                                 std::string what) {
    const std::regex expression(pattern);
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + 40s;
    for (;;) {
        auto reading = screenOf(display);
        const std::string shown = co_await std::move(reading);
        std::smatch match;
        if (std::regex_search(shown, match, expression)) co_return match.str(0);
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what + ":\n" + shown);
        co_await sleepFor(100ms);
    }
}

// Waits until the pane's screen matches `pattern`; gives the match.
Task<std::string> waitForScreen(Viewer* v, std::string pattern, std::string what) {
    auto waiting = waitForDisplay(v->display(), std::move(pattern), std::move(what));
    co_return co_await std::move(waiting);
}

Task<void> pause(Duration d) { co_await sleepFor(d); }

// The end of an output line and the prompt on the next.
const std::string kThenPrompt = "[ ]*\\r?\\n[^\\n]*host-prompt";

// Clears the host's screen and prints `lines`, one a row from the top.
Task<void> showLines(Viewer* v, std::vector<std::string> lines, std::string last) {
    std::string command = "clear; printf '";
    for (const auto& l : lines) command += l + "\\n";
    command += "'\r";
    v->type(command);
    auto waiting = waitForScreen(v, last + kThenPrompt, "the printed lines");
    (void)co_await std::move(waiting);
}

// Where `text` is shown on the pane's page, in the page's points, and what of its row is underlined (a
// link under the pointer); none while no row shows it.
struct ShownText {
    double x = 0, y = 0;
    std::string underlined;
    bool pointer = false;  // the page shows the pointing hand
};

Task<std::optional<ShownText>> shownText(Viewer* v, std::string text) {
    static const char* kFind = R"((() => {
  for (const row of document.querySelectorAll('.xterm-rows > div')) {
    const at = row.textContent.indexOf(text);
    if (at < 0) continue;
    const range = document.createRange();
    const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
    let offset = 0, started = false;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const length = node.data.length;
      if (!started && at < offset + length) { range.setStart(node, at - offset); started = true; }
      if (started && at + text.length <= offset + length) { range.setEnd(node, at + text.length - offset); break; }
      offset += length;
    }
    const box = range.getBoundingClientRect();
    const underlined = [...row.querySelectorAll('span')]
      .filter((e) => e.style.textDecoration.includes('underline') || e.className.includes('xterm-underline'))
      .map((e) => e.textContent).join('');
    return { x: box.left + box.width / 2, y: box.top + box.height / 2, underlined,
             pointer: document.querySelector('.xterm-cursor-pointer') !== null };
  }
  return null;
})())";
    auto result = std::make_shared<std::optional<platform::webview::ScriptResult>>();
    v->display()->surface().webView().callAsync(std::string("return ") + kFind, platform::webview::Json{{"text", text}},
                                                [result](const platform::webview::ScriptResult& r) { *result = r; });
    auto answered = waitUntil([result] { return result->has_value(); }, 10s, "the page's answer");
    co_await std::move(answered);
    const auto& value = (*result)->value;
    if (!(*result)->ok || !value.is_object()) co_return std::nullopt;
    co_return ShownText{value.value("x", 0.0), value.value("y", 0.0), value.value("underlined", std::string()),
                        value.value("pointer", false)};
}

// Puts the real pointer over `text` on the pane's page, coming from a few rows below and then moving one
// point within the text, as a hand moves; gives what the page shows there once it has had a moment to
// answer. (The terminal looks for links again only when the pointer changes rows.)
Task<ShownText> pointAt(Viewer* v, std::string text) {
    auto finding = shownText(v, text);
    const auto shown = co_await std::move(finding);
    if (!shown) throw std::runtime_error("the page shows no " + text);
    GtkWidget* page = platform::webview::widgetOf(v->display()->surface().webView());
    auto* widget = page ? Glib::wrap(page) : nullptr;
    const std::pair<double, double> moves[] = {{0, 80}, {-1, 0}, {0, 0}};
    for (const auto& [dx, dy] : moves) {
        auto point = widget ? ui::testing::pointIn(*widget, shown->x + dx, shown->y + dy) : std::nullopt;
        if (!point || !ui::testing::runCommand("xdotool " + ui::testing::pointerTo(*point)))
            throw std::runtime_error("the pointer did not move to " + text);
        co_await pause(150ms);
    }
    co_await pause(500ms);
    auto reading = shownText(v, text);
    auto after = co_await std::move(reading);
    co_return after.value_or(ShownText{});
}

Task<void> clickPointer() {
    if (!ui::testing::runCommand("xdotool click 1")) throw std::runtime_error("the pointer did not click");
    co_await pause(800ms);
}

// Pastes the clipboard into the selected terminal as the Edit menu's Paste does, once the clipboard is
// xclip's new offer; returns once the paste began or failed.
Task<void> paste(Viewer* v, Bytes data, std::string type) {
    GdkClipboard* board = gdk_display_get_clipboard(gdk_display_get_default());
    int changes = 0;
    const gulong handler = g_signal_connect(board, "changed", G_CALLBACK(+[](GdkClipboard*, gpointer count) {
                                                ++*static_cast<int*>(count);
                                            }),
                                            &changes);
    v->clipboard.offer(data, type, v->setup.work / "clipboard.bin");
    auto offered = waitUntil(
        [&] { return changes > 0 && gdk_content_formats_contain_mime_type(gdk_clipboard_get_formats(board), type.c_str()); },
        10s, "the clipboard's " + type);
    try {
        co_await std::move(offered);
    } catch (...) {
        g_signal_handler_disconnect(board, handler);
        throw;
    }
    g_signal_handler_disconnect(board, handler);
    auto focused = waitUntil([&] { return v->actions->focusedTarget().has_value(); }, 10s, "the terminal's focus");
    co_await std::move(focused);
    v->actions->pasteIntoSelection();
    auto began = waitUntil(
        [v] { return v->shown()->uploadingTerminalImage().get() || v->shown()->imagePasteError().get(); }, 10s,
        "the paste to begin");
    co_await std::move(began);
}

// The alert window open in the viewer, none without one.
GtkWidget* openAlert() {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        g_object_unref(window);
        if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(window)) return window;
    }
    return nullptr;
}

// The selected tab's paste alert says `expected`; closing it clears the tab's paste error.
Task<void> dismissAlert(Viewer* v, std::string expected, std::string name) {
    auto shown = waitUntil([] { return openAlert() != nullptr; }, 30s, "the alert " + expected);
    co_await std::move(shown);
    co_await pause(500ms);
    GtkWidget* alert = openAlert();
    const char* secondary = nullptr;
    g_object_get(alert, "secondary-text", &secondary, nullptr);
    const std::string text = secondary ? secondary : "";
    g_free(const_cast<char*>(secondary));
    if (text != expected) throw std::runtime_error("the alert says \"" + text + "\", not \"" + expected + "\"");
    picture(alert, name);
    gtk_dialog_response(GTK_DIALOG(alert), GTK_RESPONSE_CANCEL);
    if (openAlert() || v->shown()->imagePasteError().get()) throw std::runtime_error("the alert stays");
}

Task<void> uploadDone(Viewer* v) {
    auto waiting = waitUntil([v] { return !v->display()->uploadingTerminalImage().get(); }, 60s, "the upload's end");
    co_await std::move(waiting);
    if (auto error = v->display()->imagePasteError().get()) throw std::runtime_error("the paste failed: " + *error);
}

// The pasted picture reaches the host's shell as its saved path, which bash reads: `file` names it.
Task<void> pastedPicture(Viewer* v, std::string mark, Bytes jpeg, std::string size) {
    v->type("clear; file -b ");
    auto pasting = paste(v, std::move(jpeg), "image/jpeg");
    co_await std::move(pasting);
    auto done = uploadDone(v);
    co_await std::move(done);
    v->type("; echo " + mark + "\r");
    auto seen = waitForScreen(v, "(^|\\n)PNG image data, " + size + "[^\\n]*\\n" + mark, "file's answer");
    say(mark + " " + co_await std::move(seen));
}

// Another program's window (at the right of the viewer's) that drags `file`; the pointer takes it from
// there onto the middle of the pane's page and lets go.
Task<void> dragOntoPane(Viewer* v, fs::path file) {
    const std::string sender = std::string(::vexa::testing::binaryDir()) + "/tests/workspace_tab_drag_sender";
    const std::string title = "panes-drag-" + std::to_string(getpid());
    const char* argv[] = {sender.c_str(), title.c_str(), "--file", file.c_str(), nullptr};
    GPid source = 0;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &source, nullptr))
        throw std::runtime_error("the drag source did not start");
    struct Ending {
        GPid pid;
        ~Ending() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } ending{source};
    gchar* out = nullptr;
    if (!g_spawn_command_line_sync(("xdotool search --sync --name " + title).c_str(), &out, nullptr, nullptr, nullptr))
        throw std::runtime_error("no drag source window");
    const std::string found = out ? out : "";
    g_free(out);
    const std::string xid = found.substr(0, found.find('\n'));
    if (xid.empty() || !ui::testing::runCommand("xdotool windowmove --sync " + xid + " 1100 100"))
        throw std::runtime_error("the drag source window did not move");
    co_await pause(500ms);
    GtkWidget* page = platform::webview::widgetOf(v->display()->surface().webView());
    auto target = page ? ui::testing::pointIn(*Glib::wrap(page)) : std::nullopt;
    if (!target || !ui::testing::runCommand("xdotool mousemove --sync --window " + xid + " 120 60 mousedown 1"))
        throw std::runtime_error("the drag did not start");
    co_await pause(200ms);
    // A hand's glide: a little within the source, so that the drag begins, then over to the pane in
    // steps, each answered by both programs before the next, and a wiggle there.
    for (int i = 0; i < 3; ++i) {
        ui::testing::runCommand("xdotool mousemove_relative --sync -- -20 0");
        co_await pause(150ms);
    }
    const int steps = 12;
    for (int i = 1; i <= steps; ++i) {
        const long x = 1160 + (target->x - 1160) * i / steps, y = 160 + (target->y - 160) * i / steps;
        ui::testing::runCommand("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
        co_await pause(100ms);
    }
    for (int i = 0; i < 2; ++i) {
        ui::testing::runCommand("xdotool mousemove_relative --sync 1 0 mousemove_relative --sync -- -1 0");
        co_await pause(150ms);
    }
    co_await pause(300ms);
    if (!ui::testing::runCommand("xdotool mouseup 1")) throw std::runtime_error("the drag did not end");
    // A small picture may be up before anyone looks: what the shell then reads tells.
    co_await pause(500ms);
}

struct Step {
    const char* name;
    std::function<Task<void>(Viewer*)> run;
};

const std::string kDropped = "dropped.jpg";

std::vector<Step> steps() {
    return {
        {"pane",
         [](Viewer* v) -> Task<void> {
             // The host's grid follows the pane's size once the pane asked for it.
             co_await pause(1500ms);
             v->type("clear\r");
             auto prompt = waitForScreen(v, "host-prompt\\$", "the host's prompt");
             (void)co_await std::move(prompt);
             co_await pause(500ms);
             // And stays there: one size, the pane's own (wider than the 80 columns the tab opened with),
             // read six times over a second.
             v->type("clear; for i in 1 2 3 4 5 6; do stty size; sleep 0.2; done | sort -u | tr '\\n' ' '; echo sizes\r");
             auto sizes = waitForScreen(v, "(^|\\n)[0-9 ]+sizes", "the shell's sizes");
             const std::string seen = co_await std::move(sizes);
             std::smatch size;
             const std::regex one("^\\n?([0-9]+) ([0-9]+) sizes$");
             if (!std::regex_match(seen, size, one) || std::stoi(size[2]) <= 80)
                 throw std::runtime_error("the shell's size does not settle on the pane's: " + seen);
             say("grid " + size[2].str() + " x " + size[1].str());
             auto* p = v->pane();
             using Badge = workspace::views::RemoteCornerBadge;
             if (p->status().kind != workspace::views::RemoteHeaderStatus::Kind::none || p->badge() == Badge::viewOnly)
                 throw std::runtime_error("the active pane shows a status or is view-only");
             picture(GTK_WIDGET(v->window), "pane");
         }},
        {"web link",
         [](Viewer* v) -> Task<void> {
             auto showing = showLines(v, {"https://example.test/page"}, "example.test/page");
             co_await std::move(showing);
             // Without the host's browser the address is plain text: no underline, no hand, a click opens nothing.
             auto pointing = pointAt(v, "https://example.test/page");
             const auto shown = co_await std::move(pointing);
             if (!shown.underlined.empty() || shown.pointer)
                 throw std::runtime_error("the address is a link: " + shown.underlined);
             auto clicking = clickPointer();
             co_await std::move(clicking);
             if (v->peer->browserAllowed().get()) throw std::runtime_error("the host allows its browser");
             if (!v->workspace->toolTabs().empty()) throw std::runtime_error("a web link opened a tool");
             if (v->workspace->selectedTab() && !v->workspace->selectedTab()->remoteTab())
                 throw std::runtime_error("the remote tab lost the selection");
         }},
        {"shared path",
         [](Viewer* v) -> Task<void> {
             const std::string docs = "~/share/docs";
             auto files = app::views::peerFileViewer(v->peer);
             auto announced = waitUntil(
                 [files] {
                     auto f = files.lock();
                     if (!f || !f->grant.get()) return false;
                     for (const auto& folder : f->sharedFolders.get())
                         if (folder.terminalPaths && !folder.terminalPaths->empty()) return true;
                     return false;
                 },
                 20s, "the host's shared terminal paths");
             co_await std::move(announced);
             auto showing = showLines(v, {docs}, "/docs");
             co_await std::move(showing);
             // Once the page has the host's roots the path under the pointer is a link.
             ShownText shown;
             for (int attempt = 0; attempt < 10 && shown.underlined != docs; ++attempt) {
                 auto pointing = pointAt(v, docs);
                 shown = co_await std::move(pointing);
             }
             if (shown.underlined != docs || !shown.pointer)
                 throw std::runtime_error("the path is no link under the pointer: \"" + shown.underlined + "\"");
             picture(GTK_WIDGET(v->window), "shared-path-link");
             auto clicking = clickPointer();
             co_await std::move(clicking);
             std::shared_ptr<workspace::MacPeerToolTab> tool;
             for (const auto& t : v->workspace->toolTabs())
                 if (t->kind == workspace::MacPeerToolTab::Kind::files) tool = t;
             if (!tool || !tool->fileOpening.get()) throw std::runtime_error("the path opened no file browser");
             co_await pause(1500ms);
             picture(GTK_WIDGET(v->window), "shared-path");
             // Back to the shell.
             for (const auto& t : v->workspace->tabs.get())
                 if (t.remoteTab()) v->workspace->selectTab(t.id());
             auto focus = waitUntil(
                 [v] {
                     v->area->focusSelected();
                     return v->actions->focusedTarget().has_value();
                 },
                 20s, "the shell again");
             co_await std::move(focus);
         }},
        {"upright paste",
         [](Viewer* v) -> Task<void> {
             // Orientation 6: turned a quarter clockwise to stand upright, so 400 x 200 arrives as 200 x 400.
             auto pasting = pastedPicture(v, "upright", terminal::testing::jpegOf(400, 200, 6), "200 x 400");
             co_await std::move(pasting);
             picture(GTK_WIDGET(v->window), "upright");
         }},
        {"largest paste",
         [](Viewer* v) -> Task<void> {
             auto pasting = pastedPicture(v, "largest", terminal::testing::jpegOf(8000, 5000), "8000 x 5000");
             co_await std::move(pasting);
         }},
        {"too large",
         [](Viewer* v) -> Task<void> {
             v->type("clear; echo refused ");
             auto pasting = paste(v, terminal::testing::jpegHeaderClaiming(8001, 5000), "image/jpeg");
             co_await std::move(pasting);
             auto alert = dismissAlert(v, localized("paste.image.dimensions.too.large"), "too-large");
             co_await std::move(alert);
             v->type("\r");
             auto seen = waitForScreen(v, "refused" + kThenPrompt, "nothing typed after the refusal");
             (void)co_await std::move(seen);
         }},
        {"busy",
         [](Viewer* v) -> Task<void> {
             v->type("clear; file -b ");
             auto first = paste(v, terminal::testing::jpegOf(8000, 5000), "image/jpeg");
             co_await std::move(first);
             if (!v->display()->uploadingTerminalImage().get()) throw std::runtime_error("no upload under way");
             v->actions->pasteIntoSelection();
             auto alert = dismissAlert(v, localized("files.operation.busy"), "busy");
             co_await std::move(alert);
             auto done = uploadDone(v);
             co_await std::move(done);
             v->type("; echo busy-done\r");
             auto seen = waitForScreen(v, "(^|\\n)PNG image data, 8000 x 5000[^\\n]*\\nbusy-done", "the first paste");
             (void)co_await std::move(seen);
         }},
        {"dropped file",
         [](Viewer* v) -> Task<void> {
             const auto file = v->setup.work / kDropped;
             const Bytes jpeg = terminal::testing::jpegOf(300, 100, 8);
             std::ofstream(file, std::ios::binary)
                 .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
             v->type("clear; file -b ");
             // Dragged from another program's window over the X server onto the pane, as from a file manager.
             auto dragging = dragOntoPane(v, file);
             co_await std::move(dragging);
             auto done = uploadDone(v);
             co_await std::move(done);
             v->type("; echo dropped\r");
             auto seen = waitForScreen(v, "(^|\\n)PNG image data, 100 x 300[^\\n]*\\ndropped", "the dropped picture");
             (void)co_await std::move(seen);
             picture(GTK_WIDGET(v->window), "dropped");
         }},
        {"closed mid-upload",
         [](Viewer* v) -> Task<void> {
             v->type("clear; echo closed-tab ");
             auto pasting = paste(v, terminal::testing::jpegOf(8000, 5000), "image/jpeg");
             co_await std::move(pasting);
             if (!v->display()->uploadingTerminalImage().get()) throw std::runtime_error("no upload under way");
             auto display = v->display();
             for (const auto& t : v->workspace->tabs.get())
                 if (t.remoteTab()) v->workspace->closeTab(t.id());
             co_await pause(5s);
             if (display->imagePasteError().get()) throw std::runtime_error("a closed tab shows an error");
             if (!v->workspace->openRemoteTab(v->peer, "host")) throw std::runtime_error("the tab did not reopen");
             auto shown = waitUntil(
                 [v] {
                     auto d = v->display();
                     return d && d->isInteractive() && v->pane()->attachment()->state().get().kind ==
                                                           protocol::TerminalState::Kind::active;
                 },
                 30s, "the reopened tab");
             co_await std::move(shown);
             v->type("\r");
             auto seen = waitForScreen(v, "closed-tab" + kThenPrompt, "nothing typed into the closed tab's shell");
             (void)co_await std::move(seen);
             picture(GTK_WIDGET(v->window), "reopened");
         }},
        {"delayed progress",
         [](Viewer* v) -> Task<void> {
             // A host slow to answer (stopped for a while): the reopened tab shows its progress, but only
             // after half a second.
             for (const auto& t : v->workspace->tabs.get())
                 if (t.remoteTab()) v->workspace->closeTab(t.id());
             co_await pause(1s);
             struct Stopped {
                 pid_t pid;
                 explicit Stopped(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
                 ~Stopped() { kill(pid, SIGCONT); }
             };
             auto host = std::make_unique<Stopped>(std::stoi(e2e::readFile(v->setup.steps() / "host.pid")));
             if (!v->workspace->openRemoteTab(v->peer, "host")) throw std::runtime_error("the tab did not reopen");
             co_await pause(250ms);
             if (!v->pane() || v->pane()->showsProgress()) throw std::runtime_error("the progress shows at once");
             auto progress = waitUntil([v] { return v->pane()->showsProgress(); }, 10s, "the progress");
             co_await std::move(progress);
             if (v->pane()->status().text != localized("terminal.shell.connecting"))
                 throw std::runtime_error("the progress says " + v->pane()->status().text);
             co_await pause(500ms);
             picture(GTK_WIDGET(v->window), "delayed-progress");
             host.reset();
             auto shown = waitUntil(
                 [v] {
                     auto d = v->display();
                     return d && d->isInteractive() && v->pane()->attachment()->state().get().kind ==
                                                           protocol::TerminalState::Kind::active;
                 },
                 30s, "the reopened tab");
             co_await std::move(shown);
             if (v->pane()->showsProgress()) throw std::runtime_error("the progress stays");
             auto focus = waitUntil(
                 [v] {
                     v->area->focusSelected();
                     return v->actions->focusedTarget().has_value();
                 },
                 20s, "the shell again");
             co_await std::move(focus);
         }},
        {"second viewer",
         [](Viewer* v) -> Task<void> {
             // Another viewer opens the same shell in a smaller window: the host shares the shell's grid
             // between the two, so each pane offers to fit the shell to itself, and a click on it does.
             request(v->setup, "second-viewer");
             auto opened = waitUntil([v] { return requested(v->setup, "second-viewer-open"); }, 90s,
                                     "the second viewer's shell");
             co_await std::move(opened);
             using Badge = workspace::views::RemoteCornerBadge;
             auto offered = waitUntil([v] { return v->pane()->badge() == Badge::fitToDevice; }, 30s, "the fit button");
             co_await std::move(offered);
             auto sizeOf = [](Viewer* v, std::string mark) -> Task<int> {
                 v->type("clear; stty size | sed 's/^/" + mark + " /'\r");
                 auto sized = waitForScreen(v, "(^|\\n)" + mark + " [0-9]+ [0-9]+", "the shell's size");
                 const std::string size = co_await std::move(sized);
                 say(size.substr(size.find(mark)));
                 co_return std::stoi(size.substr(size.rfind(' ') + 1));
             };
             // The second viewer fits the shell to its smaller window: this pane shows that grid.
             request(v->setup, "second-viewer-fit");
             auto fitted = waitUntil([v] { return requested(v->setup, "second-viewer-fitted"); }, 60s,
                                     "the second viewer's fit");
             co_await std::move(fitted);
             co_await pause(800ms);
             auto sharing = sizeOf(v, "shared");
             const int shared = co_await std::move(sharing);
             // Its 560-point window holds about 70 columns.
             if (shared < 40 || shared >= 100)
                 throw std::runtime_error("the shell has " + std::to_string(shared) + " columns, not the second viewer's");
             picture(GTK_WIDGET(v->window), "fit-offered");
             // And back to this one's.
             if (!ui::testing::clickWithPointer(*Glib::wrap(v->pane()->fitButton()), true))
                 throw std::runtime_error("the fit button was not clicked");
             co_await pause(800ms);
             auto reading = sizeOf(v, "fitted");
             const int columns = co_await std::move(reading);
             if (columns != v->display()->columns())
                 throw std::runtime_error("the shell has " + std::to_string(columns) + " columns, the pane " +
                                          std::to_string(v->display()->columns()));
             picture(GTK_WIDGET(v->window), "fitted");
         }},
        {"view-only",
         [](Viewer* v) -> Task<void> {
             request(v->setup, "read-only");
             using Badge = workspace::views::RemoteCornerBadge;
             auto badge = waitUntil([v] { return v->pane()->badge() == Badge::viewOnly; }, 30s, "the view-only badge");
             co_await std::move(badge);
             // No paste target without input: a paste neither uploads nor alerts.
             v->clipboard.offer(terminal::testing::jpegOf(40, 20), "image/jpeg", v->setup.work / "clipboard.bin");
             co_await pause(500ms);
             v->actions->pasteIntoSelection();
             co_await pause(1s);
             if (v->display()->uploadingTerminalImage().get()) throw std::runtime_error("a view-only pane uploads");
             if (v->alert()) throw std::runtime_error("a view-only pane alerts");
             co_await pause(500ms);
             picture(GTK_WIDGET(v->window), "view-only");
         }},
        {"local refusals",
         [](Viewer* v) -> Task<void> {
             // The viewer's own shell refuses what it cannot paste with the same alert, and types nothing.
             const auto home = v->setup.work / "viewer-home";
             fs::create_directories(home);
             for (const char* file : {".bash_profile", ".bashrc"})
                 std::ofstream(home / file) << "PS1='viewer-prompt$ '\nunset HISTFILE PROMPT_COMMAND\n";
             auto env = shellEnvironment(v->setup);
             env["HOME"] = home.string();
             const auto tab = v->workspace->createShell(home, env);
             if (!tab) throw std::runtime_error("no local shell");
             v->workspace->selectTab(*tab);
             auto local = v->workspace->selectedDisplay();
             auto ready = waitUntil(
                 [v, local] {
                     if (!local->isInteractive() || !local->storedSurface() || !local->storedSurface()->isReady())
                         return false;
                     v->area->focusSelected();
                     auto target = v->actions->focusedTarget();
                     return target && target->display == local;
                 },
                 30s, "the local shell in a focused pane");
             co_await std::move(ready);
             struct Refusal {
                 const char* name;
                 Bytes picture;
                 const char* message;
             };
             const Bytes notAPicture = {0xff, 0xd8, 0xff, 0x00, 'n', 'o', 't', ' ', 'a', ' ', 'J', 'P', 'E', 'G'};
             const Refusal refusals[] = {
                 {"local-too-large", terminal::testing::jpegHeaderClaiming(8001, 5000), "paste.image.dimensions.too.large"},
                 {"local-unreadable", notAPicture, "paste.image.unreadable"},
             };
             for (const auto& refusal : refusals) {
                 auto pasting = paste(v, refusal.picture, "image/jpeg");
                 co_await std::move(pasting);
                 auto alert = dismissAlert(v, localized(refusal.message), refusal.name);
                 co_await std::move(alert);
             }
             local->storedSurface()->webView().callAsync("peerTerminal.insertScreenText(text)",
                                                         platform::webview::Json{{"text", "echo local-done\r"}}, nullptr);
             auto seen = waitForDisplay(local, "(^|\\n)viewer-prompt\\$ echo local-done[ ]*\\r?\\nlocal-done",
                                        "nothing typed before the local command");
             (void)co_await std::move(seen);
             for (const auto& t : v->workspace->tabs.get())
                 if (t.remoteTab()) v->workspace->selectTab(t.id());
         }},
        {"killed page",
         [](Viewer* v) -> Task<void> {
             v->display()->surface().webView().terminateWebProcess();
             using Kind = workspace::views::RemoteHeaderStatus::Kind;
             auto failed = waitUntil([v] { return v->pane()->status().kind == Kind::text; }, 30s, "the failure text");
             co_await std::move(failed);
             say("killed " + v->pane()->status().text);
             co_await pause(500ms);
             picture(GTK_WIDGET(v->window), "killed-page");
         }},
        {"tab chips",
         [](Viewer* v) -> Task<void> {
             // The host opens a second shell; the second viewer shows the host's tabs as chips, runs a
             // program in the second and sees it finish. This viewer learns of the finished run but, not
             // having shown it, has not seen it.
             request(v->setup, "second-shell");
             auto listed = waitUntil([v] { return v->peer->terminals().remoteTerminalTabs().get().size() == 2; }, 30s,
                                     "the host's second shell");
             co_await std::move(listed);
             request(v->setup, "second-viewer-chips");
             auto shown = waitUntil([v] { return requested(v->setup, "second-viewer-chips-done"); }, 120s,
                                    "the second viewer's chips");
             co_await std::move(shown);
             const auto tabs = v->peer->terminals().remoteTerminalTabs().get();
             if (tabs.size() != 2 || tabs[1].status != terminal::TerminalProgramStatus::done)
                 throw std::runtime_error("the host does not list the second shell's program as done");
             if (v->peer->terminals().completionViewed(tabs[1].id, tabs[1].statusStartedAt))
                 throw std::runtime_error("a run the other viewer saw counts as seen here");
         }},
        {"no shells",
         [](Viewer* v) -> Task<void> {
             // The host closes all its shells: the pane, its tab gone from the list, says the peer has none.
             request(v->setup, "close-shells");
             const std::string empty = localized("terminal.remote.sessions.empty");
             auto said = waitUntil([v, empty] { return v->pane() && v->pane()->status().text == empty; }, 30s,
                                   "the text of an empty list");
             try {
                 co_await std::move(said);
             } catch (const std::exception&) {
                 say("the pane says: " + (v->pane() ? v->pane()->status().text : std::string("(no pane)")));
                 throw;
             }
             co_await pause(500ms);
             picture(GTK_WIDGET(v->window), "no-shells");
         }},
    };
}

struct Link {
    std::shared_ptr<SessionModel> own, model;
};

// This side's link to the host, once the host lets it use its terminal with input.
Task<Link> connectToHost(Setup setup) {
    Link link;
    link.own = SessionModel::create(configurationOf(setup, nullptr));
    link.own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    link.model = link.own->makeOutgoingSession(setup.peerFingerprint);
    if (!link.model) throw std::runtime_error("no link");
    link.model->setUsesSTUN(false);
    link.model->cloudExchange().connect(std::nullopt);
    auto model = link.model;
    auto waiting = waitUntil(
        [model] {
            auto& t = session::testing::sharingOf(*model);
            return model->phase.get() == Phase::ended ||
                   (t.remoteTerminalAllowed().get() && t.terminalChannelReady().get() &&
                    t.remoteTerminalInputAllowed().get());
        },
        60s, "the connection");
    co_await std::move(waiting);
    if (model->phase.get() != Phase::connected) throw std::runtime_error("ended: " + model->exchangeError().value_or(""));
    co_return link;
}

// The shell of `peer` in a pane with the peer's tab bar, in place of the terminal area (a page has one
// place on screen): its chips before and after the second shell's is pressed and its program ends.
Task<std::unique_ptr<workspace::views::RemoteTerminalPane>> tabChips(
    GtkWindow* window, std::unique_ptr<workspace::views::TerminalWorkspaceView>& area,
    std::shared_ptr<app::links::WorkspaceLink> peer, std::shared_ptr<TerminalWorkspace> workspace) {
    using Pane = workspace::views::RemoteTerminalPane;
    gtk_window_set_child(window, nullptr);
    area.reset();
    auto pane = std::make_unique<Pane>(peer, workspace->existingAttachment(*peer), true);
    pane->setSelected(true);
    pane->setWindowActive(true);
    gtk_window_set_child(window, pane->widget());
    // A run counts as seen only in the active window.
    if (!ui::testing::focusWindow(*Glib::wrap(GTK_WIDGET(window)))) throw std::runtime_error("no focus");
    auto focused = waitUntil([window] { return gtk_window_is_active(window); }, 20s, "the second viewer's focus");
    co_await std::move(focused);
    pane->setWindowActive(true);
    Pane* p = pane.get();
    auto listed = waitUntil([p] { return p->chips().size() == 2; }, 30s, "two chips");
    co_await std::move(listed);
    auto chips = p->chips();
    if (!chips[0].current || chips[1].current) throw std::runtime_error("the first shell's chip is not the current one");
    if (chips[0].label.rfind("1  ", 0) != 0 || chips[1].label.rfind("2  ", 0) != 0)
        throw std::runtime_error("the chips read " + chips[0].label + " and " + chips[1].label);
    co_await pause(500ms);
    picture(GTK_WIDGET(window), "chips");
    if (!ui::testing::clickWithPointer(*Glib::wrap(chips[1].button), true))
        throw std::runtime_error("the second chip was not clicked");
    const Uuid second = peer->terminals().remoteTerminalTabs().get()[1].id;
    auto switched = waitUntil(
        [p, second] {
            const auto chips = p->chips();
            const auto tab = p->attachment()->tabID().get();
            return chips.size() == 2 && chips[1].current && !chips[0].current && tab && *tab == second &&
                   p->attachment()->state().get().kind == protocol::TerminalState::Kind::active;
        },
        30s, "the second shell in the pane");
    co_await std::move(switched);
    co_await pause(800ms);
    const std::string run = "printf '\\033]7770;state=working\\007'; sleep 2; printf '\\033]7770;state=done\\007'\r";
    p->attachment()->sendInput(Bytes(run.begin(), run.end()));
    const std::string done = localized("terminal.status.done");
    auto working = waitUntil(
        [p] { return p->chips()[1].status && p->chips()[1].accessibleLabel.ends_with(localized("terminal.status.working")); },
        30s, "the working status on the chip");
    co_await std::move(working);
    auto finished = waitUntil(
        [p, done] { return p->chips()[1].status && p->chips()[1].status->text().find(done) != std::string::npos; }, 30s,
        "the done status on the chip");
    co_await std::move(finished);
    auto seen = waitUntil(
        [p, peer, second] {
            for (const auto& tab : peer->terminals().remoteTerminalTabs().get())
                if (tab.id == second && !peer->terminals().completionViewed(tab.id, tab.statusStartedAt)) return false;
            return p->chips()[1].accessibleLabel.ends_with(localized("terminal.status.done.viewed"));
        },
        10s, "the completion seen");
    co_await std::move(seen);
    co_await pause(300ms);
    picture(GTK_WIDGET(window), "chips-seen");
    co_return std::move(pane);
}

// Another viewer of the host's shell, in a smaller window at the right: it opens the shell when the first
// asks with <work>/steps/second-viewer (answering with <work>/steps/second-viewer-open), fits the shell to
// its window when asked with <work>/steps/second-viewer-fit (answering with
// <work>/steps/second-viewer-fitted), and ends with the run.
Task<void> secondViewer(Setup setup) {
    auto linking = connectToHost(setup);
    const Link link = co_await std::move(linking);
    say("second viewer connected");
    {
        auto asked = waitUntil([&] { return requested(setup, "second-viewer") || requested(setup, "done"); }, 400s,
                               "the first viewer's request");
        co_await std::move(asked);
    }
    if (!requested(setup, "second-viewer")) co_return;
    auto workspace =
        TerminalWorkspace::make(app::links::WorkspaceLink::of(link.own), std::make_shared<TerminalWorkspace::Family>());
    auto peer = app::links::WorkspaceLink::of(link.model);
    workspace->observePeers({{peer, "host", nullptr}});
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(window, 560, 380);
    auto area = std::make_unique<workspace::views::TerminalWorkspaceView>(workspace);
    gtk_window_set_child(window, area->widget());
    gtk_window_present(window);
    co_await pause(300ms);
    ui::testing::moveWindow(*Glib::wrap(window), 1020, 0);
    if (!workspace->openRemoteTab(peer, "host")) throw std::runtime_error("the host's terminal did not open");
    {
        auto open = waitUntil(
            [&] {
                auto* pane = area->remotePane(*peer);
                return pane && pane->attachment()->state().get().kind == protocol::TerminalState::Kind::active;
            },
            60s, "the shell in the second viewer");
        co_await std::move(open);
    }
    request(setup, "second-viewer-open");
    say("second viewer open");
    // Asked to, it takes the shell to its own size with its fit button, clicked with the pointer.
    {
        auto asked = waitUntil([&] { return requested(setup, "second-viewer-fit") || requested(setup, "done"); }, 400s,
                               "the request to fit");
        co_await std::move(asked);
    }
    if (requested(setup, "second-viewer-fit")) {
        auto* pane = area->remotePane(*peer);
        auto offered = waitUntil(
            [pane] { return pane->badge() == workspace::views::RemoteCornerBadge::fitToDevice; }, 30s,
            "the second viewer's fit button");
        co_await std::move(offered);
        if (!ui::testing::clickWithPointer(*Glib::wrap(pane->fitButton()), true))
            throw std::runtime_error("the second viewer's fit button was not clicked");
        co_await pause(300ms);
        request(setup, "second-viewer-fitted");
        say("second viewer fitted");
    }
    // Asked to, it shows the shell as a pane with the host's tab bar, picks the host's second shell by
    // its chip and runs a program there that reports its end: the chip shows it, and once it has been on
    // screen for a while this viewer counts it as seen.
    {
        auto asked = waitUntil([&] { return requested(setup, "second-viewer-chips") || requested(setup, "done"); },
                               400s, "the request to show the tab bar");
        co_await std::move(asked);
    }
    std::unique_ptr<workspace::views::RemoteTerminalPane> chipped;
    if (requested(setup, "second-viewer-chips")) {
        auto showing = tabChips(window, area, peer, workspace);
        chipped = co_await std::move(showing);
        request(setup, "second-viewer-chips-done");
        say("second viewer chips");
    }
    {
        auto ended = waitUntil([&] { return requested(setup, "done"); }, 400s, "the end");
        co_await std::move(ended);
    }
    chipped.reset();
    area.reset();
    gtk_window_destroy(window);
}

Task<void> viewer(Setup setup) {
    Viewer v;
    v.setup = setup;
    {
        auto linking = connectToHost(setup);
        const Link link = co_await std::move(linking);
        v.own = link.own;
        v.model = link.model;
    }
    say("step connected");

    // The files tool shows the remote file browser, as in the main window.
    auto tools =
        app::views::peerToolPanes({{workspace::MacPeerToolTab::Kind::files, app::views::makePeerFilesToolView}});
    workspace::views::TerminalWorkspaceView::setRemotePaneFactory(app::views::makeRemotePaneWiring);
    v.workspace =
        TerminalWorkspace::make(app::links::WorkspaceLink::of(v.own), std::make_shared<TerminalWorkspace::Family>());
    v.peer = app::links::WorkspaceLink::of(v.model);
    v.workspace->observePeers({{v.peer, "host", nullptr}});
    v.window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(v.window, 1000, 620);
    v.area = std::make_unique<workspace::views::TerminalWorkspaceView>(v.workspace, std::move(tools));
    gtk_window_set_child(v.window, v.area->widget());
    gtk_window_present(v.window);
    app::views::TerminalTextActions::Inputs inputs;
    inputs.selected = [w = v.workspace] { return app::views::selectedTextTarget(*w); };
    inputs.workspace = [w = v.workspace] { return w; };
    inputs.window = [window = v.window] { return window; };
    v.actions = app::views::TerminalTextActions::create(std::move(inputs));

    if (!v.workspace->openRemoteTab(v.peer, "host")) throw std::runtime_error("the host's terminal did not open");
    {
        auto waiting = waitUntil(
            [&] {
                auto d = v.display();
                if (!d || !d->isInteractive() || !d->storedSurface() || !d->storedSurface()->isReady()) return false;
                v.area->focusSelected();
                return v.actions->focusedTarget().has_value();
            },
            60s, "the host's shell in a focused pane");
        try {
            co_await std::move(waiting);
        } catch (const std::exception&) {
            auto d = v.display();
            say("state pane=" + std::to_string(v.pane() != nullptr) + " display=" + std::to_string(d != nullptr) +
                " interactive=" + std::to_string(d && d->isInteractive()) +
                " ready=" + std::to_string(d && d->storedSurface() && d->storedSurface()->isReady()) +
                " tabs=" + std::to_string(v.workspace->tabs.get().size()) + " layers=" +
                std::to_string(v.area->layers().size()));
            picture(GTK_WIDGET(v.window), "failure");
            throw;
        }
    }
    for (const auto& step : steps()) {
        try {
            auto running = step.run(&v);
            co_await std::move(running);
        } catch (const std::exception& e) {
            picture(GTK_WIDGET(v.window), "failure");
            throw std::runtime_error(std::string(step.name) + ": " + e.what());
        }
        say(std::string("step ") + step.name);
    }
    v.clipboard.stop();
    request(setup, "done");
    v.area.reset();
    gtk_window_destroy(v.window);
    say("step done");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: panes_peer host|viewer|second-viewer <cloud folder> <container> <keys file> <peer keys> <work>\n");
        return 2;
    }
    const std::string role = argv[1];
    const bool shows = role == "viewer" || role == "second-viewer";
    if (shows && !gtk_init_check()) {
        std::fprintf(stderr, "panes_peer: no display\n");
        return 2;
    }
    // The file browser's views are gtkmm's.
    if (shows) Gtk::init_gtkmm_internals();
    MainLoop::adoptCurrentThread();
    Setup setup;
    setup.work = argv[6];
    // Each side's terminal images in a cache folder of its own.
    ::setenv("XDG_CACHE_HOME", (setup.work / (role + "-cache")).c_str(), 1);
    // The host announces its home as the shell's, for the page's "~" paths.
    if (role == "host") ::setenv("HOME", setup.home().c_str(), 1);
    setup.defaults = e2e::cloudFolderSettings(argv[2], "alice");
    setup.store = e2e::cloudSignalStore(setup.defaults, argv[3]);
    terminal::ShellHost::setHelperDirectoryOverride(fs::path(::vexa::testing::binaryDir()) / "libexec" / "vexa");
    const auto keys = e2e::readKeys(argv[4]);
    if (!keys) {
        std::fprintf(stderr, "panes_peer: unreadable keys\n");
        return 2;
    }
    try {
        // The host's peers: the viewer's key, then the second viewer's, after a comma.
        const std::string peers = argv[5];
        const auto comma = peers.find(',');
        setup.identity = e2e::pairedIdentity(*keys, setup.defaults, {peers.substr(0, comma)});
        setup.peerFingerprint = setup.identity->registeredFingerprints().at(0);
        if (comma != std::string::npos) {
            setup.identity->registerPeer(peers.substr(comma + 1));
            for (const auto& f : setup.identity->registeredFingerprints())
                if (f != setup.peerFingerprint) setup.otherViewer = f;
        }
        if (role == "host") runToCompletion(host(setup), 420s);
        else if (role == "second-viewer") runToCompletion(secondViewer(setup), 420s);
        else runToCompletion(viewer(setup), 400s);
    } catch (const std::exception& e) {
        std::printf("failed %s: %s\n", role.c_str(), e.what());
        std::fflush(stdout);
        if (role == "viewer") request(setup, "done");
        return 1;
    }
    return 0;
}

#include <gdk/x11/gdkx.h>

namespace {

unsigned long xidOf(GtkWidget* toplevel) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(toplevel));
    return surface && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
}

}  // namespace
