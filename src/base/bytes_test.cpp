/*
 * Checks the text forms against fixed examples, against malformed input and by round trips. The
 * base64 cases pair each alphabet and padding with texts that must be accepted or refused, so a
 * decoder that became more lenient would fail here. The UUID test also looks at the version of a
 * random one.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(Base64, EncodesEveryVariant) {
    struct Case {
        std::string input;
        Base64Alphabet alphabet;
        Base64Padding padding;
        std::string expected;
    };
    // The bytes fb ff split into the values 62, 63 and 60; the first two are where the alphabets
    // differ, so these rows tell "+/" from "-_".
    const Case cases[] = {
        {"", Base64Alphabet::standard, Base64Padding::padded, ""},
        {"f", Base64Alphabet::standard, Base64Padding::padded, "Zg=="},
        {"fo", Base64Alphabet::standard, Base64Padding::padded, "Zm8="},
        {"foo", Base64Alphabet::standard, Base64Padding::padded, "Zm9v"},
        {"fo", Base64Alphabet::standard, Base64Padding::unpadded, "Zm8"},
        {"\xfb\xff", Base64Alphabet::standard, Base64Padding::padded, "+/8="},
        {"\xfb\xff", Base64Alphabet::url, Base64Padding::unpadded, "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(bytesOf(c.input), c.alphabet, c.padding), c.expected) << c.expected;
        auto back = base64Decode(c.expected, c.alphabet, c.padding);
        // Ends the test on a refusal, because the next line dereferences the result.
        ASSERT_TRUE(back) << c.expected;
        EXPECT_EQ(textOf(*back), c.input);
    }
}

TEST(Base64, StrictDecodingRefuses) {
    struct Case {
        std::string text;
        Base64Alphabet alphabet;
        Base64Padding padding;
    };
    // The two rows with bytes above 127 reach different code: eight characters fail in the loop
    // over whole groups, seven in the handling of the remainder.
    const Case cases[] = {
        {"Zg", Base64Alphabet::standard, Base64Padding::padded},      // padding missing
        {"Zg==", Base64Alphabet::standard, Base64Padding::unpadded},  // padding present
        {"Zh==", Base64Alphabet::standard, Base64Padding::padded},    // non-zero trailing bits
        {"Zm9v\n", Base64Alphabet::standard, Base64Padding::padded},  // whitespace
        {"-_8=", Base64Alphabet::standard, Base64Padding::padded},    // other alphabet
        {"+/8", Base64Alphabet::url, Base64Padding::unpadded},
        {"Z", Base64Alphabet::standard, Base64Padding::unpadded},  // impossible length
        {"Z===", Base64Alphabet::standard, Base64Padding::padded},
        {"Zm=v", Base64Alphabet::standard, Base64Padding::padded},            // padding inside
        {"Zm9=", Base64Alphabet::standard, Base64Padding::padded},            // non-zero trailing bits after three
        {"Zm9vZm\xc3\xa9", Base64Alphabet::standard, Base64Padding::padded},  // beyond ASCII
        {"Zm9vZ\x80v", Base64Alphabet::url, Base64Padding::unpadded},
    };
    for (const auto& c : cases) EXPECT_FALSE(base64Decode(c.text, c.alphabet, c.padding)) << c.text;
}

// Every byte value in every position of a run of four, and every length up to a few runs.
TEST(Base64, RoundTripsEveryByteAtEveryLength) {
    Bytes all;
    // 167 is odd, so each stretch of 256 steps yields every byte value once. Adding n / 256 shifts
    // the later stretches: step 0 gives 0 and step 256 gives 1.
    for (int n = 0; n < 1024; ++n) all.push_back(std::uint8_t((n * 167 + n / 256) & 0xFF));
    for (const auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url})
        for (const auto padding : {Base64Padding::padded, Base64Padding::unpadded})
            for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(4),
                                     std::size_t(5), std::size_t(767), std::size_t(1022), std::size_t(1024)}) {
                // The sizes leave remainders of 0, 1 and 2 after division by three, both for short
                // inputs and, with 767, 1022 and 1024, after many whole groups (remainders 1 and
                // 2).
                const Bytes input(all.begin(), all.begin() + std::ptrdiff_t(size));
                const auto text = base64Encode(input, alphabet, padding);
                // Both formulas round up: five bytes give 7 / 3 * 4 = 4 * 2 = 8 characters padded
                // and 22 / 3 = 7 unpadded.
                EXPECT_EQ(text.size(), padding == Base64Padding::padded ? (size + 2) / 3 * 4 : (size * 4 + 2) / 3);
                // An empty optional never equals a byte string, so a refusal fails here too.
                EXPECT_EQ(base64Decode(text, alphabet, padding), input) << size;
            }
}

TEST(Hex, RoundTripAndRefusals) {
    Bytes b{0x00, 0xab, 0xff};
    EXPECT_EQ(hexEncode(b), "00abff");
    EXPECT_EQ(hexEncode(b, true), "00ABFF");
    EXPECT_EQ(hexDecode("00AbfF"), b);
    // Refused for its odd length, while the next one has an even length and fails on its digits.
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
}

TEST(UuidText, CanonicalUpperCase) {
    auto u = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(Uuid::parse(u->string()), u);
    // The first three have the wrong length; the last two are 36 characters long and get as far as
    // the digit and hyphen checks.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8_C36C-495A-93FC-0C247A3E6E5F"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    auto r = Uuid::random();
    EXPECT_EQ(r.bytes()[6] >> 4, 4);
    // Two draws differ in practice, since 122 bits of each are random.
    EXPECT_NE(r, Uuid::random());
}

}  // namespace
}  // namespace vexa
