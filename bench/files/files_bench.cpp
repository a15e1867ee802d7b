// A 1 GB download and upload between two processes through the file channel (files_peer on both sides,
// native engine, loopback), beside scp of the same file to 127.0.0.1 through a private sshd and beside
// the raw data channel with 32 KiB messages, in the same run.
//   build/bench/files_bench   (inside scripts/test-env; scripts/run-benchmarks runs it)
//   scripts/bench-paths veth|delay build/bench/files_bench   the host and the raw channel's peer across a path
//   scripts/bench-paths shrink build/bench/files_bench       the veth path drops to a 1,280-byte MTU halfway
//                                                            through the download; the captures at both ends
//                                                            count the datagrams above the MTU in force
// Each copy's SHA-256 is compared with the source's.
// Reports MB/s of each, the ratios, the peak resident memory of both file-transfer processes and the CPU
// time of their main threads. VEXA_BENCH_PEERS=<folder> takes files_peer and transport_peer from that
// folder instead of the build's tests/ (a copy of an earlier build, measured in the same run).
//
// Where the time goes (shared 15-core machine, load 7-9, loopback, native engine; three 1 GB runs each, A/B in the
// same conditions): downloads of 57-59 MB/s and uploads of 54-59 MB/s, 0.80-0.88 of the raw channel, with 49-52 CPU
// seconds per GB of file for both processes together; before SCTP's checksums moved to the processor's CRC32C
// instruction and each turn's datagrams left in one sendmmsg, 47-52 and 48-62 MB/s, 0.64-0.84, 53-59 CPU s/GB.
// scp 290-300 MB/s. Peak resident memory stays near 93 MiB on the viewer and 73 MiB on the host. A transfer asks for
// its next batch while the current one is answered, keeping up to 256 requests unanswered (what a host queues); the
// host serves a run of reads or writes in one trip to its worker. Every chunk travels as Base64 inside a JSON text,
// as the peer's frame format asks, so the channel carries 4/3 of the file's bytes.
// The raw channel here (58-76 MB/s before and after alike) sends general JSON frames, which Transport writes and the
// peer reads with the general JSON reader: both main threads run at about 100 % and bound it, not the engine. File
// data frames are written ahead and read by the data-frame reader, so a transfer is not held by that; bench/transport
// measures both forms (65-84 MB/s for chunk answers written ahead). The network threads then run at 78-89 %, most
// of it in the kernel's UDP path, one socket buffer per 1200-byte datagram (the size every peer assumes), then
// usrsctp's input and SACK handling and DTLS (perf, VEXA_FILES_BENCH_PERF=<folder> records each side with call
// graphs).
// Main threads (a load of 20-24 on the same machine, two A/B rounds and one under perf): the viewer's spent
// 8.8-10 CPU s per GB of download with blocking writes, 7.8-9 with the writes on its own queue (whose thread
// takes 3 % of the viewer's samples); the network threads take 55-62 % of each process's samples and hold the
// rate.
// Main threads later (load 5-10; three runs before and three after, then A/B rounds through VEXA_BENCH_PEERS): the
// pairing registry, which every read decodes with all of its peers' keys, was read once a chunk on the viewer and
// once a request on the host. Read once a batch and once a run, with the ends of data frames found eight bytes a
// step and chunks' Base64 written in place, the viewer's main thread went from 6.6-9.4 to 4.0-5.4 CPU s per GB of
// download and the host's from 11.1-14.9 to 10.9-12.7 (whole run). Downloads stayed at 0.60-0.91 of the raw channel
// either way, the spread being the machine's: the network threads (58-68 % of each process's samples) hold the
// rate, and a chunk carries 4/3 of its bytes as Base64. What is left on the main threads is mostly the transport's
// page calls (text lists written, read, checked as UTF-8 and copied) and, on the host, three registry reads a run.
// Network threads later (A/B through VEXA_BENCH_PEERS with the earlier build's bench and peers, back to back, load
// 21-27): each link now reads its pair's socket itself (recvmmsg, UDP_GRO), sends runs of equal datagrams as one
// segmented send (UDP_SEGMENT), takes each DTLS record of a joined buffer on its own and offers AES-128-GCM first.
// Two rounds: download 39.6-47.8 -> 61.1-81.9 MB/s, upload 37.1-40.0 -> 56.1-63.9 (0.74-0.81 / 0.67-0.69 ->
// 0.80-0.98 / 0.73-0.77 of the raw channel, which went 53.7-59.2 -> 76.8-83.2), 35.1-40.9 -> 23.1-23.7 CPU seconds
// per GB of file for both processes (raw channel 32.5-37.8 -> 23.0-25.1); the main threads' share is unchanged
// (viewer about 3, host 4-6 CPU s per GB). scp 142-215 MB/s in the same runs.
// Frames read and written on the file feature's own queue (A/B through VEXA_BENCH_PEERS, back to back, four rounds at
// loads of 6-28): each frame's text goes to the queue, which reads data frames straight to their bytes (one Base64
// pass, no document between) and writes every frame's text, chunks' Base64 in place; the main thread gets typed
// frames, those that waited together in one turn.
//                         before                              after
//   download MB/s         51.5  90.1  92.2  91.5              55.7  89.7  90.7  97.9
//   upload MB/s           49.6  79.2 104.0  95.0              49.8  85.2  79.3  98.6
//   raw channel MB/s      67.3  86.0 102.4  92.7              61.6 100.7 105.0 113.5
//   CPU s/GB, both        26.2  28.3  23.7  26.0              29.1  31.4  29.5  27.1
//   viewer main, down/up  3.2/3.8 3.4/3.6 3.1/3.2 3.3/3.2     2.1/2.2 1.9/2.0 2.0/1.8 1.7/1.6
//   host main             4.9   5.9   5.3   5.4               4.3   5.2   4.7   4.6
// (rounds 1-2 handed each frame over in a turn of its own, 3-4 in batches.) The viewer's main thread loses about half
// of its work and the host's a seventh, but both processes together spend 1-6 CPU s per GB more (not profiled: most
// likely the two more thread crossings a frame, its text copied once to the queue, and the wake-ups of a main loop
// that is now often idle). The network threads still
// hold the rate; what stays on the host's main thread is mostly the page calls (each batch's texts copied into the
// call, then to the network thread).
// The raw channel then measured transport_peer's JSON reader, not the channel: its main thread ran at 100 % reading
// every 32 KiB frame while the network threads ran at 55-70 %. It now sends texts written once ahead and the peer
// counts them unread (9-12 CPU s per GB of text instead of 25-26). And the page answered a batch that found the
// channel over its 1 MiB budget "busy" at once; the bridge paused 15 ms before asking again while the channel drained
// in about 8, so every channel-bound run idled part of each pause. A batch now waits in the page for room, first
// come first (A/B back to back, two rounds of 1 GB each, load 12-15):
//                               before          after
//   download MB/s               101.9 100.6     116.4 165.7
//   upload MB/s                  87.6  84.0     111.9 166.3
//   raw channel MB/s            140.7 145.0     174.6 242.6
//   CPU s/GB, both              20.9  20.3      19.3  19.3
// A chunk travels as Base64, 4/3 of its bytes, so a transfer that keeps the channel full reaches 0.75 of the raw
// channel in file bytes: downloads kept it 0.89-0.97 full, uploads 0.77-0.91.
// A waiting batch then looked for room every millisecond; it now goes out when the channel reports its buffered
// amount fell to the budget (each engine's buffered-amount-low signal), the 15 ms wait kept as the bound. A/B with
// this bench and its peers built from each tree, alternating, twelve rounds of 1 GB at loads of 7.6-9.7:
//                               before (poll)                after (signal)
//   download MB/s               118.2 (92.2-138.7)           118.6 (91.9-146.5)
//   upload MB/s                 119.1 (103.5-138.5)          120.7 (96.3-138.1)
//   raw channel MB/s            164.2 (134.0-177.7)          159.7 (129.7-189.9)
//   CPU s/GB, both              22.9 (19.9-24.3)             23.0 (19.5-27.2)
//   CPU s/GB, raw channel       10.4 (8.9-12.3)              10.3 (8.4-12.4)
// (means, ranges in brackets). No difference the machine's spread shows: the same peers measured 10-15 % apart in
// either direction over runs of a few minutes. The channel was already kept full; what the signal removes is the
// main thread's wake-up every millisecond while a batch waits.
// Across real paths (scripts/bench-paths; one session, load 7-9, 1 GB each way, CPU seconds per GB of file for both
// processes together):
//                          raw channel MB/s   download MB/s   upload MB/s   CPU s/GB (raw channel)
//   loopback               135.0              97.6            95.3          32.2 (15.2)
//   veth, 1,500-byte MTU   183.8              108.6           103.1         28.5 (10.5)
//   20 ms each way         44.1               34.4            35.5          40.3 (22.9)
// TCP on the delayed path moves 57-63 MB/s. Before usrsctp was let queue more than its default 512 chunks an
// association (about 580 KB sent and unsent together, which a 40 ms round trip turns into 13-14 MB/s), the delayed
// path gave 13.4 / 9.7 / 10.5, with the 4 MiB send and receive windows (about 100 MB/s at 40 ms) mostly empty.
// Earlier still, the emulated path itself lost 2-3.5 % of the packets (the switches' Unix sockets) and the channel
// made 3-8 MB/s. The receiver's window holds the delayed path now: the sender's association status showed about
// 3,000 chunks (3.4 MB) in flight, the peer's window at 0 and the smoothed round trip at 55-65 ms under that load
// (usrsctp counts each chunk's buffer overhead in the 4 MiB). Both windows stay 4 MiB, within what Linux's TCP
// opens to (4-6 MiB). Shrinking MTU (1 GB, the MTU at 1,280 from 503 MB of the download on; two runs, before and
// after the chunk change): both copies' digests match; of 4,338,440 IP packets at each end, 3,075,067 after the
// drop, none above the MTU in force (largest 1,497 before, 1,277 after), no fragment, none dropped by the capture.
// On a quiet machine (load 3, nothing else running), loopback, 1 GB: download 195.2 MB/s, upload 198.0, raw channel
// 277.0 (0.70 / 0.71 of it; 0.94 / 0.95 in the channel's Base64 text), scp 399; CPU s/GB both 17.5, raw 7.8.
#include "base/testing/build_tree.h"
#include "base/testing/private_sshd.h"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/keys.h"
#include "platform/webrtc/engine_choice.h"
#include "raw_channel.h"
#include "transport/testing/peer_process.h"
#include "transport/transport.h"

