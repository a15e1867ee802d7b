// Each engine's transport page against a standard WebRTC peer of another make: aiortc 1.4.0 (Debian's
// python3-aiortc) in a second process, aiortc_peer.py, driven like transport_peer. Both directions:
// the peer offers and the page answers, the page offers and the peer answers.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/testing/build_tree.h"
#include "base/wire.h"
#include "platform/crypto/crypto.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/page/transport_page.h"
#include "transport/testing/peer_process.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using platform::webrtc::Engine;
using transport::PageBody;
using transport::TransportPage;
using transport::testing::PeerProcess;
using wire::Json;

constexpr std::int64_t token = 3;
// What aiortc announces (it writes a=max-message-size:65536).
constexpr std::size_t peerMaximum = 65'536;
// What each engine takes: the native one announces 262,144; webrtcbin announces nothing, which is 65,536.
std::size_t ownMaximum(Engine engine) { return engine == Engine::native ? 262'144 : 65'536; }

std::string sha256(const std::string& text) {
    platform::crypto::Sha256 hash;
    return hexEncode(hash.update(text).finish());
}

std::string text(const PageBody& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end()) return "";
    const auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : "";
}

// This process's page, on the engine under test.
struct Page {
    std::shared_ptr<TransportPage> page;
    std::vector<PageBody> events;

    explicit Page(Engine engine) {
        platform::webrtc::EngineConfiguration configuration;
        configuration.localAddresses = {"127.0.0.1"};
        page = transport::createTransportPage(engine, configuration);
        TransportPage::Host host;
        host.loaded = [this] { loaded = true; };
        host.event = [this](const PageBody& body) { events.push_back(body); };
        host.question = [](const std::string&, const PageBody&, TransportPage::Completion done) {
            done(TransportPage::Reply::ofError("transport.connection.changed"));
        };
        page->attach(std::move(host));
        page->load();
        EXPECT_TRUE(MainLoop::runUntil([this] { return loaded; }, 10s));
    }
    bool loaded = false;

    TransportPage::Reply call(const std::string& method, TransportPage::Options options = {}) {
        std::optional<TransportPage::Reply> reply;
        page->call(method, token, options, std::nullopt, [&](TransportPage::Reply r) { reply = std::move(r); });
        EXPECT_TRUE(MainLoop::runUntil([&] { return reply.has_value(); }, 30s)) << method;
        return reply.value_or(TransportPage::Reply::ofError("no reply"));
    }
    std::string value(const std::string& method, TransportPage::Options options = {}) {
        auto r = call(method, std::move(options));
        EXPECT_FALSE(r.error) << method << ": " << r.error.value_or("");
        return r.value.value_or("");
    }
    std::size_t count(const std::string& event) const {
        std::size_t n = 0;
        for (const auto& e : events) n += text(e, "event") == event;
        return n;
    }
    std::vector<std::string> values(const std::string& event) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (text(e, "event") == event) out.push_back(text(e, "value"));
        return out;
    }
    bool waitFor(const std::string& event, std::size_t times = 1, std::chrono::milliseconds limit = 20s) {
        return MainLoop::runUntil([&] { return count(event) >= times; }, limit);
    }
};

// The peer's reports of one kind, with a field matching.
std::vector<Json> reports(const PeerProcess& peer, const std::string& event, const std::string& label = "") {
    std::vector<Json> out;
    for (const auto& e : peer.events)
        if (e.value("event", std::string()) == event && (label.empty() || e.value("label", std::string()) == label))
            out.push_back(e);
    return out;
}

bool waitForReport(const PeerProcess& peer, const std::string& event, const std::string& label = "",
                   std::size_t times = 1, std::chrono::milliseconds limit = 20s) {
    return MainLoop::runUntil([&] { return reports(peer, event, label).size() >= times; }, limit);
}

void pause(std::chrono::milliseconds time) {
    MainLoop::runUntil([] { return false; }, time);
}

struct Case {
    Engine engine;
    bool peerOffers;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(platform::webrtc::engineName(info.param.engine)) +
           (info.param.peerOffers ? "_answers_aiortc" : "_offers_to_aiortc");
}

