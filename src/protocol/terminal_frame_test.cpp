/*
 * Checks the terminal frame codec mostly with tables of hand-written JSON texts and the outcome
 * expected for each. Small helpers build those texts from one acceptable shape, so that a case can
 * vary a single value and a refusal points at the rule for that value. Accepted texts are encoded
 * and decoded again, which ties the reader and the writer together. Other tests build frames in
 * code and compare the exact wire text, the attachment id and the size estimate, and the last ones
 * cover the cleaning of titles, directories and control characters. The tests share constants and
 * helpers but no changing state, so they can run in any order.
 */
#include "protocol/terminal_frame.h"
#include "protocol/text_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::protocol {
namespace {

// Upper case matters here: the encoder tests compare whole texts that contain kId, and ids are
// written in upper case. A lower-case constant would still decode but would fail those
// comparisons.
const std::string kId = "0B3C6D7E-8F90-4A1B-8C2D-3E4F5A6B7C8D";
const std::string kTab = "1A2B3C4D-5E6F-4A0B-9C1D-2E3F4A5B6C7D";
// Differs from kTab in the first digit only, so two tabs can share a number while their ids stay
// distinct.
const std::string kTab2 = "2A2B3C4D-5E6F-4A0B-9C1D-2E3F4A5B6C7D";

// Repeats a whole string, which the std::string fill constructor cannot do for a character of
// several UTF-8 bytes. For example, 32 euro signs of three bytes each make a title of 96 bytes.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}
// Takes the count of decoded bytes, not of base64 characters. 8192 and 8193 bytes both give 10924
// characters, differing only in the padding, so the pair shows that the data limit applies to the
// decoded length.
std::string b64(std::size_t n) { return base64Encode(Bytes(n, 'x')); }
// Title and extra go in unescaped. A title can therefore carry a JSON escape for the parser to
// resolve, and extra must bring its own leading comma.
std::string tab(const std::string& id, int number, const std::string& title, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","number":)" + std::to_string(number) + R"(,"title":")" + title + "\"" + extra + "}";
}
// The entries are finished JSON objects, and none at all gives an empty array. The allowsCreation
// member is fixed at true because no case here depends on it.
std::string tabs(const std::vector<std::string>& entries, bool more = false) {
    std::string list;
    for (std::size_t i = 0; i < entries.size(); ++i) list += (i ? "," : "") + entries[i];
    return R"({"tabs":{"_0":[)" + list + R"(],"more":)" + (more ? "true" : "false") + R"(,"allowsCreation":true}})";
}
// Gives each tab its own id and a number from 1 to n, so the duplicate rules cannot refuse the
// list and only the count decides. Even 49 entries come to about 3.5 KB, far below the text cap.
std::string manyTabs(int n) {
    std::vector<std::string> entries;
    for (int i = 0; i < n; ++i) {
        char id[40];
        // The fixed part has 24 characters and the padded index 12, so the text is a 36-character
        // UUID and fits the buffer with its terminator.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        entries.push_back(tab(id, i + 1, "t"));
    }
    return tabs(entries);
}
// The sizes text follows a comma written here, so it starts with a member and must not be empty.
// Leaving a member out of it is how the missing-field cases are made.
std::string openTab(const std::string& sizes) {
    return R"({"openTab":{"id":")" + kId + R"(","tabID":")" + kTab + "\"," + sizes + "}}";
}
// Starts from the default appearance, which has its own accepted case, and replaces only the named
// keys. A refusal thus comes from the override. This helper can't remove a key, so the missing-key
// case spells out its own text.
std::string profile(const std::string& overrides) {
    nlohmann::json p = TerminalAppearance{}.toJson();
    auto o = nlohmann::json::parse(overrides);
    for (auto it = o.begin(); it != o.end(); ++it) p[it.key()] = it.value();
    return R"({"appearance":{"id":")" + kId + R"(","profile":)" + p.dump() + "}}";
}
// The body is a complete JSON object, braces included, unlike the member lists that openTab and
// notice take.
std::string details(const std::string& body) {
    return R"({"tabDetails":{"tabID":")" + kTab + R"(","details":)" + body + "}}";
}
// The grant is either empty, for a subscription without one, or a member with its leading comma,
// as grant() returns it.
std::string subscription(const std::string& grant) {
    return R"({"alertSubscription":{"id":")" + kId + "\"" + grant + "}}";
}
// Only the two lengths vary, because the limits under test are on length: a body of 1 to 3072
// bytes and a signature of exactly 86.
std::string grant(std::size_t body, std::size_t signature) {
    return R"(,"grant":{"body":")" + std::string(body, 'b') + R"(","signature":")" + std::string(signature, 's') +
           "\"}";
}
// A requestTabs frame padded with an ignored member to exactly `size` bytes.
std::string paddedToSize(std::size_t size) {
    std::string head = R"({"requestTabs":{},"pad":")";
    std::string tail = "\"}";
    // The fixed parts take 27 bytes, so a size of 24576 gets 24549 bytes of padding. The size must
    // be at least 27, since the unsigned subtraction would wrap round below that.
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}
// The fields follow a comma written here, so they must not start with one. The notice sits under
// "_0", the key for a case's unnamed field.
std::string notice(const std::string& fields) { return R"({"liveAlert":{"_0":{"id":")" + kId + "\"," + fields + "}}}"; }

