#pragma once
// The raw data channel between this process and transport_peer on the native engine (loopback, or the path
// VEXA_BENCH_PATH names): file channel texts of 32 KiB, written once ahead, sent as fast as the channel
// takes them and counted unread. The ceiling that the file transfer and the browser tunnel benchmarks
// report their rates beside.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "base/testing/build_tree.h"

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/testing/peer_process.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

namespace vexa::bench {

// Where files_peer and transport_peer are: VEXA_BENCH_PEERS, or the build's tests/ folder.
inline std::string peerFolder() {
    const char* peers = std::getenv("VEXA_BENCH_PEERS");
    return peers && *peers ? std::string(peers) : ::vexa::testing::binaryDir() + "/tests";
}

// Where the raw channel's peer runs. VEXA_BENCH_PATH="<namespace> <this side's address> <peer's address>
// [<this side's device> <the peer's device>]": transport_peer inside that network namespace
// (scripts/bench-paths sets one up: a veth pair, or two taps joined through vde_switch and wirefilter's
// delay), else on loopback.
struct BenchPath {
    std::string local = "127.0.0.1", remote = "127.0.0.1";
    std::string space, localDevice, remoteDevice;  // empty on loopback
    std::vector<std::string> peer;                 // the peer's command line

    // `command` run in the peer's namespace, or as it is on loopback.
    std::vector<std::string> there(std::vector<std::string> command) const {
        if (!space.empty()) command.insert(command.begin(), {"ip", "netns", "exec", space});
        return command;
    }
};
inline BenchPath benchPath(const std::string& program) {
    BenchPath path;
    path.peer = {program};
    const char* given = std::getenv("VEXA_BENCH_PATH");
    if (!given || !*given) return path;
    std::istringstream words(given);
    std::string space, local, remote;
    if (!(words >> space >> local >> remote)) return path;
    words >> path.localDevice >> path.remoteDevice;
    path.local = local;
    path.space = space;
    path.remote = remote;
    path.peer = path.there({program, remote});
    return path;
}

// MB/s (10^6 bytes) of message text, after sending at least `bytes`; what was sent in `sentBytes`.
inline double rawDataChannelRate(std::size_t bytes, std::size_t* sentBytes = nullptr) {
    using namespace std::chrono_literals;
    constexpr std::size_t message = 32 * 1024;
    struct Heard : transport::FileChannelObserver {
        bool filesReady = false;
        void fileChannelReady() override { filesReady = true; }
    };
    const auto path = benchPath(peerFolder() + "/transport_peer");
    platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {path.local};
    auto local = transport::Transport::create(
        transport::createEngineLink(platform::webrtc::Engine::native, configuration));
    setenv("VEXA_WEBRTC_ENGINE", "native", 1);
    auto heard = std::make_shared<Heard>();
    local->channels().observe(heard);
    transport::testing::PeerProcess peer(path.peer);
    const auto offer = runToCompletion(local->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
    const auto answer = peer.command({{"op", "answer"}, {"sdp", offer}}).get<std::string>();
    runToCompletion(local->acceptAnswer(answer));
    runToCompletion(local->files().enable());
    peer.command({{"op", "enable"}});
    peer.command({{"op", "quiet"}});
    MainLoop::runUntil([&] { return heard->filesReady; }, 20s);
    using wire::Json;
    const auto overhead = protocol::FileFrameEnvelope{Json{{"chunk", {{"data", ""}}}}}.encoded().size();
    // Texts written ahead, as file data travels: the main threads neither write nor read JSON here, so
    // the rate is the channel's.
    const auto text =
        protocol::FileFrameEnvelope{Json{{"chunk", {{"data", std::string(message - overhead, 'x')}}}}}.encoded();
    const std::vector<protocol::FileFrameEnvelope> batch(256, {Json::object(), text});
    auto received = peer.command({{"op", "received"}})["frames"].get<std::uint64_t>();
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (sent < bytes) {
        runToCompletion(local->files().sendFileFrame(batch));
        sent += batch.size() * message;
        received += batch.size();
    }
    while (peer.command({{"op", "received"}})["frames"].get<std::uint64_t>() < received)
        MainLoop::runUntil([] { return false; }, 1ms);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    peer.command({{"op", "exit"}});
    if (sentBytes) *sentBytes = sent;
    return double(sent) / took.count() / 1e6;
}

}  // namespace vexa::bench