class Interop : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }

    void SetUp() override {
        ASSERT_EQ(std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null"), 0)
            << "python3-aiortc is missing (scripts/debian-packages.txt; scripts/install-deps installs it)";
        page = std::make_unique<Page>(GetParam().engine);
        peer = std::make_unique<PeerProcess>(vexa::testing::sourceDir() + "/tests/e2e/interop/aiortc_peer.py");
    }

    // Connected, both sides' file and browser channels ready.
    void connect() {
        if (GetParam().peerOffers) {
            const auto offer = peer->command({{"op", "offer"}}).get<std::string>();
            const auto answer = page->value("createAnswer", {{"sdp", offer}, {"stunURL", ""}});
            ASSERT_FALSE(answer.empty());
            peer->command({{"op", "accept"}, {"sdp", answer}});
        } else {
            const auto offer = page->value("createOffer", {{"stunURL", ""}});
            const auto answer = peer->command({{"op", "answer"}, {"sdp", offer}}).get<std::string>();
            page->value("acceptAnswer", {{"sdp", answer}});
        }
        ASSERT_TRUE(page->waitFor("connected"));
        page->value("enableFiles");
        page->value("enableBrowser");
        ASSERT_TRUE(page->waitFor("terminalReady"));
        ASSERT_TRUE(page->waitFor("fileReady"));
        ASSERT_TRUE(page->waitFor("browserReady"));
        for (const char* label : {"terminal", "file", "browser"}) ASSERT_TRUE(waitForReport(*peer, "open", label));
    }

    // The page's send on a channel ("terminal", "file" or "browser").
    TransportPage::Reply send(const std::string& label, const std::string& text) {
        if (label == "terminal") return page->call("sendTerminal", {{"text", text}});
        if (label == "file") return page->call("sendFile", {{"text", text}});
        return page->call("sendBrowserFrame", {{"text", text}});
    }
    static const char* eventOf(const std::string& label) {
        return label == "terminal" ? "terminal" : label == "file" ? "fileFrame" : "browserFrame";
    }
    // The peer got `text` on `label`, whole.
    bool peerGot(const std::string& label, const std::string& text) {
        return MainLoop::runUntil(
            [&] {
                for (const auto& m : reports(*peer, "message", label))
                    if (m["size"] == text.size() && m["sha256"] == sha256(text)) return true;
                return false;
            },
            20s);
    }

    std::unique_ptr<Page> page;
    std::unique_ptr<PeerProcess> peer;
};

INSTANTIATE_TEST_SUITE_P(Engines, Interop,
                         ::testing::Values(Case{Engine::native, true}, Case{Engine::native, false},
                                           Case{Engine::gst, true}, Case{Engine::gst, false}),
                         caseName);

// What the native engine holds to and webrtcbin does not (it leaves a reset of a stream it never saw open
// unanswered), and the native engine's own path MTU probes.
class NativeInterop : public Interop {};

INSTANTIATE_TEST_SUITE_P(Engines, NativeInterop,
                         ::testing::Values(Case{Engine::native, true}, Case{Engine::native, false}), caseName);

TEST_P(Interop, FramesOfEveryChannelCrossBothWaysByteExact) {
    connect();
    const std::string accents = "\xC3\xA9t\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x96\xA5 \"quoted\" \\ \t";
    for (const std::string label : {"terminal", "file", "browser"}) {
        SCOPED_TRACE(label);
        const std::string ours = "{\"" + label + "\":\"ours " + accents + "\"}";
        EXPECT_EQ(send(label, ours).value.value_or(""), "sent");
        EXPECT_TRUE(peerGot(label, ours));
        const std::string theirs = "{\"" + label + "\":\"theirs " + accents + "\"}";
        peer->command({{"op", "send"}, {"label", label}, {"text", theirs}});
        ASSERT_TRUE(MainLoop::runUntil([&] { return !page->values(eventOf(label)).empty(); }));
        EXPECT_EQ(page->values(eventOf(label)), std::vector<std::string>{theirs});
    }
}

// Each side keeps to the other's announced maximum; a longer message is refused before anything is sent.
TEST_P(Interop, AMessageAtThePeersMaximumCrossesAndOneOverItIsRefused) {
    connect();
    for (const std::string label : {"terminal", "file", "browser"}) {
        SCOPED_TRACE(label);
        const std::string largest(peerMaximum, 'a');
        EXPECT_EQ(send(label, largest).value.value_or(""), "sent");
        EXPECT_TRUE(peerGot(label, largest));
        const std::string over(peerMaximum + 1, 'b');
        const auto refused = send(label, over);
        if (label == "terminal") EXPECT_EQ(refused.value.value_or(""), "discarded");
        else EXPECT_EQ(refused.error.value_or(""), "transport.message.too.large (65536)");
        // What was sent after it arrives, and nothing before it.
        const std::string after = "after-" + label;
        EXPECT_EQ(send(label, after).value.value_or(""), "sent");
        EXPECT_TRUE(peerGot(label, after));
        for (const auto& m : reports(*peer, "message", label)) EXPECT_NE(m["size"], over.size());
    }
}

