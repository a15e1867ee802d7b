/*
 * Runs LidPowerState against a real journal in a temporary directory and a scripted sleep control,
 * so the marker is a file on disk while the inhibition is just a flag. The tests compare four
 * things after a hold, release or restore: the holder set, the flag, the marker and the reported
 * lines. The rule behind them is that a marker without holders means an undo is still owed, and a
 * new first hold must settle it before taking anything.
 */
#include "lid-power/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "lid-power/testing/fake_sleep.h"

namespace vexa::lidpower {
namespace {

namespace fs = std::filesystem;
using testing::FakeSleep;

class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexa-lid-state.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        parent_ = pattern;
        journal_ = LidPowerJournal::open(parent_, "state", geteuid());
        ASSERT_NE(journal_, nullptr);
        // The control and reporter capture the address of sleep_, and the state keeps a reference
        // to the journal. Tests may therefore assign a new FakeSleep to sleep_ in place, and
        // TearDown drops the state before the journal.
        state_ = std::make_unique<LidPowerState>(*journal_, sleep_.control(), sleep_.reporter());
    }
    void TearDown() override {
        state_.reset();
        journal_.reset();
        fs::remove_all(parent_);
    }
    std::string marker() const { return parent_ + "/state/" + LidPowerJournal::markerName; }
    // symlink_status does not follow links, so even a dangling link at this path counts as a
    // marker.
    bool markerExists() const { return fs::exists(fs::symlink_status(marker())); }
    void plantMarker() { close(::open(marker().c_str(), O_CREAT | O_WRONLY, 0600)); }

    std::string parent_;
    FakeSleep sleep_;
    std::unique_ptr<LidPowerJournal> journal_;
    std::unique_ptr<LidPowerState> state_;
    const Uuid a_ = Uuid::random(), b_ = Uuid::random();
};

TEST_F(StateTest, FirstHoldInhibitsAndLastReleaseRestores) {
    ASSERT_TRUE(state_->set(true, a_));
    EXPECT_TRUE(sleep_.disabled);
    EXPECT_TRUE(markerExists());
    const int setsAfterFirst = sleep_.sets;
    ASSERT_TRUE(state_->set(true, b_));
    ASSERT_TRUE(state_->set(true, b_));
    EXPECT_EQ(state_->holders().size(), 2u) << "a second hold by the same id changes nothing";
    EXPECT_EQ(sleep_.sets, setsAfterFirst);
    ASSERT_TRUE(state_->set(false, a_));
    EXPECT_TRUE(sleep_.disabled) << "one of two holders left";
    ASSERT_TRUE(state_->set(false, b_));
    EXPECT_FALSE(sleep_.disabled);
    EXPECT_FALSE(markerExists());
    // With no holders and no marker, restore returns true before it reads the sleep state.
    EXPECT_TRUE(state_->set(false, b_)) << "releasing an id that does not hold is a restore";
    EXPECT_TRUE(sleep_.lines.empty());
}

// The failures strike at different depths. An unreadable state or a failed confirmation stops the
// hold before the marker is created. In the other two cases the marker exists by then, and the
// nested restore reads the flag as false, skips setDisabled, confirms and removes the marker.
TEST_F(StateTest, FailedFirstHoldsLeaveNoHolderAndOweWhatTheyStarted) {
    struct Case {
        const char* name;
        std::function<void(FakeSleep&)> script;
        bool markerOwed;  // the marker stays when the undo itself cannot finish
    };
    const Case cases[] = {
        {"sleep state unreadable", [](FakeSleep& s) { s.readFails = true; }, false},
        {"inhibit fails", [](FakeSleep& s) { s.setFails = true; }, false},
        {"inhibitor never listed", [](FakeSleep& s) { s.setIgnored = true; }, false},
        {"confirmation times out", [](FakeSleep& s) { s.confirmFails = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the counters and lines too, so the count of one below covers this case alone.
        sleep_ = FakeSleep{};
        c.script(sleep_);
        EXPECT_FALSE(state_->set(true, a_));
        EXPECT_TRUE(state_->holders().empty());
        EXPECT_FALSE(sleep_.disabled);
        EXPECT_EQ(markerExists(), c.markerOwed);
        EXPECT_EQ(sleep_.lines.size(), 1u) << "one line per failed step";
        fs::remove(marker());
    }
}

TEST_F(StateTest, InhibitedThatCannotBeUndoneStaysOwedUntilARestoreSucceeds) {
    ASSERT_TRUE(state_->set(true, a_));
    sleep_.setFails = true;
    // The holder is erased before the undo is tried, so a_ no longer holds although sleep stays
    // inhibited.
    EXPECT_FALSE(state_->set(false, a_));
    EXPECT_TRUE(markerExists());
    EXPECT_TRUE(sleep_.disabled);
    EXPECT_FALSE(state_->set(true, b_)) << "a new first hold settles what is owed first";
    sleep_.setFails = false;
    EXPECT_TRUE(state_->restore());
    EXPECT_FALSE(markerExists());
    EXPECT_FALSE(sleep_.disabled);
}

TEST_F(StateTest, RestoreAfterACrash) {
    struct Case {
        const char* name;
        bool disabled;  // whether the crashed run's inhibition is still reported
        bool readFails;
        bool restored;
    };
    const Case cases[] = {
        {"inhibition gone with the process", false, false, true},
        {"inhibition still reported", true, false, true},
        {"state unreadable", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker with an empty holder set is what a new process finds after a crash.
        plantMarker();
        sleep_ = FakeSleep{};
        sleep_.disabled = c.disabled;
        sleep_.readFails = c.readFails;
        EXPECT_EQ(state_->restore(), c.restored);
        EXPECT_EQ(markerExists(), !c.restored);
        if (c.restored) {
            EXPECT_FALSE(sleep_.disabled);
        }
        fs::remove(marker());
    }
}

TEST_F(StateTest, ABadMarkerBlocksRestoresAndHolds) {
    // The single byte matters: the empty file from plantMarker is accepted, and restore would then
    // succeed here.
    int fd = ::open(marker().c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    EXPECT_FALSE(state_->restore());
    EXPECT_FALSE(state_->set(true, a_));
    EXPECT_EQ(sleep_.sets, 0) << "nothing is changed around a marker that fails its checks";
    EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(StateTest, RestoreIsANoOpWhileSomebodyHolds) {
    ASSERT_TRUE(state_->set(true, a_));
    const int sets = sleep_.sets;
    // Returns at the holder check; going further would release the inhibition a_ still relies on.
    EXPECT_TRUE(state_->restore());
    EXPECT_EQ(sleep_.sets, sets);
    EXPECT_TRUE(sleep_.disabled);
}

}  // namespace
}  // namespace vexa::lidpower
