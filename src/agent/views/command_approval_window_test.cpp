#include "agent/views/command_approval_window.h"

#include <gtest/gtest.h>

#include "base/settled.h"
#include "base/strings.h"
#include "guest/bundle_identity.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::agent::views {
namespace {

using namespace std::chrono_literals;

struct ApprovalWindowTest : ui::testing::WindowTest {
    void TearDown() override {
        panel.reset();
        ui::testing::WindowTest::TearDown();
    }
    static Task<void> run(std::weak_ptr<CommandApprovalPanel> panel, CommandApprovalRequest request,
                          std::shared_ptr<std::string> outcome) {
        auto answer = co_await settled(CommandApprovalPanel::requestApproval(panel, std::move(request)));
        *outcome = !answer ? "failed" : *answer ? "yes" : "no";
    }
    std::shared_ptr<std::string> ask() {
        CommandApprovalRequest request{
            localized("mcp.session.approve"),
            {{localized("command.field.requester"), localizedFormat("command.requester.mcp", {"codex"})},
             {localized("mcp.peer.process"), "/usr/lib/vexa/libexec/vexa/vexa (4242)"},
             {localized("mcp.peer.user"), "1000"},
             {localized("mcp.peer.parent"), "/usr/bin/node " + std::string(200, 'x') + " (4200)"}},
            localized("mcp.session.approve.details")};
        auto outcome = std::make_shared<std::string>();
        task = spawn(run(panel, std::move(request), outcome));
        settle();
        return outcome;
    }
    Gtk::Window* shownWindow() {
        for (auto* window : Gtk::Window::list_toplevels())
            if (window->get_visible() && std::string(window->get_title()) == guest::appDisplayName()) return window;
        return nullptr;
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<CommandApprovalPanel> panel =
        std::make_shared<CommandApprovalPanel>(clock, approvalWindowPresenter({}, clock));
    TaskHandle task;
};

TEST_F(ApprovalWindowTest, ShowsTheQuestionAndAllowsWithItsButton) {
    auto outcome = ask();
    Gtk::Window* window = shownWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->get_width(), 490);
    ASSERT_NE(window->get_focus(), nullptr);
    EXPECT_EQ(window->get_focus()->get_name(), "command.cancel") << "focus starts on Cancel";

    auto* countdown = dynamic_cast<Gtk::Label*>(ui::testing::findNamed(*window, "command.countdown"));
    ASSERT_NE(countdown, nullptr);
    EXPECT_EQ(std::string(countdown->get_text()), localizedFormat("command.autoclose", {"90"}));
    clock->advance(30s + 500ms);
    MainLoop::runUntil([&] { return std::string(countdown->get_text()) == localizedFormat("command.autoclose", {"60"}); }, 3s);
    EXPECT_EQ(std::string(countdown->get_text()), localizedFormat("command.autoclose", {"60"}));
    ui::testing::saveWindowPng(*window, ui::testing::artifacts() / "command_approval_window.png");

    auto* allow = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(*window, "command.allow"));
    ASSERT_NE(allow, nullptr);
    if (ui::testing::hasXdotool()) {
        EXPECT_TRUE(ui::testing::clickButtonWithPointer(*allow));
    } else {
        press(*allow);
    }
    MainLoop::runUntil([&] { return !outcome->empty(); }, 3s);
    EXPECT_EQ(*outcome, "yes");
    EXPECT_EQ(shownWindow(), nullptr);
}

TEST_F(ApprovalWindowTest, ClosingTheWindowRefuses) {
    auto outcome = ask();
    Gtk::Window* window = shownWindow();
    ASSERT_NE(window, nullptr);
    window->close();
    MainLoop::runUntil([&] { return !outcome->empty(); }, 3s);
    EXPECT_EQ(*outcome, "no");
    EXPECT_FALSE(panel->isShowing());
}

}  // namespace
}  // namespace vexa::agent::views