// The largest message the engine announced arrives whole; one byte more is dropped piece by piece, no
// piece of it reaches the page, its channel closes with the error, and the connection's other channels go on.
TEST_P(Interop, AMessageAtOurMaximumArrivesAndOnePastItClosesItsChannel) {
    connect();
    const auto maximum = ownMaximum(GetParam().engine);
    peer->command({{"op", "send"}, {"label", "file"}, {"size", maximum}, {"fill", "c"}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return !page->values("fileFrame").empty(); }));
    EXPECT_EQ(page->values("fileFrame"), std::vector<std::string>{std::string(maximum, 'c')});
    peer->command({{"op", "send"}, {"label", "file"}, {"size", maximum + 1}, {"fill", "d"}});
    ASSERT_TRUE(page->waitFor("fileClosed"));
    EXPECT_TRUE(waitForReport(*peer, "close", "file"));
    EXPECT_EQ(page->values("fileFrame").size(), 1u);
    peer->command({{"op", "send"}, {"label", "terminal"}, {"text", "still here"}});
    ASSERT_TRUE(page->waitFor("terminal"));
    EXPECT_EQ(page->values("terminal"), std::vector<std::string>{"still here"});
    EXPECT_EQ(send("browser", "and here").value.value_or(""), "sent");
    EXPECT_TRUE(peerGot("browser", "and here"));
}

// The path MTU probe that follows the connection is one the peer takes: nothing in it is of a kind the
// peer did not list, its answer raises the datagrams past the base, and both ways still carry after it.
TEST_P(NativeInterop, APathProbeIsOfKindsThePeerKnowsAndEverythingCarriesAfterIt) {
    connect();
    // usrsctp's own HEARTBEAT packets are 104 bytes; a probe is the size it tries.
    constexpr std::size_t ownHeartbeat = 104;
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            for (const auto& h : reports(*peer, "heartbeat"))
                if (h["packet"].get<std::size_t>() > ownHeartbeat) return true;
            return false;
        },
        10s))
        << "no probe came";
    for (const auto& u : reports(*peer, "unknownChunk")) ADD_FAILURE() << "the peer got a chunk of type " << u["type"];
    const std::string theirs(20'000, 't');
    peer->command({{"op", "send"}, {"label", "file"}, {"text", theirs}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return !page->values("fileFrame").empty(); }));
    EXPECT_EQ(page->values("fileFrame"), std::vector<std::string>{theirs});
    // Frames sent together share packets up to the size the probe proved, past the base datagram.
    std::vector<std::string> ours;
    for (int i = 0; i < 64; ++i) ours.push_back(std::to_string(i) + std::string(600, 'o'));
    EXPECT_EQ(page->call("sendFile", {{"texts", wire::dumpTexts(ours)}}).value.value_or(""), "sent");
    for (const auto& frame : ours) EXPECT_TRUE(peerGot("file", frame));
    EXPECT_GT(peer->command({{"op", "largest"}}).get<std::size_t>(), 1200u) << "no packet grew past the base";
    for (const auto& u : reports(*peer, "unknownChunk")) ADD_FAILURE() << "the peer got a chunk of type " << u["type"];
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

// A message whose last piece never comes is dropped as it arrives; the peer's own association sends
// what follows on its other channels once the flood is over, and ours go on meanwhile.
TEST_P(Interop, AMessageThatNeverEndsCannotGrowTheProcess) {
    connect();
    constexpr std::size_t flood = 48u << 20;
    const long before = residentKiB();
    long most = before;
    // The peer sends one message's pieces and never its last.
    peer->command({{"op", "flood"}, {"label", "file"}, {"bytes", flood}});
    const bool flooded = MainLoop::runUntil(
        [&] {
            most = std::max(most, residentKiB());
            return !reports(*peer, "flooded").empty();
        },
        120s);
    ASSERT_TRUE(flooded);
    const Json done = reports(*peer, "flooded").front();
    EXPECT_GE(done["bytes"].get<std::size_t>(), flood);
    // With all of it acknowledged, the message we dropped keeps little of our receive window: the
    // connection's other channels go on with the rest.
    EXPECT_GE(done["window"].get<std::size_t>(), done["widest"].get<std::size_t>() / 8 * 7)
        << "window " << done["window"] << " of " << done["widest"] << " after the flood";
    EXPECT_LT(most - before, long(16 << 10))
        << "grew by " << (most - before) << " KiB for " << (flood >> 10) << " KiB never ended";
    ASSERT_TRUE(page->waitFor("fileClosed"));
    peer->command({{"op", "send"}, {"label", "terminal"}, {"text", "after the flood"}});
    ASSERT_TRUE(page->waitFor("terminal", 1, 60s));
    EXPECT_EQ(page->values("terminal"), std::vector<std::string>{"after the flood"});
    EXPECT_EQ(send("browser", "and ours").value.value_or(""), "sent");
    EXPECT_TRUE(peerGot("browser", "and ours"));
}

