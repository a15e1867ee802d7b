// What the agent tools share: relative paths, the display picture, the waits for a peer, passed files,
// modifier names and notices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/mcp_failure.h"
#include "agent/mcp_service.h"
#include "base/task_outcome.h"
#include "files/testing/linked_sessions.h"

namespace vexa::agent {
namespace {

namespace fs = std::filesystem;
using Modifier = protocol::GuestInputFrame::Modifier;

std::optional<std::string> failureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const MCPFailure& failure) {
        return failure.message();
    }
    return std::nullopt;
}

TEST(RelativePathComponents, SplitsAtEverySlashAndRefusesWhatCouldLeaveTheFolder) {
    std::string many;
    for (int i = 0; i < 129; ++i) many += (i ? "/" : "") + std::string("d");
    struct Row {
        std::string path;
        bool allowEmpty;
        std::optional<std::vector<std::string>> components;  // none: refused
    };
    const std::vector<Row> rows = {
        {"", true, std::vector<std::string>{}},
        {"", false, std::nullopt},
        {"a/my file/c", false, std::vector<std::string>{"a", "my file", "c"}},
        {".", true, std::nullopt},
        {"a/../b", true, std::nullopt},
        {"/a", true, std::nullopt},
        {"a//b", true, std::nullopt},
        {"a/", true, std::nullopt},
        {std::string("a\0b", 3), true, std::nullopt},
        {many.substr(2), true, std::vector<std::string>(128, "d")},
        {many, true, std::nullopt},
        {std::string(1024, 'x'), false, std::vector<std::string>{std::string(1024, 'x')}},
        {std::string(1025, 'x'), false, std::nullopt},
    };
    for (const auto& row : rows) {
        std::vector<std::string> got;
        const auto failure = failureOf([&] { got = relativePathComponents(row.path, row.allowEmpty); });
        if (row.components) {
            EXPECT_FALSE(failure) << row.path.substr(0, 40);
            EXPECT_EQ(got, *row.components) << row.path.substr(0, 40);
        } else {
            EXPECT_EQ(failure, "Invalid relative path.") << row.path.substr(0, 40);
        }
    }
}

TEST(EncodeDisplayImage, TheLongerSideBecomesAtMost1600AndNeverGrows) {
    struct Row {
        int width, height, scaledWidth, scaledHeight;
    };
    for (const auto& row : std::vector<Row>{{3200, 1800, 1600, 900}, {1280, 800, 1280, 800}, {1, 5000, 1, 1600}}) {
        platform::video::VideoImage image{row.width, row.height,
                                          std::vector<std::uint8_t>(std::size_t(row.width) * row.height * 4, 0x80)};
        const auto jpeg = encodeDisplayImage(image);
        tjhandle decoder = tjInitDecompress();
        int width = 0, height = 0, subsampling = 0, colours = 0;
        ASSERT_EQ(tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colours), 0);
        tjDestroy(decoder);
        EXPECT_EQ(width, row.scaledWidth) << row.width << "x" << row.height;
        EXPECT_EQ(height, row.scaledHeight) << row.width << "x" << row.height;
    }
    EXPECT_EQ(failureOf([] { (void)encodeDisplayImage({4, 4, std::vector<std::uint8_t>(8)}); }),
              "Failed to resize display image.");
}

TEST(EncodeDisplayImage, ThePictureSurvivesTheScaling) {
    // Left half red, right half blue: the coded picture keeps the halves.
    platform::video::VideoImage image{3200, 1800, std::vector<std::uint8_t>(3200u * 1800 * 4)};
    for (int y = 0; y < 1800; ++y)
        for (int x = 0; x < 3200; ++x) {
            auto* p = &image.bgra[(std::size_t(y) * 3200 + x) * 4];
            p[0] = x < 1600 ? 0 : 255;
            p[2] = x < 1600 ? 255 : 0;
            p[3] = 255;
        }
    const auto jpeg = encodeDisplayImage(image);
    std::vector<std::uint8_t> rgb(1600u * 900 * 3);
    tjhandle decoder = tjInitDecompress();
    ASSERT_EQ(tjDecompress2(decoder, jpeg.data(), jpeg.size(), rgb.data(), 1600, 0, 900, TJPF_RGB, 0), 0);
    tjDestroy(decoder);
    const auto at = [&](int x, int y) { return &rgb[(std::size_t(y) * 1600 + x) * 3]; };
    EXPECT_GT(at(100, 450)[0], 200);
    EXPECT_LT(at(100, 450)[2], 60);
    EXPECT_GT(at(1500, 450)[2], 200);
    EXPECT_LT(at(1500, 450)[0], 60);
}

