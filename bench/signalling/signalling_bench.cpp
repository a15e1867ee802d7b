// Offer to connected between two paired processes with session models on the WebRTC engine (loopback):
// through the real push gateway and broker, through the private cloud record on a folder and on WebDAV,
// and beside them the same push processes passing offer and answer over a pipe, so that the carrier's
// share shows. Also one cloud listener pass (availability check and one read of each pair's record)
// over 20 peers, on WebDAV beside the folder backend.
//   build/bench/signalling_bench   (inside scripts/test-env; scripts/run-benchmarks runs it)
// The processes are the end-to-end test peers (build/tests/push_peer, session_peer, pairing_peer); the
// cloud listener waits a fixed 50 ms between its passes. SIGNALLING_BENCH_ROUNDS (12) connections are
// made on each carrier.
//
// Measured (shared machine, loopback, 12 connections each): push median 318-358 ms, the same processes
// over a pipe 255-294 ms, so the gateway and the broker add about 60 ms; the cloud record 105-146 ms on
// a folder and 137-141 ms on WebDAV. The push peers keep their identity, registry and routes in the
// keyring (reached over the session bus) where the cloud peers hold theirs in memory; how much of the
// push peers' extra time that takes is not measured here. A listener pass over 20 peers: 0.7-2.8 ms on
// a folder, 13-21 ms on WebDAV.
#include "base/testing/build_tree.h"
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/private_folder.h"
#include "pairing/pairing_identity.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/backend_settings.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/cloud/webdav_cloud_database.h"
#include "platform/crypto/keys.h"
#include "platform/push/testing/push_services.h"
#include "signaling/cloud_signal_store.h"

namespace {

using namespace vexa;
using namespace std::chrono_literals;

// An unset variable and an empty one both come back as "", so callers need only one test.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A file that can't be opened reads as empty, so polling may begin before a child has created its
// output.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Picks the numbers out of a peer's printed lines: with the prefix "elapsed=", the line
// "elapsed=131.5" gives 131.5 and lines that start otherwise are skipped. Order is kept.
std::vector<double> valuesOf(const std::string& output, const std::string& prefix) {
    std::vector<double> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) found.push_back(std::atof(line.c_str() + prefix.size()));
    return found;
}

// Nearest rank on a sorted copy, with no interpolation. For 12 values the median is index 0.5 × 11
// + 0.5 = 6, the seventh smallest, and p = 0.95 gives 10.95, cut to index 10. An empty list gives
// 0, so callers that must tell it from a real zero check first.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

// A started peer and the file its standard output goes to. The parent learns about the peer
// through that file and its exit status.
struct Child {
    pid_t pid = -1;
    std::filesystem::path output;
};

// Runs a test peer from the build tree without waiting for it. The given variables are set after
// the fork, so they add to or replace inherited ones in the child alone and the bench's own
// environment stays as it was.
Child start(const std::string& program, const std::vector<std::string>& arguments, const std::filesystem::path& out,
            const std::map<std::string, std::string>& environment) {
    std::vector<std::string> args = {std::string(::vexa::testing::binaryDir()) + "/tests/" + program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        std::freopen(out.c_str(), "w", stdout);
        // execv needs a null-terminated array of mutable pointers; these point into args, which
        // must stay unchanged until the call.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit leaves without flushing stdio buffers copied from
        // the parent, and finish() then reports 127.
        _exit(127);
    }
    return {pid, out};
}

