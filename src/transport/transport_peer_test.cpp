// Two Transports on the real engine, one here and one in a second process (transport_peer), connected
// over loopback through an offer and an answer passed between them.
#include <gtest/gtest.h>
#include "base/testing/build_tree.h"

#include "base/task_outcome.h"
#include "platform/webrtc/engine_choice.h"
#include "protocol/protocol_version.h"
#include "protocol/registered_signal_description.h"
#include "protocol/signal_compaction.h"
#include "transport/testing/named_call.h"
#include "transport/testing/peer_process.h"
#include "transport/transport.h"

namespace vexa::transport {
namespace {

using namespace std::chrono_literals;
using testing::PeerProcess;
using Kind = TransportEvent::Kind;
using wire::Json;

// An output frame of `text` on a made-up attachment, and the same as its peer reports it.
TerminalFrame outputOf(const std::string& text) {
    return protocol::frames::Output{*Uuid::parse("0B3C6D7E-8F90-4A1B-8C2D-3E4F5A6B7C8D"), bytesOf(text)};
}
Json jsonOf(const TerminalFrame& frame) { return *wire::parse(frame.encode()); }

template <typename T>
T await(Task<T> task, std::chrono::milliseconds limit = 30s) {
    return runToCompletion(std::move(task), limit);
}

// What this side's owner hears.
struct Heard : TransportObserver, TerminalChannelObserver, FileChannelObserver, BrowserChannelObserver {
    std::vector<TransportEvent> events;
    int terminalOpenings = 0, filesReady = 0, browserReady = 0;
    std::vector<TerminalFrame> terminalFrames;
    std::vector<Json> fileFrames, browserFrames;
    void transportEvent(const TransportEvent& e) override { events.push_back(e); }
    void terminalChannelOpened() override { ++terminalOpenings; }
    void terminalFrameReceived(const TerminalFrame& frame) override { terminalFrames.push_back(frame); }
    void fileChannelReady() override { ++filesReady; }
    void browserChannelReady() override { ++browserReady; }
    void fileFrameReceived(const protocol::FileFrameEnvelope& f) override { fileFrames.push_back(f.message); }
    void browserFrameReceived(const protocol::BrowserFrameEnvelope& f) override { browserFrames.push_back(f.message); }
};

class TwoProcesses : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }
    void SetUp() override {
        platform::webrtc::EngineConfiguration configuration;
        configuration.localAddresses = {"127.0.0.1"};
        configuration.busyBytes = 64 * 1024;  // small, so that a burst fills it
        link = createEngineLink(configuration);
        local = Transport::create(link);
        local->setObserver(heard);
        local->channels().observe(heard);
        peer = std::make_unique<PeerProcess>(::vexa::testing::binaryDir() + "/tests/transport_peer");
    }
    bool sawEvent(Kind kind, std::size_t from = 0) const {
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].kind == kind) return true;
        return false;
    }
    // This side offers, the peer answers.
    void connectOffering() {
        const auto offer = await(local->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
        const auto answer = peer->command({{"op", "answer"}, {"sdp", offer}}).get<std::string>();
        await(local->acceptAnswer(answer));
    }
    // The peer offers, this side answers.
    void connectAnswering() {
        const auto offer = peer->command({{"op", "offer"}}).get<std::string>();
        const auto answer = await(local->createSessionDescription(offer, std::nullopt, std::nullopt));
        peer->command({{"op", "accept"}, {"sdp", answer}});
    }

    // The page's named call on the current connection, past the bridge's own checks.
    Task<std::string> named(std::string method, TransportPage::Options options = {}) {
        return transport::testing::namedCall(link, local->generation(), std::move(method), std::move(options));
    }
    std::shared_ptr<EngineLink> link;
    std::shared_ptr<Transport> local;
    std::unique_ptr<PeerProcess> peer;
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    std::vector<TransportEvent>& events = heard->events;
    int& filesReady = heard->filesReady;
    int& browserReady = heard->browserReady;
    std::vector<Json>& fileFrames = heard->fileFrames;
    std::vector<Json>& browserFrames = heard->browserFrames;
};

