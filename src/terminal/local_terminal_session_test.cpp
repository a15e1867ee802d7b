/*
 * Runs local terminal sessions against small shell scripts written to a temporary folder, and
 * checks state changes, input limits, program status, titles and directory tracking. The fixture
 * installs static overrides before each test, and tab() and env() together decide which script the
 * next start() runs. What a direct call causes is checked right after the call; what a child
 * process causes is awaited by running the main loop with a time limit. Several tests close and
 * start the same session again, because its identity and settings have to outlive one shell.
 */
#include "base/testing/build_tree.h"
#include "terminal/local_terminal_session.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include "base/strings.h"

#include <fstream>

#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"

namespace vexa::terminal {
namespace {

using Kind = protocol::TerminalState::Kind;

// Real vexa-shell and real shells; the page is a fake, so no display is needed.
class LocalTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        // This override and the web view factory below are static and outlive the fixture object,
        // so TearDown has to take both back or the next test would inherit them.
        ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" / "vexa");
        store_ = TerminalProfileStore::inMemory();
        TerminalSurface::setWebViewFactory(
            [](const platform::webview::WebViewConfiguration&) { return std::make_unique<testing::FakeWebView>(); });
        // GLib replaces the six X's to get a unique folder name. The returned string belongs to
        // the caller, hence the copy into home_ before g_free.
        char* dir = g_dir_make_tmp("local-tab-XXXXXX", nullptr);
        home_ = dir;
        g_free(dir);
    }
    void TearDown() override {
        ShellHost::setHelperDirectoryOverride(std::nullopt);
        TerminalSurface::setWebViewFactory(nullptr);
        std::filesystem::remove_all(home_);
    }
    // The stream is a temporary, so the file is flushed and closed at the end of that statement,
    // before anything can try to execute it. Mode 0755 lets it run directly through its "#!" line.
    std::string script(const std::string& name, const std::string& body) {
        auto path = home_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path.string();
    }
    // The shell path goes into shell_, not into the session: it reaches the session through env()
    // at start. Call tab() before env(), and change shell_ to give a later start another shell.
    std::shared_ptr<LocalTerminalSession> tab(const std::string& shell) {
        auto s = LocalTerminalSession::create(home_, nullptr, store_);
        s->setDefaults(UserDefaults::inMemory());
        shell_ = shell;
        return s;
    }
    Environment env() { return {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"SHELL", shell_}}; }

    std::filesystem::path home_;
    std::string shell_;
    std::shared_ptr<TerminalProfileStore> store_;
};

// A shell that never reads: its terminal's input fills, then vexa-shell's, then ours. Typing that finds
// the queue full closes the tab rather than hand the shell part of it.
TEST_F(LocalTabTest, inputThatFindsTheQueueFullClosesTheTab) {
    // exec replaces sh with sleep, so no second process is left behind that could read the input.
    auto s = tab(script("deaf.sh", "exec sleep 60"));
    s->start(env());
    ASSERT_EQ(s->state()->kind, Kind::active);
    // 16384 bytes is the largest write a session accepts, so the size of a chunk is not what
    // closes the tab here.
    const Bytes chunk(16384, 'a');
    int written = 0;
    // The count limit ends the loop if the queue never fills; the state check below then fails
    // instead of the test hanging.
    while (s->state()->kind == Kind::active && written < 300) {  // 300 chunks are about 4.9 MB
        s->write(chunk);
        ++written;
    }
    EXPECT_EQ(s->state().get(), protocol::TerminalState::closed("terminal.input.queue.full"));
    // written includes the write that closed the tab. The total must reach the cap, since closing
    // earlier would mean refusing input while there was still room; it may exceed it, because the
    // buffers further down take their share first.
    EXPECT_GE(std::size_t(written) * (chunk.size() + 5), ShellHost::kInputCap);
    EXPECT_FALSE(s->host()->isReady());
}

