#include "screen/screen_clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/app_identity.h"
#include "base/main_loop.h"
#include "protocol/clipboard_payload.h"
#include "screen/screen_clipboard_contents.h"

namespace vexa::screen {
namespace {

namespace fs = std::filesystem;
namespace Contents = ScreenClipboardContents;
using namespace std::chrono_literals;
using platform::clipboard::BoardItem;
using platform::clipboard::MemoryClipboardBoard;
using protocol::ScreenClipboardFailure;
using protocol::ScreenClipboardItem;
using Failure = ScreenClipboardFailure;

BoardItem textItem(const std::string& text) { return {{{"public.utf8-plain-text", bytesOf(text)}}}; }
BoardItem fileItem(const std::string& url) { return {{{"public.file-url", bytesOf(url)}}}; }

// One side of a connection: its board, its engine, the frames it sent and what it reported.
struct Side {
    std::shared_ptr<MemoryClipboardBoard> board;
    std::shared_ptr<MacScreenClipboard> engine;
    std::vector<std::string> sent;
    std::vector<std::optional<Failure>> reports;
    std::function<void(const std::string&)> deliver;  // where sent frames go
    bool failSends = false;
};

class ScreenClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        runtime = fs::path(::testing::TempDir()) / ("clipboard-runtime-" + std::to_string(::getpid()));
        fs::remove_all(runtime);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override {
        for (auto* s : {&host, &viewer})
            if (s->engine) s->engine->stop();
        MainLoop::drain();
    }

    void make(Side& side, bool isHost, const std::string& name, std::shared_ptr<MemoryClipboardBoard> board = nullptr) {
        side.board = board ? board : MemoryClipboardBoard::make(name + "-" + std::to_string(++boards));
        MacScreenClipboard::Options o;
        o.board = side.board;
        o.host = isHost;
        o.clock = clock;
        Side* s = &side;
        o.send = [s](std::string frame) -> Task<void> {
            if (s->failSends) throw protocol::ScreenClipboardError(Failure::transfer);
            s->sent.push_back(frame);
            if (s->deliver) {
                auto deliver = s->deliver;
                MainLoop::post([deliver, frame] { deliver(frame); });
            }
            co_return;
        };
        o.report = [s](std::optional<Failure> f) { s->reports.push_back(f); };
        o.gatekeeper = [] { return true; };
        side.engine = MacScreenClipboard::make(std::move(o));
    }
    // Both sides, each sending to the other.
    void connect() {
        make(host, true, "host");
        make(viewer, false, "viewer");
        host.deliver = [this](const std::string& f) { viewer.engine->receive(f); };
        viewer.deliver = [this](const std::string& f) { host.engine->receive(f); };
        host.engine->start();
        viewer.engine->start();
    }
    // Polls pass and off-thread work comes back until `done` holds.
    bool settle(const std::function<bool()>& done = [] { return false; }) {
        for (int i = 0; i < 100; ++i) {
            clock->advance(MacScreenClipboard::pollInterval);
            MainLoop::runUntil(done, 20ms);
            if (done()) return true;
        }
        return false;
    }
    static std::string lastText(const MemoryClipboardBoard& board) {
        if (!board.contents() || board.contents()->empty()) return "";
        const auto* data = board.contents()->front().dataFor("public.utf8-plain-text");
        return data ? textOf(*data) : "";
    }
    fs::path receivedRoot() const { return runtime / bundleIdentifier() / "Clipboard"; }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    fs::path runtime;
    Side host, viewer;
    int boards = 0;
};

TEST_F(ScreenClipboardTest, ACopyReachesThePeerWithTheMarkerAndIsNotSentBack) {
    auto board = MemoryClipboardBoard::make("host-before");
    board->set(std::vector<BoardItem>{textItem("there before")});
    make(host, true, "host", board);
    make(viewer, false, "viewer");
    host.deliver = [this](const std::string& f) { viewer.engine->receive(f); };
    viewer.deliver = [this](const std::string& f) { host.engine->receive(f); };
    host.engine->start();
    viewer.engine->start();
    settle([&] { return false; });
    EXPECT_TRUE(host.sent.empty()) << "what was there before sync started stays";

    host.board->set(std::vector<BoardItem>{textItem("copied")});
    ASSERT_TRUE(settle([&] { return lastText(*viewer.board) == "copied"; }));
    const auto types = viewer.board->contents()->front().types();
    EXPECT_EQ(types, (std::vector<std::string>{"public.utf8-plain-text", "dev.quenmor.vexa.screen-clipboard"}));
    settle([] { return false; });
    EXPECT_TRUE(viewer.sent.empty()) << "no echo";
    EXPECT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.reports.back(), std::nullopt);
    EXPECT_EQ(viewer.reports.back(), std::nullopt);

