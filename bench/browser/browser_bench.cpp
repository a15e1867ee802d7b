// Web requests through the browser tunnel between two processes (browser_peer host and viewer on the
// real WebRTC engine, the viewer's loopback listener relaying into tunnel streams) beside the same
// requests straight to the server, in the same run, with wrk against a python ThreadingHTTPServer:
//   requests/s of a 1 KiB page, 8 connections, "Connection: close";
//   MB/s of a 64 MiB file over one connection, and as one range request and as eight at once.
//   build/bench/browser_bench   (inside scripts/test-env; scripts/run-benchmarks runs it)
//   MB/s of the raw data channel (32 KiB file channel texts, as bench/files measures it), and the
//   tunnel's bulk rate as a share of it.
//   ms to load a page of one HTML and 40 sub-resources (about 1 MB) cold in the remote-browser tab (WebKit, the
//   viewer's gateway), beside the same page loaded straight from the server by WebKit: medians of 5 loads each.
// The target is a request rate through the tunnel of at least half the direct one.
// Page loads measured (shared machine, three runs): 326-537 ms direct, 427-684 ms through the tunnel; each load
// starts a new web view (and, through the tunnel, a new tab list, gateway and listener).
//
// Measured (shared machine under load, one run): 1330 requests/s direct, 1120 through the tunnel (0.84);
// 64 MiB at 3000 MiB/s direct and 34-38 MiB/s through the tunnel, 0.39-0.49 of the data channel's 89 MB/s
// in the same run: each 12 KiB chunk is a Base64 JSON frame of its own (4/3 of the bytes) and the writer
// keeps at most six unacknowledged, so one stream has about 96 KiB in flight.
// One stream and eight (range requests of an eighth each, one curl each), A/B through VEXA_BENCH_PEERS, MiB/s:
//                              before              frames read and written      read on the tunnel's queue,
//                                                  on the tunnel's queue        written on the main thread
//   one range                  22.1 29.6 26.0 27.6  17.9 17.1                   31.3 36.5
//   eight ranges               28.6 36.4 31.2 40.4  24.7 42.5                   51.8 45.6
//   wrk, one connection        20.6 29.2 26.4 27.5  24.9 19.6                   30.9 33.8
// (raw channel 89-103 MB/s; eight ranges direct 0.7-1.5 GiB/s; loads 6-28.) A stream keeps six frames
// unacknowledged, so every trip a frame or its acknowledgement makes through a queue costs it rate: frames are
// read off the main thread and written on it. One stream carries about a third of the raw channel, eight about half.
// Later, A/B back to back (load 2-10, raw channel 136-206 MB/s), MiB/s, one range / eight ranges:
//   before                                            27.5 31.7 32.2 31.1 36.3 32.2 40.7 / 42.1 49.4 51.4 46.0 52.0 46.8 50.6
//   small texts read at once, window of whole frames  49.5 37.9 45.9 46.1 45.0 50.3 46.9 46.1 / 53.9 50.6 55.3 59.6 51.4 59.3 60.8 55.4
// The host's relay read 16 KiB at a time, a 12 KiB frame and a 4 KiB one, so six frames carried 48 KiB, not 72;
// a window cycle stays about 1.5 ms either way. Acknowledgements read on the main thread when nothing is ahead of
// them skip the frames queue's two hops (37-46 without that, 45-46 with it, same build otherwise).
// Later again, A/B in turns (load 4-12, raw channel 121-206 MB/s in the same runs), MiB/s, wrk one connection /
// one range / eight ranges:
//   before                                            51.1 45.4 30.7 47.8 / 52.7 27.0 45.4 51.3 / 62.8 65.4 54.9 65.3
//   after                                             74.9 62.2 71.9 70.0 / 82.2 39.6 79.4 72.7 / 91.4 69.0 96.6 86.5
// What changed: chunks written and read without a JSON document (the reader's parse of a 16 KiB string cost more
// than its Base64), read on the main thread; chunks and acknowledgements sent without waiting for each send's
// answer; chunks that wait are taken and written to the socket together; and the native channel's Max.Burst,
// which cut the congestion window to four packets whenever a stream waited on its acknowledgements. Timed per
// frame (both processes' monotonic clocks), a window cycle fell from about 2.1 ms to 0.8-0.9 ms: of it, about 0.4
// ms the two network threads carrying the frame (a stream's six frames queue behind one another there), 0.15 ms
// the viewer's main thread, 0.25 ms the acknowledgement's way back. Six 16 KiB frames of Base64 a cycle keep one
// stream near 0.4 of the raw channel; 0.7 would need the channel busy with the stream's frames 93 % of the time.
// Later still, A/B in turns (load 7-10; the raw channel's peer was the same binary in every run and still
// measured 114-198 MB/s, so one run says little), MiB/s, five rounds, wrk one connection / one range / eight ranges:
//   before      58.5 59.8 68.3 62.6 68.8 / 63.0 70.0 63.5 57.3 69.3 / 77.7 79.5 68.3 68.1 86.0   (means 63.6 / 64.6 / 75.9)
//   after       73.3 80.9 83.0 89.9 65.7 / 64.2 81.1 91.8 87.2 76.6 / 78.7 67.2 101.5 88.2 99.0  (means 78.6 / 80.2 / 86.9)
// One stream 0.44-0.60 of the raw channel measured in the same run. What changed: every chunk and acknowledgement
// asked the session whether it was the viewer, which loaded and checked the whole pairing registry (its JSON, and
// a key and fingerprint per peer); only an opened frame needs that answer. The viewer's main thread fell from
// 72-78 % of a core to 46-48 %. Then, during a transfer, both network threads ran at 64-78 % and neither main
// thread was saturated, so the rate is still bound by the window cycle. Tried and dropped (no gain over twelve
// alternating raw runs and eight tunnel rounds): sending each message's datagrams as soon as it is cut instead of
// at the end of the network thread's turn, and reading the socket once a turn so that posted sends run between reads.
// Across real paths (scripts/bench-paths veth|delay build/bench/browser_bench: the server and the host in the
// peer's namespace, so "direct" is plain HTTP across the same path), one session at load 7-8, the page loads left
// out, MiB/s unless marked:
//                         requests/s direct/tunnel   raw MB/s   wrk one connection direct/tunnel   one range   eight
//   loopback              1704 / 1426                281        2324 / 88.0                        84.8        106.9
//   veth, 1,500 MTU       1783 / 1052                244        1812 / 71.4                        82.7        103.2
//   20 ms each way        96 / 92                    46.5       43.5 / 1.58                        1.64        11.8
// On the delayed path a stream moves its six unacknowledged frames a round trip: 72 KiB in about 44 ms, 1.6 MiB/s,
// as the frames fix it; eight streams carry eight windows.
// On a quiet machine (load 3), loopback: raw channel 279.7 MB/s; wrk one connection 91.4 MiB/s (0.34), one range
// 96.0, eight 103.9; requests/s 2434 direct, 1712 tunnel. The faster channel leaves one stream where it was: its six
// frames (about 99 KB of text) take 0.35 ms to cross at 280 MB/s, so 0.7 of the channel in chunk bytes (0.93 of it
// in text) would leave a frame 25 us for its whole round trip through both processes; a cycle takes 0.75-0.8 ms.
#include "base/testing/build_tree.h"
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/bytes.h"
#include "base/user_defaults.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/keys.h"
#include "raw_channel.h"

