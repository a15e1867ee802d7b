// One computer of a guest connection sharing its screen, with control and sound, in its own process on the
// native engine (loopback only). The two exchange their descriptions through files in <folder>.
//   guest_screen_peer host <folder> <output> <x> <y> <width> <height>
//     shares the RandR output <output> of $DISPLAY (at x, y, width by height in root coordinates) with
//     control on, and keeps an X window of its own over it that prints what reaches it.
//   guest_screen_peer viewer <folder>
//     starts an Xvfb of its own and shows the host's screen in the real screen page.
// Words after those: "sound" gives the side a PulseAudio of its own; "no-share-audio" (host) stores
// "mac.screen.shareAudio" off; "no-server" (viewer) plays to a socket where no server listens.
// Each follows the commands the test appends to "<folder>/<role>.commands", one a line:
//   local-cursor          (host) the viewer draws the cursor: positions are sent instead
//   warp <x> <y>          (host) moves the host's pointer to root coordinates
//   saver on|off          (host) the screen saver blanks the displays, or lets them wake
//   control off|on        (host) the host's user switches control off or on
//   hold-other            (host) another input of the host holds Shift on the shared display
//   release-other         (host) and lets it go
//   tone <hz>             (host) pacat plays a tone into the host's output
//   excluded <hz>         (host) so does a process excluded from screen audio
//   own <hz>              (host) and so does the host's own process
//   audio on              (viewer) switches screen audio on
//   clipboard on          (viewer) switches clipboard sync on
//   copy <mime> <file>    xclip copies the file's bytes as <mime> on the side's display
//   paste <mime> <file>   xclip pastes <mime> from the side's display into the file
//   record <s> <hz>...    (viewer) records its output for s seconds, then prints each tone's power
//   click <ux> <uy>       (viewer) clicks the picture's unit point on the page with xdotool
//   key <name>            (viewer) presses the key on the page with xdotool
//   wake                  (viewer) clicks the page's wake button with xdotool
//   quit
// and prints what it sees, one line each:
//   connected
//   grant=<grant>|none        the host's grant, or the one announced to the viewer, as it changes
//   status=<text>|none        its remote-control status (the host's: or its error)
//   asleep=0|1                the shared display's sleep, as each side knows it
//   picture                   (viewer) the page shows the first picture, laid out where a click lands
//   clicked <x> <y> <button>  (host) a button press on its window, root coordinates
//   key <keycode>             (host) a key press on its window
//   cursor=<x>,<y>|hidden     (viewer) each cursor position the host sent
//   drawn=0|1                 (viewer) the page draws the host's cursor over the picture
//   sending-audio=0|1         (host) it sends its sound
//   audio=0|1 message=<text>|none   (viewer) its screen audio switch and message
//   power <hz> <power>        (viewer) of a recording
//   clipboard=0|1 clock=<n> message=<text>|none   clipboard sync running, its clock and last problem
//   done <command>            the command was carried out
#include <gtkmm.h>
#include <gtkmm/init.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "audio/screen_system_audio_capture.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "common/peer_fixture.h"
#include "guest/guest_connection_model.h"
#include "guest/outgoing_guests.h"
#include "platform/webrtc/engine_choice.h"
#include "platform/audio/audio_output.h"
#include "platform/audio/system_audio.h"
#include "platform/audio/testing/private_sound_server.h"
#include "platform/capture/testing/private_x_server.h"
#include "platform/displays/displays.h"
#include "screen/guest_screen_capture.h"
#include "screen/views/screen_stream_model.h"
#include "screen/views/screen_stream_view.h"
#include "settings/settings_keys.h"
#include "transport/transport.h"
#include "ui/testing/x11_driver.h"
#include "transport/engine_link.h"

using namespace vexa;
using namespace std::chrono_literals;
using Phase = guest::GuestConnectionModel::Phase;
namespace fs = std::filesystem;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string grantText(const std::optional<Uuid>& grant) { return grant ? grant->string() : "none"; }

// Written whole, then renamed, so the other side never reads half of it.
void leave(const fs::path& file, const std::string& text) {
    const auto partial = file.string() + ".partial";
    std::ofstream(partial) << text;
    fs::rename(partial, file);
}

