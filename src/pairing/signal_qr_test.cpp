/*
 * Checks splitting and joining against each other and then the refusals of each side. Bodies come
 * from a fixed generator or, for signals, from random bytes, so expectations rest on lengths and
 * not on content. Where a test needs foreign or damaged parts, it takes valid frames and changes
 * one thing, so that the error can be traced to that change. Assemblers are stateful, and the
 * tests start a new one wherever earlier parts would interfere.
 */
#include "pairing/signal_qr.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace vexa::pairing {
namespace {

using Kind = SignalQR::Kind;
using FrameError = SignalQR::FrameError;
using ErrorCase = FrameError::Case;

// The step of 7 shares no factor with 64, so the body runs through the whole alphabet before
// repeating, and chunks at different offsets differ.
std::string urlBody(std::size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[(i * 7 + 3) % 64];
    return s;
}

// Base64 grows the input by a third: 200 bytes give 268 characters, one part, and 5000 give 6668,
// which is 15 parts of 448.
std::string signalToken(std::size_t bytes) { return "GTS1." + base64Encode(randomBytes(bytes)); }

// Returns the refusal for inspection. An accepted text raises another exception type, which fails
// the test instead of passing unnoticed.
FrameError errorOf(SignalQR::Assembler& assembler, const std::string& text) {
    try {
        assembler.add(text);
    } catch (const FrameError& e) {
        return e;
    }
    throw std::runtime_error("accepted");
}

// The sizes sit around the chunk limits: 704 characters stay bare while 706 need two parts, and
// 900 + 1 + 86 = 987 need two as well. 705 could not be used, as it is no valid unpadded length.
TEST(SignalQR, SplitAndJoinEveryKind) {
    const struct {
        Kind kind;
        std::string token;
        std::size_t parts;
    } cases[] = {
        {Kind::offer, signalToken(200), 1},
        {Kind::answer, signalToken(5000), 15},
        {Kind::guestInvitation, "VQI2." + urlBody(704), 1},
        {Kind::guestInvitation, "VQI2." + urlBody(706), 2},
        {Kind::guestOffer, "VQO2." + urlBody(2000), 3},
        {Kind::guestAnswer, "VQA2." + urlBody(10), 1},
        {Kind::pushPhone, "VXPA1P." + urlBody(900) + "." + urlBody(86), 2},
        {Kind::pushMac, "VXPA1M." + urlBody(20) + "." + urlBody(86), 1},
        {Kind::keyRegistration, "VXXR1." + urlBody(4096), 3},
        {Kind::keyGuest, "VXXG1." + urlBody(1700), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(SignalQR::rawName(c.kind)) + " " + std::to_string(c.token.size()));
        const auto frames = SignalQR::frames(c.token, c.kind);
        ASSERT_EQ(frames.size(), c.parts);
        // A single-part offer or answer still comes framed, so its first frame must start with the
        // header.
        const bool bare = c.parts == 1 && c.kind != Kind::offer && c.kind != Kind::answer;
        if (bare) EXPECT_EQ(frames[0], c.token);
        else
            EXPECT_TRUE(frames[0].starts_with(std::string(SignalQR::info(c.kind).header) + ":" +
                                              std::string(SignalQR::rawName(c.kind)) + ":"));

        SignalQR::Assembler assembler(c.kind);
        std::optional<std::string> result;
        // Feeds the parts last to first; the assertion before each add shows that no result
        // appears until the final one is in.
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            ASSERT_FALSE(result.has_value());
            result = assembler.add(*it);
        }
        EXPECT_EQ(result, c.token);
    }
}

TEST(SignalQR, PartFormat) {
    // 1000 bytes become 1336 base64 characters, hence three parts of 448, 448 and 440.
    const std::string token = signalToken(1000);
    const auto frames = SignalQR::frames(token, Kind::offer);
    // Drops the five characters of the prefix, since ids and chunks cover the body alone.
    const std::string body = token.substr(5);
    const std::string id = SignalQR::transferID(Kind::offer, body);
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(frames[1], "VEXA1:offer:" + id + ":2:" + std::to_string(frames.size()) + ":" + body.substr(448, 448));
    // Base64 contains no colon, so the last colon is the one before the chunk.
    EXPECT_EQ(frames.back().substr(frames.back().rfind(':') + 1), body.substr(448 * (frames.size() - 1)));
}