namespace vexa {
namespace {

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uint16_t freePort() {
    GSocketListener* probe = g_socket_listener_new();
    const auto port = g_socket_listener_add_any_inet_port(probe, nullptr, nullptr);
    g_socket_listener_close(probe);
    g_object_unref(probe);
    return port;
}

GSubprocess* spawn(const std::vector<std::string>& args, const std::filesystem::path& output, bool input) {
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(input ? G_SUBPROCESS_FLAGS_STDIN_PIPE : G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_stdout_file_path(launcher, output.c_str());
    std::vector<const gchar*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
    g_object_unref(launcher);
    return process;
}

std::string keysOf(const std::filesystem::path& file, Bytes& keys, std::string& keyText) {
    keys = platform::crypto::Ed25519PrivateKey::generate().raw();
    const Bytes agreement = platform::crypto::X25519PrivateKey::generate().raw();
    keys.insert(keys.end(), agreement.begin(), agreement.end());
    pairing::PairingIdentity identity(
        keys, UserDefaults::inMemory(), [] { return std::chrono::system_clock::now(); }, {1},
        "dev.quenmor.vexa.e2e.deviceIdentity.v1", ".trust.", std::make_shared<pairing::ProtectedTrustStore::Memory>());
    keyText = identity.publicKeyText();
    std::ofstream(file) << hexEncode(keys);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return file.string();
}

std::optional<std::string> waitFor(const std::filesystem::path& file, const std::string& pattern) {
    const std::regex re(pattern);
    for (int i = 0; i < 1800; ++i) {
        std::smatch match;
        const auto text = read(file);
        if (std::regex_search(text, match, re)) return match.size() > 1 ? match[1].str() : match[0].str();
        g_usleep(50'000);
    }
    return std::nullopt;
}

const char* serverScript = R"(
import sys
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
page = b'x' * 1024
big = b'y' * (64 << 20)
class H(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        body = big if self.path == '/big' else page
        asked = self.headers.get('Range', '')
        if asked.startswith('bytes='):
            first, last = asked[6:].split('-')
            first, last = int(first), int(last) if last else len(body) - 1
            body = memoryview(body)[first:last + 1]
            self.send_response(206)
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (first, first + len(body) - 1, len(big)))
        else:
            self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer.request_queue_size = 128
ThreadingHTTPServer((sys.argv[2], int(sys.argv[1])), H).serve_forever()
)";

// The server, the two peers with the level on, and the port of the viewer's listener. Across a path
// (VEXA_BENCH_PATH), the server and the host run in the peer's namespace, the server listening on every
// address there, so the direct requests cross the same path as the tunnel's.
struct Rig {
    std::filesystem::path folder;
    std::uint16_t direct = 0;
    const bench::BenchPath path = bench::benchPath("browser_peer");
    std::string tunnel;
    std::vector<GSubprocess*> children;

    Rig() {
        folder = std::filesystem::path(g_get_user_runtime_dir()) / ("browser-bench-" + Uuid::random().string());
        std::filesystem::create_directories(folder / "cloud");
        direct = freePort();
        const bool across = !path.space.empty();
        // Each peer connects from its end of the path.
        const auto from = [&](const std::string& address, std::vector<std::string> command) {
            if (across) command.insert(command.begin(), {"env", "BROWSER_PEER_ADDRESS=" + address});
            return command;
        };
        children.push_back(
            spawn(path.there({"python3", "-c", serverScript, std::to_string(direct), across ? "0.0.0.0" : "127.0.0.1"}),
                  folder / "server.out", false));
        for (int i = 0; i < 200; ++i) {
            GSocketClient* client = g_socket_client_new();
            GSocketConnection* c =
                g_socket_client_connect_to_host(client, path.remote.c_str(), direct, nullptr, nullptr);
            g_object_unref(client);
            if (c) {
                g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
                g_object_unref(c);
                break;
            }
            g_usleep(50'000);
        }
        Bytes hostKeys, viewerKeys;
        std::string hostText, viewerText;
        const auto hostFile = keysOf(folder / "host.keys", hostKeys, hostText);
        const auto viewerFile = keysOf(folder / "viewer.keys", viewerKeys, viewerText);
        const std::string peer = bench::peerFolder() + "/browser_peer";
        const std::string cloud = (folder / "cloud").string();
        auto* host = spawn(path.there(from(path.remote, {peer, "host", cloud, "alice", "bench", hostFile, viewerText})),
                           folder / "host.out", true);
        children.push_back(host);
        children.push_back(spawn(
            from(path.local, {peer, "viewer", cloud, "alice", "bench", viewerFile, hostText, std::to_string(direct)}),
            folder / "viewer.out", true));
        if (!waitFor(folder / "host.out", "connected")) return;
        const std::string on = "on\n";
        g_output_stream_write_all(g_subprocess_get_stdin_pipe(host), on.data(), on.size(), nullptr, nullptr, nullptr);
        g_output_stream_flush(g_subprocess_get_stdin_pipe(host), nullptr, nullptr);
        if (!waitFor(folder / "viewer.out", "allowed=1")) return;
        tunnel = waitFor(folder / "viewer.out", "listening [0-9]+ port=([0-9]+)").value_or("");
    }
    ~Rig() {
        for (auto* child : children) {
            if (!child) continue;
            g_subprocess_force_exit(child);
            g_subprocess_wait(child, nullptr, nullptr);
            g_object_unref(child);
        }
        std::filesystem::remove_all(folder);
    }
    static Rig& shared() {
        static Rig rig;
        return rig;
    }
};

// wrk's summary figure after `label` (such as "Requests/sec:"), in its own unit.
double wrk(const std::vector<std::string>& args, const std::string& label, std::string* unit = nullptr) {
    std::vector<const gchar*> argv = {"wrk"};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr);
    if (!process) return 0;
    gchar* out = nullptr;
    g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, nullptr, nullptr);
    const std::string text = out ? out : "";
    g_free(out);
    g_object_unref(process);
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(label + "\\s+([0-9.]+)([A-Za-z]*)"))) return 0;
    if (unit) *unit = match[2].str();
    return std::stod(match[1].str());
}

