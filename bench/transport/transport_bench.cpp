// Data-channel round trip and throughput between two processes on loopback (this one and
// transport_peer), for each engine (webrtcbin "gst" and our own "native"; the peer runs the same one),
// beside a plain TCP socket pair between two processes in the same run.
//   build/bench/transport_bench   (inside scripts/test-env; scripts/run-benchmarks runs it)
// The summary at the end gives round trip median and p95 of terminal frames of 64 bytes and 1 KiB of output, this
// process's stages of that round trip, and the throughput of 16 KiB and of the largest file frames.
//
// Where the time goes (shared 15-core machine, medians of repeated runs):
// - gst: round trip 1.1-2.3 ms. Our own code takes about 0.15 ms of it on each side; the rest is inside
//   the GStreamer elements: a message crosses six threads each way (appsrc, sctpenc and dtlsenc tasks
//   out, nicesrc, the receive queue, the sctpdec pad task and webrtcbin's own thread in), each a queue
//   and a wake-up, and none of them has a property that removes its thread. Throughput 35-45 MB/s,
//   bounded by sctpenc: when the SCTP send buffer takes no byte it waits 100 ms for room and wakes
//   early only when the association sends a packet, so the path idles while acknowledgements free it.
// - native: round trip 0.41-0.48 ms median (p95 0.75-0.86 ms; up to 0.6 ms median while the
//   machine is busy). A message crosses one thread each way
//   (main context to the network thread that runs the ICE agent, DTLS and SCTP, and back on the
//   other side); the stages show 0.05 ms for that hop in, 0.04 ms for usrsctp taking the text and
//   about 0.27 ms for both directions through DTLS, UDP and SCTP plus the peer's whole turn.
//   Throughput, 16 KiB and 60 KiB frames: 57-60 MB/s with JSON frames, 65-84 MB/s with chunk answers
//   written ahead (53-74 before the network thread computed SCTP's checksums with the processor's CRC32C
//   instruction and sent each turn's datagrams in one sendmmsg; same runs, A/B). Both main contexts now run
//   at about 100 %: the sender's writes the batch's JSON text list in Transport and the page reads it back
//   with a UTF-8 check, the receiver's reads each frame (the general JSON reader for JSON frames, nearly
//   all of it; the data-frame reader for chunk answers). The network threads run at 78-89 %, most of it the
//   kernel's UDP path: still one socket buffer per 1200-byte datagram (on loopback the sender's thread also
//   delivers it to the receiver), then usrsctp's input and SACK handling and DTLS records.
// - native, after each link read its pair's socket itself (recvmmsg, UDP_GRO), sent each turn's runs of
//   equal datagrams as one segmented send (UDP_SEGMENT) and DTLS offered AES-128-GCM first. A/B of the
//   native throughput cases only, the earlier build's bench and peer against this one's, alternating in one
//   run (load 17-19): CPU of both processes for the whole run (20 x 256 frames of each case, 0.80 GB of
//   text) 23.2 / 20.5 s before, 14.0 / 13.5 s after, so about 27 -> 17 CPU s per GB; system time 7.5-8.1
//   -> 1.9-2.1 s. Rates at that load: 16 KiB 47-88 -> 59-61 MB/s (JSON), 52-87 -> 68-90 (chunk answers);
//   60 KiB 57-72 -> 73-80 (JSON), 63-83 -> 111-113 (chunk answers). On a quieter machine (load 4-5) the
//   same build with 16 KiB datagrams on loopback reached 105 / 176-180 MB/s; datagrams now stop at
//   Ethernet's size (standard peers read a DTLS record into about 1,500 bytes) and usrsctp keeps cutting
//   chunks for the 1,200-byte base, so a proven larger path only lets a datagram carry a little more.
// - native, across a path instead of loopback (scripts/bench-paths, load about 20): a veth pair of 1,500-byte MTU
//   into a second namespace, 77-80 MB/s with JSON frames and 110-115 with chunk answers; two taps joined by
//   vde_switch and wirefilter with 20 ms each way, 2.8-3.8 MB/s, where TCP on the same path moves 43-49 MB/s. There
//   the emulated path loses 0.2-0.35 % of the datagrams (the taps' counters: the sender's tap sent 363,389 and the
//   other received 362,110, none dropped at a tap that queues 10,000), and SCTP's congestion control at a 40 ms
//   round trip, not the 4 MiB windows, holds the rate.
// - native, once transport_peer counted quiet file frames unread (its JSON reader had held the JSON cases) and a
//   batch that found the file channel full waited in the page for room instead of being answered busy at once
//   (load 6-14, runs back to back): 16 KiB 131-178 MB/s (JSON frames) / 143-176 (chunk answers), 60 KiB 149-196 /
//   150-177; across the veth path 110-150 / 113-158. The network threads, at 65-75 % before, now run at 85-95 %
//   in a file transfer and bound it.
// - native, the delayed path again (load 7-9): its 2.8-3.8 MB/s were the emulator's losses, 2-3.5 % of the packets
//   in the switches' Unix sockets (scripts/bench-paths gives them room now; TCP then loses none and moves 57-63
//   MB/s), then usrsctp's default of at most 512 chunks queued an association: about 580 KB in flight, 12-16 MB/s
//   at a 40 ms round trip with the 4 MiB windows mostly empty. With room for the send buffer's chunks: 16 KiB
//   31-33 MB/s, 60 KiB 43-44 (JSON frames / chunk answers); the veth path in the same run 149 / 134 (16 KiB) and
//   153 / 207 (60 KiB). The peer's 4 MiB receive window now bounds it: about 3,000 chunks in flight, the window
//   it advertises at 0.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "base/testing/build_tree.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "base/task_outcome.h"
#include "raw_channel.h"
#include "platform/webrtc/engine_choice.h"
#include "platform/webrtc/stage_marks.h"
#include "transport/terminal_frame_link.h"
#include "transport/testing/peer_process.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