TEST(SignalQR, FramesRefusesTokensOfTheWrongShape) {
    const struct {
        Kind kind;
        std::string token;
    } cases[] = {
        {Kind::offer, "VQO2." + urlBody(100)},
        {Kind::guestOffer, signalToken(200)},
        {Kind::guestOffer, "VQO2." + urlBody(705)},               // 4k+1 characters
        {Kind::keyGuest, "VXXG1." + urlBody(4097)},               // longer than the kind allows
        {Kind::offer, "GTS1." + base64Encode(randomBytes(112))},  // too short for a signal
        {Kind::pushMac, "VXPA1M." + urlBody(20) + "." + urlBody(85)},
        {Kind::guestAnswer, "VQA2."},
    };
    // Each token must be refused as invalid, also the one whose prefix belongs to another kind:
    // frames does not report wrongKind.
    for (const auto& c : cases) {
        try {
            SignalQR::frames(c.token, c.kind);
            ADD_FAILURE() << c.token.substr(0, 16);
        } catch (const FrameError& e) {
            EXPECT_EQ(e.which(), ErrorCase::invalid);
        }
    }
}

TEST(SignalQR, OutOfOrderRepeatedAndForeignFrames) {
    const std::string token = "VQO2." + urlBody(1800);
    const auto frames = SignalQR::frames(token, Kind::guestOffer);
    ASSERT_EQ(frames.size(), 3u);
    // Same length and so the same part count, but the text is shifted by one character. Only the
    // transfer id tells these parts from the first set.
    const auto otherFrames = SignalQR::frames("VQO2." + urlBody(1900).substr(1, 1800), Kind::guestOffer);

    SignalQR::Assembler assembler(Kind::guestOffer);
    EXPECT_FALSE(assembler.add(frames[2]));
    EXPECT_FALSE(assembler.add(frames[0]));
    EXPECT_FALSE(assembler.add(frames[0]));  // a repeat changes nothing
    // Part 2 is still missing here, so the refusal comes from the differing id and not from a
    // clash with a stored chunk.
    EXPECT_EQ(errorOf(assembler, otherFrames[1]).which(), ErrorCase::differentTransfer);
    EXPECT_EQ(assembler.parts().size(), 2u);  // kept
    EXPECT_EQ(assembler.add(frames[1]), token);

    // A code of another kind while an offer is expected.
    SignalQR::Assembler offers(Kind::offer);
    // The part is well formed for its own kind, which is what makes the error wrongKind and lets
    // it name that kind.
    const FrameError wrong = errorOf(offers, SignalQR::frames("VQA2." + urlBody(2000), Kind::guestAnswer)[0]);
    EXPECT_EQ(wrong.which(), ErrorCase::wrongKind);
    EXPECT_EQ(wrong.kind(), Kind::guestAnswer);
    EXPECT_EQ(wrong.messageKey(), "qr.scan.named.instructions");
    EXPECT_EQ(errorOf(offers, "VQA2." + urlBody(10)).kind(), Kind::guestAnswer);  // a bare code too
}

TEST(SignalQR, AlteredPartsResetTheTransfer) {
    const std::string token = "VQO2." + urlBody(1800);
    auto frames = SignalQR::frames(token, Kind::guestOffer);
    SignalQR::Assembler assembler(Kind::guestOffer);
    assembler.add(frames[0]);
    std::string altered = frames[0];
    // Picks a replacement that differs from the present character, yet keeps length and alphabet
    // valid.
    altered.back() = altered.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(errorOf(assembler, altered).which(), ErrorCase::corrupt);  // same index, other chunk
    // Corruption clears the id and the count with the parts, so a new transfer can start on the
    // same assembler.
    EXPECT_FALSE(assembler.transfer().has_value());
    EXPECT_EQ(assembler.totalCount(), 0u);

    // A part altered but still of valid shape: detected once the body is joined.
    std::string middle = frames[1];
    middle.back() = middle.back() == 'A' ? 'B' : 'A';
    SignalQR::Assembler again(Kind::guestOffer);
    again.add(frames[0]);
    // Accepted for now: one part alone cannot be checked against the id, which covers the whole
    // body.
    again.add(middle);
    EXPECT_EQ(errorOf(again, frames[2]).which(), ErrorCase::corrupt);
    EXPECT_TRUE(again.parts().empty());
}

