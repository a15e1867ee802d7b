// The pairing tools on a real session model: the invitation on offer, its QR pictures, and joining.
#include <gtest/gtest.h>
#include <zlib.h>

#include "agent/mcp_service.h"
#include "agent/testing/local_operations.h"
#include "base/main_loop.h"
#include "base/settled.h"
#include "pairing/qr_matrix.h"
#include "pairing/signal_qr.h"
#include "pairing/views/qr_codec.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"
#include "signaling/testing/test_support.h"

namespace vexa::agent {
namespace {

using Json = nlohmann::json;
using Presentation = MCPCommonOperations::Presentation;

// A real session model on the fixture's clock, with a push registration set so that invitations
// can start. Everything the operations ask to present is collected in order.
struct LocalPairingTest : testing::LocalOperations {
    // The gateway has its settings before SetUp creates the model.
    LocalPairingTest() { pushGateway->setSettings(signaling::testing::testSettings()); }
    void SetUp() override {
        LocalOperations::SetUp();
        model = session::SessionModel::create(configuration(session::testing::identityOn(clock)));
        model->pushExchange().setRegistration(session::PushRegistration{"0123abcd", "sandbox"});
        operations = std::make_shared<MCPCommonOperations>(
            model, nullptr, nullptr, nullptr, [this](const Presentation& p) { presented.push_back(p); });
    }
    void TearDown() override {
        // Ends whatever registration a test left open while the rest of the fixture still stands.
        model->registrationExchange().cancel();
        LocalOperations::TearDown();
    }
    // A success becomes the word "succeeded", so a test expecting a refusal fails with a readable
    // comparison and not an exception.
    static std::string failureOf(const std::variant<Json, std::string>& done) {
        const auto* failure = std::get_if<std::string>(&done);
        return failure ? *failure : "succeeded";
    }
    static Json resultOf(const std::variant<Json, std::string>& done) {
        // ADD_FAILURE records the failure but does not stop the test. The null object returned
        // contains no keys, so a following check for "code" fails too.
        if (const auto* failure = std::get_if<std::string>(&done)) {
            ADD_FAILURE() << *failure;
            return {};
        }
        return Json::parse(std::get<Json>(done)[0]["text"].get<std::string>());
    }

