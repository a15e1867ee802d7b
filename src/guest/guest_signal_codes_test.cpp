/*
 * Checks the guest code formats from the outside in: text form, size limits, timestamps, the
 * validity window, packed descriptions, key blocks, sealed parts and version lines. Most tests run
 * a table of named cases and compare the failure case, so a refusal for another reason does not
 * pass. Inputs come from a fixed generator, except for the random keys, and expected sizes are
 * written as numbers so that a changed wire limit shows up here.
 */
#include "guest/guest_signal_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "guest/testing/failure_case.h"
#include "platform/crypto/crypto.h"

namespace vexa::guest::identity {
namespace {

namespace crypto = platform::crypto;

// A linear congruential generator with wrapping 32-bit arithmetic: the same size and seed give the
// same bytes on each run. It takes bits 16 to 23 because the lowest bits of such a generator
// repeat quickly.
Bytes patterned(std::size_t size, std::uint8_t seed = 7) {
    Bytes out(size);
    std::uint32_t x = seed;
    for (auto& b : out) {
        x = x * 1103515245 + 12345;
        b = std::uint8_t(x >> 16);
    }
    return out;
}

using testing::failureOf;

TEST(GuestSignalCodes, TextFormsAcceptOnlyTheCanonicalBody) {
    const auto bytes = patterned(invitationBytes);
    const auto canonical = encodeSignalCode(prefix::invitation, bytes);
    // 149 bytes need 199 unpadded base64 characters, and the prefix adds 5.
    ASSERT_EQ(canonical.size(), 204u);
    const auto body = canonical.substr(prefix::invitation.size());
    std::string plusSlash = canonical;
    for (auto& c : plusSlash) c = c == '-' ? '+' : c == '_' ? '/' : c;
    // Without a - or _ in the body the swapped text would equal the canonical one, and its case
    // would wrongly expect a refusal.
    ASSERT_NE(plusSlash, canonical) << "the body needs a - or _ for this case";
    // 149 bytes leave 2 unused bits in the last character: set the lowest.
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    auto lastBits = canonical;
    // The canonical character has its two low bits clear, so flipping bit 0 of its index sets one
    // unused bit and leaves the decoded bytes as they were.
    lastBits.back() = alphabet[alphabet.find(lastBits.back()) ^ 1];
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"canonical", canonical, true},
        {"white space and line breaks around it", " \n\t" + canonical + "\r\n  ", true},
        {"a no-break space around it", "\u00a0" + canonical + "\u2028", true},
        {"a space inside", canonical.substr(0, 50) + " " + canonical.substr(50), false},
        {"padding", canonical + "=", false},
        {"+ and / for - and _", plusSlash, false},
        {"non-zero unused bits", lastBits, false},
        {"prefix in lower case", "vqi2." + std::string(body), false},
        {"another prefix", std::string(prefix::offer) + std::string(body), false},
        {"no prefix", std::string(body), false},
    };
    for (const auto& c : cases) {
        std::optional<Bytes> decoded;
        // `decoded` stays empty when the reader throws, so an accepted case that fails shows up as
        // a mismatch with `bytes`.
        const auto failure = failureOf([&] { decoded = decodeSignalCode(c.text, prefix::invitation, invitationBytes); });
        if (c.accepted) {
            EXPECT_EQ(decoded, bytes) << c.name;
        } else {
            EXPECT_EQ(failure, FailureCase::invalidMessage) << c.name;
        }
    }
}