namespace {

using namespace vexa;
using namespace vexa::transport;
using namespace std::chrono_literals;
using wire::Json;

constexpr std::size_t smallFrame = 64, largeFrame = 1024;
constexpr std::size_t fileMessage = 16 * 1024;
constexpr std::size_t largestFileMessage = maximumFileFrameBytes;
constexpr int batchFrames = static_cast<int>(FileChannel::maximumFileFrames);
std::map<std::string, double> results;

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
}

void keepRoundTrips(const std::string& name, const std::vector<double>& seconds) {
    results[name + ".median.ms"] = percentile(seconds, 0.5) * 1000;
    results[name + ".p95.ms"] = percentile(seconds, 0.95) * 1000;
}

template <typename T>
T await(Task<T> task) {
    return runToCompletion(std::move(task), std::chrono::seconds(60));
}

// What the local side hears: the channels opening, then the peer's echoes.
struct Heard : TransportObserver, TerminalChannelObserver, FileChannelObserver {
    bool terminalReady = false, filesReady = false;
    int echoes = 0;
    std::int64_t echoed = 0;  // when the last echo reached the observer
    void terminalChannelOpened() override { terminalReady = true; }
    void terminalFrameReceived(const TerminalFrame&) override {
        ++echoes;
        echoed = g_get_monotonic_time();
    }
    void fileChannelReady() override { filesReady = true; }
};

using platform::webrtc::Engine;
constexpr std::array engines = {Engine::gst, Engine::native};

// One connected pair per engine for the whole run; the peer process runs the same engine.
struct Link {
    std::shared_ptr<Transport> local;
    std::unique_ptr<transport::testing::PeerProcess> peer;
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    int& echoes = heard->echoes;

    explicit Link(Engine engine) {
        MainLoop::adoptCurrentThread();
        const auto path = bench::benchPath(bench::peerFolder() + "/transport_peer");
        platform::webrtc::EngineConfiguration configuration;
        configuration.localAddresses = {path.local};
        local = Transport::create(transport::createEngineLink(engine, configuration));
        setenv("VEXA_WEBRTC_ENGINE", platform::webrtc::engineName(engine), 1);
        local->setObserver(heard);
        local->channels().observe(heard);
        peer = std::make_unique<transport::testing::PeerProcess>(path.peer);
        const auto offer = await(local->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
        const auto answer = peer->command({{"op", "answer"}, {"sdp", offer}}).get<std::string>();
        await(local->acceptAnswer(answer));
        await(local->files().enable());
        peer->command({{"op", "enable"}});
        peer->command({{"op", "quiet"}});
        peer->command({{"op", "echo"}});
        MainLoop::runUntil([&] { return heard->terminalReady && heard->filesReady; }, 20s);
    }
    static Link& of(Engine engine) {
        static std::map<Engine, std::unique_ptr<Link>> links;
        auto& link = links[engine];
        if (!link) link = std::make_unique<Link>(engine);
        return *link;
    }
};

// A batch of file frames whose texts are `bytes` long each: general JSON frames that Transport writes
// and the peer reads in full, or chunk answers written ahead, in the form file data travels in.
enum class FrameForm { json, data };
std::vector<protocol::FileFrameEnvelope> fileBatch(std::size_t bytes, FrameForm form) {
    if (form == FrameForm::data) {
        const std::string head = R"({"response":{"body":{"chunk":{"_0":")";
        const std::string tail = R"("}},"id":"00000000-0000-4000-8000-000000000000"}})";
        const std::string text = head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
        return std::vector<protocol::FileFrameEnvelope>(batchFrames, {Json::object(), text});
    }
    const auto overhead = protocol::FileFrameEnvelope{Json{{"chunk", {{"data", ""}}}}}.encoded().size();
    const std::string payload(bytes - overhead, 'x');
    return std::vector<protocol::FileFrameEnvelope>(batchFrames, {Json{{"chunk", {{"data", payload}}}}});
}

