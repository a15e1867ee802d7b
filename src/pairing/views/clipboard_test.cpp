// The controls that go through the X clipboard. The clipboard is shared by everything on the test
// display, so these run alone.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "pairing/views/testing/views_fixture.h"
#include "pairing/views/widgets.h"
#include "ui/symbols.h"

namespace vexa::pairing::views {
namespace {

using namespace std::chrono_literals;
using testing::ViewsTest;

// Until a read of the clipboard begun now has ended: the one a paste button began before it has ended
// by then.
void untilThePasteRead() {
    // Shared with the callback, because the wait gives up after five seconds and a late read must
    // still find the flag it writes.
    auto done = std::make_shared<bool>(false);
    ui::readClipboardText([done](std::optional<std::string>) { *done = true; });
    MainLoop::runUntil([&] { return *done; }, 5s);
}

TEST_F(ViewsTest, ClipboardCarriesTheCopiedTextAndAnEmptyTextLeavesItAlone) {
    show(std::make_unique<Gtk::Label>("clipboard"));
    EXPECT_TRUE(ui::copyToPasteboard("first"));
    // The refused empty copy comes between the first copy and the read, so reading "first" below
    // shows that it left the clipboard alone.
    EXPECT_FALSE(ui::copyToPasteboard(""));
    std::optional<std::string> read;
    bool done = false;
    ui::readClipboardText([&](std::optional<std::string> text) {
        read = std::move(text);
        done = true;
    });
    // The callback writes to locals of this test, so the read has to end before they are looked
    // at.
    ASSERT_TRUE(MainLoop::runUntil([&] { return done; }, 5s));
    EXPECT_EQ(read, "first");
}

TEST_F(ViewsTest, PastePanelHandsOnTheTrimmedCodeAndIgnoresBlanks) {
    std::vector<std::string> pasted;
    auto& panel =
        show(std::make_unique<InvitationPastePanel>("Paste", "Copy the code there", "registration.code.paste",
                                                    [&](const std::string& text) { pasted.push_back(text); }));
    EXPECT_EQ(panel.pasteButton().get_name(), "registration.code.paste");
    EXPECT_TRUE(snapshot("pairing-paste-panel.png"));
    struct Case {
        const char* clipboard;
        std::vector<std::string> pasted;
    };
    // The first text loses its outer blanks and arrives as "VEXAC1.code". The second is nothing
    // but blanks, so the callback must not run and the list stays empty.
    const Case cases[] = {{"  VEXAC1.code \n", {"VEXAC1.code"}}, {"   \n ", {}}};
    for (const auto& c : cases) {
        pasted.clear();
        ASSERT_TRUE(ui::copyToPasteboard(c.clipboard));
        press(panel.pasteButton());
        // The press merely starts a read. Without this wait the blank case would pass before the
        // panel had seen the clipboard.
        untilThePasteRead();
        EXPECT_EQ(pasted, c.pasted) << c.clipboard;
    }
}

TEST_F(ViewsTest, TokenInputPastesTheTextUnchanged) {
    auto& input = show(std::make_unique<TokenInput>("Code", "token.input", true));
    ASSERT_NE(input.pasteButton(), nullptr);
    // The paste button reads its caption beside its icon.
    std::vector<std::string> shown;
    // Walks the button's children depth first, so `shown` also records their order: the icon has
    // to come before the caption.
    std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& w) {
        if (auto* image = dynamic_cast<Gtk::Image*>(&w)) shown.push_back("icon:" + image->get_icon_name());
        if (auto* label = dynamic_cast<Gtk::Label*>(&w)) shown.push_back("text:" + label->get_text());
        for (auto* child = w.get_first_child(); child; child = child->get_next_sibling()) collect(*child);
    };
    collect(*input.pasteButton());
    EXPECT_EQ(shown, (std::vector<std::string>{"icon:" + ui::iconForSymbol("doc.on.clipboard"),
                                               "text:" + localized("action.paste")}));
    ASSERT_TRUE(ui::copyToPasteboard("  spaced code\n"));
    press(*input.pasteButton());
    untilThePasteRead();
    // Unlike the paste panel, the input keeps the blanks and the line break; trimming is left to
    // whoever submits the text.
    EXPECT_EQ(input.text(), "  spaced code\n");
    EXPECT_EQ(input.field().get_name(), "token.input");

    // The last argument decides whether a paste button exists at all, so callers must expect a
    // null pointer.
    auto plain = std::make_unique<TokenInput>("Code", "token.input", false);
    EXPECT_EQ(plain->pasteButton(), nullptr);
}

}  // namespace
}  // namespace vexa::pairing::views