TEST(GuestSignalCodes, EachReaderStopsAtItsTextAndByteLimits) {
    struct Case {
        std::string_view prefix;
        std::size_t byteLimit;
        std::size_t textLimit;
    };
    // The limits are literal results of the formula, not calls to it. For the answer: 5 + 4 *
    // ((65809 + 2) / 3) + 16 = 87769.
    const std::vector<Case> cases = {
        {prefix::invitation, invitationBytes, 221},      {prefix::offer, offerByteLimit, 87853},
        {prefix::answer, answerByteLimit, 87769},        {prefix::manualOffer, manualOfferByteLimit, 87797},
        {prefix::manualAnswer, manualAnswerByteLimit, 87853},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix));
        EXPECT_EQ(textLimit(c.prefix, c.byteLimit), c.textLimit);
        const auto full = patterned(c.byteLimit);
        const auto code = encodeSignalCode(c.prefix, full);
        ASSERT_LE(code.size(), c.textLimit);
        // Padded with white space up to the limit it is read; one more character and it is not, though
        // trimming would remove it.
        const auto atLimit = code + std::string(c.textLimit - code.size(), ' ');
        EXPECT_EQ(decodeSignalCode(atLimit, c.prefix, c.byteLimit), full);
        // Fails on the length of the untrimmed text alone; for the invitation that is 222
        // characters against 221.
        EXPECT_EQ(failureOf([&] { decodeSignalCode(atLimit + " ", c.prefix, c.byteLimit); }),
                  FailureCase::invalidMessage);
        // One byte over the byte limit.
        EXPECT_EQ(failureOf([&] { decodeSignalCode(encodeSignalCode(c.prefix, patterned(c.byteLimit + 1)), c.prefix,
                                                   c.byteLimit + 4); }),
                  std::nullopt);
        // The text still fits the text limit, 205 characters against 221 for the invitation, so
        // the refusal comes from the count of decoded bytes.
        EXPECT_EQ(failureOf([&] {
                      decodeSignalCode(encodeSignalCode(c.prefix, patterned(c.byteLimit + 1)), c.prefix, c.byteLimit);
                  }),
                  FailureCase::invalidMessage);
    }
}

TEST(GuestSignalCodes, EncodingThenDecodingGivesTheBytesBack) {
    // The sizes cover all three remainders modulo 3, and so each length of the final base64 group.
    // Size 0 gives a code that is only the prefix.
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 63u, 64u, 65u, 148u, 149u}) {
        const auto bytes = patterned(size, std::uint8_t(size));
        EXPECT_EQ(decodeSignalCode(encodeSignalCode(prefix::answer, bytes), prefix::answer, answerByteLimit), bytes)
            << size;
    }
}