std::optional<std::string> waitForFile(const fs::path& file, std::chrono::seconds limit) {
    if (!MainLoop::runUntil([&] { return fs::exists(file); }, limit)) return std::nullopt;
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace sound = platform::audio::testing;

// What the words after a side's arguments ask for.
struct Options {
    std::set<std::string> words;
    bool has(const std::string& word) const { return words.contains(word); }
};

// A side's sound: its own server when asked for, else none (the default server's, unused).
struct Sound {
    std::unique_ptr<sound::PrivateSoundServer> server;
    std::string playTo;  // where the viewer plays
    std::vector<pid_t> players;
};

// The side's settings: its model's and its page's, as the app's standard store is both.
std::shared_ptr<UserDefaults> sidePreferences;

std::shared_ptr<guest::GuestConnectionModel> makeModel(const Options& options, Sound& sound, bool host) {
    platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {"127.0.0.1"};
    guest::GuestConnectionModel::Environment environment;
    environment.preferences = sidePreferences = UserDefaults::inMemory();
    if (options.has("no-share-audio")) environment.preferences->set(settings::keys::shareAudio.key, false);
    environment.method = guest::GuestExchangeMethod::qr;
    if (options.has("sound")) {
        sound.server = sound::PrivateSoundServer::start(false);
        if (!sound.server) throw std::runtime_error("no sound server");
        sound.playTo = options.has("no-server") ? "unix:" + sound.server->folder() + "/no-server" : sound.server->address();
        if (host) environment.screen.systemAudio = platform::audio::makeSoundServerRecorder("vexa-host", sound.server->address());
        environment.screen.makeAudioEngine = [to = sound.playTo] {
            return platform::audio::makeSoundServerEngine("vexa-viewer", to);
        };
    }
    return guest::GuestConnectionModel::create(
        transport::Transport::create(transport::createEngineLink(platform::webrtc::Engine::native,
                                                                           configuration)),
        std::move(environment));
}

// The host's own process playing a tone into its server while it lives.
class OwnTone {
public:
    OwnTone(const std::string& server, double hertz) : engine_(platform::audio::makeSoundServerEngine("vexa-host", server)) {
        engine_->start({48000, 2});
        feeder_ = std::thread([this, hertz] {
            auto node = engine_->node();
            for (int i = 0; feeding_; ++i) {
                auto b = platform::audio::PcmBuffer::make({48000, 2}, 960);
                b.frameLength = 960;
                for (int c = 0; c < 2; ++c)
                    for (int f = 0; f < 960; ++f)
                        b.channel(c)[f] = 0.5f * float(std::sin(2 * M_PI * hertz * (i * 960 + f) / 48000.0));
                node->schedule(b, [this] { ++rendered_; });
                if (i == 0) node->play();
                while (feeding_ && i - rendered_ > 3) std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~OwnTone() {
        feeding_ = false;
        feeder_.join();
        engine_->stop();
    }

private:
    std::shared_ptr<platform::audio::AudioEngine> engine_;
    std::atomic<bool> feeding_ = true;
    std::atomic<int> rendered_ = 0;
    std::thread feeder_;
};

// What one side prints of the model as it changes.
struct Reports {
    bool first = true;
    std::optional<Uuid> grant;
    std::optional<std::string> status;
    bool asleep = false;
    void report(const std::optional<Uuid>& g, const std::optional<std::string>& s, bool a) {
        if (first || grant != g) say("grant=" + grantText(grant = g));
        if (first || status != s) say("status=" + (status = s).value_or("none"));
        if (first || asleep != a) say(std::string("asleep=") + ((asleep = a) ? "1" : "0"));
        first = false;
    }
};

// An X window of the host's own over the shared display, which prints the presses that reach it.
class HostWindow {
public:
    HostWindow(int x, int y, int width, int height) {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) throw std::runtime_error("no X connection");
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {screen->white_pixel, 1,
                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(c_, window_);
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        // What a window manager would announce: this window is the active one, and it is this process's.
        const std::uint32_t pid = std::uint32_t(getpid());
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                            &window_);
        xcb_flush(c_);
    }
    ~HostWindow() { xcb_disconnect(c_); }
    void poll() {
        while (auto* event = xcb_poll_for_event(c_)) {
            switch (event->response_type & 0x7f) {
                case XCB_BUTTON_PRESS: {
                    const auto* press = reinterpret_cast<xcb_button_press_event_t*>(event);
                    say("clicked " + std::to_string(press->root_x) + " " + std::to_string(press->root_y) + " " +
                        std::to_string(press->detail));
                    break;
                }
                case XCB_KEY_PRESS:
                    say("key " + std::to_string(reinterpret_cast<xcb_key_press_event_t*>(event)->detail));
                    break;
            }
            free(event);
        }
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return a;
    }
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
};

std::optional<std::uint32_t> displayNamed(const std::string& name) {
    for (const auto& display : platform::displays::availableDisplays())
        if (display.name == name) return platform::displays::onlineDisplayID(display.uuid.string());
    return std::nullopt;
}

// Copies and pastes on this side's display with xclip, as another program would. A paste may ask this
// very process for the clipboard, so its main loop runs meanwhile.
// xclip stays behind as the clipboard's owner until another program takes it: it gets no stream of ours,
// or the test's runner would wait for it.
void copyWithXclip(const std::string& mime, const std::string& file) {
    const char* argv[] = {"xclip", "-selection", "clipboard", "-t", mime.c_str(), "-i", file.c_str(), nullptr};
    int status = 0;
    const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status,
                      nullptr) ||
        !g_spawn_check_wait_status(status, nullptr))
        throw std::runtime_error("xclip could not copy");
}

// Takes the clipboard from whichever xclip still holds it, so that none outlives the run.
void releaseXclip() {
    gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()), "");
    MainLoop::runUntil([] { return false; }, 300ms);
}

