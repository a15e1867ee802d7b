// The bridge against a scripted page: the envelope's waits and limits run on a test clock, and the page
// answers as each case needs. The real engine between two processes is in transport_peer_test.cpp.
#include "transport/transport.h"
#include "base/testing/build_tree.h"
#include "transport/testing/scripted_link.h"

#include <gtest/gtest.h>

#include "base/task_outcome.h"

#include <cctype>
#include <deque>
#include <functional>

#include "base/debug_log.h"
#include "base/strings.h"
#include "platform/webrtc/channel_labels.h"
#include "protocol/url_error.h"

namespace vexa::transport {
namespace {

using namespace std::chrono_literals;
using Reply = transport::TransportPage::Reply;
using Kind = TransportEvent::Kind;
using testing::Call;
using testing::ScriptedLink;
using platform::webrtc::PeerMessage;
namespace peer = platform::webrtc::peer;
namespace control = platform::webrtc::control;
using peer::MediaKind;

template <typename T>
using Outcome = TaskOutcome<T>;

// Drives a coroutine from a test. The shared outcome that comes back carries `done`, `value` and
// `error`, which the tests read while they turn the main loop and move the clock, so a call can be
// watched half way through instead of being awaited.
template <typename T>
std::shared_ptr<Outcome<T>> start(Task<T> task) {
    return startTask(std::move(task));
}
// Gives a call without a result the same kind of outcome: the wrapper returns true once the inner
// task ends, and an exception thrown by it passes through the `co_await` into `error`. The task
// goes in as a parameter, not as a capture, because parameters live in the coroutine's frame while
// the lambda object is gone at the end of this statement.
std::shared_ptr<Outcome<bool>> startVoid(Task<void> task) {
    return start([](Task<void> t) -> Task<bool> {
        co_await std::move(t);
        co_return true;
    }(std::move(task)));
}

// Turns an outcome into one comparable word. The error is rethrown so that its type can choose the
// text: a cancellation reads "cancelled" whatever its own message is, another standard exception
// gives its `what()`. An empty result means only that no error is stored, which is also true of a
// call still running, so check `done` as well where that matters.
template <typename T>
std::string errorText(const Outcome<T>& o) {
    try {
        if (o.error) std::rethrow_exception(o.error);
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// What the transport's owner hears.
struct Heard : TransportObserver, TerminalChannelObserver, FileChannelObserver, BrowserChannelObserver {
    std::vector<TransportEvent> events;
    // The terminal channel's news in order: "opened", "closed" or "frame" (the frame in `terminalFrames`).
    std::vector<std::string> terminal;
    std::vector<TerminalFrame> terminalFrames;
    std::vector<std::string> files, browsers, names;
    void transportEvent(const TransportEvent& e) override { events.push_back(e); }
    void terminalChannelOpened() override { terminal.push_back("opened"); }
    void terminalChannelClosed() override { terminal.push_back("closed"); }
    void terminalFrameReceived(const TerminalFrame& frame) override {
        // The marker keeps the frame's place among "opened" and "closed", while the frame itself
        // goes to a second list. The newest frame is therefore `terminalFrames.back()` when
        // `terminal.back()` is "frame".
        terminal.push_back("frame");
        terminalFrames.push_back(frame);
    }
    void fileFrameReceived(const protocol::FileFrameEnvelope& f) override { files.push_back(f.encoded()); }
    void browserFrameReceived(const protocol::BrowserFrameEnvelope& f) override { browsers.push_back(f.encoded()); }
    void peerDisplayNameReceived(const std::string& n) override { names.push_back(n); }
};

// Fixture for the bridge: each test gets its own scripted page, its own test clock and a transport
// built on both. Nothing has loaded after `SetUp`, so a test can look at calls that wait for the
// engine, and calls `ready()` when it wants them to go through. Time limits move only with
// `clock->advance`, whereas queued work moves only when the main loop is turned, so most tests
// need both.
class TransportTest : public ::testing::Test {
protected:
    // Runs once for each suite, the derived fixtures' suites included, before the first transport
    // exists. The test's thread takes over the main loop here, which is what lets the tests call
    // `drain` and `runUntil` themselves.
    static void SetUpTestSuite() {
        setenv("VEXA_SHARE_DIR", (::vexa::testing::sourceDir() + "/src/transport/testdata").c_str(), 1);
        MainLoop::adoptCurrentThread();
    }
    void SetUp() override {
        page = std::make_shared<ScriptedLink>();
        clock = std::make_shared<TestClock>();
        transport = Transport::create(page, clock);
        // One object listens in two places: `setObserver` is the way in for the transport's own
        // events, `channels().observe` for what arrives on the channels. The derived fixtures
        // repeat both steps with a wider observer.
        transport->setObserver(heard);
        transport->channels().observe(heard);
    }
    // Loading alone is not enough for the calls that wait on it: they are resumed through the main
    // loop, so it is drained before the test goes on.
    void ready() {
        page->finishLoading();
        MainLoop::drain();
    }
    // Searches the shared log store, which the fixture does not empty between tests. A text looked
    // for here should therefore belong to the case alone, such as a session ID or a password made
    // up for it; a general word could match a line of an earlier test.
    static bool logged(const std::string& text) {
        for (const auto& e : DebugLogStore::shared().entries())
            if (e.line.find(text) != std::string::npos) return true;
        return false;
    }
    std::shared_ptr<ScriptedLink> page;
    std::shared_ptr<TestClock> clock;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    // Bound to the list inside `heard`, so `heard` has to be declared first, as members are
    // initialised in the order of declaration. Putting another object into `heard` would leave
    // this reference dangling. In the derived fixtures it still names this list, not that of their
    // own observer.
    std::vector<TransportEvent>& events = heard->events;
};

TEST_F(TransportTest, CallWaitsForThePageAndThenProceeds) {
    page->answers["createOffer"] = {Reply::ofValue("")};
    auto call = start(transport->createKeyExchangeDescription(std::nullopt, std::nullopt));
    // 400 ms is well inside the start limit of about 8 s that the next test measures, so the call
    // must still be waiting, and the page must not have been asked anything.
    clock->advance(400ms);
    EXPECT_FALSE(call->done);
    EXPECT_TRUE(page->calls.empty());
    ready();  // the call goes on once the engine loaded, without the clock moving
    MainLoop::runUntil([&] { return call->done; }, 1s);
    EXPECT_EQ(call->value, "");
    ASSERT_EQ(page->calls.size(), 1u);
    // The token that goes with a call is the generation in force when it is made; the page's
    // events carry the same number back, and the transport compares it.
    EXPECT_EQ(page->calls[0].token, transport->generation());
}

// Brackets the start limit from both sides: after 7.9 s the call is still waiting, after 8.1 s it
// has failed. The second half shows that a failed load is reported without the clock moving, and
// that the detail in parentheses survives behind the readable sentence.
TEST_F(TransportTest, StartLimitAndLoadFailure) {
    auto late = start(transport->reopenTerminalChannel());
    clock->advance(7900ms);
    EXPECT_FALSE(late->done);
    clock->advance(200ms);
    MainLoop::drain();
    ASSERT_TRUE(late->done);
    EXPECT_EQ(errorText(*late), "The connection engine did not start in time.");

    page->failLoading("transport.module.load.failed (webrtcbin)");
    auto failed = start(transport->reopenTerminalChannel());
    MainLoop::drain();
    ASSERT_TRUE(failed->done);
    EXPECT_EQ(errorText(*failed), "The connection engine could not be loaded. (webrtcbin)");
}

TEST_F(TransportTest, AnswersAndErrorsOfTheEnvelope) {
    ready();
    // An error text is a key with an optional detail in parentheses. "transport.sdp.invalid (no
    // media)" becomes the sentence for the key followed by "(no media)"; a key without a sentence
    // comes back unchanged, nested parentheses included. A reply with neither value nor error is
    // an error of its own, unlike an empty value, which is a valid answer.
    const std::pair<Reply, std::string> rows[] = {
        {Reply::ofValue("text"), ""},
        {Reply{}, "The connection engine gave an unreadable answer."},  // neither value nor error
        {Reply::ofError("transport.sdp.invalid (no media)"), "The session description is invalid. (no media)"},
        {Reply::ofError("transport.sdp.invalid"), "The session description is invalid."},
        {Reply::ofError("no.such.key (a (b))"), "no.such.key (a (b))"},
    };
    for (const auto& [reply, error] : rows) {
        page->answers["createOffer"] = {reply};
        auto call = start(transport->createKeyExchangeDescription(std::nullopt, std::nullopt));
        MainLoop::runUntil([&] { return call->done; }, 1s);
        EXPECT_EQ(errorText(*call), error) << error;
    }
    // A call's screen scope reaches the page as given, an empty one included.
    auto named = std::make_shared<ScriptedLink>();
    // Uses the link client directly, with a page of its own, because the scope is an argument of
    // `request`. An empty scope must arrive as an empty string; were it folded into "no scope", a
    // call made for the connection's unregistered screen would look like one that names no screen
    // at all.
    auto client = LinkClient::create(named, clock);
    client->attach({});
    client->load();
    named->finishLoading();
    named->answers["requestGuestVideoKeyframe"] = {Reply::ofValue("text")};
    auto scoped = start(client->request(platform::webrtc::requests::RequestKeyframe{}, ""));
    MainLoop::runUntil([&] { return scoped->done; }, 1s);
    ASSERT_EQ(named->calls.size(), 1u);
    EXPECT_EQ(named->calls.back().scope, "");
}

// Covers three moments at which a call can be overtaken: while the engine is still loading, while
// the page is working on it, and when the transport itself is destroyed. Each must end the call as
// cancelled rather than leave its coroutine hanging.
TEST_F(TransportTest, ANewGenerationFailsCallsThatWaitOrRunAtOnce) {
    // Calls waiting for the engine to load end as soon as a new generation opens, without the clock
    // moving: the negotiation's ends the call before it, and the close ends the negotiation.
    auto waiting = start(transport->reopenTerminalChannel());
    MainLoop::drain();
    EXPECT_FALSE(waiting->done);
    // Starting a negotiation opens a new generation, and that alone cancels the earlier call. The
    // negotiation belongs to the new generation, so it goes on waiting for the engine until the
    // close below opens another one.
    auto negotiation = start(transport->createKeyExchangeDescription(std::nullopt, std::nullopt));
    MainLoop::drain();
    EXPECT_EQ(errorText(*waiting), "cancelled");
    EXPECT_FALSE(negotiation->done);
    auto closing = startVoid(transport->close());
    MainLoop::drain();
    EXPECT_EQ(errorText(*negotiation), "cancelled");
    ASSERT_TRUE(closing->done);
    EXPECT_FALSE(closing->error);
    EXPECT_EQ(page->count("close"), 0u);  // the page never became ready

    ready();
    // No answer is scripted for this method, so the page records the call and leaves it open. That
    // is how the tests hold a call in flight.
    auto pending = start(transport->reopenTerminalChannel());  // never answered
    MainLoop::drain();
    ASSERT_EQ(page->count("reopenTerminalChannel"), 1u);
    EXPECT_FALSE(pending->done);
    // Even an error from the page must not come out of `close`: whoever closes a connection has
    // nothing left to do about it, and the calls of the old generation have been cancelled
    // regardless.
    page->answers["close"] = {Reply::ofError("whatever")};
    auto close = startVoid(transport->close());
    MainLoop::runUntil([&] { return pending->done && close->done; }, 1s);
    EXPECT_EQ(errorText(*pending), "cancelled");
    EXPECT_FALSE(close->error);  // close never fails
    // A late answer of the old call changes nothing.
    page->calls[page->calls.size() - 2].done(Reply::ofValue("late"));
    // The recorded calls end with the reopen and then the close, hence the index two from the end.
    // Its callback runs after the waiting coroutine has already finished, so this checks that a
    // second completion is ignored.
    MainLoop::drain();

    auto orphan = start(transport->reopenTerminalChannel());
    MainLoop::drain();
    // Drops the test's reference to the transport while a call is in flight. The call must not
    // keep the transport alive, and still has to finish, which is why the transport's coroutines
    // hold it weakly.
    transport.reset();
    MainLoop::runUntil([&] { return orphan->done; }, 1s);
    EXPECT_EQ(errorText(*orphan), "cancelled");
}

TEST_F(TransportTest, NegotiationOptionsAndConnectionLogLines) {
    ready();
    page->answers["createOffer"] = {Reply::ofValue("offer")};
    page->answers["createAnswer"] = {Reply::ofValue("answer")};
    const auto before = transport->statisticsSessionID();
    // The quality and its number travel as one word, "medium:2.5". An absent STUN address is sent
    // as an empty string, not left out, and comparing the whole option map also proves that no
    // further option slipped in.
    auto offer = start(transport->createOffer(std::nullopt, {protocol::GuestVideoQuality::medium, 2.5}));
    MainLoop::runUntil([&] { return offer->done; }, 1s);
    EXPECT_EQ(offer->value, "offer");
    // A negotiation gets its own statistics session ID. The network log line below has to name the
    // new one, so that lines and figures of two connections can be told apart.
    EXPECT_NE(transport->statisticsSessionID(), before);
    EXPECT_EQ(
        page->calls.back().options,
        (TransportPage::Options{{"stunURL", ""}, {"mode", "guestScreen"}, {"quality", "medium:2.5"}, {"codec", "h264"}}));
    EXPECT_FALSE(transport->allowsGatewayMapping());
    EXPECT_TRUE(logged("ice.network connection=" + transport->statisticsSessionID().string()));

    auto answer = start(transport->createAnswer("o", "stun:127.0.0.1:3478", true));
    MainLoop::runUntil([&] { return answer->done; }, 1s);
    EXPECT_EQ(page->calls.back().options.at("deferRemoteCandidates"), "1");
    EXPECT_TRUE(transport->allowsGatewayMapping());
    auto exchange = start(transport->createKeyExchangeDescription("o", std::nullopt));
    MainLoop::runUntil([&] { return exchange->done; }, 1s);
    // For a key exchange the remote description is handed over under "sdp", and none of the video
    // options of a screen connection come with it; the comparison of the full map is what shows
    // this.
    EXPECT_EQ(page->calls.back().options, (TransportPage::Options{{"stunURL", ""}, {"mode", "keyExchange"}, {"sdp", "o"}}));
}

// Messages of an unknown name or shape never leave the decoders (peer_message_test, control_message_test).
TEST_F(TransportTest, EventsOfAnotherGenerationAreDropped) {
    using State = platform::webrtc::ConnectionState;
    ready();
    const auto g = transport->generation();
    // Events count only when their generation is exactly the current one: both g - 1 and g + 1 are
    // refused, so an event from ahead is dropped just like a late one. The empty exchange text
    // that follows carries the right number and is delivered, since empty is a legal text there.
    page->emit(g - 1, control::Exchange{"old"});
    page->emit(g - 1, State::connected, "host");
    page->emitChannel(g + 1, platform::webrtc::terminalLabel, true);
    page->emit(g, control::Exchange{""});
    EXPECT_TRUE(heard->terminal.empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::message);
    EXPECT_EQ(events[0].text, "");

    // "failed" marks an interruption only after "connected".
    page->emit(g, State::failed, "transport.connection.failed", true);
    EXPECT_FALSE(transport->connectionWasInterrupted());
    page->emit(g, State::connected, "host");
    EXPECT_TRUE(transport->connectionWasEstablished());
    page->emit(g, State::failed, "transport.connection.failed", true);
    EXPECT_TRUE(transport->connectionWasInterrupted());
    EXPECT_FALSE(transport->connectionWasEstablished());
    EXPECT_EQ(events.back().kind, Kind::failed);
    EXPECT_EQ(events.back().text, "The connection failed.");
}

// A one-key frame whose encoded text is exactly `bytes` long.
std::string frameText(std::size_t bytes) {
    // The frame without filler is 18 bytes long, so a frame of 20,480 bytes gets 20,462 filler
    // characters. `bytes` must be at least 18: the subtraction is unsigned and would wrap to a
    // huge length below that.
    const std::string shell = R"({"data":{"_0":""}})";
    return R"({"data":{"_0":")" + std::string(bytes - shell.size(), 'x') + "\"}}";
}

TEST_F(TransportTest, FileAndBrowserFramesAtTheirChannelsLimits) {
    ready();
    using platform::webrtc::fileLabel, platform::webrtc::browserLabel;
    // Each limit is tried at the exact size and one byte above it, so that a change from "at most"
    // to "less than" fails. The small frame with two keys shows that shape is checked apart from
    // size: an envelope has a single key.
    const struct {
        const char* label;
        std::string value;
        bool kept;
    } rows[] = {
        {fileLabel, frameText(maximumFileFrameBytes), true},
        {fileLabel, frameText(maximumFileFrameBytes + 1), false},
        {fileLabel, R"({"a":1,"b":2})", false},
        {browserLabel, frameText(maximumBrowserFrameBytes), true},
        {browserLabel, frameText(maximumBrowserFrameBytes + 1), false},
    };
    for (const auto& row : rows) {
        // Counts both lists together, because a row feeds only one channel and the other list
        // stays as it was. A kept frame raises the sum by one, a dropped one leaves it.
        const auto before = heard->files.size() + heard->browsers.size();
        page->emitFrame(transport->generation(), row.label, row.value);
        EXPECT_EQ(heard->files.size() + heard->browsers.size(), before + (row.kept ? 1 : 0))
            << row.label << " (" << row.value.size() << " bytes)";
    }
    // What a kept frame carries is the text as it arrived, and an older connection's frame is dropped.
    page->emitFrame(transport->generation(), fileLabel, R"({"list":{"path":"/a"}})");
    // The observer's list holds re-encoded envelopes, so equality with the text that was sent
    // shows that decoding and encoding keep it, the slash in the path included.
    EXPECT_EQ(heard->files.back(), R"({"list":{"path":"/a"}})");
    const auto count = heard->files.size();
    page->emitFrame(transport->generation() - 1, fileLabel, R"({"list":{"path":"/b"}})");
    EXPECT_EQ(heard->files.size(), count);
}

TEST_F(TransportTest, PeerFramesAreCheckedBeforeTheyAreDelivered) {
    ready();
    const auto& files = heard->files;
    const auto& browsers = heard->browsers;
    const auto& names = heard->names;
    const auto g = transport->generation();
    // The wrapper around the 61,440 characters adds 21 more, which makes 61,461 bytes of text.
    // Limits apply to the text of the whole frame and not to the payload inside it, and this frame
    // is dropped on both channels.
    const auto big = R"({"chunk":{"data":")" + std::string(61'440, 'a') + "\"}}";
    for (const auto& v : {std::string(R"({"list":{"path":"/a"}})"), std::string("{not json"), std::string("[1]"),
                          std::string(R"({"a":1,"b":2})"), big}) {
        page->emitFrame(g, platform::webrtc::fileLabel, v);
        page->emitFrame(g, platform::webrtc::browserLabel, v);
    }
    // Of the five texts only the first is a JSON object with one key and within the limits. The
    // others fail as broken JSON, as an array, as an object with two keys and for their size, and
    // the bad ones do not stop the channel.
    EXPECT_EQ(files, std::vector<std::string>{R"({"list":{"path":"/a"}})"});
    EXPECT_EQ(browsers, std::vector<std::string>{R"({"list":{"path":"/a"}})"});
    // Control characters are removed and the spaces at both ends trimmed, so the tab inside the
    // name vanishes without leaving a gap: "DeskTop". The next two names have nothing left after
    // that, and an empty name is not reported.
    page->emit(g, control::DisplayName{"  Desk\tTop \n"});
    page->emit(g, control::DisplayName{"\x01\x02"});
    page->emit(g, control::DisplayName{"\t\n"});
    EXPECT_EQ(names, std::vector<std::string>{"DeskTop"});

    // An unreadable terminal text reports the channel closed and closes it once.
    page->answers["closeTerminalChannel"] = {Reply::ofValue("")};
    // The owner is told "closed" before this call returns, as the check right after it needs no
    // turn of the loop. The page's own close goes out from a coroutine later, hence the
    // `runUntil`, and it forbids recovery with "0" so that the channel is not brought back on its
    // own.
    page->emitFrame(g, platform::webrtc::terminalLabel, "garbage");
    const auto& terminal = heard->terminal;
    ASSERT_FALSE(terminal.empty());
    EXPECT_EQ(terminal.back(), "closed");
    MainLoop::runUntil([&] { return page->count("closeTerminalChannel") == 1; }, 1s);
    EXPECT_EQ(page->calls.back().options.at("allowRecovery"), "0");
    // A frame the terminal protocol refuses (a grid out of range) is as unreadable as garbage.
    const std::string id = "0B3C6D7E-8F90-4A1B-8C2D-3E4F5A6B7C8D";
    page->emitFrame(g, platform::webrtc::terminalLabel, R"({"resize":{"id":")" + id + R"(","columns":501,"rows":24}})");
    EXPECT_EQ(terminal.back(), "closed");
    // A good frame is still delivered after the refused ones. `eC95\/w==` is the JSON spelling of
    // `eC95/w==`, which decodes to the bytes of "x/y" and 0xFF; the last byte is not valid UTF-8,
    // so output must be handled as bytes and not as text.
    page->emitFrame(g, platform::webrtc::terminalLabel, R"({"output":{"id":")" + id + R"(","bytes":"eC95\/w=="}})");
    EXPECT_EQ(terminal.back(), "frame");
    ASSERT_TRUE(heard->terminalFrames.back().as<protocol::frames::Output>());
    EXPECT_EQ(heard->terminalFrames.back().as<protocol::frames::Output>()->bytes, bytesOf("x/y\xff"));
    // Two ways to be refused: a value out of range in a frame of the right shape, and two requests
    // in one object, each of which would be fine alone. Either one ends in the same "closed"
    // report as garbage.
    for (const std::string& refused : {R"({"grid":{"id":")" + id + R"(","columns":501,"rows":24}})",
                                       std::string(R"({"requestTabs":{},"requestAlertTabs":{}})")}) {
        page->emitFrame(g, platform::webrtc::terminalLabel, refused);
        EXPECT_EQ(terminal.back(), "closed") << refused;
    }
    // A frame of a channel the transport does not hear reaches no one.
    const auto heardEvents = events.size();
    const auto heardTerminal = terminal.size();
    page->emitFrame(g, "screen", "{}");
    EXPECT_EQ(events.size(), heardEvents);
    EXPECT_EQ(terminal.size(), heardTerminal);
}

// Maps the page's word for a terminal send to what the caller sees. Sent and empty both mean
// success; discarded and creationInterrupted are an ordinary false, so the caller can go on;
// congestion is thrown, as it is a failure and not merely an unsent frame.
TEST_F(TransportTest, TerminalSendAnswers) {
    ready();
    const auto id = *Uuid::parse("0B3C6D7E-8F90-4A1B-8C2D-3E4F5A6B7C8D");
    const TerminalFrame frame = protocol::frames::Input{id, bytesOf("\xff\xff")};
    const std::pair<const char*, std::string> rows[] = {{"", "true"},
                                                        {"sent", "true"},
                                                        {"discarded", "false"},
                                                        {"creationInterrupted", "false"},
                                                        {"congested", "terminal.send.timeout"}};
    for (const auto& [answer, expected] : rows) {
        page->answers["sendTerminal"] = {Reply::ofValue(answer)};
        auto send = start(transport->sendTerminal(frame));
        MainLoop::runUntil([&] { return send->done; }, 1s);
        // Three results are folded into one text: the outcome holds an optional bool, so a present
        // value is read as "true" or "false", and only an absent one sends the check to the error.
        EXPECT_EQ(send->value ? (*send->value ? "true" : "false") : errorText(*send), expected) << answer;
    }
    // The bytes 0xFF 0xFF are `//8=` in base64, and the encoder writes each slash as `\/`. The
    // text is compared literally because it is the form that leaves for the peer.
    EXPECT_EQ(page->calls.back().options.at("text"), R"({"input":{"id":")" + id.string() + R"(","bytes":"\/\/8="}})");
    // Input without bytes is refused before the page is involved, so a drain is enough to finish
    // the call.
    auto invalid = start(transport->sendTerminal(protocol::frames::Input{id, {}}));
    MainLoop::drain();
    EXPECT_EQ(errorText(*invalid), "The terminal data is invalid.");

    // The empty answer means something else here than for a send: there it counts as success, here
    // it gives false. The two calls must not share one reading of the page's words.
    page->answers["reopenTerminalChannel"] = {Reply::ofValue("")};
    auto reopen = start(transport->reopenTerminalChannel());
    MainLoop::runUntil([&] { return reopen->done; }, 1s);
    EXPECT_EQ(reopen->value, false);
}

// Builds `n` small frames whose data is their own index, so that frames can be told apart. `bigAt`
// picks one index to be given 61,441 characters, too much for a file frame; the default is an
// index the loop cannot reach, so no frame is oversized unless asked for.
std::vector<protocol::FileFrameEnvelope> fileFrames(std::size_t n, std::size_t bigAt = SIZE_MAX) {
    std::vector<protocol::FileFrameEnvelope> frames;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string data = i == bigAt ? std::string(61'441, 'x') : std::to_string(i);
        frames.push_back({{{"chunk", {{"data", data}}}}});
    }
    return frames;
}

TEST_F(TransportTest, FileFramesGoInBatchesOfSixteen) {
    ready();
    page->answers["sendFile"] = {Reply::ofValue("sent")};
    auto seventeen = startVoid(transport->files().sendFileFrame(fileFrames(17)));
    MainLoop::runUntil([&] { return seventeen->done; }, 1s);
    // Seventeen frames make one batch of sixteen, sent as a JSON array under "texts", and a last
    // single frame sent as plain "text". The page distinguishes the two forms by the option's
    // name, so a call must carry one of them and not both.
    ASSERT_EQ(page->count("sendFile"), 2u);
    EXPECT_EQ(wire::parse(page->calls[0].options.at("texts"))->size(), 16u);
    EXPECT_TRUE(page->calls[1].options.contains("text"));
    EXPECT_FALSE(page->calls[1].options.contains("texts"));

    page->calls.clear();
    // Both the empty list and 257 frames are turned away as a whole: no call reaches the page, so
    // nothing of a refused list is half sent.
    auto tooMany = startVoid(transport->files().sendFileFrame(fileFrames(257)));
    auto none = startVoid(transport->files().sendFileFrame({}));
    MainLoop::drain();
    EXPECT_EQ(errorText(*tooMany), "files.transfer.data.invalid");
    EXPECT_EQ(errorText(*none), "files.transfer.data.invalid");
    EXPECT_TRUE(page->calls.empty());

    // Index 17 lies in the second batch, which holds the indexes 16 to 19. Sizes are checked batch
    // by batch, so the first sixteen frames have left when the error comes up; a caller must not
    // take this error to mean that the peer received nothing.
    auto oversized = startVoid(transport->files().sendFileFrame(fileFrames(20, 17)));
    MainLoop::runUntil([&] { return oversized->done; }, 1s);
    EXPECT_EQ(errorText(*oversized), "files.transfer.data.invalid");
    EXPECT_EQ(page->count("sendFile"), 1u);  // the first batch stays sent
}

// A full file channel holds a send back for as long as it stays full, far past the clipboard's 15 s: the
// send ends when the channel takes the batch, or with the connection.
TEST_F(TransportTest, BusyFileBatchesBackOffUntilTheChannelTakesThemOrTheConnectionEnds) {
    ready();
    // Scripted answers are used up in order, and the last one stays in force for further calls.
    // Here the fourth attempt is the first one taken; further down a single "busy" serves more
    // than a thousand attempts.
    page->answers["sendFile"] = {Reply::ofValue("busy"), Reply::ofValue("busy"), Reply::ofValue("busy"),
                                 Reply::ofValue("")};
    auto send = startVoid(transport->files().sendFileFrame(fileFrames(1)));
    // A retry needs two things in turn: the loop has to run so that the send sees the answer and
    // starts its wait, and the clock has to move past that wait. Steps of 15 ms are enough for
    // each back-off, and ten rounds are ample for four attempts.
    for (int i = 0; i < 10 && !send->done; ++i) {
        MainLoop::drain();
        clock->advance(15ms);
    }
    ASSERT_TRUE(send->done);
    EXPECT_FALSE(send->error);
    EXPECT_EQ(page->count("sendFile"), 4u);
    // Each attempt repeats the very same batch. Were the options to differ, frames would be lost
    // or sent twice when the channel finally takes them.
    for (const auto& c : page->calls) EXPECT_EQ(c.options, page->calls[0].options);

    // Busy for 21 s of the transport's clock, then: taken, the page's error for a closed channel, a new
    // connection.
    struct Case {
        // `end` is run only after the long busy spell, and changes one thing: the page's next
        // answer, or the connection. `error` is then the text expected from the send that was
        // stuck, empty for success.
        const char* what;
        std::function<void()> end;
        std::string error;
    };
    const Case cases[] = {
        {"taken", [&] { page->answers["sendFile"] = {Reply::ofValue("sent")}; }, ""},
        {"channel closed",
         [&] { page->answers["sendFile"] = {Reply::ofError("transport.channel.unavailable (file)")}; },
         "transport.channel.unavailable (file)"},
        {"new connection", [&] { startVoid(transport->close()); }, "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ready();
        page->calls.clear();
        page->answers["sendFile"] = {Reply::ofValue("busy")};
        auto stuck = startVoid(transport->files().sendFileFrame(fileFrames(1)));
        MainLoop::drain();
        EXPECT_EQ(page->count("sendFile"), 1u);  // no retry before the back-off
        // 1,400 steps of 15 ms are 21 s of test time, with about one attempt in each step. The
        // lower bound of 1,300 attempts leaves room for small shifts but fails if the pause
        // between attempts grows or the send gives up.
        for (int i = 0; i < 1400 && !stuck->done; ++i) {
            clock->advance(15ms);
            MainLoop::drain();
        }
        EXPECT_FALSE(stuck->done) << errorText(*stuck);
        EXPECT_GT(page->count("sendFile"), 1300u);
        c.end();
        // The stuck send is sitting in a back-off when the case ends it, so it may need another
        // step of the clock before it asks again and sees the new answer.
        for (int i = 0; i < 3 && !stuck->done; ++i) {
            clock->advance(15ms);
            MainLoop::drain();
        }
        ASSERT_TRUE(stuck->done);
        EXPECT_EQ(errorText(*stuck), c.error);
    }
}

TEST_F(TransportTest, BrowserFrameLimit) {
    ready();
    page->answers["sendBrowserFrame"] = {Reply::ofValue("ignored")};
    // Same measure as `frameText`, but as an envelope, since this test sends. With 18 bytes of
    // wrapper, 20,480 bytes leave 20,462 for the filler. The check that follows makes sure the
    // encoder adds no spaces, as the two cases differ by a single byte.
    const auto frameOf = [](std::size_t bytes) {
        const std::string shell = R"({"data":{"_0":""}})";
        return protocol::BrowserFrameEnvelope{{{"data", {{"_0", std::string(bytes - shell.size(), 'b')}}}}};
    };
    ASSERT_EQ(frameOf(20'480).encoded().size(), 20'480u);
    // The limit is inclusive: 20,480 bytes go out and 20,481 fail with a `URLError` before the
    // page is called. The page's word plays no part in the result, which is why an arbitrary one
    // is scripted.
    auto fits = startVoid(transport->browser().sendBrowserFrame(frameOf(20'480)));
    auto over = startVoid(transport->browser().sendBrowserFrame(frameOf(20'481)));
    MainLoop::runUntil([&] { return fits->done && over->done; }, 1s);
    EXPECT_FALSE(fits->error);
    EXPECT_TRUE(over->failedWith<protocol::URLError>());
    EXPECT_EQ(errorText(*over), "dataLengthExceedsMaximum");
    EXPECT_EQ(page->count("sendBrowserFrame"), 1u);
}

TEST_F(TransportTest, StatisticsOfAReplacedConnectionAreNotReturned) {
    ready();
    auto read = start(transport->connectionStatistics(std::nullopt, false));
    MainLoop::drain();
    ASSERT_EQ(page->count("connectionStatistics"), 1u);
    // A copy: the close's own call may move the recorded calls.
    const auto answer = page->calls.back().done;
    // The order is the point: the close opens a new generation first, and only then does the old
    // reading arrive, with a perfectly good value. It must still end as cancelled, or the figures
    // of one connection would be shown under the session ID of the next.
    auto closing = startVoid(transport->close());
    answer(Reply::ofValue("{}"));
    MainLoop::runUntil([&] { return read->done; }, 1s);
    EXPECT_EQ(errorText(*read), "cancelled");

    page->answers["connectionStatistics"] = {Reply::ofValue(R"({"iceState":"connected"})")};
    auto plain = start(transport->connectionStatistics(std::nullopt, false));
    MainLoop::runUntil([&] { return plain->done; }, 1s);
    ASSERT_TRUE(plain->value);
    EXPECT_EQ(plain->value->iceState, "connected");
    EXPECT_EQ(plain->value->sessionID, transport->statisticsSessionID());
    // With `detailed` false, the reading does not send the peer a request for its LAN addresses;
    // that costs a round trip and belongs to the detailed form.
    EXPECT_EQ(page->count("requestLANAddresses"), 0u);
}

TEST_F(TransportTest, LoggedDescriptionsCarryNoICEPassword) {
    ready();
    const std::string offer =
        "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:s3cretPassw0rdValue\r\n"
        "a=candidate:1 1 UDP 2015363327 192.168.50.2 45637 typ host\r\n"
        "a=candidate:2 1 UDP 2015363327 10.9.9.9 45638 typ host\r\n";
    page->answers["createAnswer"] = {Reply::ofValue("answer")};
    auto scoped = start(transport->createSessionDescription(
        offer, std::nullopt, std::pair<std::string, std::string>{"192.168.50.1", "192.168.50.2"}));
    MainLoop::runUntil([&] { return scoped->done; }, 1s);
    // This offer has no candidate at all, so narrowing it to the address pair fails and the call
    // ends with an error. The failure is logged along with the description, and that path has to
    // redact the password just like the successful one.
    auto failing =
        start(transport->createSessionDescription("v=0\r\na=ice-pwd:an0therSecret\r\n", std::nullopt,
                                                  std::pair<std::string, std::string>{"192.168.50.1", "192.168.50.2"}));
    MainLoop::runUntil([&] { return failing->done; }, 1s);
    EXPECT_NE(errorText(*failing), "");
    EXPECT_TRUE(logged("ice.offer.before-scope"));
    EXPECT_TRUE(logged("ice.offer.scope-failed"));
    EXPECT_TRUE(logged("a=ice-pwd:<redacted>"));
    EXPECT_FALSE(logged("s3cretPassw0rdValue"));
    EXPECT_FALSE(logged("an0therSecret"));
    // Only the hotspot peer's candidate reaches the page.
    const auto& sent = page->calls.back().options.at("sdp");
    // The last recorded call is still the one from the first offer, because the failing offer
    // never got as far as the page.
    EXPECT_NE(sent.find("192.168.50.2"), std::string::npos);
    EXPECT_EQ(sent.find("10.9.9.9"), std::string::npos);
    // Two passwords in one text: the replacement runs to the end of its line and then goes on
    // looking, so the second line is covered and the line break stays.
    EXPECT_EQ(redactedICEPasswords("a=ice-pwd:x\na=ice-pwd:y"), "a=ice-pwd:<redacted>\na=ice-pwd:<redacted>");
}

TEST_F(TransportTest, DisplayNameIsSharedOncePerConnection) {
    ready();
    page->answers["sendDisplayName"] = {Reply::ofValue("")};
    transport->startSharingDisplayName();
    transport->startSharingDisplayName();
    MainLoop::runUntil([&] { return page->count("sendDisplayName") == 1; }, 1s);
    // A further drain after the first send gives a second one the chance to show itself; without
    // it the count of one could merely mean that the other call had not started yet.
    MainLoop::drain();
    EXPECT_EQ(page->count("sendDisplayName"), 1u);
    EXPECT_FALSE(page->calls.back().options.at("name").empty());
    // Nothing is left of this name once white space and control characters are gone. Unlike a
    // peer's empty name, which is quietly ignored, one's own is reported to the caller, and the
    // page is not asked.
    auto empty = startVoid(transport->sendDisplayName(" \t\x01"));
    MainLoop::drain();
    EXPECT_EQ(errorText(*empty), "The device name is empty.");
    EXPECT_EQ(page->count("sendDisplayName"), 1u);

    // A peer's address request is answered only while the name is shared.
    page->answers["localLANSelection"] = {Reply::ofValue("")};
    page->answers["replyLANAddresses"] = {Reply::ofValue("")};
    const auto id = Uuid::random().string();
    // The first request has an ID that is no UUID and gets no reply. The second is answered in two
    // steps, the choice of local addresses and then the reply, which must repeat the ID so that
    // the peer can match it to its question.
    page->emit(transport->generation(), control::LANRequest{"not an id"});
    page->emit(transport->generation(), control::LANRequest{id});
    MainLoop::runUntil([&] { return page->count("replyLANAddresses") == 1; }, 1s);
    EXPECT_EQ(page->calls.back().options.at("requestID"), id);
    // Losing the connection ends the sharing of the name, and with it the answers to address
    // requests. The count of "localLANSelection" at the end stays at one because the second
    // request stops before the addresses are even looked up.
    page->emit(transport->generation(), platform::webrtc::ConnectionState::disconnected);
    EXPECT_FALSE(transport->sharesDisplayName());
    page->emit(transport->generation(), control::LANRequest{id});
    MainLoop::drain();
    EXPECT_EQ(page->count("localLANSelection"), 1u);
}

TEST_F(TransportTest, ADeadPageEndsTheConnectionAndIsReloaded) {
    ready();
    const auto g = transport->generation();
    // Reaching "connected" first is what makes the later stop an interruption; a connection that
    // had not been established would only have failed.
    page->emit(g, platform::webrtc::ConnectionState::connected, "host");
    auto pending = start(transport->reopenTerminalChannel());  // never answered
    MainLoop::drain();
    // Stands for the engine dying under a live connection. One call has to do all of this: cancel
    // what is in flight, report the failure, mark the interruption and load the page again, which
    // is the second load counted below.
    transport->engineTerminated();
    MainLoop::drain();
    EXPECT_EQ(errorText(*pending), "cancelled");
    EXPECT_EQ(events.back().kind, Kind::failed);
    EXPECT_EQ(events.back().text, "The connection engine stopped.");
    EXPECT_TRUE(transport->connectionWasInterrupted());
    EXPECT_FALSE(transport->ready());
    EXPECT_EQ(page->loads, 2);
    const auto count = events.size();
    // The dead page's event carries the old generation, and the termination has moved on to a new
    // one, so it is dropped like any late event. Otherwise a leftover of the old engine could be
    // taken for news of the reloaded one.
    page->emit(g, control::Exchange{"from the dead page"});
    EXPECT_EQ(events.size(), count);
}

}  // namespace
}  // namespace vexa::transport

namespace vexa::transport {
namespace {

// A packet with parameter sets and an access unit that the send path recognises as a key frame:
// the page is told keyFrame "1" for it, and "0" for a buffer of plain 1 bytes. `encodedData()`
// gives an optional that is dereferenced unchecked, so a changed field must keep the packet
// encodable.
std::vector<std::uint8_t> keyPacket() {
    protocol::GuestVideoPacket p;
    p.streamID = 1;
    p.sequence = 1;
    p.width = 64;
    p.height = 64;
    p.sps = {0x67, 0x42, 0xC0, 0x0A};
    p.pps = {0x68, 0xCE};
    p.accessUnit = {0, 0, 0, 2, 0x65, 0x88};
    return *p.encodedData();
}

// Adds the viewer's video requests to what `Heard` records. They all go into one list, each as a
// short text with its value, so a single comparison covers kind, value and order.
struct HeardVideo : Heard, ScreenVideoObserver {
    std::vector<std::string> video;
    void guestVideoKeyframeRequested() override { video.push_back("key"); }
    void guestVideoCodecRequested(protocol::GuestVideoCodec c) override {
        video.push_back("codec " + std::string(protocol::codecText(c)));
    }
    void guestVideoViewerPaused(bool p) override { video.push_back(p ? "paused" : "resumed"); }
    void guestVideoQualityRequested(const protocol::ScreenVideoPreference& p) override {
        video.push_back("quality " + p.wireValue());
    }
    void guestVideoViewportRequested(const protocol::ScreenVideoViewport& v) override {
        video.push_back("viewport " + v.wireValue());
    }
    void guestVideoReset() override { video.push_back("reset"); }
};

class TransportVideoTest : public TransportTest {
protected:
    // The base has already registered its plain observer; here the wider one is registered after
    // it and the page is made ready, so video tests start with a working engine. They read
    // `videoHeard`, not the inherited `heard`.
    void SetUp() override {
        TransportTest::SetUp();
        transport->setObserver(videoHeard);
        transport->channels().observe(videoHeard);
        ready();
    }
    // Sends one packet and turns the loop until it is settled, or for 2 s at most. The outcome is
    // returned in either case, so a test whose page might not answer has to look at `done`.
    std::shared_ptr<Outcome<protocol::GuestVideoDelivery>> send(std::vector<std::uint8_t> packet,
                                                                std::optional<Uuid> screen = std::nullopt) {
        auto outcome = start(transport->video().sendGuestVideoPacket(std::move(packet), screen));
        MainLoop::runUntil([&] { return outcome->done; }, 2s);
        return outcome;
    }
    std::shared_ptr<HeardVideo> videoHeard = std::make_shared<HeardVideo>();
};

TEST_F(TransportVideoTest, SendAnswersAndSizeLimits) {
    // Only the three known words are taken as a delivery result. Anything else, "sent" and the
    // empty answer included, is an error, because the sender decides by the result whether it must
    // start again from a key frame and may not guess.
    const std::pair<const char*, const char*> rows[] = {{"delivered", "delivered"},
                                                        {"waitingForKeyframe", "waitingForKeyframe"},
                                                        {"congested", "congested"},
                                                        {"", "unconfirmed"},
                                                        {"sent", "unconfirmed"}};
    for (const auto& [answer, expected] : rows) {
        page->answers["sendGuestVideoPacket"] = {Reply::ofValue(answer)};
        auto sent = send(keyPacket());
        ASSERT_TRUE(sent->done) << answer;
        const std::string got = sent->value ? std::string(protocol::deliveryText(*sent->value))
                                : errorText(*sent) == localized("screen.data.send.unconfirmed") ? "unconfirmed"
                                                                                                : errorText(*sent);
        EXPECT_EQ(got, expected) << answer;
    }
    EXPECT_EQ(page->calls.back().options.at("keyFrame"), "1");
    const auto key = keyPacket();
    // The video packet travels byte for byte in a string, zero bytes included, whereas audio
    // packets are handed over in base64.
    EXPECT_TRUE(page->calls.back().options.at("packet") == std::string(key.begin(), key.end()));

    page->answers["sendGuestVideoPacket"] = {Reply::ofValue("delivered")};
    const auto before = page->count("sendGuestVideoPacket");
    // The largest permitted packet still passes, and its content does not begin like a key frame,
    // so it is flagged "0". Zero bytes and one byte over the limit are refused without a call,
    // which is why the count rises by one and not by three.
    EXPECT_TRUE(send(std::vector<std::uint8_t>(ScreenVideoChannel::maximumVideoPacket, 1))->value);
    EXPECT_EQ(page->calls.back().options.at("keyFrame"), "0");
    for (std::size_t size : {std::size_t(0), ScreenVideoChannel::maximumVideoPacket + 1})
        EXPECT_EQ(errorText(*send(std::vector<std::uint8_t>(size, 1))), localized("screen.capture.data.size.invalid"));
    EXPECT_EQ(page->count("sendGuestVideoPacket"), before + 1);
}

TEST_F(TransportVideoTest, OnePacketAtATimeAndOnlyForTheRegisteredScreen) {
    auto first = start(transport->video().sendGuestVideoPacket(keyPacket()));  // the page never answers it
    MainLoop::runUntil([&] { return page->count("sendGuestVideoPacket") == 1; }, 2s);
    // While the first packet is unanswered, the second is not queued: it comes back as congested
    // at once and the page does not see it. For live video an old frame is worth less than a new
    // one, so the sender is expected to drop it.
    auto second = send(keyPacket());
    EXPECT_EQ(second->value, protocol::GuestVideoDelivery::congested);
    EXPECT_EQ(page->count("sendGuestVideoPacket"), 1u);

    const auto screen = Uuid::random();
    // Once a screen is registered, a packet has to name it. One sent without a screen belongs to
    // the earlier use of the connection and is cancelled, not delivered into the wrong picture.
    transport->setRegisteredScreenID(screen);
    EXPECT_EQ(errorText(*send(keyPacket(), std::nullopt)), "cancelled");
}

TEST_F(TransportVideoTest, APacketPreparedAcrossARevisionIsNotSent) {
    page->answers["sendGuestVideoPacket"] = {Reply::ofValue("delivered")};
    auto stale = start(transport->video().sendGuestVideoPacket(keyPacket()));
    // Must follow the start without a turn of the main loop in between, so that the packet is
    // still being prepared when the pause advances the video revision. The packet then finds its
    // revision outdated and ends as waitingForKeyframe without a call to the page. The next packet
    // is prepared under the new revision and goes through.
    page->emit(transport->generation(), peer::media(MediaKind::viewerPaused, "1"));
    MainLoop::runUntil([&] { return stale->done; }, 2s);
    EXPECT_EQ(stale->value, protocol::GuestVideoDelivery::waitingForKeyframe);
    EXPECT_EQ(page->count("sendGuestVideoPacket"), 0u);
    EXPECT_TRUE(transport->video().guestVideoViewerPaused());
    EXPECT_EQ(send(keyPacket())->value, protocol::GuestVideoDelivery::delivered);
}

TEST_F(TransportVideoTest, ReceiveQueueSkipsAheadToAKeyFrame) {
    std::vector<std::vector<std::uint8_t>> received;
    transport->video().setOnGuestVideoPacket([&](std::vector<std::uint8_t> p) { received.push_back(std::move(p)); });
    page->answers["requestGuestVideoKeyframe"] = {Reply::ofValue("")};
    // Each test packet is one letter long, so the letters that come out spell the order of
    // delivery and show which ones were dropped.
    auto packet = [&](char tag, bool key) {
        page->emitVideo(transport->generation(), std::string(1, tag), key);
    };
    packet('a', false);
    MainLoop::drain();
    ASSERT_EQ(received.size(), 1u);
    // Four before the main loop turns: the fourth finds three waiting.
    for (char tag : {'b', 'c', 'd', 'e'}) packet(tag, false);
    // b, c and d fill the queue of three and e finds it full. None of the four is delivered: a
    // delta frame builds on the ones before it, so once one is lost the rest is of no use until a
    // key frame arrives.
    EXPECT_TRUE(transport->video().waitingForVideoKeyframe());
    packet('f', false);  // dropped: not a key frame
    MainLoop::drain();   // the key-frame request leaves
    packet('g', true);
    packet('h', false);
    MainLoop::drain();
    std::string order;
    for (const auto& p : received) order += char(p.front());
    // a was delivered before the jam; b to e fell with the overflow and f was no key frame. g ends
    // the wait, and h may follow because it builds on g. One request for a key frame covers the
    // whole gap, however many packets were dropped in it.
    EXPECT_EQ(order, "agh");
    EXPECT_EQ(page->count("requestGuestVideoKeyframe"), 1u);

    // A pause voids what is still waiting.
    packet('i', true);
    // The key frame i is waiting for the loop to turn when the pause comes. It is discarded, so
    // the count stays at the three packets delivered so far.
    page->emit(transport->generation(), peer::media(MediaKind::viewerPaused, "1"));
    MainLoop::drain();
    EXPECT_EQ(received.size(), 3u);
}

// What a packet that finds three waiting does, and whether the key-frame request it starts still leaves
// once the main loop turns. Lower case: a delta frame; upper case: a key frame; '!': the video restarts.
TEST_F(TransportVideoTest, AnOverflowAsksForAKeyFrameOnlyWhileOneIsStillNeeded) {
    struct Case {
        const char* name;
        const char* arrivals;  // all before the main loop turns; "bcd" fills the queue
        const char* delivered;
        std::size_t requests;
    };
    // In "bcde" the delta e overflows the queue, nothing is delivered and one request leaves. In
    // "bcdeF" the same request is already pending, but F arrives before the loop turns and makes
    // it pointless, so it is checked again at the moment of sending and withheld. A restart
    // withdraws it in the same way.
    const Case cases[] = {
        {"a delta frame overflows", "bcde", "", 1},
        {"a key frame overflows", "bcdE", "E", 0},
        {"the delta after a key frame overflow", "bcdEf", "Ef", 0},
        {"a key frame before the request leaves", "bcdeF", "F", 0},
        {"a restart before the request leaves", "bcde!", "", 0},
    };
    page->answers["requestGuestVideoKeyframe"] = {Reply::ofValue(""), Reply::ofValue("")};
    for (const auto& c : cases) {
        std::string delivered;
        transport->video().setOnGuestVideoPacket([&](std::vector<std::uint8_t> p) { delivered += char(p.front()); });
        // The page's record grows over all cases, so each case counts from where it began.
        const auto before = page->count("requestGuestVideoKeyframe");
        for (const char* a = c.arrivals; *a; ++a) {
            if (*a == '!')
                page->emit(transport->generation(), peer::media(MediaKind::reset));
            else
                page->emitVideo(transport->generation(), std::string(1, *a), std::isupper(*a) != 0);
        }
        MainLoop::drain();
        EXPECT_EQ(delivered, c.delivered) << c.name;
        EXPECT_EQ(page->count("requestGuestVideoKeyframe") - before, c.requests) << c.name;
    }
}

TEST_F(TransportVideoTest, MalformedMediaEventsAreDropped) {
    std::vector<std::vector<std::uint8_t>> received;
    transport->video().setOnGuestVideoPacket([&](std::vector<std::uint8_t> p) { received.push_back(std::move(p)); });
    const auto g = transport->generation();
    // A request whose value is not a text never leaves the control channel's decoder.
    const std::vector<control::Media> dropped = {
        peer::media(MediaKind::codecRequested, "H264"),
        peer::media(MediaKind::codecRequested),
        peer::media(MediaKind::viewerPaused, "2"),
        peer::media(MediaKind::viewerPaused),
        peer::media(MediaKind::qualityRequested, "high:07"),
        peer::media(MediaKind::viewportRequested, "0640x400"),
        peer::media(MediaKind::viewportRequested, "1x1"),
    };
    // The values show how strict the readers are: the codec's name is case-sensitive, the pause
    // flag is "0" or "1", numbers may not have a leading zero, and a viewport of 1x1 is outside
    // the permitted range. A value that is absent altogether is refused too.
    for (const auto& media : dropped) page->emit(g, media);
    page->emit(g, peer::media(MediaKind::keyframeRequested), Uuid::random().string());  // other screen
    page->emitVideo(g, "", false);                   // empty
    page->emitVideo(g, "x", false, "nonsense");      // no UUID
    page->emitVideo(g, "x", false, Uuid::random().string());  // a screen without a registered one
    page->emit(g + 1, peer::media(MediaKind::reset));  // another generation
    // Video packets are handed on only when the loop turns, so without this drain the empty list
    // would prove nothing. Requests such as the codec's are reported while the event is being
    // handled.
    MainLoop::drain();
    EXPECT_TRUE(videoHeard->video.empty());
    EXPECT_TRUE(received.empty());

    const std::vector<control::Media> taken = {
        peer::media(MediaKind::codecRequested, "hevc"),   peer::media(MediaKind::viewerPaused, "0"),
        peer::media(MediaKind::qualityRequested, "low:29.5"), peer::media(MediaKind::viewportRequested, "1000x700"),
        peer::media(MediaKind::keyframeRequested),        peer::media(MediaKind::reset),
    };
    for (const auto& media : taken) page->emit(g, media);
    EXPECT_EQ(videoHeard->video, (std::vector<std::string>{"codec hevc", "resumed", "quality low:29.5",
                                                           "viewport 1000x700", "key", "reset"}));
    // The reset comes last in the list, yet the codec and viewport the viewer asked for are still
    // in force after it. Only the video restarts; a change of the registered screen, by contrast,
    // takes the codec back to h264.
    EXPECT_EQ(transport->video().requestedVideoCodec(), protocol::GuestVideoCodec::hevc);
    EXPECT_EQ(transport->video().requestedVideoViewport(), (protocol::ScreenVideoViewport{1000, 700}));
}

TEST_F(TransportVideoTest, RegisteredScreenChangesRunTheMediaResetOnce) {
    page->emit(transport->generation(), peer::media(MediaKind::codecRequested, "hevc"));
    const auto screen = Uuid::random();
    const auto before = transport->video().videoRevision();
    // A different screen means different video, so the revision advances and the viewer's codec
    // request is forgotten. Setting the same screen again must change nothing, or a repeated call
    // would throw away packets that are on their way.
    transport->setRegisteredScreenID(screen);
    EXPECT_EQ(transport->video().videoRevision(), before + 1);
    EXPECT_EQ(transport->video().requestedVideoCodec(), protocol::GuestVideoCodec::h264);
    transport->setRegisteredScreenID(screen);
    EXPECT_EQ(transport->video().videoRevision(), before + 1);
    // Pausing or resetting another screen leaves the revision alone.
    page->answers["setGuestVideoViewerPaused"] = {Reply::ofValue("")};
    page->answers["resetGuestVideo"] = {Reply::ofValue("")};
    auto other = startVoid(transport->video().setGuestVideoViewerPaused(true, Uuid::random()));
    auto mine = startVoid(transport->video().resetGuestVideo(screen));
    // Two calls run here but the revision rises by one: the pause names a screen this connection
    // does not carry, while the reset names the registered one. Together with the change of screen
    // above, that makes two.
    MainLoop::runUntil([&] { return other->done && mine->done; }, 1s);
    EXPECT_EQ(transport->video().videoRevision(), before + 2);
    EXPECT_EQ(page->calls.back().scope, screen.string());
}

// What ends or hides a screen's video advances the revision at once, so that packets already on their way
// for it are dropped; what only resumes or grants does not.
TEST_F(TransportVideoTest, WithdrawingOrEndingAScreenDropsItsVideoInFlight) {
    for (const char* method : {"setRegisteredScreenGrant", "closeRegisteredScreen", "setGuestDisplayAsleep",
                               "setGuestScreenAvailable"})
        page->answers[method] = {Reply::ofValue(""), Reply::ofValue(""), Reply::ofValue(""), Reply::ofValue("")};
    const auto screen = Uuid::random();
    struct Case {
        const char* name;
        bool registered;  // the connection carries `screen`
        // A function and not a ready-made task, so that the call is made only after its row's
        // screen has been registered.
        std::function<Task<void>()> call;
        int advances;
    };
    auto& video = transport->video();
    auto& guest = transport->guest();
    const std::vector<Case> cases = {
        {"grant withdrawn", true, [&] { return video.setRegisteredScreenGrant(std::nullopt); }, 1},
        {"grant given", true, [&] { return video.setRegisteredScreenGrant(Uuid::random()); }, 0},
        {"registered screen closed", true, [&] { return video.closeRegisteredScreen(screen); }, 1},
        {"another screen closed", true, [&] { return video.closeRegisteredScreen(Uuid::random()); }, 0},
        {"display asleep", true, [&] { return guest.setGuestDisplayAsleep(true, screen); }, 1},
        {"display awake", true, [&] { return guest.setGuestDisplayAsleep(false, screen); }, 0},
        {"another display asleep", true, [&] { return guest.setGuestDisplayAsleep(true, Uuid::random()); }, 0},
        {"guest screen gone", false, [&] { return guest.setGuestScreenAvailable(false); }, 1},
        {"guest screen back", false, [&] { return guest.setGuestScreenAvailable(true); }, 0},
        {"screen gone under a registered one", true, [&] { return guest.setGuestScreenAvailable(false); }, 0},
    };
    for (const auto& c : cases) {
        transport->setRegisteredScreenID(c.registered ? std::optional(screen) : std::nullopt);
        // Read after the screen has been set for the row, because that step can advance the
        // revision itself and would otherwise be counted as the call's doing.
        const auto before = video.videoRevision();
        auto done = startVoid(c.call());
        // Checked before the loop turns, so the revision has to advance when the call starts and
        // not when the page answers. Packets prepared in between would otherwise still pass as
        // current.
        EXPECT_EQ(video.videoRevision(), before + c.advances) << c.name;
        MainLoop::runUntil([&] { return done->done; }, 1s);
        EXPECT_FALSE(done->error) << c.name;
    }
    // Screen availability is checked under the empty scope, not none.
    ASSERT_FALSE(page->calls.empty());
    EXPECT_EQ(page->calls.back().method, "setGuestScreenAvailable");
    EXPECT_EQ(page->calls.back().scope, std::optional<std::string>(""));
    // Closing only tidies up: the page's refusal reaches no one.
    page->answers["closeRegisteredScreen"] = {Reply::ofError("transport.screen.scope.invalid")};
    // The caller gets a normal end although the page answers with an error: a screen the page no
    // longer knows is as good as closed.
    auto refused = startVoid(video.closeRegisteredScreen(screen));
    MainLoop::runUntil([&] { return refused->done; }, 1s);
    EXPECT_FALSE(refused->error);
}

// The registered screen's events reach their observers; the host's and viewer's calls name what they send.
struct HeardScreens : RegisteredScreenObserver {
    // The three kinds of news share one list, and a withdrawn grant is written as "none", so that
    // it differs from an event that did not arrive.
    std::vector<std::string> heard;
    void registeredScreenRequested(const Uuid& id, const Uuid& grant,
                                   const protocol::ScreenVideoPreference& p) override {
        heard.push_back("request " + id.string() + " " + grant.string() + " " + p.wireValue());
    }
    void registeredScreenGrant(const std::optional<Uuid>& grant) override {
        heard.push_back("grant " + (grant ? grant->string() : std::string("none")));
    }
    void registeredScreenClosed(const Uuid& id) override { heard.push_back("closed " + id.string()); }
};

TEST_F(TransportVideoTest, RegisteredScreenEventsAndCallsOfThisConnection) {
    auto screens = std::make_shared<HeardScreens>();
    transport->channels().observe(screens);
    const auto id = Uuid::random(), grant = Uuid::random();
    const auto g = transport->generation();
    auto emit = [&](std::int64_t token, MediaKind kind, std::string value) {
        page->emit(token, peer::media(kind, std::move(value)));
    };
    // The request is one text of three parts parted by slashes: the screen, the grant and the
    // wanted quality. The grant after it comes from the previous generation, and so does not
    // appear in the expected list.
    emit(g, MediaKind::registeredScreenRequested, id.string() + "/" + grant.string() + "/low:2.5");
    emit(g - 1, MediaKind::registeredScreenGrant, grant.string());
    // A withdrawn grant, and the close of the registered screen, drop the video on its way; the close of
    // another screen does not.
    transport->setRegisteredScreenID(id);
    auto revision = transport->video().videoRevision();
    emit(g, MediaKind::registeredScreenGrant, "");
    EXPECT_EQ(transport->video().videoRevision(), revision + 1);
    // "nothing" is no UUID and is dropped without a report. The close of another screen is
    // reported to the observer but leaves the revision alone, since this connection's video does
    // not belong to it; only the close of the registered screen advances it.
    emit(g, MediaKind::registeredScreenClosed, "nothing");
    const auto other = Uuid::random();
    emit(g, MediaKind::registeredScreenClosed, other.string());
    EXPECT_EQ(transport->video().videoRevision(), revision + 1);
    emit(g, MediaKind::registeredScreenClosed, id.string());
    EXPECT_EQ(transport->video().videoRevision(), revision + 2);
    transport->setRegisteredScreenID(std::nullopt);
    EXPECT_EQ(screens->heard, (std::vector<std::string>{"request " + id.string() + " " + grant.string() + " low:2.5",
                                                        "grant none", "closed " + other.string(),
                                                        "closed " + id.string()}));

    for (const char* method : {"setRegisteredScreenGrant", "acceptRegisteredScreen", "closeRegisteredScreen"})
        page->answers[method] = {Reply::ofValue("")};
    auto offered = startVoid(transport->video().setRegisteredScreenGrant(grant));
    auto withdrawn = startVoid(transport->video().setRegisteredScreenGrant(std::nullopt));
    auto accepted = startVoid(transport->video().acceptRegisteredScreen(id, grant));
    auto closed = startVoid(transport->video().closeRegisteredScreen(id));
    MainLoop::runUntil([&] { return offered->done && withdrawn->done && accepted->done && closed->done; }, 1s);
    ASSERT_GE(page->calls.size(), 4u);
    // The four calls were started in this order without waiting between them, and the page
    // recorded them in the same order. The pointer reaches into the page's own list, so it may be
    // used only as long as no further call is made.
    const auto* calls = &page->calls[page->calls.size() - 4];
    EXPECT_EQ(calls[0].options, (TransportPage::Options{{"grant", grant.string()}}));
    EXPECT_EQ(calls[1].options, (TransportPage::Options{{"grant", ""}}));
    EXPECT_EQ(calls[2].method, "acceptRegisteredScreen");
    // No quality was given to the call, so "high" is what the page receives.
    EXPECT_EQ(calls[2].options, (TransportPage::Options{{"id", id.string()}, {"grant", grant.string()}, {"quality", "high"}}));
    EXPECT_EQ(calls[3].options, (TransportPage::Options{{"id", id.string()}}));
    EXPECT_FALSE(closed->error);
}

// The registered screen's messages carry what a peer wrote: only well-formed requests and closes count;
// a grant that is no UUID is a withdrawal.
TEST_F(TransportVideoTest, MalformedRegisteredScreenMessagesAreDropped) {
    auto screens = std::make_shared<HeardScreens>();
    transport->channels().observe(screens);
    const auto id = *Uuid::parse("0F8E4A52-3C1D-4B7E-9A6F-2D5C8B1E7A90");
    const auto grant = *Uuid::parse("5B2C9D14-7E3A-4F60-8C1B-9A0D2E4F6B37");
    const std::string ids = id.string() + "/" + grant.string();
    const std::string request = "request " + id.string() + " " + grant.string() + " ";
    // A row without an expected text means that the observer hears nothing. The parts are taken
    // with empty ones skipped, so a doubled or an outer slash does no harm, while "id//high" is
    // left with two parts and is refused. A UUID in lower case is read and reported in upper case.
    const struct {
        MediaKind kind;
        std::string value;
        std::optional<std::string> heard;
    } rows[] = {
        {MediaKind::registeredScreenRequested, ids + "/high", request + "high"},
        {MediaKind::registeredScreenRequested, ids + "/medium:15", request + "medium:15"},
        {MediaKind::registeredScreenRequested, "0f8e4a52-3c1d-4b7e-9a6f-2d5c8b1e7a90/" + grant.string() + "/high",
         request + "high"},
        {MediaKind::registeredScreenRequested, ids + "/ultra", std::nullopt},
        {MediaKind::registeredScreenRequested, ids + "/high:10.0", std::nullopt},
        {MediaKind::registeredScreenRequested, ids, std::nullopt},
        {MediaKind::registeredScreenRequested, ids + "/high/extra", std::nullopt},
        {MediaKind::registeredScreenRequested, "screen/" + grant.string() + "/high", std::nullopt},
        {MediaKind::registeredScreenRequested, id.string() + "//high", std::nullopt},
        {MediaKind::registeredScreenRequested, id.string() + "//" + grant.string() + "/high", request + "high"},
        {MediaKind::registeredScreenRequested, "/" + ids + "/high/", request + "high"},
        {MediaKind::registeredScreenGrant, grant.string(), "grant " + grant.string()},
        {MediaKind::registeredScreenGrant, "", "grant none"},
        {MediaKind::registeredScreenGrant, "later", "grant none"},
        {MediaKind::registeredScreenClosed, id.string(), "closed " + id.string()},
        {MediaKind::registeredScreenClosed, "", std::nullopt},
        {MediaKind::registeredScreenClosed, id.string() + " ", std::nullopt},
    };
    for (const auto& row : rows) {
        page->emit(transport->generation(), peer::media(row.kind, row.value));
        // Takes the list and leaves it empty, so each row is judged by its own message alone.
        const auto heard = std::exchange(screens->heard, {});
        EXPECT_EQ(heard, row.heard ? std::vector<std::string>{*row.heard} : std::vector<std::string>{}) << row.value;
    }
}

}  // namespace
// Writes screen audio and microphone news as short texts, packets as sequence and size: "audio
// 7:4" is packet 7 with four bytes. `take()` empties the list, so each comparison covers only what
// was heard since the previous one.
struct HeardMedia : Heard, ScreenMediaObserver {
    std::vector<std::string> media;
    void screenAudioRequested(bool on) override { media.push_back(on ? "audio on" : "audio off"); }
    void screenAudioPacket(std::uint32_t sequence, const std::vector<std::uint8_t>& p) override {
        media.push_back("audio " + std::to_string(sequence) + ":" + std::to_string(p.size()));
    }
    void screenAudioUnavailable() override { media.push_back("audio unavailable"); }
    void screenMicrophoneRequest(bool on) override { media.push_back(on ? "microphone on" : "microphone off"); }
    void screenMicrophoneAccepted() override { media.push_back("microphone accepted"); }
    void screenMicrophoneUnavailable() override { media.push_back("microphone unavailable"); }
    void screenMicrophonePacket(std::uint32_t sequence, const std::vector<std::uint8_t>& p) override {
        media.push_back("microphone " + std::to_string(sequence) + ":" + std::to_string(p.size()));
    }
    std::vector<std::string> take() { return std::exchange(media, {}); }
};

class TransportMediaTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        transport->setObserver(mediaHeard);
        transport->channels().observe(mediaHeard);
        ready();
    }
    template <typename T>
    std::shared_ptr<Outcome<T>> finish(Task<T> task) {
        // Runs one call to its end, giving up after 2 s. Errors stay in the outcome, so each test
        // says whether it expects one.
        auto outcome = start(std::move(task));
        MainLoop::runUntil([&] { return outcome->done; }, 2s);
        return outcome;
    }
    // A microphone message as the page raises it without a registered screen.
    void microphone(PeerMessage message) { page->emit(transport->generation(), std::move(message), std::string()); }
    std::shared_ptr<HeardMedia> mediaHeard = std::make_shared<HeardMedia>();
};

TEST_F(TransportMediaTest, ScreenAudioRevisionsAndPacketLimit) {
    page->answers["requestScreenAudio"] = {Reply::ofValue("")};
    page->answers["sendScreenAudioPacket"] = {Reply::ofValue("")};
    // Viewer: each request numbers itself; only packets and reports of that number pass.
    EXPECT_FALSE(finish(transport->media().requestScreenAudio(true))->error);
    // The viewer's request carries a number of its own, and the host repeats it in the packets.
    // That lets the viewer tell the sound of its present request from what is left of an earlier
    // one.
    EXPECT_EQ(page->calls.back().options.at("revision"), "1");
    EXPECT_EQ(page->calls.back().options.at("enabled"), "1");
    const auto g = transport->generation();
    const std::string fourBytes = base64Encode(Bytes{1, 2, 3, 4});
    page->emit(g, peer::ScreenAudioPacket{fourBytes, 1, 7});
    const std::string tooLong = base64Encode(Bytes(1277, 1));
    // A packet without a sequence or with a negative one never leaves the decoder (peer_message_test).
    const std::vector<peer::ScreenAudioPacket> stale = {
        {fourBytes, 0, 8},
        {tooLong, 1, 9},
        {"AQ", 1, 9},
        {"", 1, 9},
    };
    // In turn: another request's number, one byte more than the 1,276 allowed, base64 without its
    // padding, and an empty packet. Only packet 7, sent before them, is heard.
    for (const auto& packet : stale) page->emit(g, packet);
    page->emit(g, peer::ScreenAudioUnavailable{"0"});
    page->emit(g, peer::ScreenAudioUnavailable{"1"});
    EXPECT_EQ(mediaHeard->take(), (std::vector<std::string>{"audio 7:4", "audio unavailable"}));

    // Host: nothing is sent until the viewer asks; then 1 to 1,276 bytes under the viewer's number.
    EXPECT_FALSE(finish(transport->media().sendScreenAudioPacket(std::vector<std::uint8_t>(10, 1), 5))->error);
    // Without a request from the viewer, a send ends quietly instead of failing, so the host's
    // capture need not know whether anybody listens.
    EXPECT_EQ(page->count("sendScreenAudioPacket"), 0u);
    // "2" is no valid flag, so this request is ignored; the next one, with the same number 4, is
    // therefore the first to count. The packets sent later carry that 4 as their revision.
    page->emit(g, peer::ScreenAudioRequested{"2", 4});
    page->emit(g, peer::ScreenAudioRequested{"1", 4});
    EXPECT_TRUE(transport->media().screenAudioRequested());
    for (std::size_t size : {std::size_t(0), std::size_t(1277)})
        EXPECT_EQ(errorText(*finish(transport->media().sendScreenAudioPacket(std::vector<std::uint8_t>(size, 1), 5))),
                  localized("transport.screen.data.size"));
    EXPECT_FALSE(finish(transport->media().sendScreenAudioPacket(std::vector<std::uint8_t>(1276, 1), 960))->error);
    ASSERT_EQ(page->count("sendScreenAudioPacket"), 1u);
    EXPECT_EQ(page->calls.back().options.at("revision"), "4");
    EXPECT_EQ(page->calls.back().options.at("advance"), "960");
    EXPECT_EQ(page->calls.back().options.at("packet"), base64Encode(Bytes(1276, 1)));

    // A reset withdraws the standing request and voids the viewer's number.
    transport->media().resetScreenAudio();
    // After the reset, packet 10 is dropped although its number was good a moment ago. The owner
    // hears "audio off" because a request was standing when the reset came.
    EXPECT_FALSE(transport->media().screenAudioRequested());
    EXPECT_EQ(transport->media().screenAudioHostRevision(), 0);
    page->emit(g, peer::ScreenAudioPacket{fourBytes, 1, 10});
    EXPECT_EQ(mediaHeard->take(), (std::vector<std::string>{"audio on", "audio off"}));

    // Outside the registered screen a request is cancelled before the page hears of it.
    transport->setRegisteredScreenID(Uuid::random());
    EXPECT_EQ(errorText(*finish(transport->media().requestScreenAudio(true))), "cancelled");
    EXPECT_EQ(page->count("requestScreenAudio"), 1u);
}

TEST_F(TransportMediaTest, MicrophoneHandshakeOnTheHost) {
    page->answers["acceptScreenMicrophone"] = {Reply::ofValue("")};
    // Nothing to answer before a request.
    EXPECT_FALSE(finish(transport->media().acceptScreenMicrophone(true))->error);
    // An answer without a request, or with the number of another request, ends without an error
    // and without a call. The number lets an answer given late, after the person at the host took
    // time to decide, miss a request it was not meant for.
    EXPECT_EQ(page->count("acceptScreenMicrophone"), 0u);
    microphone(peer::ScreenMicrophoneRequest{"1", 2});
    microphone(peer::ScreenMicrophoneRequest{"1", 2});  // not newer: ignored
    EXPECT_FALSE(finish(transport->media().acceptScreenMicrophone(true, std::nullopt, 1))->error);  // another revision
    EXPECT_EQ(page->count("acceptScreenMicrophone"), 0u);
    EXPECT_FALSE(finish(transport->media().acceptScreenMicrophone(true))->error);
    EXPECT_EQ(page->calls.back().options, (TransportPage::Options{{"allowed", "1"}, {"revision", "2"}}));
    EXPECT_TRUE(transport->media().microphoneHostAllowed());

    const std::string packet = base64Encode(Bytes(640, 3));
    // Base64 turns each three bytes into four characters, rounded up: 640 bytes need 214 groups,
    // or 856 characters. 639 bytes fill 213 groups, 852 characters. The length of the text alone
    // is not enough, though: 852 characters plus "AAA=" are also 856 but decode to 641 bytes, so
    // the decoded size is checked too.
    ASSERT_EQ(packet.size(), 856u);
    microphone(peer::ScreenMicrophonePacket{packet, 2, 11});
    microphone(peer::ScreenMicrophonePacket{packet, 2, std::nullopt});                              // no sequence
    microphone(peer::ScreenMicrophonePacket{packet, 1, 12});                          // another revision
    microphone(peer::ScreenMicrophonePacket{base64Encode(Bytes(639, 3)), 2, 13});     // 852 characters
    microphone(peer::ScreenMicrophonePacket{packet.substr(0, 852) + "AAA=", 2, 14});  // 856, 641 bytes
    microphone(peer::ScreenMicrophonePacket{packet.substr(0, 855) + "!", 2, 15});     // not base64
    EXPECT_EQ(mediaHeard->take(), (std::vector<std::string>{"microphone on", "microphone 11:640"}));

    // A newer request takes the allowance back; a withdrawal counts only for its own revision.
    microphone(peer::ScreenMicrophoneRequest{"1", 3});
    // Permission belongs to one request. Revision 3 replaces revision 2, so the packet that
    // follows is dropped until the host agrees anew, and the withdrawal numbered 2 comes too late
    // to end revision 3.
    EXPECT_FALSE(transport->media().microphoneHostAllowed());
    microphone(peer::ScreenMicrophonePacket{packet, 3, 16});
    microphone(peer::ScreenMicrophoneRequest{"0", 2});
    EXPECT_TRUE(transport->media().screenMicrophoneRequested());
    EXPECT_FALSE(
        finish(transport->media().acceptScreenMicrophone(false, std::nullopt, std::nullopt, "permission"))->error);
    // Only known refusal words are passed on to the peer; "because" is left out while the refusal
    // itself still goes. The second refusal shows that the first did not end the viewer's request,
    // which stands until it is withdrawn.
    EXPECT_EQ(page->calls.back().options.at("reason"), "permission");
    EXPECT_FALSE(
        finish(transport->media().acceptScreenMicrophone(false, std::nullopt, std::nullopt, "because"))->error);
    EXPECT_FALSE(page->calls.back().options.contains("reason"));
    microphone(peer::ScreenMicrophoneRequest{"0", 3});
    EXPECT_FALSE(transport->media().screenMicrophoneRequested());
    EXPECT_EQ(mediaHeard->take(), (std::vector<std::string>{"microphone on", "microphone off"}));

    // A failed acceptance leaves nothing allowed.
    microphone(peer::ScreenMicrophoneRequest{"1", 4});
    page->answers["acceptScreenMicrophone"] = {Reply::ofError("gone")};
    EXPECT_EQ(errorText(*finish(transport->media().acceptScreenMicrophone(true))), "gone");
    // If the page could not pass the acceptance on, the viewer does not know of it, so the host
    // must not go on as though the microphone were allowed. The error still reaches the caller.
    EXPECT_FALSE(transport->media().microphoneHostAllowed());
    transport->media().resetScreenMicrophone();
    EXPECT_EQ(transport->media().screenMicrophoneRequestRevision(), 0);
    EXPECT_EQ(mediaHeard->take(), (std::vector<std::string>{"microphone on", "microphone off"}));
}

TEST_F(TransportMediaTest, MicrophoneHandshakeOnTheViewer) {
    page->answers["requestScreenMicrophone"] = {Reply::ofValue("")};
    page->answers["sendScreenMicrophonePacket"] = {Reply::ofValue("")};
    EXPECT_FALSE(finish(transport->media().requestScreenMicrophone(true))->error);
    const auto revision = transport->media().microphoneViewerRevision();
    EXPECT_EQ(page->calls.back().options.at("revision"), std::to_string(revision));
    // Packets wait for the host's acceptance of this very request.
    EXPECT_FALSE(finish(transport->media().sendScreenMicrophonePacket(Bytes(640, 1), 1))->error);
    // The packet sent just before ended quietly without reaching the page, as nothing had been
    // accepted yet. An acceptance for the previous number does not open the way either; only the
    // current one does, and repeating it is not reported twice.
    microphone(peer::ScreenMicrophoneAccepted{revision - 1});
    EXPECT_FALSE(transport->media().microphoneViewerAccepted());
    microphone(peer::ScreenMicrophoneAccepted{revision});
    microphone(peer::ScreenMicrophoneAccepted{revision});  // once
    EXPECT_TRUE(transport->media().microphoneViewerAccepted());
    // The size is fixed, not merely limited: 640 bytes are one packet, and 639 is refused like
    // 641. Screen audio, in contrast, takes any size from 1 to 1,276.
    for (std::size_t size : {std::size_t(0), std::size_t(639), std::size_t(641)})
        EXPECT_EQ(errorText(*finish(transport->media().sendScreenMicrophonePacket(Bytes(size, 1), 2))),
                  localized("transport.screen.data.size"));
    EXPECT_FALSE(finish(transport->media().sendScreenMicrophonePacket(Bytes(640, 1), 3))->error);
    EXPECT_FALSE(finish(transport->media().sendScreenMicrophonePacket(Bytes(640, 1), std::nullopt))->error);
    ASSERT_EQ(page->count("sendScreenMicrophonePacket"), 2u);
    EXPECT_EQ(page->calls[page->calls.size() - 2].options.at("sequence"), "3");
    // Without a sequence the option is left out altogether, so the page can tell an unnumbered
    // packet from one numbered 0.
    EXPECT_FALSE(page->calls.back().options.contains("sequence"));
    EXPECT_EQ(page->calls.back().options.at("packet").size(), 856u);

    // The host's refusal keeps only a refusal word.
    microphone(peer::ScreenMicrophoneUnavailable{"permission", revision});
    // A refusal ends the request and keeps its reason for display. A new request clears the reason
    // first, so an old "permission" is not shown for a later refusal; a word that is not known
    // ends the request as well but leaves no reason.
    EXPECT_EQ(transport->media().screenMicrophoneFailureReason(), "permission");
    EXPECT_FALSE(transport->media().microphoneViewerRequested());
    EXPECT_FALSE(finish(transport->media().requestScreenMicrophone(true))->error);
    EXPECT_FALSE(transport->media().screenMicrophoneFailureReason());
    microphone(peer::ScreenMicrophoneUnavailable{"because", transport->media().microphoneViewerRevision()});
    EXPECT_FALSE(transport->media().screenMicrophoneFailureReason());

    // A request that fails closes itself; a reset tells the owner of an open one.
    page->answers["requestScreenMicrophone"] = {Reply::ofError("gone")};
    // The caller learns of this failure through the error, so no "microphone unavailable" is
    // reported for it. The three in the final list come from the two refusals and from the reset
    // of the open request.
    EXPECT_EQ(errorText(*finish(transport->media().requestScreenMicrophone(true))), "gone");
    EXPECT_FALSE(transport->media().microphoneViewerRequested());
    page->answers["requestScreenMicrophone"] = {Reply::ofValue("")};
    EXPECT_FALSE(finish(transport->media().requestScreenMicrophone(true))->error);
    transport->media().resetScreenMicrophone();
    EXPECT_FALSE(transport->media().microphoneViewerRequested());
    EXPECT_EQ(mediaHeard->take(), (std::vector<std::string>{"microphone accepted", "microphone unavailable",
                                                            "microphone unavailable", "microphone unavailable"}));
    // Microphone events must name the screen session exactly.
    transport->setRegisteredScreenID(Uuid::random());
    // The page names no screen here while one is registered, so the request is ignored although
    // its revision would be new.
    page->emit(transport->generation(), peer::ScreenMicrophoneRequest{"1", 9}, std::string());
    EXPECT_FALSE(transport->media().screenMicrophoneRequested());
}

}  // namespace vexa::transport