TEST(GuestSignalCodes, TimestampsAreWholeSecondsInFortyBits) {
    using Five = std::array<std::uint8_t, timestampSize>;
    struct Case {
        double seconds;
        std::optional<Five> bytes;
    };
    // 2^40 is exact in a double, as is the value one below it, so the two edge cases are not
    // blurred by rounding.
    const double end = double(std::uint64_t(1) << 40);
    const std::vector<Case> cases = {
        {0, Five{0, 0, 0, 0, 0}},
        {0.999, Five{0, 0, 0, 0, 0}},
        {1'800'000'000.75, Five{0x00, 0x6b, 0x49, 0xd2, 0x00}},
        {end - 1, Five{0xff, 0xff, 0xff, 0xff, 0xff}},
        {end, std::nullopt},
        {-0.25, std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<Five> written;
        const auto failure = failureOf([&] { written = timestampBytes(c.seconds); });
        if (c.bytes) {
            EXPECT_EQ(written, c.bytes) << c.seconds;
            // Reads the five bytes back and expects the floor of the input, so the fraction in
            // 0.999 or 1,800,000,000.75 is dropped and not rounded up.
            EXPECT_EQ(readTimestamp(written->data()), std::uint64_t(std::floor(c.seconds)));
        } else {
            EXPECT_EQ(failure, FailureCase::invalidInvitation) << c.seconds;
        }
    }
    // Goes through the Date overload: -1 ms has to floor to -1 s. Truncation toward zero would
    // give 0 and be accepted.
    EXPECT_EQ(failureOf([] { timestampBytes(Date(std::chrono::milliseconds(-1))); }), FailureCase::invalidInvitation);
}

TEST(GuestSignalCodes, TheWindowRunsFromThirtySecondsBeforeIssueToItsEnd) {
    const Date issued(std::chrono::seconds(1'800'000'000));
    const Date expires = issued + lifetime;
    using std::chrono::milliseconds;
    struct Case {
        milliseconds after;
        bool inside;
    };
    // The cases sit on both sides of each edge: -30,000 ms is inside and -30,001 ms outside,
    // 299,900 ms is inside and 300,000 ms, the expiry itself, outside.
    for (const auto& c : std::vector<Case>{{milliseconds(-30'000), true},
                                           {milliseconds(-30'001), false},
                                           {milliseconds(0), true},
                                           {milliseconds(299'900), true},
                                           {milliseconds(300'000), false}})
        EXPECT_EQ(withinWindow(issued, expires, issued + c.after), c.inside) << c.after.count();
}

// Gives exactly `size` bytes of ASCII without a zero byte, so length and compression are what
// vary. The second form maps bytes to codes 33 to 122.
std::string description(std::size_t size, bool compressible) {
    std::string text;
    if (compressible) {
        while (text.size() < size) text += "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host\r\n";
    } else {
        // Printable but without repeats deflate can use.
        for (auto b : patterned(size)) text += char('!' + b % 90);
    }
    // Cuts the last repeated line to reach the exact size; the other branch already has it.
    text.resize(size);
    return text;
}

TEST(GuestSignalCodes, DescriptionsPackWithinTheirLimits) {
    struct Case {
        const char* name;
        std::string text;
        bool comparison;
        bool accepted;
        // Left unset for refused texts, and for the one at exactly the limit, where either packed
        // form is accepted.
        std::optional<std::uint8_t> flag;  // checked when given
    };
    // The text with a zero byte is built with its length, 5, because a string made from the
    // literal alone would stop at "v=0".
    const std::vector<Case> cases = {
        {"compressible, comparison", description(2000, true), true, true, 3},
        {"compressible", description(2000, true), false, true, 2},
        // Too short for deflate to gain anything.
        {"incompressible", description(24, false), false, true, 0},
        {"incompressible, comparison", description(24, false), true, true, 1},
        {"one byte", "v", false, true, 0},
        {"exactly the limit", description(maximumDescriptionBytes, false), false, true, std::nullopt},
        {"one byte over", description(maximumDescriptionBytes + 1, false), false, false, std::nullopt},
        {"empty", "", true, false, std::nullopt},
        {"a zero byte", std::string("v=0\0x", 5), true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        Bytes packed;
        const auto failure = failureOf([&] { packed = packDescription(c.text, c.comparison); });
        if (!c.accepted) {
            EXPECT_EQ(failure, FailureCase::invalidMessage) << c.name;
            // A refused text leaves `packed` empty, so there is nothing to read back.
            continue;
        }
        ASSERT_FALSE(packed.empty()) << c.name;
        if (c.flag) {
            EXPECT_EQ(packed[0], *c.flag) << c.name;
        }
        // Reading back must restore both the text and the flag, whichever form the packer chose.
        const auto unpacked = unpackDescription(packed.data(), packed.size());
        EXPECT_EQ(unpacked.description, c.text) << c.name;
        EXPECT_EQ(unpacked.comparison, c.comparison) << c.name;
    }
}

TEST(GuestSignalCodes, UnpackingRefusesMalformedPayloads) {
    // A valid compressed payload, later cut to its flag byte and the first nine compressed bytes.
    auto packed = packDescription(description(500, true), true);
    // Puts a chosen flag byte in front of any payload, which builds combinations that
    // packDescription does not write.
    auto withFlag = [](std::uint8_t flag, Bytes rest) {
        rest.insert(rest.begin(), flag);
        return rest;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"the flag byte alone", {1}},
        {"flag byte 4", withFlag(4, bytesOf("v=0"))},
        {"flag byte 0x80", withFlag(0x80, bytesOf("v=0"))},
        {"a zero byte", withFlag(0, {'v', 0, '0'})},
        {"not UTF-8", withFlag(1, {'v', 0xff, 0xfe})},
        {"compressed flag over raw text", withFlag(2, bytesOf("v=0 plain text"))},
        {"compressed payload cut short", Bytes(packed.begin(), packed.begin() + 10)},
    };
    // The empty case passes a size of 0 with a pointer that may be null, so the reader must test
    // the size before it reads the flag.
    for (const auto& c : cases)
        EXPECT_EQ(failureOf([&] { unpackDescription(c.bytes.data(), c.bytes.size()); }), FailureCase::invalidMessage)
            << c.name;
}

TEST(GuestSignalCodes, ASmallOrderAgreementKeyIsNoKey) {
    // The signing half is a real key in these blocks, so a refusal can only come from the
    // agreement half.
    const auto signing = crypto::Ed25519PrivateKey::generate().publicKey().raw();
    const auto block = [&](Bytes agreement) {
        Bytes out = signing;
        out.insert(out.end(), agreement.begin(), agreement.end());
        return out;
    };
    Bytes one(32, 0);
    // Curve coordinates are little-endian, so this is the value 1.
    one[0] = 1;
    // A point of order 8 (RFC 7748's list of small-order points).
    const Bytes order8 = *hexDecode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
    EXPECT_FALSE(PublicKeys::parse(block(Bytes(32, 0))));
    EXPECT_FALSE(PublicKeys::parse(block(one)));
    EXPECT_FALSE(PublicKeys::parse(block(order8)));
    // One byte short and one byte long: both are refused by the size check before a key is built.
    EXPECT_FALSE(PublicKeys::parse(Bytes(63, 1)));
    EXPECT_FALSE(PublicKeys::parse(Bytes(65, 1)));
    const auto good = LocalKeys::generate().publicKeys().block();
    // Must hold before the next line dereferences the result.
    ASSERT_TRUE(PublicKeys::parse(good));
    EXPECT_EQ(PublicKeys::parse(good)->block(), good);
}

TEST(GuestSignalCodes, ASealedPartOpensOnlyUnchangedAndUnderItsContext) {
    const auto writer = LocalKeys::generate();
    const auto reader = LocalKeys::generate();
    const Bytes context = bytesOf("the context of this exchange");
    const auto packed = packDescription(description(300, true), true);
    const auto sealed = sealDescription(writer, reader.agreement.publicKey(), context, packed);
    // Signature, encapsulated key, packed description and a 16-byte authentication tag. This sum
    // fixes the bounds that the reader enforces.
    ASSERT_EQ(sealed.size(), 64 + 32 + packed.size() + 16);
    const auto opened = openSealedDescription(sealed.data(), sealed.size(), writer.publicKeys(), reader, context);
    EXPECT_EQ(opened.description, description(300, true));
    EXPECT_TRUE(opened.comparison);

    const auto refused = [&](const Bytes& bytes, const Bytes& ctx) {
        return failureOf([&] { openSealedDescription(bytes.data(), bytes.size(), writer.publicKeys(), reader, ctx); });
    };
    // Flips one bit in every byte. The first 64 positions damage the signature and the others the
    // signed content, so no position may go unnoticed.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        auto flipped = sealed;
        flipped[i] ^= 0x01;
        EXPECT_EQ(refused(flipped, context), FailureCase::invalidMessage) << "byte " << i;
    }
    // The bytes are intact here; only the context that the reader supplies differs.
    EXPECT_EQ(refused(sealed, bytesOf("another context")), FailureCase::invalidMessage);
    // 112 bytes is the bare overhead, one below the minimum, so there is no room for even a flag
    // byte.
    EXPECT_EQ(refused(Bytes(sealed.begin(), sealed.begin() + 112), context), FailureCase::invalidMessage);
    EXPECT_EQ(refused(Bytes(maximumSealedBytes + 1, 0), context), FailureCase::invalidMessage);
    // The reader's key and the context are right, but the signature is checked against a
    // stranger's key, so being able to decrypt is not enough.
    EXPECT_EQ(failureOf([&] {
                  openSealedDescription(sealed.data(), sealed.size(), LocalKeys::generate().publicKeys(), reader,
                                        context);
              }),
              FailureCase::invalidMessage);
}

TEST(GuestSignalCodes, AnswerVersionsAreCheckedAgainstTheOffer) {
    using protocol::VEXAProtocolVersion;
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";
    // An answer without a version line is accepted for an offer of version 1, and its text comes
    // back unchanged.
    EXPECT_EQ(verifyAnswerVersion(sdp, {1}), sdp);
    EXPECT_EQ(verifyAnswerVersion(VEXAProtocolVersion::insertVersionAttribute(sdp, 1), {1}), sdp);
    // The answer claims version 2, which the offer did not list.
    EXPECT_THROW(verifyAnswerVersion(VEXAProtocolVersion::insertVersionAttribute(sdp, 2), {1}),
                 VEXAProtocolVersion::Failure);
    // An offer without a supported-versions line negotiates version 1.
    EXPECT_EQ(negotiateOffer(sdp).version, 1);
    // Of the offered 1 and 2, version 1 is chosen, and the inserted line is gone from the returned
    // text.
    const auto offered = negotiateOffer(VEXAProtocolVersion::insertSupportedVersionsAttribute(sdp, {1, 2}));
    EXPECT_EQ(offered.description, sdp);
    EXPECT_EQ(offered.version, 1);
    // Written as try and catch because EXPECT_THROW checks only the type, while this test also
    // needs the case inside the failure.
    try {
        negotiateOffer(VEXAProtocolVersion::insertSupportedVersionsAttribute(sdp, {2, 3}));
        // Reached only if negotiation returns in spite of having no version in common.
        ADD_FAILURE() << "no shared version";
    } catch (const VEXAProtocolVersion::Failure& f) {
        EXPECT_EQ(f.which(), VEXAProtocolVersion::Failure::Case::updateLocal);
    }
}

}  // namespace
}  // namespace vexa::guest::identity
