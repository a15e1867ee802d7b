/*
 * Stands in for the system's login service: a private bus daemon, a python-dbusmock process with
 * its logind template, and one client connection that drives it. start() points this process's
 * system bus address and session ID at the mock, and the destructor ends both processes and
 * deletes their folder. The remaining methods are blocking calls over that connection, which
 * change the session, send the sleep signal or read back the inhibitors held.
 */
#include "platform/capture/testing/logind_mock.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vexa::platform::capture::testing {

namespace {

// The two constants must agree: AddSession receives the ID, and setSessionActive then addresses
// the session's object by the path.
constexpr const char* sessionID = "vexatest";
constexpr const char* sessionPath = "/org/freedesktop/login1/session/vexatest";

// execv does not search PATH, so the first argument must be a full path. Exit status 126 means the
// log could not be set up, 127 that the program could not be run.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& log) {
    // Built before the fork: a child of a threaded process that allocates can wait forever for a lock.
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Up to 200 tries with 25 ms between them, so about 5 seconds plus the time the checks themselves
// take.
template <typename Check>
bool waitFor(Check check) {
    for (int i = 0; i < 200; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

}  // namespace

std::unique_ptr<LogindMock> LogindMock::start(bool sessionActive) {
    std::unique_ptr<LogindMock> mock(new LogindMock);
    const auto base = std::filesystem::path(g_get_user_runtime_dir());
    char pattern[] = "logind-mock-XXXXXX";
    const auto folder = base / pattern;
    std::string name = folder.string();
    if (!mkdtemp(name.data())) return nullptr;
    mock->folder_ = name;
    const auto socket = name + "/bus";
    const std::string address = "unix:path=" + socket;
    mock->bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
                       name + "/bus.log");
    if (!waitFor([&] { return std::filesystem::exists(socket); })) return nullptr;

    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        mock->hadAddress_ = true;
        mock->previousAddress_ = previous;
    }
    if (const char* previous = std::getenv("XDG_SESSION_ID")) {
        mock->hadSession_ = true;
        mock->previousSession_ = previous;
    }
    // Must precede the mock's spawn: execv passes this environment on, and --system makes the mock
    // use the bus that this address names.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    setenv("XDG_SESSION_ID", sessionID, 1);

    GError* error = nullptr;
    mock->connection_ =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (!mock->connection_) return nullptr;

    mock->mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, name + "/mock.log");
    // A running process is not enough: AddSession can be answered once the mock owns the login
    // service's name.
    const bool up = waitFor([&] {
        GVariant* reply = g_dbus_connection_call_sync(
            mock->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.login1"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
            nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned == TRUE;
    });
    if (!up) return nullptr;
    // The arguments are ID, seat, user ID, user name and active flag. They pass through C varargs,
    // so each must have exactly the type its format letter expects, hence the casts.
    if (!mock->call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession", "(ssusb)", sessionID, "seat0",
                    guint32(getuid()), "vexa", gboolean(sessionActive)))
        return nullptr;
    return mock;
}

LogindMock::~LogindMock() {
    if (connection_) g_object_unref(connection_);
    end(mock_);
    end(bus_);
    if (hadAddress_) setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_.c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (hadSession_) setenv("XDG_SESSION_ID", previousSession_.c_str(), 1);
    else unsetenv("XDG_SESSION_ID");
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// Builds the parameters from a GVariant format, which must be a tuple such as "(ssusb)". The call
// takes over the floating result, so it is not unreferenced here. An error reply or 5 seconds
// without an answer gives false.
bool LogindMock::call(const char* path, const char* interface, const char* method, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    GVariant* parameters = g_variant_new_va(format, nullptr, &arguments);
    va_end(arguments);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.login1", path, interface, method,
                                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) g_error_free(error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

// Goes through the mock's own control interface. The builder is passed by pointer and consumed by
// the "a{sv}" in the format. The result is dropped, so a failed update goes unreported.
void LogindMock::setSessionActive(bool active) {
    GVariantBuilder changes;
    g_variant_builder_init(&changes, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changes, "{sv}", "Active", g_variant_new_boolean(active));
    call(sessionPath, "org.freedesktop.DBus.Mock", "UpdateProperties", "(sa{sv})", "org.freedesktop.login1.Session",
         &changes);
}

// Logind sends this signal with true before sleeping and false after waking, so a full cycle takes
// two calls. "b" is the signal's signature, and "av" carries its one argument wrapped in a
// variant.
void LogindMock::prepareForSleep(bool starting) {
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&values, "v", g_variant_new_boolean(starting));
    call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal", "(sssav)",
         "org.freedesktop.login1.Manager", "PrepareForSleep", "b", &values);
}

// Each entry is {what, who, mode}, with the reason and the IDs left out. An empty list can also
// mean that the call failed.
std::vector<std::vector<std::string>> LogindMock::inhibitors() {
    std::vector<std::vector<std::string>> found;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "ListInhibitors", nullptr, G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return found;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    // The & formats borrow text from the reply, so the strings are copied into `found` before the
    // reply is released.
    while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
        found.push_back({what, who, mode});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
}

}  // namespace vexa::platform::capture::testing
