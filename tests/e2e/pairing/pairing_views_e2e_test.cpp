// Two computers pair through the pairing screens, each its own process with its own window on one X
// display, through the real push gateway and broker. By typed code: A's add-device sheet copies its code,
// B's push registration form pastes it through the X clipboard, both confirm the same comparison, A's
// completion page names B and A removes B again through its removal confirmation. By QR code: B's camera films A's
// sheet, reads every part of the invitation, joins, and both complete. Each page leaves a PNG in build/test-artifacts.
#include "base/testing/build_tree.h"
#include "base/strings.h"
#include "pairing/signal_qr.h"
#include "pairing_fixture.h"

namespace vexa::e2e {
namespace {

class PairingScreens : public Pairing {
protected:
    // A runs as "Studio", B as "Attic", where the rights allow a host name of its own.
    void open(Child& child, const std::string& side, const std::string& method, unsigned long filmed = 0) {
        std::vector<std::string> args = {std::string(::vexa::testing::binaryDir()) + "/tests/pairing_views_peer",
                                         side,
                                         method,
                                         folder.string(),
                                         services->gatewayURL(),
                                         services->authorityFile()};
        if (filmed) args.push_back(std::to_string(filmed));
        child.start(std::move(args), {}, side == "sheet" ? "Studio" : "Attic");
    }
    // The pictures a side says it saved, each there and not empty.
    static void expectPictures(const Child& child, const std::vector<std::string>& names) {
        const auto saved = valuesOf(child.out(), "png=");
        for (const auto& name : names) {
            EXPECT_NE(std::find(saved.begin(), saved.end(), name), saved.end()) << name << "\n" << child.out();
            const auto file = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts" / name;
            EXPECT_TRUE(std::filesystem::exists(file) && std::filesystem::file_size(file) > 0) << file;
        }
    }
    static std::string addedName(const std::string& name) {
        return localizedFormat("pairing.device.registered.named", {name});
    }
};

TEST_F(PairingScreens, ATypedCodeCopiedOnOneComputerAndPastedOnTheOther) {
    open(owner, "sheet", "code");
    open(requester, "form", "code");
    const int sheetStatus = owner.finish(150s);
    const int formStatus = requester.finish(30s);
    const std::string a = owner.out(), b = requester.out();
    ASSERT_EQ(formStatus, 0) << b << "\n---\n" << a;
    ASSERT_EQ(sheetStatus, 0) << a << "\n---\n" << b;
    const std::string aFingerprint = valueOf(a, "fingerprint="), bFingerprint = valueOf(b, "fingerprint=");

    EXPECT_EQ(valueOf(b, "submitted="), valueOf(a, "code=")) << "the code came through the clipboard";
    EXPECT_FALSE(valueOf(a, "comparison=").empty());
    EXPECT_EQ(valueOf(a, "comparison="), valueOf(b, "comparison=")) << "both show the same tiles";
    EXPECT_EQ(valueOf(a, "registered="), bFingerprint);
    if (geteuid() == 0) {
        EXPECT_NE(valueOf(a, "name="), valueOf(b, "name=")) << "each under a host name of its own";
    }
    EXPECT_EQ(valueOf(a, "completion="), addedName(valueOf(b, "name="))) << "A's completion page names B";
    EXPECT_EQ(valueOf(b, "paired peer="), aFingerprint);
    EXPECT_EQ(valueOf(a, "removed="), bFingerprint);
    EXPECT_TRUE(registered(owner).empty()) << "the removal confirmation removed B";
    EXPECT_EQ(registered(requester), std::vector<std::string>{aFingerprint});
    const std::vector<std::string> pages = valuesOf(a, "page=");
    EXPECT_NE(std::find(pages.begin(), pages.end(), "comparison"), pages.end()) << a;
    expectPictures(owner,
                   {"pairing-two-process-code-sheet-code.png", "pairing-two-process-code-sheet-comparison.png",
                    "pairing-two-process-code-sheet-completion.png", "pairing-two-process-code-sheet-removal.png"});
    expectPictures(requester,
                   {"pairing-two-process-code-form-entry.png", "pairing-two-process-code-form-comparison.png"});
}

TEST_F(PairingScreens, AQRCodeFilmedOnTheOtherComputersScreen) {
    open(owner, "sheet", "qr");
    ASSERT_TRUE(waitForLine(owner, "xid=", 60s)) << owner.out();
    const unsigned long filmed = std::stoul(valueOf(owner.out(), "xid="));
    ASSERT_NE(filmed, 0u) << owner.out();
    open(requester, "form", "qr", filmed);
    const int formStatus = requester.finish(120s);
    const int sheetStatus = owner.finish(30s);
    const std::string a = owner.out(), b = requester.out();
    ASSERT_EQ(formStatus, 0) << b << "\n---\n" << a;
    ASSERT_EQ(sheetStatus, 0) << a << "\n---\n" << b;
    const std::string aFingerprint = valueOf(a, "fingerprint="), bFingerprint = valueOf(b, "fingerprint=");

    const std::string token = valueOf(a, "qr=");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(valueOf(b, "submitted="), token) << "what the camera read is what the sheet showed";
    const auto parts = pairing::SignalQR::frames(token, pairing::SignalQR::Kind::keyRegistration);
    if (parts.size() > 1) {
        // Every part was read: the reader counted up to the whole.
        const auto progress = valuesOf(b, "progress=");
        for (std::size_t read = 1; read <= parts.size(); ++read) {
            const auto line = localizedFormat("qr.scan.progress", {std::to_string(read), std::to_string(parts.size())});
            EXPECT_NE(std::find(progress.begin(), progress.end(), line), progress.end()) << line << "\n" << b;
        }
    }
    EXPECT_TRUE(valuesOf(a, "comparison=").empty()) << "a scanned invitation needs no comparison";
    EXPECT_EQ(valueOf(a, "registered="), bFingerprint);
    EXPECT_EQ(valueOf(a, "completion="), addedName(valueOf(b, "name=")));
    EXPECT_EQ(valueOf(b, "paired peer="), aFingerprint);
    EXPECT_EQ(registered(owner), std::vector<std::string>{bFingerprint});
    EXPECT_EQ(registered(requester), std::vector<std::string>{aFingerprint});
    expectPictures(owner, {"pairing-two-process-qr-sheet-qr.png", "pairing-two-process-qr-sheet-completion.png"});
    expectPictures(requester, {"pairing-two-process-qr-form-joining.png"});
}

}  // namespace
}  // namespace vexa::e2e