TEST_F(LocalTabTest, theOpenFrameCarriesPixelsOnlyWithInlineImages) {
    auto s = tab(script("quiet.sh", "exec sleep 60"));
    s->resizeLocal(100, 30);  // idle: only the wish is recorded
    s->start(env());
    EXPECT_EQ(s->terminalGrid(), (LocalTerminalSession::Grid{100, 30}));
    EXPECT_EQ(s->terminalPixels(), std::nullopt);
    // Closed so that the same session can start again below with another setting.
    s->close("terminal.closed.message", false);

    store_->setInlineImagesEnabled(true);  // the build tree ships the terminfo folder
    s->start(env());
    ASSERT_TRUE(s->host()->sixelEnabled());
    // The grid is not set again: 100 by 30 still holds from before the first start, and 800 by 480
    // pixels over it makes 8 by 16 for each cell.
    EXPECT_EQ(s->terminalPixels(), (std::pair{800.0, 480.0}));
    s->close("terminal.closed.message", false);
}

TEST_F(LocalTabTest, shellExitFailureAndRestart) {
    int shellExits = 0;
    std::vector<protocol::TerminalState> states;
    // The script ends by itself after printing, which is the ordinary shell exit that onShellExit
    // reports.
    auto s = tab(script("brief.sh", "printf 'bye\\n'"));
    s->onShellExit = [&] { ++shellExits; };
    s->onStateChange = [&](const protocol::TerminalState& st) { states.push_back(st); };
    const auto id = s->id();
    const int number = s->number();
    s->start(env());
    ASSERT_TRUE(MainLoop::runUntil([&] { return s->state()->kind == Kind::closed; }, std::chrono::seconds(10)));
    EXPECT_EQ(s->state()->message, "terminal.closed.message");
    EXPECT_EQ(shellExits, 1);
    // Exactly two changes, active and then closed: a repeated or intermediate state would fail
    // here.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].kind, Kind::active);

    // The helper is killed: a failure, no shell exit.
    shell_ = script("long.sh", "exec sleep 60");
    // env() is built anew for each start, so SHELL now names long.sh. The id and number must
    // survive the restart.
    s->start(env());
    ASSERT_EQ(s->state()->kind, Kind::active);
    EXPECT_EQ(s->id(), id);
    EXPECT_EQ(s->number(), number);
    // SIGKILL cannot be caught, so the helper has no chance to report how the shell ended and the
    // session only loses its connection.
    kill(s->host()->processID(), SIGKILL);
    ASSERT_TRUE(MainLoop::runUntil([&] { return s->state()->kind == Kind::closed; }, std::chrono::seconds(10)));
    EXPECT_EQ(s->state()->message, "terminal.helper.disconnected");
    EXPECT_EQ(shellExits, 1);

    // Input outside 1..16384 bytes closes the tab.
    for (std::size_t size : {std::size_t(16385), std::size_t(0)}) {
        // Each pass starts the session that the previous step left closed.
        s->start(env());
        ASSERT_EQ(s->state()->kind, Kind::active);
        s->write(Bytes(size, 'x'));
        // Read without running the main loop: the refusal has to take effect inside write()
        // itself.
        EXPECT_EQ(s->state()->message, "terminal.input.unavailable") << size;
    }
}

