// Keystroke-to-echo in `bash --norc` (median, p95) and the throughput of shell output, for three
// contenders in one run (then the viewer page's own intake beside the bridge's, and a long flow run): this remote
// terminal between two processes over the real data channel (at the viewer's display), a private sshd on 127.0.0.1
// reached with `ssh -tt` from a local pty (at that pty), and a bare pty.
//
// Figures (this machine, shared with other builds, so single runs wander by a few ms):
//                         echo p50   echo p95   output
//   before   ours          21.1 ms    23.0 ms   4.3 MB/s
//            ssh           0.05 ms    0.85 ms   52 MB/s
//            bare pty      0.04 ms    0.06 ms   67 MB/s
//   after    ours        4.2-6.6 ms  10-14 ms   5.7 MB/s
//            ssh        0.04-0.6 ms  0.1-1 ms   47-53 MB/s
//            bare pty      0.04 ms    0.1 ms    60-69 MB/s
// Before, 20 ms of the echo was the viewer's polling wait (every 20 ms) that noticed the echo; the echo is
// now timed when the display reports it written. What remains, from stage timestamps of one keystroke:
// about 0.5 ms per direction through the data channel (network thread, SCTP/DTLS on loopback, the post to
// the main context), 0.3 ms through the shell helper, 1.7 ms for the viewer page's write call (a round
// trip to the web process and xterm's parse callback), and stalls of the host's main context while its own
// page draws (the p95). Output now goes to the page in calls of up to 256 KiB instead of one 32 KiB piece
// per call; the host page's intake still bounds the throughput.
//
// Later, same machine: echo 3.2-8.4 ms (p95 7-28), output 5.1-8.3 MB/s, ssh 34-87 MB/s (the machine's load
// moved every figure). The viewer page's intake, in the same run (a fresh viewer page after the remote
// part, best of three rounds, 200 MB each); its ceiling is the same bytes written inside the page with no
// bridge, as bytes and as text:
//                  in page (bytes / text)   bridge MB/s   ratio
//   shown          26-55 / 21-49            14-34         0.50-0.62
//   hidden         35-58 / 37-62            27-54         0.76-0.92
// Before, each call carried base64 escaped into the script's source and decoded by a loop in the page
// (18.6 MB/s for that transfer alone, without the terminal). Output now reaches the page as strings the
// engine hands over, up to four calls overlap, and the page takes a write while at most 1 MiB waits
// unparsed. Shown, the page's own drawing (xterm's DOM rows; software GL under Xvfb) holds each call's
// arrival behind the parser's 12 ms slices, and the display lets only 256 KiB be outstanding, so a shown
// page reaches about half its ceiling. The remote figure is bounded by the host's flow window: 256 KiB
// unconfirmed, re-checked every 20 ms while held back.
// Flow: 500 MB of random text reach the viewer whole in 112 s (4.5 MB/s); the host paused and resumed its
// shell 755 times, an attachment's share stayed at most 667,330 bytes and 95 frames, unconfirmed output at
// most 262,144 bytes.
//
// Later still, on a machine at load 27-30 (15 cores, eight builds at once), one run each:
//                  echo p50 / p95   at the display   output   page shown: ceiling, bridge   hidden
//   before  ours   13.1 / 43.0 ms   -                2.8 MB/s    12.4, 7.7 MB/s (0.62)    47.4, 33.9 (0.71)
//           ssh    0.22 / 0.43 ms                    36.5 MB/s
//           pty    0.06 / 0.10 ms                    79.3 MB/s
//   after   ours   12.9 / 50.9 ms   7.1 / 43.6 ms    3.4 MB/s    32.2, 21.1 MB/s (0.65)   45.0, 33.1 (0.74)
//           ssh    0.25 / 0.43 ms                    46.1 MB/s
//           pty    0.11 / 0.70 ms                    68.7 MB/s
// Flow after: 500 MB whole in 119 s (4.2 MB/s), 266 pauses and resumes, share at most 669,667 bytes and
// 94 frames, unconfirmed at most 262,144 bytes. A held-back writer now looks again as soon as a
// confirmation arrives instead of after its 20 ms wait, which stays as the longest. Stage timestamps of
// single keystrokes in both processes show no timer in an echo's way (the window is never full while
// typing): the viewer's writer sends within 0.1 ms, the host's shell answers in 0.3 ms and its writer
// sends within 0.2 ms; the rest is each main loop reaching the data channel's message (0.4-11 ms at
// this load) and the viewer page's write call (2-27 ms, "at the display" leaves it out). What bounds
// the output is the page calls' round trip: 10-20 ms on a shown page (llvmpipe's threads and the page's
// drawing take the cores), with at most 256 KiB outstanding on either side. More calls in flight do not
// help: with 16 each took 25-40 ms and the output fell; 2 were no better than 4.
//
// Again, load 6-13 on 15 cores, 100 MB a contender, before and after the page hashed its intake in the
// loop itself and after parsing (two runs each, taking turns):
//                  echo p50 / p95   at the display   output   page shown: ceiling, bridge   hidden
//   before  ours   5.3 / 13.9 ms    3.0 / 11.6 ms    8.4      29.1, 22.8 (0.78)    41.4, 27.9 (0.67)
//           ours   4.6 / 10.5 ms    2.6 / 8.3 ms     8.9      35.4, 22.3 (0.63)    42.8, 33.6 (0.79)
//   after   ours   3.6 / 7.8 ms     1.9 / 5.9 ms     9.6      36.3, 23.2 (0.64)    34.5, 33.7 (0.98)
//           ours   4.5 / 10.0 ms    2.5 / 8.1 ms     8.3      28.7, 25.8 (0.90)    48.8, 27.9 (0.57)
//   ssh 0.04-0.68 / 0.06-1.03 ms, 47.5-52.1 MB/s; bare pty 0.05 / 0.07 ms, 50.7-62.9 MB/s. Flow: 500 MB
//   whole in 60-66 s (7.6-8.3 MB/s), 78-125 pauses, share at most 671,300 bytes and 92 frames,
//   unconfirmed at most 262,144 bytes.
// The runs' spread is larger than any change: the ceilings alone move by a quarter between runs. What
// the page does with the bridge's calls (timed in the page): while shown, xterm sat idle 23-30% of the
// time, waiting for the next call, each call's round trip 12-15 ms at the median (about 6 ms on the
// way in, behind the parse slice the page was in, and 5 ms back to the app's main loop) against 8 ms
// to parse the 224 KiB it carried. Handing xterm the output in 32 KiB pieces and returning to the
// page's event loop every 4 ms took the next call while the terminal still had work (idle 1-2%, ratio
// 0.82-0.92), but only because the extra turns of the event loop cost the page's own ceiling as much
// (hidden 61 -> 32 MB/s): the bridge's rate stayed where it was, so the page kept xterm's own slices.
//
// Then both main threads were found at 100 % in the JSON reader and writer: a received frame was parsed
// three times and written twice on its way to the session, a sent one written three times and parsed twice.
// Frames now cross the transport as the protocol's own (decoded and checked once, encoded once), and input
// and output in the form peers write them are read and written without a JSON document. Load 2-6, 100 MB,
// back to back: output 10.9-11.3 -> 18.7-21.1 MB/s; then, with the shell tab handing output to viewers
// before its own page (that call took 0.17 ms of the echo) and vexa-shell reading a frame's payload with
// its header, one run at 200 MB:
//                  echo p50 / p95   at the display   output   page shown: ceiling, bridge   hidden
//           ours   3.3 / 7.3 ms     1.7 / 5.8 ms     19.9     31.1, 25.8 (0.83)    39.8, 44.4 (1.12)
//           ssh    0.53 / 0.87 ms                    51.0
//           pty    0.05 / 0.09 ms                    69.8
// Flow: 500 MB whole in 31.9 s (15.7 MB/s, 60-66 s before), 1 pause, share at most 658,418 bytes and 88
// frames, unconfirmed at most 262,144 bytes. Now the two pages bound the output: both web processes run at
// 100 % (the host tab's page and the viewer's each parse every byte) while the apps' main threads have
// room. Stage stamps of 100 keystrokes in both apps and in vexa-shell (medians): 0.13 ms from the viewer's
// input to its network thread, 0.29-0.35 ms through the data channel each way (usrsctp, DTLS, loopback
// UDP, a thread hop), 0.1-0.16 ms from a network thread to its main context, 0.1 ms into vexa-shell and
// 0.35 ms for bash's echo through the pty, 0.03 ms through the host app; then the viewer page's write call,
// 1.6-1.8 ms. ssh's figure is read at its pty, with no terminal emulator in the way.
#include "base/testing/build_tree.h"
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pairing/pairing_identity.h"
#include "platform/crypto/keys.h"

