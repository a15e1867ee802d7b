/*
 * Drives the daemon with a real journal in a temporary directory, a fake sleep control and a clock
 * that moves when told to. Requests go in under made-up bus names, whose uids come from a map, and
 * settle runs the queue and the main loop until the effects can be checked. The tests then look at
 * the reply, the fake's sleep flag, the marker file and the pending retry, which must agree with
 * one another.
 */
#include "lid-power/daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/main_loop.h"
#include "lid-power/testing/fake_sleep.h"

namespace vexa::lidpower {
namespace {

namespace fs = std::filesystem;
using Reply = LidPowerDaemon::Reply;
using testing::FakeSleep;

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test thread plays the main loop, so the daemon's posted retry waits until settle
        // drains it.
        MainLoop::adoptCurrentThread();
        char pattern[] = "/tmp/vexa-lid-daemon.XXXXXX";
        // mkdtemp makes the directory with mode 0700 for the current user, which passes the
        // journal's checks on its parent.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        parent_ = pattern;
        journal_ = LidPowerJournal::open(parent_, "state", geteuid());
        ASSERT_NE(journal_, nullptr);
        state_ = std::make_unique<LidPowerState>(*journal_, sleep_.control(), sleep_.reporter());
        clock_ = std::make_shared<TestClock>();
        daemon_ = std::make_shared<LidPowerDaemon>(
            *state_, clock_,
            LidPowerDaemon::Hooks{[this](const std::string& sender, std::string*) -> std::optional<uid_t> {
                                      const auto found = uids_.find(sender);
                                      if (found == uids_.end()) return std::nullopt;
                                      return found->second;
                                  },
                                  [this](uid_t uid, std::string*) { return uid == console_; },
                                  [this](const std::string& line) { lines_.push_back(line); }});
    }
    void TearDown() override {
        // The daemon goes first because it refers to the state, and destroying it joins its queue.
        // The journal goes last of the three, closing its directory before the tree is deleted.
        daemon_.reset();
        state_.reset();
        journal_.reset();
        fs::remove_all(parent_);
    }
    // Lets queued work and what it posts to the main thread run.
    void settle() {
        // Work hops between the two: a failed restore on the queue posts to the main loop, which
        // arms the timer, and a timer that fires puts work back on the queue. Repeating the pair
        // follows such a chain to its end.
        for (int i = 0; i < 3; ++i) {
            daemon_->queue().sync([] {});
            MainLoop::drain();
        }
    }
    Reply ask(const std::string& sender, bool held) {
        std::optional<Reply> reply;
        // The callback writes to a local variable, so settle must run it before this method
        // returns.
        daemon_->request(sender, held, [&reply](Reply r) { reply = r; });
        settle();
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(Reply::refused);
    }
    bool markerExists() const { return fs::exists(parent_ + "/state/" + LidPowerJournal::markerName); }
    bool retryPending() {
        bool pending = false;
        // The flag belongs to the queue, so it is read there and not from the test thread.
        daemon_->queue().sync([&] { pending = daemon_->retryPending(); });
        return pending;
    }

    std::string parent_;
    FakeSleep sleep_;
    std::unique_ptr<LidPowerJournal> journal_;
    std::unique_ptr<LidPowerState> state_;
    std::shared_ptr<TestClock> clock_;
    std::shared_ptr<LidPowerDaemon> daemon_;
    // A sender that is not listed, such as :1.9, yields no uid and stands for a caller without
    // credentials.
    std::map<std::string, uid_t> uids_{{":1.1", 1000}, {":1.2", 1000}, {":1.3", 1001}, {":1.4", 0}};
    uid_t console_ = 1000;
    std::vector<std::string> lines_;
};

