#include "agent/command_approval.h"

#include <gtest/gtest.h>

#include "agent/mcp_failure.h"
#include "base/settled.h"
#include "base/strings.h"

namespace vexa::agent {
namespace {

using namespace std::chrono_literals;

struct Window : CommandApprovalWindow {
    explicit Window(int& closes) : closes(closes) {}
    void close() override { ++closes; }
    int& closes;
};

// How one request ended: "yes", "no", the failure's text or "cancelled"; empty while it waits.
struct Asked {
    std::string outcome;
    TaskHandle task;
};

struct PanelTest : ::testing::Test {
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override { MainLoop::drain(); }

    static Task<void> run(std::weak_ptr<CommandApprovalPanel> panel, std::shared_ptr<Asked> asked) {
        CommandApprovalRequest request{"Allow?", {{"Requested by", "codex"}}, ""};
        auto outcome = co_await settled(CommandApprovalPanel::requestApproval(panel, std::move(request)));
        if (outcome) {
            asked->outcome = *outcome ? "yes" : "no";
        } else if (outcome.failedWith<CancellationError>()) {
            asked->outcome = "cancelled";
        } else {
            try {
                std::rethrow_exception(outcome.error);
            } catch (const std::exception& e) {
                asked->outcome = e.what();
            }
        }
    }
    std::shared_ptr<Asked> ask() {
        auto asked = std::make_shared<Asked>();
        asked->task = spawn(run(panel, asked));
        MainLoop::drain();
        return asked;
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    int shown = 0, closes = 0;
    std::optional<CommandApprovalPanel::Shown> last;
    std::vector<std::string> titles;
    Duration deadline{};
    std::function<void(bool)> answer;
    std::function<void()> closeButton;
    std::shared_ptr<CommandApprovalPanel> panel =
        std::make_shared<CommandApprovalPanel>(clock, [this](const CommandApprovalPanel::Shown& s) {
            ++shown;
            titles.push_back(s.request.title);
            deadline = s.deadline;
            answer = s.answer;
            closeButton = s.closedByUser;
            return std::make_unique<Window>(closes);
        });
};

TEST_F(PanelTest, NoAnswerIsANoAfterNinetySeconds) {
    auto asked = ask();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(deadline, clock->continuousNow() + 90s);
    clock->advance(89s);
    MainLoop::drain();
    EXPECT_EQ(asked->outcome, "");
    clock->advance(1s);
    MainLoop::drain();
    EXPECT_EQ(asked->outcome, "no");
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(panel->isShowing());
    answer(true);  // too late: ends nothing
    closeButton();
    EXPECT_EQ(closes, 1);
}

TEST_F(PanelTest, ASecondCallerIsBusyWhileTheFirstCanStillBeAnswered) {
    auto first = ask();
    auto second = ask();
    EXPECT_EQ(second->outcome, localized("command.busy"));
    EXPECT_EQ(shown, 1);
    answer(true);
    MainLoop::drain();
    EXPECT_EQ(first->outcome, "yes");
    EXPECT_EQ(clock->pendingTimers(), 0u) << "the time-out is stopped";
    clock->advance(90s);
    EXPECT_EQ(closes, 1);
}

TEST_F(PanelTest, TheCloseButtonIsANoAndClosesNothingTwice) {
    auto asked = ask();
    closeButton();
    MainLoop::drain();
    EXPECT_EQ(asked->outcome, "no");
    EXPECT_EQ(closes, 0) << "the window closed itself";
    clock->advance(90s);
    MainLoop::drain();
    EXPECT_EQ(closes, 0);

    // A new request gets a new window.
    auto next = ask();
    EXPECT_EQ(shown, 2);
    answer(false);
    MainLoop::drain();
    EXPECT_EQ(next->outcome, "no");
    EXPECT_EQ(closes, 1);
}

TEST_F(PanelTest, AllowJustBeforeTheDeadlineIsAYes) {
    auto asked = ask();
    clock->advance(89999ms);
    auto late = answer;
    late(true);
    MainLoop::drain();
    clock->advance(1s);
    MainLoop::drain();
    EXPECT_EQ(asked->outcome, "yes");
    EXPECT_EQ(closes, 1);
}

TEST_F(PanelTest, CancellingTheCallerIsANoAndTakesTheWindowAway) {
    auto asked = ask();
    asked->task.cancel();
    MainLoop::drain();
    EXPECT_EQ(asked->outcome, "no");
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(panel->isShowing());
    answer(true);
    EXPECT_EQ(closes, 1);
}

TEST_F(PanelTest, ACallerCancelledOnEntryIsShownNothing) {
    auto asked = std::make_shared<Asked>();
    auto later = [](std::weak_ptr<CommandApprovalPanel> panel, std::shared_ptr<Asked> asked) -> Task<void> {
        co_await yieldToMainLoop();
        co_await run(panel, asked);
    };
    asked->task = spawn(later(panel, asked));
    asked->task.cancel();
    MainLoop::drain();
    EXPECT_EQ(shown, 0);
}

TEST_F(PanelTest, CountdownRoundsUpAndStopsAtZero) {
    const Duration deadline = 100s;
    struct Case {
        Duration now;
        long long shown;
    };
    const Case cases[] = {
        {10s, 90}, {10s + 1ms, 90}, {11s, 89}, {99s + 999ms, 1}, {100s, 0}, {101s, 0}, {200s, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandApprovalPanel::secondsLeft(deadline, c.now), c.shown) << c.now.count();
}

}  // namespace
}  // namespace vexa::agent
