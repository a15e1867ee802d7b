// A folder of 100,000 entries opened in the remote file browser between two processes (files_peer on
// both sides, loopback), from the click to its rows (the listing in pages, the sort, the rows), and the
// rows rebuilt for another sort order; beside sftp's "ls -1" of the same folder through a private sshd,
// in the same run.
//   build/bench/file_browser_bench   (inside scripts/test-env)
// Prints "browser: <n> rows in <s> s", "resort: <n> rows in <s> s" and "sftp: <n> entries in <s> s".
// First run (shared machine, several builds going): browser 100,000 rows in 2.84 s, the rows rebuilt for another
// order in 0.11 s, sftp 100,000 entries in 2.46 s. The listing comes in the host's pages of at most 16 frames;
// the sort keys of the names are made once each.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "base/bytes.h"
#include "base/testing/build_tree.h"
#include "base/testing/private_sshd.h"
#include "common/peer_fixture.h"

namespace {

using namespace vexa;
namespace fs = std::filesystem;

constexpr int entries = 100'000;

std::vector<std::string> fields(const std::string& out, const std::string& key) {
    const auto at = out.find(key + " ");
    std::vector<std::string> values;
    if (at == std::string::npos) return values;
    std::istringstream in(out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1));
    for (std::string v; in >> v;) values.push_back(v);
    return values;
}

// sftp's listing of the folder through the private sshd (started here when the environment has none).
std::pair<int, double> sftpListing(const fs::path& folder, const fs::path& work) {
    const ::vexa::testing::PrivateSshd sshd(work);
    if (!sshd.running()) return {-1, 0};
    const std::string &port = sshd.port, &key = sshd.key, &user = sshd.user;
    std::ofstream(work / "sftp-batch") << "ls -1 " << folder.string() << "\n";
    const std::string command = "sftp -q -P " + port + " -i " + key +
                                " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -b " +
                                (work / "sftp-batch").string() + " " + user + "@127.0.0.1";
    const auto start = std::chrono::steady_clock::now();
    int count = 0;
    if (FILE* p = popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, p))
            if (std::string(line).rfind("sftp>", 0) != 0) ++count;
        if (pclose(p) != 0) count = -1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {count, took.count()};
}

}  // namespace

int main() {
    const fs::path work = fs::path(g_get_user_runtime_dir()) / ("file-browser-bench-" + Uuid::random().string());
    fs::create_directories(work / "cloud");
    fs::create_directories(work / "share" / "many");
    fs::permissions(work, fs::perms::owner_all);
    for (int n = 0; n < entries; ++n) std::ofstream(work / "share" / "many" / ("file" + std::to_string(n)));
    std::ofstream(work / "browser-bench");

    const auto viewer = e2e::makeDevice(), host = e2e::makeDevice();
    const std::string container = "iCloud.dev.quenmor.vexa.bench." + Uuid::random().string();
    auto start = [&](const std::string& role, const e2e::Device& self, const e2e::Device& peer) {
        const auto keys = work / (role + ".keys");
        std::ofstream(keys) << hexEncode(self.keys);
        return e2e::startPeer({std::string(::vexa::testing::binaryDir()) + "/tests/files_peer", role,
                               (work / "cloud").string(), container, keys.string(), peer.keyText, work.string()},
                              work / (role + ".out"));
    };
    const pid_t serving = start("host", host, viewer);
    const pid_t browsing = start("viewer", viewer, host);
    const int viewerStatus = e2e::finishPeer(browsing, std::chrono::seconds(600));
    const int hostStatus = e2e::finishPeer(serving, std::chrono::seconds(30));
    const std::string out = e2e::readFile(work / "viewer.out");
    const auto rows = fields(out, "browser-rows"), resort = fields(out, "browser-resort");
    const auto [listed, sftpSeconds] = sftpListing(work / "share" / "many", work);

    std::printf("a folder of %d entries between two processes (loopback)\n", entries);
    if (rows.size() == 2) std::printf("browser: %s rows in %s s\n", rows[0].c_str(), rows[1].c_str());
    else std::printf("browser: failed\n%s\n", out.c_str());
    if (resort.size() == 2) std::printf("resort: %s rows in %s s\n", resort[0].c_str(), resort[1].c_str());
    if (listed >= 0) std::printf("sftp: %d entries in %.3f s\n", listed, sftpSeconds);
    else std::printf("sftp: no sshd\n");
    fs::remove_all(work);
    return viewerStatus == 0 && hostStatus == 0 && rows.size() == 2 ? 0 : 1;
}
