// Approval to connected of a manual guest connection between two processes (build/tests/manual_guest_peer,
// the push route off, the codes carried as files), beside two paired processes connecting through the
// private cloud record on the folder backend (build/tests/session_peer, offer to connected), both on
// the WebRTC engine over loopback. The rounds alternate in one run, so that both see the same machine.
//   build/bench/guest_connect_bench   (inside scripts/test-env; scripts/run-benchmarks runs it)
// GUEST_BENCH_ROUNDS (10) connections of each. Target: the manual guest within 1.5x of the paired route.
//
// Measured (shared machine, loopback, 10 rounds each): manual guest median 141-142 ms, paired 103-104 ms,
// a ratio of 1.36-1.37.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"

namespace {

using namespace vexa;
using namespace std::chrono_literals;

// Sorts its own by-value copy, so the caller's list keeps its order. An even count gives the upper
// of the two middle values, not their mean: for 10 rounds it takes index 5, the sixth smallest.
double median(std::vector<double> values) {
    // Without this, indexing an empty list would read past its end. The 0 is printed beside a
    // count of 0, and main works out no ratio from it.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Text after "elapsed=" that does not start with a number becomes 0 through atof and still counts
// as a sample.
std::vector<double> millisecondsIn(const std::string& output) {
    std::vector<double> found;
    for (const auto& value : e2e::valuesOf(output, "elapsed=")) found.push_back(std::atof(value.c_str()));
    return found;
}

// Both peers meet through files in `folder`, so each call needs a fresh one: an answer left from
// an earlier round would be taken at once.
void manualRound(const std::filesystem::path& folder, std::vector<double>& kept) {
    const std::string peer = std::string(::vexa::testing::binaryDir()) + "/tests/manual_guest_peer";
    e2e::PeerProcess viewer, host;
    viewer.bundle = "dev.quenmor.vexa.bench.guest-viewer";
    host.bundle = "dev.quenmor.vexa.bench.guest-host";
    viewer.output = folder / "viewer.out";
    host.output = folder / "host.out";
    viewer.start({peer, "viewer", folder.string()});
    host.start({peer, "host", folder.string()});
    // The viewer is awaited first. Once connected, it leaves the file the host waits for before it
    // ends, so the host should follow soon after.
    const int viewed = viewer.finish(120s), hosted = host.finish(30s);
    // A failed round adds no sample and does not stop the run; the counts main prints show how
    // many samples remain.
    if (viewed != 0 || hosted != 0) {
        std::fprintf(stderr, "manual guest run failed (%d, %d):\n%s---\n%s\n", viewed, hosted, viewer.out().c_str(),
                     host.out().c_str());
        return;
    }
    // Only the viewer prints an elapsed time; the host's output serves the failure message alone.
    for (double v : millisecondsIn(viewer.out())) kept.push_back(v);
}

// Made once in main and reused by each paired round. The two strings hold the paths of the key
// files, not the keys.
struct Paired {
    e2e::Device viewer = e2e::makeDevice(), host = e2e::makeDevice();
    std::string viewerKeys, hostKeys;
};

// The temporary stream is destroyed at the end of its statement, so the text is written and the
// file closed before its mode is set.
std::string keysFile(const e2e::Device& device, const std::filesystem::path& path) {
    std::ofstream(path) << hexEncode(device.keys);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path.string();
}

void pairedRound(const Paired& devices, const std::filesystem::path& folder, std::vector<double>& kept) {
    const std::string peer = std::string(::vexa::testing::binaryDir()) + "/tests/session_peer";
    std::filesystem::create_directories(folder / "cloud");
    // The random name is made once and copied into both command lines, so the two peers of a round
    // share it while different rounds do not.
    const std::vector<std::string> where = {"folder", (folder / "cloud").string(), "alice",
                                            "iCloud.dev.quenmor.vexa.bench." + Uuid::random().string()};
    auto answering = where, offering = where;
    // The line becomes: peer, "answer", the shared words, this side's own key file, then the other
    // side's key text. The offering line mirrors it with the keys swapped.
    answering.insert(answering.begin(), {peer, "answer"});
    answering.insert(answering.end(), {devices.hostKeys, devices.viewer.keyText});
    offering.insert(offering.begin(), {peer, "offer"});
    offering.insert(offering.end(), {devices.viewerKeys, devices.host.keyText});
    const e2e::Environment environment = {{"SESSION_PEER_POLL_MS", "50"}};
    const auto answerer = e2e::startPeer(answering, folder / "host.out", environment);
    const auto offerer = e2e::startPeer(offering, folder / "viewer.out", environment);
    const int offered = e2e::finishPeer(offerer, 60s), answered = e2e::finishPeer(answerer, 30s);
    const auto output = e2e::readFile(folder / "viewer.out");
    if (offered != 0 || answered != 0) {
        std::fprintf(stderr, "paired run failed (%d, %d):\n%s\n", offered, answered, output.c_str());
        return;
    }
    for (double v : millisecondsIn(output)) kept.push_back(v);
}

}  // namespace

int main() {
    const char* setting = std::getenv("GUEST_BENCH_ROUNDS");
    // Unset gives 10; zero, a negative number or text that is no number gives 1.
    const int rounds = setting ? std::max(1, std::atoi(setting)) : 10;
    const auto folder = e2e::makeWorkFolder("guest-connect-bench");
    Paired devices;
    // Written before the first paired round, and beside the round folders, so that each round can
    // read them.
    devices.viewerKeys = keysFile(devices.viewer, folder / "viewer.keys");
    devices.hostKeys = keysFile(devices.host, folder / "host.keys");
    std::vector<double> manual, paired;
    for (int round = 0; round < rounds; ++round) {
        const auto manualFolder = folder / ("manual-" + std::to_string(round));
        const auto pairedFolder = folder / ("paired-" + std::to_string(round));
        std::filesystem::create_directories(manualFolder);
        std::filesystem::create_directories(pairedFolder);
        manualRound(manualFolder, manual);
        pairedRound(devices, pairedFolder, paired);
    }
    std::filesystem::remove_all(folder);
    std::printf("\napproval (manual guest) or offer (paired) to connected, two processes on loopback, %d rounds\n",
                rounds);
    std::printf("manual guest: median %.1f ms (%zu)\n", median(manual), manual.size());
    std::printf("paired: median %.1f ms (%zu)\n", median(paired), paired.size());
    if (!manual.empty() && !paired.empty()) {
        // The unrounded ratio decides: medians of 141 and 103 ms give 1.37, met, while 1.504
        // prints as 1.50 and is missed.
        const double ratio = median(manual) / median(paired);
        std::printf("manual guest / paired: %.2f (target at most 1.50: %s)\n", ratio, ratio <= 1.5 ? "met" : "missed");
    }
    // A missed target still exits 0; only a route without any sample fails the run.
    return manual.empty() || paired.empty() ? 1 : 0;
}
