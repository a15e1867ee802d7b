// The data channel over a real path with an MTU of its own: a veth pair into a second network namespace
// (root only), this process on one end and transport_peer on the other, tcpdump on this side's end.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/task_outcome.h"
#include "base/testing/build_tree.h"
#include "base/testing/veth_pair.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/testing/peer_process.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

namespace vexa::transport {
namespace {

using namespace std::chrono_literals;
using testing::PeerProcess;
using wire::Json;

int run(const std::vector<std::string>& command) {
    std::vector<gchar*> argv;
    for (const auto& a : command) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    gint status = -1;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr, &status, nullptr))
        return -1;
    return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Heard : FileChannelObserver {
    bool ready = false;
    void fileChannelReady() override { ready = true; }
};

// One IP packet as tcpdump -v -tt printed it.
struct Captured {
    double time = 0;
    std::size_t length = 0;  // the IP packet's
    bool fragment = false;
};

// "<seconds> IP (tos 0x0, ttl 64, id 1, offset 0, flags [DF], proto UDP (17), length 1228)", read by hand:
// g++ 12 warns falsely inside std::regex under the sanitizers.
std::vector<Captured> packetsIn(const std::string& text) {
    std::vector<Captured> packets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        double time = 0;
        std::string family;
        if (!(fields >> time >> family) || (family != "IP" && family != "IP6")) continue;
        const auto offsetAt = line.find("offset ");
        const auto flagsAt = offsetAt == std::string::npos ? offsetAt : line.find(", flags [", offsetAt);
        const auto flagsEnd = flagsAt == std::string::npos ? flagsAt : line.find(']', flagsAt);
        const auto protoAt = flagsEnd == std::string::npos ? flagsEnd : line.find("proto ", flagsEnd);
        const auto lengthAt = protoAt == std::string::npos ? protoAt : line.find("length ", protoAt);
        if (lengthAt == std::string::npos) continue;
        const auto offset = std::stoul(line.substr(offsetAt + 7));
        const auto flags = line.substr(flagsAt + 9, flagsEnd - flagsAt - 9);
        packets.push_back({time, std::stoul(line.substr(lengthAt + 7)), offset != 0 || flags.find('+') != std::string::npos});
    }
    return packets;
}

double now() { return static_cast<double>(g_get_real_time()) / 1e6; }

