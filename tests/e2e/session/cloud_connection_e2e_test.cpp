// Two paired devices, each its own process with a session model on the real WebRTC engine, connect
// through the records of their private cloud database (the viewer's link offers, the Mac's listener
// answers): on a shared folder, and on a WebDAV server.
#include "base/testing/build_tree.h"
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/main_loop.h"
#include "pairing/pairing_identity.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/cloud/webdav_cloud_database.h"
#include "platform/crypto/keys.h"
#include "signaling/cloud_signal_store.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

// An unset variable and an empty one both come back as "", so callers test with `empty()` and no
// string is ever built from a null pointer.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// One computer as the test sees it: `keys` goes to its own process through a file, `keyText` to
// the other side as an argument, and `fingerprint` forms part of the signal record's name.
struct Device {
    Bytes keys;
    std::string keyText;
    std::string fingerprint;
};

Device makeDevice() {
    Device d;
    // The order counts: the raw Ed25519 key comes first and the raw X25519 key is appended. The
    // identity below and the peer process both get this one joined byte string.
    d.keys = platform::crypto::Ed25519PrivateKey::generate().raw();
    const Bytes agreement = platform::crypto::X25519PrivateKey::generate().raw();
    d.keys.insert(d.keys.end(), agreement.begin(), agreement.end());
    // Built only to derive the public text and fingerprint from the keys. Its settings and trust
    // store live in memory, so nothing outlasts this call.
    pairing::PairingIdentity identity(
        d.keys, UserDefaults::inMemory(), [] { return Clock::system()->now(); }, {1},
        "dev.quenmor.vexa.e2e.deviceIdentity.v1", ".trust.", std::make_shared<pairing::ProtectedTrustStore::Memory>());
    d.keyText = identity.publicKeyText();
    d.fingerprint = identity.fingerprint();
    return d;
}