void pasteWithXclip(const std::string& mime, const std::string& file) {
    const std::string script = "xclip -selection clipboard -o -t '" + mime + "' > '" + file + "' 2>/dev/null";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    GPid pid = 0;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid, nullptr))
        throw std::runtime_error("xclip could not start");
    // The watch may outlive a paste that timed out: it holds the flag with it.
    auto done = std::make_shared<bool>(false);
    g_child_watch_add(pid, [](GPid child, gint, gpointer data) {
        g_spawn_close_pid(child);
        auto* flag = static_cast<std::shared_ptr<bool>*>(data);
        **flag = true;
        delete flag;
    }, new std::shared_ptr<bool>(done));
    if (!MainLoop::runUntil([&] { return *done; }, 10s)) throw std::runtime_error("xclip did not paste");
}

// The clipboard line of a side, printed when it changes.
void reportClipboard(const guest::GuestConnectionModel& model, std::string& said) {
    const auto& sync = model.screen()->clipboard.clipboard;
    const auto line = std::string("clipboard=") + (sync && sync->active() ? "1" : "0") +
                      " clock=" + std::to_string(sync ? sync->clock() : 0) +
                      " message=" + model.screen()->clipboard.clipboardMessage.get().value_or("none");
    if (line != said) say(said = line);
}

// The clipboard commands both sides take; false for any other.
bool clipboardCommand(const std::string& verb, std::istringstream& words) {
    std::string mime, file;
    if (verb != "copy" && verb != "paste") return false;
    words >> mime >> file;
    if (verb == "copy") copyWithXclip(mime, file);
    else pasteWithXclip(mime, file);
    return true;
}

