// The display's clipboard against another X client (xclip) on the test display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/main_loop.h"
#include "platform/clipboard/clipboard_board.h"
#include "platform/clipboard/x11_targets.h"

namespace vexa::platform::clipboard {
namespace {

using namespace std::chrono_literals;

class GdkBoardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MainLoop::adoptCurrentThread();
        gtk_init();
    }
    void SetUp() override {
        board = generalBoard();
        ASSERT_TRUE(board);
        folder = std::filesystem::path(::testing::TempDir()) / ("clipboard-board-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }

    // Another program copies `data` as `mime`; waits for the board to see new contents.
    void copyElsewhere(const std::string& mime, const std::string& data) {
        const auto file = folder / "input";
        std::ofstream(file, std::ios::binary) << data;
        const auto before = board->changeCount();
        const auto command = "xclip -selection clipboard -t '" + mime + "' -i '" + file.string() + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        ASSERT_TRUE(MainLoop::runUntil([&] { return board->changeCount() > before; }, 5s));
        MainLoop::runUntil([] { return false; }, 200ms);
        EXPECT_EQ(board->changeCount(), before + 1) << "one change for one copy";
    }

    // What another program pastes as `mime`; the main loop turns meanwhile, since the board answers.
    std::string pasteElsewhere(const std::string& mime) {
        auto result = std::async(std::launch::async, [mime] {
            std::string out;
            const auto command = "xclip -selection clipboard -o -t '" + mime + "' 2>/dev/null";
            if (FILE* pipe = popen(command.c_str(), "r")) {
                char buffer[4096];
                std::size_t n;
                while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
                pclose(pipe);
            }
            return out;
        });
        MainLoop::runUntil([&] { return result.wait_for(0ms) == std::future_status::ready; }, 5s);
        return result.get();
    }

    std::optional<std::vector<BoardItem>> read(std::size_t limit = 1 << 20) {
        std::optional<std::vector<BoardItem>> items;
        bool done = false;
        auto task = [](ClipboardBoard& b, std::size_t l, std::optional<std::vector<BoardItem>>& out,
                       bool& finished) -> Task<void> {
            out = co_await b.readItems(l);
            finished = true;
        };
        auto handle = spawn(task(*board, limit, items, done));
        EXPECT_TRUE(MainLoop::runUntil([&] { return done; }, 5s));
        return items;
    }

    std::shared_ptr<ClipboardBoard> board;
    std::filesystem::path folder;
};

TEST_F(GdkBoardTest, AnotherProgramsCopyReadsInTheSharedTypes) {
    const struct {
        const char* mime;
        std::string data;
        const char* type;
    } rows[] = {
        {"text/html", "<b>bold</b>", "public.html"},
        {"image/png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100'000, 'p'), "public.png"},
        {"UTF8_STRING", "plain ✓", "public.utf8-plain-text"},
    };
    for (const auto& row : rows) {
        copyElsewhere(row.mime, row.data);
        const auto types = board->itemTypes();
        ASSERT_TRUE(types) << row.mime;
        ASSERT_EQ(types->size(), 1u);
        EXPECT_NE(std::find((*types)[0].begin(), (*types)[0].end(), row.type), (*types)[0].end()) << row.mime;
        const auto items = read();
        ASSERT_TRUE(items) << row.mime;
        ASSERT_EQ(items->size(), 1u);
        const auto* data = (*items)[0].dataFor(row.type);
        ASSERT_TRUE(data) << row.mime;
        EXPECT_EQ(textOf(*data), row.data) << row.mime;
    }
}

// Larger than one X request: the selection goes across in increments, both ways.
TEST_F(GdkBoardTest, APictureOfMegabytesCrossesWholeBothWays) {
    std::string picture("\x89PNG\r\n\x1a\n", 8);
    for (std::uint32_t n = 1; picture.size() < 1'500'000; n = n * 1664525u + 1013904223u)
        picture.push_back(static_cast<char>(n >> 24));
    copyElsewhere("image/png", picture);
    const auto items = read(32 << 20);
    ASSERT_TRUE(items);
    const auto* data = (*items)[0].dataFor("public.png");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), picture.size());
    EXPECT_TRUE(textOf(*data) == picture) << "the read picture differs";

    ASSERT_TRUE(board->write({{{{"public.png", bytesOf(picture)}}}}));
    const auto pasted = pasteElsewhere("image/png");
    EXPECT_EQ(pasted.size(), picture.size());
    EXPECT_TRUE(pasted == picture) << "the pasted picture differs";
}

TEST_F(GdkBoardTest, ALongRepresentationIsCutJustPastTheLimit) {
    copyElsewhere("text/html", std::string(5000, 'h'));
    const auto items = read(4096);
    ASSERT_TRUE(items);
    ASSERT_TRUE((*items)[0].dataFor("public.html"));
    EXPECT_EQ((*items)[0].dataFor("public.html")->size(), 4097u);
}

TEST_F(GdkBoardTest, CopiedFilesAreOneItemEachAndMarkedContentsShowTheirType) {
    copyElsewhere("text/uri-list", "file:///tmp/one.txt\r\n# a comment\r\nfile:///tmp/two%20words.png\r\n");
    const auto items = read();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ(textOf(*(*items)[1].dataFor("public.file-url")), "file:///tmp/two%20words.png");
    EXPECT_EQ(board->knownFileURLs(),
              (std::vector<std::string>{"file:///tmp/one.txt", "file:///tmp/two%20words.png"}));

    copyElsewhere("text/html", "<p>new</p>");
    EXPECT_FALSE(board->knownFileURLs()) << "not read yet";
}

// GDK hides target names that are no MIME types; the password managers' hint is one of them.
TEST_F(GdkBoardTest, TheServerListsTheTargetNamesGDKHides) {
    const auto file = folder / "secret";
    std::ofstream(file) << "secret";
    const auto hint = "xclip -selection clipboard -t x-kde-passwordManagerHint -i '" + file.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(hint.c_str()), 0);
    std::optional<std::vector<std::string>> targets;
    for (int attempt = 0; attempt < 20 && !(targets && targets->size() > 1); ++attempt) {
        MainLoop::runUntil([] { return false; }, 50ms);
        targets = x11ClipboardTargets(500ms);
    }
    ASSERT_TRUE(targets);
    EXPECT_NE(std::find(targets->begin(), targets->end(), "x-kde-passwordManagerHint"), targets->end());
}

