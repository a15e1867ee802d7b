// Starts the real program: it stays up without a window until it is quit, quits cleanly on SIGTERM and
// on its "quit" action, runs only the renderer for the renderer argument, and survives a corrupt
// settings file.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include "base/testing/build_tree.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>
#include "base/main_loop.h"
#include "platform/keychain/testing/locked_keyring.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class VexaProcess {
public:
    // `extraEnvironment` ("NAME=value") takes precedence over the inherited entries.
    VexaProcess(const std::string& id, std::vector<std::string> arguments, const fs::path& config,
                const std::vector<std::string>& extraEnvironment = {}) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& entry : extraEnvironment)
            env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        env["VEXA_BUNDLE_IDENTIFIER"] = id;
        env["XDG_CONFIG_HOME"] = config.string();
        std::vector<std::string> envText;
        for (auto& [k, v] : env) envText.push_back(k + "=" + v);
        stderrPath = config / "stderr.txt";

        arguments.insert(arguments.begin(), std::string(::vexa::testing::binaryDir()) + "/bin/vexa");
        // Built before the fork: a child of a threaded process that allocates can wait forever for a lock.
        std::vector<char*> argv, envp;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~VexaProcess() {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool running() {
        if (exited) return false;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            this->status = status;
        }
        return !exited;
    }
    // The exit status once the process has ended, none when it did not end in time.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 30s) {
        if (!waitFor([this] { return !running(); }, timeout)) return std::nullopt;
        return status;
    }
    pid_t pid = -1;
    bool exited = false;
    int status = 0;
    fs::path stderrPath;
};

struct ProgramTest : ::testing::Test {
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs scripts/test-env (an X server and a session bus)";
        static int counter = 0;
        id = "dev.quenmor.vexa.test" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
        config = fs::path(::testing::TempDir()) / id;
        fs::remove_all(config);
        fs::create_directories(config);
        socket = fs::path(g_get_user_runtime_dir()) / (id + ".command.sock");
        settings = config / "vexa" / (id + ".json");
    }
    void TearDown() override { fs::remove_all(config); }

    // The agent socket is the last thing launch sets up before the window: once it is there the app runs.
    bool upAndRunning(VexaProcess& p) {
        return waitFor([&] { return fs::exists(socket) || !p.running(); }) && p.running();
    }

    // The app's "quit" action, activated over the session bus or the bus at `address`.
    bool activateQuit(const std::string& address = "") {
        return callApplication(address, "org.freedesktop.Application", "ActivateAction",
                               g_variant_new("(sava{sv})", "quit", nullptr, nullptr));
    }

    // Calls a method of the app's object on the bus; whether the app answered.
    bool callApplication(const std::string& address, const char* interface, const char* method, GVariant* parameters) {
        GDBusConnection* bus = connect(address);
        if (!bus) return false;
        std::string path = "/" + id;
        for (auto& c : path)
            if (c == '.') c = '/';
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), path.c_str(), interface, method, parameters,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        g_object_unref(bus);
        return reply != nullptr;
    }

    static GDBusConnection* connect(const std::string& address) {
        GError* error = nullptr;
        GDBusConnection* bus =
            address.empty() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                            : g_dbus_connection_new_for_address_sync(
                                  address.c_str(),
                                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                  nullptr, nullptr, &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        if (bus && !address.empty()) g_dbus_connection_set_exit_on_close(bus, FALSE);
        return bus;
    }

    std::string id;
    fs::path config, socket, settings;
};

TEST_F(ProgramTest, StaysUpUntilSIGTERM) {
    VexaProcess app(id, {}, config);
    ASSERT_TRUE(upAndRunning(app)) << readFile(app.stderrPath);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app.running());
    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    auto status = app.waitForExit();
    ASSERT_TRUE(status) << "did not quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << readFile(app.stderrPath);
    // Launch wrote the first-launch settings; quitting removed the agent socket.
    EXPECT_NE(readFile(settings).find("\"mac.launch.skipShell\": true"), std::string::npos);
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(ProgramTest, QuitsThroughItsQuitAction) {
    VexaProcess app(id, {}, config);
    ASSERT_TRUE(upAndRunning(app)) << readFile(app.stderrPath);
    ASSERT_TRUE(activateQuit());
    auto status = app.waitForExit();
    ASSERT_TRUE(status) << "did not quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(app.stderrPath);
}

