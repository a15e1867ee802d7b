/*
 * Checks the modes of folders on a real file system, both when made directly and when made by a
 * settings store on its first save. Each test works in a fresh directory of its own under a known
 * umask, which is put back afterwards because it belongs to the whole process.
 */
#include "base/private_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/user_defaults.h"

namespace vexa {
namespace {

// Keeps the permission, set-id and sticky bits and drops the file type, so results compare
// directly with octal modes.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Runs with the umask most sessions have, so that a folder made with the defaults would be 0755.
struct PrivateFolderTest : ::testing::Test {
    void SetUp() override {
        previous = ::umask(022);
        // The process id and test name keep parallel runs apart; remove_all clears what a crashed
        // run with the same id left behind.
        dir = std::filesystem::path(::testing::TempDir()) /
              ("private-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        ::umask(previous);
    }
    mode_t previous = 0;
    std::filesystem::path dir;
};

TEST_F(PrivateFolderTest, EveryFolderMadeIsOwnerOnlyAndExistingOnesKeepTheirMode) {
    std::error_code error;
    ASSERT_TRUE(createPrivateFolders(dir / "a" / "b" / "c", error)) << error.message();
    EXPECT_EQ(modeOf(dir), 0755u) << "a folder that was there is left as it was";
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(dir / "a" / "b" / "c"), 0700u);

    // Again: nothing to make, nothing changed.
    ::chmod((dir / "a").c_str(), 0750);
    // 0750 differs from both 0700 and the default 0755, so a second call that touched the mode
    // would show.
    ASSERT_TRUE(createPrivateFolders(dir / "a" / "b" / "c", error));
    EXPECT_EQ(modeOf(dir / "a"), 0750u);

    // A file in the way is an error, not a folder.
    std::filesystem::path file = dir / "file";
    ::close(::creat(file.c_str(), 0600));
    // Here stat itself fails with ENOTDIR, while the call on `file` below passes stat and is
    // refused for its type; neither reaches mkdir.
    EXPECT_FALSE(createPrivateFolders(file / "below", error));
    EXPECT_EQ(error, std::make_error_code(std::errc::not_a_directory));
    EXPECT_FALSE(createPrivateFolders(file, error));
}

TEST_F(PrivateFolderTest, TheSettingsFolderIsOwnerOnly) {
    const auto folder = dir / "config" / "vexa";
    {
        // The store's scope closes before the modes are read, so anything written on its
        // destruction counts too.
        UserDefaults defaults(folder / "dev.quenmor.vexa.json");
        defaults.set("k", true);
    }
    EXPECT_EQ(modeOf(dir / "config"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "dev.quenmor.vexa.json"), 0600u);
}

}  // namespace
}  // namespace vexa