// A file that can't be opened gives "", so a peer that left no output shows up as a failed
// expectation, not an exception.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs each test once per backend. `where` tells the peer processes which database to use, and
// `defaults` tells the test's own store the same, so the two must be filled with matching values.
class CloudConnection : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        const auto base = std::filesystem::path(g_get_user_runtime_dir());
        // The random part keeps test runs from sharing key and output files.
        folder = base / ("session-e2e-" + Uuid::random().string());
        std::filesystem::create_directories(folder);
        // Owner-only, because `start` writes private keys in here.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        defaults = UserDefaults::inMemory();
        if (GetParam() == "webdav") {
            // The skip returns from `SetUp` and the test body doesn't run, but `TearDown` still
            // does and removes the folder made above.
            if (env("VEXA_TEST_WEBDAV_URL").empty())
                GTEST_SKIP() << "no WebDAV test server (run through scripts/test-env)";
            // The password is stored separately and kept out of `where`, whose entries become
            // command-line arguments.
            testing::await(platform::cloud::storeWebDavPassword(
                env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER"), env("VEXA_TEST_WEBDAV_PASSWORD")));
            where = {"webdav", env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER")};
            platform::cloud::settings::backend.set(*defaults, "webdav");
            platform::cloud::settings::webdavURL.set(*defaults, where[1]);
            platform::cloud::settings::webdavUser.set(*defaults, where[2]);
        } else {
            std::filesystem::create_directories(folder / "cloud");
            where = {"folder", (folder / "cloud").string(), "alice"};
            // The backend setting is left at its default here; only the WebDAV branch sets it.
            platform::cloud::settings::folderPath.set(*defaults, where[1]);
            platform::cloud::settings::folderAccount.set(*defaults, where[2]);
        }
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    pid_t start(const std::string& role, const Device& self, const Device& peer) {
        // The role doubles as the file name, giving for example `answer.keys` and `answer.out`.
        // Two processes with one role need the longer overload, or the second would overwrite the
        // first one's files.
        return start(role, role, self, {peer});
    }
    // `name` names the process's keys and output files in the test's folder.
    pid_t start(const std::string& role, const std::string& name, const Device& self,
                const std::vector<Device>& peers) {
        const auto keys = folder / (name + ".keys");
        {
            // The inner scope closes the stream, so the hex text is flushed to the file before the
            // child starts.
            std::ofstream out(keys);
            out << hexEncode(self.keys);
        }
        std::filesystem::permissions(keys, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Argument order: program, role, the three entries of `where`, container, key file, then
        // the peers' public keys. The peers come last because their number varies.
        std::vector<std::string> args = {std::string(::vexa::testing::binaryDir()) + "/tests/session_peer", role};
        args.insert(args.end(), where.begin(), where.end());
        args.insert(args.end(), {container, keys.string()});
        for (const auto& peer : peers) args.push_back(peer.keyText);
        const auto out = folder / (name + ".out");
        // Built before the fork: a child of a threaded process that allocates can wait forever for a lock.
        std::vector<char*> argv;
        // These pointers refer to the strings in `args`, so `args` must not change from here until
        // `execv`.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Only standard output goes to the file; standard error stays the test's own.
            if (fd >= 0) dup2(fd, 1);
            execv(argv[0], argv.data());
            // Reached only when `execv` fails. `_exit` skips the exit handlers and stdio buffers
            // copied from the test process, and `finish` then returns 127, which fails the
            // caller's check for 0.
            _exit(127);
        }
        return pid;
    }
    // The exit status, or -1 when the process had to be killed after `limit`.
    static int finish(pid_t pid, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // `WNOHANG` makes `waitpid` return 0 while the child still runs, so this polls every 50 ms
        // until it exits or the limit passes.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                // Waits for the killed child so that it doesn't stay behind as a zombie.
                waitpid(pid, &status, 0);
                return -1;
            }
            usleep(50'000);
        }
        // A child ended by a signal, such as a crash, also gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path folder;
    std::shared_ptr<UserDefaults> defaults;
    std::vector<std::string> where;
    // GoogleTest builds a new fixture for each test, so each gets its own container and sees no
    // records left by another on the same server.
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
};

TEST_P(CloudConnection, TwoDevicesConnectThroughTheirSignalRecord) {
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    const pid_t answering = start("answer", host, viewer);
    const pid_t offering = start("offer", viewer, host);
    // Each limit starts when its `finish` is called, so the answering side may get up to 90 s more
    // after the offering side is done.
    EXPECT_EQ(finish(offering, 90s), 0) << read(folder / "offer.out");
    EXPECT_EQ(finish(answering, 90s), 0) << read(folder / "answer.out");

    const std::string offered = read(folder / "offer.out");
    const std::string answered = read(folder / "answer.out");
    EXPECT_NE(offered.find("connected route="), std::string::npos) << offered;
    EXPECT_NE(answered.find("connected route="), std::string::npos) << answered;

    // The connected viewer removed the offer and the answer from the pair's record.
    auto store = std::make_shared<PrivateCloudSignalStore>(PrivateCloudSignalStore::Environment{
        [this] { return platform::cloud::openCloudDatabase(container, defaults); }, Clock::system()});
    // The record's name is the viewer's fingerprint, a dash, then the host's; swapping them would
    // look up a different record.
    EXPECT_FALSE(testing::await(store->signal(viewer.fingerprint + "-" + host.fingerprint)));
}

TEST_P(CloudConnection, AMacMissingFromTheRosterIsNotSignalledThroughCloud) {
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    // No process is started for the host; only its public key is passed along. The viewer must
    // still exit with 0, reporting no route.
    const pid_t offering = start("offer-unlisted", viewer, host);
    EXPECT_EQ(finish(offering, 30s), 0) << read(folder / "offer-unlisted.out");
    EXPECT_NE(read(folder / "offer-unlisted.out").find("route=none"), std::string::npos);
    auto store = std::make_shared<PrivateCloudSignalStore>(PrivateCloudSignalStore::Environment{
        [this] { return platform::cloud::openCloudDatabase(container, defaults); }, Clock::system()});
    EXPECT_FALSE(testing::await(store->signal(viewer.fingerprint + "-" + host.fingerprint)));
}

// Returns what follows the prefix on each matching line, in order, so the size also counts
// matches. "all connected" gives one empty string and isn't counted under "connected route=",
// since the prefix must open the line.
std::vector<std::string> valuesOf(const std::string& output, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    return found;
}

TEST_P(CloudConnection, TwoViewersConnectAtOnceEachOnItsOwnIncomingSession) {
    const Device first = makeDevice();
    const Device second = makeDevice();
    const Device host = makeDevice();
    const pid_t answering = start("host-viewers", "host", host, {first, second});
    const pid_t firstViewer = start("view", "first", first, {host});
    const pid_t secondViewer = start("view", "second", second, {host});
    EXPECT_EQ(finish(answering, 150s), 0) << read(folder / "host.out");
    EXPECT_EQ(finish(firstViewer, 30s), 0) << read(folder / "first.out");
    EXPECT_EQ(finish(secondViewer, 30s), 0) << read(folder / "second.out");

    const std::string hostOut = read(folder / "host.out");
    EXPECT_EQ(valuesOf(hostOut, "all connected").size(), std::size_t(1)) << hostOut;
    EXPECT_EQ(valuesOf(hostOut, "connected route=").size(), std::size_t(2)) << hostOut;
    // Each viewer's request reached the Mac on that viewer's own session.
    auto heard = valuesOf(hostOut, "frame=request peer=");
    // The viewers may be heard in either order, so both lists are sorted. Comparing whole lists
    // also rejects one viewer heard twice.
    std::ranges::sort(heard);
    auto expected = std::vector<std::string>{first.fingerprint, second.fingerprint};
    std::ranges::sort(expected);
    EXPECT_EQ(heard, expected) << hostOut;
    for (const char* name : {"first", "second"}) {
        SCOPED_TRACE(name);
        const std::string out = read(folder / (std::string(name) + ".out"));
        EXPECT_EQ(valuesOf(out, "connected route=").size(), std::size_t(1)) << out;
        EXPECT_EQ(valuesOf(out, "frame=permission").size(), std::size_t(1)) << out;
        EXPECT_EQ(valuesOf(out, "ended").size(), std::size_t(1)) << out;
    }
}

// The parameter also serves as the test name's suffix, so new values must use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, CloudConnection, ::testing::Values("folder", "webdav"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vexa