TEST_F(ProgramTest, RendererModeRunsOnlyTheRenderer) {
    VexaProcess renderer(id, {"--vexa-screen-microphone-renderer"}, config);
    auto status = renderer.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "no start byte: it ends at once";
    EXPECT_FALSE(fs::exists(settings)) << "no migration, no delegate";
    EXPECT_FALSE(fs::exists(socket));

    // The same text in second place is not the renderer mode.
    VexaProcess app(id, {"--autostart", "--vexa-screen-microphone-renderer"}, config);
    ASSERT_TRUE(upAndRunning(app)) << readFile(app.stderrPath);
    ::kill(app.pid, SIGTERM);
    EXPECT_TRUE(app.waitForExit());
}

TEST_F(ProgramTest, ACorruptSettingsFileIsMovedAsideAndTheAppStarts) {
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << "{ not json";
    VexaProcess app(id, {}, config);
    ASSERT_TRUE(upAndRunning(app)) << readFile(app.stderrPath);
    ::kill(app.pid, SIGTERM);
    ASSERT_TRUE(app.waitForExit());

    int aside = 0;
    for (const auto& entry : fs::directory_iterator(settings.parent_path())) {
        if (entry.path().filename().string().starts_with(settings.filename().string() + ".corrupt-")) {
            ++aside;
            EXPECT_EQ(readFile(entry.path()), "{ not json");
        }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_NE(readFile(settings).find("\"mac.launch.skipShell\": true"), std::string::npos);
    EXPECT_NE(readFile(app.stderrPath).find("could not be read"), std::string::npos) << readFile(app.stderrPath);
}

TEST_F(ProgramTest, ASecondLaunchLeavesTheFirstInstanceServing) {
    VexaProcess first(id, {}, config);
    ASSERT_TRUE(upAndRunning(first)) << readFile(first.stderrPath);
    VexaProcess second(id, {}, config);
    auto status = second.waitForExit();  // hands over to the first instance and ends
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(fs::exists(socket));
    ::kill(first.pid, SIGTERM);
    EXPECT_TRUE(first.waitForExit());
}

// A locked keyring asks the user to unlock it, at a prompt that here nobody answers. The app comes up all
// the same, keeps answering over the bus, and quits at once, by a signal or by its quit action. With a
// stored identity the read waits at the prompt; on a first launch the new identity's write does.
TEST_F(ProgramTest, ALockedKeyringHoldsNeitherTheAppNorItsQuitting) {
    struct Case {
        const char* name;
        bool identityStored;
        bool bySignal;
    };
    const Case cases[] = {
        {"first launch, SIGTERM", false, true},
        {"stored identity, SIGTERM", true, true},
        {"stored identity, quit action", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> item;
        if (c.identityStored)
            item = {{"xdg:schema", "dev.quenmor.vexa.KeychainItem"},
                    {"service", id + ".deviceIdentity.v1"},
                    {"account", "device"}};
        vexa::platform::keychain::testing::LockedKeyring keyring(item);
        ASSERT_TRUE(keyring.ready()) << keyring.problem;
        const std::string bus = keyring.busAddress();

        VexaProcess app(id, {}, config, keyring.environment());
        ASSERT_TRUE(upAndRunning(app)) << readFile(app.stderrPath);
        // The keyring asked its prompter: the app's keychain call waits at the prompt now.
        ASSERT_TRUE(waitFor([&] { return keyring.prompted(); }));
        EXPECT_TRUE(callApplication(bus, "org.gtk.Actions", "List", nullptr)) << "the main loop answers";
        if (c.bySignal) ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
        else ASSERT_TRUE(activateQuit(bus));
        // A generous bound: quitting does not wait for the prompt, which would never end.
        auto status = app.waitForExit(10s);
        ASSERT_TRUE(status) << "did not quit";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << readFile(app.stderrPath);
        fs::remove(socket);
    }
}

// `vexa` with a command word is the command-line tool whatever PATH says; `--help` is the tool's help and
// then the app's options. No app runs for the identifier, so the tool says so instead of the app starting.
TEST(ToolCommands, ReachTheCommandLineToolBesideTheApp) {
    const std::string program = std::string(::vexa::testing::binaryDir()) + "/bin/vexa";
    const fs::path runtime = fs::path(::testing::TempDir()) / ("tool-commands-" + std::to_string(::getpid()));
    fs::create_directories(runtime);
    struct Case {
        const char* arguments;
        int status;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {"list", 1, {"vexa: VEXA is not running for this user (no agent socket at " + runtime.string()}},
        {"notify 'Build finished'", 1, {"vexa: VEXA is not running for this user"}},
        {"lsit", 2, {"vexa: unknown command 'lsit'\n\nusage: vexa mcp\n"}},
        {"--help",
         0,
         {"usage: vexa mcp\n", "vexa send FILE", "  --set-push-gateway  point this device", "vexa --autostart\n"}},
    };
    for (const auto& c : cases) {
        // No display: a start of the app instead of the tool would fail and say so.
        const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR='" + runtime.string() +
                                    "' VEXA_BUNDLE_IDENTIFIER=dev.quenmor.vexa.absent '" + program + "' " +
                                    c.arguments + " 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[512];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        const int status = pipe ? ::pclose(pipe) : -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.arguments << ": " << output;
        for (const auto& text : c.says)
            EXPECT_NE(output.find(text), std::string::npos) << c.arguments << ": " << output;
    }
    fs::remove_all(runtime);
}

// The command a gateway's set-up prints for each device: it stores the gateway and a copy of its
// authority for this user and exits without starting the app.
TEST(SetPushGatewayCommand, StoresTheGatewayAndACopyOfItsAuthority) {
    const fs::path root = fs::path(::testing::TempDir()) / ("set-gateway-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string program = std::string(::vexa::testing::binaryDir()) + "/bin/vexa";
    const fs::path given = root / "authority-given.pem";
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=test "
        "-days 1 -keyout '" +
        (root / "authority.key").string() + "' -out '" + given.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string pem = readFile(given);
    ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
    auto run = [&](const std::string& arguments, int& status) {
        const std::string command = "XDG_CONFIG_HOME='" + (root / "config").string() + "' XDG_DATA_HOME='" +
                                    (root / "data").string() + "' VEXA_BUNDLE_IDENTIFIER=dev.quenmor.vexa.test '" +
                                    program + "' --set-push-gateway " + arguments + " 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[512];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        status = pipe ? ::pclose(pipe) : -1;
        return output;
    };
    const fs::path settingsFile = root / "config" / "vexa" / "dev.quenmor.vexa.test.json";
    const fs::path copy = root / "data" / "vexa" / "push-gateway" / "authorities.pem";

    struct Case {
        const char* name;
        std::string arguments;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"a file", "https://gw.example.test:8443 --trust '" + given.string() + "'", true},
        {"standard input", "https://gw.example.test:8443 --trust - < '" + given.string() + "'", true},
        {"system trust", "https://gw.example.test", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(root / "data");
        int status = -1;
        const auto output = run(c.arguments, status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << output;
        const auto settings = nlohmann::json::parse(readFile(settingsFile), nullptr, false);
        ASSERT_TRUE(settings.is_object()) << c.name;
        const std::string base = c.trusted ? "https://gw.example.test:8443" : "https://gw.example.test";
        EXPECT_EQ(settings.value("push.gateway.production", ""), base) << c.name;
        EXPECT_EQ(settings.value("push.gateway.development", ""), base) << c.name;
        if (!c.trusted) {
            EXPECT_FALSE(settings.contains("push.gateway.trustedAuthorities")) << c.name;
            continue;
        }
        EXPECT_EQ(settings.value("push.gateway.trustedAuthorities", ""), copy.string()) << c.name;
        EXPECT_EQ(readFile(copy), pem) << c.name;
        EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all) << c.name;
    }

    // The copy stays when the file it came from goes.
    int status = -1;
    run("https://gw.example.test:8443 --trust '" + given.string() + "'", status);
    fs::remove(given);
    EXPECT_EQ(readFile(copy), pem);

    // An authority of more than 1 MB (a certificate, then anything) is refused, from a file or standard
    // input, without reading past that.
    const fs::path large = root / "large.pem";
    {
        std::ofstream out(large, std::ios::binary);
        out << pem << std::string((std::size_t(1) << 20) + 1, '#') << "\n";
    }
    // Wrong uses say how to use it and change nothing.
    for (const std::string& wrong :
         {std::string(), std::string("http://gw.example.test"), std::string("https://gw.example.test --trust"),
          std::string("https://gw.example.test --trust /nonexistent.pem"), std::string("--trust x https://a b"),
          "https://gw.example.test --trust '" + large.string() + "'",
          "https://gw.example.test --trust - < '" + large.string() + "'"}) {
        const auto output = run(wrong, status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << wrong << ": " << output;
        EXPECT_EQ(nlohmann::json::parse(readFile(settingsFile)).value("push.gateway.production", ""),
                  "https://gw.example.test:8443")
            << wrong;
    }
    fs::remove_all(root);
}

}  // namespace
