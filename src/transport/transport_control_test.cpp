// Clipboard, control grants and remote input across the bridge, against a scripted page.
#include <gtest/gtest.h>

#include <limits>

#include "base/testing/build_tree.h"

#include "base/strings.h"
#include "base/task_outcome.h"
#include "platform/webrtc/channel_labels.h"
#include "protocol/screen_clipboard.h"
#include "transport/testing/scripted_link.h"
#include "transport/transport.h"

namespace vexa::transport {
namespace {

using namespace std::chrono_literals;
using Reply = transport::TransportPage::Reply;
using platform::webrtc::PeerMessage;
namespace peer = platform::webrtc::peer;
using protocol::GuestInputFrame;
using Key = GuestInputFrame::Key;
using Delivery = protocol::GuestInputDelivery;
using testing::ScriptedLink;

// Turns the callbacks into lines of text kept in the order they came, so one vector comparison
// checks what was heard, how often and in which order. An event that was dropped shows up as a
// missing line.
struct HeardControl : GuestChannelObserver {
    std::vector<std::string> heard;
    void clipboard(const ClipboardChannel& channel, const ClipboardEvent& event) override {
        // Indexed by the enumerator's integer value, so these words must stay in the order of
        // ClipboardEvent::Kind.
        static const char* kinds[] = {"frame", "opened", "closed"};
        // Only a frame event adds its payload: a frame "v" on revision 4 gives "clipboard frame 4
        // v", while an opening gives "clipboard opened 4".
        heard.push_back(std::string("clipboard ") + kinds[int(event.kind)] + " " + std::to_string(channel.revision) +
                        (event.kind == ClipboardEvent::Kind::frame ? " " + event.frame : ""));
        // The text line leaves out the channel's grant, so the whole channel is kept here for
        // tests that compare it. take() does not empty this list.
        channels.push_back(channel);
    }
    void guestControlAvailable(bool on) override { heard.push_back(on ? "available" : "unavailable"); }
    void guestControlGrant(const std::optional<Uuid>& grant) override {
        heard.push_back(grant ? "grant " + grant->string() : "grant none");
    }
    void guestInputInterrupted(const Uuid& grant) override { heard.push_back("interrupted " + grant.string()); }
    void guestInput(const Uuid& grant, const GuestInputFrame& frame) override {
        heard.push_back("input " + grant.string() + " " + frame.encoded());
    }
    void guestScreenAvailable(bool on) override { heard.push_back(on ? "screen available" : "screen unavailable"); }
    void guestDisplayAsleep(bool on) override { heard.push_back(on ? "asleep" : "awake"); }
    void guestManualPeerConfirmed() override { heard.push_back("peer confirmed"); }
    void guestCursorPosition(const std::optional<CursorPosition>& p) override {
        // std::to_string writes a double with six decimals, so x = 1 is recorded as "1.000000" and
        // expected strings must be spelled that way.
        heard.push_back(p ? "cursor " + std::to_string(p->x) + " " + std::to_string(p->y) : "cursor hidden");
    }
    void guestCursorEmbeddingRequested(bool embedded) override {
        heard.push_back(embedded ? "cursor embedded" : "cursor local");
    }
    // Hands over the lines and leaves the list empty, so the next comparison covers only what came
    // after this call.
    std::vector<std::string> take() { return std::exchange(heard, {}); }
    std::vector<ClipboardChannel> channels;
};

class TransportControlTest : public ::testing::Test {
protected:
    // Runs once, before any fixture creates a Transport. The last argument of setenv makes the
    // test data directory win over a value already in the environment.
    static void SetUpTestSuite() {
        setenv("VEXA_SHARE_DIR", (::vexa::testing::sourceDir() + "/src/transport/testdata").c_str(), 1);
        MainLoop::adoptCurrentThread();
    }
    // The observer is attached before the page finishes loading, and the loop is drained
    // afterwards, so work queued by loading has run before a test body starts. A new page, clock
    // and transport per test also mean that revisions and scripted answers start afresh.
    void SetUp() override {
        page = std::make_shared<ScriptedLink>();
        clock = std::make_shared<TestClock>();
        transport = Transport::create(page, clock);
        transport->channels().observe(heard);
        page->finishLoading();
        MainLoop::drain();
    }
    // Waits at most two seconds and does not move the test clock. A task that pauses on that clock
    // must instead be started with startTask and stepped with clock->advance, as the busy
    // clipboard test does.
    template <typename T>
    std::shared_ptr<TaskOutcome<T>> finish(Task<T> task) {
        auto outcome = startTask(std::move(task));
        outcome->waitFor(2s);
        return outcome;
    }
    // Reduces an outcome to one comparable string: "" for no error, "cancelled", a keyed error's
    // key, or the exception's message. The std::exception handler must stay last, because handlers
    // are tried in order and it would take the place of a more specific one derived from it.
    template <typename T>
    static std::string errorText(const TaskOutcome<T>& o) {
        try {
            if (o.error) std::rethrow_exception(o.error);
        } catch (const CancellationError&) {
            return "cancelled";
        } catch (const KeyedError& e) {
            return e.key();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // Reads the generation at the moment of the call, so the message belongs to the current
    // connection even after a reset. Tests that need another connection's message call page->emit
    // with a shifted generation.
    void emit(PeerMessage message, std::optional<std::string> screen = std::nullopt) {
        page->emit(transport->generation(), std::move(message), std::move(screen));
    }
    void grantEvent(const std::string& value, bool clipboard, bool definition, bool trackpad, bool three) {
        emit(peer::ControlGrant{value, clipboard, definition, trackpad, three});
    }
    std::shared_ptr<ScriptedLink> page;
    std::shared_ptr<TestClock> clock;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<HeardControl> heard = std::make_shared<HeardControl>();
};

TEST_F(TransportControlTest, ClipboardCallsNameTheirChannel) {
    const auto grant = Uuid::random();
    const auto first = transport->guest().newClipboardChannel(grant);
    // The grant is the same as for the first channel, so only the revision can make the two
    // unequal.
    const auto second = transport->guest().newClipboardChannel(grant);
    EXPECT_EQ(first.revision, 1);
    EXPECT_EQ(second.revision, 2);
    EXPECT_NE(first, second);
    const auto screen = Uuid::random();
    transport->setRegisteredScreenID(screen);
    // An empty reply text counts as success for these three methods; only an error reply makes a
    // call fail.
    for (const char* method : {"openClipboard", "sendClipboardFrame", "closeClipboard"})
        page->answers[method] = {Reply::ofValue("")};
    EXPECT_FALSE(finish(transport->guest().openClipboard(second, screen))->error);
    EXPECT_FALSE(finish(transport->guest().sendClipboardFrame("{\"x\":1}", second, screen))->error);
    EXPECT_FALSE(finish(transport->guest().closeClipboard(second, screen))->error);
    // Options are text, so revision 2 travels as "2". Opening and closing carry just these two
    // entries, and a frame adds its payload to them.
    const TransportPage::Options channel{{"grant", grant.string()}, {"revision", "2"}};
    auto withFrame = channel;
    withFrame["frame"] = "{\"x\":1}";
    // Stops the test before the indexing below if a call is absent. Three calls also show that
    // making a channel and registering a screen do not call the page.
    ASSERT_EQ(page->calls.size(), 3u);
    EXPECT_EQ(page->calls[0].options, channel);
    EXPECT_EQ(page->calls[1].options, withFrame);
    EXPECT_EQ(page->calls[2].options, channel);
    for (const auto& call : page->calls) EXPECT_EQ(call.scope, screen.string()) << call.method;

    // Opening passes a failure on; closing never fails.
    page->answers["openClipboard"] = {Reply::ofError("gone")};
    page->answers["closeClipboard"] = {Reply::ofError("gone")};
    EXPECT_EQ(errorText(*finish(transport->guest().openClipboard(second, screen))), "gone");
    EXPECT_FALSE(finish(transport->guest().closeClipboard(second, screen))->error);

    // Neither reset takes the revisions back: a later opening never repeats an earlier one.
    page->answers["createOffer"] = {Reply::ofValue("v=0")};
    // Two revisions were taken above, so the next is 3 only if both the new offer and the dropped
    // screen leave the counter alone.
    finish(transport->createOffer(std::nullopt, protocol::ScreenVideoPreference{}));
    transport->setRegisteredScreenID(std::nullopt);
    EXPECT_EQ(transport->guest().newClipboardChannel(grant).revision, 3);
}

TEST_F(TransportControlTest, ABusyClipboardFrameIsSentAgainUntilFifteenSeconds) {
    const auto channel = transport->guest().newClipboardChannel(Uuid::random());
    // One scripted conversation: the page's replies in order, the number of sends they should
    // cause, and the expected error text, "" meaning success. When the replies run out the last
    // one is repeated, which is how a single "busy" lasts for 1,001 calls.
    struct Row {
        std::vector<std::string> answers;
        std::size_t calls;
        const char* error;
    };
    const Row rows[] = {
        {{""}, 1, ""},
        {{"busy", "busy", "sent"}, 3, ""},
        {{"busy", "discarded"}, 2, ""},  // any other answer ends it
        {{"busy", "Busy"}, 2, ""},
        {{"busy"}, 1001, "screen.clipboard.failed"},  // once every 15 ms, from 0 to 15,000 ms
    };
    // The calls and replies are reset per row, but the clock runs on, so elapsed time is measured
    // from each row's own start.
    for (const auto& row : rows) {
        page->calls.clear();
        auto& answers = page->answers["sendClipboardFrame"];
        answers.clear();
        for (const auto& a : row.answers) answers.push_back(Reply::ofValue(a));
        const auto started = clock->continuousNow();
        auto send = startTask(transport->guest().sendClipboardFrame("f", channel));
        MainLoop::drain();
        // The clock has not moved since the start, so a second call here would mean a retry
        // without a pause.
        EXPECT_EQ(page->count("sendClipboardFrame"), 1u);  // no second try before the pause
        // Steps by exactly one pause and drains, so each step allows one retry. The 16 s bound
        // ends the loop if the send never finishes; the assertion after it then reports that.
        while (!send->done && clock->continuousNow() - started < 16s) {
            clock->advance(15ms);
            MainLoop::drain();
            // 14,985 ms is 999 steps of 15 ms, one step short of the limit. Only the row that
            // stays busy gets this far, and it must still be trying: its last call comes at 15,000
            // ms, making 1 + 1,000 calls.
            if (clock->continuousNow() - started == 14'985ms) {
                EXPECT_FALSE(send->done);
            }
        }
        ASSERT_TRUE(send->done);
        EXPECT_EQ(errorText(*send), row.error) << row.answers.front();
        EXPECT_EQ(page->count("sendClipboardFrame"), row.calls) << row.answers.back();
        // A retry must repeat the same grant, revision and frame, or the page would take it for
        // something else.
        for (const auto& c : page->calls) EXPECT_EQ(c.options, page->calls[0].options);
    }
    auto failed = startTask(transport->guest().sendClipboardFrame("f", channel));
    while (!failed->done) clock->advance(1s);
    // The script still holds the last row's "busy", so this send runs out of time too. It checks
    // the error's type, which errorText reduces to a key.
    EXPECT_TRUE(failed->failedWith<protocol::ScreenClipboardError>());

    // A page failure is passed on at once; a new connection or a cancelled send stops the retries.
    page->answers["sendClipboardFrame"] = {Reply::ofError("gone")};
    // finish does not advance the clock, so the task can end here only if the failure is not
    // followed by a pause.
    EXPECT_EQ(errorText(*finish(transport->guest().sendClipboardFrame("f", channel))), "gone");
    page->answers["sendClipboardFrame"] = {Reply::ofValue("busy")};
    auto replaced = startTask(transport->guest().sendClipboardFrame("f", channel));
    MainLoop::drain();
    // The send is waiting out its pause when the close starts. When the 15 ms have passed it must
    // notice the change and end as cancelled instead of sending on.
    auto closing = startTask(transport->close());
    clock->advance(15ms);
    MainLoop::drain();
    EXPECT_EQ(errorText(*replaced), "cancelled");
    auto cancelled = startTask(transport->guest().sendClipboardFrame("f", channel));
    MainLoop::drain();
    // The first try has already been made, so clearing here lets the zero below count retries
    // alone.
    page->calls.clear();
    cancelled->handle.cancel();
    clock->advance(15ms);
    MainLoop::drain();
    EXPECT_EQ(errorText(*cancelled), "cancelled");
    EXPECT_EQ(page->count("sendClipboardFrame"), 0u);
}

TEST_F(TransportControlTest, ControlGrantCallsAndTheirOptions) {
    page->answers["setGuestControlGrant"] = {Reply::ofValue("")};
    const auto grant = Uuid::random();
    // Flags are written as "1" or "0". No grant is sent as an empty "grant" entry, not left out.
    // Only the grant and directTrackpad follow the arguments; the clipboard, definitionInput and
    // threeFingerTrackpad entries are the same in all three rows.
    const std::tuple<std::optional<Uuid>, bool, TransportPage::Options> rows[] = {
        {grant, true, {{"grant", grant.string()}, {"directTrackpad", "1"}, {"clipboard", "1"}, {"definitionInput", "1"},
                       {"threeFingerTrackpad", "0"}}},
        {grant, false, {{"grant", grant.string()}, {"directTrackpad", "0"}, {"clipboard", "1"}, {"definitionInput", "1"},
                        {"threeFingerTrackpad", "0"}}},
        {std::nullopt, false, {{"grant", ""}, {"directTrackpad", "0"}, {"clipboard", "1"}, {"definitionInput", "1"},
                               {"threeFingerTrackpad", "0"}}},
    };
    for (const auto& [given, trackpad, options] : rows) {
        EXPECT_FALSE(finish(transport->guest().setGuestControlGrant(given, std::nullopt, trackpad))->error);
        EXPECT_EQ(page->calls.back().options, options);
        // No screen was given, so the call must go without a scope, not with an empty one.
        EXPECT_EQ(page->calls.back().scope, std::nullopt);
    }
    page->answers["setGuestControlGrant"] = {Reply::ofError("gone")};
    EXPECT_EQ(errorText(*finish(transport->guest().setGuestControlGrant(grant, std::nullopt, false))), "gone");

    // Closing the channel never fails, and needs a ready page.
    page->answers["closeGuestControlChannel"] = {Reply::ofError("gone")};
    EXPECT_FALSE(finish(transport->guest().closeGuestControlChannel(grant))->error);
    EXPECT_EQ(page->calls.back().options, (TransportPage::Options{{"grant", grant.string()}}));
    EXPECT_FALSE(finish(transport->guest().closeGuestControlChannel(std::nullopt))->error);
    // Unlike setGuestControlGrant, which sends an empty "grant", closing without a grant leaves
    // the entry out altogether.
    EXPECT_TRUE(page->calls.back().options.empty());
    // This link never gets finishLoading, so its page is not ready. Closing must still end without
    // an error.
    auto fresh = Transport::create(std::make_shared<ScriptedLink>(), clock);
    EXPECT_FALSE(finish(fresh->guest().closeGuestControlChannel(grant))->error);
}

TEST_F(TransportControlTest, CursorPositionsAreScaledAndOnlyAnAcceptedOneCounts) {
    page->answers["sendGuestCursorPosition"] = {Reply::ofValue("accepted")};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Coordinates run from 0 to 1 inclusive and are scaled by 65,535 and rounded: 0.5 gives
    // 32,767.5, sent as 32768, and 1 gives 65535. A null text marks a point that must be refused.
    // The NaN row matters because every ordered comparison with NaN is false, so a test for "below
    // 0 or above 1" alone would let it through.
    const std::tuple<std::optional<CursorPosition>, const char*, bool> rows[] = {
        {CursorPosition{0.5, 0.5}, "32768,32768", true},
        {std::nullopt, "hidden", true},
        {CursorPosition{0, 1}, "0,65535", true},
        {CursorPosition{1.2, 0.3}, nullptr, false},
        {CursorPosition{0.3, -0.01}, nullptr, false},
        {CursorPosition{nan, 0.5}, nullptr, false},
    };
    for (const auto& [position, text, accepted] : rows) {
        // Taken before the send, so a refused point can be shown to have added no call.
        const auto calls = page->calls.size();
        const auto outcome = finish(transport->guest().sendGuestCursorPosition(position));
        ASSERT_FALSE(outcome->error);
        // A point off the display is an ordinary false result, not an error, which is why the
        // error check above applies to all rows.
        EXPECT_EQ(*outcome->value, accepted);
        if (!text) {
            EXPECT_EQ(page->calls.size(), calls) << "no call for a point off the display";
            continue;
        }
        EXPECT_EQ(page->calls.back().options, (TransportPage::Options{{"position", text}}));
    }
    // A reply other than "accepted" gives false, even for a position that is valid to send.
    page->answers["sendGuestCursorPosition"] = {Reply::ofValue("discarded")};
    EXPECT_FALSE(*finish(transport->guest().sendGuestCursorPosition(std::nullopt))->value);
}

TEST_F(TransportControlTest, TheCursorEventsAreCheckedBeforeTheyAreHeard) {
    // Only the first two are heard: "65535,0" divides back to 1 and 0, and "hidden" gives no
    // position. The others have a third field, no x, a value over 65,535, a stray letter, or
    // nothing at all, and are dropped without a callback.
    for (const auto* value : {"65535,0", "hidden", "1,2,3", ",5", "65536,0", "00001x,2", ""})
        emit(peer::CursorPosition{value});
    // The words must match exactly, so "Local" with a capital is dropped like the empty one.
    for (const auto* value : {"local", "embedded", "Local", ""}) emit(peer::CursorModeRequested{value});
    MainLoop::drain();
    EXPECT_EQ(heard->take(), (std::vector<std::string>{"cursor 1.000000 0.000000", "cursor hidden", "cursor local",
                                                       "cursor embedded"}));
}

TEST_F(TransportControlTest, TheControlGrantEventSetsWhatEachGrantAllows) {
    const auto grant = Uuid::random();
    const auto other = Uuid::random();
    // The sets hold the finger counts allowed on the trackpad. Four fingers need the trackpad
    // flag, and three need the three-finger flag as well: the third row has only the latter and
    // gets none.
    const std::set<int> none, four{4}, both{3, 4};
    // The value and the first four flags go into the event; the remaining fields are what the
    // transport should hold afterwards.
    struct Row {
        std::string value;
        bool clipboard, definition, trackpad, three;
        bool clipboardHeld, definitionHeld;
        std::set<int> contacts;
    };
    const Row rows[] = {
        {grant.string(), true, true, true, true, true, true, both},
        {grant.string(), true, false, true, false, true, false, four},
        {grant.string(), false, true, false, true, false, true, none},
        {"not a grant", true, true, true, true, false, false, none},  // withdrawn: everything cleared
        {"", true, true, true, false, false, false, none},
    };
    for (const auto& r : rows) {
        // The grant is the same in the first three rows, and each event replaces what the one
        // before allowed. The second row must therefore lose the definition input that the first
        // one gave.
        grantEvent(r.value, r.clipboard, r.definition, r.trackpad, r.three);
        EXPECT_EQ(transport->guest().clipboardGrant().has_value(), r.clipboardHeld) << r.value;
        EXPECT_EQ(transport->guest().definitionInputGrant().has_value(), r.definitionHeld) << r.value;
        EXPECT_EQ(transport->guest().directTrackpadContacts(grant), r.contacts) << r.value;
        // Contacts belong to the grant they came with, so a different grant, or none, gets an
        // empty set even while this one allows both.
        EXPECT_EQ(transport->guest().directTrackpadContacts(other), none);
        EXPECT_EQ(transport->guest().directTrackpadContacts(std::nullopt), none);
        if (r.clipboardHeld) {
            EXPECT_EQ(transport->guest().clipboardGrant(), grant);
        }
    }
    // A repeated grant is reported again, so three events for one grant give three lines. A value
    // that is not a UUID is reported as a withdrawal, not dropped.
    const auto g = "grant " + grant.string();
    EXPECT_EQ(heard->take(), (std::vector<std::string>{g, g, g, "grant none", "grant none"}));
}

TEST_F(TransportControlTest, ResetsClearTheInputGrantsButKeepTheClipboardGrant) {
    const auto grant = Uuid::random();
    page->answers["createOffer"] = {Reply::ofValue("v=0")};
    page->answers["close"] = {Reply::ofValue("")};
    // The resets run in this order on one transport, so the later ones start from the state the
    // earlier ones left, with a screen already registered.
    const std::vector<std::pair<const char*, std::function<void()>>> resets = {
        {"registered screen",
         [&] {
             // Always makes a real change of screen: nothing is registered when this runs, so it
             // registers a random one.
             transport->setRegisteredScreenID(transport->registeredScreenID() ? std::nullopt
                                                                              : std::optional(Uuid::random()));
         }},
        {"offer", [&] { finish(transport->createOffer(std::nullopt, protocol::ScreenVideoPreference{})); }},
        {"close", [&] { finish(transport->close()); }},
    };
    for (const auto& [name, reset] : resets) {
        // Given anew in each round, because the previous reset has cleared the input part. The
        // assertion that follows proves there is something to clear.
        grantEvent(grant.string(), true, true, true, true);
        ASSERT_EQ(transport->guest().directTrackpadContacts(grant), (std::set<int>{3, 4}));
        reset();
        EXPECT_FALSE(transport->guest().definitionInputGrant()) << name;
        EXPECT_TRUE(transport->guest().directTrackpadContacts(grant).empty()) << name;
        EXPECT_EQ(transport->guest().clipboardGrant(), grant) << name;
    }
}

TEST_F(TransportControlTest, KeysThatDefineHeldStateAreWithheldWithoutTheDefinitionInputGrant) {
    page->answers["sendGuestInput"] = {Reply::ofValue("sent")};
    const auto grant = Uuid::random();
    // Insert, the modifier keys pressed on their own, and holding frames. A holding frame is
    // withheld even when it names no keys, so the rule goes by the kind of frame and not by its
    // content.
    const std::vector<GuestInputFrame> withheld = {
        GuestInputFrame::pressed(Key::insert),
        GuestInputFrame::pressed(Key::shiftLeft),
        GuestInputFrame::pressed(Key::shiftRight),
        GuestInputFrame::pressed(Key::controlLeft),
        GuestInputFrame::pressed(Key::controlRight),
        GuestInputFrame::pressed(Key::altLeft),
        GuestInputFrame::pressed(Key::altRight),
        GuestInputFrame::pressed(Key::metaLeft),
        GuestInputFrame::pressed(Key::metaRight, {GuestInputFrame::Modifier::shift}),
        GuestInputFrame::holding({{Key::a}, {}}),
        GuestInputFrame::holding({}),
    };
    // These need no definition-input grant. A modifier attached to an ordinary key passes, and so
    // does holdingModifiers, although it also describes held modifiers.
    const std::vector<GuestInputFrame> passing = {
        GuestInputFrame::pressed(Key::a),
        GuestInputFrame::pressed(Key::returnKey, {GuestInputFrame::Modifier::command}),
        GuestInputFrame::pressed(Key::upArrow),
        GuestInputFrame::holdingModifiers({GuestInputFrame::Modifier::shift}),
        GuestInputFrame::pointer(GuestInputFrame::Kind::click, 0.5, 0.5),
        GuestInputFrame::typed("hello"),
    };
    // No definition-input grant, then one for another grant, then the frame's own.
    const std::vector<std::optional<std::string>> definitions = {std::nullopt, Uuid::random().string(), grant.string()};
    // The case without any grant must come first: a grant event stays in force for later rounds,
    // and nothing in the loop withdraws it.
    for (const auto& definition : definitions) {
        if (definition) grantEvent(*definition, false, true, false, false);
        // An empty optional is unequal to any string, so the first round counts as not the frame's
        // own grant.
        const bool own = definition == grant.string();
        for (const auto& frame : withheld) {
            page->calls.clear();
            auto sent = finish(transport->guest().sendGuestInput(frame, grant));
            // Holding a definition-input grant is not enough; it must equal the grant the frame is
            // sent with. A withheld frame comes back as discarded, without an error and without a
            // page call.
            EXPECT_EQ(sent->value, own ? Delivery::sent : Delivery::discarded) << frame.encoded();
            EXPECT_EQ(page->count("sendGuestInput"), own ? 1u : 0u) << frame.encoded();
        }
        for (const auto& frame : passing) {
            page->calls.clear();
            EXPECT_EQ(finish(transport->guest().sendGuestInput(frame, grant))->value, Delivery::sent)
                << frame.encoded();
            ASSERT_EQ(page->count("sendGuestInput"), 1u);
            EXPECT_EQ(page->calls[0].options,
                      (TransportPage::Options{{"grant", grant.string()}, {"input", frame.encoded()}}));
        }
    }
}

TEST_F(TransportControlTest, InputFramesAreCheckedAndCarryTheirAnswers) {
    const auto grant = Uuid::random();
    // The reply word becomes the result, and an unknown or empty word counts as discarded. Busy is
    // handed back to the caller after one call, unlike clipboard frames, which are retried.
    const std::pair<const char*, Delivery> answers[] = {{"sent", Delivery::sent},
                                                        {"busy", Delivery::busy},
                                                        {"discarded", Delivery::discarded},
                                                        {"", Delivery::discarded}};
    for (const auto& [word, delivery] : answers) {
        page->answers["sendGuestInput"] = {Reply::ofValue(word)};
        EXPECT_EQ(finish(transport->guest().sendGuestInput(GuestInputFrame::pressed(Key::a), grant))->value, delivery)
            << word;
    }
    page->answers["sendGuestInput"] = {Reply::ofError("gone")};
    EXPECT_EQ(errorText(*finish(transport->guest().sendGuestInput(GuestInputFrame::pressed(Key::a), grant))), "gone");

    // Invalid frames never reach the page; the largest valid ones stay within 1,024 bytes and go.
    page->answers["sendGuestInput"] = {Reply::ofValue("sent")};
    page->calls.clear();
    // The three frames break one rule each: x beyond 1, 257 characters where 256 is the most, and
    // a line break in typed text.
    for (const auto& frame : {GuestInputFrame::pointer(GuestInputFrame::Kind::click, 1.5, 0),
                              GuestInputFrame::typed(std::string(257, 'a')), GuestInputFrame::typed("a\nb")})
        EXPECT_EQ(errorText(*finish(transport->guest().sendGuestInput(frame, grant))),
                  localized("control.input.invalid"));
    EXPECT_EQ(page->count("sendGuestInput"), 0u);
    // A quote or backslash takes two bytes once escaped in JSON, so 256 of them make 512 bytes of
    // text before the surrounding syntax. This checks that the character limit and the byte limit
    // agree.
    for (const auto& frame :
         {GuestInputFrame::typed(std::string(256, '"')), GuestInputFrame::typed(std::string(256, '\\'))}) {
        ASSERT_LE(frame.encoded().size(), GuestInputFrame::maximumBytes);
        EXPECT_EQ(finish(transport->guest().sendGuestInput(frame, grant))->value, Delivery::sent);
    }

    // A desktop action also goes as its control-arrow shortcut, for hosts that know only keys.
    using A = protocol::ScreenSystemAction;
    // Pairs an action with the arrow key that, together with control, is its shortcut.
    const std::pair<A, Key> actions[] = {
        {A::missionControl, Key::upArrow}, {A::previousDesktop, Key::leftArrow}, {A::nextDesktop, Key::rightArrow}};
    const auto screen = Uuid::random();
    transport->setRegisteredScreenID(screen);
    for (const auto& [action, key] : actions) {
        EXPECT_EQ(finish(transport->guest().sendGuestInput(GuestInputFrame::system(action), grant, screen))->value,
                  Delivery::sent);
        const auto& options = page->calls.back().options;
        EXPECT_EQ(options.at("input"), GuestInputFrame::system(action).encoded());
        // Decoded before comparing, so the check is on the frame's meaning and not on its exact
        // JSON spelling.
        EXPECT_EQ(GuestInputFrame::decode(options.at("legacyInput")),
                  GuestInputFrame::pressed(key, {GuestInputFrame::Modifier::control}));
        EXPECT_EQ(page->calls.back().scope, screen.string());
    }
    // The calls were last cleared before the invalid frames, which made none, so the first entry
    // is a typed frame. Only desktop actions carry the extra entry.
    EXPECT_FALSE(page->calls.front().options.contains("legacyInput"));
}

TEST_F(TransportControlTest, ReceivedInputIsDecodedOrDropped) {
    const auto grant = Uuid::random();
    const auto click = GuestInputFrame::pointer(GuestInputFrame::Kind::click, 0.5, 0.5);
    // The envelope holds the input as a JSON string inside JSON, so the input can be malformed
    // while the envelope around it is sound.
    const auto envelope = [&](std::string input) { return protocol::InputEnvelope{grant, std::move(input)}.encoded(); };
    // Trailing spaces are legal JSON and leave the click unchanged, which brings the frame to
    // exactly 1,024 bytes. One more space makes it 1,025.
    const std::string padded =
        click.encoded() + std::string(GuestInputFrame::maximumBytes - click.encoded().size(), ' ');
    // The flag says whether the observer hears it. The refused rows fail at different stages:
    // size, a coordinate out of range, input that is not JSON, a missing grant, a grant that is
    // not a UUID, and values that are no envelope at all.
    const std::pair<std::string, bool> rows[] = {
        {envelope(click.encoded()), true},
        {envelope(padded), true},
        {envelope(padded + " "), false},  // the frame over 1,024 bytes
        {R"({"grant":")" + grant.string() + R"(","input":")" + std::string(3100, ' ') + R"({}"})", false},
        {envelope(R"({"click":{"x":2,"y":0.5}})"), false},
        {envelope("not json"), false},
        {R"({"input":"{\"wakeDisplay\":{}}"})", false},
        {R"({"grant":"x","input":"{\"wakeDisplay\":{}}"})", false},
        {"[]", false},
        {"", false},
    };
    for (const auto& [value, delivered] : rows) {
        emit(peer::Input{value});
        // The value is cut to 80 characters in the failure message, since one row is over 3,000
        // characters long.
        EXPECT_EQ(heard->take().size(), delivered ? 1u : 0u) << value.substr(0, 80);
    }
    emit(peer::Input{envelope(GuestInputFrame::wake().encoded())});
    EXPECT_EQ(heard->take(), (std::vector<std::string>{"input " + grant.string() + R"( {"wakeDisplay":{}})"}));
    // The same click was delivered above, so only the wrong generation, and on the next line a
    // screen that is not registered, can be what stops it.
    page->emit(transport->generation() + 1, peer::Input{envelope(click.encoded())});
    emit(peer::Input{envelope(click.encoded())}, Uuid::random().string());
    EXPECT_TRUE(heard->take().empty());
}

TEST_F(TransportControlTest, ClipboardAndControlEventsAreCheckedBeforeTheyAreHeard) {
    const auto grant = Uuid::random();
    const std::string g = grant.string();
    using Screen = std::optional<std::string>;
    // Declares the return type so that the frame becomes the PeerMessage variant the tables
    // expect. Its arguments are the revision and the grant; the payload is fixed to "v".
    const auto frame = [&](std::int64_t revision, std::string grantText) -> PeerMessage {
        return peer::ClipboardFrame{"v", std::move(grantText), revision};
    };
    // With no screen registered, a clipboard event must carry an empty screen text. An absent one
    // is refused, as is another screen's ID. Revisions start at 1, so 0 is refused, and the grant
    // must be a UUID.
    const std::vector<std::pair<PeerMessage, Screen>> dropped = {
        {frame(1, g), std::nullopt},  // no screen session named
        {frame(0, g), ""},
        {peer::ClipboardOpened{"nonsense", 1}, ""},
        {peer::ClipboardClosed{g, 1}, Uuid::random().string()},
        {peer::InputInterrupted{"nonsense"}, std::nullopt},
        {peer::ControlGrant{g}, Uuid::random().string()},
    };
    for (const auto& [message, screen] : dropped) emit(message, screen);
    // The channel's state is tied to a generation as well, so an opening from the previous
    // connection must not report control as available.
    page->emitChannel(transport->generation() - 1, platform::webrtc::guestLabel, true);
    EXPECT_TRUE(heard->take().empty());

    for (const auto& message : std::vector<PeerMessage>{peer::ClipboardOpened{g, 4}, frame(4, g), peer::ClipboardClosed{g, 4}})
        emit(message, "");
    page->emitChannel(transport->generation(), platform::webrtc::guestLabel, true);
    page->emitChannel(transport->generation(), platform::webrtc::guestLabel, false);
    // Goes without a screen and is heard, while a clipboard frame sent that way was dropped above.
    emit(peer::InputInterrupted{g});
    EXPECT_EQ(heard->take(),
              (std::vector<std::string>{"clipboard opened 4", "clipboard frame 4 v", "clipboard closed 4", "available",
                                        "unavailable", "interrupted " + g}));
    // Compares the whole channel, which shows that the grant text was parsed into the channel; the
    // recorded lines show only the revision.
    EXPECT_EQ(heard->channels.back(), (ClipboardChannel{grant, 4}));
    EXPECT_FALSE(transport->guest().controlAvailable());

    // With a registered session, clipboard events must name it.
    const auto screen = Uuid::random();
    transport->setRegisteredScreenID(screen);
    // The empty screen was accepted while nothing was registered and is now refused, so one line
    // is expected from the two frames.
    emit(frame(5, g), "");
    emit(frame(5, g), screen.string());
    EXPECT_EQ(heard->take(), (std::vector<std::string>{"clipboard frame 5 v"}));
}

TEST_F(TransportControlTest, ScreenAvailabilitySleepAndManualConfirmationAreHeard) {
    // voidsVideo says whether the event must change the video revision.
    struct Case {
        const char* name;
        PeerMessage message;
        std::vector<std::string> heard;
        bool voidsVideo;
    };
    // Only "1" and "0" are understood; "true" and the empty text are dropped. The screen going
    // away and the display falling asleep change the video revision, while their opposites leave
    // it alone.
    const std::vector<Case> cases = {
        {"available", peer::ScreenAvailable{"1"}, {"screen available"}, false},
        {"unavailable", peer::ScreenAvailable{"0"}, {"screen unavailable"}, true},
        {"available as a word", peer::ScreenAvailable{"true"}, {}, false},
        {"available empty", peer::ScreenAvailable{""}, {}, false},
        {"asleep", peer::DisplayAsleep{"1"}, {"asleep"}, true},
        {"awake", peer::DisplayAsleep{"0"}, {"awake"}, false},
        {"asleep empty", peer::DisplayAsleep{""}, {}, false},
        {"confirmed", peer::ManualPeerConfirmed{}, {"peer confirmed"}, false},
    };
    for (const auto& c : cases) {
        // Read anew for each case, because earlier cases may already have changed it.
        const auto revision = transport->video().videoRevision();
        emit(c.message);
        EXPECT_EQ(heard->take(), c.heard) << c.name;
        EXPECT_EQ(transport->video().videoRevision() != revision, c.voidsVideo) << c.name;
    }
    page->emit(transport->generation() - 1, peer::ManualPeerConfirmed{});
    emit(peer::DisplayAsleep{"1"}, Uuid::random().string());
    EXPECT_TRUE(heard->take().empty()) << "an old connection's or another screen's events";

    for (const auto* method : {"setGuestScreenAvailable", "setGuestDisplayAsleep", "confirmManualGuestPeer"})
        page->answers[method] = {Reply::ofValue("")};
    finish(transport->guest().setGuestScreenAvailable(false));
    finish(transport->guest().setGuestDisplayAsleep(true));
    finish(transport->guest().confirmManualGuestPeer());
    // Guards the indexing from the end, which would run past the front of a shorter list.
    ASSERT_GE(page->calls.size(), 3u);
    // A reference, not a copy, so calls.back() further down sees the call made after this line.
    const auto& calls = page->calls;
    EXPECT_EQ(calls[calls.size() - 3].method, "setGuestScreenAvailable");
    EXPECT_EQ(calls[calls.size() - 3].options, (TransportPage::Options{{"available", "0"}}));
    EXPECT_EQ(calls[calls.size() - 2].method, "setGuestDisplayAsleep");
    EXPECT_EQ(calls[calls.size() - 2].options, (TransportPage::Options{{"asleep", "1"}}));
    EXPECT_EQ(calls.back().method, "confirmManualGuestPeer");
    EXPECT_TRUE(calls.back().options.empty());

    page->answers["releaseManualGuestCandidates"] = {Reply::ofValue("")};
    finish(transport->guest().releaseManualGuestCandidates());
    EXPECT_EQ(calls.back().method, "releaseManualGuestCandidates");
    EXPECT_TRUE(calls.back().options.empty());
}

}  // namespace
}  // namespace vexa::transport