namespace {

using namespace vexa;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using wire::Json;

// VEXA_FILES_BENCH_BYTES: another file size, for quick runs.
const std::size_t fileBytes = std::getenv("VEXA_FILES_BENCH_BYTES")
                                  ? std::strtoull(std::getenv("VEXA_FILES_BENCH_BYTES"), nullptr, 10)
                                  : 1'000'000'000;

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
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

double valueAfter(const std::string& text, const std::string& key) {
    const auto at = text.find(key + " ");
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + key.size() + 1);
}

pid_t spawn(std::vector<std::string> args, const fs::path& out) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen(out.c_str(), "w", stdout);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

double secondsOf(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double cpuSecondsOf(const rusage& usage) { return secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime); }
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return cpuSecondsOf(usage);
}

struct Reaped {
    int status = -1;
    double peakMiB = 0;
    double cpuSeconds = 0;
};

Reaped reap(pid_t pid) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, double(usage.ru_maxrss) / 1024.0, cpuSecondsOf(usage)};
}

// SHA-256 of a file, read a MiB at a time (files::testing::digestOf reads the whole gigabyte into memory).
std::string digestOf(const fs::path& path) {
    platform::crypto::Sha256 digest;
    std::ifstream in(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0)
        digest.update(std::string_view(block.data(), std::size_t(in.gcount())));
    return hexEncode(digest.finish());
}

