// Data-channel throughput and round trip between two processes on loopback (this one and
// transport_peer), beside a plain TCP socket pair between two processes in the same run.
//   build/bench/transport_bench
// The summary at the end gives both figures and their ratio.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "base/task_outcome.h"
#include "platform/webrtc/gst_transport_page.h"
#include "transport/testing/any_case_terminal_frames.h"
#include "transport/testing/peer_process.h"
#include "transport/transport.h"

namespace {

using namespace vexa;
using namespace vexa::transport;
using namespace std::chrono_literals;
using wire::Json;

constexpr std::size_t messageBytes = 16 * 1024;
std::map<std::string, double> results;

template <typename T>
T await(Task<T> task) {
    return runToCompletion(std::move(task), std::chrono::seconds(60));
}

// What the local side hears: the channels opening, then the peer's echoes.
struct Heard : TransportObserver {
    bool terminalReady = false, filesReady = false;
    int echoes = 0;
    void transportEvent(const TransportEvent& e) override {
        if (e.kind == TransportEvent::Kind::terminalReady) terminalReady = true;
        if (e.kind == TransportEvent::Kind::terminal) ++echoes;
    }
    void fileChannelReady() override { filesReady = true; }
};

// One connected pair for the whole run.
struct Link {
    std::shared_ptr<Transport> local;
    std::unique_ptr<testing::PeerProcess> peer;
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    int& echoes = heard->echoes;

    Link() {
        MainLoop::adoptCurrentThread();
        platform::webrtc::GstTransportPage::Configuration configuration;
        configuration.localAddresses = {"127.0.0.1"};
        local = Transport::create(platform::webrtc::GstTransportPage::create(configuration));
        local->terminalRules = testing::anyCaseTerminalFrames();
        local->setObserver(heard);
        peer = std::make_unique<testing::PeerProcess>(VEXA_BINARY_DIR "/tests/transport_peer");
        const auto offer = await(local->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
        const auto answer = peer->command({{"op", "answer"}, {"sdp", offer}}).get<std::string>();
        await(local->acceptAnswer(answer));
        await(local->callModule("enableFiles"));
        peer->command({{"op", "enable"}});
        peer->command({{"op", "quiet"}});
        peer->command({{"op", "echo"}});
        MainLoop::runUntil([&] { return heard->terminalReady && heard->filesReady; }, 20s);
    }
    static Link& shared() {
        static Link link;
        return link;
    }
};

void DataChannelThroughput(benchmark::State& state) {
    auto& link = Link::shared();
    const std::string payload(messageBytes - 24, 'x');
    std::vector<protocol::FileTransferFrame> batch(256, {Json{{"chunk", {{"data", payload}}}}});
    const auto frameBytes = batch.front().encoded().size();
    auto received = link.peer->command({{"op", "received"}})["frames"].get<std::uint64_t>();
    double seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        await(link.local->sendFileFrame(batch));
        received += batch.size();
        while (link.peer->command({{"op", "received"}})["frames"].get<std::uint64_t>() < received)
            MainLoop::runUntil([] { return false; }, 1ms);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
        bytes += batch.size() * frameBytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    results["datachannel.MBps"] = static_cast<double>(bytes) / seconds / 1e6;
}
BENCHMARK(DataChannelThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void DataChannelRoundTrip(benchmark::State& state) {
    auto& link = Link::shared();
    const TerminalFrame frame = {{"output", {{"_0", "ping"}}}};
    double total = 0;
    std::int64_t count = 0;
    for (auto _ : state) {
        const auto before = link.echoes;
        const auto start = std::chrono::steady_clock::now();
        await(link.local->sendTerminal(frame));
        MainLoop::runUntil([&] { return link.echoes > before; }, 5s);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        total += took.count();
        ++count;
    }
    results["datachannel.rtt.ms"] = total / static_cast<double>(count) * 1000;
}
BENCHMARK(DataChannelRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A child process on the other end of a loopback TCP connection: it counts what arrives and acknowledges
// every megabyte-sized block with one byte, or echoes each small message.
struct TCPPeer {
    int fd = -1;
    pid_t child = -1;

    explicit TCPPeer(bool echo) {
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
                const auto n = read(peer, buffer.data(), echo ? 64 : buffer.size());
                if (n <= 0) _exit(0);
                if (echo) {
                    if (write(peer, buffer.data(), static_cast<std::size_t>(n)) != n) _exit(1);
                    continue;
                }
                block += static_cast<std::size_t>(n);
                while (block >= 256 * messageBytes) {
                    block -= 256 * messageBytes;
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

void TCPThroughput(benchmark::State& state) {
    TCPPeer peer(false);
    const std::vector<char> message(messageBytes, 'x');
    double seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 256; ++i) {
            std::size_t sent = 0;
            while (sent < message.size()) {
                const auto n = send(peer.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return state.SkipWithError("send failed");
                sent += static_cast<std::size_t>(n);
            }
        }
        char ack = 0;
        if (read(peer.fd, &ack, 1) != 1) return state.SkipWithError("no acknowledgement");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
        bytes += 256 * messageBytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    results["tcp.MBps"] = static_cast<double>(bytes) / seconds / 1e6;
}
BENCHMARK(TCPThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void TCPRoundTrip(benchmark::State& state) {
    TCPPeer peer(true);
    char message[64] = {};
    double total = 0;
    std::int64_t count = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (send(peer.fd, message, sizeof message, MSG_NOSIGNAL) != sizeof message) return state.SkipWithError("send");
        std::size_t got = 0;
        while (got < sizeof message) {
            const auto n = read(peer.fd, message + got, sizeof message - got);
            if (n <= 0) return state.SkipWithError("read");
            got += static_cast<std::size_t>(n);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        total += took.count();
        ++count;
    }
    results["tcp.rtt.ms"] = total / static_cast<double>(count) * 1000;
}
BENCHMARK(TCPRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto get = [](const char* key) { return results.contains(key) ? results[key] : 0.0; };
    std::printf(
        "\nthroughput with %zu-byte messages: data channel %.1f MB/s, TCP %.1f MB/s, ratio %.3f (target 40 MB/s)\n",
        messageBytes, get("datachannel.MBps"), get("tcp.MBps"),
        get("tcp.MBps") > 0 ? get("datachannel.MBps") / get("tcp.MBps") : 0.0);
    std::printf("round trip: data channel %.3f ms, TCP %.3f ms, ratio %.1f (target under 1 ms)\n",
                get("datachannel.rtt.ms"), get("tcp.rtt.ms"),
                get("tcp.rtt.ms") > 0 ? get("datachannel.rtt.ms") / get("tcp.rtt.ms") : 0.0);
    return 0;
}
