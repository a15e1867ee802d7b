#pragma once
// What the browser tests of two processes share: devices, child processes and their output, tools.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "base/testing/build_tree.h"
#include "base/testing/reserved_port.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/keys.h"

namespace vexa::e2e::browser {

using namespace std::chrono_literals;

struct Device {
    Bytes keys;
    std::string keyText;
};

inline Device makeDevice() {
    Device d;
    d.keys = platform::crypto::Ed25519PrivateKey::generate().raw();
    const Bytes agreement = platform::crypto::X25519PrivateKey::generate().raw();
    d.keys.insert(d.keys.end(), agreement.begin(), agreement.end());
    pairing::PairingIdentity identity(
        d.keys, UserDefaults::inMemory(), [] { return Clock::system()->now(); }, {1},
        "dev.quenmor.vexa.e2e.deviceIdentity.v1", ".trust.", std::make_shared<pairing::ProtectedTrustStore::Memory>());
    d.keyText = identity.publicKeyText();
    return d;
}

inline std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Kept while the value lives: a probe's port, once closed, is anyone's again.
inline ::vexa::testing::ReservedPort freePort() { return {}; }

inline bool accepting(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        GSocketClient* client = g_socket_client_new();
        GSocketConnection* c = g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, nullptr);
        g_object_unref(client);
        if (c) {
            g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
            g_object_unref(c);
            return true;
        }
        g_usleep(50'000);
    }
    return false;
}

// A child process with its output in a file and, when asked, its input on a pipe.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::filesystem::path& output, bool input = false,
          std::vector<std::pair<std::string, std::string>> environment = {}) {
        GSubprocessLauncher* launcher =
            g_subprocess_launcher_new(input ? G_SUBPROCESS_FLAGS_STDIN_PIPE : G_SUBPROCESS_FLAGS_NONE);
        g_subprocess_launcher_set_stdout_file_path(launcher, output.c_str());
        for (const auto& [name, value] : environment)
            g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
        std::vector<const gchar*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        GError* error = nullptr;
        process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
        EXPECT_TRUE(process_) << (error ? error->message : "");
        g_object_unref(launcher);
    }
    ~Child() {
        if (!process_) return;
        if (auto* in = g_subprocess_get_stdin_pipe(process_)) g_output_stream_close(in, nullptr, nullptr);
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }
    void say(const std::string& line) {
        const std::string text = line + "\n";
        g_output_stream_write_all(g_subprocess_get_stdin_pipe(process_), text.data(), text.size(), nullptr, nullptr,
                                  nullptr);
        g_output_stream_flush(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    GSubprocess* process_ = nullptr;
};

struct Run {
    int status = -1;
    std::string output;
};

inline Run run(const std::vector<std::string>& args) {
    std::vector<const gchar*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
    g_subprocess_launcher_setenv(launcher, "PYTHONPATH", "/usr/lib/python3/dist-packages", TRUE);
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
    g_object_unref(launcher);
    Run result;
    if (!process) return result;
    gchar* out = nullptr;
    g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, nullptr, nullptr);
    result.output = out ? out : "";
    g_free(out);
    result.status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
    g_object_unref(process);
    return result;
}

class PeerProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        folder = std::filesystem::path(g_get_user_runtime_dir()) / ("browser-e2e-" + Uuid::random().string());
        std::filesystem::create_directories(folder / "cloud");
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string keysOf(const std::string& role, const Device& d) {
        const auto file = folder / (role + ".keys");
        std::ofstream(file) << hexEncode(d.keys);
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return file.string();
    }
    // The first capture of `pattern` in the file once it shows up after `from` matches.
    std::optional<std::string> waitFor(const std::filesystem::path& file, const std::string& pattern,
                                       std::size_t* from = nullptr, std::chrono::seconds limit = 90s) {
        const std::regex re(pattern);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto text = read(file);
            const auto start = from ? std::min(*from, text.size()) : 0;
            std::smatch match;
            const std::string rest = text.substr(start);
            if (std::regex_search(rest, match, re)) {
                if (from) *from = start + static_cast<std::size_t>(match.position(0) + match.length(0));
                return match.size() > 1 ? match[1].str() : match[0].str();
            }
            g_usleep(50'000);
        }
        return std::nullopt;
    }

    // What a peer answered after `prefix` ("sheet shot" → "ok", or why not), on a line of its own in its
    // output after `from`; the viewer's after what the test has read when no output is named. A picture's answer comes once its window has drawn a frame, however late a
    // loaded machine draws it: the test waits for the answer, not for a time.
    std::string answerTo(const std::string& prefix, const std::filesystem::path& output, std::size_t& from) {
        return waitFor(output, "(?:^|\n)" + prefix + " ([^\n]*)\n", &from).value_or("(no answer)");
    }
    std::string answerTo(const std::string& prefix) { return answerTo(prefix, viewerOut, seen); }

    // A web server: `script` run by python3 with a free port and the site folder as its arguments, the folder
    // holding `index` as its index.html. Its port, once it accepts; its output in site.out.
    std::uint16_t serveSite(const char* script, const std::string& index) {
        site = folder / "site";
        std::filesystem::create_directories(site);
        std::ofstream(site / "index.html") << index;
        const auto port = freePort();
        server = std::make_unique<Child>(
            std::vector<std::string>{"python3", "-c", script, std::to_string(port), site.string()},
            folder / "site.out");
        EXPECT_TRUE(accepting(port)) << read(folder / "site.out");
        return port.port();  // its server listens there now
    }

    using Environment = std::vector<std::pair<std::string, std::string>>;
    // A host with `hostEnvironment` (the ports it serves, the authority it trusts) and a browsing viewer with
    // its own data and cache folders plus `viewerEnvironment`: both connected, browsing switched on, and the
    // viewer's first tab shown.
    void startBrowsing(const Environment& hostEnvironment, Environment viewerEnvironment = {}) {
        const Device hostDevice = makeDevice(), viewerDevice = makeDevice();
        const std::string peer = std::string(::vexa::testing::binaryDir()) + "/tests/browser_peer";
        const std::string cloud = (folder / "cloud").string();
        hostOut = folder / "host.out";
        viewerOut = folder / "viewer.out";
        viewerEnvironment.insert(viewerEnvironment.begin(), {{"XDG_DATA_HOME", (folder / "data").string()},
                                                             {"XDG_CACHE_HOME", (folder / "cache").string()}});
        host = std::make_unique<Child>(std::vector<std::string>{peer, "host", cloud, "alice", "e2e",
                                                                keysOf("host", hostDevice), viewerDevice.keyText},
                                       hostOut, true, hostEnvironment);
        viewer = std::make_unique<Child>(std::vector<std::string>{peer, "browse", cloud, "alice", "e2e",
                                                                  keysOf("viewer", viewerDevice), hostDevice.keyText},
                                         viewerOut, true, viewerEnvironment);
        ASSERT_TRUE(waitFor(hostOut, "connected")) << read(hostOut);
        ASSERT_TRUE(waitFor(viewerOut, "connected")) << read(viewerOut);
        host->say("on");
        ASSERT_TRUE(waitFor(viewerOut, "tabs 1 pinned=0", &seen, 120s)) << read(viewerOut) << read(hostOut);
    }

    std::filesystem::path folder;
    // What serveSite and startBrowsing started, and how far into the viewer's output the test has read.
    std::filesystem::path site;
    std::unique_ptr<Child> server, host, viewer;
    std::filesystem::path hostOut, viewerOut;
    std::size_t seen = 0;
};

}  // namespace vexa::e2e::browser