TEST_F(DaemonTest, RefusesCallersThatAreNotTheConsoleUser) {
    struct Case {
        const char* sender;
        const char* why;
    };
    // With uid 1000 at the console, :1.3 is refused as 1001 and :1.4 as 0: root gets no exemption.
    const Case cases[] = {{":1.3", "another user"}, {":1.4", "root"}, {":1.9", "no credentials"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        lines_.clear();
        EXPECT_EQ(ask(c.sender, true), Reply::refused);
        EXPECT_EQ(ask(c.sender, false), Reply::refused) << "a refused caller is refused again, not remembered";
        EXPECT_EQ(lines_.size(), 2u) << "one line per refusal";
    }
    EXPECT_FALSE(sleep_.disabled);

    console_ = 1001;  // the refused caller's user now has the seat: it is served, and followed to its end
    EXPECT_EQ(ask(":1.3", true), Reply::yes);
    daemon_->connectionEnded(":1.3");
    settle();
    EXPECT_FALSE(sleep_.disabled);
    EXPECT_FALSE(markerExists());
}

TEST_F(DaemonTest, HoldsFollowConnectionsAndTheConsole) {
    EXPECT_EQ(ask(":1.1", true), Reply::yes);
    EXPECT_EQ(ask(":1.2", true), Reply::yes);
    daemon_->connectionEnded(":1.1");
    settle();
    EXPECT_TRUE(sleep_.disabled) << "the other connection still holds";
    EXPECT_EQ(ask(":1.1", false), Reply::no) << "an ended connection is answered no";
    EXPECT_EQ(ask(":1.1", true), Reply::no);

    console_ = 1001;  // seat0 changed hands
    // This sender was admitted earlier, so the answer is no rather than refused, which is kept for
    // callers that fail admission.
    EXPECT_EQ(ask(":1.2", true), Reply::no);
    EXPECT_TRUE(sleep_.disabled) << "a refused repeat hold does not end the existing one";
    EXPECT_EQ(ask(":1.2", false), Reply::yes) << "a release is never refused for the console";
    EXPECT_FALSE(sleep_.disabled);
    EXPECT_FALSE(markerExists());
}

TEST_F(DaemonTest, RequestsQueuedBehindTheEndOfTheirConnectionAreAnsweredNo) {
    std::vector<Reply> replies;
    // All three calls are queued before any result is looked at, so the replies show arrival
    // order: the hold succeeds, the end releases it, and the second hold finds the connection
    // closed.
    daemon_->request(":1.1", true, [&](Reply r) { replies.push_back(r); });
    daemon_->connectionEnded(":1.1");
    daemon_->request(":1.1", true, [&](Reply r) { replies.push_back(r); });
    settle();
    EXPECT_EQ(replies, (std::vector<Reply>{Reply::yes, Reply::no}));
    EXPECT_FALSE(sleep_.disabled);
}

TEST_F(DaemonTest, FailedRestoresRetryEveryFiveSecondsOneAtATime) {
    ASSERT_EQ(ask(":1.1", true), Reply::yes);
    // Releasing the last hold has to switch sleep back on, so a failing set makes the release
    // itself answer no and leaves a restore owed.
    sleep_.setFails = true;
    EXPECT_EQ(ask(":1.1", false), Reply::no);
    EXPECT_TRUE(retryPending());
    // This caller never held, yet its release fails too because the restore is still owed. It
    // finds a retry pending and adds no second timer.
    EXPECT_EQ(ask(":1.2", false), Reply::no) << "a second failure while one retry waits";
    EXPECT_EQ(clock_->pendingTimers(), 1u);

    const int setsBefore = sleep_.sets;
    // The clock has stood still since the timer was armed, so 4900 ms falls short and the further
    // 100 ms reach the delay of 5000 ms exactly.
    clock_->advance(std::chrono::milliseconds(4900));
    settle();
    EXPECT_EQ(sleep_.sets, setsBefore) << "not before five seconds";
    clock_->advance(std::chrono::milliseconds(100));
    settle();
    EXPECT_EQ(sleep_.sets, setsBefore + 1) << "the retry ran and failed again";
    EXPECT_TRUE(retryPending());
    EXPECT_EQ(clock_->pendingTimers(), 1u);

    sleep_.setFails = false;
    // The failed retry armed a new timer at the 5000 ms mark, so a full delay has to pass again.
    clock_->advance(std::chrono::seconds(5));
    settle();
    EXPECT_FALSE(sleep_.disabled);
    EXPECT_FALSE(markerExists());
    EXPECT_FALSE(retryPending());
    EXPECT_EQ(clock_->pendingTimers(), 0u);
}

TEST_F(DaemonTest, StartUpRestoresWhatACrashedRunOwed) {
    struct Case {
        const char* name;
        bool readFails;
        bool retries;
    };
    const Case cases[] = {{"restore succeeds", false, false}, {"restore fails and is retried", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker without any hold is what a run leaves behind when it dies before restoring.
        ASSERT_TRUE(journal_->createMarker(nullptr));
        // While reading fails the restore cannot be settled, so the marker has to stay and a retry
        // waits.
        sleep_.readFails = c.readFails;
        daemon_->startUp();
        settle();
        EXPECT_EQ(markerExists(), c.retries);
        EXPECT_EQ(retryPending(), c.retries);
        sleep_.readFails = false;
        // Fires the retry in the second case; in the first there is none, and the advance changes
        // nothing.
        clock_->advance(std::chrono::seconds(5));
        settle();
        EXPECT_FALSE(markerExists());
        EXPECT_FALSE(retryPending());
    }
}

TEST_F(DaemonTest, TerminationEndsEveryHold) {
    struct Case {
        const char* name;
        bool setFails;
        bool restored;
    };
    const Case cases[] = {{"restored", false, true}, {"restore fails", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Termination cannot be undone on a daemon, hence the rebuild. The fake sleep is not
        // rebuilt and keeps its setFails, so the failing case has to come last: after it, the
        // holds of another case would fail.
        TearDown();  // each case on a fresh daemon
        SetUp();
        ASSERT_EQ(ask(":1.1", true), Reply::yes);
        ASSERT_EQ(ask(":1.2", true), Reply::yes);
        sleep_.setFails = c.setFails;
        std::optional<bool> result;
        daemon_->terminate([&](bool restored) { result = restored; });
        settle();
        EXPECT_EQ(result, c.restored);
        // A failed restore leaves the marker, so that the next start can still undo the hold.
        EXPECT_EQ(markerExists(), !c.restored);
        EXPECT_EQ(ask(":1.1", true), Reply::no) << "nothing is served once terminating";
    }
}

}  // namespace
}  // namespace vexa::lidpower