struct WaitForPeerTest : ::testing::Test {
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
};

TEST_F(WaitForPeerTest, TheFirstPassRunsAtOnceAndAFailingCheckEndsTheWait) {
    struct Row {
        const char* name;
        int passesUntilTrue;     // the condition holds from this pass on (1: at once); 0: never
        int checkFailsOnPass;    // 0: never
        std::optional<std::string> failure;
        Duration slept;
    };
    const std::vector<Row> rows = {
        {"true at once", 1, 0, std::nullopt, Duration::zero()},
        {"true on the third pass", 3, 0, std::nullopt, std::chrono::milliseconds(100)},
        {"the check fails on pass two", 0, 2, "the check failed", std::chrono::milliseconds(50)},
        {"never", 0, 0, "Timed out waiting for the peer.", std::chrono::seconds(12)},
    };
    for (const auto& row : rows) {
        auto passes = std::make_shared<int>(0);
        const auto start = clock->continuousNow();
        std::function<void()> check = [passes, row] {
            ++*passes;
            if (*passes == row.checkFailsOnPass) throw MCPFailure("the check failed");
        };
        std::function<bool()> condition = [passes, row] { return row.passesUntilTrue && *passes >= row.passesUntilTrue; };
        auto outcome = startTask(waitForPeer(clock, 12, check, condition));
        MainLoop::drain();
        while (!outcome->done && clock->continuousNow() - start < std::chrono::seconds(13))
            clock->advance(std::chrono::milliseconds(50));
        ASSERT_TRUE(outcome->done) << row.name;
        std::optional<std::string> failure;
        if (outcome->error) try {
                std::rethrow_exception(outcome->error);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        EXPECT_EQ(failure, row.failure) << row.name;
        EXPECT_EQ(clock->continuousNow() - start, row.slept) << row.name;
    }
}

TEST(RegularFile, OnlyARegularFileWithItsPathAndName) {
    const auto folder = files::testing::makeTemporaryFolder();
    std::ofstream(folder / "notes.txt") << "1234567";
    std::ofstream(folder / "kept (deleted)") << "1";
    std::ofstream(folder / "gone.txt") << "12";
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    struct Row {
        fs::path path;
        int flags;
        bool unlink;
        std::variant<CheckedFile, std::string> result;
    };
    const std::vector<Row> rows = {
        {folder / "notes.txt", O_RDONLY, false, CheckedFile{(folder / "notes.txt").string(), "notes.txt", 7}},
        {folder, O_RDONLY | O_DIRECTORY, false, std::string("Choose a regular file.")},
        {folder / "pipe", O_RDONLY | O_NONBLOCK, false, std::string("Choose a regular file.")},
        {folder / "kept (deleted)", O_RDONLY, false,
         CheckedFile{(folder / "kept (deleted)").string(), "kept (deleted)", 1}},
        {folder / "gone.txt", O_RDONLY, true, CheckedFile{(folder / "gone.txt").string(), "gone.txt", 2}},
    };
    for (const auto& row : rows) {
        const int fd = ::open(row.path.c_str(), row.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << row.path;
        if (row.unlink) fs::remove(row.path);
        CheckedFile got;
        const auto failure = failureOf([&] { got = regularFile(fd); });
        ::close(fd);
        if (const auto* expected = std::get_if<CheckedFile>(&row.result)) EXPECT_EQ(got, *expected) << row.path;
        else EXPECT_EQ(failure, std::get<std::string>(row.result)) << row.path;
    }
    fs::remove_all(folder);
}

TEST(ParseModifiers, ExactNamesInTheirOrderOthersSkipped) {
    struct Row {
        std::vector<std::string> names;
        std::vector<Modifier> modifiers;
    };
    for (const auto& row : std::vector<Row>{
             {{"shift", "Shift", "command", "shift"}, {Modifier::shift, Modifier::command, Modifier::shift}},
             {{"control", "option"}, {Modifier::control, Modifier::option}},
             {{"cmd", "SHIFT", ""}, {}},
             {{}, {}}})
        EXPECT_EQ(parseModifiers(row.names), row.modifiers) << row.names.size();
}

TEST(MakeNotice, ATabOrADestinationAndAOneLineMessage) {
    using Kind = protocol::NotificationDestination::Kind;
    const auto tab = Uuid::random();
    const std::string wrongTab = "Use a valid tab_id only with a terminal notification.";
    const std::string wrongOpen = "Choose home, screen, files, an HTTP(S) URL, or terminal with an existing VEXA tab.";
    const std::string wrongMessage = "Use a nonempty, single-line message of at most 320 UTF-8 bytes.";
    struct Row {
        std::optional<std::string> message, open, tab;
        std::variant<std::optional<Kind>, std::string> result;  // the action's kind (none: a tab notice), or the failure
    };
    const std::vector<Row> rows = {
        {"built", std::nullopt, tab.string(), std::optional<Kind>{}},
        {"built", "terminal", tab.string(), std::optional<Kind>{}},
        {"built", "home", tab.string(), wrongTab},
        {"built", std::nullopt, "not-a-tab", wrongTab},
        {"built", std::nullopt, std::nullopt, std::optional(Kind::home)},
        {"built", "files", std::nullopt, std::optional(Kind::files)},
        {"built", "https://example.com/a/b", std::nullopt, std::optional(Kind::browser)},
        {"built", "terminal", std::nullopt, wrongOpen},
        {"built", "ftp://example.com/", std::nullopt, wrongOpen},
        {std::nullopt, std::nullopt, std::nullopt, wrongMessage},
        {"", std::nullopt, std::nullopt, wrongMessage},
        {"one\ntwo", std::nullopt, std::nullopt, wrongMessage},
        {std::string(320, 'x'), std::nullopt, std::nullopt, std::optional(Kind::home)},
        {std::string(321, 'x'), std::nullopt, std::nullopt, wrongMessage},
    };
    for (const auto& row : rows) {
        protocol::TerminalNotice notice;
        const auto failure = failureOf([&] { notice = makeNotice(row.message, row.open, row.tab); });
        const auto label = row.message.value_or("-").substr(0, 20) + " " + row.open.value_or("-");
        if (const auto* kind = std::get_if<std::optional<Kind>>(&row.result)) {
            ASSERT_FALSE(failure) << label << ": " << *failure;
            EXPECT_EQ(notice.status, protocol::TerminalProgramStatus::done) << label;
            EXPECT_EQ(notice.action ? std::optional(notice.action->kind) : std::nullopt, *kind) << label;
            EXPECT_EQ(notice.tab.has_value(), !kind->has_value()) << label;
        } else {
            EXPECT_EQ(failure, std::get<std::string>(row.result)) << label;
        }
    }
}

TEST(MCPJSONContent, SortedCompactWithPlainSlashes) {
    EXPECT_EQ(mcpJSONContent(nlohmann::json::array()), (nlohmann::json::array({{{"type", "text"}, {"text", "[]"}}})));
    EXPECT_EQ(mcpJSONContent({{"state", "queued"}, {"peer_id", "a/b"}, {"count", 1}})[0]["text"],
              "{\"count\":1,\"peer_id\":\"a/b\",\"state\":\"queued\"}");
}

}  // namespace
}  // namespace vexa::agent