TEST(SignalQR, PartRefusals) {
    const std::string body = urlBody(1800);
    const std::string id = SignalQR::transferID(Kind::guestOffer, body);
    auto part = [&](const std::string& header, const std::string& kind, const std::string& transfer,
                    const std::string& index, const std::string& total, const std::string& chunk) {
        return header + ":" + kind + ":" + transfer + ":" + index + ":" + total + ":" + chunk;
    };
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Exactly one full chunk, so cases using it are not refused for a short middle part.
    const std::string full(704, 'a');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"header of another kind", part("VEXA1", "guestOffer", id, "1", "3", full)},
        {"unknown kind", part("VEXA2", "guestOffers", id, "1", "3", full)},
        {"upper-case transfer", part("VEXA2", "guestOffer", upper, "1", "3", full)},
        {"short transfer", part("VEXA2", "guestOffer", id.substr(1), "1", "3", full)},
        {"total of 1", part("VEXA2", "guestOffer", id, "1", "1", "abc")},
        {"too many parts", part("VEXA2", "guestOffer", id, "1", "281", full)},
        {"index 0", part("VEXA2", "guestOffer", id, "0", "3", full)},
        {"index past total", part("VEXA2", "guestOffer", id, "4", "3", "abc")},
        {"not a number", part("VEXA2", "guestOffer", id, "x", "3", full)},
        {"short middle part", part("VEXA2", "guestOffer", id, "1", "3", std::string(703, 'a'))},
        {"empty chunk", part("VEXA2", "guestOffer", id, "3", "3", "")},
        {"padding in a url body", part("VEXA2", "guestOffer", id, "3", "3", "ab=")},
        {"last part past the largest body", part("VEXA2", "guestOffer", id, "280", "280", std::string(700, 'a'))},
        {"five fields", "VEXA2:guestOffer:" + id + ":1:3"},
        {"longer than 768", part("VEXA2", "guestOffer", id, "1", "3", full) + std::string(40, 'a')},
    };
    // A fresh assembler per case keeps the refusals independent of each other. For the last part
    // past the largest body, 279 * 704 + 700 = 197116 exceeds 196603.
    for (const auto& c : cases) {
        SignalQR::Assembler assembler(Kind::guestOffer);
        EXPECT_EQ(errorOf(assembler, c.text).which(), ErrorCase::invalid) << c.name;
    }

    // The length limit depends on the kind being read.
    const std::string long769 = "VEXA4:keyRegistration:" + std::string(24, 'a') + ":1:3:" + std::string(769 - 51, 'a');
    // The fields before the chunk take 51 characters, so the chunk has 718 and the text is one
    // over the 768 limit for offers.
    ASSERT_EQ(long769.size(), 769u);
    SignalQR::Assembler offers(Kind::offer);
    EXPECT_EQ(errorOf(offers, long769).which(), ErrorCase::invalid);
    SignalQR::Assembler keys(Kind::keyRegistration);
    // The limit for this kind is 1764, so the text is parsed; part 1 of 3 must then hold exactly
    // 1700 characters, not 718.
    EXPECT_EQ(errorOf(keys, long769).which(), ErrorCase::invalid);  // passes the length, not the chunk size
    const std::string keyPart = "VEXA4:keyRegistration:" + std::string(24, 'a') + ":1:3:" + std::string(1700, 'a');
    SignalQR::Assembler keys2(Kind::keyRegistration);
    // 51 + 1700 = 1751 characters fit the limit. The made-up id is not tested yet, because two
    // parts are still missing.
    EXPECT_FALSE(keys2.add(keyPart).has_value());
}

}  // namespace
}  // namespace vexa::pairing
