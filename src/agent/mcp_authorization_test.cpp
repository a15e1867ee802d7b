/*
 * Checks the approval rules by playing the person at the computer. Question stands in for the
 * prompt and keeps its resolvers open until a test answers, while Call records how each
 * authorize() ended. The main loop is run by hand: call() and answer() drain it, and a test that
 * cancels, resets or revokes drains it itself before it looks at the outcome.
 */
#include "agent/mcp_authorization.h"

#include <gtest/gtest.h>

#include "agent/mcp_failure.h"
#include "base/settled.h"
#include "base/strings.h"

namespace vexa::agent {
namespace {

using State = MCPAuthorization::State;

// The question as the person sees it: open until the test answers, taken away when cancelled.
struct Question {
    // One resolver for each question shown, the newest last; isOpen() and answer() look only at
    // the newest.
    std::vector<Resolver<bool>> open;
    int asked = 0;
    std::exception_ptr failWith;

    MCPAuthorization::Approve approve() {
        // ask() receives the pointer as a parameter, so its coroutine frame holds its own copy and
        // doesn't depend on this lambda staying alive.
        return [this]() -> Task<bool> { return ask(this); };
    }
    static Task<bool> ask(Question* self) {
        ++self->asked;
        // Thrown after counting but before a resolver is stored, so a failed question counts as
        // asked and is never open.
        if (self->failWith) std::rethrow_exception(self->failWith);
        std::function<void(Resolver<bool>)> open = [self](Resolver<bool> r) { self->open.push_back(r); };
        auto asked = suspendWith<bool>(std::move(open));
        co_return co_await asked;
    }
    bool isOpen() const { return !open.empty() && !open.back().isSettled(); }
    void answer(bool yes) {
        ASSERT_TRUE(isOpen());
        open.back().resolve(yes);
        // Draining runs the approval step and the waiters it posts, so outcomes can be checked as
        // soon as answer() returns.
        MainLoop::drain();
    }
};

// How one call ended: "ok", the failure's text, or "cancelled"; empty while it waits.
struct Call {
    std::string outcome;
    TaskHandle task;
};

struct AuthorizationTest : ::testing::Test {
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override { MainLoop::drain(); }

    static Task<void> run(std::weak_ptr<MCPAuthorization> weak, MCPAuthorization::Approve approve,
                          std::function<void()> onAllowed, std::shared_ptr<Call> call) {
        // settled() turns the way the call ended into a value, so a failure is recorded in the
        // Call and doesn't escape from the task.
        auto outcome = co_await settled(MCPAuthorization::authorize(weak, std::move(approve), std::move(onAllowed)));
        if (outcome) {
            call->outcome = "ok";
        } else if (outcome.failedWith<CancellationError>()) {
            call->outcome = "cancelled";
        } else {
            try {
                std::rethrow_exception(outcome.error);
            } catch (const std::exception& e) {
                call->outcome = e.what();
            }
        }
    }
    std::shared_ptr<Call> call() {
        auto c = std::make_shared<Call>();
        // The callback counts approvals, not calls. After the drain the call has either ended or
        // is waiting for the question.
        c->task = spawn(run(authorization, question.approve(), [this] { ++recorded; }, c));
        MainLoop::drain();
        return c;
    }

