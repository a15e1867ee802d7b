/*
 * Pins the remote input format down with tables of rows, each pairing a frame, a JSON text or a
 * name with the result it must give. The tests follow a frame's path: encoding and reading back,
 * the size limit, validity, merging into a queue, and the envelope that carries it. Rows share
 * small builders such as `contacts`, and a failing row prints its own text or values. The last
 * tests cover the answer words for a sent frame and the clipboard failure names, which depend on
 * nothing above them.
 */
#include "protocol/guest_input_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/wire.h"
#include "protocol/screen_clipboard.h"

namespace vexa::protocol {
namespace {

using Frame = GuestInputFrame;
using Kind = Frame::Kind;
using Key = Frame::Key;
using Mod = Frame::Modifier;
using Phase = TrackpadContactFrame::Phase;

// Puts every contact at the same point, (0.25, 0.75), so the rows built from it differ just in
// phase, ids and id order. Both numbers are exact in binary and come back from JSON unchanged.
TrackpadContactFrame contacts(Phase phase, std::vector<int> ids) {
    TrackpadContactFrame frame{phase, {}};
    for (int id : ids) frame.contacts.push_back({std::uint8_t(id), 0.25, 0.75});
    return frame;
}

// Each row is checked three ways: the frame is valid, its encoding equals the expected JSON, and
// that JSON decodes to the same frame.
TEST(GuestInputFrame, EveryCaseSurvivesItsJSONAndHasItsWireShape) {
    const std::pair<Frame, const char*> rows[] = {
        {Frame::wake(), R"({"wakeDisplay":{}})"},
        {Frame::pointer(Kind::movePointer, 0.5, 0.5), R"({"movePointer":{"x":0.5,"y":0.5}})"},
        {Frame::holdingModifiers({Mod::shift, Mod::command}), R"({"heldModifiers":{"_0":["shift","command"]}})"},
        {Frame::holding({{Key::a, Key::leftArrow}, {Frame::MouseButton::primary}}),
         R"({"heldControls":{"_0":{"keys":["a","leftArrow"],"mouse":["primary"]}}})"},
        {Frame::modifiedPress(Frame::PointerPress::middleClick, 0, 1, {Mod::option}),
         R"({"modifiedPointer":{"_0":"middleClick","modifiers":["option"],"x":0,"y":1}})"},
        {Frame::scrolled(0.5, 0.5, 0, -12), R"({"scroll":{"deltaX":0,"deltaY":-12,"x":0.5,"y":0.5}})"},
        {Frame::typed("héllo"), R"({"text":{"_0":"héllo"}})"},
        {Frame::pressed(Key::q, {Mod::command}), R"({"key":{"_0":"q","modifiers":["command"]}})"},
        {Frame::pressed(Key::f5), R"({"key":{"_0":"F5","modifiers":[]}})"},
        {Frame::system(ScreenSystemAction::nextDesktop), R"({"systemAction":{"_0":"nextDesktop"}})"},
        {Frame::touch(contacts(Phase::moved, {0, 1, 2})),
         R"({"trackpad":{"_0":{"contacts":[{"id":0,"x":0.25,"y":0.75},{"id":1,"x":0.25,"y":0.75},)"
         R"({"id":2,"x":0.25,"y":0.75}],"phase":"moved"}}})"},
    };
    for (const auto& [frame, json] : rows) {
        EXPECT_TRUE(frame.isValid()) << json;
        // Both sides are parsed before they are compared, so the row fixes the JSON's content and
        // not its exact text.
        EXPECT_EQ(wire::parse(frame.encoded()), wire::parse(json)) << json;
        EXPECT_EQ(Frame::decode(json), frame) << json;
    }
    // The pointer cases missing from the table share the shape of `movePointer`. Neither 0.1 nor
    // 0.9 is exact in binary and frames compare with plain `==`, so the encoder has to write
    // enough digits to restore the same double.
    for (auto kind :
         {Kind::click, Kind::doubleClick, Kind::secondaryClick, Kind::beginDrag, Kind::moveDrag, Kind::endDrag}) {
        const auto frame = Frame::pointer(kind, 0.1, 0.9);
        EXPECT_EQ(Frame::decode(frame.encoded()), frame) << frame.encoded();
    }
}

// Digits, function keys and punctuation travel under their own spelling, so the case names "zero"
// and "f12" must not be found. Matching is case-sensitive: "A" is no key although "a" is.
TEST(GuestInputFrame, KeyWireNamesAreExact) {
    const std::pair<const char*, std::optional<Key>> rows[] = {
        {"0", Key::zero},
        {"9", Key::nine},
        {"F12", Key::f12},
        {"\\", Key::backslash},
        {"`", Key::grave},
        {"delete", Key::deleteKey},
        {"returnKey", Key::returnKey},
        {"keypad0", Key::keypad0},
        {"zero", std::nullopt},
        {"f12", std::nullopt},
        {"ReturnKey", std::nullopt},
        {"A", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, key] : rows) EXPECT_EQ(keyFromWireName(name), key) << name;
    // The loop relies on `Key` running without gaps from 0 to `f20`; a key added after `f20` would
    // go unchecked until the bound moves. The round trip also shows that no two keys share a name,
    // since a shared name could lead back to just one of them.
    for (int i = 0; i <= int(Key::f20); ++i) EXPECT_EQ(keyFromWireName(wireName(Key(i))), Key(i)) << i;
}

// Unknown members are ignored both beside the case and inside it, while two known cases in one
// object are refused because the event would be ambiguous. Missing fields are not filled with
// defaults: a key without "modifiers" fails, and one with an empty list passes.
TEST(GuestInputFrame, DecodingRejectsAnythingOutsideTheFormat) {
    const std::pair<const char*, bool> rows[] = {
        {R"({"click":{"x":0.5,"y":0.5},"extra":1})", true},
        {R"({"click":{"x":0.5,"y":0.5,"extra":1}})", true},
        {R"({"click":{"x":1,"y":0}})", true},
        {R"({"click":{"x":0.5,"y":0.5},"movePointer":{"x":0.5,"y":0.5}})", false},
        {R"({})", false},
        {R"([])", false},
        {R"()", false},
        {R"({"click":)", false},
        {R"({"click":{"x":0.5}})", false},
        {R"({"click":{"x":"0.5","y":0.5}})", false},
        {R"({"click":{"x":null,"y":0.5}})", false},
        {R"({"click":[0.5,0.5]})", false},
        {R"({"click":{"x":2,"y":0.5}})", false},  // parses, but not valid
        {R"({"wakeDisplay":{"anything":1}})", true},
        {R"({"wakeDisplay":null})", false},
        {R"({"wakeDisplay":3})", false},
        {R"({"key":{"_0":"a"}})", false},
        {R"({"key":{"_0":"a","modifiers":[]}})", true},
        {R"({"key":{"_0":"a","modifiers":["Shift"]}})", false},
        {R"({"key":{"_0":"zero","modifiers":[]}})", false},
        {R"({"key":{"_0":"a","modifiers":["shift","shift"]}})", false},
        {R"({"systemAction":{"_0":"mission"}})", false},
        {R"({"text":{"_0":5}})", false},
        {R"({"trackpad":{"_0":{"phase":"ended","contacts":[]}}})", true},
        {R"({"trackpad":{"_0":{"phase":"ended"}}})", false},
    };
    for (const auto& [json, decodes] : rows) EXPECT_EQ(Frame::decode(json).has_value(), decodes) << json;
    // A contact id outside 0...255 or not whole fails the reading itself, before any validity check.
    for (const char* id : {"256", "-1", "1.5", "\"0\""}) {
        const std::string json =
            std::string(R"({"trackpad":{"_0":{"phase":"ended","contacts":[{"id":)") + id + R"(,"x":0,"y":0}]}}})";
        // Uses `parse` because an ended frame that lists a contact is invalid anyway; `decode`
        // would refuse it whatever the id, and the row would prove nothing about ids.
        EXPECT_FALSE(Frame::parse(json)) << json;
    }
    // The largest id that fits the 8-bit field is still read, although `isValid` would refuse this
    // frame.
    EXPECT_TRUE(Frame::parse(R"({"trackpad":{"_0":{"phase":"ended","contacts":[{"id":255,"x":0,"y":0}]}}})"));
}

TEST(GuestInputFrame, TheSizeLimitIsCheckedBeforeParsing) {
    const std::string click = R"({"click":{"x":0.5,"y":0.5}})";
    // Pads with spaces, which JSON permits after the value, so the content stays good and the
    // length alone changes. The click takes 27 bytes, which leaves 997 spaces.
    const std::string fits = click + std::string(Frame::maximumBytes - click.size(), ' ');
    ASSERT_EQ(fits.size(), 1024u);
    EXPECT_TRUE(Frame::decode(fits));
    EXPECT_FALSE(Frame::decode(fits + " "));  // 1,025 bytes
}

// Every row passes through `isValid` directly, without JSON, so values that JSON cannot express,
// such as NaN and infinity, can be tested too.
TEST(GuestInputFrame, Validity) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Key> sixteen;
    // Collects the keys `a` to `p`. `z` is not among them, so the seventeen-key list below fails
    // for its count and not for a repeated key.
    for (int i = 0; i < 16; ++i) sixteen.push_back(Key(int(Key::a) + i));
    auto seventeen = sixteen;
    seventeen.push_back(Key::z);
    // Bounds are inclusive: coordinates 0 and 1 pass, as do scroll deltas of 120 and -120, while
    // 120.5 or a scroll by nothing fails. Text is measured in UTF-8 bytes, not characters. Contact
    // ids may come in any order, so 2, 0, 1 is good, but 0, 1, 3 leaves a gap.
    const std::pair<Frame, bool> rows[] = {
        {Frame::pointer(Kind::click, 0, 1), true},
        {Frame::pointer(Kind::click, -0.01, 0.5), false},
        {Frame::pointer(Kind::endDrag, 0.5, nan), false},
        {Frame::pointer(Kind::moveDrag, inf, 0.5), false},
        {Frame::scrolled(0.5, 0.5, 120, -120), true},
        {Frame::scrolled(0.5, 0.5, 120.5, 0), false},
        {Frame::scrolled(0.5, 0.5, 0, 0), false},
        {Frame::scrolled(0.5, 0.5, nan, 1), false},
        {Frame::typed(std::string(256, 'a')), true},
        {Frame::typed(std::string(255, 'a') + "é"), false},  // 257 bytes
        {Frame::typed(""), false},
        {Frame::typed("a\tb"), false},
        {Frame::typed("a\u0085b"), false},
        {Frame::typed("a\u2028b"), false},
        {Frame::typed("a\u2029b"), false},
        {Frame::typed("a b"), true},
        {Frame::typed("\xff"), false},
        {Frame::pressed(Key::a, {Mod::shift, Mod::control, Mod::option, Mod::command}), true},
        {Frame::pressed(Key::a, {Mod::shift, Mod::control, Mod::option, Mod::command, Mod::shift}), false},
        {Frame::pressed(Key::a, {Mod::shift, Mod::shift}), false},
        {Frame::holdingModifiers({}), true},
        {Frame::holding({sixteen, {Frame::MouseButton::primary, Frame::MouseButton::secondary}}), true},
        {Frame::holding({seventeen, {}}), false},
        {Frame::holding({{Key::a, Key::a}, {}}), false},
        {Frame::holding({{}, {Frame::MouseButton::primary, Frame::MouseButton::primary}}), false},
        {Frame::modifiedPress(Frame::PointerPress::backClick, 0.5, 1.5, {}), false},
        {Frame::touch(contacts(Phase::began, {2, 0, 1})), true},
        {Frame::touch(contacts(Phase::moved, {0, 1, 2, 3})), true},
        {Frame::touch(contacts(Phase::moved, {0, 1, 3})), false},
        {Frame::touch(contacts(Phase::moved, {0, 0, 1})), false},
        {Frame::touch(contacts(Phase::moved, {0, 1})), false},
        {Frame::touch(contacts(Phase::ended, {})), true},
        {Frame::touch(contacts(Phase::cancelled, {0, 1, 2})), false},
    };
    for (const auto& [frame, valid] : rows) EXPECT_EQ(frame.isValid(), valid) << frame.encoded();
    auto outside = contacts(Phase::moved, {0, 1, 2});
    // The count and ids stay correct, so the coordinate alone can fail the frame. NaN compares
    // false with everything, which means a check written as "below 0 or above 1" would let it
    // through.
    outside.contacts[1].x = nan;
    EXPECT_FALSE(Frame::touch(outside).isValid());
}

// The table samples fixed codes from different parts of the keyboard; the loop after it covers the
// whole enum for consistency between the two directions.
TEST(GuestInputFrame, MacKeyCodesOfTheViewersKeyboard) {
    const std::pair<Key, int> rows[] = {
        {Key::a, 0},        {Key::s, 1},       {Key::z, 6},         {Key::zero, 29},        {Key::one, 18},
        {Key::grave, 50},   {Key::isoSection, 10}, {Key::jisEisu, 102}, {Key::jisKana, 104}, {Key::keypad0, 82},
        {Key::keypadEnter, 76}, {Key::f1, 122}, {Key::f13, 105},    {Key::f20, 90},         {Key::deleteKey, 117},
        {Key::insert, 114}, {Key::metaLeft, 55}, {Key::upArrow, 126}, {Key::jisYen, 93},    {Key::keypad9, 92},
    };
    for (const auto& [key, code] : rows) EXPECT_EQ(macKeyCode(key), code) << wireName(key);
    // Every key but the modifier keys comes back from its code, and no two share one.
    for (int i = 0; i <= int(Key::f20); ++i) {
        const auto key = Key(i);
        // This range test depends on the eight modifier keys standing together in `Key`, from
        // `shiftLeft` to `metaRight`. Moving one out of that run, or another key into it, would
        // make the expectation wrong.
        const bool modifierKey = key >= Key::shiftLeft && key <= Key::metaRight;
        EXPECT_EQ(keyFromMacKeyCode(macKeyCode(key)), modifierKey ? std::nullopt : std::optional(key)) << wireName(key);
    }
    // 56 is the macOS code of the left shift key, so it is a known code that still finds nothing;
    // 200 belongs to no key in the enum.
    EXPECT_FALSE(keyFromMacKeyCode(56));
    EXPECT_FALSE(keyFromMacKeyCode(200));
}

TEST(ScreenSystemAction, SwipesAndTitles) {
    using A = ScreenSystemAction;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double dx, dy;
        std::optional<A> action;
    };
    // With the threshold of 20 used for all rows, 20 itself counts and 19.9 does not. The main
    // direction must also clearly outweigh the other: 25 against 20 passes, but 24 against 20 is a
    // ratio of 1.2 and gives no action on either axis. A downward swipe has no action, and NaN
    // gives none either.
    const Row rows[] = {
        {25, 0, A::previousDesktop}, {-25, 0, A::nextDesktop}, {0, -25, A::missionControl}, {0, 25, std::nullopt},
        {25, 20, A::previousDesktop},  // 25 is 1.25 times 20
        {24, 20, std::nullopt},        {24, -20, std::nullopt}, {19.9, 0, std::nullopt}, {0, -20, A::missionControl},
        {nan, 0, std::nullopt},        {0, nan, std::nullopt},
    };
    for (const auto& [dx, dy, action] : rows) EXPECT_EQ(actionForSwipe(dx, dy, 20), action) << dx << ", " << dy;
    EXPECT_EQ(titleKey(A::missionControl), "screen.shortcut.mission.control");
    EXPECT_EQ(titleKey(A::nextDesktop), "screen.shortcut.next.desktop");
    EXPECT_EQ(swipeModeFromWireName("direct"), ScreenSwipeMode::direct);
    EXPECT_EQ(wireName(ScreenSwipeMode::shortcut), "shortcut");
    EXPECT_FALSE(swipeModeFromWireName("Direct"));
}