// Polls every 10 ms and gives the exit code, or -1 if a signal ended the child or the limit
// passed. Call it once per child: after the child is reaped waitpid fails, the loop ends and the
// untouched status would read as 0, a success.
int finish(Child& child, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(child.pid, SIGKILL);
            // This wait blocks, but only until the kill takes effect, and it reaps the child so
            // that no zombie stays behind.
            waitpid(child.pid, &status, 0);
            return -1;
        }
        usleep(10'000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for a whole line in the child's output, rereading the file on each poll.
bool waitForLine(const Child& child, const std::string& line, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // The added newline lets the very first line match. The newlines on both sides keep
        // "already" from passing for "ready", and a line still being written doesn't count until
        // its end arrives.
        if (("\n" + read(child.output)).find("\n" + line + "\n") != std::string::npos) return true;
        usleep(10'000);
    }
    return false;
}

// Milliseconds by key: "push" and "pipe", then "cloud." and "pass." followed by the backend's
// name. The measuring functions fill it and line() prints from it. Map entries don't move on
// insertion, so references to them stay valid.
std::map<std::string, std::vector<double>> samples;

// --- push and pipe ----------------------------------------------------------------------------------------

void measurePush(const std::filesystem::path& folder, int rounds) {
    platform::push::testing::PushServices services;
    // A fresh tag per run keeps these bundle identifiers apart from those of earlier runs. Host
    // and viewer differ only in the ending.
    const std::string run = Uuid::random().string().substr(0, 8);
    const std::map<std::string, std::string> host = {
        {"VEXA_BUNDLE_IDENTIFIER", "dev.quenmor.vexa.bench." + run + ".host"},
        {"PAIRING_PEER_LINGER", "0"},
        {"PUSH_PEER_ROUNDS", std::to_string(rounds)}};
    auto viewer = host;
    viewer["VEXA_BUNDLE_IDENTIFIER"] = "dev.quenmor.vexa.bench." + run + ".viewer";
    // The role goes in front afterwards, so the command reads: owner qr <folder> <gateway>
    // <authority file>.
    const std::vector<std::string> pairing = {"qr", folder.string(), services.gatewayURL(), services.authorityFile()};
    auto owner = pairing, requester = pairing;
    owner.insert(owner.begin(), "owner");
    requester.insert(requester.begin(), "requester");
    // Both sides of the pairing run at the same time. The push peers below get the same two
    // environments, so they act under the identifiers paired here.
    auto paired = start("pairing_peer", owner, folder / "pairing-host.out", host);
    auto joined = start("pairing_peer", requester, folder / "pairing-viewer.out", viewer);
    if (finish(joined, 90s) != 0 || finish(paired, 90s) != 0) {
        std::fprintf(stderr, "pairing failed:\n%s\n", read(folder / "pairing-viewer.out").c_str());
        return;
    }
    // The two runs differ only in the extra last argument "pipe", so the gap between their medians
    // is the carrier's share.
    for (const std::string carrier : {"push", "pipe"}) {
        std::vector<std::string> args = {services.gatewayURL(), services.authorityFile(), folder.string()};
        if (carrier == "pipe") args.push_back("pipe");
        auto answering = args, offering = args;
        answering.insert(answering.begin(), "answer");
        offering.insert(offering.begin(), "offer");
        auto answerer = start("push_peer", answering, folder / (carrier + "-host.out"), host);
        // The offerer starts only once the answerer has said it is ready, which keeps the
        // answerer's start-up out of the offerer's run.
        if (!waitForLine(answerer, "ready", 30s)) {
            std::fprintf(stderr, "%s host not ready\n", carrier.c_str());
            finish(answerer, 1s);
            continue;
        }
        auto offerer = start("push_peer", offering, folder / (carrier + "-viewer.out"), viewer);
        // One process makes all the connections, so the limit grows with their number: 30 + 10 ×
        // 12 = 150 s by default.
        const int offered = finish(offerer, std::chrono::seconds(30 + 10 * rounds));
        const int answered = finish(answerer, 30s);
        if (offered != 0 || answered != 0)
            std::fprintf(stderr, "%s run failed (%d, %d):\n%s---\n%s\n", carrier.c_str(), offered, answered,
                         read(offerer.output).c_str(), read(answerer.output).c_str());
        // Taken even after a failed run, so connections timed before the failure still count.
        samples[carrier] = valuesOf(read(offerer.output), "elapsed=");
    }
}

// --- cloud ------------------------------------------------------------------------------------------------

struct Device {
    // The raw Ed25519 private key followed by the raw X25519 one; PairingIdentity is given them in
    // this order.
    Bytes keys;
    // The public half as text, which the other peer receives on its command line.
    std::string keyText;
    std::string fingerprint;
};

// Makes a device without the keyring: the identity is built only to derive the public text and the
// fingerprint, over settings and a trust store held in memory, and is dropped on return.
Device makeDevice() {
    Device d;
    d.keys = platform::crypto::Ed25519PrivateKey::generate().raw();
    const Bytes agreement = platform::crypto::X25519PrivateKey::generate().raw();
    d.keys.insert(d.keys.end(), agreement.begin(), agreement.end());
    pairing::PairingIdentity identity(
        d.keys, UserDefaults::inMemory(), [] { return Clock::system()->now(); }, {1},
        "dev.quenmor.vexa.bench.deviceIdentity.v1", ".trust.",
        std::make_shared<pairing::ProtectedTrustStore::Memory>());
    d.keyText = identity.publicKeyText();
    d.fingerprint = identity.fingerprint();
    return d;
}

// Backend, place and user, in the order that both session_peer's arguments and setCloudBackend
// take them. The folder backend has its directory made here.
std::vector<std::string> backendWhere(const std::string& backend, const std::filesystem::path& folder) {
    if (backend == "webdav") return {"webdav", env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER")};
    std::filesystem::create_directories(folder / "cloud");
    return {"folder", (folder / "cloud").string(), "alice"};
}

// Settings held in memory, so choosing a backend for the bench leaves the user's stored choice
// alone.
std::shared_ptr<UserDefaults> backendDefaults(const std::vector<std::string>& where) {
    auto defaults = UserDefaults::inMemory();
    ::vexa::testing::setCloudBackend(*defaults, where[0], where[1], where[2]);
    return defaults;
}

void measureCloud(const std::string& backend, const std::filesystem::path& folder, int rounds) {
    const auto where = backendWhere(backend, folder);
    const std::map<std::string, std::string> environment = {{"SESSION_PEER_POLL_MS", "50"}};
    // One pair of devices serves all rounds. No pairing runs here: each peer is simply given the
    // other's public key text.
    const Device viewer = makeDevice(), host = makeDevice();
    const auto keysOf = [&](const Device& d, const std::string& name) {
        const auto path = folder / (name + ".keys");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its permissions are narrowed and before a peer is started on it.
        std::ofstream(path) << hexEncode(d.keys);
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return path.string();
    };
    const std::string hostKeys = keysOf(host, "host"), viewerKeys = keysOf(viewer, "viewer");
    // Makes the entry even if no round succeeds; line() then prints "no samples".
    auto& kept = samples["cloud." + backend];
    for (int round = 0; round < rounds; ++round) {
        // A new container for each round, so a peer can't pick up an offer or answer left by the
        // round before.
        const std::string container = "iCloud.dev.quenmor.vexa.bench." + Uuid::random().string();
        std::vector<std::string> args(where);
        args.push_back(container);
        auto answering = args, offering = args;
        // The command becomes: answer <backend> <place> <user> <container> <own key file> <other's
        // public text>. The offerer's has the same shape with the keys swapped.
        answering.insert(answering.begin(), "answer");
        answering.insert(answering.end(), {hostKeys, viewer.keyText});
        offering.insert(offering.begin(), "offer");
        offering.insert(offering.end(), {viewerKeys, host.keyText});
        // Both peers start back to back with no wait for "ready". Their output files are reused,
        // so a round's values must be read before the next round starts.
        auto answerer = start("session_peer", answering, folder / "cloud-host.out", environment);
        auto offerer = start("session_peer", offering, folder / "cloud-viewer.out", environment);
        const int offered = finish(offerer, 60s);
        const int answered = finish(answerer, 30s);
        // Unlike the push runs, a failed round adds nothing, and the remaining rounds still go
        // ahead.
        if (offered != 0 || answered != 0) {
            std::fprintf(stderr, "cloud %s run failed (%d, %d):\n%s\n", backend.c_str(), offered, answered,
                         read(offerer.output).c_str());
            continue;
        }
        for (double v : valuesOf(read(offerer.output), "elapsed=")) kept.push_back(v);
    }
}

// One pass of a listener: the availability check, then one read of each pair's record.
Task<void> listenerPass(std::shared_ptr<CloudSignalStore> store, std::vector<std::string> pairs) {
    co_await store->checkAvailability();
    for (const auto& pair : pairs) co_await store->signal(pair);
}

// Times passes inside this process, with no peers started. The new container and the new
// fingerprints mean that no earlier run's records are read.
void measureListenerPass(const std::string& backend, const std::filesystem::path& folder, int passes) {
    auto defaults = backendDefaults(backendWhere(backend, folder));
    const std::string container = "iCloud.dev.quenmor.vexa.bench." + Uuid::random().string();
    // The store opens its database through this function, which captures the settings and
    // container by value so that it doesn't depend on this function's locals.
    auto store = std::make_shared<PrivateCloudSignalStore>(PrivateCloudSignalStore::Environment{
        [defaults, container] { return platform::cloud::openCloudDatabase(container, defaults); }, Clock::system()});
    const std::string own = makeDevice().fingerprint;
    std::vector<std::string> pairs;
    // Twenty distinct pair names, each a peer's fingerprint, a dash and this device's own.
    for (int i = 0; i < 20; ++i) pairs.push_back(makeDevice().fingerprint + "-" + own);
    auto& kept = samples["pass." + backend];
    testing::await(listenerPass(store, pairs), 60s);  // the database is made on first use
    for (int i = 0; i < passes; ++i) {
        const auto started = std::chrono::steady_clock::now();
        testing::await(listenerPass(store, pairs), 60s);
        kept.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
}

// Looking up an unknown key adds an empty entry, so a key that nothing fills prints "no samples".
// The 95th percentile needs at least ten values: the default 12 rounds show it, 5 rounds show the
// median alone.
void line(const char* label, const std::string& key) {
    const auto& values = samples[key];
    if (values.empty()) {
        std::printf("  %-34s no samples\n", label);
        return;
    }
    std::printf("  %-34s median %8.1f ms", label, percentile(values, 0.5));
    if (values.size() >= 10) std::printf("  p95 %8.1f ms", percentile(values, 0.95));
    std::printf("  (%zu)\n", values.size());
}

}  // namespace

int main() {
    MainLoop::adoptCurrentThread();
    // The final 0 keeps a gateway path already set in the environment; the built one is only the
    // default.
    setenv("VEXA_PUSH_GATEWAY", (::vexa::testing::binaryDir() + "/bin/vexa-push-gateway").c_str(), 0);
    // Unset or empty means 12. Text that isn't a number parses as 0 and is raised to 1, as are
    // negative values.
    const int rounds =
        env("SIGNALLING_BENCH_ROUNDS").empty() ? 12 : std::max(1, std::atoi(std::getenv("SIGNALLING_BENCH_ROUNDS")));
    // The runs keep identities and records here: this user's runtime folder, never the shared temporary one.
    const auto folder =
        std::filesystem::path(g_get_user_runtime_dir()) / ("signalling-bench-" + Uuid::random().string());
    if (std::error_code error; !createPrivateFolders(folder, error)) {
        std::fprintf(stderr, "cannot make %s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    // The WebDAV parts run only when a server address is given.
    const bool webdav = !env("VEXA_TEST_WEBDAV_URL").empty();
    // The password is stored before any WebDAV run because backendWhere passes on only the address
    // and the user.
    if (webdav)
        testing::await(platform::cloud::storeWebDavPassword(env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER"),
                                                            env("VEXA_TEST_WEBDAV_PASSWORD")));
    measurePush(folder, rounds);
    measureCloud("folder", folder, rounds);
    if (webdav) measureCloud("webdav", folder, rounds);
    measureListenerPass("folder", folder, 50);
    if (webdav) measureListenerPass("webdav", folder, 50);
    // By now the peers' figures are in samples, so the folder with its keys and outputs can go
    // before the report is printed.
    std::filesystem::remove_all(folder);

    std::printf("\noffer to connected, two processes on loopback\n");
    line("push (gateway and broker):", "push");
    line("same processes, over a pipe:", "pipe");
    line("cloud record, folder:", "cloud.folder");
    // No measurement fills the key "none", so a skipped backend is reported as having no samples.
    line("cloud record, WebDAV:", webdav ? "cloud.webdav" : "none");
    std::printf("one cloud listener pass over 20 peers\n");
    line("folder:", "pass.folder");
    line("WebDAV:", webdav ? "pass.webdav" : "none");
    return 0;
}
