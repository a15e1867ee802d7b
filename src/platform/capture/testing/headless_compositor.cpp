/*
 * Builds a private desktop from four daemons started in order of need: the session bus, PipeWire,
 * its session manager and the compositor. The bus address, read from a pipe, goes into the
 * environment of the programs spawned after it, and socket files and bus names show when a daemon
 * can be used. Pids are kept in start order so that teardown can end them in reverse and then
 * delete the folder. A test client belongs to its own object instead, whose thread splits the
 * client's output into lines guarded by a mutex.
 */
#include "platform/capture/testing/headless_compositor.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vexa::platform::capture::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Until `ready`, or until `child` ends (reaped, and set to -1). The limit only ends a child that hangs:
// a loaded machine starts these daemons slowly.
bool waitUntilStarted(pid_t& child, const std::function<bool()>& ready) {
    const auto until = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < until) {
        if (ready()) return true;
        // waitpid gives 0 while the child runs and its pid once it has ended, which also reaps it.
        // Setting the caller's pid to -1 keeps the destructor from signalling a number the system
        // may have reused.
        if (waitpid(child, nullptr, WNOHANG) == child) {
            child = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// Asks the bus itself over a fresh connection. An unreachable bus, a failed call or no reply
// within 2 seconds counts as false, so waitUntilStarted can poll this while the daemons come up.
bool nameOwned(const std::string& address, const char* name) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

// At most the last four lines: with 10 lines the loop begins at index 6, with 3 at index 0. A log
// that cannot be opened gives an empty string.
std::string tailOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    for (std::size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

}  // namespace

// Keeps the pointer `name`, so its text must outlive the object, as a literal does. The old value
// is copied before setenv, which may invalidate what getenv returned; set-but-empty stays distinct
// from unset.
ScopedVariable::ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    setenv(name, value.c_str(), 1);
}

ScopedVariable::~ScopedVariable() {
    if (previous_)
        setenv(name_, previous_->c_str(), 1);
    else
        unsetenv(name_);
}

// Looks beside the running executable, whatever the working directory. If the link cannot be read,
// the result is the bare program name.
std::string patternClientPath() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "vexa-wayland-pattern-client").string();
}

// The order matters: once the program has ended and its end of the pipe is closed, the reader's
// read() returns 0 and join() can finish. The descriptor is closed last because the reader uses it
// until then.
WaylandClient::~WaylandClient() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) close(output_);
}

std::string WaylandClient::waitForLine(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    std::string found;
    // The predicate runs before the first sleep too, so a stored line returns at once and the
    // earliest match wins; clearLines() first if an old line must not count. `match` runs with
    // mutex_ held and must not call lines() or clearLines().
    changed_.wait_for(lock, wait, [&] {
        for (const auto& line : lines_)
            if (match(line)) {
                found = line;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<std::string> WaylandClient::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void WaylandClient::clearLines() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// Drops the variables that tie a program to the real desktop before adding the private ones, so
// that no name appears twice with two values.
std::vector<std::string> HeadlessCompositor::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
            name == "XDG_RUNTIME_DIR" || name == "PIPEWIRE_RUNTIME_DIR" || name == "XDG_CONFIG_HOME" ||
            name == "XDG_STATE_HOME" || name == "GDK_BACKEND" || name == "GSETTINGS_BACKEND" ||
            name == "GSK_RENDERER")
            continue;
        env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir_);
    env.push_back("PIPEWIRE_RUNTIME_DIR=" + runtimeDir_);
    env.push_back("XDG_CONFIG_HOME=" + runtimeDir_ + "/config");
    env.push_back("XDG_STATE_HOME=" + runtimeDir_ + "/state");
    env.push_back("GSETTINGS_BACKEND=keyfile");
    if (!busAddress_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);
    env.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
    env.push_back("GDK_BACKEND=wayland");
    // Shared-memory buffers: the compositor has no GPU to take the client's GL buffers.
    env.push_back("GSK_RENDERER=cairo");
    return env;
}

// Returns the child's pid, which the caller must reap, or -1 when fork fails; a failed exec shows
// later as exit status 127. With `output` at -1, standard output joins standard error in the log.
pid_t HeadlessCompositor::spawn(const std::vector<std::string>& argv, int output, const std::string& log,
                                const std::vector<std::string>& more) {
    auto env = environment();
    env.insert(env.end(), more.begin(), more.end());
    // Built before the fork: a child of a threaded process that allocates can wait forever for a lock.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that dies
    // Appending lets several clients share client.log. This descriptor closes at exec, but the
    // copies made by dup2 stay open, since dup2 does not carry close-on-exec over.
    const int logFD = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFD >= 0) dup2(logFD, 2);
    if (output >= 0) dup2(output, 1);
    else if (logFD >= 0) dup2(logFD, 1);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
}

