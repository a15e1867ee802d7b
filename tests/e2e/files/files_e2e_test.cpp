// Two paired computers, each its own process with a session model on the real WebRTC engine: the host
// shares a folder, the viewer lists, downloads and uploads through the file channel.
#include "base/testing/build_tree.h"
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "common/peer_fixture.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/keys.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

using e2e::Device;
using e2e::makeDevice;

std::string read(const std::filesystem::path& path) { return e2e::readFile(path); }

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
        work = e2e::makeWorkFolder("files-e2e");
        fs::create_directories(work / "cloud");
        fs::create_directories(work / "share");
    }
    void TearDown() override { fs::remove_all(work); }

    pid_t start(const std::string& role, const Device& self, const Device& peer) {
        const auto keys = work / (role + ".keys");
        std::ofstream(keys) << hexEncode(self.keys);
        std::vector<std::string> args = {std::string(::vexa::testing::binaryDir()) + "/tests/files_peer",
                                         role,
                                         (work / "cloud").string(),
                                         container,
                                         keys.string(),
                                         peer.keyText,
                                         work.string()};
        const auto out = work / (role + ".out");
        return e2e::startPeer(std::move(args), out);
    }
    static int finish(pid_t pid, std::chrono::seconds limit) { return e2e::finishPeer(pid, limit); }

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

// Each side's session model runs on a clock the run stops and moves: the host's idle minute and the
// viewer's 45 s watchdog over the real channel, without waiting for them.
TEST_F(FilesBetweenProcesses, TheHostsIdleMinuteAndTheViewersWatchdogOnTheirClocks) {
    std::ofstream(work / "clock-checks");
    const Device viewer = makeDevice(), host = makeDevice();
    const pid_t serving = start("host", host, viewer);
    const pid_t browsing = start("viewer", viewer, host);
    EXPECT_EQ(finish(browsing, std::chrono::seconds(120)), 0) << read(work / "viewer.out");
    EXPECT_EQ(finish(serving, std::chrono::seconds(30)), 0) << read(work / "host.out");

    const std::string out = read(work / "viewer.out");
    for (const char* line : {"idle-59 temporaries 1\n", "idle-60 temporaries 0\n", "fresh yes\n", "stale-44 running\n",
                             "stale-45 files.transfer.timeout\n", "after none\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out << read(work / "host.out");
    EXPECT_FALSE(fs::exists(work / "share" / "idle"));
}

// The host asks the viewer to show its files, on the viewer's policies: a PNG and a PDF are fetched into
// private copies equal to the host's files and reported "opened"; a deny policy is answered "declined"
// without reaching the presenter; content that may not be shown is answered "unavailable". An image
// pasted into the host's terminals reaches the host's terminal image folder, and a file the host returns is
// saved on the viewer.
TEST_F(FilesBetweenProcesses, PresentationsAndAPastedImageOverTheRealChannel) {
    std::ofstream(work / "presentations");
    const fs::path data = fs::path(::vexa::testing::sourceDir()) / "tests/e2e/files/data";
    fs::copy_file(data / "pic.png", work / "share" / "pic.png");
    fs::copy_file(data / "doc.pdf", work / "share" / "doc.pdf");
    const Device viewer = makeDevice(), host = makeDevice();
    const pid_t serving = start("host", host, viewer);
    const pid_t browsing = start("viewer", viewer, host);
    EXPECT_EQ(finish(browsing, std::chrono::seconds(180)), 0) << read(work / "viewer.out") << read(work / "host.out");
    EXPECT_EQ(finish(serving, std::chrono::seconds(30)), 0) << read(work / "host.out");

    const std::string out = read(work / "viewer.out");
    for (const char* line : {"present-png opened shown 1 copy same\n", "present-pdf opened shown 1 copy same\n",
                             "present-deny declined shown 0\n", "present-address unavailable shown 0\n",
                             "present-components unavailable shown 0\n", "present-too-big unavailable shown 0\n",
                             "present-negative unavailable shown 0\n", "present-root unavailable shown 0\n",
                             "copies-left 0\n", "image saved\n", "return none same\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out << read(work / "host.out");
    std::size_t images = 0;
    for (const auto& e : fs::recursive_directory_iterator(work / "host-cache"))
        images += e.path().parent_path().filename() == "TerminalImages" && e.path().extension() == ".png";
    EXPECT_EQ(images, 1u);
}

}  // namespace
}  // namespace vexa
