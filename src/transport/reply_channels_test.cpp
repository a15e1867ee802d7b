// The link's questions during ICE: hotspot scoping and the router port mapping.
#include <gtest/gtest.h>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "base/user_defaults.h"
#include "diagnostics/candidate_inspection.h"
#include "diagnostics/gateway_mapping_plan.h"
#include "platform/net/lan_interface_addresses.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/engine_link.h"
#include "transport/transport.h"

namespace vexa::transport {
namespace {

using platform::webrtc::Refusal;

// The extern declaration lets QuestioningLink name this string in a member initialiser before its
// definition further down. The value is read when a link is constructed in SetUp, after the
// globals have been initialised.
extern const std::string kScopable;

// A link that answers every call at once and lets the test ask questions.
class QuestioningLink : public PeerLink {
public:
    // Filled by attach when the transport takes the link. ask reaches the transport through these
    // callbacks, so it needs an attached transport.
    Events events;
    // load stores its callback here without calling it, so the moment at which loading ends is the
    // fixture's choice.
    std::function<void(std::optional<std::string>)> loading;
    void attach(Events e) override { events = std::move(e); }
    void load(std::function<void(std::optional<std::string>)> done) override { loading = std::move(done); }
    void request(std::int64_t, const platform::webrtc::Request&, const std::optional<std::string>&,
                 platform::webrtc::Answered done) override {
        answer(std::move(done));
    }
    void send(std::int64_t, platform::webrtc::Payload, const std::optional<std::string>&,
              platform::webrtc::Answered done) override {
        answer(std::move(done));
    }
    std::string description = kScopable;  // what every call answers
    // Puts one question to the transport and turns the main loop until the answer arrives. After
    // two seconds without one it returns a "no answer" refusal, so a silent transport shows up as
    // a failed comparison and not as a hanging test.
    QuestionAnswer ask(Question question) {
        std::optional<QuestionAnswer> answer;
        events.question(std::move(question), [&](QuestionAnswer a) { answer = std::move(a); });
        MainLoop::runUntil([&] { return answer.has_value(); }, std::chrono::seconds(2));
        return answer.value_or(Refusal{"no answer"});
    }

private:
    // The answer is posted, so `done` runs in a later turn of the main loop, after the call that
    // asked has returned. The description is copied when the call is made; a test that wants
    // another text has to set it before starting the call.
    void answer(platform::webrtc::Answered done) {
        MainLoop::post([done, d = description] { done(platform::webrtc::Answer(d)); });
    }
};

// The session lines hold a loopback origin, a wildcard connection address and the port 9, while
// the real address and port 40000 stand in the host candidate alone. Scoping has to carry them
// from there into the other lines.
const std::string kScopable =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\na=candidate:1 1 udp 2122260223 192.168.50.1 40000 typ host\r\n";
// A private host candidate beside a public reflexive one at port 40000. The mapping plan expected
// below is built from the public address and the ports that follow 40000.
const std::string kReflexive =
    "v=0\r\na=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host\r\n"
    "a=candidate:2 1 udp 1686052607 81.2.69.160 40000 typ srflx raddr 192.168.1.20 rport 50000\r\n";
// The one candidate's address is neither end of the route that direct() sets up, so the scoping
// finds nothing to use.
const std::string kUnscopable = "v=0\r\na=candidate:1 1 udp 1 10.9.9.9 40000 typ host\r\n";

class ReplyChannelsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }
    void SetUp() override {
        // The order matters: `loading` is empty until the transport has called load on the link,
        // and calling an empty std::function throws. The transport therefore comes first and the
        // end of loading second.
        page = std::make_shared<QuestioningLink>();
        transport = Transport::create(page, std::make_shared<TestClock>());
        page->loading(std::nullopt);
    }
    // Starts a connection over a named pair of addresses, this side's first, and waits for its
    // description. relayed() starts one with a STUN server and no such route.
    void direct() {
        runToCompletion(transport->createSessionDescription(
            std::nullopt, std::nullopt, std::pair<std::string, std::string>{"192.168.50.1", "192.168.50.2"}));
    }
    void relayed(std::string stun) {
        runToCompletion(transport->createSessionDescription(std::nullopt, stun, std::nullopt));
    }
    // Looks at entries with an id above the mark, so that a line logged by an earlier row or test
    // cannot satisfy the check.
    static bool loggedSince(std::uint64_t mark, const std::string& text) {
        for (const auto& e : DebugLogStore::shared().entries())
            if (e.id > mark && e.line.find(text) != std::string::npos) return true;
        return false;
    }
    // The id of the newest entry, or 0 for an empty log, which lets any entry with a positive id
    // count as new.
    static std::uint64_t mark() {
        auto e = DebugLogStore::shared().entries();
        return e.empty() ? 0 : e.back().id;
    }
    std::shared_ptr<QuestioningLink> page;
    std::shared_ptr<Transport> transport;
};