int host(const fs::path& folder, const std::string& output, int x, int y, int width, int height,
         const Options& options) {
    if (!gtk_init_check()) throw std::runtime_error("no display for GTK");
    HostWindow window(x, y, width, height);
    Sound sound;
    std::unique_ptr<OwnTone> own;
    auto model = makeModel(options, sound, true);
    model->beginSession(true, Clock::system()->now() + 300s, false);
    const auto offer = waitForFile(folder / "offer", 60s);
    if (!offer) throw std::runtime_error("no offer");
    model->phase.set(Phase::hostAnswer);
    leave(folder / "answer", runToCompletion(model->transport.get()->createSessionDescription(*offer, std::nullopt,
                                                                                           std::nullopt),
                                            30s));
    if (!MainLoop::runUntil([&] { return model->phase.get() == Phase::connected; }, 60s))
        throw std::runtime_error("not connected");
    say("connected");
    MainLoop::runUntil([&] { return model->screen()->control.inputChannelAvailable; }, 10s);
    const auto display = displayNamed(output);
    if (!display) throw std::runtime_error("no display " + output);
    model->screen()->startSharing(display, screen::GuestScreenCaptureEnvironment::live());
    if (!MainLoop::runUntil([&] { return model->screen()->media.isSharing.get(); }, 30s))
        throw std::runtime_error("not sharing: " + model->exchange.errorMessage.get().value_or(""));
    auto granting = spawn(model->screen()->refreshControlGrant(true));

    e2e::CommandFile commands(folder / "host.commands");
    Reports reports;
    std::shared_ptr<screen::GuestScreenInput> other;
    bool sendingAudio = false;
    std::string clipboardLine, preferenceLine;
    const auto holdOther = [&](std::vector<protocol::GuestInputFrame::Modifier> held) {
        if (!other) other = screen::GuestScreenInput::makeLive(UserDefaults::inMemory());
        if (!model->screen()->media.sharedDisplay || !other->applyGrant(*model->screen()->media.sharedDisplay))
            throw std::runtime_error("the other input has no display");
        using Kind = screen::GuestScreenInput::HandlingResult::Kind;
        if (other->handle(protocol::GuestInputFrame::holdingModifiers(std::move(held))).kind != Kind::applied)
            throw std::runtime_error("the other input was refused");
    };
    const auto end = Clock::system()->continuousNow() + 280s;
    while (Clock::system()->continuousNow() < end) {
        window.poll();
        for (const auto& command : commands.next()) {
            if (command == "quit") {
                for (const auto pid : sound.players) sound::endProcess(pid);
                releaseXclip();
                return 0;
            }
            std::istringstream words(command);
            std::string verb;
            words >> verb;
            if (verb == "local-cursor") {
                model->screen()->handleCursorEmbeddingRequest(false);
            } else if (verb == "warp") {
                int px = 0, py = 0;
                words >> px >> py;
                platform::capture::testing::warpPointer(px, py);
            } else if (verb == "control") {
                std::string on;
                words >> on;
                auto switching = model->screen()->refreshControlGrant(on == "on");
                runToCompletion(std::move(switching), 30s);
            } else if (verb == "hold-other") {
                holdOther({protocol::GuestInputFrame::Modifier::shift});
            } else if (verb == "release-other") {
                holdOther({});
            } else if (verb == "tone" || verb == "excluded" || verb == "own") {
                double hertz = 0;
                words >> hertz;
                if (!sound.server) throw std::runtime_error("no sound server");
                if (verb == "own") {
                    own = std::make_unique<OwnTone>(sound.server->address(), hertz);
                } else {
                    const auto pid = sound::playTone(sound.server->address(), hertz, 120, sound.server->folder());
                    if (pid <= 0) throw std::runtime_error("pacat did not start");
                    sound.players.push_back(pid);
                    if (verb == "excluded") audio::ScreenSystemAudioCapture::addExcludedProcess(pid);
                }
            } else if (clipboardCommand(verb, words)) {
            } else if (verb == "saver") {
                std::string on;
                words >> on;
                platform::capture::testing::forceScreenSaver(on == "on");
            } else {
                throw std::runtime_error("unknown command " + command);
            }
            say("done " + command);
        }
        if (model->phase.get() != Phase::connected) throw std::runtime_error("the viewer left");
        auto status = model->screen()->control.remoteControlStatus.get();
        if (!status) status = model->exchange.errorMessage.get();
        reports.report(model->screen()->control.controlGrant, status, model->screen()->media.isRemoteDisplayAsleep.get());
        reportClipboard(*model, clipboardLine);
        const bool sending = model->screen()->screenAudio().isSendingScreenAudio.get();
        if (sending != sendingAudio) say(std::string("sending-audio=") + ((sendingAudio = sending) ? "1" : "0"));
        const auto preference = "preference=" + model->screen()->media.videoPreference.get().wireValue();
        if (preference != preferenceLine) say(preferenceLine = preference);
        MainLoop::runUntil([] { return false; }, 20ms);
    }
    throw std::runtime_error("no quit command");
}