TEST_F(TwoProcesses, ConnectExchangeEveryChannelCloseAndReconnect) {
    connectOffering();
    ASSERT_TRUE(MainLoop::runUntil([&] { return sawEvent(Kind::connected) && heard->terminalOpenings > 0; }, 20s));
    ASSERT_TRUE(peer->waitForEvent("connected"));
    ASSERT_TRUE(peer->waitForEvent("terminalReady"));
    EXPECT_TRUE(local->connectionWasEstablished());

    // Terminal frames both ways.
    EXPECT_TRUE(await(local->sendTerminal(outputOf("to the peer/1\xff"))));
    ASSERT_TRUE(peer->waitForEvent("terminal"));
    EXPECT_EQ((*peer->find("terminal"))["frame"], jsonOf(outputOf("to the peer/1\xff")));
    EXPECT_TRUE(peer->command(Json{{"op", "terminal"}, {"frame", jsonOf(outputOf("back"))}}).get<bool>());
    ASSERT_TRUE(MainLoop::runUntil([&] { return !heard->terminalFrames.empty(); }, 10s));

    // File and browser frames both ways, once both sides enabled them.
    await(local->files().enable());
    await(local->browser().enable());
    peer->command({{"op", "enable"}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return filesReady == 1 && browserReady == 1; }, 10s));
    ASSERT_TRUE(peer->waitForEvent("fileReady"));
    std::vector<protocol::FileFrameEnvelope> two = {{Json{{"list", Json{{"path", "/home"}}}}},
                                                    {Json{{"list", Json{{"path", "/tmp"}}}}}};
    await(local->files().sendFileFrame(two));
    ASSERT_TRUE(MainLoop::runUntil([&] { return peer->count("fileFrame") == 2; }, 10s));
    peer->command(Json{{"op", "files"}, {"frames", Json::array({Json{{"entries", Json{{"count", 3}}}}})}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return fileFrames.size() == 1; }, 10s));
    EXPECT_EQ(fileFrames[0]["entries"]["count"], 3);
    await(local->browser().sendBrowserFrame({Json{{"open", {{"port", 8080}}}}}));
    ASSERT_TRUE(peer->waitForEvent("browserFrame"));
    peer->command(Json{{"op", "browser"}, {"frame", Json{{"data", Json{{"_0", "aGk="}}}}}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return browserFrames.size() == 1; }, 10s));

    // A burst the peer does not take is answered "busy" once the buffer is full (a peer that reads drains
    // a loopback path faster than the burst fills it); the bridge's own send backs off until it drains.
    peer->command({{"op", "quiet"}});
    Json big = Json::array();
    for (int i = 0; i < 16; ++i) big.push_back(wire::dump(Json{{"chunk", {{"data", std::string(60'000, 'x')}}}}));
    std::vector<std::string> answers;
    peer->pause();
    while (answers.size() < 64 && (answers.empty() || answers.back() != "busy"))
        answers.push_back(await(named("sendFile", {{"texts", big.dump()}})));
    peer->resume();
    EXPECT_NE(std::find(answers.begin(), answers.end(), "busy"), answers.end());
    std::vector<protocol::FileFrameEnvelope> many(256, {Json{{"chunk", {{"data", std::string(60'000, 'y')}}}}});
    await(local->files().sendFileFrame(many));
    const auto sentFrames =
        static_cast<std::uint64_t>(std::count(answers.begin(), answers.end(), "sent") * 16 + 256 + 2);
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            return peer->command({{"op", "received"}})["frames"].get<std::uint64_t>() == sentFrames;
        },
        30s));

    // Statistics of the loopback path, from both sides.
    const auto stats = await(local->connectionStatistics(std::nullopt, true));
    ASSERT_TRUE(stats.localCandidate);
    EXPECT_EQ(stats.localCandidate->address, "127.0.0.1");
    EXPECT_EQ(stats.localCandidate->candidateType, "host");
    ASSERT_TRUE(stats.sent);
    EXPECT_GT(stats.sent->bytes, 15'000'000u);
    EXPECT_EQ(stats.sessionID, local->statisticsSessionID());
    EXPECT_EQ(peer->command({{"op", "stats"}})["local"], "127.0.0.1");

    // Close: the peer hears of it; then the same transports connect again the other way round.
    const auto firstGeneration = local->generation();
    await(local->close());
    ASSERT_TRUE(peer->waitForEvent("disconnected"));
    const auto before = events.size();
    const auto openingsBefore = heard->terminalOpenings;
    connectAnswering();
    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return sawEvent(Kind::connected, before) && heard->terminalOpenings > openingsBefore; }, 20s));
    EXPECT_GT(local->generation(), firstGeneration + 1);
    for (std::size_t i = before; i < events.size(); ++i) EXPECT_NE(events[i].kind, Kind::disconnected);
    EXPECT_TRUE(await(local->sendTerminal(outputOf("again"))));
    ASSERT_TRUE(MainLoop::runUntil([&] { return peer->count("terminal") == 2; }, 10s));
}

TEST_F(TwoProcesses, MalformedPeerTextsAreDroppedAndNothingEnds) {
    connectOffering();
    ASSERT_TRUE(MainLoop::runUntil([&] { return heard->terminalOpenings > 0; }, 20s));
    await(local->files().enable());
    await(local->browser().enable());
    peer->command({{"op", "enable"}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return filesReady == 1 && browserReady == 1; }, 10s));
    ASSERT_TRUE(peer->waitForEvent("fileReady"));
    ASSERT_TRUE(peer->waitForEvent("browserReady"));
    // Raw texts through the page, past the bridge's own checks: the peer drops what it cannot read.
    for (const char* junk : {"{", "[1,2]", "\"text\"", "{\"a\":1,\"b\":2}", "\xff\xfe", "{\"a\":[]}"}) {
        await(named("sendFile", {{"text", junk}}));
        await(named("sendBrowserFrame", {{"text", junk}}));
    }
    // What the page cannot carry is refused before it reaches the channel.
    EXPECT_THROW(await(named("sendFile", {{"text", ""}})), TransportError);
    EXPECT_THROW(await(named("sendFile", {{"text", std::string(300'000, '{')}})), TransportError);
    await(named("sendFile", {{"text", R"({"ok":{}})"}}));
    ASSERT_TRUE(peer->waitForEvent("fileFrame"));
    EXPECT_EQ(peer->count("fileFrame"), 1u);  // only the one readable frame
    EXPECT_EQ(peer->count("browserFrame"), 0u);
    // An unreadable terminal text closes the terminal channel on the receiving side only.
    await(named("sendTerminal", {{"text", "not a frame"}}));
    ASSERT_TRUE(peer->waitForEvent("terminalClosed"));
    EXPECT_EQ(peer->command({{"op", "stats"}})["local"], "127.0.0.1");  // still connected and answering
    EXPECT_FALSE(peer->find("disconnected"));
}

// Real descriptions carry the protocol-version attributes through both engines, and survive compaction
// and the registered wire form byte for byte.
TEST_F(TwoProcesses, RealDescriptionsCarryVersionsAndCompact) {
    using V = protocol::VEXAProtocolVersion;
    const auto offer = await(local->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
    const auto replaced = *protocol::parseUUID("0F8FAD5B-D9CB-469F-A165-70867728950E");
    const auto versioned = V::insertReplacesAttribute(offer, V::supported(), replaced);

    const Bytes plain(versioned.begin(), versioned.end());
    const auto compact = protocol::compressSignal(plain);
    ASSERT_TRUE(compact);
    EXPECT_LT(compact->size(), plain.size());
    EXPECT_EQ(protocol::decompressSignal(*compact, static_cast<std::int64_t>(plain.size())), plain);
    EXPECT_FALSE(protocol::decompressSignal(*compact, static_cast<std::int64_t>(plain.size()) - 1));
    protocol::RegisteredSignalDescription signal;
    signal.kind = protocol::RegisteredSignalDescription::Kind::offer;
    signal.id = replaced;
    signal.issuedAt = 820'000'000.5;
    signal.sdp = versioned;
    const auto wire = protocol::RegisteredSignalDescription::encode(signal);
    ASSERT_TRUE(wire);
    EXPECT_EQ((*wire)[0], 0x12);
    EXPECT_EQ(protocol::RegisteredSignalDescription::decode(*wire), signal);

    // The answering side reads the attributes, negotiates, and answers with its version.
    const auto read = V::offerAttributes(protocol::RegisteredSignalDescription::decode(*wire)->sdp);
    EXPECT_EQ(read.description, offer);
    EXPECT_EQ(read.replaces, replaced);
    const auto version = V::negotiate(read.versions, V::supported());
    const auto answer = peer->command({{"op", "answer"}, {"sdp", versioned}}).get<std::string>();
    const auto versionedAnswer = V::insertVersionAttribute(answer, version);
    const auto claimed = V::integerList(versionedAnswer, V::versionName);
    EXPECT_EQ(V::verifyNegotiated(claimed.versions->front(), V::supported(), V::supported()), 1);
    await(local->acceptAnswer(versionedAnswer));
    ASSERT_TRUE(MainLoop::runUntil([&] { return sawEvent(Kind::connected); }, 20s));
}

}  // namespace
}  // namespace vexa::transport
