/*
 * Brings up a private D-Bus daemon and a gnome-keyring in a temporary folder, and locks the
 * keyring's default collection. The constructor works in a fixed order: folder, bus, keyring
 * (started unlocked), optional item, lock. A failed step leaves its name in the problem text, and
 * the object still destructs normally, so the destructor cleans up from whatever was started. The
 * waits for the bus and for the keyring share one deadline.
 */
#include "platform/keychain/testing/locked_keyring.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vexa::platform::keychain::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts `argv` with the environment plus `extra`; `input` goes to its standard input, which then closes.
pid_t start(std::vector<std::string> argv, const std::vector<std::string>& extra, const std::string& input = "") {
    // Going through a map leaves one entry per name, with those in `extra` replacing inherited
    // ones.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (const auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Splits at the first '=', so DBUS_SESSION_BUS_ADDRESS=unix:path=/x/bus keeps unix:path=/x/bus
    // as its value.
    for (const auto& entry : extra) env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    // Built before the fork: the parent has threads (the bus's), and a child that allocates can wait forever
    // for a lock one of them held.
    std::vector<char*> args, envp;
    // These pointers borrow from `argv` and `envText`, which must not change or go away before the
    // exec.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    // Close-on-exec drops the child's copy of the write end, without which it would never see its
    // input end. The copy that dup2 makes as descriptor 0 does not inherit the flag and survives
    // the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    // The child either becomes the program or leaves with 127, which `finish` hands back as a
    // failure. _exit skips the exit handlers and stdio buffers copied from the parent.
    if (pid == 0) {
        ::dup2(in[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    // The inputs passed here are a few bytes and fit in the pipe's buffer, so this does not wait
    // for the child to read.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    return pid;
}

// Waits for the process to end and gives its exit code; -1 stands for a failed start, a failed
// wait or death by a signal.
int finish(pid_t pid) {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The guard matters: kill with -1 would signal every process the user may signal, and with 0 the
// test's own process group. The wait reaps the child and means it is gone on return.
void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Calls a Secret Service method on the bus; false on any failure.
bool call(GDBusConnection* bus, const char* method, GVariant* parameters, GVariant** reply = nullptr) {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                   "org.freedesktop.Secret.Service", method, parameters, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) g_error_free(error);
    if (!result) return false;
    // On success the caller owns the reply and must unref it; on failure `reply` is left
    // untouched.
    if (reply) *reply = result;
    else g_variant_unref(result);
    return true;
}

// Opens a connection of its own rather than GLib's shared session bus, which would be the user's.
// Null on failure; otherwise the caller unrefs it.
GDBusConnection* connect(const std::string& address) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // With exit-on-close set, GLib would end the test process when this bus goes away.
    if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

// The bus daemon answers this itself, so asking does not start the service. A failed call counts
// as not owned, which lets the caller simply poll again.
bool nameHasOwner(GDBusConnection* bus, const char* name) {
    gboolean owned = FALSE;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

}  // namespace

LockedKeyring::LockedKeyring(const std::map<std::string, std::string>& item) {
    const char* runtime = g_get_user_runtime_dir();
    // mkdtemp replaces the X's in place, so after the call `pattern` holds the real folder name.
    std::string pattern = std::string(runtime) + "/locked-keyring.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        problem = "no folder";
        return;
    }
    // Set once the folder exists, since the destructor deletes whatever this names and skips an
    // empty one.
    root_ = pattern;
    for (const char* folder : {"home", "data", "runtime"}) fs::create_directories(fs::path(root_) / folder);
    fs::permissions(fs::path(root_) / "runtime", fs::perms::owner_all);
    const std::string socket = root_ + "/bus";  // as in busAddress()
    // The daemons' own home and runtime folder: a second gnome-keyring there would hand its password to
    // the first one instead of starting.
    auto env = environment();
    for (const char* folder : {"HOME=home", "XDG_DATA_HOME=data", "XDG_RUNTIME_DIR=runtime"}) {
        const std::string entry(folder);
        // HOME=home, for example, turns into HOME=, the root folder and /home.
        env.push_back(entry.substr(0, entry.find('=') + 1) + root_ + "/" + entry.substr(entry.find('=') + 1));
    }

    bus_ = start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket}, env);
    // One deadline for both waits: if the bus takes 5 s to appear, the keyring has 15 s left.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    GDBusConnection* bus = connect(busAddress());
    if (!bus) {
        problem = "no bus";
        return;
    }

    // --unlock reads the password from standard input up to its end, hence the input that closes
    // after "test".
    keyring_ = start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, "test");
    bool owned = false;
    while (!(owned = nameHasOwner(bus, "org.freedesktop.secrets")) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    GVariant* alias = nullptr;
    if (!owned || !call(bus, "ReadAlias", g_variant_new("(s)", "default"), &alias)) {
        problem = "no keyring";
    } else {
        const gchar* collection = nullptr;
        // "&o" borrows the path from `alias`, which therefore has to stay referenced until the
        // path has been copied into `paths`.
        g_variant_get(alias, "(&o)", &collection);
        if (!item.empty()) {
            // The item goes in while the collection is still unlocked; afterwards storing it would
            // itself ask for the prompt. secret-tool takes the attributes as name and value pairs
            // and the secret from standard input.
            std::vector<std::string> store{"secret-tool", "store", "--label=locked keyring test"};
            for (const auto& [name, value] : item) {
                store.push_back(name);
                store.push_back(value);
            }
            if (finish(start(store, env, "secret")) != 0) problem = "no item";
        }
        GVariant* paths[] = {g_variant_new_object_path(collection)};
        GVariant* lock = g_variant_new("(@ao)", g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, paths, 1));
        if (problem.empty() && !call(bus, "Lock", lock)) problem = "not locked";
        g_variant_unref(alias);
    }
    g_object_unref(bus);
}

// The keyring goes before the bus it is connected to, and the folder last, when neither daemon can
// still write there. The error_code overload keeps a failed removal from throwing out of the
// destructor.
LockedKeyring::~LockedKeyring() {
    stop(keyring_);
    stop(bus_);
    if (!root_.empty()) {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
}

std::string LockedKeyring::busAddress() const { return "unix:path=" + root_ + "/bus"; }

// Just the bus address: the separate home and runtime folders are added for the daemons in the
// constructor and do not reach programs run with this.
std::vector<std::string> LockedKeyring::environment() const { return {"DBUS_SESSION_BUS_ADDRESS=" + busAddress()}; }

// A snapshot of whether the prompter owns its name now, so a test has to poll it. An unreachable
// bus also gives false.
bool LockedKeyring::prompted() const {
    GDBusConnection* bus = connect(busAddress());
    if (!bus) return false;
    const bool up = nameHasOwner(bus, "org.gnome.keyring.SystemPrompter");
    g_object_unref(bus);
    return up;
}

}  // namespace vexa::platform::keychain::testing
