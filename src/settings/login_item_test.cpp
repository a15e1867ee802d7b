#include "settings/login_item.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vexa::settings {
namespace {

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

struct LoginItemTest : ::testing::Test {
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                ("login-item-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    LoginItem item{dir / "autostart" / kAutostartFileName, "/opt/vexa/bin/vexa"};
    void SetUp() override {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST(LoginItemExec, QuotesAndEscapesOnlyWhatTheEntryFormatReserves) {
    struct Case {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/usr/bin/vexa", "/usr/bin/vexa"},
        {"/home/a b/vexa", "\"/home/a b/vexa\""},
        {"/opt/$x/vexa", "\"/opt/\\\\$x/vexa\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%/vexa", "/opt/100%%/vexa"},
    };
    for (const auto& c : cases) EXPECT_EQ(execArgument(c.program), c.exec) << c.program;
}

TEST_F(LoginItemTest, IsOnWhileOurEntryExistsAndIsNotHidden) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool enabled;
    } cases[] = {
        {"absent", std::nullopt, false},
        {"plain", "[Desktop Entry]\nType=Application\nExec=/x\n", true},
        {"hidden", "[Desktop Entry]\nExec=/x\nHidden=true\n", false},
        {"hidden with spaces", "[Desktop Entry]\nHidden = true \n", false},
        {"hidden false", "[Desktop Entry]\nHidden=false\n", true},
        {"hidden in another group", "[Desktop Entry]\nExec=/x\n[Desktop Action new]\nHidden=true\n", true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(item.entry);
        if (c.text) write(item.entry, *c.text);
        EXPECT_EQ(item.enabled(), c.enabled) << c.name;
    }
}

TEST_F(LoginItemTest, TurningOnWritesAnEntryThatStartsTheProgramWithoutAWindowAndOffRemovesIt) {
    EXPECT_EQ(item.setEnabled(true), std::nullopt);
    EXPECT_TRUE(item.enabled());
    const auto text = contents(item.entry);
    EXPECT_NE(text.find("\nExec=/opt/vexa/bin/vexa --autostart\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    // Nothing but the entry is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(item.entry.parent_path()), {}), 1);

    // A hidden entry of ours is replaced by a shown one.
    write(item.entry, "[Desktop Entry]\nHidden=true\n");
    EXPECT_EQ(item.setEnabled(true), std::nullopt);
    EXPECT_TRUE(item.enabled());

    EXPECT_EQ(item.setEnabled(false), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(item.entry));
    EXPECT_FALSE(item.enabled());
    // Already off: nothing to remove is no failure.
    EXPECT_EQ(item.setEnabled(false), std::nullopt);
}

TEST_F(LoginItemTest, AFileWhereTheFolderBelongsIsReportedUntilItIsGone) {
    write(dir / "autostart", "not a folder");
    const auto error = item.setEnabled(true);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find((dir / "autostart").string()), std::string::npos) << *error;
    EXPECT_FALSE(item.enabled());

    std::filesystem::remove(dir / "autostart");
    EXPECT_EQ(item.setEnabled(true), std::nullopt);
    EXPECT_TRUE(item.enabled());
}

TEST_F(LoginItemTest, WithoutAnAbsoluteProgramPathNothingIsWritten) {
    for (const char* program : {"", "vexa"}) {
        LoginItem relative{item.entry, program};
        EXPECT_TRUE(relative.setEnabled(true).has_value()) << program;
        EXPECT_FALSE(std::filesystem::exists(item.entry)) << program;
    }
}

TEST(LoginItemForUser, LivesInTheConfigurationHomesAutostartFolderAndStartsThisProgram) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/config-home", 1);
    const auto item = LoginItem::forUser();
    EXPECT_EQ(item.entry, std::filesystem::path("/tmp/config-home/autostart/dev.quenmor.vexa.desktop"));
    EXPECT_TRUE(item.program.is_absolute());
    EXPECT_TRUE(std::filesystem::equivalent(item.program, "/proc/self/exe"));
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vexa::settings