    std::shared_ptr<MCPAuthorization> authorization = std::make_shared<MCPAuthorization>();
    Question question;
    int recorded = 0;
    const std::string denied = localized("mcp.session.denied");
    const std::string revoked = localized("mcp.session.revoked");
};

TEST_F(AuthorizationTest, CallsTogetherShareOneQuestionAndAYesRecordsOnce) {
    auto first = call(), second = call();
    EXPECT_EQ(question.asked, 1);
    EXPECT_EQ(authorization->state(), State::pending);
    EXPECT_EQ(first->outcome, "");
    question.answer(true);
    EXPECT_EQ(first->outcome, "ok");
    EXPECT_EQ(second->outcome, "ok");
    EXPECT_EQ(recorded, 1);
    // A call after the yes passes without a new question, so asked stays at 1.
    EXPECT_EQ(call()->outcome, "ok");
    EXPECT_EQ(question.asked, 1);
}

TEST_F(AuthorizationTest, ANoIsFinalForTheSession) {
    auto first = call(), second = call();
    question.answer(false);
    EXPECT_EQ(first->outcome, denied);
    EXPECT_EQ(second->outcome, denied);
    EXPECT_EQ(call()->outcome, denied);
    // Neither reset() nor withdraw() applies to a denied session, so the next call fails without
    // asking.
    authorization->reset();
    authorization->withdraw();
    EXPECT_EQ(call()->outcome, denied);
    EXPECT_EQ(question.asked, 1);
    EXPECT_EQ(recorded, 0);
}

TEST_F(AuthorizationTest, RevokingTakesTheQuestionAwayForGood) {
    auto waiting = call();
    authorization->revoke();
    MainLoop::drain();
    EXPECT_FALSE(question.isOpen());
    // The waiting call gets the approval's own cancellation; only calls made after the revocation
    // get the revoked text.
    EXPECT_EQ(waiting->outcome, "cancelled");
    EXPECT_EQ(authorization->state(), State::revoked);
    EXPECT_EQ(call()->outcome, revoked);
    authorization->reset();
    EXPECT_EQ(call()->outcome, revoked);
    EXPECT_EQ(question.asked, 1);
}

TEST_F(AuthorizationTest, TurningTheServiceOffAsksAgainAfterAYes) {
    EXPECT_EQ(call()->outcome, "");
    question.answer(true);
    // The reset drops the yes, so the next call asks a second time, and its yes is recorded again:
    // both counters reach 2.
    authorization->reset();
    EXPECT_EQ(authorization->state(), State::unapproved);
    auto again = call();
    EXPECT_EQ(question.asked, 2);
    question.answer(true);
    EXPECT_EQ(again->outcome, "ok");
    EXPECT_EQ(recorded, 2);
}

TEST_F(AuthorizationTest, ResetWhilePendingCancelsTheQuestion) {
    auto waiting = call();
    // Unlike a revocation, this leaves the session free to ask again.
    authorization->reset();
    MainLoop::drain();
    EXPECT_EQ(waiting->outcome, "cancelled");
    EXPECT_EQ(authorization->state(), State::unapproved);
}

TEST_F(AuthorizationTest, ACancelledCallWaitsUntilTheQuestionIsWithdrawn) {
    auto waiting = call();
    // This cancels the call's task but not the approval it waits for, so the question stays open.
    waiting->task.cancel();
    MainLoop::drain();
    EXPECT_EQ(waiting->outcome, "") << "the wait ends only with the approval";
    EXPECT_TRUE(question.isOpen());

    // A copy of the resolver is kept to try a yes after the withdrawal. It returns false because
    // cancellation has settled it already.
    auto yes = question.open.back();
    authorization->withdraw();
    MainLoop::drain();
    EXPECT_EQ(waiting->outcome, "cancelled");
    EXPECT_FALSE(yes.resolve(true)) << "the question was taken away";
    MainLoop::drain();
    EXPECT_EQ(authorization->state(), State::unapproved);
    EXPECT_EQ(recorded, 0);
}

TEST_F(AuthorizationTest, AYesForACallCancelledMeanwhileLetsOthersGoButNotIt) {
    auto cancelled = call(), other = call();
    cancelled->task.cancel();
    question.answer(true);
    // The cancelled call is woken by the yes like the other one, but the cancellation check after
    // its wait stops it.
    EXPECT_EQ(cancelled->outcome, "cancelled");
    EXPECT_EQ(other->outcome, "ok");
    EXPECT_EQ(authorization->state(), State::allowed);
}

TEST_F(AuthorizationTest, AFailingQuestionReachesEveryWaiterAndTheNextCallAsksAgain) {
    question.failWith = std::make_exception_ptr(MCPFailure("busy"));
    // The failure reaches the call with its own text, and the state goes back to unapproved, not
    // denied. That is why the next call asks again and asked becomes 2.
    EXPECT_EQ(call()->outcome, "busy");
    EXPECT_EQ(authorization->state(), State::unapproved);
    question.failWith = nullptr;
    auto next = call();
    EXPECT_EQ(question.asked, 2);
    question.answer(true);
    EXPECT_EQ(next->outcome, "ok");
}

TEST_F(AuthorizationTest, AnAlreadyCancelledCallAsksNothing) {
    auto c = std::make_shared<Call>();
    auto task = [](std::weak_ptr<MCPAuthorization> weak, MCPAuthorization::Approve approve,
                   std::shared_ptr<Call> call) -> Task<void> {
        // The yield lets the cancel() below take effect before authorize() is reached, so no
        // question opens and the state doesn't change.
        co_await yieldToMainLoop();
        std::function<void()> onAllowed;
        co_await run(weak, std::move(approve), std::move(onAllowed), call);
    };
    c->task = spawn(task(authorization, question.approve(), c));
    c->task.cancel();
    MainLoop::drain();
    EXPECT_EQ(question.asked, 0);
    EXPECT_EQ(authorization->state(), State::unapproved);
}

}  // namespace
}  // namespace vexa::agent