// The kind matters as well as the contents: a wake frame and a cancelled trackpad frame hold
// nothing, yet they are not held-state frames and so are not neutral.
TEST(GuestInputFrame, OnlyEmptyHeldStateIsNeutral) {
    const std::pair<Frame, bool> rows[] = {
        {Frame::holdingModifiers({}), true},
        {Frame::holding({}), true},
        {Frame::holdingModifiers({Mod::shift}), false},
        {Frame::holding({{Key::a}, {}}), false},
        {Frame::holding({{}, {Frame::MouseButton::secondary}}), false},
        {Frame::wake(), false},
        {Frame::touch(contacts(Phase::cancelled, {})), false},
    };
    for (const auto& [frame, neutral] : rows) EXPECT_EQ(frame.isNeutral(), neutral) << frame.encoded();
}

TEST(GuestInputFrame, CoalescingIntoTheLastQueuedFrame) {
    // `merged` is the frame that takes the place of `queued`, or none when both must be sent.
    struct Row {
        Frame queued, newer;
        std::optional<Frame> merged;
    };
    const auto move = [](double x) { return Frame::pointer(Kind::movePointer, x, 0.5); };
    const auto drag = [](double x) { return Frame::pointer(Kind::moveDrag, x, 0.5); };
    const auto scroll = [](double dx, double dy, double y = 0.5) { return Frame::scrolled(0.5, y, dx, dy); };
    // Merging is limited to input where the newer frame makes the older one redundant or can
    // absorb it. Two clicks or two equal key presses are separate events, so joining them would
    // lose one. For scrolls, a zero delta does not count as an opposite direction, so (0, 10) and
    // (10, 0) give (10, 10). Points are compared exactly: a y of 0.5000001 keeps two scrolls
    // apart.
    const Row rows[] = {
        {move(0.1), move(0.2), move(0.2)},
        {drag(0.1), drag(0.2), drag(0.2)},
        {drag(0.1), move(0.2), std::nullopt},
        {move(0.1), drag(0.2), std::nullopt},
        {scroll(0, -60), scroll(0, -60), scroll(0, -120)},
        {scroll(0, -60), scroll(0, -70), std::nullopt},  // -130 is beyond the limit
        {scroll(0, 10), scroll(10, 0), scroll(10, 10)},
        {scroll(10, 0), scroll(-10, 0), std::nullopt},
        {scroll(0, 5), scroll(0, 5, 0.5000001), std::nullopt},
        {Frame::touch(contacts(Phase::moved, {0, 1, 2})), Frame::touch(contacts(Phase::moved, {2, 1, 0})),
         Frame::touch(contacts(Phase::moved, {2, 1, 0}))},
        {Frame::touch(contacts(Phase::began, {0, 1, 2})), Frame::touch(contacts(Phase::moved, {0, 1, 2})),
         std::nullopt},
        {Frame::touch(contacts(Phase::moved, {0, 1, 2})), Frame::touch(contacts(Phase::moved, {0, 1, 2, 3})),
         std::nullopt},
        {Frame::pointer(Kind::click, 0.5, 0.5), Frame::pointer(Kind::click, 0.5, 0.5), std::nullopt},
        {Frame::pointer(Kind::beginDrag, 0.5, 0.5), drag(0.6), std::nullopt},
        {Frame::typed("a"), Frame::typed("b"), std::nullopt},
        {Frame::pressed(Key::a), Frame::pressed(Key::a), std::nullopt},
        {Frame::holdingModifiers({Mod::shift}), Frame::holdingModifiers({}), std::nullopt},
        {Frame::wake(), Frame::wake(), std::nullopt},
        {Frame::system(ScreenSystemAction::nextDesktop), Frame::system(ScreenSystemAction::nextDesktop),
         std::nullopt},
    };
    // The newer frame is the receiver and the queued one the argument. The order matters, because
    // a merged move or trackpad frame is the newer one: contacts 0, 1, 2 followed by 2, 1, 0 give
    // 2, 1, 0.
    for (const auto& row : rows)
        EXPECT_EQ(row.newer.coalesced(row.queued), row.merged) << row.queued.encoded() << " then " << row.newer.encoded();
    // The merged scroll sits at the newer frame's point.
    EXPECT_EQ(Frame::scrolled(0.5, 0.5, 0, 1).coalesced(Frame::scrolled(0.5, 0.5, 0, 2))->deltaY, 3);
}

