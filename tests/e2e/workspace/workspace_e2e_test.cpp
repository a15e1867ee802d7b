// Two paired devices, each its own process with a session model on the real WebRTC engine and a
// terminal workspace: the viewer's workspace opens the host's bash shells over the data channel.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/keys.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

struct Device {
    Bytes keys;
    std::string keyText;
};

Device makeDevice() {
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

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class WorkspaceSharing : public ::testing::Test {
protected:
    void SetUp() override {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const auto base = runtime ? std::filesystem::path(runtime) : std::filesystem::temp_directory_path();
        folder = base / ("workspace-e2e-" + Uuid::random().string());
        std::filesystem::create_directories(folder / "cloud");
        std::filesystem::create_directories(folder / "steps");
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    pid_t start(const std::string& role, const Device& self, const Device& peer) {
        const auto keys = folder / (role + ".keys");
        std::ofstream(keys) << hexEncode(self.keys);
        std::vector<std::string> args = {std::string(VEXA_BINARY_DIR) + "/tests/workspace_peer",
                                         role,
                                         (folder / "cloud").string(),
                                         container,
                                         keys.string(),
                                         peer.keyText,
                                         (folder / "steps").string()};
        const auto out = folder / (role + ".out");
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen(out.c_str(), "w", stdout);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }
    static int finish(pid_t pid, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            usleep(50'000);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path folder;
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
};

TEST_F(WorkspaceSharing, theViewersWorkspaceShowsTheHostsShells) {
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    const pid_t hosting = start("host", host, viewer);
    const pid_t viewing = start("viewer", viewer, host);
    EXPECT_EQ(finish(viewing, 200s), 0) << read(folder / "viewer.out");
    EXPECT_EQ(finish(hosting, 30s), 0) << read(folder / "host.out");
    const std::string seen = read(folder / "viewer.out");
    for (const char* step : {"step connected", "step tabs", "step host shells", "step new shell",
                             "step unselected shell", "step split unavailable", "step closed", "step done"})
        EXPECT_NE(seen.find(step), std::string::npos) << step << "\n" << seen;
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

TEST_F(WorkspaceSharing, aDroppedLinkKeepsTheTabsAndReconnectsToTheSelectedShell) {
    setenv("WORKSPACE_PEER_RECONNECT", "1", 1);
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    const pid_t hosting = start("host", host, viewer);
    const pid_t viewing = start("viewer", viewer, host);
    unsetenv("WORKSPACE_PEER_RECONNECT");
    EXPECT_EQ(finish(viewing, 200s), 0) << read(folder / "viewer.out") << read(folder / "host.out");
    EXPECT_EQ(finish(hosting, 30s), 0) << read(folder / "host.out");
    const std::string seen = read(folder / "viewer.out");
    for (const char* step : {"step tabs", "step dropped", "step retried", "step reconnected", "step done"})
        EXPECT_NE(seen.find(step), std::string::npos) << step << "\n" << seen;
}

}  // namespace
}  // namespace vexa