    viewer.board->set(std::vector<BoardItem>{textItem("answer")});
    ASSERT_TRUE(settle([&] { return lastText(*host.board) == "answer"; }));
    EXPECT_EQ(host.engine->clock(), 2);
    EXPECT_EQ(viewer.engine->clock(), 2);
}

TEST_F(ScreenClipboardTest, BeginFramesFollowTheClockTable) {
    struct Row {
        const char* name;
        bool host;
        int localChanges;   // this side's own changes first
        int peerClock;      // then a begin frame with this clock...
        bool hostValueFirst;  // ...after one taken from the host at the local clock (viewer rows)
        bool accepted;
    };
    const Row rows[] = {
        {"host, higher", true, 1, 2, false, true},
        {"host, equal", true, 1, 1, false, false},
        {"host, lower", true, 2, 1, false, false},
        {"viewer, higher", false, 1, 2, false, true},
        {"viewer, equal to its own change", false, 1, 1, false, true},
        {"viewer, equal to the host's value", false, 0, 1, true, false},
        {"viewer, lower", false, 2, 1, false, false},
    };
    for (const auto& row : rows) {
        Side side;
        make(side, row.host, row.name);
        side.engine->start();
        for (int i = 0; i < row.localChanges; ++i) {
            side.board->set(std::vector<BoardItem>{textItem("local " + std::to_string(i))});
            settle([&] { return side.engine->clock() == i + 1; });
        }
        if (row.hostValueFirst) {
            side.engine->receive(protocol::beginFrameText(row.peerClock, 10));
            ASSERT_TRUE(side.engine->hostWon()) << row.name;
            side.engine->receive("!error/transfer");
        }
        side.engine->receive(protocol::beginFrameText(row.peerClock, 10));
        EXPECT_EQ(side.engine->hasIncoming(), row.accepted) << row.name;
        if (row.accepted) {
            EXPECT_EQ(side.engine->clock(), row.peerClock) << row.name;
            EXPECT_EQ(side.engine->hostWon(), !row.host) << row.name;
        }
        side.engine->stop();
    }
}

TEST_F(ScreenClipboardTest, FramesOutsideStartAndStopAreIgnoredAndBadChunksReportTransfer) {
    make(viewer, false, "viewer");
    viewer.engine->receive(protocol::beginFrameText(5, 10));
    EXPECT_FALSE(viewer.engine->hasIncoming()) << "before the start";
    viewer.engine->start();
    viewer.engine->start();
    viewer.engine->receive(protocol::beginFrameText(5, 10));
    ASSERT_TRUE(viewer.engine->hasIncoming());
    viewer.engine->receive(base64Encode(Bytes(11, 1)));
    EXPECT_FALSE(viewer.engine->hasIncoming());
    EXPECT_EQ(viewer.reports, (std::vector<std::optional<Failure>>{Failure::transfer}));

    viewer.engine->receive(protocol::beginFrameText(6, 10));
    viewer.engine->receive("!error/tooLarge");
    EXPECT_FALSE(viewer.engine->hasIncoming());
    EXPECT_EQ(viewer.reports.back(), Failure::tooLarge);
    viewer.engine->receive("!error/toolarge");
    EXPECT_EQ(viewer.reports.size(), 2u);

    viewer.engine->stop();
    viewer.engine->receive(protocol::beginFrameText(9, 10));
    EXPECT_FALSE(viewer.engine->hasIncoming()) << "after the stop";
}