const char* formKey(FrameForm form) { return form == FrameForm::data ? "data." : ""; }

std::string engineKey(const benchmark::State& state) {
    return platform::webrtc::engineName(static_cast<Engine>(state.range(0)));
}

void engineArguments(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> sizes) {
    for (const auto engine : engines)
        for (const auto size : sizes) b->Args({static_cast<std::int64_t>(engine), size});
}

void DataChannelThroughput(benchmark::State& state) {
    auto& link = Link::of(static_cast<Engine>(state.range(0)));
    state.SetLabel(engineKey(state));
    const auto form = static_cast<FrameForm>(state.range(2));
    const auto batch = fileBatch(static_cast<std::size_t>(state.range(1)), form);
    const auto frameBytes = batch.front().encoded().size();
    auto received = link.peer->command({{"op", "received"}})["frames"].get<std::uint64_t>();
    double seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        await(link.local->files().sendFileFrame(batch));
        received += batch.size();
        while (link.peer->command({{"op", "received"}})["frames"].get<std::uint64_t>() < received)
            MainLoop::runUntil([] { return false; }, 1ms);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
        bytes += batch.size() * frameBytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    results[engineKey(state) + ".datachannel." + formKey(form) + std::to_string(state.range(1)) + ".MBps"] =
        static_cast<double>(bytes) / seconds / 1e6;
}
BENCHMARK(DataChannelThroughput)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (const auto engine : engines)
            for (const auto size : {fileMessage, largestFileMessage})
                for (const auto form : {FrameForm::json, FrameForm::data})
                    b->Args({static_cast<std::int64_t>(engine), static_cast<std::int64_t>(size),
                             static_cast<std::int64_t>(form)});
    })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The hand-offs of a round trip as this process sees them, in order.
constexpr std::array<const char*, 5> stageNames = {
    "Transport call to the engine's send", "the data channel taking the text",
    "out through this engine, the peer's whole turn, back through this engine to the message's arrival",
    "the message's arrival on the engine's thread to the main context",
    "main context through Transport to the observer"};

void DataChannelRoundTrip(benchmark::State& state) {
    auto& link = Link::of(static_cast<Engine>(state.range(0)));
    state.SetLabel(engineKey(state));
    const auto bytes = static_cast<std::size_t>(state.range(1));
    const TerminalFrame frame = protocol::frames::Output{Uuid::random(), Bytes(bytes, 'p')};
    std::vector<double> seconds;
    std::array<std::vector<double>, stageNames.size()> stageSeconds;
    platform::webrtc::stages::enabled = true;
    for (auto _ : state) {
        const auto before = link.echoes;
        const auto start = std::chrono::steady_clock::now();
        const auto called = g_get_monotonic_time();
        await(link.local->sendTerminal(frame));
        MainLoop::runUntil([&] { return link.echoes > before; }, 5s);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds.push_back(took.count());
        using namespace platform::webrtc::stages;
        const std::array<std::int64_t, stageNames.size() + 1> marks = {
            called, last[sendCalled], last[sendReturned], last[signalled], last[dispatched], link.heard->echoed};
        for (std::size_t i = 0; i < stageNames.size(); ++i)
            stageSeconds[i].push_back(static_cast<double>(marks[i + 1] - marks[i]) / 1e6);
    }
    platform::webrtc::stages::enabled = false;
    const auto name = engineKey(state) + ".datachannel.rtt." + std::to_string(bytes);
    keepRoundTrips(name, seconds);
    for (std::size_t i = 0; i < stageNames.size(); ++i)
        keepRoundTrips(name + ".stage" + std::to_string(i), stageSeconds[i]);
}
BENCHMARK(DataChannelRoundTrip)
    ->Apply([](benchmark::internal::Benchmark* b) {
        engineArguments(b, {smallFrame, largeFrame});
    })
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

// A child process on the other end of a loopback TCP connection: it echoes each message of `echoBytes`,
// or, with none, counts what arrives and acknowledges every batch of `batchBytes` with one byte.
struct TCPPeer {
    int fd = -1;
    pid_t child = -1;