// Every cursor position the host sent, as it arrives.
class CursorEvents final : public transport::GuestChannelObserver {
public:
    void guestCursorPosition(const std::optional<transport::CursorPosition>& p) override {
        say(p ? "cursor=" + std::to_string(p->x) + "," + std::to_string(p->y) : "cursor=hidden");
    }
};

int viewer(const fs::path& folder, const Options& options) {
    auto server = platform::capture::testing::PrivateXServer::startXvfb(1280, 800);
    if (!server) throw std::runtime_error("no Xvfb");
    if (!gtk_init_check()) throw std::runtime_error("no display for GTK");
    Gtk::init_gtkmm_internals();
    Sound sound;
    auto model = makeModel(options, sound, false);
    auto cursor = std::make_shared<CursorEvents>();
    model->transport.get()->channels().observe(cursor);
    model->beginSession(false, Clock::system()->now() + 300s, false);
    leave(folder / "offer", runToCompletion(model->transport.get()->createSessionDescription(std::nullopt, std::nullopt,
                                                                                          std::nullopt),
                                           30s));
    model->phase.set(Phase::connecting);
    const auto answer = waitForFile(folder / "answer", 60s);
    if (!answer) throw std::runtime_error("no answer");
    runToCompletion(model->transport.get()->acceptAnswer(*answer), 30s);
    if (!MainLoop::runUntil([&] { return model->phase.get() == Phase::connected; }, 60s))
        throw std::runtime_error("not connected");
    say("connected");

    Gtk::Window window;
    window.set_default_size(960, 640);
    auto* page = Gtk::make_managed<screen::views::ScreenStreamView>(screen::views::ScreenStreamModel::of(model->screen()),
                                                                    sidePreferences,
                                                                    screen::views::ScreenStreamView::Options{});
    window.set_child(*page);
    window.present();

    e2e::CommandFile commands(folder / "viewer.commands");
    Reports reports;
    bool pictured = false;
    std::string audioLine, clipboardLine;
    bool drawnCursor = false;
    const auto end = Clock::system()->continuousNow() + 280s;
    while (Clock::system()->continuousNow() < end) {
        for (const auto& command : commands.next()) {
            if (command == "quit") {
                releaseXclip();
                model->stop();
                MainLoop::runUntil([] { return false; }, 200ms);
                return 0;
            }
            std::istringstream words(command);
            std::string verb;
            words >> verb;
            auto* surface = page->surface();
            if (verb == "audio" || verb == "clipboard" || clipboardCommand(verb, words)) {
                if (verb == "audio") model->screen()->screenAudio().setScreenAudioEnabled(true);
                if (verb == "clipboard") model->screen()->setClipboardEnabled(true);
                say("done " + command);
                continue;
            }
            if (verb == "record") {
                double seconds = 0;
                words >> seconds;
                if (!sound.server) throw std::runtime_error("no sound server");
                const auto heard = sound.server->folder() + "/heard.raw";
                const auto recorder = sound::recordOutput(sound.server->address(), heard, sound.server->folder());
                // A busy machine starts parec late: it records until it holds the seconds asked for, of
                // 48 kHz float stereo. Files grow without waking the main loop: a ticking timer looks again.
                const auto wanted = std::uintmax_t(seconds * 48000) * 2 * sizeof(float);
                MainTimer tick;
                tick.start(20ms, true, [] {});
                MainLoop::runUntil(
                    [&] {
                        std::error_code error;
                        const auto size = fs::file_size(heard, error);
                        return !error && size >= wanted;
                    },
                    20s);
                tick.stop();
                sound::endProcess(recorder);
                for (double hertz = 0; words >> hertz;) {
                    say("power " + std::to_string(int(hertz)) + " " + std::to_string(sound::tonePower(heard, hertz)));
                    // Each quarter second's, for a failure to show whether the sound stopped or came late.
                    std::string quarters = "quarters " + std::to_string(int(hertz));
                    for (const auto p : sound::tonePowers(heard, hertz)) quarters += " " + std::to_string(p);
                    say(quarters);
                }
                say("done " + command);
                continue;
            }
            if (verb == "minimum-fps") {
                // A step of the rate slider in the bar's quality popover, as the keyboard makes it.
                double fps = 0;
                words >> fps;
                auto* menu = dynamic_cast<Gtk::MenuButton*>(ui::testing::findMapped(&window, "screen.quality.menu"));
                if (!menu) throw std::runtime_error("no quality menu");
                menu->popup();
                auto* slider =
                    dynamic_cast<Gtk::Scale*>(ui::testing::findNamed(menu->get_popover(), "screen.quality.minimumFPS"));
                if (!slider) throw std::runtime_error("no rate slider");
                slider->set_value(fps);
                menu->popdown();
                say("done " + command);
                continue;
            }
            if (verb == "wake") {
                auto* button = ui::testing::findMapped(&window, "screen.wake");
                if (!button || !ui::testing::clickWithPointer(*button)) throw std::runtime_error("no wake button");
                say("done " + command);
                continue;
            }
            if (!surface) throw std::runtime_error("no picture to " + command);
            if (verb == "click") {
                double ux = 0, uy = 0;
                words >> ux >> uy;
                const auto frame = surface->viewport().imageFrame();
                const auto point =
                    ui::testing::pointIn(*surface, frame.x + ux * frame.width, frame.y + uy * frame.height);
                if (!point || !ui::testing::runCommand("xdotool " + ui::testing::pointerTo(*point) + " click 1"))
                    throw std::runtime_error("xdotool could not click");
            } else if (verb == "key") {
                std::string name, why;
                words >> name;
                if (!ui::testing::sendKey(GTK_WIDGET(window.gobj()), name, why)) throw std::runtime_error(why);
            } else {
                throw std::runtime_error("unknown command " + command);
            }
            say("done " + command);
        }
        if (model->phase.get() != Phase::connected) throw std::runtime_error("the host left");
        // A picture that arrived is laid out on a later frame: until then a click maps to no point of it.
        const auto* shown = page->surface();
        if (!pictured && model->screen()->media.receivedImage.get() && shown && shown->get_mapped() &&
            !shown->viewport().bounds.intersection(shown->viewport().imageFrame()).isEmpty()) {
            pictured = true;
            say("picture");
        }
        reports.report(model->screen()->control.controlGrant, model->screen()->control.remoteControlStatus.get(),
                       model->screen()->media.isRemoteDisplayAsleep.get());
        const auto& audio = model->screen()->screenAudio();
        const auto heard = std::string("audio=") + (audio.screenAudioEnabled.get() ? "1" : "0") +
                           " message=" + audio.screenAudioMessage.get().value_or("none");
        if (heard != audioLine) say(audioLine = heard);
        reportClipboard(*model, clipboardLine);
        const bool drawn = page->surface() && page->surface()->remoteCursorPoint();
        if (drawn != drawnCursor) say(std::string("drawn=") + ((drawnCursor = drawn) ? "1" : "0"));
        MainLoop::runUntil([] { return false; }, 20ms);
    }
    throw std::runtime_error("no quit command");
}

}  // namespace

int main(int argc, char** argv) {
    MainLoop::adoptCurrentThread();
    const std::string role = argc > 1 ? argv[1] : "";
    try {
        const auto words = [&](int from) {
            Options options;
            for (int i = from; i < argc; ++i) options.words.insert(argv[i]);
            return options;
        };
        if (role == "host" && argc >= 8)
            return host(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]), std::stoi(argv[6]),
                        std::stoi(argv[7]), words(8));
        if (role == "viewer" && argc >= 3) return viewer(argv[2], words(3));
        std::fprintf(stderr, "usage: guest_screen_peer host <folder> <output> <x> <y> <w> <h> | viewer <folder>\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "guest_screen_peer %s: %s\n", role.c_str(), e.what());
        return 1;
    }
}