// Once `c` exists, an early return destroys it, which ends the children started so far and deletes
// the folder. `why` therefore quotes the logs before returning.
std::unique_ptr<HeadlessCompositor> HeadlessCompositor::start(int width, int height, std::string& why,
                                                              const std::string& settings) {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    if (!base || !*base) {
        why = "XDG_RUNTIME_DIR is not set";
        return nullptr;
    }
    std::string pattern = std::string(base) + "/vexa-desktop-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        why = std::string("cannot make a runtime folder: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<HeadlessCompositor> c(new HeadlessCompositor);
    c->runtimeDir_ = pattern;
    mkdir((pattern + "/config").c_str(), 0700);
    mkdir((pattern + "/state").c_str(), 0700);
    // Settings of its own, without the clients' animations.
    std::filesystem::create_directories(pattern + "/config/glib-2.0/settings");
    // `settings` lands right after the interface group, so lines without a [group] header of their
    // own become part of that group.
    std::ofstream(pattern + "/config/glib-2.0/settings/keyfile")
        << "[org/gnome/desktop/interface]\nenable-animations=false\n" << settings;

    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter"}) {
        const std::string found = "command -v " + std::string(program) + " >/dev/null 2>&1";
        if (std::system(found.c_str()) != 0) {
            why = std::string(program) + " is not installed";
            return nullptr;
        }
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why = "no pipe";
        return nullptr;
    }
    {
        const std::string busArgument = "--address=unix:path=" + c->runtimeDir_ + "/bus";
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The daemon prints its address to descriptor 3, which must stay open across exec.
            // dup2 clears close-on-exec on the copy, so ends 5 and 6 put a copy of 6 at 3. But
            // dup2(3, 3) changes nothing, so there the flag is cleared by hand.
            if (fds[1] == 3)
                fcntl(3, F_SETFD, 0);
            else
                dup2(fds[1], 3);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3",
                   busArgument.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        c->children_.push_back(pid);
    }
    // Must come before the read: while this process held a write end, a daemon that died would not
    // end the stream and the loop would block. Now its death without output gives an empty
    // address.
    close(fds[1]);
    std::string address;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') address += ch;
    close(fds[0]);
    if (address.empty()) {
        why = "the session bus did not start";
        return nullptr;
    }
    c->busAddress_ = address;

    const std::string& dir = c->runtimeDir_;
    c->children_.push_back(c->spawn({"pipewire"}, -1, dir + "/pipewire.log"));
    // back() is passed by reference so that a reaped child is marked in children_ itself. The wait
    // ends before the next push_back, which may move the elements.
    if (!waitUntilStarted(c->children_.back(), [&] { return std::filesystem::exists(dir + "/pipewire-0"); })) {
        why = "PipeWire did not start: " + tailOf(dir + "/pipewire.log");
        return nullptr;
    }
    c->children_.push_back(c->spawn({"wireplumber"}, -1, dir + "/wireplumber.log"));
    const std::string monitor = std::to_string(width) + "x" + std::to_string(height);
    c->children_.push_back(c->spawn({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", monitor,
                                     "--wayland-display", c->waylandDisplay_},
                                    -1, dir + "/mutter.log",
                                    // A window shows at once where it is placed. The compositor's own
                                    // animations ignore the desktop's setting, and a window's map animation
                                    // can stop short of its last frame, the window left scaled down until
                                    // something else redraws the screen.
                                    {"MUTTER_DEBUG_DISABLE_ANIMATIONS=1"}));
    // The two bus names and the Wayland socket can appear at different moments, so the wait asks
    // for all three together.
    if (!waitUntilStarted(c->children_.back(), [&] {
            return nameOwned(address, "org.gnome.Mutter.ScreenCast") &&
                   nameOwned(address, "org.gnome.Mutter.RemoteDesktop") &&
                   std::filesystem::exists(dir + "/" + c->waylandDisplay_);
        })) {
        why = "the compositor did not start: " + tailOf(dir + "/mutter.log");
        return nullptr;
    }
    c->compositor_ = c->children_.back();
    // This process's PipeWire clients (the recorder's stream) reach the private daemon.
    if (const char* old = std::getenv("PIPEWIRE_RUNTIME_DIR")) {
        c->previousPipeWireDir_ = old;
        c->hadPipeWireDir_ = true;
    }
    setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
    return c;
}