// "<host>:<port>" of the tunnel's listener or of the server itself.
std::string addressOf(bool tunnel) {
    auto& rig = Rig::shared();
    if (tunnel) return rig.tunnel.empty() ? "" : "127.0.0.1:" + rig.tunnel;
    return rig.path.remote + ":" + std::to_string(rig.direct);
}

void requests(benchmark::State& state, bool tunnel) {
    const auto address = addressOf(tunnel);
    if (address.empty()) return state.SkipWithError("the tunnel did not come up");
    for (auto _ : state) {
        const double rate = wrk({"-t2", "-c8", "-d5s", "-H", "Connection: close", "http://" + address + "/page"},
                                "Requests/sec:");
        state.counters["requests_per_s"] = rate;
        state.SetIterationTime(5);
    }
}

// The data channel's ceiling in this run (MB/s), measured before the tunnel's bulk rate.
double dataChannelCeiling = 0;

void dataChannel(benchmark::State& state) {
    MainLoop::adoptCurrentThread();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        dataChannelCeiling = bench::rawDataChannelRate(256u << 20);
        state.counters["MB_per_s"] = dataChannelCeiling;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void bulk(benchmark::State& state, bool tunnel) {
    const auto address = addressOf(tunnel);
    if (address.empty()) return state.SkipWithError("the tunnel did not come up");
    for (auto _ : state) {
        std::string unit;
        double rate = wrk({"-t1", "-c1", "-d8s", "http://" + address + "/big"}, "Transfer/sec:", &unit);
        if (unit == "GB") rate *= 1024;
        if (unit == "KB") rate /= 1024;
        state.counters["MiB_per_s"] = rate;
        if (tunnel && dataChannelCeiling > 0) state.counters["of_data_channel"] = rate * 1.048576 / dataChannelCeiling;
        state.SetIterationTime(8);
    }
}

// The 64 MiB file as `streams` range requests at once (one curl each), as a page that splits a download
// into parts does; each stream keeps its own six frames unacknowledged. MiB/s of the whole file, three rounds.
void ranges(benchmark::State& state, bool tunnel) {
    const auto address = addressOf(tunnel);
    if (address.empty()) return state.SkipWithError("the tunnel did not come up");
    const auto streams = std::size_t(state.range(0));
    constexpr std::size_t size = 64u << 20, rounds = 3;
    const std::string url = "http://" + address + "/big";
    for (auto _ : state) {
        bool failed = false;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t round = 0; round < rounds; ++round) {
            std::vector<GSubprocess*> fetches;
            for (std::size_t n = 0; n < streams; ++n) {
                const std::size_t first = size / streams * n, last = n + 1 == streams ? size - 1 : first + size / streams - 1;
                const std::string range = std::to_string(first) + "-" + std::to_string(last);
                const gchar* argv[] = {"curl", "-sf", "-o", "/dev/null", "-r", range.c_str(), url.c_str(), nullptr};
                fetches.push_back(g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, nullptr));
            }
            for (auto* fetch : fetches) {
                if (!fetch || !g_subprocess_wait_check(fetch, nullptr, nullptr)) failed = true;
                if (fetch) g_object_unref(fetch);
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (failed) return state.SkipWithError("a range request failed");
        const double rate = double(rounds * size) / seconds / double(1 << 20);
        state.counters["MiB_per_s"] = rate;
        if (tunnel && dataChannelCeiling > 0) state.counters["of_data_channel"] = rate * 1.048576 / dataChannelCeiling;
        state.SetIterationTime(seconds);
    }
}

const char* folderServerScript = R"(
import functools, http.server, sys
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), functools.partial(H, directory=sys.argv[2])).serve_forever()
)";