// The name is printed when a check fails and is the only pointer to the row, so keep it distinct.
struct Case {
    const char* name;
    std::string text;
    bool decodes;
};

TEST(TerminalFrameDecode, acceptsAndRefusesByTheRules) {
    // Despite its name this is just the id member with a trailing comma. The data, consumed and
    // ended cases use it as well as the grids.
    const std::string grid = R"("id":")" + kId + "\",";
    // Most limits come as a pair, the last accepted value and the first refused one, so a limit
    // that moves by one fails a row. Some values need a second look: 18446744073709551615 is 2^64
    // - 1, which fits an unsigned 64-bit integer but not the signed fields; 253402300800 is the
    // first second of the year 10000 counted from 1970; and "a\\tb" puts a JSON escape in the
    // text, so the title holds a real tab only after parsing.
    const std::vector<Case> cases = {
        // Size cap and the one-case rule.
        {"exactly 24576 bytes is parsed", paddedToSize(24576), true},
        {"24577 bytes is refused unparsed", paddedToSize(24577), false},
        {"request tabs", R"({"requestTabs":{}})", true},
        {"two case members", R"({"requestTabs":{},"requestAlertTabs":{}})", false},
        {"empty object", "{}", false},
        {"unknown member beside a case", R"({"requestTabs":{},"other":1})", true},
        {"unknown members only", R"({"other":{}})", false},
        {"case value null", R"({"requestTabs":null})", false},
        {"case value not an object", R"({"requestTabs":[]})", false},
        {"top level not an object", R"(["requestTabs"])", false},
        {"malformed json", R"({"requestTabs":{})", false},
        // Fields: required, optional, null, types.
        {"open tab with extra member", openTab(R"("columns":80,"rows":24,"extra":true)"), true},
        {"open tab without optional flags", openTab(R"("columns":80,"rows":24)"), true},
        {"open tab with null optional", openTab(R"("columns":80,"rows":24,"supportsSharedSize":null)"), true},
        {"open tab without rows", openTab(R"("columns":80)"), false},
        {"open tab with null rows", openTab(R"("columns":80,"rows":null)"), false},
        {"integer with fraction", openTab(R"("columns":80.5,"rows":24)"), false},
        {"integer as text", openTab(R"("columns":"80","rows":24)"), false},
        {"integer beyond 64 bits", openTab(R"("columns":18446744073709551615,"rows":24)"), false},
        {"lower-case uuid", R"({"opened":{"id":"0b3c6d7e-8f90-4a1b-8c2d-3e4f5a6b7c8d"}})", true},
        {"bad uuid", R"({"opened":{"id":"not-a-uuid"}})", false},
        {"bool as number", R"({"permission":{"_0":1}})", false},
        {"permission", R"({"permission":{"_0":true,"supportsSplit":true,"maximumAttachments":20}})", true},
        // Grids.
        {"grid 500x300", openTab(R"("columns":500,"rows":300)"), true},
        {"grid 1x1", R"({"resize":{)" + grid + R"("columns":1,"rows":1}})", true},
        {"grid 0 columns", R"({"grid":{)" + grid + R"("columns":0,"rows":24}})", false},
        {"grid 501 columns", R"({"takeSizeControl":{)" + grid + R"("columns":501,"rows":24}})", false},
        {"grid 0 rows", R"({"resize":{)" + grid + R"("columns":80,"rows":0}})", false},
        {"grid 301 rows", R"({"grid":{)" + grid + R"("columns":80,"rows":301}})", false},
        // Data.
        {"output 8192 bytes", R"({"output":{)" + grid + R"("bytes":")" + b64(8192) + "\"}}", true},
        {"output 8193 bytes", R"({"output":{)" + grid + R"("bytes":")" + b64(8193) + "\"}}", false},
        {"output empty", R"({"output":{)" + grid + R"("bytes":""}})", false},
        {"input 8193 bytes", R"({"input":{)" + grid + R"("bytes":")" + b64(8193) + "\"}}", false},
        {"input not base64", R"({"input":{)" + grid + R"("bytes":"a b"}})", false},
        {"input unpadded base64", R"({"input":{)" + grid + R"("bytes":"eA"}})", false},
        {"consumed 0", R"({"outputConsumed":{)" + grid + R"("bytes":0}})", false},
        {"consumed 1", R"({"outputConsumed":{)" + grid + R"("bytes":1}})", true},
        {"consumed 262144", R"({"outputConsumed":{)" + grid + R"("bytes":262144}})", true},
        {"consumed 262145", R"({"outputConsumed":{)" + grid + R"("bytes":262145}})", false},
        // Ended.
        {"ended empty reason", R"({"ended":{)" + grid + R"("reason":""}})", true},
        {"ended 1024 bytes", R"({"ended":{)" + grid + R"("reason":")" + std::string(1024, 'r') + "\"}}", true},
        {"ended 1025 bytes", R"({"ended":{)" + grid + R"("reason":")" + std::string(1025, 'r') + "\"}}", false},
        // Alert subscription.
        {"subscription without grant", subscription(""), true},
        {"grant ok", subscription(grant(3072, 86)), true},
        {"grant empty body", subscription(grant(0, 86)), false},
        {"grant body 3073", subscription(grant(3073, 86)), false},
        {"grant signature 85", subscription(grant(10, 85)), false},
        {"grant signature 87", subscription(grant(10, 87)), false},
        // Tabs.
        {"48 tabs", manyTabs(48), true},
        {"49 tabs", manyTabs(49), false},
        {"empty list, no more", tabs({}), true},
        {"empty list with more", tabs({}, true), false},
        {"same number", tabs({tab(kTab, 1, "a"), tab(kTab2, 1, "b")}), false},
        {"same id", tabs({tab(kTab, 1, "a"), tab(kTab, 2, "b")}), false},
        {"started 0", tabs({tab(kTab, 1, "a", R"(,"status":"done","statusStartedAt":0)")}), true},
        {"started negative", tabs({tab(kTab, 1, "a", R"(,"status":"done","statusStartedAt":-1)")}), false},
        {"started year 10000", tabs({tab(kTab, 1, "a", R"(,"status":"done","statusStartedAt":253402300800)")}), false},
        {"started without status", tabs({tab(kTab, 1, "a", R"(,"statusStartedAt":5)")}), false},
        {"status without start", tabs({tab(kTab, 1, "a", R"(,"status":"working")")}), true},
        {"unknown status", tabs({tab(kTab, 1, "a", R"(,"status":"busy")")}), false},
        {"number 0", tabs({tab(kTab, 0, "a")}), false},
        {"title 96 bytes", tabs({tab(kTab, 1, std::string(96, 'a'))}), true},
        {"title 97 bytes", tabs({tab(kTab, 1, std::string(97, 'a'))}), false},
        {"title 32 three-byte chars", tabs({tab(kTab, 1, repeat("\u20ac", 32))}), true},
        {"title with tab", tabs({tab(kTab, 1, "a\\tb")}), false},
        {"title with line feed", tabs({tab(kTab, 1, "a\\nb")}), false},
        {"title with U+200D", tabs({tab(kTab, 1, "a\u200db")}), false},
        {"empty title", tabs({tab(kTab, 1, "")}), false},
        // Appearance.
        {"appearance default", profile("{}"), true},
        {"font size 3", profile(R"({"fontSize":3})"), false},
        {"font size 33", profile(R"({"fontSize":33})"), false},
        {"opacity 19", profile(R"({"backgroundOpacity":19})"), false},
        {"opacity 101", profile(R"({"backgroundOpacity":101})"), false},
        {"scrollback negative", profile(R"({"scrollback":-1})"), false},
        {"scrollback 100001", profile(R"({"scrollback":100001})"), false},
        {"colour five digits", profile(R"({"foreground":"#12345"})"), false},
        {"colour without hash", profile(R"({"background":"123456"})"), false},
        {"colour mixed case", profile(R"({"foreground":"#AbCdEf"})"), true},
        {"profile missing key", R"({"appearance":{"id":")" + kId + R"(","profile":{"fontSize":13}}})", false},
        {"unknown theme", profile(R"({"theme":"neon"})"), false},
        // Tab details.
        {"details plain title", details(R"({"title":"plain words"})"), true},
        {"details leading blank", details(R"({"title":" words"})"), false},
        {"details empty title", details(R"({"title":""})"), false},
        {"details directory 1024", details(R"({"directory":")" + std::string(1024, 'd') + "\"}"), true},
        {"details directory 1025", details(R"({"directory":")" + std::string(1025, 'd') + "\"}"), false},
        {"details directory U+2028", details(R"({"directory":"/a\u2028b"})"), false},
        // Live alerts (the notice rule).
        {"notice for a tab", notice(R"("tab":")" + kTab + R"(","status":"done","message":"built")"), true},
        {"notice working", notice(R"("tab":")" + kTab + R"(","status":"working")"), false},
        {"notice tab with action", notice(R"("tab":")" + kTab + R"(","status":"done","action":{"home":{}})"), false},
        {"notice message on waiting", notice(R"("tab":")" + kTab + R"(","status":"waiting","message":"m")"), false},
        {"notice waiting no message", notice(R"("tab":")" + kTab + R"(","status":"waiting")"), true},
        {"notice blank message", notice(R"("tab":")" + kTab + R"(","status":"done","message":"  ")"), false},
        {"notice message 321 bytes",
         notice(R"("tab":")" + kTab + R"(","status":"done","message":")" + std::string(321, 'm') + "\""), false},
        {"notice home action", notice(R"("action":{"home":{}},"status":"done")"), true},
        {"notice browser action", notice(R"("action":{"browser":{"_0":"https://example.test/a"}},"status":"done")"),
         true},
        {"notice browser with user", notice(R"("action":{"browser":{"_0":"https://u@example.test/"}},"status":"done")"),
         false},
        {"notice no tab no action", notice(R"("status":"done")"), false},
        {"notice action not done", notice(R"("action":{"files":{}},"status":"error")"), false},
    };
    for (const auto& c : cases) {
        auto frame = TerminalFrame::decode(c.text);
        EXPECT_EQ(frame.has_value(), c.decodes) << c.name;
        // A text that was accepted against expectation has already failed above, so its round trip
        // is skipped and the failure is reported once.
        if (frame && c.decodes) {
            // Whatever decodes encodes back to a text that decodes to the same frame.
            auto again = TerminalFrame::decode(frame->encode());
            // An assertion rather than an expectation, because the next line dereferences the
            // result. A failure here ends the test, and the rows after it are not run.
            ASSERT_TRUE(again.has_value()) << c.name;
            // Compares frames, not texts. The encoded text may rightly differ from the input,
            // which can hold a lower-case id, an ignored member or a null optional.
            EXPECT_EQ(*again, *frame) << c.name;
        }
    }
}

// Calls isValid directly, so the address rules are tested without JSON escapes or the frame size
// cap in between.
TEST(NotificationDestination, ABrowserActionNamesAWebPageOfAtMost4096BytesWithNoBlankInside) {
    // Has 21 bytes, so the two length rows add 4075 and 4076 letters to land on 4096 and 4097.
    const std::string page = "https://example.test/";
    const struct {
        const char* name;
        std::string address;
        bool valid;
    } cases[] = {
        {"a page", "https://example.test/a?b=c", true},
        {"plain HTTP with a port", "http://localhost:3000/", true},
        {"the scheme in capitals", "HTTPS://example.test/", true},
        {"4096 bytes", page + std::string(4096 - page.size(), 'a'), true},
        {"4097 bytes", page + std::string(4097 - page.size(), 'a'), false},
        {"no scheme", "example.test", false},
        {"a capitalised case name", "Home", false},
        {"a host and port without a scheme", "localhost:3000", false},
        {"another scheme", "ftp://example.test/", false},
        {"no host", "https:///a", false},
        {"a user", "https://u@example.test/", false},
        {"a user and password", "https://u:p@example.test/", false},
        {"a space inside", "https://example.test/a b", false},
        {"a tab inside", "https://example.test/a\tb", false},
        {"a no-break space inside", "https://example.test/a\u00a0b", false},
        {"a space at the end", "https://example.test/ ", false},
        {"a bidirectional override", "https://example.test/\u202e", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        NotificationDestination browser{NotificationDestination::Kind::browser, c.address};
        EXPECT_EQ(browser.isValid(), c.valid) << c.name;
    }
    // The kinds without an address are valid with an empty one, the same text that is refused for
    // browser. The extra parentheses in the check keep the comma inside the braces from splitting
    // the macro's argument.
    for (const auto kind : {NotificationDestination::Kind::home, NotificationDestination::Kind::screen,
                            NotificationDestination::Kind::files})
        EXPECT_TRUE((NotificationDestination{kind, ""}.isValid()));
}

TEST(TerminalFrameDecode, sizeCapCountsUtf8BytesBeforeParsing) {
    // 24577 bytes of a text that would decode refuses as well: the cap comes first.
    std::string text = paddedToSize(24577);
    // The text is well-formed and of an accepted shape, so nothing but its length can cause the
    // refusal.
    EXPECT_FALSE(TerminalFrame::decode(text));
    // Multibyte padding: counted in bytes, not characters.
    std::string head = R"({"requestTabs":{},"pad":")";
    std::string tail = "\"}";
    // The loop stops at 8183 euro signs, which fill the 24549 bytes left beside the 27 fixed ones.
    // The text is then only 8210 characters long, so a cap that counted characters would let far
    // too much through.
    std::string body;
    while (head.size() + body.size() + tail.size() + 3 <= 24576) body += "\u20ac";
    // Tops the text up with single bytes if the three-byte characters leave a gap. With the
    // present head and tail the gap is zero, but a change to either could open one of one or two
    // bytes.
    std::string exact = head + body + std::string(24576 - head.size() - body.size() - tail.size(), 'p') + tail;
    // Guards the arithmetic above: the two checks below say something about the limit only if this
    // text sits exactly on it.
    ASSERT_EQ(exact.size(), 24576u);
    EXPECT_TRUE(TerminalFrame::decode(exact));
    // Takes off the closing quote and brace, adds two letters and closes the text again. The
    // result is still well-formed JSON of 24578 bytes, so again only the length is at issue.
    EXPECT_FALSE(TerminalFrame::decode(exact.substr(0, exact.size() - 2) + "pp\"}"));
}

// Compares exact strings, so the order of the members and the absence of spaces are part of what
// is fixed here.
TEST(TerminalFrameEncode, writesTheWireForm) {
    auto id = *Uuid::parse(kId);
    EXPECT_EQ(TerminalFrame(frames::RequestTabs{}).encode(), R"({"requestTabs":{}})");
    EXPECT_EQ(TerminalFrame(frames::Output{id, bytesOf("hi")}).encode(),
              R"({"output":{"id":")" + kId + R"(","bytes":"aGk="}})");
    // Absent optionals are left out, never written as null.
    EXPECT_EQ(TerminalFrame(frames::TabCreated{id, std::nullopt}).encode(),
              R"({"tabCreated":{"requestID":")" + kId + "\"}}");
    // Only the first field is given. The four optional ones stay empty and must leave no trace in
    // the text.
    EXPECT_EQ(TerminalFrame(frames::Permission{true}).encode(), R"({"permission":{"_0":true}})");
    // Building a frame in code checks nothing: the constructor just stores the value. Code that
    // makes a frame must ask isValid itself, as decode does for received text.
    EXPECT_EQ(TerminalFrame(frames::Output{id, Bytes(8193, 1)}).isValid(), false);
}

