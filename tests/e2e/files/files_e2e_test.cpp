// Two paired computers, each its own process with a session model on the real WebRTC engine: the host
// shares a folder, the viewer lists, downloads and uploads through the file channel.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/keys.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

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

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string digest(const fs::path& path) { return hexEncode(platform::crypto::sha256(std::string_view(read(path)))); }

void writePattern(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char((i * 7919) >> 3);
    for (std::size_t done = 0; done < size; done += block.size())
        out.write(block.data(), std::streamsize(std::min(block.size(), size - done)));
}

class FilesBetweenProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        work = (runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path()) /
               ("files-e2e-" + Uuid::random().string());
        fs::create_directories(work / "cloud");
        fs::create_directories(work / "share");
        fs::permissions(work, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(work); }

    pid_t start(const std::string& role, const Device& self, const Device& peer) {
        const auto keys = work / (role + ".keys");
        std::ofstream(keys) << hexEncode(self.keys);
        std::vector<std::string> args = {std::string(VEXA_BINARY_DIR) + "/tests/files_peer",
                                         role,
                                         (work / "cloud").string(),
                                         container,
                                         keys.string(),
                                         peer.keyText,
                                         work.string()};
        const auto out = work / (role + ".out");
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

    fs::path work;
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
};

TEST_F(FilesBetweenProcesses, ListingDownloadAndUploadOverTheRealChannel) {
    fs::create_directory(work / "share" / "many");
    fs::create_directory(work / "share" / "more");
    for (int n = 0; n < 100'000; ++n) {
        std::ofstream(work / "share" / "many" / std::to_string(n));
        std::ofstream(work / "share" / "more" / std::to_string(n));
    }
    std::ofstream(work / "share" / "more" / "one-more");
    writePattern(work / "share" / "big", 40'000'000);
    std::ofstream(work / "share" / "zero");

    const Device viewer = makeDevice(), host = makeDevice();
    const pid_t serving = start("host", host, viewer);
    const pid_t browsing = start("viewer", viewer, host);
    EXPECT_EQ(finish(browsing, std::chrono::seconds(240)), 0) << read(work / "viewer.out");
    EXPECT_EQ(finish(serving, std::chrono::seconds(30)), 0) << read(work / "host.out");

    const std::string out = read(work / "viewer.out");
    for (const char* line :
         {"listed none 100000\n", "too-many files.folder.item.limit\n", "busy files.operation.busy\n",
          "download none 1,256,256,256,256,197,1\n", "upload none\n", "zero none\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(digest(work / "big-copy"), digest(work / "share" / "big"));
    EXPECT_EQ(digest(work / "share" / "big-back"), digest(work / "share" / "big"));
    EXPECT_TRUE(fs::exists(work / "zero-copy"));
    EXPECT_EQ(fs::file_size(work / "zero-copy"), 0u);
}

}  // namespace
}  // namespace vexa