// The page, its server, and a host and a browsing viewer; the host sends the browsed port to the server's.
struct PageRig {
    std::filesystem::path folder;
    std::uint16_t served = 0, browsed = 0;
    std::vector<GSubprocess*> children;
    GSubprocess* viewer = nullptr;
    bool ready = false;
    std::size_t seen = 0;

    PageRig() {
        folder = std::filesystem::path(g_get_user_runtime_dir()) / ("browser-page-bench-" + Uuid::random().string());
        const auto site = folder / "site";
        std::filesystem::create_directories(folder / "cloud");
        std::filesystem::create_directories(site);
        std::string page = "<html><head><title>loading</title>\n";
        for (int i = 0; i < 20; ++i) {
            std::ofstream(site / ("s" + std::to_string(i) + ".css")) << "/*" << std::string(25000, 'c') << "*/\n";
            std::ofstream(site / ("j" + std::to_string(i) + ".js")) << "//" << std::string(25000, 'j') << "\n";
            page += "<link rel=stylesheet href=s" + std::to_string(i) + ".css>\n<script src=j" + std::to_string(i) +
                    ".js></script>\n";
        }
        page += "</head><body onload=\"document.title='done'\"><h1>forty parts</h1></body></html>\n";
        std::ofstream(site / "index.html") << page;
        served = freePort();
        browsed = freePort();
        children.push_back(spawn({"python3", "-c", folderServerScript, std::to_string(served), site.string()},
                                 folder / "server.out", false));
        Bytes hostKeys, viewerKeys;
        std::string hostText, viewerText;
        const auto hostFile = keysOf(folder / "host.keys", hostKeys, hostText);
        const auto viewerFile = keysOf(folder / "viewer.keys", viewerKeys, viewerText);
        const std::string peer = bench::peerFolder() + "/browser_peer";
        const std::string cloud = (folder / "cloud").string();
        g_setenv("BROWSER_PEER_PORTS", (std::to_string(browsed) + ":" + std::to_string(served)).c_str(), TRUE);
        auto* host = spawn({peer, "host", cloud, "alice", "page", hostFile, viewerText}, folder / "host.out", true);
        g_unsetenv("BROWSER_PEER_PORTS");
        children.push_back(host);
        g_setenv("XDG_DATA_HOME", (folder / "data").c_str(), TRUE);
        g_setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), TRUE);
        viewer = spawn({peer, "browse", cloud, "alice", "page", viewerFile, hostText}, folder / "viewer.out", true);
        children.push_back(viewer);
        if (!waitFor(folder / "host.out", "connected")) return;
        say(host, "on");
        ready = waitFor(folder / "viewer.out", "tabs 1").has_value();
    }
    ~PageRig() {
        for (auto* child : children) {
            if (!child) continue;
            g_subprocess_force_exit(child);
            g_subprocess_wait(child, nullptr, nullptr);
            g_object_unref(child);
        }
        std::filesystem::remove_all(folder);
    }
    static void say(GSubprocess* child, const std::string& line) {
        const std::string text = line + "\n";
        g_output_stream_write_all(g_subprocess_get_stdin_pipe(child), text.data(), text.size(), nullptr, nullptr,
                                  nullptr);
        g_output_stream_flush(g_subprocess_get_stdin_pipe(child), nullptr, nullptr);
    }
    // One cold load's milliseconds, or none when it did not finish.
    std::optional<double> load(const std::string& how) {
        const std::string url = how == "time" ? "http://localhost:" + std::to_string(browsed) + "/index.html"
                                              : "http://127.0.0.1:" + std::to_string(served) + "/index.html";
        say(viewer, how + " " + url);
        const std::regex re(std::string("loaded ") + (how == "time" ? "tunnel" : "direct") + " ([0-9.]+)");
        for (int i = 0; i < 1200; ++i) {
            const auto text = read(folder / "viewer.out");
            const std::string rest = text.substr(std::min(seen, text.size()));
            std::smatch match;
            if (std::regex_search(rest, match, re)) {
                seen += static_cast<std::size_t>(match.position(0) + match.length(0));
                return std::stod(match[1].str());
            }
            g_usleep(50'000);
        }
        return std::nullopt;
    }
    static PageRig& shared() {
        static PageRig rig;
        return rig;
    }
};

void page(benchmark::State& state, bool tunnel) {
    auto& rig = PageRig::shared();
    if (!rig.ready) return state.SkipWithError("the browsing viewer did not come up");
    for (auto _ : state) {
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            const auto ms = rig.load(tunnel ? "time" : "direct");
            if (!ms) return state.SkipWithError("a page did not load");
            times.push_back(*ms);
        }
        std::sort(times.begin(), times.end());
        state.counters["median_ms"] = times[2];
        state.SetIterationTime(times[2] / 1000);
    }
}

BENCHMARK_CAPTURE(page, direct, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(page, tunnel, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(requests, direct, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(requests, tunnel, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(dataChannel)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(bulk, direct, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(bulk, tunnel, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ranges, direct, false)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ranges, tunnel, true)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vexa

BENCHMARK_MAIN();
