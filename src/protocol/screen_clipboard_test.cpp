/*
 * Tests the text forms of the clipboard exchange: the begin frame with its clock and byte count,
 * the error frame, the base64 chunks that carry the payload, and the choice of which types and
 * data may travel. Tables pair an input with the expected result, where none stands for a refusal.
 * Chunk decoding depends on how many bytes are still outstanding, so the split-and-join test
 * passes the running remainder back in.
 */
#include "protocol/screen_clipboard.h"

#include <gtest/gtest.h>

namespace vexa::protocol {
namespace {

// Clock 0 and 2^52 are refused while 2^52 - 1 = 4503599627370495 is read; count 0 and 34603009 are
// refused while 33 * 1024 * 1024 = 34603008 is read. Empty pieces between slashes do not count, so
// "!begin//7//100/" still has three.
TEST(ClipboardBeginFrame, ReadsOnlyInRangeFramesOfThreePieces) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<ClipboardBegin> expected;
    };
    const Row rows[] = {
        {"plain", "!begin/7/100", ClipboardBegin{7, 100}},
        {"doubled slash reads as one", "!begin//7//100/", ClipboardBegin{7, 100}},
        {"highest clock and count", "!begin/4503599627370495/34603008", ClipboardBegin{4503599627370495, 34603008}},
        {"clock 0", "!begin/0/100", std::nullopt},
        {"clock 2^52", "!begin/4503599627370496/100", std::nullopt},
        {"clock beyond 64 bits", "!begin/99999999999999999999/100", std::nullopt},
        {"count 0", "!begin/7/0", std::nullopt},
        {"count 33 MiB + 1", "!begin/7/34603009", std::nullopt},
        {"a fourth piece", "!begin/7/100/5", std::nullopt},
        {"two pieces", "!begin/7", std::nullopt},
        {"negative clock", "!begin/-7/100", std::nullopt},
        {"not decimal", "!begin/0x7/100", std::nullopt},
        {"another start", "!Begin/7/100", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(parseBeginFrame(row.text), row.expected) << row.name;
    // The braces hold a comma that the macro would take for an argument separator, hence the
    // parentheses around the expected value.
    EXPECT_EQ(parseBeginFrame(beginFrameText(41, 12289)), (ClipboardBegin{41, 12289}));
}

// Matching is exact, case included, and a trailing slash is refused here although the begin frame
// tolerates one.
TEST(ClipboardErrorFrame, TakesOnlyARawFailure) {
    EXPECT_EQ(parseErrorFrame("!error/tooLarge"), ScreenClipboardFailure::tooLarge);
    EXPECT_EQ(parseErrorFrame(errorFrameText(ScreenClipboardFailure::transfer)), ScreenClipboardFailure::transfer);
    for (const char* other : {"!error/toolarge", "!error/", "!error/tooLarge/", "error/tooLarge"})
        EXPECT_FALSE(parseErrorFrame(other)) << other;
    // An unknown word still makes an error frame, so a caller can tell it from other text.
    EXPECT_TRUE(isErrorFrame("!error/whatever"));
}

// A chunk must hold exactly the smaller of 12,288 bytes and what remains: with 50,000 remaining a
// full chunk passes, with 100 remaining 100 bytes do. As 12,288 bytes make 16,384 base64
// characters, one more "A" is too long.
TEST(ClipboardChunk, DecodesExactlyWhatIsStillExpected) {
    const Bytes full(12'288, 0xAB);
    const Bytes hundred(100, 0x01);
    struct Row {
        const char* name;
        std::string text;
        std::int64_t remaining;
        std::optional<Bytes> expected;
    };
    const Row rows[] = {
        {"full chunk", base64Encode(full), 50'000, full},
        {"last chunk", base64Encode(hundred), 100, hundred},
        {"full chunk when 100 remain", base64Encode(full), 100, std::nullopt},
        {"short chunk when more remain", base64Encode(hundred), 50'000, std::nullopt},
        {"16,385 characters", base64Encode(full) + "A", 50'000, std::nullopt},
        {"a line break", base64Encode(hundred).insert(8, "\n"), 100, std::nullopt},
        {"empty", "", 100, std::nullopt},
        {"no padding", base64Encode(Bytes(4, 1), Base64Alphabet::standard, Base64Padding::unpadded), 4, std::nullopt},
        {"url alphabet", "-_-_", 3, std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(decodeClipboardChunk(row.text, row.remaining), row.expected) << row.name;
}

TEST(ClipboardChunk, APayloadSplitsIntoChunksThatDecodeBack) {
    Bytes payload(12'288 * 2 + 5);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 7);
    ASSERT_EQ(clipboardChunkCount(payload.size()), 3u);
    Bytes back;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto text = clipboardChunkText(payload, i);
        EXPECT_LE(text.size(), clipboard_limits::chunkCharacters);
        // The remainder shrinks with what has been joined: 24,581, then 12,293, then 5, which is
        // what lets the short last chunk through.
        auto bytes = decodeClipboardChunk(text, std::int64_t(payload.size() - back.size()));
        ASSERT_TRUE(bytes) << i;
        back.insert(back.end(), bytes->begin(), bytes->end());
    }
    EXPECT_EQ(back, payload);
    // A payload that fills a chunk exactly gets no empty chunk after it.
    EXPECT_EQ(clipboardChunkCount(12'288), 1u);
}

// Unlisted names under com, org, net and io travel, but an unlisted public name does not. The last
// two rows set the length edge: 4 + 252 = 256 characters are refused and 255 pass.
TEST(ClipboardTypes, WhichTypesTravel) {
    const std::pair<std::string, bool> rows[] = {
        {"public.utf8-plain-text", true},
        {"public.html", true},
        {"public.png", true},
        {"com.adobe.pdf", true},
        {"com.apple.flat-rtfd", true},
        {"public.url", true},
        {"com.apple.iwork.pages.sffpages", true},
        {"com.apple.cocoa.pasteboard.color", true},
        {"com.apple.traditional-mac-plain-text", false},
        {"com.example.private-format", true},
        {"org.example.thing", true},
        {"net.example.thing", true},
        {"io.example.thing", true},
        {"public.unknown-thing", false},
        {"text/plain", false},
        {"public.file-url", false},
        {"com.apple.NSFilePromiseItemMetaData", false},
        {"com.example.promised-thing", false},
        {"com.example.bookmark-data", false},
        {"org.nspasteboard.source", false},
        {"com.apple.pasteboard.promised-suggested-file-name", false},
        {"org.nspasteboard.ConcealedType", false},
        {"dev.quenmor.vexa.screen-clipboard", false},
        {"com.example.with space", false},
        {"com.example.with_underscore", false},
        {"com." + std::string(252, 'a'), false},
        {"com." + std::string(251, 'a'), true},
    };
    for (const auto& [type, carried] : rows) EXPECT_EQ(isCarriedClipboardType(type), carried) << type;
}

// Type and scheme are matched without regard to case. The URL rule does not reach plain text, so a
// file URL passes there.
TEST(ClipboardTypes, URLDataMustBeAWebOrMailURL) {
    const std::tuple<const char*, const char*, bool> rows[] = {
        {"public.url", "https://example.com/a", true},
        {"public.url", "HTTP://example.com", true},
        {"Public.URL", "mailto:someone@example.com", true},
        {"public.url", "file:///etc/passwd", false},
        {"public.url", "javascript:alert(1)", false},
        {"public.url", "example.com", false},
        {"public.url", "https://exa mple.com", false},
        {"public.url", "", false},
        {"public.utf8-plain-text", "file:///anything goes here", true},
    };
    for (const auto& [type, text, valid] : rows) EXPECT_EQ(isValidClipboardData(bytesOf(text), type), valid) << text;
    // 0xFF cannot occur in UTF-8, so these bytes are no text and hence no URL.
    EXPECT_FALSE(isValidClipboardData(Bytes{0x68, 0x74, 0xFF, 0x3A}, "public.url"));
}

}  // namespace
}  // namespace vexa::protocol
