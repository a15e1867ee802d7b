/*
 * Exercises the journal on real files in a temporary directory: its lock, its checks on owner and
 * mode, and the way it judges a marker. Tables of cases prepare a directory or a marker that
 * breaks a rule and expect the refusal or the undetermined state. Each case clears what the one
 * before it left, since they share one parent.
 */
#include "lid-power/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace vexa::lidpower {
namespace {

namespace fs = std::filesystem;

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexa-lid-journal.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        parent_ = pattern;
        // mkdtemp gives 0700; widening it shows that others may read the parent as long as they
        // cannot write to it.
        ASSERT_EQ(chmod(parent_.c_str(), 0755), 0);
    }
    void TearDown() override { fs::remove_all(parent_); }
    std::string dir() const { return parent_ + "/state"; }
    std::string marker() const { return dir() + "/" + LidPowerJournal::markerName; }
    std::unique_ptr<LidPowerJournal> open() { return LidPowerJournal::open(parent_, "state", geteuid()); }
    std::string parent_;
};

TEST_F(JournalTest, CreatesAPrivateDirectoryAndHoldsItsLock) {
    auto journal = open();
    ASSERT_NE(journal, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(journal->markerState(), MarkerState::absent);
    // Each open has its own file description, so the lock conflicts even within one process.
    EXPECT_EQ(open(), nullptr) << "a second journal on the same directory must not open while the first is locked";
    // Destroying the journal closes its descriptor and with it drops the lock, so the next open
    // succeeds.
    journal.reset();
    EXPECT_NE(open(), nullptr);
}

TEST_F(JournalTest, RefusesDirectoriesOthersCouldChange) {
    struct Case {
        const char* name;
        std::function<void(const std::string& parent, const std::string& dir)> prepare;
    };
    // The first case sets its mode with chmod because the umask could strip bits from mkdir's
    // mode.
    const Case cases[] = {
        {"journal mode 0755", [](auto&, auto& dir) { mkdir(dir.c_str(), 0700), chmod(dir.c_str(), 0755); }},
        {"journal of another owner",
         [](auto&, auto& dir) { mkdir(dir.c_str(), 0700), (void)!chown(dir.c_str(), 1000, 1000); }},
        {"journal is a symlink",
         [](auto& parent, auto& dir) {
             // The target has the right owner and mode and would pass the checks, so it is the
             // link itself that is refused.
             mkdir((parent + "/real").c_str(), 0700), (void)!symlink((parent + "/real").c_str(), dir.c_str());
         }},
        {"journal is a file", [](auto&, auto& dir) { close(::open(dir.c_str(), O_CREAT | O_WRONLY, 0600)); }},
        {"parent writable by others", [](auto& parent, auto&) { chmod(parent.c_str(), 0777); }},
        {"parent writable by its group", [](auto& parent, auto&) { chmod(parent.c_str(), 0775); }},
        {"parent of another owner", [](auto& parent, auto&) { (void)!chown(parent.c_str(), 1000, 1000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a symlink leaves its target, so "real" is deleted separately. The parent's mode
        // and owner are put back as well, or one parent case would make the following cases fail
        // for the wrong reason.
        fs::remove_all(dir());
        fs::remove_all(parent_ + "/real");
        ASSERT_EQ(chmod(parent_.c_str(), 0755), 0);
        ASSERT_EQ(chown(parent_.c_str(), geteuid(), getegid()), 0);
        c.prepare(parent_, dir());
        std::string why;
        EXPECT_EQ(LidPowerJournal::open(parent_, "state", geteuid(), &why), nullptr);
        EXPECT_FALSE(why.empty());
    }
}

TEST_F(JournalTest, MarkerCountsOnlyAsAnEmptyPrivateFileOfTheOwner) {
    auto journal = open();
    ASSERT_NE(journal, nullptr);
    std::string why;
    ASSERT_TRUE(journal->createMarker(&why)) << why;
    struct stat st {};
    ASSERT_EQ(stat(marker().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(journal->markerState(), MarkerState::present);
    EXPECT_FALSE(journal->createMarker(&why)) << "a marker is never silently reused";
    ASSERT_TRUE(journal->removeMarker(&why)) << why;
    EXPECT_EQ(journal->markerState(), MarkerState::absent);
    // Removing a marker that is already gone is a failure, not a quiet success.
    EXPECT_FALSE(journal->removeMarker(&why));

    struct Case {
        const char* name;
        std::function<void(const std::string& marker)> prepare;
    };
    // Various ways to miss what counts as present: one byte of content gives size 1 instead of 0,
    // mode 0644 leaves 044 under the 077 mask, and a second link raises the link count to 2. The
    // symlink is judged itself, not its target.
    const Case cases[] = {
        {"content",
         [](auto& m) {
             int fd = ::open(m.c_str(), O_CREAT | O_WRONLY, 0600);
             (void)!write(fd, "x", 1);
             close(fd);
         }},
        {"mode 0644",
         [](auto& m) {
             close(::open(m.c_str(), O_CREAT | O_WRONLY, 0600));
             chmod(m.c_str(), 0644);
         }},
        {"another owner",
         [](auto& m) {
             close(::open(m.c_str(), O_CREAT | O_WRONLY, 0600));
             (void)!chown(m.c_str(), 1000, 1000);
         }},
        {"a symlink", [](auto& m) { (void)!symlink("/dev/null", m.c_str()); }},
        {"a directory", [](auto& m) { mkdir(m.c_str(), 0700); }},
        {"a second hard link",
         [](auto& m) {
             close(::open(m.c_str(), O_CREAT | O_WRONLY, 0600));
             (void)!link(m.c_str(), (m + ".2").c_str());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(marker());
        // The extra hard link lies beside the marker, so it needs its own removal.
        fs::remove_all(marker() + ".2");
        c.prepare(marker());
        // Undetermined rather than absent, because something does occupy the marker's name.
        EXPECT_EQ(journal->markerState(), MarkerState::undetermined);
    }
}

}  // namespace
}  // namespace vexa::lidpower
