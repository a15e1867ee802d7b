// A keystroke's echo as a person's eye meets it: from a key press sent through XTEST to the first screen
// damage after which the window's image differs from before the press (the cursor's blink off, nothing else
// moving), for this app's local bash tab beside other terminals in the same run.
//   scripts/test-env build/bench/typing_bench          (all contenders)
//   TYPING_BENCH_KEYS=<n>    keys per contender (150)
//   TYPING_BENCH_ONLY=<name> one contender (vexa, xterm, xterm+ssh, xfce4-terminal, alacritty)
//   VEXA_TEST_SSHD=1         (to scripts/test-env) the private sshd that xterm+ssh logs in to; without it the
//                            bench starts one of its own
//   TYPING_BENCH_DUMP=1      prints every mark of four keys, for a look at one key's life
//   TYPING_BENCH_REMOTE_WINDOW=<X window> also measures that window of a running app, which shows a remote
//                            tab: in turns of a few keys with the app's local tab ("vexa") when
//                            that is measured, else after the local contenders, whatever
//                            TYPING_BENCH_ONLY says; TYPING_BENCH_REMOTE_TRACE=<file> names that
//                            app's stage marks and TYPING_BENCH_REMOTE_HOST_TRACE=<file> those of
//                            the app that hosts the tab
//   TYPING_BENCH_TURNS=<n>   turns of the local and the remote tab (10)
//   typing_bench settings    writes the profile the app's contender runs with (no cursor blink) into the
//                            user defaults under $XDG_CONFIG_HOME, for an app started elsewhere
// bench/typing/remote-tab runs it in the two-hosts lab: B's remote tab of A beside the local tab.
// A contender whose program is missing prints "not installed". Each prints one line: median and p95 in ms.
// Each key is held down until its echo shows (as a person's key is, for tens of milliseconds), so its
// release is not one more event in the echo's way. Every few letters a run of BackSpaces clears them, so
// the line never wraps (those echoes are waited for, not counted). The app's contender writes stage marks
// (VEXA_STAGE_TRACE) and prints, per stage, the median time after the press at which a key reached it,
// with how many echoes a later GTK frame than the first after the press drew.
//
// Figures (Xvfb, software GL, 15 cores shared with seven builds; load 22-50; 100 keys, medians / p95 in ms):
//                        before          after
//   vexa (local tab)     76.5-83.7 / 111-116    17.0-29.4 / 33-46
//   xterm                0.4 / 2.9
//   xfce4-terminal       28.5 / 31.9
//   alacritty            5.1 / 11.0
// Before, stages of one key (load 38): the page had the echo parsed 10 ms after the press and drawn at 22 ms,
// GTK painted 13 ms later, and the screen changed 79 ms after that: the web process composited its layers
// with GL and GTK drew the window with GL, both on the CPU's software rasteriser, whose threads wait behind
// every other process. Now opaque terminal pages paint without GL compositing (into shared memory GTK draws), GTK
// draws with cairo when its GL is software, and an idle page draws as soon as output is parsed instead of
// on the next animation frame. What remains (load 22): 3.6 ms to the shell's echo and the page call,
// 2.3 ms to the page's drawing, then about 10.7 ms until GTK paints the page's new picture (the web process
// paints on its next rendering update and GTK on its next frame).
// B's remote tab of A in the two-hosts lab (bench/typing/remote-tab, 100 keys, load 14-19), beside the local
// tab of the same run (medians / p95 in ms): with the opaque page, remote 30.1 / 34.1, local 15.4 / 32.0.
// The remote echo reaches B's page call 5.5 ms after the press (3.5 locally) and its drawing at 7 ms, but
// GTK's first paint after that comes at 27 ms (15 locally): the remote tab's picture waits a frame more.
// With the frame that drew the echo marked (its start, "gtk.frame", and end, "gtk.paint"), the lab run
// (100 keys each, load 19-25; xterm+ssh 0.7 / 2.4 in a run of its own), medians / p95 in ms:
//                        before           after (the page draws in the turn that parsed the output)
//   vexa (local tab)     15.8 / 31.3      25.6 / 37.8
//   vexa (remote tab)    18.9 / 34.5      16.4 / 32.5
// The page now has the echo drawn about a millisecond sooner (parse to drawing 0.7-1.9 ms before,
// 0.5-0.6 after). The rest is bimodal, which the medians follow: the web process hands GTK the echo's
// picture 6-7.5 ms after the page drew it, and GTK's frame takes 5.5-9 ms to paint it (cairo, the whole
// page's texture). An echo is on screen at 11-14 ms when that frame is the first since the press, and
// up to a frame later when GTK already ran an (empty, 0.1-0.2 ms) frame since the press: GTK's frame clock
// keeps its frames on a refresh-interval cadence, so the picture waits for the cadence's next tick. Local
// echoes met such a frame in 27-51 of 100 keys (by the machine's load), remote ones in all 100.
// None of those frames is asked for by the app or by WebKit through GTK's public calls (traced
// with the calls interposed: only the echo's own redraw of the web view); they come from inside GTK.
// "Remote ones in all 100" was the count's own fault: the lab's window holds three web views and each
// marked every frame, so a frame's first mark passed for a frame before it. A clock's frames are now
// marked once: remote echoes meet an earlier frame in 8-34 of 100 keys, local ones in 15-49.
// With the host app's marks merged in ("host:"), the remote path from B's app taking the key to B's
// page call holds no wait (load 7-17): B's send queue to its datagram 0.2 ms, the datagram to A's
// engine 0.15, A's shell and echo 0.6, A's datagram back 0.1-0.15, B's receipt to its page call 0.15-0.3;
// 1.1-1.4 ms in all, against 0.3 ms through a local tab's shell. Medians / p95 in ms, one run a line:
//   load             vexa (local tab)   vexa (remote tab)   xterm+ssh
//   6-7              16.7 / 31.1        16.0 / 31.5         -
//   11               27.8 / 34.9        17.0 / 33.7         -
//   11-16            21.8 / 32.6        14.9 / 30.7         0.8 / 1.9
//   7-17             14.6 / 28.1        15.9 / 32.0         0.8 / 1.4
// On a quiet machine (150 keys each, medians / p95): local tab 14.6 / 27.3, remote tab 14.7 / 28.1; xterm 0.6,
// xterm+ssh 1.2, xfce4-terminal 27.7, alacritty 2.6 (medians).
// Either tab's echo waits the same way after its page has drawn: 5-8 ms until the web process hands GTK
// the picture, then GTK's frame, on the cadence of the frame before it, painting 5.5-12 ms (cairo, the
// whole page's texture: the longer under load). Those set the p95 of both at 28-34 ms.
// A held echo's life (TYPING_BENCH_DUMP, local tab): the page draws at 2.5-3 ms, GTK runs a frame that
// paints nearly nothing (0.2-0.9 ms) at 2.7-4.5 ms, and the echo's picture, arriving after it, waits for
// the next tick of that frame's cadence (20-22 ms). Three or four more such empty frames follow each key
// at the refresh interval. They match the web view driving its page's rendering updates from GTK's
// frame clock: the tick that lets the web process paint is itself a frame, so the paint it causes
// lands a frame later.
// Tried against that, local tab, 80-100 keys each, runs back to back (load 7-11), medians / p95 in ms:
//   as built 28.6 / 31.4 and 15.5 / 30.8; GSK_RENDERER=gl 30.5 / 35.6; WEBKIT_FORCE_VBLANK_TIMER=1 (the
//   web process's own refresh timer) 17.3 / 30.2 and 29.5 / 31.7; WEBKIT_SKIA_CPU_PAINTING_THREADS=0 (the
//   page painted on its main thread) 15.5 / 30.1 and 17.4 / 30.9; both 15.3 / 29.4. None moves the p95
//   or the count of held echoes (24-64 of 80-100 in every setting) beyond the runs' own spread: the median
//   follows how many echoes are held. The page does nothing on keydown that draws: the input field sits
//   off screen and only moves while composing; the cursor does not blink in this profile.
// In the dumps the frame that holds an echo is on the 16.4 ms cadence of the trailing frames of the key
// before it (frames at 1.9, 19.3, 35.3, 51.6, 68.0 ms after one press): a key pressed while that run
// still ticks is held, one pressed after it ends lands in the first frame (14.4 ms).
// The remote tab's median was seen 4.3-4.4 ms above the local tab's, and other runs had it below. The
// remote path itself holds no timer: its page call comes 0.5-1.5 ms later than a local tab's (the send
// queue to B's datagram 0.15-0.45, A's engine to its shell 0.2-0.3, back through A's queue 0.1-0.2,
// B's receipt to its page call 0.1-0.4: thread hops and the datagrams, no wait). The rest was the bench's: the local tab was measured first and the remote
// one a minute later, and each median follows how many echoes a GTK frame holds, which follows the
// machine's load of that minute. The two now take turns of ten keys, in the same lab run. Lab runs
// alternating the old order and the turns (100 keys each, load 28-75), local / remote median in ms:
//   one after the other    29.6 / 30.1   27.5 / 29.7   27.1 / 29.9   30.6 / 29.8   27.7 / 27.9   25.9 / 15.6
//   in turns               30.7 / 30.0   29.9 / 29.7   29.7 / 29.2   25.4 / 19.9
// (the page call 3.2-4.1 ms after the press locally, 3.8-5.4 remotely, in every run). Where about half
// the echoes are held (the last column: 59 and 21 of 100 one after the other, 53 and 46 in turns) a
// median falls on either side of a frame, and a few keys move it by ten milliseconds.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <X11/keysym.h>
#include <algorithm>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <poll.h>