TEST(GuestInputFrame, RandomBytesNeverCrashTheDecoder) {
    // Bytes of every value, and mutations of real frames, which reach deeper into the reader.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    // A xorshift generator with a fixed start, so each run tries the same inputs and a failure can
    // be repeated. The state must not start at zero, because shifts and exclusive-ors would keep
    // it there.
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // The seeds cover nested lists, mixed fields, contact objects and numbers. The typed text
    // holds characters of two, three and four UTF-8 bytes, so a changed byte can break a sequence
    // in the middle.
    const std::vector<std::string> seeds = {
        Frame::holding({{Key::a, Key::leftArrow}, {Frame::MouseButton::primary}}).encoded(),
        Frame::modifiedPress(Frame::PointerPress::middleClick, 0.2, 0.3, {Mod::option}).encoded(),
        Frame::touch(contacts(Phase::moved, {0, 1, 2})).encoded(),
        Frame::typed("é€😀").encoded(),
        Frame::scrolled(0.5, 0.5, 0, -12).encoded(),
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        if (round % 2 == 0) {
            // Gives 0 to 63 bytes, so the empty input is among the possible ones.
            text.resize(next() % 64);
            for (auto& c : text) c = char(next());
        } else {
            text = seeds[next() % seeds.size()];
            // Changes one to four bytes, or fewer if a position repeats or the new byte equals the
            // old. In an assignment the right side is evaluated first, so the new byte is drawn
            // before its position and the sequence does not depend on the compiler.
            for (int flips = 1 + int(next() % 4); flips > 0; --flips) text[next() % text.size()] = char(next());
        }
        // A changed frame may still decode, for instance when one digit replaces another, and must
        // then be valid. The envelope decoder gets the same bytes just to show that it returns.
        const auto frame = Frame::decode(text);
        if (frame) {
            EXPECT_TRUE(frame->isValid()) << text;
        }
        (void)InputEnvelope::decode(text);
    }
}