    std::vector<Presentation> presented;
};

TEST_F(LocalPairingTest, ACodeOnOfferIsGivenAgainAndPresentedOnce) {
    const auto first = resultOf(perform(MCPTool::pairingCode));
    ASSERT_TRUE(first.contains("code"));
    EXPECT_EQ(first["code"], *model->registrationExchange().code().get());
    EXPECT_TRUE(first["expires_at"].get<std::string>().ends_with("Z"));
    EXPECT_FALSE(first.contains("session_id"));
    const auto second = resultOf(perform(MCPTool::pairingCode));
    // Equality covers expires_at as well: asking again neither makes a new code nor extends the
    // old one.
    EXPECT_EQ(second, first);
    ASSERT_EQ(presented.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<MCPCommonOperations::Pairing>(presented[0]));
    EXPECT_EQ(std::get<MCPCommonOperations::Pairing>(presented[0]).id, model->registrationExchange().generation());

    // A QR while the code is on offer, and joining meanwhile, are refused.
    EXPECT_EQ(failureOf(perform(MCPTool::pairingQR)),
              "Another pairing method is in use or push registration is unavailable.");
    EXPECT_EQ(failureOf(perform(MCPTool::joinPairing, {{"code", "anything"}})),
              "Finish the current pairing or enter a code.");

    // Past its deadline the next call starts a new one.
    clock->advance(std::chrono::minutes(30));
    // requireFreeForPairing cancels the expired registration, so this call finds nothing on offer,
    // starts another and presents it. That makes two presentations in total.
    const auto third = resultOf(perform(MCPTool::pairingCode));
    EXPECT_NE(third["code"], first["code"]);
    EXPECT_EQ(presented.size(), 2u);
}

TEST_F(LocalPairingTest, RefusalsBeforeAnythingStarts) {
    // The first two cases fail in requireFreeForPairing, the others at joinPairing's own check of
    // the code. None may start or present a registration.
    struct Case {
        const char* name;
        MCPTool tool;
        Json arguments;
        bool pushOff;
        const char* message;
    } cases[] = {
        {"QR with the push route off", MCPTool::pairingQR, Json::object(), true,
         "Pairing is busy or the push route is disabled."},
        {"join with the push route off", MCPTool::joinPairing, {{"code", "x"}}, true,
         "Pairing is busy or the push route is disabled."},
        {"join without a code", MCPTool::joinPairing, Json::object(), false, "Finish the current pairing or enter a code."},
        {"join with an empty code", MCPTool::joinPairing, {{"code", ""}}, false,
         "Finish the current pairing or enter a code."},
    };
    for (const auto& c : cases) {
        // Set for every case, so the route switched off by one is on again for the next.
        settings::setEnabled(settings::ConnectionRoute::apns, !c.pushOff, *model->cloudPreferences());
        EXPECT_EQ(failureOf(perform(c.tool, c.arguments)), c.message) << c.name;
        EXPECT_FALSE(model->registrationExchange().isUnderWay()) << c.name;
    }
    EXPECT_TRUE(presented.empty());
}

TEST_F(LocalPairingTest, ABlankCodeReachesTheJoinAndFailsWithItsError) {
    // The text is not empty as given, so it passes the first check and only becomes empty when
    // trimmed.
    const auto done = perform(MCPTool::joinPairing, {{"code", "  \n "}});
    ASSERT_TRUE(std::holds_alternative<std::string>(done));
    const auto error = model->registrationExchange().error().get();
    ASSERT_TRUE(error);
    // The tool must hand on the exchange's own error and not its general "Pairing did not
    // complete."
    EXPECT_EQ(std::get<std::string>(done), *error);
    EXPECT_EQ(presented.size(), 1u) << "the join started a registration, which is shown";
}

// A code copied from another computer's screen brings the blanks of wherever it was pasted: they go as
// typed text's do, and the join goes as far as with the code alone (here to the missing push registration).
TEST_F(LocalPairingTest, ACodeWithBlanksOfAnyKindAroundItIsReadAsTheCodeItself) {
    // A second model makes the invitation, so the code is well formed yet not one that the joining
    // model has on offer itself.
    auto inviting = session::SessionModel::create(configuration(session::testing::identityOn(clock)));
    inviting->pushExchange().setRegistration(session::PushRegistration{"4567cdef", "sandbox"});
    inviting->registrationExchange().start(keyexchange::KeyRegistrationMethod::code, true);
    const auto code = inviting->registrationExchange().code().get();
    ASSERT_TRUE(code);
    const auto join = [&](const std::string& text) {
        const auto outcome = failureOf(perform(MCPTool::joinPairing, {{"code", text}}));
        // Each attempt is cleared away, so the next is judged on its text alone and not on what
        // the last one left behind.
        model->registrationExchange().cancel();
        return outcome;
    };
    const auto unreadable = join("x" + *code);
    const auto bare = join(*code);
    // The loop below proves something only if a readable and an unreadable code fail differently.
    // Were the two texts equal, a code whose blanks were kept would pass as well.
    ASSERT_NE(bare, unreadable);
    // No-break space, line separator, ideographic space, and a mix with CR LF. The first three
    // take several bytes each in UTF-8, so trimming ASCII blanks byte by byte would miss them.
    for (const char* around : {"\u00A0", "\u2028", "\u3000", "\u3000\r\n\u00A0"})
        EXPECT_EQ(join(around + *code + around), bare) << "around it: " << around;
    inviting->registrationExchange().cancel();
}

// The grey pixels of a PNG this tool wrote: none unless it is one IHDR, IDAT and IEND of 8-bit grey rows.
std::optional<std::vector<std::uint8_t>> grayPixels(const Bytes& png, int& width) {
    // PNG stores its numbers with the highest byte first. Each byte is widened before shifting, so
    // a high one cannot overflow a signed int.
    auto read32 = [&](std::size_t at) {
        return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
               std::uint32_t(png[at + 3]);
    };
    if (png.size() < 8 || !std::equal(png.begin(), png.begin() + 8, Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}.begin()))
        return std::nullopt;
    Bytes idat;
    int height = 0;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence 12 bytes
    // beyond the data. IHDR has 13 bytes of data, so starting at 8 it puts the next chunk at 33.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto length = read32(at);
        const std::string type(png.begin() + std::ptrdiff_t(at + 4), png.begin() + std::ptrdiff_t(at + 8));
        // The whole chunk must lie inside the file before its data and checksum are read.
        if (at + 12 + length > png.size()) return std::nullopt;
        // The checksum covers the type and the data but not the length, so it starts 4 bytes in
        // and runs for length + 4.
        const auto crc = crc32(0, png.data() + at + 4, length + 4);
        if (crc != read32(at + 8 + length)) return std::nullopt;
        if (type == "IHDR") {
            width = int(read32(at + 8));
            height = int(read32(at + 12));
            // After the 4-byte width and height come the bit depth, which must be 8, and the
            // colour type, where 0 is greyscale.
            if (png[at + 16] != 8 || png[at + 17] != 0) return std::nullopt;
        } else if (type == "IDAT") {
            // Data is gathered first and unpacked after the loop, because PNG treats all IDAT
            // chunks as one zlib stream.
            idat.insert(idat.end(), png.begin() + std::ptrdiff_t(at + 8), png.begin() + std::ptrdiff_t(at + 8 + length));
        }
        at += 12 + length;
    }
    // Every row is preceded by one filter byte. A picture 410 pixels square unpacks to 411 * 410 =
    // 168,510 bytes.
    uLongf size = uLongf(width + 1) * uLongf(height);
    Bytes raw(size);
    // Longer data does not fit and makes uncompress fail, while shorter data lowers size; so only
    // the exact length passes.
    if (uncompress(raw.data(), &size, idat.data(), uLong(idat.size())) != Z_OK || size != raw.size()) return std::nullopt;
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < height; ++y) {
        // Filter 0 means the row is stored as it is. Any other filter would need undoing before
        // the bytes were pixels.
        if (raw[std::size_t(y) * (width + 1)] != 0) return std::nullopt;
        const auto* row = raw.data() + std::size_t(y) * (width + 1) + 1;
        pixels.insert(pixels.end(), row, row + width);
    }
    return pixels;
}