#include "base/app_identity.h"
#include "base/testing/build_tree.h"
#include "base/testing/private_sshd.h"
#include "base/user_defaults.h"
#include "protocol/terminal_profile.h"
#include "terminal/terminal_appearance.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

extern "C" char** environ;

class Display {
public:
    Display() {
        connection_ = xcb_connect(nullptr, &screenNumber_);
        if (xcb_connection_has_error(connection_)) {
            std::fprintf(stderr, "typing_bench: no X display\n");
            std::exit(2);
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        auto damage = xcb_get_extension_data(connection_, &xcb_damage_id);
        if (!damage || !damage->present) {
            std::fprintf(stderr, "typing_bench: the display has no DAMAGE\n");
            std::exit(2);
        }
        damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
        free(xcb_damage_query_version_reply(connection_, xcb_damage_query_version(connection_, 1, 1), nullptr));
        readKeyboard();
        pidAtom_ = atom("_NET_WM_PID");
    }
    ~Display() { xcb_disconnect(connection_); }

    xcb_connection_t* c() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }
    std::uint8_t damageEvent() const { return damageEvent_; }

    xcb_atom_t atom(const char* name) {
        auto reply =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
        xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return a;
    }

    std::optional<xcb_keycode_t> keycode(xcb_keysym_t sym) const {
        auto it = keycodes_.find(sym);
        if (it == keycodes_.end()) return std::nullopt;
        return it->second;
    }