TEST_F(LocalTabTest, programStatusFollowsReportsInputAndViewing) {
    auto s = tab(script("quiet.sh", "exec sleep 60"));
    s->start(env());
    // Calling the display's handler directly plays the part of the page; a missing value stands
    // for a shell prompt.
    auto report = s->display()->onProgramReport;
    int disabled = 0;
    s->onNotificationsDisabled = [&] { ++disabled; };
    s->setNotificationsEnabled(false);
    s->setNotificationsEnabled(false);
    // The second call changes nothing, yet it notifies as well.
    EXPECT_EQ(disabled, 2);

    report(std::string("state=working"));
    EXPECT_EQ(s->programStatus().get(), TerminalProgramStatus::working);
    const auto started = s->statusStartedAt();
    ASSERT_TRUE(started);
    // Lets the clock move on, so a start time wrongly taken again would differ from the first.
    g_usleep(2000);
    report(std::string("state=working"));
    EXPECT_EQ(s->statusStartedAt(), started);  // working to working keeps its start

    report(std::string("state=done"));
    ASSERT_EQ(s->programStatus().get(), TerminalProgramStatus::done);
    // The start time names the completion that was seen. One that is a millisecond off does not
    // match the current completion and must leave it unviewed.
    s->markCompletionViewed(*s->statusStartedAt() + 0.001);
    EXPECT_FALSE(s->completionViewed());
    s->markCompletionViewed(*s->statusStartedAt());
    EXPECT_TRUE(s->completionViewed());

    s->write(bytesOf("\x1b[A"));  // a cursor key keeps the mark
    EXPECT_EQ(s->programStatus().get(), TerminalProgramStatus::done);
    s->write(bytesOf("l"));  // typing clears it
    EXPECT_EQ(s->programStatus().get(), std::nullopt);
    EXPECT_EQ(s->statusStartedAt(), std::nullopt);
    EXPECT_FALSE(s->completionViewed());

    report(std::string("state=working:title=QnVpbGRpbmc="));
    EXPECT_EQ(s->sidebarTitle().get(), "Building");
    report(std::nullopt);  // a prompt: unfinished reports go
    EXPECT_EQ(s->programStatus().get(), std::nullopt);
    EXPECT_EQ(s->sidebarTitle().get(), std::nullopt);
    s->close("terminal.closed.message", false);
}

TEST_F(LocalTabTest, workingDirectoryComesFromTheShellProcess) {
    // The folder must exist first: with a failing cd the && chain would stop and the script would
    // end.
    std::filesystem::create_directory(home_ / "sub");
    auto s = tab(script("cd.sh", "cd \"$HOME/sub\" && printf 'moved\\n' && exec sleep 60"));
    EXPECT_EQ(s->directoryUpdates().get(), home_.string());  // no shell yet: the starting folder
    std::vector<std::string> published;
    // Only later values arrive here, not the current one, so published stays empty until the shell
    // has moved.
    auto sub = s->directoryUpdates().observe([&](const std::string& d) { published.push_back(d); });
    s->start(env());
    ASSERT_TRUE(MainLoop::runUntil([&] { return !published.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(published.back(), (home_ / "sub").string());
    EXPECT_EQ(s->host()->currentDirectory(), (home_ / "sub").string());
    // The abbreviated folder in the details may follow later than the plain one, so it gets its
    // own wait.
    ASSERT_TRUE(
        MainLoop::runUntil([&] { return s->detailUpdates()->directory == abbreviatedPath((home_ / "sub").string()); },
                           std::chrono::seconds(5)));
    s->close("terminal.closed.message", false);
    // With the shell gone there is no process left to ask.
    EXPECT_EQ(s->host()->currentDirectory(), std::nullopt);
}

// tabTitle repairs its input: it cuts at 96 characters, drops control characters and falls back to
// the default title when nothing is left. cleanTitle trims blanks but refuses the whole title for
// a line separator or for 513 characters.
TEST(LocalTabTitles, titlesAndPaths) {
    EXPECT_EQ(LocalTerminalSession::tabTitle(std::string(100, 'a')), std::string(96, 'a'));
    EXPECT_EQ(LocalTerminalSession::tabTitle("\x01\x02\n"), localized("terminal.title"));
    EXPECT_EQ(LocalTerminalSession::tabTitle("vi\tm"), "vim");
    EXPECT_EQ(LocalTerminalSession::cleanTitle("  build  "), "build");
    EXPECT_EQ(LocalTerminalSession::cleanTitle("a\u2028b"), std::nullopt);
    EXPECT_EQ(LocalTerminalSession::cleanTitle(std::string(513, 'a')), std::nullopt);
    const std::string home = g_get_home_dir();
    EXPECT_EQ(abbreviatedPath(home), "~");
    EXPECT_EQ(abbreviatedPath(home + "/src"), "~/src");
    // The home folder must match up to a slash or the end; a sibling that merely shares the prefix
    // stays unabbreviated.
    EXPECT_EQ(abbreviatedPath(home + "2"), home + "2");
    EXPECT_EQ(abbreviatedPath("/elsewhere"), "/elsewhere");
}

}  // namespace
}  // namespace vexa::terminal