bool exited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// VEXA_BENCH_SHRINK=<file> (scripts/bench-paths shrink): once half of the download has arrived, both ends of the
// path drop to a 1,280-byte MTU; the wall-clock second after both took it goes into <file>, for the captures.
void shrinkHalfway(const bench::BenchPath& path, const fs::path& copy, pid_t viewer) {
    const char* mark = std::getenv("VEXA_BENCH_SHRINK");
    if (!mark || !*mark || path.remoteDevice.empty()) return;
    std::error_code error;
    while (!exited(viewer)) {
        const auto size = fs::file_size(copy, error);
        if (!error && size >= fileBytes / 2) break;
        usleep(20'000);
    }
    if (exited(viewer)) return;
    const auto run = [](const std::string& command) {
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "files_bench: %s failed\n", command.c_str());
    };
    run("ip link set " + path.localDevice + " mtu 1280");
    run("ip netns exec " + path.space + " ip link set " + path.remoteDevice + " mtu 1280");
    std::ofstream(mark) << std::to_string(double(g_get_real_time()) / 1e6) << "\n";
    std::printf("  the path's MTU dropped to 1280 at %.0f MB of the download\n",
                double(fs::file_size(copy, error)) / 1e6);
    std::fflush(stdout);  // before the children forked later inherit it
}