using namespace vexa;
using Clock_ = std::chrono::steady_clock;

namespace {

std::size_t outputBytes() {
    const char* mb = std::getenv("SHARING_BENCH_MB");
    return std::size_t(mb ? std::atoi(mb) : 200) * 1'000'000;
}

struct Result {
    std::string name;
    double median = 0, p95 = 0, throughput = 0;
    bool ok = false;
    std::string details;  // what the contender printed
};

// A program on a pty of its own; reads what it prints.
struct Pty {
    int fd = -1;
    pid_t pid = -1;
    explicit Pty(std::vector<std::string> args) {
        struct winsize size {
            24, 80, 0, 0
        };
        pid = forkpty(&fd, nullptr, nullptr, &size);
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            setenv("PS1", "$ ", 1);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Pty() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) close(fd);
    }
    void send(const std::string& text) { (void)!write(fd, text.data(), text.size()); }
    // Reads for up to `ms`; the bytes read.
    std::string read(int ms) {
        std::string out;
        char buffer[65536];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, std::size_t(n));
            ms = 0;
        }
        return out;
    }
    bool waitFor(const std::string& text, int seconds) {
        std::string seen;
        const auto end = Clock_::now() + std::chrono::seconds(seconds);
        while (Clock_::now() < end) {
            seen += read(100);
            if (seen.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

Result measurePty(const std::string& name, std::vector<std::string> args) {
    Result r{name};
    Pty pty(std::move(args));
    pty.send("exec env PS1='$ ' bash --norc\r");
    if (!pty.waitFor("$ ", 20)) return r;
    pty.read(500);
    std::vector<double> echoes;
    for (int i = 0; i < 100; ++i) {
        const auto sent = Clock_::now();
        pty.send("x");
        pollfd p{pty.fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return r;
        pty.read(0);
        echoes.push_back(std::chrono::duration<double, std::milli>(Clock_::now() - sent).count());
        usleep(5000);
    }
    std::ranges::sort(echoes);
    r.median = echoes[echoes.size() / 2];
    r.p95 = echoes[echoes.size() * 95 / 100];
    pty.send(
        "\x15"
        "clear\r");
    pty.read(500);
    const std::size_t total = outputBytes();
    const auto began = Clock_::now();
    pty.send("head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x\r");
    std::size_t xs = 0;
    char buffer[65536];
    while (xs < total) {
        pollfd p{pty.fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return r;
        const ssize_t n = ::read(pty.fd, buffer, sizeof buffer);
        if (n <= 0) return r;
        xs += std::size_t(std::count(buffer, buffer + n, 'x'));
    }
    r.throughput = double(total) / 1e6 / std::chrono::duration<double>(Clock_::now() - began).count();
    r.ok = true;
    return r;
}

int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    close(s);
    return port;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// A private sshd on 127.0.0.1 with a host key of this run and key login for the invoking user.
Result measureSSH(const std::filesystem::path& dir) {
    const auto d = dir / "ssh";
    std::filesystem::create_directories(d);
    const int port = freePort();
    if (run("ssh-keygen -q -t ed25519 -N '' -f " + (d / "host").string() + " && ssh-keygen -q -t ed25519 -N '' -f " +
            (d / "user").string() + " && cp " + (d / "user.pub").string() + " " + (d / "authorized_keys").string()) !=
        0)
        return {"ssh"};
    std::ofstream(d / "sshd_config") << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey "
                                     << (d / "host").string() << "\nAuthorizedKeysFile "
                                     << (d / "authorized_keys").string()
                                     << "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\nPermitRootLogin "
                                        "prohibit-password\nPidFile "
                                     << (d / "sshd.pid").string() << "\n";
    const pid_t sshd = fork();
    if (sshd == 0) {
        const std::string config = (d / "sshd_config").string();
        execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(500'000);
    const char* user = std::getenv("USER");
    Result r = measurePty("ssh", {"ssh", "-tt", "-q", "-p", std::to_string(port), "-i", (d / "user").string(), "-o",
                                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  std::string(user ? user : "root") + "@127.0.0.1"});
    kill(sshd, SIGTERM);
    waitpid(sshd, nullptr, 0);
    return r;
}

Bytes deviceKeys() {
    Bytes keys = platform::crypto::Ed25519PrivateKey::generate().raw();
    const Bytes agreement = platform::crypto::X25519PrivateKey::generate().raw();
    keys.insert(keys.end(), agreement.begin(), agreement.end());
    return keys;
}

std::string keyText(const Bytes& keys) {
    pairing::PairingIdentity identity(
        keys, UserDefaults::inMemory(), [] { return std::chrono::system_clock::now(); }, {1},
        "dev.quenmor.vexa.e2e.deviceIdentity.v1", ".trust.", std::make_shared<pairing::ProtectedTrustStore::Memory>());
    return identity.publicKeyText();
}

pid_t startPeer(const std::filesystem::path& dir, const std::string& role, const Bytes& self, const std::string& peer,
                const std::string& container) {
    const auto keys = dir / (role + ".keys");
    std::ofstream(keys) << hexEncode(self);
    std::vector<std::string> args = {std::string(::vexa::testing::binaryDir()) + "/tests/sharing_peer",
                                     role,
                                     (dir / "cloud").string(),
                                     container,
                                     keys.string(),
                                     peer};
    const auto out = dir / (role + ".out");
    // The child's freopen would flush a copy of what this process has not written yet.
    std::fflush(stdout);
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

double valueOf(const std::string& text, const std::string& key) {
    const auto at = text.find(key + "=");
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + key.size() + 1);
}

Result measureOurs(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "cloud");
    const Bytes host = deviceKeys(), viewer = deviceKeys();
    const std::string container = "iCloud.dev.quenmor.vexa.bench." + Uuid::random().string();
    const pid_t hosting = startPeer(dir, "host", host, keyText(viewer), container);
    const pid_t viewing = startPeer(dir, "viewer-bench", viewer, keyText(host), container);
    int status = 0;
    waitpid(viewing, &status, 0);
    kill(hosting, SIGTERM);
    waitpid(hosting, nullptr, 0);
    std::ifstream in(dir / "viewer-bench.out");
    std::stringstream text;
    text << in.rdbuf();
    Result r{"vexa remote terminal"};
    r.median = valueOf(text.str(), "echo_median_ms");
    r.p95 = valueOf(text.str(), "echo_p95_ms");
    r.throughput = valueOf(text.str(), "throughput_MBps");
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.details = text.str();
    return r;
}

// Flow control over a long run: SHARING_BENCH_FLOW_MB (500 by default) megabytes of random text from
// the host's shell reach the viewer, checked against the shell's SHA-256, with the host's outbox watched.
void measureFlow(const std::filesystem::path& dir) {
    const auto folder = dir / "flow";
    std::filesystem::create_directories(folder / "cloud");
    const char* mb = std::getenv("SHARING_BENCH_FLOW_MB");
    setenv("SHARING_FLOW_MB", mb ? mb : "500", 1);
    const Bytes host = deviceKeys(), viewer = deviceKeys();
    const std::string container = "iCloud.dev.quenmor.vexa.bench." + Uuid::random().string();
    const pid_t hosting = startPeer(folder, "host", host, keyText(viewer), container);
    const pid_t viewing = startPeer(folder, "viewer-flow", viewer, keyText(host), container);
    int status = 0;
    waitpid(viewing, &status, 0);
    kill(hosting, SIGTERM);
    waitpid(hosting, nullptr, 0);
    unsetenv("SHARING_FLOW_MB");
    auto read = [&](const std::string& name) {
        std::ifstream in(folder / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string seen = read("viewer-flow.out"), hostSaw = read("host.out");
    const double bytes = valueOf(seen, "flow-bytes"), seconds = valueOf(seen, "flow-seconds");
    std::printf(
        "\nflow: %.0f MB in %.1f s (%.1f MB/s), %s; host: %.0f pauses, %.0f resumes, attachment share at most "
        "%.0f bytes and %.0f frames, unconfirmed at most %.0f bytes%s\n",
        bytes / 1e6, seconds, seconds > 0 ? bytes / 1e6 / seconds : 0.0,
        seen.find("flow=match\n") != std::string::npos ? "checksum matches" : "CHECKSUM DIFFERS",
        valueOf(hostSaw, "host-pauses"), valueOf(hostSaw, "host-resumes"),
        valueOf(hostSaw, "host-attachment-bytes-max"), valueOf(hostSaw, "host-attachment-frames-max"),
        valueOf(hostSaw, "host-unconfirmed-max"), WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (failed)");
}

// The page's ceiling (the same bytes written inside the viewer's page, the better of bytes and text)
// beside what the bridge hands the same page, shown and hidden.
void printPageIntake(const Result& ours) {
    std::printf("\n%-10s %16s %16s %12s %14s %8s\n", "page", "in page (bytes)", "in page (text)", "ceiling",
                "bridge MB/s", "ratio");
    for (const std::string view : {"shown", "hidden"}) {
        const double bytes = valueOf(ours.details, "page_bytes_" + view + "_MBps");
        const double text = valueOf(ours.details, "page_text_" + view + "_MBps");
        const double bridge = valueOf(ours.details, "bridge_" + view + "_MBps");
        const double ceiling = std::max(bytes, text);
        std::printf("%-10s %16.1f %16.1f %12.1f %14.1f %8.2f\n", view.c_str(), bytes, text, ceiling, bridge,
                    ceiling > 0 ? bridge / ceiling : 0.0);
    }
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    char* made = g_dir_make_tmp("terminal-share-bench-XXXXXX", nullptr);
    const std::filesystem::path dir = made;
    g_free(made);
    std::vector<Result> results{measureOurs(dir), measureSSH(dir), measurePty("bare pty", {"bash", "--norc"})};
    std::printf("%-22s %12s %12s %14s\n", "contender", "echo p50 ms", "echo p95 ms", "output MB/s");
    for (const auto& r : results)
        std::printf("%-22s %12.2f %12.2f %14.1f%s\n", r.name.c_str(), r.median, r.p95, r.throughput,
                    r.ok ? "" : "  (failed)");
    std::printf("%-22s %12.2f %12.2f   (echo at the viewer's display, before its page writes it)\n", "  at the display",
                valueOf(results.front().details, "arrival_median_ms"),
                valueOf(results.front().details, "arrival_p95_ms"));
    printPageIntake(results.front());
    measureFlow(dir);
    std::filesystem::remove_all(dir);
    return std::ranges::all_of(results, [](const Result& r) { return r.ok; }) ? 0 : 1;
}
