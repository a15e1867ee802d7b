// The daemon as a program: a private system bus with the project's policy, a logind stand-in with one
// user session on seat0, callers as other users through setpriv.
#include "base/testing/build_tree.h"
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lid-power/logind.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string daemonPath = ::vexa::testing::binaryDir() + "/bin/vexa-lid-power";
const std::string clientPath = ::vexa::testing::binaryDir() + "/tests/vexa-lid-power-test-client";
const std::string leasePath = ::vexa::testing::binaryDir() + "/tests/vexa-lid-power-lease-probe";

// The command prefix that runs a program as `uid`, still able to read the build tree: a clone in a private
// folder (mktemp -d) is closed to other users, and the sanitizer build's programs load their libraries
// from it.
std::vector<std::string> asUser(uid_t uid) {
    const std::string id = std::to_string(uid);
    // The capability is made inheritable as well as ambient because the kernel admits to the
    // ambient set only what is already inheritable. Ambient capabilities then survive the exec of
    // an ordinary program under a uid other than root.
    return {"/usr/bin/setpriv",           "--reuid=" + id, "--regid=" + id, "--clear-groups",
            "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"};
}
const std::string policyPath = ::vexa::testing::sourceDir() + "/resources/dbus-1/system.d/dev.quenmor.vexa.LidPower.conf";

// Checks every 20 ms, and once more after the deadline, so a condition that came true during the
// last sleep still counts.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A plain handle on a child process. It has no destructor and copies share the same pid and
// descriptors, so whoever keeps it must call stop(). A pid of -1 means there is nothing to signal
// or reap.
struct Process {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buffered;

    // argv[0] must be a full path, since execve does not search PATH. Entries in `env` replace
    // inherited ones of the same name. With `piped` the child's stdin and stdout are connected to
    // `in` and `out`; otherwise both go to /dev/null.
    static Process start(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool piped,
                         const std::string& errorLog = "/dev/null") {
        int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
        // Close-on-exec keeps these ends out of children started later. A leaked copy would hold a
        // pipe open after its owner closed it, and the reader would not see the end. The dup2
        // copies in the child do not inherit the flag.
        if (piped && (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)) return {};
        // Built before the fork: a child of a threaded process that allocates can wait forever for a lock.
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (const auto eq = entry.find('='); eq != std::string::npos) merged[entry.substr(0, eq)] = entry;
        }
        // Keyed by name, so a DBUS_SYSTEM_BUS_ADDRESS in the developer's environment gives way to
        // the private bus's address.
        for (const auto& e : env) merged[e.substr(0, e.find('='))] = e;
        std::vector<char*> args, envp;
        // The pointers borrow from `argv` and `merged`, which must stay unchanged until the child
        // has called execve.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& [name, entry] : merged) envp.push_back(entry.data());
        envp.push_back(nullptr);
        Process p;
        p.pid = fork();
        if (p.pid == 0) {
            if (piped) {
                dup2(inPipe[0], 0);
                dup2(outPipe[1], 1);
            } else {
                int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
            }
            // Opened for appending, so several daemons started in one test add to the same log.
            int err = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(err, 2);
            execve(args[0], args.data(), envp.data());
            // _exit skips the exit handlers and stdio buffers copied from the test process, which
            // would otherwise print its pending output a second time. 127 is what a shell reports
            // for a program it cannot find.
            _exit(127);
        }
        if (piped) {
            // The parent must drop the child's ends, or reading `out` would not report the end of
            // the stream when the child dies.
            close(inPipe[0]);
            close(outPipe[1]);
            p.in = inPipe[1];
            p.out = outPipe[0];
        }
        return p;
    }
    // Returns the next line without its newline, or nothing on a time-out, a closed pipe or a read
    // error. Bytes after the newline are kept: if "status pending\nstatus held\n" arrives in one
    // read, the first call returns "status pending" and the second finds its line in `buffered`
    // without polling.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (const auto nl = buffered.find('\n'); nl != std::string::npos) {
                std::string line = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return line;
            }
            // Worked out anew on every pass, so output arriving in pieces does not extend the
            // deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{out, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[256];
            const ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // False when the child has gone: SetUp ignores SIGPIPE, so the write fails with an error
    // instead of ending the test program.
    bool tell(const std::string& command) {
        const std::string line = command + "\n";
        return write(in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // Failures come back as text, so that a comparison with the expected answer prints what went
    // wrong.
    std::string ask(const std::string& command) {
        if (!tell(command)) return "write failed";
        return readLine().value_or("no answer");
    }
    // The exit status, or -1 when it has not exited within `timeout`; -2 when killed by a signal.
    int wait(std::chrono::milliseconds timeout = 15s) {
        int status = 0;
        if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) return -1;
        // Once reaped, the pid may be given to another process, so it is forgotten here and kill()
        // and stop() leave it alone.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    void kill(int signal) {
        // The test on pid matters: kill with -1 would signal every process the caller is allowed
        // to signal, and for root that is nearly the whole system.
        if (pid > 0) ::kill(pid, signal);
    }
    // Can be called again, since each handle is reset after use. SIGKILL also ends a child that
    // SIGSTOP has suspended, so a test may leave one in that state.
    void stop() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        in = out = -1;
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// Gives every test its own directory, bus, logind mock and journal place, so nothing carries over
// between tests. The daemon refuses to start without root and is mostly started here without a
// change of user, so the tests need to run as root.
class LidPowerServiceTest : public ::testing::Test {
protected:
    // Each step depends on the one before it: the configuration and service file must exist when
    // the bus starts, the connection needs the bus, and the session can be added only once the
    // logind mock answers.
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // a caller that died must fail the test, not end it
        char pattern[] = "/tmp/vexa-lid-service.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // mkdtemp creates the directory with mode 0700, and callers running as other users have to
        // reach the bus socket inside it.
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        fs::create_directories(root_ + "/services");
        fs::create_directories(root_ + "/state");
        ASSERT_EQ(chmod((root_ + "/state").c_str(), 0755), 0);
        address_ = "unix:path=" + root_ + "/bus.sock";
        // The rules written here are broad, so that a refusal comes from the project's policy or
        // from the daemon. That policy is included last because a later matching rule overrides an
        // earlier one in the same context.
        std::ofstream(root_ + "/bus.conf")
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << address_
            << R"(</listen>
  <servicedir>)"
            << root_ << R"(/services</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/><allow receive_sender="*"/>
    <allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
  </policy>
  <policy user="root"><allow own="*"/></policy>
  <include>)"
            << policyPath << R"(</include>