TEST_F(GdkBoardTest, WrittenContentsReachOtherProgramsWithTheMarker) {
    const auto before = board->changeCount();
    const std::vector<BoardItem> items = {
        {{{"public.utf8-plain-text", bytesOf("from the peer")},
          {"public.html", bytesOf("<i>peer</i>")},
          {"com.example.unmapped", bytesOf("stays here")},
          {"dev.quenmor.vexa.screen-clipboard", Bytes{}}}},
    };
    ASSERT_TRUE(board->write(items));
    EXPECT_EQ(board->changeCount(), before + 1);
    EXPECT_EQ(pasteElsewhere("UTF8_STRING"), "from the peer");
    EXPECT_EQ(pasteElsewhere("text/html"), "<i>peer</i>");
    const auto targets = pasteElsewhere("TARGETS");
    EXPECT_NE(targets.find("application/x-vexa-screen-clipboard"), std::string::npos) << targets;
    EXPECT_EQ(board->knownFileURLs(), std::vector<std::string>{});

    const std::vector<BoardItem> files = {
        {{{"public.file-url", bytesOf("file:///run/a/0/one.txt")}, {"dev.quenmor.vexa.screen-clipboard", Bytes{}}}},
        {{{"public.file-url", bytesOf("file:///run/a/1/one.txt")}, {"dev.quenmor.vexa.screen-clipboard", Bytes{}}}},
    };
    ASSERT_TRUE(board->write(files));
    EXPECT_EQ(board->changeCount(), before + 2);
    EXPECT_EQ(pasteElsewhere("text/uri-list"), "file:///run/a/0/one.txt\r\nfile:///run/a/1/one.txt\r\n");
    EXPECT_EQ(pasteElsewhere("x-special/gnome-copied-files"), "copy\nfile:///run/a/0/one.txt\nfile:///run/a/1/one.txt");
    EXPECT_EQ(board->knownFileURLs(),
              (std::vector<std::string>{"file:///run/a/0/one.txt", "file:///run/a/1/one.txt"}));
    MainLoop::runUntil([] { return false; }, 200ms);
    EXPECT_EQ(board->changeCount(), before + 2) << "our own contents count once";
    EXPECT_EQ(boardNamed(board->name()), board);
}

}  // namespace
}  // namespace vexa::platform::clipboard