// The compositor ends before the daemons it uses and the bus goes last, each one reaped before the
// next is signalled. The folder is deleted after that.
HeadlessCompositor::~HeadlessCompositor() {
    if (hadPipeWireDir_)
        setenv("PIPEWIRE_RUNTIME_DIR", previousPipeWireDir_.c_str(), 1);
    else
        unsetenv("PIPEWIRE_RUNTIME_DIR");
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        if (*it <= 0) continue;
        kill(*it, SIGTERM);
        waitpid(*it, nullptr, 0);
    }
    std::error_code error;
    if (!runtimeDir_.empty()) std::filesystem::remove_all(runtimeDir_, error);
}

bool HeadlessCompositor::setMonitorScale(double scale) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        busAddress_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    constexpr const char* service = "org.gnome.Mutter.DisplayConfig";
    constexpr const char* path = "/org/gnome/Mutter/DisplayConfig";
    GVariant* state = g_dbus_connection_call_sync(
        bus, service, path, service, "GetCurrentState", nullptr,
        G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    bool applied = false;
    if (state) {
        // The serial identifies the state just read and is sent back with the change, so the
        // compositor can refuse one based on an outdated layout.
        guint32 serial = 0;
        GVariantIter* monitors = nullptr;
        g_variant_get(state, "(ua((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", &serial, &monitors,
                      nullptr, nullptr);
        const gchar* connector = nullptr;
        GVariantIter* modes = nullptr;
        std::string chosenConnector, chosenMode;
        if (g_variant_iter_next(monitors, "((&ssss)a(siiddada{sv})@a{sv})", &connector, nullptr, nullptr, nullptr,
                                &modes, nullptr)) {
            chosenConnector = connector;
            const gchar* id = nullptr;
            GVariant* properties = nullptr;
            // g_variant_iter_loop releases the previous round's `properties` itself: the body must
            // not unref it, and leaving the loop early would leak it.
            while (g_variant_iter_loop(modes, "(&siiddad@a{sv})", &id, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       &properties)) {
                gboolean current = FALSE;
                if (g_variant_lookup(properties, "is-current", "b", &current) && current) chosenMode = id;
            }
            g_variant_iter_free(modes);
        }
        g_variant_iter_free(monitors);
        g_variant_unref(state);
        if (!chosenMode.empty()) {
            GVariantBuilder members;
            g_variant_builder_init(&members, G_VARIANT_TYPE("a(ssa{sv})"));
            g_variant_builder_add(&members, "(ss@a{sv})", chosenConnector.c_str(), chosenMode.c_str(),
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
            GVariantBuilder logical;
            g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
            // One logical monitor at 0,0 with transform 0, marked primary and holding the first
            // monitor in its current mode; just the scale comes from the caller.
            g_variant_builder_add(&logical, "(iidub@a(ssa{sv}))", 0, 0, scale, 0u, TRUE,
                                  g_variant_builder_end(&members));
            // Method 1: temporary, as a person trying a scale would.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, service, path, service, "ApplyMonitorsConfig",
                g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, 1u, g_variant_builder_end(&logical),
                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            applied = reply != nullptr;
            if (reply) g_variant_unref(reply);
        }
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return applied;
}

// SIGKILL leaves the compositor no chance to tidy up, while the bus and PipeWire run on. The pid
// is reaped and taken out of children_ so the destructor does not signal it again.
void HeadlessCompositor::stopCompositor() {
    if (compositor_ <= 0) return;
    kill(compositor_, SIGKILL);
    waitpid(compositor_, nullptr, 0);
    std::erase(children_, compositor_);
    compositor_ = -1;
}

std::unique_ptr<WaylandClient> HeadlessCompositor::launch(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    std::unique_ptr<WaylandClient> client(new WaylandClient);
    client->pid_ = spawn(argv, fds[1], runtimeDir_ + "/client.log");
    // If this process kept a write end, the reader would not see end of file and ~WaylandClient
    // would hang in join().
    close(fds[1]);
    client->output_ = fds[0];
    if (client->pid_ < 0) return nullptr;
    // The raw pointer stays good: moving the unique_ptr does not move the client, and the
    // destructor joins the thread before the members go.
    client->reader_ = std::thread([c = client.get()] {
        std::string line;
        char buffer[512];
        while (true) {
            const ssize_t n = read(c->output_, buffer, sizeof(buffer));
            if (n <= 0) break;
            // A read can stop inside a line, so `line` carries the rest over: "ab" and then "c\nd"
            // stores "abc" and keeps "d". Text without a closing newline is not stored.
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    continue;
                }
                {
                    std::lock_guard lock(c->mutex_);
                    c->lines_.push_back(line);
                }
                c->changed_.notify_all();
                line.clear();
            }
        }
    });
    return client;
}

}  // namespace vexa::platform::capture::testing