TEST(InputEnvelope, CarriesAGrantAndAFrameText) {
    const auto grant = Uuid::random();
    const InputEnvelope envelope{grant, Frame::pressed(Key::a).encoded()};
    const auto back = InputEnvelope::decode(envelope.encoded());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->grant, grant);
    // The frame is JSON text inside a JSON string, so its quotes have to be escaped on the way out
    // and restored on the way in.
    EXPECT_EQ(back->input, envelope.input);

    const std::string g = grant.string();
    // An input of "x" is accepted although it is no frame: the envelope checks that the member is
    // text and leaves its content to the frame decoder.
    const std::pair<std::string, bool> rows[] = {
        {R"({"grant":")" + g + R"(","input":"x","legacyInput":"y"})", true},
        {R"({"input":"x"})", false},
        {R"({"grant":")" + g + R"("})", false},
        {R"({"grant":"not-a-uuid","input":"x"})", false},
        {R"({"grant":")" + g + R"(","input":{}})", false},
        {R"(["x"])", false},
        {R"({"grant":")" + g + R"(","input":")" + std::string(InputEnvelope::maximumBytes, 'a') + R"("})", false},
    };
    for (const auto& [text, decodes] : rows) EXPECT_EQ(InputEnvelope::decode(text).has_value(), decodes) << text;

    // Exactly at the limit an envelope is read; one byte more and it is dropped unread.
    const std::string head = R"({"grant":")" + g + R"(","input":")";
    const std::string tail = R"("})";
    // The filler goes inside the input string, so this text and the longer one below are both
    // well-formed and differ in size alone. The size assertions guard the padding arithmetic.
    const std::string full = head + std::string(InputEnvelope::maximumBytes - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(full.size(), 3072u);
    EXPECT_TRUE(InputEnvelope::decode(full));
    const std::string over = head + std::string(InputEnvelope::maximumBytes + 1 - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(over.size(), 3073u);
    EXPECT_FALSE(InputEnvelope::decode(over));
}

TEST(GuestInputDelivery, AnswerWords) {
    EXPECT_EQ(inputDeliveryFromAnswer("sent"), GuestInputDelivery::sent);
    EXPECT_EQ(inputDeliveryFromAnswer("busy"), GuestInputDelivery::busy);
    // Unknown words fall back to `discarded` instead of failing, and the match is case-sensitive.
    for (const char* other : {"discarded", "", "Sent", "delivered"})
        EXPECT_EQ(inputDeliveryFromAnswer(other), GuestInputDelivery::discarded) << other;
}

TEST(ScreenClipboardFailure, RawValuesAndKeys) {
    const std::tuple<ScreenClipboardFailure, const char*, const char*> rows[] = {
        {ScreenClipboardFailure::unsupported, "unsupported", "screen.clipboard.unsupported"},
        {ScreenClipboardFailure::tooLarge, "tooLarge", "screen.clipboard.too.large"},
        {ScreenClipboardFailure::transfer, "transfer", "screen.clipboard.failed"},
    };
    // Checks the raw value in both directions, and the catalog key separately because it does not
    // follow from the raw value: "transfer" has a key ending in "failed".
    for (const auto& [failure, raw, key] : rows) {
        EXPECT_EQ(rawValue(failure), raw);
        EXPECT_EQ(screenClipboardFailureFromRawValue(raw), failure);
        EXPECT_EQ(ScreenClipboardError(failure).key(), key);
    }
    EXPECT_FALSE(screenClipboardFailureFromRawValue("Transfer"));
}

}  // namespace
}  // namespace vexa::protocol