void writePattern(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char((i * 7919) >> 3);
    for (std::size_t done = 0; done < size; done += block.size())
        out.write(block.data(), std::streamsize(std::min(block.size(), size - done)));
}

// scp of the file to 127.0.0.1 through the private sshd: started here when the environment has none.
double scpRate(const fs::path& file, const fs::path& work) {
    const ::vexa::testing::PrivateSshd sshd(work);
    if (!sshd.running()) return 0;
    const std::string &port = sshd.port, &key = sshd.key, &user = sshd.user;
    const auto start = std::chrono::steady_clock::now();
    const pid_t scp = spawn(
        {"scp", "-q", "-P", port, "-i", key, "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "BatchMode=yes", file.string(), user + "@127.0.0.1:" + (work / "scp-copy").string()},
        work / "scp.out");
    const int status = reap(scp).status;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return status == 0 ? double(fs::file_size(file)) / took.count() / 1e6 : 0;
}

}  // namespace

int main() {
    MainLoop::adoptCurrentThread();
    setenv("VEXA_WEBRTC_ENGINE", "native", 1);
    const fs::path work = fs::path(g_get_user_runtime_dir()) / ("files-bench-" + Uuid::random().string());
    fs::create_directories(work / "cloud");
    fs::create_directories(work / "share");
    fs::permissions(work, fs::perms::owner_all);
    writePattern(work / "share" / "big", fileBytes);
    std::ofstream(work / "share" / "zero");

    const Device viewer = makeDevice(), host = makeDevice();
    const std::string container = "iCloud.dev.quenmor.vexa.bench." + Uuid::random().string();
    const auto path = bench::benchPath("files_peer");
    auto start = [&](const std::string& role, const Device& self, const Device& peer) {
        const auto keys = work / (role + ".keys");
        std::ofstream(keys) << hexEncode(self.keys);
        std::vector<std::string> args = {bench::peerFolder() + "/files_peer",
                                         role,
                                         (work / "cloud").string(),
                                         container,
                                         keys.string(),
                                         peer.keyText,
                                         work.string()};
        // Across a path, the host runs in the peer's namespace and each side connects from its end.
        if (!path.space.empty()) {
            args.insert(args.begin(),
                        {"env", "VEXA_FILES_PEER_ADDRESS=" + (role == "host" ? path.remote : path.local)});
            if (role == "host") args = path.there(std::move(args));
        }
        // VEXA_FILES_BENCH_PERF=<folder>: each side runs under perf record (DWARF call graphs: the tree has no
        // frame pointers), its profile in <folder>/<role>.data.
        if (const char* perf = std::getenv("VEXA_FILES_BENCH_PERF"))
            args.insert(args.begin(), {"perf", "record", "-F", "300", "--call-graph", "dwarf,8192", "-o",
                                       std::string(perf) + "/" + role + ".data", "--"});
        return spawn(args, work / (role + ".out"));
    };
    // The raw channel is measured just before and just after the transfers and they are compared with the
    // mean: on a shared machine the rates move with its load from one minute to the next.
    // CPU time per GB is steadier than MB/s there: the processes' whole runs (connection included), both
    // sides together.
    double rawCPU = 0;
    std::size_t rawBytes = 0;
    auto rawChannel = [&] {
        const double selfBefore = cpuSeconds(RUSAGE_SELF), childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
        std::size_t sent = 0;
        const double rate = bench::rawDataChannelRate(fileBytes / 4, &sent);
        rawCPU += cpuSeconds(RUSAGE_SELF) - selfBefore + cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
        rawBytes += sent;
        return rate;
    };
    const double rawBefore = rawChannel();
    const pid_t serving = start("host", host, viewer);
    const pid_t browsing = start("viewer", viewer, host);
    shrinkHalfway(path, work / "big-copy", browsing);
    const auto [viewerStatus, viewerPeak, viewerCPU] = reap(browsing);
    const auto [hostStatus, hostPeak, hostCPU] = reap(serving);
    const std::string out = read(work / "viewer.out");
    const double download = valueAfter(out, "rate-download"), upload = valueAfter(out, "rate-upload");
    const double viewerMainDown = valueAfter(out, "cpu-main-download"),
                 viewerMainUp = valueAfter(out, "cpu-main-upload");
    const double hostMain = valueAfter(read(work / "host.out"), "cpu-main");

    const double rawAfter = rawChannel();
    const double raw = (rawBefore + rawAfter) / 2;
    const std::string source = digestOf(work / "share" / "big");
    const auto compared = [&](const fs::path& copy) {
        std::error_code error;
        if (!fs::exists(copy, error)) return std::string("missing");
        return digestOf(copy) == source ? std::string("same") : std::string("DIFFERENT");
    };
    const std::string downloaded = compared(work / "big-copy"), uploaded = compared(work / "share" / "big-back");
    fs::remove(work / "share" / "big-back");
    const double scp = scpRate(work / "share" / "big", work);

    std::printf("file transfer of %zu bytes between two processes (native engine, %s)\n", fileBytes,
                path.space.empty() ? "loopback" : ("across " + path.local + " - " + path.remote).c_str());
    if (viewerStatus != 0 || hostStatus != 0) std::printf("  the transfer failed:\n%s\n", out.c_str());
    std::printf("  download %.1f MB/s, upload %.1f MB/s\n", download, upload);
    std::printf("  SHA-256 of the copies beside the source's: download %s, upload %s\n", downloaded.c_str(),
                uploaded.c_str());
    std::printf("  raw data channel, 32 KiB messages: %.1f MB/s (%.1f before, %.1f after)\n", raw, rawBefore, rawAfter);
    std::printf("  scp to 127.0.0.1: %s\n", scp > 0 ? (std::to_string(scp) + " MB/s").c_str() : "no sshd");
    if (raw > 0) {
        std::printf("  download / raw %.2f, upload / raw %.2f (goal at least 0.7)\n", download / raw, upload / raw);
        // A chunk travels as Base64, 4/3 of its bytes: this is how full the transfer keeps the channel.
        std::printf("  in the channel's text (Base64, 4/3 of the file): download / raw %.2f, upload / raw %.2f\n",
                    download * 4 / 3 / raw, upload * 4 / 3 / raw);
    }
    if (scp > 0)
        std::printf("  download / scp %.2f, upload / scp %.2f (goal at least 1)\n", download / scp, upload / scp);
    std::printf("  peak resident memory: viewer %.0f MiB, host %.0f MiB\n", viewerPeak, hostPeak);
    std::printf(
        "  CPU seconds per GB, both sides: file transfer %.1f (of file bytes, down and up), raw channel %.1f "
        "(of message text)\n",
        (viewerCPU + hostCPU) / (2.0 * double(fileBytes) / 1e9), rawCPU / (double(rawBytes) / 1e9));
    const double gigabytes = double(fileBytes) / 1e9;
    std::printf(
        "  main-thread CPU seconds per GB: viewer %.1f downloading, %.1f uploading; host %.1f (whole run, down and "
        "up)\n",
        viewerMainDown / gigabytes, viewerMainUp / gigabytes, hostMain / (2.0 * gigabytes));
    fs::remove_all(work);
    return viewerStatus == 0 && hostStatus == 0 && downloaded == "same" && uploaded == "same" ? 0 : 1;
}