// Input and output have a reader and writer of their own; a leading space sends the same text through the
// general parser, and both must agree on every text, the ones they accept and the ones they refuse.
TEST(TerminalFrameDecode, dataFramesReadAsTheParserReadsThem) {
    // These six bytes are chosen for their base64 form, which holds four slashes and a plus sign,
    // the two characters outside letters and digits that the alphabet has.
    const std::string slashy = base64Encode(bytesOf("\xff\xff\xfe/x?"));  // "///+L3g/"
    auto escaped = [](std::string text) {
        std::string out;
        for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
        return out;
    };
    // Writes the members in the encoder's order and without spaces. The id and data go in raw, so
    // a row can place a broken escape or a wrong character in either.
    auto output = [&](const std::string& id, const std::string& data) {
        return R"({"output":{"id":")" + id + R"(","bytes":")" + data + "\"}}";
    };
    const std::string lower = "0b3c6d7e-8f90-4a1b-8c2d-3e4f5a6b7c8d";
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"output", output(kId, "aGk=")},
        {"input", R"({"input":{"id":")" + kId + R"(","bytes":"aGk="}})"},
        {"members the other way round", R"({"output":{"bytes":"aGk=","id":")" + kId + R"("}})"},
        {"lower-case id", output(lower, "aGk=")},
        {"slashes plain", output(kId, slashy)},
        {"slashes escaped", output(kId, escaped(slashy))},
        {"the largest data", output(kId, b64(8192))},
        {"data over the limit", output(kId, b64(8193))},
        {"no data", output(kId, "")},
        {"not base64", output(kId, "aGk")},
        {"base64 with a space", output(kId, "aG k=")},
        {"another escape", output(kId, R"(aG\u0073=)")},
        {"a broken escape", output(kId, R"(aGk=\)")},
        {"not an id", output("0B3C6D7E-8F90-4A1B-8C2D", "aGk=")},
        {"an id of other characters", output("0B3C6D7E-8F90-4A1B-8C2D-3E4F5A6B7C8Z", "aGk=")},
        {"a member missing", R"({"output":{"id":")" + kId + R"("}})"},
        {"a member twice", R"({"output":{"id":")" + kId + R"(","id":")" + kId + R"(","bytes":"aGk="}})"},
        {"a member more", R"({"output":{"id":")" + kId + R"(","bytes":"aGk=","more":1}})"},
        {"a case more", R"({"output":{"id":")" + kId + R"(","bytes":"aGk="},"input":{}})"},
        {"a key more", R"({"output":{"id":")" + kId + R"(","bytes":"aGk="},"pad":1})"},
        {"spaces inside", R"({"output": {"id": ")" + kId + R"(", "bytes": "aGk="}})"},
        {"text after it", output(kId, "aGk=") + "x"},
        {"cut short", output(kId, "aGk=").substr(0, 50)},
        {"data not a string", R"({"output":{"id":")" + kId + R"(","bytes":12}})"},
    };
    for (const auto& [name, text] : texts) {
        const auto fast = TerminalFrame::decode(text);
        // JSON allows blanks before the value, so the added space changes the route taken but not
        // the meaning. Even the longest row stays well below the size cap, so the extra byte
        // cannot cause a refusal.
        const auto parsed = TerminalFrame::decode(" " + text);
        // Compares the optionals themselves, so two refusals count as agreement, and an acceptance
        // by one reader alone fails.
        EXPECT_EQ(fast, parsed) << name;
    }
    // The loop would also pass if both readers refused this text, so acceptance and the decoded
    // bytes are checked separately.
    EXPECT_TRUE(TerminalFrame::decode(output(kId, escaped(slashy))));
    EXPECT_EQ(TerminalFrame::decode(output(kId, escaped(slashy)))->as<frames::Output>()->bytes,
              bytesOf("\xff\xff\xfe/x?"));
}