// A veth pair of 1,500-byte MTU: datagrams grow past the 1,200 every path carries once a probe proved the
// path's size, never past the MTU and never in fragments; when both ends drop to 1,280 in the middle of a transfer,
// every frame still arrives, in order and whole, and nothing past the new MTU crosses the link after.
TEST(TransportPath, AShrinkingMTULosesNoByteAndNoDatagramPassesTheMTU) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (run({"tcpdump", "--version"}) != 0) GTEST_SKIP() << "no tcpdump";
    MainLoop::adoptCurrentThread();
    auto pair = ::vexa::testing::VethPair::make(232, true, {"mtu", "1500"});
    if (!pair) GTEST_SKIP() << "no veth pair and namespace";
    const std::string &ns = pair->ns, &a = pair->near, &b = pair->far;
    const std::string here = pair->subnet + ".1", there = pair->subnet + ".2";
    const auto id = std::to_string(getpid());
    const std::string folder = std::string(g_get_tmp_dir()) + "/vexa-path-" + id;
    g_mkdir_with_parents(folder.c_str(), 0700);
    GPid dump = 0;
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        if (dump) {
            kill(dump, SIGTERM);
            waitpid(dump, nullptr, 0);
        }
        run({"rm", "-rf", folder});
    }};
    ASSERT_EQ(run({"ip", "link", "set", b, "netns", ns}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", here + "/24", "dev", a}), 0);
    ASSERT_EQ(run({"ip", "link", "set", a, "up"}), 0);
    ASSERT_EQ(run({"ip", "netns", "exec", ns, "ip", "addr", "add", there + "/24", "dev", b}), 0);
    ASSERT_EQ(run({"ip", "netns", "exec", ns, "ip", "link", "set", b, "up"}), 0);
    ASSERT_EQ(run({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"}), 0);
    // Segmented sends are cut into their datagrams before either end transmits, as a NIC cuts them for
    // the wire, so the capture sees each datagram (a veth otherwise hands the whole run across).
    ASSERT_EQ(run({"ip", "link", "set", a, "gso_max_segs", "1"}), 0);
    ASSERT_EQ(run({"ip", "netns", "exec", ns, "ip", "link", "set", b, "gso_max_segs", "1"}), 0);

    // Every IP packet on this side's end, both ways, with its header.
    const std::string capture = folder + "/capture.txt", capturing = folder + "/tcpdump.err";
    {
        const std::string script = "exec tcpdump -i " + a + " -n -l -tt -v -s 128 ip > " + capture + " 2> " + capturing;
        gchar* argv[] = {const_cast<gchar*>("sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(script.c_str()),
                         nullptr};
        ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &dump, nullptr));
        ASSERT_TRUE(MainLoop::runUntil([&] { return read(capturing).find("listening on") != std::string::npos; }, 10s));
    }

    platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {here};
    auto local =
        Transport::create(transport::createEngineLink(platform::webrtc::Engine::native, configuration));
    auto heard = std::make_shared<Heard>();
    local->channels().observe(heard);
    setenv("VEXA_WEBRTC_ENGINE", "native", 1);
    PeerProcess peer({"ip", "netns", "exec", ns, ::vexa::testing::binaryDir() + "/tests/transport_peer", there});
    const auto offer = runToCompletion(local->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
    const auto answer = peer.command({{"op", "answer"}, {"sdp", offer}}).get<std::string>();
    runToCompletion(local->acceptAnswer(answer));
    runToCompletion(local->files().enable());
    peer.command({{"op", "enable"}});
    peer.command({{"op", "quiet"}});
    peer.command({{"op", "hash"}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return heard->ready; }, 20s));

    // Frames that differ from each other, hashed here as the peer hashes what it reads.
    constexpr std::size_t frameBytes = 32 * 1024, batchFrames = 64;
    GChecksum* digest = g_checksum_new(G_CHECKSUM_SHA256);
    std::uint64_t sent = 0;
    const auto sendBatch = [&] {
        std::vector<protocol::FileFrameEnvelope> batch;
        for (std::size_t i = 0; i < batchFrames; ++i, ++sent) {
            std::string data(frameBytes, static_cast<char>('a' + sent % 26));
            std::snprintf(data.data(), 24, "%020llu", static_cast<unsigned long long>(sent));
            data[20] = '-';
            batch.push_back({Json{{"chunk", {{"data", data}}}}});
            const auto text = batch.back().message.dump();
            g_checksum_update(digest, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
        }
        runToCompletion(local->files().sendFileFrame(std::move(batch)), 60s);
    };
    const auto received = [&] { return peer.command({{"op", "received"}})["frames"].get<std::uint64_t>(); };

    for (int i = 0; i < 4; ++i) sendBatch();  // 8 MiB on the 1,500-byte path
    ASSERT_TRUE(MainLoop::runUntil([&] { return received() == sent; }, 60s));
    // The path proves its size: a probe of a whole 1,500-byte packet is answered.
    const auto largest = [&] {
        std::size_t most = 0;
        for (const auto& p : packetsIn(read(capture))) most = std::max(most, p.length);
        return most;
    };
    ASSERT_TRUE(MainLoop::runUntil([&] { return largest() > 1400; }, 10s)) << largest();
    double shrunk = 0;
    std::uint64_t inFlight = 0;
    for (int i = 0; i < 12; ++i) {
        sendBatch();
        if (i != 3) continue;
        inFlight = sent - received();
        shrunk = now();
        ASSERT_EQ(run({"ip", "link", "set", a, "mtu", "1280"}), 0);
        ASSERT_EQ(run({"ip", "netns", "exec", ns, "ip", "link", "set", b, "mtu", "1280"}), 0);
    }
    EXPECT_GT(inFlight, 0u) << "the MTU shrank with frames on their way";
    ASSERT_TRUE(MainLoop::runUntil([&] { return received() == sent; }, 60s)) << received() << " of " << sent;
    const auto got = peer.command({{"op", "digest"}});
    EXPECT_EQ(got["frames"].get<std::uint64_t>(), sent);
    EXPECT_EQ(got["sha256"].get<std::string>(), g_checksum_get_string(digest));
    g_checksum_free(digest);

    kill(dump, SIGTERM);
    waitpid(dump, nullptr, 0);
    dump = 0;
    const auto packets = packetsIn(read(capture));
    ASSERT_GT(packets.size(), 1000u) << read(capturing);
    std::size_t largestBefore = 0, largestAfter = 0, fragments = 0;
    for (const auto& p : packets) {
        fragments += p.fragment;
        // What the link still held when its MTU changed may leave a moment after.
        if (p.time < shrunk) largestBefore = std::max(largestBefore, p.length);
        else if (p.time > shrunk + 0.05) largestAfter = std::max(largestAfter, p.length);
    }
    EXPECT_EQ(fragments, 0u) << "no datagram was sent past the route's MTU";
    EXPECT_LE(largestBefore, 1500u);
    EXPECT_LE(largestAfter, 1280u);
}

}  // namespace
}  // namespace vexa::transport