TEST_F(LocalPairingTest, APairingQRIsItsExpiryThenOnePictureAFrameInOrder) {
    const auto done = perform(MCPTool::pairingQR);
    // The failure's text is fetched only when the assertion fails, so std::get does not throw on
    // success.
    ASSERT_TRUE(std::holds_alternative<Json>(done)) << std::get<std::string>(done);
    const auto& content = std::get<Json>(done);
    // The answer does not carry a pairing QR's payload as text, so the expected one is read from
    // the exchange and split into frames again.
    const auto qr = *model->registrationExchange().pairingQR().get();
    const auto frames = pairing::SignalQR::frames(qr, pairing::SignalQR::Kind::keyRegistration);
    ASSERT_EQ(content.size(), frames.size() + 1);
    pairing::SignalQR::Assembler assembler(pairing::SignalQR::Kind::keyRegistration);
    std::optional<std::string> joined;
    EXPECT_EQ(Json::parse(content[0]["text"].get<std::string>()).size(), 1u) << "only expires_at";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& item = content[i + 1];
        EXPECT_EQ(item["type"], "image");
        EXPECT_EQ(item["mimeType"], "image/png");
        const auto png = base64Decode(item["data"].get<std::string>());
        ASSERT_TRUE(png);
        int width = 0;
        const auto pixels = grayPixels(*png, width);
        ASSERT_TRUE(pixels) << "not a grey PNG";
        // Each module a whole number of pixels, as large as fits 448.
        const auto matrix = pairing::qrMatrix(frames[i]);
        ASSERT_TRUE(matrix);
        const int scale = qrImageScale(matrix->side);
        EXPECT_EQ(width, matrix->side * scale);
        // One more pixel per module would pass 448. For 41 modules at scale 10 that is 410 + 41 =
        // 451.
        EXPECT_GT(width + matrix->side, 448);
        // Equal pixels show that the PNG and base64 steps lost nothing; reading the code below
        // shows that the picture can also be scanned.
        EXPECT_EQ(*pixels, pairing::renderGray(*matrix, scale));
        const auto read = pairing::views::decodeQRCodes(pixels->data(), width, width, width);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->size(), 1u);
        // Frames are added in the order of the items, and the value kept is what the last one
        // yields, which must be the whole invitation.
        joined = assembler.add(read->front());
    }
    EXPECT_EQ(joined, qr) << "the pictures read back give the invitation";
    ASSERT_EQ(presented.size(), 1u);
}

TEST(QRImageContent, TheScaleMakesAbout448PixelsWithoutShrinking) {
    // 224 fits exactly twice; 300 stays at 1 because 600 would be too large; 500 divides to 0 and
    // is held at 1; 29 goes 15 times, giving 435.
    for (const auto& [width, side] : {std::pair{41, 410}, {224, 448}, {300, 300}, {500, 500}, {29, 435}})
        EXPECT_EQ(width * qrImageScale(width), side) << width;
}

TEST(QRImageContent, TooLongAFrameIsNoQRCode) {
    try {
        // Lower-case letters need byte mode, in which the largest QR code holds 2,953 bytes, so
        // 8,000 cannot be encoded and qrMatrix yields nothing usable.
        qrImageContent(std::string(8000, 'x'));
        // Reached only when nothing was thrown; without it a call that succeeded would pass the
        // test unnoticed.
        ADD_FAILURE() << "no failure";
    } catch (const MCPFailure& failure) {
        EXPECT_STREQ(failure.what(), "Invalid QR frame.");
    }
}

}  // namespace
}  // namespace vexa::agent