TEST(TerminalFrameEncode, theChannelsFormEscapesEverySlash) {
    const auto id = *Uuid::parse(kId);
    // The case value converts to a frame through the implicit constructor template, which is why
    // no TerminalFrame is spelled out.
    const TerminalFrame input = frames::Input{id, bytesOf("\xff\xff\xfe/x?")};
    EXPECT_EQ(input.encode(), R"({"input":{"id":")" + kId + R"(","bytes":"///+L3g/"}})");
    EXPECT_EQ(input.encode(SlashStyle::escaped), R"({"input":{"id":")" + kId + R"(","bytes":"\/\/\/+L3g\/"}})");
    // A reason is plain text rather than base64, which shows that the escaping covers ordinary
    // string fields as well as data.
    const TerminalFrame ended = frames::Ended{id, "a/b"};
    EXPECT_EQ(ended.encode(SlashStyle::escaped), R"({"ended":{"id":")" + kId + R"(","reason":"a\/b"}})");
    // Comparing the optional with a frame fails on an empty result instead of dereferencing it, so
    // a refused text is reported as a mismatch.
    for (const auto& frame : {input, ended}) EXPECT_EQ(TerminalFrame::decode(frame.encode(SlashStyle::escaped)), frame);
}

// Carrying an id is not enough. Ended and Input both have one and still give nothing, while Output
// and Grid give theirs.
TEST(TerminalFrame, hostedAttachmentIdOnlyForHostAttachmentFrames) {
    auto id = *Uuid::parse(kId);
    EXPECT_EQ(TerminalFrame(frames::Output{id, bytesOf("x")}).hostedAttachmentID(), id);
    EXPECT_EQ(TerminalFrame(frames::Grid{id, 80, 24}).hostedAttachmentID(), id);
    EXPECT_EQ(TerminalFrame(frames::Ended{id, "r"}).hostedAttachmentID(), std::nullopt);
    EXPECT_EQ(TerminalFrame(frames::Input{id, bytesOf("x")}).hostedAttachmentID(), std::nullopt);
}

// Three rules appear in the table. A tab list counts 128, plus 168 and twice the title's bytes for
// each tab; tab details count 128 plus twice their text; input and output count 128 plus the data.
// The other frames listed count a flat 1024, even an Ended with a 4000-byte reason. The result is
// not the encoded length: 8192 bytes count as 8320, though their base64 alone takes 10924
// characters.
TEST(TerminalFrame, estimatedSizeCountsLengthsOnly) {
    auto id = *Uuid::parse(kId);
    // The last title is one character but two UTF-8 bytes, so it adds 4 where a count of
    // characters would add 2.
    TerminalTabInfo ab{id, 1, "ab"}, empty{id, 2, ""}, wide{id, 3, "\u00e9"};
    const struct {
        TerminalFrame frame;
        std::int64_t size;
    } cases[] = {
        {frames::Tabs{{ab, empty}}, 128 + (168 + 4) + (168 + 0)},
        {frames::Tabs{{wide}}, 128 + 168 + 4},  // UTF-8 bytes, not characters
        {frames::Tabs{}, 128},
        {frames::TabDetails{id, {"top", std::nullopt}}, 128 + 6},
        {frames::TabDetails{id, {"a", "/tmp"}}, 128 + 10},
        {frames::TabDetails{id, {}}, 128},
        {frames::Output{id, Bytes(8192, 1)}, 8320},
        {frames::Input{id, {}}, 128},
        {frames::Input{id, bytesOf("abc")}, 131},
        {frames::RequestTabs{}, 1024},
        {frames::Opened{id}, 1024},
        {frames::Ended{id, std::string(4000, 'x')}, 1024},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame.estimatedSize(), c.size) << c.frame.caseName();
}

// Text that breaks a rule is dropped whole, not shortened. The emoji case has 257 characters of
// two UTF-16 units each, 514 in all, which is over the limit of 512 although the character count
// is not.
TEST(TerminalTabDetails, cleaning) {
    EXPECT_EQ(TerminalTabDetails::cleaned("  vim  ", std::nullopt).title, "vim");
    EXPECT_EQ(TerminalTabDetails::cleaned(std::string(513, 'a'), std::nullopt).title, std::nullopt);
    EXPECT_EQ(TerminalTabDetails::cleaned(std::string(512, 'a'), std::nullopt).title, std::string(512, 'a'));
    // Trimming leaves nothing here, and the result is an absent title rather than an empty one,
    // which the decode rules refuse.
    EXPECT_EQ(TerminalTabDetails::cleaned("   ", std::nullopt).title, std::nullopt);
    // The line separator makes the whole directory disappear. Removing just that character would
    // yield a different path.
    EXPECT_EQ(TerminalTabDetails::cleaned(std::nullopt, "/a\u2028b").directory, std::nullopt);
    // UTF-16 units: a character outside the basic plane counts twice.
    EXPECT_EQ(TerminalTabDetails::cleaned(repeat("\U0001F600", 257), std::nullopt).title, std::nullopt);
}

}  // namespace
}  // namespace vexa::protocol

namespace vexa::protocol {
namespace {

// Here, unlike in cleaned(), only the offending characters go and the rest of the text is kept. In
// the first case the escape byte is removed but "[0m" stays, since those are ordinary characters.
// U+0085 takes two bytes in UTF-8, so the function has to work on whole characters; the Japanese
// and emoji row shows that other multibyte text and the space pass through unchanged.
TEST(TextRules, stripControlCharactersDropsControlFormatAndNewlineCharacters) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\tb\nc\x1b[0m", "abc[0m"},
        {"x\u200dy", "xy"},                    // zero-width joiner, Cf
        {"evil\u202etxt.exe", "eviltxt.exe"},  // right-to-left override, Cf
        {"a\u2028b\u0085c\rd", "abcd"},
        {"\u65e5\u672c \U0001F600", "\u65e5\u672c \U0001F600"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(stripControlCharacters(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vexa::protocol