    TCPPeer(std::size_t echoBytes, std::size_t batchBytes) {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        child = fork();
        if (child == 0) {
            const int peer = accept(listener, nullptr, nullptr);
            const int one = 1;
            setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::vector<char> buffer(1 << 20);
            std::size_t block = 0;
            while (true) {
                const auto n = read(peer, buffer.data(), echoBytes ? echoBytes - block : buffer.size());
                if (n <= 0) _exit(0);
                block += static_cast<std::size_t>(n);
                if (echoBytes) {
                    if (block < echoBytes) continue;
                    block = 0;
                    if (write(peer, buffer.data(), echoBytes) != static_cast<ssize_t>(echoBytes)) _exit(1);
                    continue;
                }
                while (block >= batchBytes) {
                    block -= batchBytes;
                    if (write(peer, "k", 1) != 1) _exit(1);
                }
            }
        }
        close(listener);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TCPPeer() {
        close(fd);
        waitpid(child, nullptr, 0);
    }
};

bool sendAll(int fd, const char* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const auto n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void TCPThroughput(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    TCPPeer peer(0, batchFrames * size);
    const std::vector<char> message(size, 'x');
    double seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < batchFrames; ++i)
            if (!sendAll(peer.fd, message.data(), message.size())) return state.SkipWithError("send failed");
        char ack = 0;
        if (read(peer.fd, &ack, 1) != 1) return state.SkipWithError("no acknowledgement");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
        bytes += batchFrames * size;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    results["tcp." + std::to_string(size) + ".MBps"] = static_cast<double>(bytes) / seconds / 1e6;
}
BENCHMARK(TCPThroughput)
    ->Arg(fileMessage)
    ->Arg(largestFileMessage)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void TCPRoundTrip(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    TCPPeer peer(size, 0);
    std::vector<char> message(size);
    std::vector<double> seconds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!sendAll(peer.fd, message.data(), size)) return state.SkipWithError("send");
        std::size_t got = 0;
        while (got < size) {
            const auto n = read(peer.fd, message.data() + got, size - got);
            if (n <= 0) return state.SkipWithError("read");
            got += static_cast<std::size_t>(n);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds.push_back(took.count());
    }
    keepRoundTrips("tcp.rtt." + std::to_string(size), seconds);
}
BENCHMARK(TCPRoundTrip)
    ->Arg(smallFrame)
    ->Arg(largeFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto get = [](const std::string& key) { return results.contains(key) ? results[key] : 0.0; };
    std::printf("\nround trip of a terminal frame (goal: median 0.5 ms)\n");
    for (const auto size : {smallFrame, largeFrame}) {
        const auto tcp = "tcp.rtt." + std::to_string(size);
        std::printf("  %5zu bytes:", size);
        for (const auto engine : engines) {
            const auto dc =
                std::string(platform::webrtc::engineName(engine)) + ".datachannel.rtt." + std::to_string(size);
            std::printf(" %s median %.3f ms p95 %.3f ms |", platform::webrtc::engineName(engine),
                        get(dc + ".median.ms"), get(dc + ".p95.ms"));
        }
        std::printf(" TCP median %.3f ms p95 %.3f ms\n", get(tcp + ".median.ms"), get(tcp + ".p95.ms"));
    }
    for (const auto engine : engines) {
        for (const auto size : {smallFrame, largeFrame}) {
            std::printf("  %s: stages of a %zu-byte round trip, median (p95):\n", platform::webrtc::engineName(engine),
                        size);
            const auto dc = std::string(platform::webrtc::engineName(engine)) + ".datachannel.rtt." +
                            std::to_string(size) + ".stage";
            for (std::size_t i = 0; i < stageNames.size(); ++i)
                std::printf("    %7.3f ms (%.3f)  %s\n", get(dc + std::to_string(i) + ".median.ms"),
                            get(dc + std::to_string(i) + ".p95.ms"), stageNames[i]);
        }
    }
    std::printf("throughput of file frames (goal: 100 MB/s)\n");
    for (const auto form : {FrameForm::json, FrameForm::data})
        for (const auto size : {fileMessage, largestFileMessage}) {
            std::printf("  %5zu bytes, %s:", size, form == FrameForm::data ? "chunk answers" : "JSON frames  ");
            for (const auto engine : engines)
                std::printf(" %s %.1f MB/s |", platform::webrtc::engineName(engine),
                            get(std::string(platform::webrtc::engineName(engine)) + ".datachannel." + formKey(form) +
                                std::to_string(size) + ".MBps"));
            std::printf(" TCP %.1f MB/s\n", get("tcp." + std::to_string(size) + ".MBps"));
        }
    return 0;
}