TEST_F(ReplyChannelsTest, ScopedICEQuestions) {
    struct Row {
        const char* name;
        bool directRoute;
        int tokenShift;  // 0: the current generation
        std::string sdp;
        bool complete;
        std::optional<std::string> value;  // none: refused
    };
    // Compared with kScopable, the origin and connection lines now carry the candidate's address
    // and the media line's port has gone from 9 to 40000. The candidate line is unchanged.
    const std::string scoped =
        "v=0\r\no=- 1 2 IN IP4 192.168.50.1\r\ns=-\r\nt=0 0\r\nm=application 40000 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "c=IN IP4 192.168.50.1\r\na=candidate:1 1 udp 2122260223 192.168.50.1 40000 typ host\r\n";
    // An empty string and no value differ here: the unscopable rows are answered with empty text,
    // while a wrong route or an old token is refused.
    const Row rows[] = {
        {"a scopable description", true, 0, kScopable, false, scoped},
        {"not a direct route", false, 0, kScopable, false, std::nullopt},
        {"the previous connection", true, -1, kScopable, false, std::nullopt},
        {"unscopable, not complete yet", true, 0, kUnscopable, false, ""},
        {"unscopable and complete: no port proved", true, 0, kUnscopable, true, ""},
    };
    // Each row starts its own connection, so the token has to be computed from the generation
    // inside the loop. With a shift of -1 and a generation of 5, the question carries 4 and is
    // refused.
    for (const auto& row : rows) {
        if (row.directRoute) direct();
        else relayed("stun:stun.example.org:3478");
        const auto before = mark();
        const auto answer =
            page->ask(questions::ScopedICE{transport->generation() + row.tokenShift, row.sdp, row.complete});
        if (row.value) {
            EXPECT_EQ(answer, QuestionAnswer(*row.value)) << row.name;
        } else {
            EXPECT_EQ(answer, QuestionAnswer(Refusal{"transport.connection.changed"})) << row.name;
        }
        if (row.complete) {
            EXPECT_TRUE(loggedSince(before, "direct.ice.port.unmatched")) << row.name;
        }
    }
}

TEST_F(ReplyChannelsTest, GatewayMappingQuestions) {
    // Any STUN server set allows the mapping (none is built in).
    relayed("stun:stun.example.org:3478");
    // Stops the test early if mapping is not allowed, since several rows expect false and would
    // then pass for the wrong reason.
    ASSERT_TRUE(transport->allowsGatewayMapping());
    struct Row {
        const char* name;
        Question question;
        QuestionAnswer answer;
    };
    // One token serves the whole table and the state checks after it, because no new connection
    // begins before direct() below.
    const auto token = transport->generation();
    // A description without a public reflexive candidate still gets a plan, the default one,
    // whereas a token from the previous connection gets false. In the last row the candidate's
    // port 40000 leads to the three endpoints 40001, 40002 and 40003 on the same public address.
    const Row rows[] = {
        {"open one", questions::OpenMapping{token, 1}, false},
        {"open none", questions::OpenMapping{token, 0}, false},
        {"open four", questions::OpenMapping{token, 4}, false},
        {"prepare an empty description", questions::PrepareMapping{token, ""}, MappingPlan{}},
        {"prepare", questions::PrepareMapping{token, kScopable}, MappingPlan{}},
        {"the previous connection", questions::PrepareMapping{token - 1, kScopable}, false},
        {"prepare beside a public reflexive candidate", questions::PrepareMapping{token, kReflexive},
         MappingPlan{{"81.2.69.160:40001", "81.2.69.160:40002", "81.2.69.160:40003"}, false}},
    };
    for (const auto& row : rows) EXPECT_EQ(page->ask(row.question), row.answer) << row.name;

    page->ask(questions::MappingConnected{token});
    EXPECT_EQ(transport->gatewayMapping().connectionState(), GatewayMappingSession::ConnectionState::iceConnected);
    transport->gatewayMapping().markVerified();
    // Asked a second time after verification, the same question must not take the session back
    // from verified to iceConnected.
    page->ask(questions::MappingConnected{token});
    EXPECT_EQ(transport->gatewayMapping().connectionState(), GatewayMappingSession::ConnectionState::verified);
    page->ask(questions::StopMapping{token});
    EXPECT_TRUE(transport->gatewayMapping().isStopped());

    // A connection without mapping answers false whatever it is asked.
    direct();
    // The token is the current generation, so the false comes from the kind of connection and not
    // from a stale number. The state reads checking although the earlier session had been verified
    // and stopped.
    EXPECT_EQ(page->ask(questions::MappingConnected{transport->generation()}), QuestionAnswer(false));
    EXPECT_EQ(transport->gatewayMapping().connectionState(), GatewayMappingSession::ConnectionState::checking);
}