    // The largest mapped top-level window whose _NET_WM_PID is `pid`.
    std::optional<xcb_window_t> windowOf(pid_t pid) {
        auto tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root()), nullptr);
        if (!tree) return std::nullopt;
        std::optional<xcb_window_t> best;
        int bestArea = 0;
        auto* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            const xcb_window_t w = children[i];
            auto attributes =
                xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, w), nullptr);
            const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            if (!mapped) continue;
            auto property = xcb_get_property_reply(
                connection_, xcb_get_property(connection_, 0, w, pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            const bool ours = property && xcb_get_property_value_length(property) == 4 &&
                              *static_cast<std::uint32_t*>(xcb_get_property_value(property)) == std::uint32_t(pid);
            free(property);
            if (!ours) continue;
            auto geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, w), nullptr);
            const int area = geometry ? geometry->width * geometry->height : 0;
            free(geometry);
            if (area > bestArea) {
                bestArea = area;
                best = w;
            }
        }
        free(tree);
        return best;
    }

    void key(xcb_keycode_t code) {
        press(code);
        release(code);
    }
    void press(xcb_keycode_t code) {
        xcb_test_fake_input(connection_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(connection_);
    }
    void release(xcb_keycode_t code) {
        xcb_test_fake_input(connection_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(connection_);
    }

    void click(xcb_window_t window, int x, int y) {
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, window, x, y, 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(connection_);
    }

private:
    void readKeyboard() {
        const auto* setup = xcb_get_setup(connection_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto reply = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
        if (!reply) return;
        const auto* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int per = reply->keysyms_per_keycode;
        for (int i = 0; i < count; ++i) {
            const xcb_keysym_t sym = syms[i * per];
            if (sym && !keycodes_.count(sym)) keycodes_[sym] = xcb_keycode_t(setup->min_keycode + i);
        }
        free(reply);
    }

    xcb_connection_t* connection_ = nullptr;
    int screenNumber_ = 0;
    xcb_screen_t* screen_ = nullptr;
    std::uint8_t damageEvent_ = 0;
    xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
    std::map<xcb_keysym_t, xcb_keycode_t> keycodes_;
};

// The window's pixels through shared memory, to tell a damage that changed something from one that did not.
class Snapshot {
public:
    Snapshot(Display& display, xcb_window_t window, int width, int height)
        : display_(display), window_(window), width_(width), height_(height) {
        bytes_ = std::size_t(width) * height * 4;
        id_ = shmget(IPC_PRIVATE, bytes_, IPC_CREAT | 0600);
        data_ = static_cast<std::uint8_t*>(shmat(id_, nullptr, 0));
        shmctl(id_, IPC_RMID, nullptr);
        segment_ = xcb_generate_id(display.c());
        xcb_shm_attach(display.c(), segment_, id_, 0);
    }
    ~Snapshot() {
        xcb_shm_detach(display_.c(), segment_);
        shmdt(data_);
    }
    // The window's image now.
    std::vector<std::uint8_t> take() {
        auto reply = xcb_shm_get_image_reply(display_.c(),
                                             xcb_shm_get_image(display_.c(), window_, 0, 0, width_, height_, ~0u,
                                                               XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                                             nullptr);
        free(reply);
        return {data_, data_ + bytes_};
    }

private:
    Display& display_;
    xcb_window_t window_;
    int width_, height_;
    std::size_t bytes_ = 0;
    int id_ = -1;
    std::uint8_t* data_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
};

struct Contender {
    std::string name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;
    std::string program;  // what must be installed
};

bool installed(const std::string& program) {
    gchar* path = g_find_program_in_path(program.c_str());
    g_free(path);
    return path != nullptr;
}

pid_t spawn(const Contender& contender, const fs::path& log) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : contender.environment) env[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> argv, envp;
        for (auto a : contender.argv) argv.push_back(::strdup(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Damage on one window: waits for the next change, or for a quiet spell.
class Damage {
public:
    Damage(Display& display, xcb_window_t window) : display_(display) {
        damage_ = xcb_generate_id(display.c());
        xcb_damage_create(display.c(), damage_, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        xcb_flush(display.c());
    }
    ~Damage() {
        xcb_damage_destroy(display_.c(), damage_);
        xcb_flush(display_.c());
    }
    // The time of the next damage report, or nothing when none arrives by `deadline`.
    std::optional<Clock::time_point> next(Clock::time_point deadline) {
        for (;;) {
            while (auto* event = xcb_poll_for_event(display_.c())) {
                const bool damaged = (event->response_type & 0x7f) == display_.damageEvent();
                free(event);
                if (damaged) {
                    const auto at = Clock::now();
                    xcb_damage_subtract(display_.c(), damage_, XCB_NONE, XCB_NONE);
                    xcb_flush(display_.c());
                    return at;
                }
            }
            const auto now = Clock::now();
            if (now >= deadline) return std::nullopt;
            pollfd pfd{xcb_get_file_descriptor(display_.c()), POLLIN, 0};
            ::poll(
                &pfd, 1,
                std::max<int>(1, int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count())));
        }
    }
    // Waits until no damage has come for `quiet`, or until `limit` has passed.
    void settle(Clock::duration quiet, Clock::duration limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end && next(std::min(end, Clock::now() + quiet))) {}
    }

private:
    Display& display_;
    xcb_damage_damage_t damage_ = 0;
};

struct Figures {
    std::vector<double> times;  // of the echoes shown, ms after the press
    int missed = 0;
    // Per stage of the app's trace: the times (ms after the press) at which each key reached it.
    std::vector<std::vector<double>> stages;
    // Keys whose echo was drawn by a later GTK frame than the first after the press: GTK's frame clock
    // lets a frame begin only a refresh interval after the one before, so such an echo waits.
    int heldFrames = 0;
};

// The stages of one key's life in the app, in the order it passes them. The page's clock is coarse (a
// millisecond), so up to its drawing each stage is the first mark written after the previous stage's
// (the page's marks reach the file through the application, in order). Then "gtk.frame" is the start
// of the last GTK frame that began before the screen changed (the one that drew the echo) and
// "gtk.paint" that frame's end.
const std::vector<std::string> stageNames{
    "gtk.key",       "page.keydown", "page.post-input", "app.input",   "app.to-shell", "app.from-shell",
    "app.page-call", "page.write",   "page.parsed",     "page.render", "gtk.frame",    "gtk.paint",
};
// A remote tab's: the viewer's frame out through its send queue and the engine's datagrams, the host's
// ("host:", from the host app's own trace) input to its shell and the echo's frame back.
const std::vector<std::string> remoteStageNames{
    "gtk.key",           "page.keydown",
    "page.post-input",   "app.input",
    "viewer.input",      "queue.send-input",
    "link.out",          "host:link.in",
    "host:host.input",   "host:app.to-shell",
    "host:app.from-shell", "host:host.output",
    "host:queue.send-output", "host:link.out",
    "link.in",           "viewer.output",
    "app.page-call",     "page.write",
    "page.parsed",       "page.render",
    "gtk.frame",         "gtk.paint",
};

std::int64_t epochMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The marks appended to the trace file since the last read.
class TraceReader {
public:
    explicit TraceReader(fs::path file) : file_(std::move(file)) {}
    std::vector<std::pair<std::string, std::int64_t>> fresh() {
        std::vector<std::pair<std::string, std::int64_t>> marks;
        std::ifstream in(file_);
        in.seekg(offset_);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written
            offset_ += std::streamoff(line.size() + 1);
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            marks.emplace_back(line.substr(0, space), std::atoll(line.c_str() + space + 1));
        }
        return marks;
    }

private:
    fs::path file_;
    std::streamoff offset_ = 0;
};

// One key's marks into `figures`: the times of its stages (see stageNames) and whether its echo was held.
void matchStages(const std::vector<std::string>& names,
                 const std::vector<std::pair<std::string, std::int64_t>>& marks, std::int64_t pressedAt, double screen,
                 Figures& figures) {
    auto atMs = [&](std::int64_t at) { return double(at - pressedAt) / 1000.0; };
    const std::size_t frameStage = names.size() - 2;
    std::size_t next = 0;
    for (std::size_t s = 0; s < frameStage; ++s) {
        for (std::size_t m = next; m < marks.size(); ++m) {
            if (marks[m].first == names[s] && marks[m].second >= pressedAt - 2000) {
                next = m + 1;
                figures.stages[s].push_back(atMs(marks[m].second));
                break;
            }
        }
    }
    std::optional<double> frame, paint;
    for (const auto& [name, at] : marks)
        if (name == "gtk.frame" && atMs(at) < screen) frame = atMs(at);
    if (!frame) return;
    for (const auto& [name, at] : marks)
        if (name == "gtk.paint" && atMs(at) >= *frame) {
            paint = atMs(at);
            break;
        }
    figures.stages[frameStage].push_back(*frame);
    if (paint) figures.stages[frameStage + 1].push_back(*paint);
    for (const auto& [name, at] : marks)
        if (name == "gtk.frame" && atMs(at) > 0 && atMs(at) < *frame) {
            ++figures.heldFrames;
            break;
        }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The stage marks of one app, with those of the app that hosts its remote tab (their names under "host:").
struct Traces {
    std::optional<fs::path> app, host;
    const std::vector<std::string>& stages() const { return host ? remoteStageNames : stageNames; }
};

// Types `keys` keys into the window and adds their figures to `figures`; the line is cleared after.
void measure(Display& display, xcb_window_t window, int keys, const Traces& traces, Figures& figures) {
    auto geometry = xcb_get_geometry_reply(display.c(), xcb_get_geometry(display.c(), window), nullptr);
    const int width = geometry->width, height = geometry->height;
    free(geometry);
    Snapshot snapshot(display, window, width, height);
    Damage damage(display, window);
    const xcb_keycode_t backspace = display.keycode(XK_BackSpace).value();
    int typed = 0;
    std::optional<TraceReader> reader, hostReader;
    if (traces.app) {
        reader.emplace(*traces.app);
        figures.stages.resize(traces.stages().size() + 1);
    }
    if (traces.host) hostReader.emplace(*traces.host);
    auto fresh = [&] {
        auto marks = reader->fresh();
        if (!hostReader) return marks;
        auto host = hostReader->fresh();
        for (auto& mark : host) mark.first = "host:" + mark.first;
        // Each app's own marks keep their order (a page's come in late with coarse times): merged by time.
        std::vector<std::pair<std::string, std::int64_t>> merged;
        std::merge(marks.begin(), marks.end(), host.begin(), host.end(), std::back_inserter(merged),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
        return merged;
    };
    for (int i = 0; i < keys; ++i) {
        damage.settle(150ms, 3s);
        if (reader) fresh();
        const auto before = snapshot.take();
        const xcb_keycode_t code = display.keycode(XK_a + (i % 26)).value();
        const auto pressedAt = epochMicroseconds();
        const auto pressed = Clock::now();
        display.press(code);
        ++typed;
        std::optional<double> took;
        const auto deadline = pressed + 2s;
        while (auto at = damage.next(deadline)) {
            if (snapshot.take() != before) {
                took = ms(*at - pressed);
                break;
            }
        }
        display.release(code);
        if (took) figures.times.push_back(*took);
        else ++figures.missed;
        if (reader && took) {
            damage.settle(50ms, 1s);  // the page's late marks
            const auto marks = fresh();
            if (std::getenv("TYPING_BENCH_DUMP") && i >= 10 && i < 14) {
                for (const auto& [name, at] : marks)
                    std::printf("    %s %.2f\n", name.c_str(), double(at - pressedAt) / 1000.0);
                std::printf("    screen %.2f\n", *took);
            }
            matchStages(traces.stages(), marks, pressedAt, *took, figures);
            figures.stages.back().push_back(*took);
        }
        if (typed == 8 || i == keys - 1) {
            for (int k = 0; k < typed; ++k) {
                damage.settle(30ms, 1s);
                display.key(backspace);
            }
            typed = 0;
        }
    }
    damage.settle(30ms, 1s);
}

void writeAppSettings(const fs::path& config, const std::string& id) {
    vexa::UserDefaults defaults(config / "vexa" / (id + ".json"));
    vexa::protocol::TerminalAppearance appearance;
    appearance.cursorBlink = false;
    const auto text = appearance.toJson().dump();
    defaults.setData(vexa::terminal::TerminalProfileStore::kProfileKey, vexa::Bytes(text.begin(), text.end()));
}

// Brings the window up and gives its terminal the keyboard, as a person's click would.
void takeKeyboard(Display& display, xcb_window_t window) {
    auto geometry = xcb_get_geometry_reply(display.c(), xcb_get_geometry(display.c(), window), nullptr);
    const int w = geometry->width, h = geometry->height;
    free(geometry);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(display.c(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(display.c(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    display.click(window, w / 2, h / 2);
    {
        Damage damage(display, window);
        damage.settle(1s, 10s);
    }
}

void waitForPrompt(Display& display, xcb_window_t window) {
    Damage damage(display, window);
    damage.settle(2s, 30s);
}

// One line of figures, with the stage table when the window's app traces.
void print(const std::string& name, Figures figures, const Traces& traces) {
    auto& times = figures.times;
    std::sort(times.begin(), times.end());
    const double p95 = times.empty() ? 0 : times[std::min(times.size() - 1, times.size() * 95 / 100)];
    const auto& names = traces.stages();
    std::printf("%-16s %10.1f %10.1f %8d\n", name.c_str(), median(times), p95, figures.missed);
    if (!figures.stages.empty()) {
        std::printf("  stages of %s, median ms after the press (and the step from the stage before):\n", name.c_str());
        double previous = 0;
        for (std::size_t s = 0; s <= names.size(); ++s) {
            const double at = median(figures.stages[s]);
            std::printf("    %-22s %7.2f  (+%.2f, %zu keys)\n",
                        s < names.size() ? names[s].c_str() : "screen", at, at - previous,
                        figures.stages[s].size());
            previous = at;
        }
        std::printf("    echoes drawn by a later frame than the first after the press: %d of %zu keys\n",
                    figures.heldFrames, figures.stages.back().size());
    }
    std::fflush(stdout);
}

// One line of figures for a window that shows a terminal.
void report(Display& display, const std::string& name, xcb_window_t window, int keys, const Traces& traces) {
    waitForPrompt(display, window);
    takeKeyboard(display, window);
    Figures figures;
    measure(display, window, keys, traces, figures);
    print(name, std::move(figures), traces);
}

// A local and a remote tab measured in turns of a few keys (each turn's order the other way round from
// the last), so the machine's changing load weighs on both alike: their medians are compared.
void reportInTurns(Display& display, xcb_window_t local, const Traces& localTraces, xcb_window_t remote,
                   const Traces& remoteTraces, int keys, int turns) {
    waitForPrompt(display, local);
    waitForPrompt(display, remote);
    Figures localFigures, remoteFigures;
    for (int turn = 0; turn < turns; ++turn) {
        const int count = keys / turns + (turn < keys % turns ? 1 : 0);
        for (int side = 0; side < 2; ++side) {
            const bool isLocal = (side == 0) == (turn % 2 == 0);
            const xcb_window_t window = isLocal ? local : remote;
            takeKeyboard(display, window);
            measure(display, window, count, isLocal ? localTraces : remoteTraces,
                    isLocal ? localFigures : remoteFigures);
        }
    }
    print("vexa", std::move(localFigures), localTraces);
    print("vexa (remote)", std::move(remoteFigures), remoteTraces);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "settings") {
        writeAppSettings(g_get_user_config_dir(), vexa::bundleIdentifier());
        return 0;
    }
    const int keys = std::getenv("TYPING_BENCH_KEYS") ? std::atoi(std::getenv("TYPING_BENCH_KEYS")) : 150;
    const std::string only = std::getenv("TYPING_BENCH_ONLY") ? std::getenv("TYPING_BENCH_ONLY") : "";
    Display display;
    const fs::path work = fs::temp_directory_path() / ("typing-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "home");
    {
        std::ofstream rc(work / "home" / ".bashrc");
        rc << "PS1='$ '\n";
    }
    const std::string id = "dev.quenmor.vexa.typing" + std::to_string(::getpid());
    writeAppSettings(work / "config", id);
    const std::string home = (work / "home").string();
    const std::map<std::string, std::string> shellEnv{{"HOME", home}, {"SHELL", "/bin/bash"}};
    auto withApp = shellEnv;
    withApp["VEXA_BUNDLE_IDENTIFIER"] = id;
    withApp["XDG_CONFIG_HOME"] = (work / "config").string();
    withApp["GDK_BACKEND"] = "x11";
    withApp["VEXA_STAGE_TRACE"] = (work / "vexa.trace").string();
    std::vector<Contender> contenders{
        {"vexa",
         {std::string(vexa::testing::binaryDir()) + "/bin/vexa"},
         withApp,
         std::string(vexa::testing::binaryDir()) + "/bin/vexa"},
        {"xterm", {"xterm", "-geometry", "100x30", "-e", "bash"}, shellEnv, "xterm"},
        {"xfce4-terminal",
         {"xfce4-terminal", "--disable-server", "--geometry=100x30", "-x", "bash"},
         shellEnv,
         "xfce4-terminal"},
        {"alacritty", {"alacritty", "-e", "bash"}, shellEnv, "alacritty"},
    };
    // xterm running ssh to the private sshd (the test environment's, else one started for this run): a
    // remote shell's baseline beside the app's remote tab.
    std::optional<vexa::testing::PrivateSshd> sshd;
    if (only.empty() || only == "xterm+ssh") sshd.emplace(work);
    if (sshd && sshd->running())
        contenders.insert(contenders.begin() + 2,
                          {"xterm+ssh",
                           {"xterm", "-geometry", "100x30", "-e", "ssh", "-tt", "-q", "-p", sshd->port, "-i", sshd->key,
                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                            sshd->user + "@127.0.0.1", "env HOME=" + home + " bash -i"},
                           shellEnv,
                           "xterm"});
    std::printf("%-16s %10s %10s %8s\n", "program", "median ms", "p95 ms", "missed");
    if (sshd && !sshd->running()) std::printf("%-16s no sshd\n", "xterm+ssh");
    // A remote tab of a running app: measured in turns with the app's own local tab when that runs too.
    std::optional<xcb_window_t> remote;
    Traces remoteTraces;
    if (const char* window = std::getenv("TYPING_BENCH_REMOTE_WINDOW")) {
        remote = xcb_window_t(std::strtoul(window, nullptr, 0));
        if (const char* file = std::getenv("TYPING_BENCH_REMOTE_TRACE")) remoteTraces.app = fs::path(file);
        if (const char* file = std::getenv("TYPING_BENCH_REMOTE_HOST_TRACE"); file && remoteTraces.app)
            remoteTraces.host = fs::path(file);
    }
    const int turns = std::max(1, std::getenv("TYPING_BENCH_TURNS") ? std::atoi(std::getenv("TYPING_BENCH_TURNS")) : 10);
    bool remoteMeasured = false;
    for (const auto& contender : contenders) {
        if (!only.empty() && contender.name != only) continue;
        if (!installed(contender.program)) {
            std::printf("%-16s not installed\n", contender.name.c_str());
            continue;
        }
        const pid_t pid = spawn(contender, work / (contender.name + ".log"));
        std::optional<xcb_window_t> window;
        const auto until = Clock::now() + 60s;
        while (!(window = display.windowOf(pid)) && Clock::now() < until) std::this_thread::sleep_for(100ms);
        if (!window) {
            std::printf("%-16s no window\n", contender.name.c_str());
        } else {
            Traces traces;
            if (contender.environment.count("VEXA_STAGE_TRACE")) traces.app = contender.environment.at("VEXA_STAGE_TRACE");
            if (remote && contender.name == "vexa") {
                reportInTurns(display, *window, traces, *remote, remoteTraces, keys, turns);
                remoteMeasured = true;
            } else {
                report(display, contender.name, *window, keys, traces);
            }
        }
        std::fflush(stdout);
        ::kill(-pid, SIGTERM);
        std::this_thread::sleep_for(300ms);
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (remote && !remoteMeasured) report(display, "vexa (remote)", *remote, keys, remoteTraces);
    sshd.reset();
    fs::remove_all(work);
    return 0;
}