</busconfig>
)";
        // Lets the bus start the daemon on the first call to its name. The variables are set
        // through env because such a daemon is started by the bus and does not get the environment
        // that busEnv() supplies.
        std::ofstream(root_ + "/services/dev.quenmor.vexa.LidPower.service")
            << "[D-BUS Service]\nName=dev.quenmor.vexa.LidPower\nUser=root\nExec=/usr/bin/env DBUS_SYSTEM_BUS_ADDRESS="
            << address_ << " STATE_DIRECTORY=" << journal() << " " << daemonPath << "\n";
        bus_ =
            Process::start({"/usr/bin/dbus-daemon", "--config-file=" + root_ + "/bus.conf", "--nofork", "--nopidfile"},
                           {}, false, root_ + "/bus.log");
        ASSERT_TRUE(waitFor([&] { return fs::exists(root_ + "/bus.sock"); }));
        // The socket's file appears when the bus binds it, a moment before it listens.
        GError* error = nullptr;
        ASSERT_TRUE(waitFor([&] {
            // GLib requires a null error at the start of each call, so the one from the previous
            // attempt is released first.
            g_clear_error(&error);
            // The message bus flag makes GDBus say hello and obtain a unique name; without that
            // the bus would not route the later calls.
            connection_ = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            return connection_ != nullptr;
        })) << (error ? error->message : "");
        g_clear_error(&error);
        startLogind();
        // The starting point of the tests: uid 1000 has the active session on seat0, and client()
        // uses that same uid by default.
        ASSERT_TRUE(call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                         g_variant_new("(ssusb)", "c1", "seat0", 1000u, "alice", TRUE)));
    }
    void TearDown() override {
        // The daemons and the logind mock end before the callers and the connection, and the bus
        // goes after them all.
        for (auto* p : {&daemon_, &second_, &logind_}) p->stop();
        for (auto& c : clients_) c.stop();
        if (connection_) g_object_unref(connection_);
        // An activated daemon is a child of the bus: end it through its name's owner before the bus goes.
        bus_.stop();
        // This daemon is not a child of the test, so it can be signalled but not waited for.
        if (const auto pid = activatedPid_) ::kill(*pid, SIGKILL);
        fs::remove_all(root_);
    }

    std::string journal() const { return root_ + "/state/vexa-lid-power"; }
    std::string marker() const { return journal() + "/restore-sleep"; }
    // Examines the entry itself rather than what a link points to, so a planted symlink counts as
    // a marker whatever its target is.
    bool markerExists() const { return fs::exists(fs::symlink_status(marker())); }
    std::string daemonLog() const {
        std::ifstream in(root_ + "/daemon.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> busEnv() const {
        return {"DBUS_SYSTEM_BUS_ADDRESS=" + address_, "STATE_DIRECTORY=" + journal()};
    }

    void startLogind() {
        logind_ = Process::start({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                                 {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, false, root_ + "/logind.log");
        // A running process is not enough; calls can be answered only once the mock owns its name.
        ASSERT_TRUE(waitFor([&] { return hasOwner("org.freedesktop.login1"); }));
    }
    bool hasOwner(const char* name) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", name));
        if (!reply) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }
    // Returns a reply the caller must unref, or null on any error, whose text is dropped.
    // Auto-start is off so that a question from the test does not itself launch a service.
    GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path, interface, method, parameters,
                                                      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
        if (error) g_error_free(error);
        return reply;
    }
    // A failed ASSERT returns from this helper only; the test is marked as failed but carries on.
    void setProperty(const char* path, const char* interface, const char* name, GVariant* value) {
        GVariant* reply = call("org.freedesktop.login1", path, "org.freedesktop.DBus.Properties", "Set",
                               g_variant_new("(ssv)", interface, name, value));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }
    // who of every listed logind inhibitor
    std::vector<std::string> inhibitors() {
        std::vector<std::string> who;
        GVariant* reply = call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "ListInhibitors", nullptr);
        // A name no real entry has, so that comparing the whole list fails when logind did not
        // answer, instead of seeing an empty list.
        if (!reply) return {"<logind gone>"};
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(ssssuu))", &iter);
        const char *what, *name, *why, *mode;
        guint32 uid, pid;
        while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &name, &why, &mode, &uid, &pid)) who.push_back(name);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return who;
    }
    std::vector<std::string> ours() { return ourOf(inhibitors()); }
    // Duplicates are kept, so the size shows whether the daemon took more than one inhibitor.
    static std::vector<std::string> ourOf(const std::vector<std::string>& all) {
        std::vector<std::string> mine;
        for (const auto& w : all)
            if (w == "vexa-lid-power") mine.push_back(w);
        return mine;
    }

    // `prefix` comes before the program, as with asUser(1000), which makes setpriv the process
    // that is started. Returns without waiting, so it also suits daemons that are expected to
    // exit.
    Process startDaemon(const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(daemonPath);
        return Process::start(argv, busEnv(), false, root_ + "/daemon.log");
    }
    void runDaemon() {
        daemon_ = startDaemon();
        // The daemon requests its name after its start-up work, so when this succeeds, any restore
        // from an earlier run has already been attempted.
        ASSERT_TRUE(waitFor([&] { return hasOwner("dev.quenmor.vexa.LidPower"); })) << daemonLog();
    }
    // The pid of the process that owns the daemon's name now, or none.
    std::optional<pid_t> daemonPid() {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", "dev.quenmor.vexa.LidPower"));
        if (!reply) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    }
    // Starts a caller and waits for its greeting, so that commands are sent only to a client that
    // is ready. uid 0 runs the program directly, without setpriv. The check is an EXPECT because
    // gtest's ASSERT macros need a function that returns void.
    Process& client(uid_t uid = 1000, const std::string& program = clientPath) {
        std::vector<std::string> argv = uid != 0 ? asUser(uid) : std::vector<std::string>{};
        argv.push_back(program);
        clients_.push_back(Process::start(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, true));
        auto& c = clients_.back();
        const auto ready = c.readLine(10s);
        EXPECT_TRUE(ready && ready->starts_with("ready")) << ready.value_or("no greeting");
        return c;
    }

    std::string root_, address_;
    Process bus_, logind_, daemon_, second_;
    std::deque<Process> clients_;  // callers keep their place as others join
    GDBusConnection* connection_ = nullptr;
    // Set by the tests in which the bus started the daemon, because daemon_ does not know about
    // that process.
    std::optional<pid_t> activatedPid_;
};

