/*
 * Checks that typed file frames survive the way to text and back, and that the direct reading of
 * data frames gives what a full JSON parse gives. The cases build frames, pass them through
 * encoded(), json() or envelope(), and compare what decode(), decodeText() or fromEnvelope() reads
 * with the frame they began with. Refusals are compared by their exact text, so the wording of a
 * decoding error is part of what is tested. The later cases turn to failure texts from the peer,
 * which are bounded both in characters and in bytes before they are shown. The tests share no
 * state.
 */
#include "files/protocol/file_transfer_frame.h"
#include "protocol/peer_frames.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vexa;
using namespace vexa::files;
using wire::Json;

namespace {
// Turns a decoding into a comparable string: the error's text when the frame is refused, "decoded"
// when it is taken. Text that is not JSON at all fails in Json::parse, whose exception passes
// through here and fails the test.
std::string decodeError(const std::string& text) {
    try {
        FileTransferFrame::decode(Json::parse(text));
    } catch (const FileTransferDecodingError& e) {
        return e.what();
    }
    return "decoded";
}
}  // namespace

TEST(FileTransferFrame, RoundTripsEveryCase) {
    const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random();
    FileTransferEntry entry{"x", false, 5, dateFromReferenceSeconds(1000.0)};
    // The large data frames pick bytes that exercise the Base64 alphabet and padding. Three bytes
    // of 0xfb encode as "+/v7" and three of 0x3e as "Pj4+"; 32,768 bytes leave two over after the
    // last group of three (one "="), 32,767 leave one over (two "=").
    const std::vector<FileTransferFrame> frames = {
        {frames::PresentationSupported{true, std::nullopt}},
        {frames::CancelPresentation{a}},
        {frames::FileReturn{Json{{"supported", Json::object()}}}},
        {frames::Permission{a, FileTransferAccess::readWrite, "Docs", b, std::vector<std::string>{"/home/u/Docs"},
                            std::vector<SharedFileRoot>{{c, "Other", std::nullopt}}, "/home/u"}},
        {frames::Request{a, b, c, FileTransferRequest::list({"a", "b"}, 60)}},
        {frames::Request{a, b, c, FileTransferRequest::write(Bytes{1, 2, 3})}},
        {frames::Request{a, b, c, FileTransferRequest::openTerminalImage(100)}},
        {frames::Response{a, FileTransferResponse::listing({entry}, 60)}},
        {frames::Response{a, FileTransferResponse::chunk(Bytes{9})}},
        {frames::Response{a, FileTransferResponse::chunk(Bytes(32'768, 0xfb))}},
        {frames::Request{a, b, c, FileTransferRequest::write(Bytes(32'767, 0x3e))}},
        {frames::Response{a, FileTransferResponse::failure("no")}},
        {frames::Response{a, FileTransferResponse::savedTerminalImage("/p")}},
        {frames::Cancel{b}},
    };
    for (const auto& f : frames) {
        EXPECT_EQ(FileTransferFrame::decode(Json::parse(f.encoded())), f) << f.encoded();
        // Compared as parsed documents, so a different order of keys in the directly written text
        // does not matter here, while a missing or extra field does.
        EXPECT_EQ(Json::parse(f.encoded()), f.json()) << "written directly or not, the same document";
    }
}

// Data frames leave as the text they were written as, the others as their document; either way the
// receiver's envelope opens to the same frame.
TEST(FileTransferFrame, TravelsInItsEnvelope) {
    const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random();
    struct Row {
        // The second field says whether the envelope is expected to carry finished text; the rows
        // show it for a chunk and a write, and the document form for the others.
        FileTransferFrame frame;
        bool written;
    };
    const Row rows[] = {
        {{frames::Response{a, FileTransferResponse::chunk(Bytes(32'768, 0xfb))}}, true},
        {{frames::Request{a, b, c, FileTransferRequest::write(Bytes{1, 2, 3})}}, true},
        {{frames::Response{a, FileTransferResponse::opened(7)}}, false},
        {{frames::Request{a, b, c, FileTransferRequest::list({"a/b"}, 0)}}, false},
        {{frames::Cancel{b}}, false},
    };
    for (const auto& row : rows) {
        const auto sent = row.frame.envelope();
        EXPECT_EQ(!sent.text.empty(), row.written) << sent.encoded();
        // Exactly one of text and message is filled: an empty text must go with a message that is
        // not null, and the reverse.
        EXPECT_EQ(sent.text.empty(), !sent.message.is_null()) << "one form, never both";
        EXPECT_EQ(sent.encoded(), row.frame.encoded());
        EXPECT_EQ(FileTransferFrame::fromEnvelope(sent), row.frame);
        // The receiving side starts from the encoded text alone, so this checks the path over the
        // wire as well as the sender's own envelope above.
        const auto received = protocol::FileFrameEnvelope::decode(sent.encoded());
        ASSERT_TRUE(received) << sent.encoded();
        EXPECT_EQ(FileTransferFrame::fromEnvelope(*received), row.frame);
    }
    // Both forms of envelope are refused by the same exception: first a document whose key names
    // no case, then text that breaks off after its first key.
    EXPECT_THROW(FileTransferFrame::fromEnvelope({Json{{"nothing", Json::object()}}, {}}), FileTransferDecodingError);
    EXPECT_THROW(FileTransferFrame::fromEnvelope({Json(), "{\"response\""}), FileTransferDecodingError);
}

TEST(FileTransferFrame, WireShapes) {
    const Uuid g = Uuid::random();
    const auto read =
        FileTransferFrame{frames::Request{g, g, g, FileTransferRequest::of(FileTransferRequest::Kind::read)}};
    // A request without parameters still writes an empty object under its name, so that the case
    // key is there to be read.
    EXPECT_EQ(read.json()["request"]["body"], Json::parse(R"({"read":{}})"));
    const auto permission = FileTransferFrame{frames::Permission{g, FileTransferAccess::off, "", {}, {}, {}, {}}};
    // Empty optionals are left out of the document altogether and not written as null; the empty
    // name is no optional and stays.
    EXPECT_EQ(permission.json()["permission"].size(), 3u) << "only grant, access and name";
    const auto write = FileTransferFrame{frames::Request{g, g, g, FileTransferRequest::write(Bytes{0xff})}};
    // One byte 0xff gives the sextets 63 and 48, thus "/w" and two padding signs. The slash makes
    // it fit for the check below, since some JSON writers escape it.
    EXPECT_EQ(write.json()["request"]["body"]["write"]["_0"], "/w==");
    EXPECT_NE(write.encoded().find("/w=="), std::string::npos) << "slashes are not escaped";
}

TEST(FileTransferFrame, DecodingRules) {
    const std::string g = Uuid::random().string();
    // The common start of the request cases. Each case adds the body's value and then two braces,
    // which close the request and the document.
    const std::string request =
        R"({"request":{"grant":")" + g + R"(","operation":")" + g + R"(","id":")" + g + R"(","body":)";
    // A listing entry whose date is past what a date holds is refused, not wrapped into another century.
    const auto entry = [](const std::string& modified) {
        return R"({"name":"x","isDirectory":false,"size":0,"modified":)" + modified + "}";
    };
    struct Case {
        std::string text;
        std::string outcome;  // "decoded" or the error text
    };
    // A body needs exactly one known case key: two known ones or none are refused, an unknown one
    // beside a known one is ignored. Access names are matched with their case, so "ReadWrite" is
    // refused. A negative offset still decodes; this level checks its type and not its range. For
    // dates, -9e9 is taken, while 1e10 and -1.1e10 are refused.
    const Case cases[] = {
        {request + R"({"read":{},"finish":{}}}})", invalidKeyCountMessage},
        {request + R"({"read":{},"other":1}}})", "decoded"},
        {request + R"({"other":{}}}})", invalidKeyCountMessage},
        {R"({"presentationSupported":{}})", "decoded"},
        {R"({"permission":{"grant":")" + g + R"(","access":"ReadWrite","name":""}})", "type mismatch: access"},
        {request + R"({"list":{"path":[],"offset":-3}}}})", "decoded"},
        {R"({"response":{"id":")" + g + R"(","body":{"listing":{"_0":[]}}}})", "decoded"},
        {R"({"response":{"id":")" + g + R"(","body":{"listing":{"_0":[)" + entry("-9e9") + "]}}}}", "decoded"},
        {R"({"response":{"id":")" + g + R"(","body":{"listing":{"_0":[)" + entry("1e10") + "]}}}}",
         "type mismatch: modified"},
        {R"({"response":{"id":")" + g + R"(","body":{"listing":{"_0":[)" + entry("-1.1e10") + "]}}}}",
         "type mismatch: modified"},
        {R"({"response":{"id":")" + g + R"(","body":{"opened":{}}}})", "missing key size"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.text), c.outcome) << c.text;
}

// What arrives on the channel is read by its one case key: a key beside it that names no case (a newer
// peer's) neither stops the transport's envelope nor the frame's own reading.
TEST(FileTransferFrame, KeysThatNameNoCasePassTheChannelAndAreIgnored) {
    const Uuid g = Uuid::random();
    // Both fragments carry a key their case does not know ("since", "trace", and "hint" inside the
    // body), so unknown keys are tried at the inner levels too and not just beside the case.
    const std::string cancel = R"("cancel":{"operation":")" + g.string() + R"(","since":2})";
    const std::string ok = R"("response":{"id":")" + g.string() + R"(","body":{"ok":{},"hint":{}},"trace":"x"})";
    struct Case {
        std::string text;
        std::optional<FileTransferFrame> frame;
        bool passesTheEnvelope;
    };
    // The two readings differ on purpose. The envelope asks for an object with at least one member
    // that is an object, whatever its name; the frame's reading then wants exactly one known case.
    // So two cases, or an unknown one, pass the envelope and still give no frame.
    const Case cases[] = {
        {"{" + cancel + R"(,"note":"later"})", FileTransferFrame{frames::Cancel{g}}, true},
        {R"({"extra":{"a":1},)" + cancel + "}", FileTransferFrame{frames::Cancel{g}}, true},
        {"{" + ok + R"(,"v":2})", FileTransferFrame{frames::Response{g, FileTransferResponse::ok()}}, true},
        {"{" + cancel + "," + ok + "}", std::nullopt, true},  // two cases
        {R"({"note":{"a":1}})", std::nullopt, true},          // no case
        {R"({"note":1})", std::nullopt, false},
        {R"([{"cancel":{}}])", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(protocol::FileFrameEnvelope::decode(c.text).has_value(), c.passesTheEnvelope);
        EXPECT_EQ(FileTransferFrame::decodeText(c.text), c.frame);
    }
}

TEST(FileTransferFrame, RemoteFailureTextIsCutAndCleaned) {
    // 601 characters: a, a line break, b, a right-to-left mark and 597 times c. The line break and
    // the mark each become U+FFFD and count as one character, so 512 - 4 = 508 of the c remain.
    std::string text = "a\nb\xE2\x80\x8F" + std::string(597, 'c');
    const auto cleaned = remoteFailureMessage(text);
    EXPECT_EQ(cleaned,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD" +
                  std::string(508, 'c'));
    EXPECT_EQ(FileTransferError::remote(text).localizedDescription(), cleaned);
    // Characters as people read them: an accent stays with its letter.
    std::string accented;
    for (int n = 0; n < 600; ++n) accented += "e\xCC\x81";
    // Each accented letter is three bytes, one for the e and two for the combining accent, so 512
    // characters are 1,536 bytes. A cut by code points would keep half as many letters.
    EXPECT_EQ(remoteFailureMessage(accented), accented.substr(0, 512 * 3));
}

// One character may carry any number of accents: a text of few characters can still be tens of
// kilobytes, and what is shown of it keeps to 4,096 bytes of whole characters.
TEST(FileTransferFrame, RemoteFailureTextKeepsToItsBytes) {
    // One character on screen of 1 + 2 * count bytes: 401 bytes for 200 accents, 6,001 for 3,000.
    const auto accents = [](std::size_t count) {
        std::string text = "e";
        for (std::size_t i = 0; i < count; ++i) text += "\xCC\x81";
        return text;
    };
    const auto repeated = [](const std::string& text, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += text;
        return out;
    };
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    // The byte bound worked out: ten characters of 401 bytes are 4,010 and an eleventh would pass
    // 4,096; 455 characters of 9 bytes are 4,095. A first character that is too long by itself
    // ends the text, and the tail behind it is not shown instead. The 0x07 bytes grow to three
    // bytes each, yet 512 of them make 1,536, so there the character bound decides.
    const Case cases[] = {
        {"256 characters of 200 accents each", repeated(accents(200), 256), repeated(accents(200), 10)},
        {"one character longer than the bound", accents(3000) + "tail", ""},
        {"replacements that grow the text", std::string(600, '\x07'), repeated("\xEF\xBF\xBD", 512)},
        {"600 characters of 9 bytes each", repeated(accents(4), 600), repeated(accents(4), 455)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remoteFailureMessage(c.text), c.shown) << c.what;
        EXPECT_LE(FileTransferError::remote(c.text).localizedDescription().size(), protocol::shownFailureBytes) << c.what;
    }
}

TEST(FileTransferFrame, TheTransportReadsDataFramesAsAFullParseWould) {
    const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random();
    const auto chunk = FileTransferFrame{frames::Response{a, FileTransferResponse::chunk(Bytes(1000, 0xfe))}}.encoded();
    const auto write =
        FileTransferFrame{frames::Request{a, b, c, FileTransferRequest::write(Bytes(999, 0x01))}}.encoded();
    // The first two have the shape the sender writes; the others leave it in one respect each,
    // such as a cut end, an escape or a key too many. The offset of 5 skips the characters _0":"
    // and lands on the first character of the data.
    const std::string texts[] = {
        chunk,
        write,
        chunk.substr(0, chunk.size() - 1),                                                      // cut short
        chunk + " ",                                                                            // trailing blank
        std::string(chunk).replace(chunk.find("_0\":\"") + 5, 1, "\\u0041"),                    // an escape in the data
        R"({"response":{"body":{"chunk":{"_0":"AA=="}},"id":")" + a.string() + R"(","x":1}})",  // another key
        R"({"response":{"body":{"chunk":{"_0":"AA=="}},"id":"not-a-uuid"}})",
        R"({"request":{"body":{"write":{"_0":"AA=="}},"grant":")" + a.string() + R"(","id":")" + b.string() +
            R"(","operation":")" + c.string() + R"("}})",
        "{\"response\":{\"body\":{\"chunk\":{\"_0\":\"AA==\"}},\"id\":\"" + a.string() + "\"}}{}",
        std::string(chunk).replace(chunk.find("_0\":\"") + 5, 4, "no Base64 #"),  // for the frame's decoding to refuse
        std::string(chunk).replace(chunk.find("_0\":\"") + 5, 1, "\xC3\xA9"),     // UTF-8, which a parse checks
        std::string(chunk).replace(chunk.find("_0\":\"") + 5, 1, "\xC3"),         // not UTF-8
        std::string(chunk).replace(chunk.find("_0\":\"") + 5, 1, "\t"),           // a control character
    };
    std::vector<std::string> cases(std::begin(texts), std::end(texts));
    // The closing quote at every place in and around the scan's eight-byte steps.
    for (std::size_t n = 0; n < 20; ++n) {
        // With 0 to 19 characters before it the closing quote falls on every position of an
        // eight-byte step, in the first, second and third step alike.
        const std::string data(n, 'Q');
        cases.push_back(R"({"response":{"body":{"chunk":{"_0":")" + data + R"("}},"id":")" + a.string() + "\"}}");
        // Here the data itself ends with an escaped quote: a scan that stopped at the first quote
        // sign would end the string one character early.
        cases.push_back(R"({"response":{"body":{"chunk":{"_0":")" + data + "\\\"" + R"("}},"id":")" + a.string() + "\"}}");
    }
    for (const auto& text : cases) {
        const auto read = protocol::FileFrameEnvelope::decode(text);
        const auto json = wire::parse(text);
        // The envelope's rule computed from a full parse: the text is valid JSON, an object, and
        // one of its members is an object.
        const bool holdsACase = json && json->is_object() &&
                                std::any_of(json->begin(), json->end(), [](const Json& v) { return v.is_object(); });
        ASSERT_EQ(read.has_value(), holdsACase) << text.substr(0, 80);
        if (read) {
            EXPECT_EQ(read->message, *json) << text.substr(0, 80);
        }
        // The feature's own reading, straight from the text to the typed frame and its bytes.
        std::optional<FileTransferFrame> parsed;
        // A refused frame leaves `parsed` empty, which is just what decodeText has to return for
        // it: it reports a refusal by its empty result and not by throwing.
        try {
            if (json) parsed = FileTransferFrame::decode(*json);
        } catch (const FileTransferDecodingError&) {
        }
        EXPECT_EQ(FileTransferFrame::decodeText(text), parsed) << text.substr(0, 80);
    }
}