TEST_P(Interop, AChannelClosedByEitherSideOpensAgainAndCarries) {
    connect();
    // Ours closed and opened again.
    page->value("closeTerminalChannel", {{"allowRecovery", "1"}});
    ASSERT_TRUE(waitForReport(*peer, "close", "terminal"));
    ASSERT_TRUE(page->waitFor("terminalClosed"));
    EXPECT_EQ(page->value("reopenTerminalChannel"), "requested");
    ASSERT_TRUE(waitForReport(*peer, "open", "terminal", 2));
    ASSERT_TRUE(page->waitFor("terminalReady", 2));
    EXPECT_EQ(send("terminal", "reopened by us").value.value_or(""), "sent");
    EXPECT_TRUE(peerGot("terminal", "reopened by us"));
    // The peer's closed and opened again: the label keeps its meaning whoever opened it.
    peer->command({{"op", "close"}, {"label", "terminal"}});
    ASSERT_TRUE(page->waitFor("terminalClosed", 2));
    peer->command({{"op", "open"}, {"label", "terminal"}});
    ASSERT_TRUE(page->waitFor("terminalReady", 3));
    ASSERT_TRUE(waitForReport(*peer, "open", "terminal", 3));
    peer->command({{"op", "send"}, {"label", "terminal"}, {"text", "reopened by the peer"}});
    ASSERT_TRUE(page->waitFor("terminal"));
    EXPECT_EQ(page->values("terminal"), std::vector<std::string>{"reopened by the peer"});
    EXPECT_EQ(send("terminal", "back").value.value_or(""), "sent");
    EXPECT_TRUE(peerGot("terminal", "back"));
}

// Channels the peer opens, of labels we do not know and of ours, in any order after the connection.
TEST_P(Interop, AChannelOfAnUnknownLabelIsClosedAndTheOthersGoOn) {
    connect();
    for (const char* label : {"no-such-label", "guest", "another"}) peer->command({{"op", "open"}, {"label", label}});
    EXPECT_TRUE(waitForReport(*peer, "close", "no-such-label"));
    EXPECT_TRUE(waitForReport(*peer, "close", "another"));
    ASSERT_TRUE(waitForReport(*peer, "open", "guest"));
    pause(300ms);
    EXPECT_TRUE(reports(*peer, "close", "guest").empty());
    peer->command({{"op", "send"}, {"label", "file"}, {"text", "{\"f\":1}"}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return !page->values("fileFrame").empty(); }));
    EXPECT_EQ(page->values("fileFrame"), std::vector<std::string>{"{\"f\":1}"});
}

// A reset of a stream whose open the engine never saw is answered with its own reset of it, so the
// peer's side of the stream ends and its id is free again.
TEST_P(NativeInterop, AResetOfAStreamNeverOpenedIsAnswered) {
    connect();
    constexpr int stream = 101;
    peer->command({{"op", "reset"}, {"stream", stream}});
    EXPECT_TRUE(MainLoop::runUntil(
        [&] {
            for (const auto& r : reports(*peer, "peerReset"))
                if (r["streams"] == Json::array({stream})) return true;
            return false;
        },
        10s));
    // Nothing else was closed by it.
    EXPECT_EQ(send("terminal", "unharmed").value.value_or(""), "sent");
    EXPECT_TRUE(peerGot("terminal", "unharmed"));
}

TEST_P(Interop, TheConnectionClosedFromEitherSideIsSeenByTheOther) {
    for (const bool weClose : {true, false}) {
        SCOPED_TRACE(weClose ? "we close" : "the peer closes");
        if (!weClose) {
            page = std::make_unique<Page>(GetParam().engine);
            peer = std::make_unique<PeerProcess>(vexa::testing::sourceDir() + "/tests/e2e/interop/aiortc_peer.py");
        }
        connect();
        if (weClose) {
            page->value("close");
            // The goodbye for our own kind of peer, and the channels' closes for any peer.
            EXPECT_TRUE(waitForReport(*peer, "bye"));
            for (const char* label : {"vexa-control", "terminal", "file", "browser"})
                EXPECT_TRUE(waitForReport(*peer, "close", label, 1, 5s)) << label;
        } else {
            peer->command({{"op", "hangup"}});
            EXPECT_TRUE(page->waitFor("disconnected", 1, 20s));
        }
    }
}

}  // namespace
}  // namespace vexa