// Both callers have the same uid, which shows that a hold belongs to the connection and not to the
// user: the death of one leaves the other's hold in place.
TEST_F(LidPowerServiceTest, HoldsBelongToConnectionsAndEndWithTheLast) {
    runDaemon();
    auto& first = client();
    auto& second = client();
    EXPECT_EQ(first.ask("hold"), "true");
    EXPECT_EQ(second.ask("hold"), "true");
    EXPECT_EQ(ours().size(), 1u) << "one inhibitor however many hold";
    EXPECT_TRUE(markerExists());

    first.kill(SIGKILL);
    EXPECT_EQ(first.wait(), -2);
    // A fixed pause, because the expected outcome is that nothing changes and there is no event to
    // wait for.
    std::this_thread::sleep_for(300ms);  // let the daemon see the name leave
    EXPECT_EQ(ours().size(), 1u) << "the other connection still holds";
    EXPECT_TRUE(markerExists());

    EXPECT_EQ(second.ask("release"), "true");
    // logind removes the entry only after noticing the closed descriptor, so this is polled.
    EXPECT_TRUE(waitFor([&] { return ours().empty(); }));
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(second.ask("hold"), "true") << "the same connection may hold again";
    EXPECT_EQ(second.ask("release"), "true");
}

TEST_F(LidPowerServiceTest, RefusesCallersOtherThanTheConsoleUser) {
    runDaemon();
    struct Case {
        const char* name;
        uid_t uid;
        std::function<void()> seat;
    };
    // The seat changes add up, since the cases share one logind. The first two run with the seat
    // untouched, the third turns the session into a greeter, and the fourth empties the seat;
    // seat0ActiveUser returns there before it reads the class.
    const Case cases[] = {
        {"root", 0, [] {}},
        {"another user", 65534, [] {}},  // a uid the bus knows: it drops peers it cannot look up
        {"the login window at the console", 1000,
         [this] {
             setProperty("/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "Class",
                         g_variant_new_string("greeter"));
         }},
        {"nobody active on seat0", 1000,
         [this] {
             // The path "/" is how logind reports a seat with no active session. seat0ActiveUser
             // then returns nothing and gives no reason, and isConsoleUser supplies "nobody is
             // active on seat0".
             setProperty("/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat", "ActiveSession",
                         g_variant_new("(so)", "", "/"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.seat();
        auto& caller = client(c.uid);
        // The daemon's `refused` reply reaches the caller as a D-Bus error, which the client
        // prints by name; a plain "false" would be a different outcome.
        EXPECT_EQ(caller.ask("hold"), "error org.freedesktop.DBus.Error.AccessDenied");
        EXPECT_TRUE(ours().empty());
        EXPECT_FALSE(markerExists());
    }
    EXPECT_NE(daemonLog().find("refused"), std::string::npos) << "each refusal leaves a line";
}

TEST_F(LidPowerServiceTest, AHoldAfterTheSeatChangedHandsIsRefusedButAReleaseWorks) {
    runDaemon();
    auto& alice = client();
    ASSERT_EQ(alice.ask("hold"), "true");
    // Bob's session becomes the active one on seat0, so alice, connected as uid 1000, no longer
    // matches the seat's uid of 1001.
    ASSERT_TRUE(call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                     g_variant_new("(ssusb)", "c2", "seat0", 1001u, "bob", TRUE)));
    // A "false" and not an AccessDenied error. The hold taken earlier is untouched, so one
    // inhibitor remains until she releases it, and the release needs no seat.
    EXPECT_EQ(alice.ask("hold"), "false");
    EXPECT_EQ(ours().size(), 1u);
    EXPECT_EQ(alice.ask("release"), "true");
    EXPECT_TRUE(waitFor([&] { return ours().empty(); }));
    EXPECT_FALSE(markerExists());
}

TEST_F(LidPowerServiceTest, AForeignInhibitorTakenFirstChangesNothing) {
    runDaemon();
    auto& desktop = client();
    // Puts an entry with the name "desktop" in logind's list. readDisabled compares names, so the
    // daemon must still see sleep as not yet disabled by itself.
    ASSERT_EQ(desktop.ask("inhibit desktop"), "ok");
    auto& alice = client();
    EXPECT_EQ(alice.ask("hold"), "true");
    EXPECT_EQ(ours().size(), 1u) << "ours is taken beside the desktop's";
    EXPECT_TRUE(markerExists());
    EXPECT_EQ(alice.ask("release"), "true");
    EXPECT_TRUE(waitFor([&] { return ours().empty(); }));
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(inhibitors(), std::vector<std::string>{"desktop"}) << "the desktop's inhibitor is left alone";
}

// Covers both exit codes of a SIGTERM during a hold: 0 when sleep was restored, 1 when it could
// not be.
TEST_F(LidPowerServiceTest, TerminationRestoresAndSaysWhetherItCould) {
    struct Case {
        const char* name;
        bool logindGone;
        int status;
    };
    const Case cases[] = {{"logind answers", false, 0}, {"logind is gone", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts logind again if an earlier case removed it, so the cases do not depend on their
        // order.
        if (!hasOwner("org.freedesktop.login1")) startLogind();
        runDaemon();
        auto& alice = client();
        ASSERT_EQ(alice.ask("hold"), "true");
        if (c.logindGone) {
            logind_.stop();
            // Waits until the bus has noticed the loss, so that the daemon's restore meets a
            // missing service and not one that is still going away.
            ASSERT_TRUE(waitFor([&] { return !hasOwner("org.freedesktop.login1"); }));
        }
        daemon_.kill(SIGTERM);
        EXPECT_EQ(daemon_.wait(), c.status) << daemonLog();
        EXPECT_EQ(markerExists(), c.logindGone) << "the marker stays for the next start when the restore failed";
        if (!c.logindGone) {
            EXPECT_TRUE(ours().empty());
        }
        // The caller and any marker left by the failed restore are removed, so the next case
        // begins without a hold.
        alice.stop();
        fs::remove(marker());
    }
}

TEST_F(LidPowerServiceTest, AKilledDaemonIsUndoneByTheNextStartBeforeItServes) {
    runDaemon();
    auto& alice = client();
    ASSERT_EQ(alice.ask("hold"), "true");
    // SIGKILL gives the daemon no chance to clean up. The kernel closes its descriptor, which ends
    // the inhibitor, but the marker file stays behind for the next start to find.
    daemon_.kill(SIGKILL);
    EXPECT_EQ(daemon_.wait(), -2);
    EXPECT_TRUE(markerExists());
    EXPECT_TRUE(waitFor([&] { return ours().empty(); })) << "the inhibitor ends with its process";

    runDaemon();
    EXPECT_FALSE(markerExists()) << "restored before the name was taken";
    auto& again = client();
    EXPECT_EQ(again.ask("hold"), "true");
    EXPECT_EQ(again.ask("release"), "true");
}

// All three cases must exit with 75, the value of EX_TEMPFAIL. The first stops at the uid check,
// before the journal is looked at; the second has a directory open to other users; the third
// competes with a daemon that is already running.
TEST_F(LidPowerServiceTest, StartsOnlyAsRootOnASoundUnlockedJournal) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> prefix;
    };
    const Case cases[] = {
        {"not root", [] {}, asUser(1000)},
        {"journal mode 0755", [this] { fs::create_directory(journal()), chmod(journal().c_str(), 0755); }, {}},
        {"second instance", [this] { runDaemon(); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        second_ = startDaemon(c.prefix);
        EXPECT_EQ(second_.wait(), 75);
        // Does nothing in the cases that started no first daemon. It comes before the removal so
        // that the running daemon does not lose its directory while it is alive.
        daemon_.stop();
        fs::remove_all(journal());
    }
}

// Unlike a bad journal directory, a bad marker does not stop the daemon from starting: it takes
// its name but answers every hold with "false", and on SIGTERM it exits with 1.
TEST_F(LidPowerServiceTest, AMarkerFailingItsChecksRefusesHolds) {
    struct Case {
        const char* name;
        std::function<void(const std::string& marker)> plant;
    };
    // Each case breaks one property and leaves the others in order: the file with content has mode
    // 0600, for example, so a refusal can be traced to the single thing that was changed.
    const Case cases[] = {
        {"content",
         [](auto& m) {
             std::ofstream(m) << "x";
             chmod(m.c_str(), 0600);
         }},
        {"mode 0644",
         [](auto& m) {
             std::ofstream(m).close();
             chmod(m.c_str(), 0644);
         }},
        {"a symlink", [](auto& m) { (void)!symlink("/dev/null", m.c_str()); }},
        {"another owner",
         [](auto& m) {
             std::ofstream(m).close();
             chmod(m.c_str(), 0600), (void)!chown(m.c_str(), 1000, 1000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(journal());
        // The directory must pass its own check, or the daemon would exit with 75 before it looked
        // at the marker.
        chmod(journal().c_str(), 0700);
        c.plant(marker());
        runDaemon();
        auto& alice = client();
        EXPECT_EQ(alice.ask("hold"), "false");
        EXPECT_TRUE(ours().empty());
        EXPECT_TRUE(fs::exists(fs::symlink_status(marker()))) << "an administrator repairs it, not the daemon";
        daemon_.kill(SIGTERM);
        EXPECT_EQ(daemon_.wait(), 1);
        alice.stop();
        fs::remove_all(journal());
    }
}

// runDaemon is not called here: the client's "hold" is addressed to a name nobody owns, and the
// bus starts the daemon from the service file before delivering it.
TEST_F(LidPowerServiceTest, TheFirstCallStartsTheDaemonOnDemand) {
    auto& alice = client();
    EXPECT_EQ(alice.ask("hold"), "true");
    EXPECT_EQ(ours().size(), 1u);
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", "dev.quenmor.vexa.LidPower"));
    ASSERT_NE(reply, nullptr);
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    // Kept for TearDown, which would otherwise have no handle on a process the bus started.
    activatedPid_ = static_cast<pid_t>(pid);
    EXPECT_EQ(alice.ask("release"), "true");
}

TEST_F(LidPowerServiceTest, TheLeaseHoldsAgainThroughActivationAfterTheDaemonIsKilled) {
    auto& lease = client(1000, leasePath);
    // Sent with tell and not ask, because one command produces two status lines that are read
    // separately.
    ASSERT_TRUE(lease.tell("hold"));
    EXPECT_EQ(lease.readLine(), "status pending");
    EXPECT_EQ(lease.readLine(), "status held") << daemonLog();
    EXPECT_EQ(ours().size(), 1u);
    const auto first = daemonPid();
    ASSERT_TRUE(first) << "the first call started the daemon";

    ::kill(*first, SIGKILL);
    EXPECT_EQ(lease.readLine(), "status failed") << "the channel ends with the daemon";
    EXPECT_FALSE(hasOwner("dev.quenmor.vexa.LidPower"));
    EXPECT_TRUE(markerExists()) << "a killed daemon restores nothing itself";

    // The probe's time moves on command, so the test does not wait in real time. 29000 ms leaves
    // the retry 1000 ms away, and the second command brings the total to 30000 ms, when it falls
    // due.
    EXPECT_EQ(lease.ask("advance 29000"), "advanced");
    EXPECT_FALSE(hasOwner("dev.quenmor.vexa.LidPower")) << "nothing is sent before the retry is due";
    EXPECT_EQ(lease.ask("advance 1000"), "advanced");
    EXPECT_EQ(lease.readLine(), "status held") << daemonLog();
    const auto second = daemonPid();
    ASSERT_TRUE(second) << "the retry started the daemon again";
    // Only the second daemon is recorded for TearDown; the first was killed above.
    activatedPid_ = *second;
    EXPECT_NE(*second, *first);
    EXPECT_EQ(ours().size(), 1u) << "the new daemon undid the old hold and took one of its own";
    EXPECT_TRUE(markerExists());

    ASSERT_TRUE(lease.tell("release"));
    EXPECT_EQ(lease.readLine(), "status pending");
    EXPECT_EQ(lease.readLine(), "status idle");
    EXPECT_TRUE(waitFor([&] { return ours().empty(); }));
    EXPECT_FALSE(markerExists());
}

// No daemon runs in this test, so the name is free and a refused request cannot be put down to
// another owner.
TEST_F(LidPowerServiceTest, OnlyRootMayOwnTheName) {
    auto& mallory = client(1000);
    (void)mallory;
    // The client cannot own names itself; ask the bus directly as that user through gdbus.
    Process owner = Process::start(
        {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/usr/bin/gdbus", "call", "--address",
         address_, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
         "org.freedesktop.DBus.RequestName", "dev.quenmor.vexa.LidPower", "4"},
        {}, false);
    EXPECT_NE(owner.wait(), 0);
    EXPECT_FALSE(hasOwner("dev.quenmor.vexa.LidPower"));
}

// Uses Logind and LogindSleep inside the test process, on the fixture's connection, without a
// daemon.
TEST_F(LidPowerServiceTest, OurInhibitorIsTheOnlyOneRead) {
    vexa::lidpower::Logind logind(connection_, 3s);
    int sleeps = 0;
    // Nothing really sleeps: the function only counts the pauses of exactly 100 ms, so a full
    // round of reads runs without delay and a pause of another length would show as a wrong count.
    vexa::lidpower::LogindSleep sleep(logind, [&](std::chrono::milliseconds d) { sleeps += d == 100ms; });
    auto& desktop = client();
    ASSERT_EQ(desktop.ask("inhibit desktop"), "ok");

    EXPECT_EQ(sleep.readDisabled(), false) << "a desktop's inhibitor is not ours";
    EXPECT_TRUE(sleep.confirmEffective(false));
    EXPECT_EQ(sleeps, 0) << "a confirmation that holds at once does not wait";
    EXPECT_FALSE(sleep.confirmEffective(true));
    // The first read is not preceded by a pause, hence 20. The confirmation before it succeeded on
    // its first read and added none.
    EXPECT_EQ(sleeps, 20) << "21 reads, 0.1 s apart";

    ASSERT_TRUE(sleep.setDisabled(true));
    EXPECT_TRUE(sleep.confirmEffective(true));
    bool found = false;
    for (const auto& entry : logind.listInhibitors(nullptr).value_or(std::vector<vexa::lidpower::Inhibitor>{}))
        if (entry.who == "vexa-lid-power") {
            found = true;
            // The entry is looked up in logind's list, which checks what was registered and not
            // merely what was asked for.
            EXPECT_EQ(entry.what, "handle-lid-switch:sleep:idle");
            EXPECT_EQ(entry.mode, "block");
        }
    EXPECT_TRUE(found);
    ASSERT_TRUE(sleep.setDisabled(false));
    EXPECT_TRUE(sleep.confirmEffective(false));
    EXPECT_EQ(inhibitors(), std::vector<std::string>{"desktop"});
}

TEST_F(LidPowerServiceTest, AHungLogindCostsOneFailedStepNotTheDaemon) {
    vexa::lidpower::Logind logind(connection_, 300ms);
    // A suspended logind keeps its bus name but does not answer, so calls run into their time-out.
    // This differs from a stopped one, where the name disappears and calls fail at once.
    logind_.kill(SIGSTOP);
    std::string why;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(logind.listInhibitors(&why));
    EXPECT_FALSE(logind.seat0ActiveUser(&why));
    EXPECT_FALSE(vexa::lidpower::isConsoleUser(logind, 1000, &why));
    int sleeps = 0;
    vexa::lidpower::LogindSleep sleep(logind, [&](std::chrono::milliseconds) { ++sleeps; });
    EXPECT_FALSE(sleep.confirmEffective(false));
    EXPECT_EQ(sleeps, 0) << "a read that fails ends the confirmation at once";
    EXPECT_FALSE(sleep.lastError().empty());
    // Four calls are made in this part, one for each check, as each check stops at its first
    // failure. At 300 ms apiece that is about 1.2 s, well under the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "every call gives up on its own";
    // logind must answer again here, since the hold below depends on the console check and on a
    // new inhibitor.
    logind_.kill(SIGCONT);

    runDaemon();
    auto& alice = client();
    ASSERT_EQ(alice.ask("hold"), "true");
    logind_.kill(SIGSTOP);
    daemon_.kill(SIGTERM);
    // Allows more than the usual 15 s because each logind call in the daemon waits 3 s before
    // giving up.
    EXPECT_EQ(daemon_.wait(20s), 1) << "the restore gives up and says so: " << daemonLog();
    EXPECT_TRUE(markerExists());
    logind_.kill(SIGCONT);
}

}  // namespace
