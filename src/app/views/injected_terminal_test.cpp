// A screen viewer's input into the application's own terminal pane, on a display of its own with a
// window manager: frames go through the live input as a viewer's do.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>

#include "app/views/text_actions.h"
#include "base/testing/window_manager.h"
#include "platform/capture/x11_displays.h"
#include "platform/input/gtk_local_windows.h"
#include "platform/input/x_input.h"
#include "screen/screen_input.h"
#include "screen/screen_input_live.h"
#include "terminal/views/testing/terminal_e2e_fixture.h"
#include "ui/testing/clipboard.h"
#include "workspace/views/terminal_panes.h"
// Last: its X11 macros clash with the test framework's names.
#include <gdk/x11/gdkx.h>

namespace vexa::app::views {
namespace {

using namespace std::chrono_literals;
using Input = screen::GuestScreenInput;
using Frame = Input::Frame;
using Key = Input::Key;
using Mod = Input::Modifier;
using Result = Input::HandlingResult;

class InjectedTerminalE2E : public terminal::TerminalE2E {
protected:
    void SetUp() override {
        TerminalE2E::SetUp();
        ASSERT_TRUE(wm_.start());
        installInjectedTerminalInput();
        screen::installApplicationWindows();
        clipboard_ = gdk_display_get_clipboard(gdk_display_get_default());

        const auto outputs = platform::capture::shareableDisplays();
        ASSERT_FALSE(outputs.empty());
        xSession_ = platform::input::XInput::connect(false);
        ASSERT_TRUE(xSession_);
        const auto bounds = xSession_->outputBounds(outputs[0].id);
        ASSERT_TRUE(bounds);
        input_ = Input::create(screen::liveEnvironment(xSession_, UserDefaults::inMemory()));
        ASSERT_TRUE(input_->applyGrant({outputs[0].id, *bounds}));
    }
    void TearDown() override {
        if (input_) input_->releaseAll();
        input_.reset();
        xSession_.reset();
        pane_.reset();
        platform::input::installLocalWindows(nullptr);
        terminal::TerminalWebView::setPageRegistrar(nullptr);
        TerminalE2E::TearDown();
        wm_.stop();
    }

    // A shell tab shown by the workspace's own pane, its page holding the active window's focus.
    void openShellPane() {
        session_ = terminal::LocalTerminalSession::create(home_, nullptr, store_);
        session_->setDefaults(UserDefaults::inMemory());
        session_->start(environment());
        ASSERT_EQ(session_->state()->kind, protocol::TerminalState::Kind::active) << session_->state()->message;
        pane_ = std::make_unique<workspace::views::ShellTerminalPane>(session_);
        pane_->setSelected(true);
        gtk_window_set_child(window_, pane_->widget());
        gtk_window_present(window_);
        ASSERT_TRUE(MainLoop::runUntil([&] { return gtk_window_is_active(window_); }, 10s));
        ASSERT_TRUE(MainLoop::runUntil([&] { return page().takeFocus() && page().hasFocus(); }, 10s));
        ASSERT_TRUE(waitForScreen("vexa-prompt>"));
    }
    std::uint32_t windowXid() {
        return std::uint32_t(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window_))));
    }
    std::optional<std::string> clipboardText() { return ui::testing::clipboardText(clipboard_); }

    vexa::testing::TestWindowManager wm_;
    GdkClipboard* clipboard_ = nullptr;
    std::shared_ptr<platform::input::XInput> xSession_;
    std::shared_ptr<Input> input_;
    std::unique_ptr<workspace::views::ShellTerminalPane> pane_;
};

// The viewer's text reaches the shell as typed there; its paste is this computer's clipboard typed into
// the shell, its copy the page's selection put on the clipboard. Once the shell ended, the page takes
// nothing more.
TEST_F(InjectedTerminalE2E, AViewersTextPasteAndCopyReachTheShellOfTheApplicationsTerminalPane) {
    openShellPane();
    const auto windows = platform::input::gtkLocalWindows();
    ASSERT_TRUE(windows->hasFocusedTerminal(windowXid()));

    // Return is a key, posted to the window as a person's would be.
    const auto enter = [&] { ASSERT_EQ(input_->handle(Frame::pressed(Key::returnKey)), Result::applied()); };
    ASSERT_EQ(input_->handle(Frame::typed("echo typed-$((40+2))-é€")), Result::applied());
    ASSERT_TRUE(waitForScreen("echo typed-$((40+2))-é€")) << screen();
    enter();
    ASSERT_TRUE(waitForScreen("\ntyped-42-é€")) << screen();

    gdk_clipboard_set_text(clipboard_, "echo pasted-$((6*7))");
    ASSERT_EQ(input_->handle(Frame::pressed(Key::v, {Mod::command})), Result::applied());
    ASSERT_TRUE(waitForScreen("echo pasted-$((6*7))")) << screen();
    enter();
    ASSERT_TRUE(waitForScreen("\npasted-42")) << screen();

    gdk_clipboard_set_text(clipboard_, "kept");
    ASSERT_EQ(evaluate("peerTerminal.selectAll()").ok, true);
    ASSERT_EQ(input_->handle(Frame::pressed(Key::c, {Mod::command})), Result::applied());
    EXPECT_TRUE(MainLoop::runUntil(
        [&] {
            const auto text = clipboardText();
            return text && text->find("pasted-42") != std::string::npos;
        },
        10s))
        << clipboardText().value_or("(none)");

    ASSERT_EQ(input_->handle(Frame::typed("exit")), Result::applied());
    enter();
    ASSERT_TRUE(
        MainLoop::runUntil([&] { return session_->state()->kind != protocol::TerminalState::Kind::active; }, 20s));
    // The focused page of its window, but no terminal for the viewer's input any more.
    ASSERT_TRUE(MainLoop::runUntil([&] { return page().takeFocus() && page().hasFocus(); }, 10s));
    EXPECT_FALSE(windows->hasFocusedTerminal(windowXid()));
    EXPECT_FALSE(windows->insertTerminalText(windowXid(), "echo after-exit"));
    // A script evaluated after the text was handled runs after anything the text sent the page.
    input_->handle(Frame::typed("echo after-exit"));
    EXPECT_EQ(screen().find("after-exit"), std::string::npos);
}

}  // namespace
}  // namespace vexa::app::views