TEST_F(ScreenClipboardTest, AClockPastTheWireRangeReportsTransferAndSendsNothing) {
    make(host, true, "host");
    host.engine->start();
    host.engine->receive(protocol::beginFrameText(protocol::clipboard_limits::maximumClock, 10));
    ASSERT_TRUE(host.engine->hasIncoming());
    host.board->set(std::vector<BoardItem>{textItem("after the top")});
    settle([&] { return !host.reports.empty(); });
    EXPECT_EQ(host.reports, (std::vector<std::optional<Failure>>{Failure::transfer}));
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(ScreenClipboardTest, FailuresOfOursAreReportedAndToldToThePeer) {
    connect();
    host.board->set(std::vector<BoardItem>{{{{"public.png", Bytes(33'554'433, 7)}}}});
    ASSERT_TRUE(settle([&] { return !viewer.reports.empty(); }));
    EXPECT_EQ(host.reports, (std::vector<std::optional<Failure>>{Failure::tooLarge}));
    EXPECT_EQ(host.sent, std::vector<std::string>{"!error/tooLarge"});
    EXPECT_EQ(viewer.reports, (std::vector<std::optional<Failure>>{Failure::tooLarge}));

    // A marked copy advances the clock but sends nothing.
    host.board->set(std::vector<BoardItem>{{{{"public.utf8-plain-text", bytesOf("pw")}, {"org.nspasteboard.ConcealedType", Bytes{}}}}});
    settle([&] { return host.engine->clock() == 2; });
    settle();
    EXPECT_EQ(host.sent.size(), 1u);

    host.failSends = true;
    host.board->set(std::vector<BoardItem>{textItem("lost")});
    ASSERT_TRUE(settle([&] { return host.reports.size() == 2; }));
    EXPECT_EQ(host.reports.back(), Failure::transfer);
}

TEST_F(ScreenClipboardTest, FilesArriveInPrivateFoldersAndLeaveWhenNoBoardRefersToThem) {
    connect();
    const auto local = runtime / "local";
    fs::create_directories(local / "a");
    fs::create_directories(local / "b");
    std::ofstream(local / "a" / "same.txt") << "first";
    std::ofstream(local / "b" / "same.txt") << "second";
    host.board->set(std::vector<BoardItem>{fileItem(Contents::fileURL(local / "a" / "same.txt")),
                                           fileItem("file://localhost" + (local / "b" / "same.txt").string())});
    ASSERT_TRUE(settle([&] { return viewer.board->writes == 1; }));
    const auto urls = viewer.board->knownFileURLs();
    ASSERT_TRUE(urls);
    ASSERT_EQ(urls->size(), 2u);
    const auto first = Contents::localFilePath((*urls)[0]);
    const auto second = Contents::localFilePath((*urls)[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "same.txt");
    EXPECT_EQ(first->parent_path().filename(), "0");
    EXPECT_EQ(second->parent_path().filename(), "1");
    const auto folder = first->parent_path().parent_path();
    EXPECT_EQ(folder.parent_path(), receivedRoot());
    std::ifstream in(*second);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
    for (const auto& level : {runtime / bundleIdentifier(), receivedRoot(), folder}) {
        struct stat st {};
        ASSERT_EQ(::stat(level.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
    }

    viewer.engine->stop();
    EXPECT_TRUE(fs::exists(*first)) << "the board still holds the files";
    viewer.board->set(std::vector<BoardItem>{textItem("something else")});
    MacScreenClipboard::removeReceivedFiles();
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ScreenClipboardTest, ALocalChangeWhileAReceivedClipboardIsDecodedDiscardsIt) {
    make(viewer, false, "viewer");
    viewer.engine->start();
    const auto payload = protocol::encodeClipboardPayload({ScreenClipboardItem::file("f.txt", bytesOf("data"))});
    viewer.engine->receive(protocol::beginFrameText(3, std::int64_t(payload.size())));
    viewer.engine->receive(base64Encode(payload));
    viewer.board->set(std::vector<BoardItem>{textItem("mine")});
    settle([&] { return !viewer.sent.empty(); });
    settle([&] { return viewer.sent.size() >= 2; });
    EXPECT_EQ(viewer.board->writes, 0);
    EXPECT_EQ(lastText(*viewer.board), "mine");
    EXPECT_EQ(viewer.sent.front(), protocol::beginFrameText(4, std::int64_t(protocol::encodeClipboardPayload(
                                                                   {ScreenClipboardItem::object({{"public.utf8-plain-text", bytesOf("mine")}})})
                                                                   .size())));
    EXPECT_TRUE(!fs::exists(receivedRoot()) || fs::is_empty(receivedRoot()));
}

// --- the board side alone

std::string captureOutcome(MemoryClipboardBoard& board) {
    std::string out;
    bool done = false;
    auto run = [](MemoryClipboardBoard& b, std::string& o, bool& finished) -> Task<void> {
        try {
            const auto sources = co_await Contents::capture(b);
            if (!sources) {
                o = "none";
            } else {
                const auto prepared = Contents::prepare(*sources, Contents::Cancelled(false));
                o = "sent " + std::to_string(protocol::decodeClipboardPayload(prepared).size());
            }
        } catch (const protocol::ScreenClipboardError& e) {
            o = std::string(rawValue(e.which()));
        }
        finished = true;
    };
    auto handle = spawn(run(board, out, done));
    MainLoop::runUntil([&] { return done; }, 5s);
    return out;
}

TEST_F(ScreenClipboardTest, CaptureAndPrepareTakeOnlyWhatTravels) {
    const auto folder = runtime / "files";
    fs::create_directories(folder / "dir");
    std::ofstream(folder / "plain.txt") << "x";
    fs::create_symlink(folder / "plain.txt", folder / "link.txt");
    { std::ofstream big(folder / "big.bin"); }
    fs::resize_file(folder / "big.bin", 33'554'433);
    auto url = [&](const char* name) { return Contents::fileURL(folder / name); };
    struct Row {
        const char* name;
        std::optional<std::vector<BoardItem>> items;
        const char* expected;
    };
    const Row table[] = {
        {"no item list", std::nullopt, "none"},
        {"a text", std::vector<BoardItem>{textItem("t")}, "sent 1"},
        {"a concealed item among others",
         std::vector<BoardItem>{textItem("t"), {{{"org.nspasteboard.ConcealedType", Bytes{}}}}}, "none"},
        {"our own marker", std::vector<BoardItem>{{{{"dev.quenmor.vexa.screen-clipboard", Bytes{}}}}}, "none"},
        {"a file", std::vector<BoardItem>{fileItem(url("plain.txt"))}, "sent 1"},
        {"a file on localhost", std::vector<BoardItem>{fileItem("file://localhost" + (folder / "plain.txt").string())},
         "sent 1"},
        {"a file on another host", std::vector<BoardItem>{fileItem("file://elsewhere" + (folder / "plain.txt").string())},
         "unsupported"},
        {"a web URL as file", std::vector<BoardItem>{fileItem("https://example.com/")}, "unsupported"},
        {"a folder", std::vector<BoardItem>{fileItem(url("dir"))}, "unsupported"},
        {"a link to a file", std::vector<BoardItem>{fileItem(url("link.txt"))}, "unsupported"},
        {"a file above 32 MiB", std::vector<BoardItem>{fileItem(url("big.bin"))}, "tooLarge"},
        {"only types that stay", std::vector<BoardItem>{textItem("t"), {{{"com.apple.traditional-mac-plain-text", bytesOf("x")}}}},
         "unsupported"},
        {"65 items", std::vector<BoardItem>(65, textItem("t")), "tooLarge"},
        {"a file URL type with a bad scheme under the URL type",
         std::vector<BoardItem>{{{{"public.url", bytesOf("file:///etc/passwd")}, {"public.utf8-plain-text", bytesOf("t")}}}},
         "sent 1"},
    };
    for (const auto& row : table) {
        auto board = MemoryClipboardBoard::make(std::string("capture ") + row.name);
        board->set(row.items);
        EXPECT_EQ(captureOutcome(*board), row.expected) << row.name;
    }
}

std::string decodeOutcome(const std::vector<ScreenClipboardItem>& items) {
    try {
        const auto prepared = Contents::decode(protocol::encodeClipboardPayload(items), std::nullopt, Contents::Cancelled(false));
        prepared.discard();
        return "read";
    } catch (const protocol::ScreenClipboardError& e) {
        return std::string(rawValue(e.which()));
    }
}

TEST_F(ScreenClipboardTest, DecodeRefusesNamesAndTypesThatMustNotLand) {
    using Item = ScreenClipboardItem;
    const std::pair<const char*, std::vector<Item>> unsupported[] = {
        {"a name with a line break", {Item::file("evil\nname", bytesOf("x"))}},
        {"a name with a right-to-left override", {Item::file("txt.\u202Eexe", bytesOf("x"))}},
        {"a name with a slash", {Item::file("../escape", bytesOf("x"))}},
        {"a dot-dot name", {Item::file("..", bytesOf("x"))}},
        {"a type that does not travel", {Item::object({{"public.file-url", bytesOf("file:///etc")}})}},
        {"a type twice", {Item::object({{"public.rtf", bytesOf("a")}, {"public.rtf", bytesOf("b")}})}},
        {"a URL of another scheme", {Item::object({{"public.url", bytesOf("file:///etc/passwd")}})}},
    };
    for (const auto& [name, items] : unsupported) EXPECT_EQ(decodeOutcome(items), "unsupported") << name;
    EXPECT_EQ(decodeOutcome({Item::file("fine name ✓.txt", bytesOf("x"))}), "read");
    EXPECT_TRUE(!fs::exists(receivedRoot()) || fs::is_empty(receivedRoot())) << "failed clipboards leave no folder";
}

TEST_F(ScreenClipboardTest, ReceivedFilesNeedAPrivateFolderOfOurOwn) {
    const std::vector<ScreenClipboardItem> items = {ScreenClipboardItem::file("f.txt", bytesOf("x"))};
    const auto app = runtime / bundleIdentifier();
    struct Row {
        const char* name;
        std::function<void()> arrange;
    };
    const Row rows[] = {
        {"a link in place of the folder",
         [&] {
             fs::create_directories(runtime / "elsewhere");
             fs::create_directories(app);
             fs::create_directory_symlink(runtime / "elsewhere", app / "Clipboard");
         }},
        {"a folder of another owner",
         [&] {
             fs::create_directories(app / "Clipboard");
             ASSERT_EQ(::chown((app / "Clipboard").c_str(), 4242, 4242), 0);
         }},
        {"no runtime folder", [&] { unsetenv("XDG_RUNTIME_DIR"); }},
    };
    for (const auto& row : rows) {
        fs::remove_all(app);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        row.arrange();
        EXPECT_EQ(decodeOutcome(items), "transfer") << row.name;
    }
    EXPECT_TRUE(!fs::exists(runtime / "elsewhere") || fs::is_empty(runtime / "elsewhere"));
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    fs::remove_all(app);
    fs::create_directories(app);
    fs::permissions(app, fs::perms::all);
    EXPECT_EQ(decodeOutcome(items), "read");
    struct stat st {};
    ASSERT_EQ(::stat(app.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "an existing folder is made private";
}

TEST_F(ScreenClipboardTest, ReceivedFilesCarryTheirOriginWhenThePeersSettingAsks) {
    const auto probe = runtime / "probe";
    std::ofstream(probe) << "x";
    if (::setxattr(probe.c_str(), "user.test", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
    const auto payload = protocol::encodeClipboardPayload({ScreenClipboardItem::file("marked.txt", bytesOf("x"))});
    for (const bool mark : {true, false}) {
        const auto prepared = Contents::decode(payload, mark ? std::optional<std::string>(MacScreenClipboard::receivedFileOrigin)
                                                             : std::nullopt,
                                               Contents::Cancelled(false));
        ASSERT_EQ(prepared.items.size(), 1u);
        char value[256] = {};
        const auto size = ::getxattr(prepared.items[0].file()->c_str(), "user.xdg.origin.url", value, sizeof value);
        if (mark) {
            EXPECT_EQ(std::string(value, size > 0 ? std::size_t(size) : 0), MacScreenClipboard::receivedFileOrigin);
        } else {
            EXPECT_LT(size, 0);
        }
        prepared.discard();
        EXPECT_FALSE(fs::exists(*prepared.directory));
    }
}

}  // namespace
}  // namespace vexa::screen