// One of this machine's addresses that a route may name, IPv4 first.
std::optional<std::string> ownAddress() {
    std::optional<std::string> found;
    for (const auto& [name, addresses] : platform::net::interfaceAddressTable())
        for (const auto& address : addresses) {
            const auto parsed = platform::net::LANInterfaceAddresses::parseAddress(address);
            // Skips loopback and any address whose parsed literal differs from its text, because
            // the test later searches the engine's offer for this exact spelling.
            if (name == "lo" || !parsed || parsed->literal != address) continue;
            // An address without a colon is IPv4 and ends the search at once; the first IPv6
            // address is kept as the fallback.
            if (address.find(':') == std::string::npos) return address;
            if (!found) found = address;
        }
    return found;
}

// A complete description that the hotspot scoping cannot take is scoped to the port its own agent proves:
// the description is the real engine's, its candidates moved off this machine so that only the proof
// can name the port.
TEST_F(ReplyChannelsTest, AnUnscopableDirectDescriptionTakesThePortItsAgentProves) {
    const auto own = ownAddress();
    if (!own) GTEST_SKIP() << "this machine has no address off loopback that a route may name";
    platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {*own};
    auto agent = Transport::create(transport::createEngineLink(configuration));
    const auto offer = runToCompletion(agent->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
    std::optional<std::uint16_t> port;
    std::string moved;
    for (auto line : diagnostics::splitLines(offer)) {
        if (auto p = diagnostics::candidatePort(line, false)) {
            port = p;
            // The replacement stays in the same address family, so that the line remains a
            // well-formed candidate and just its address is foreign.
            line.replace(line.find(*own), own->size(), own->find(':') == std::string::npos ? "10.9.9.9" : "fd99::9");
        }
        moved += line + "\r\n";
    }
    // Without a port from the offer there is nothing to prove, so the offer is printed and the
    // test ends here.
    ASSERT_TRUE(port) << offer;

    // Set before the connection starts, since the link copies the description at each call. The
    // page's own answer is the real offer, while the question below carries the moved one.
    page->description = offer;
    runToCompletion(transport->createSessionDescription(
        std::nullopt, std::nullopt, std::pair<std::string, std::string>{*own, own->find(':') == std::string::npos
                                                                                  ? "10.9.9.8"
                                                                                  : "fd99::8"}));
    const auto before = mark();
    const auto answer = page->ask(questions::ScopedICE{transport->generation(), moved, true});
    const auto* scoped = std::get_if<std::string>(&answer);
    ASSERT_TRUE(scoped);
    // The answer must pair this machine's address with the agent's port, although the description
    // in the question no longer held that address.
    EXPECT_NE(scoped->find(*own + " " + std::to_string(*port) + " typ host"), std::string::npos) << *scoped;
    EXPECT_TRUE(loggedSince(before, "direct.ice.port.proved"));
    // The agent stays open until the question has been answered, as its port is the one to be
    // proved.
    runToCompletion(agent->close());
}

}  // namespace
}  // namespace vexa::transport
