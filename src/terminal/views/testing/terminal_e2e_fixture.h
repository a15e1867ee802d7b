/*
 * Gives each test a temporary home, a GTK window and an in-memory profile store, then lets it
 * drive a shell tab through the page's script. SetUp starts no shell; openTab creates and starts
 * the session and has showDisplay put its view in the window. Answers arrive by callback, so the
 * reading helpers run the main loop until one comes or the time is up. The helpers work on page(),
 * which needs a session or a viewer to exist first. TearDown notes the shell's process tree before
 * it drops the session and deletes the home last.
 */
#pragma once
// The fixture of the end-to-end tests of a local shell tab: a window under the test X server, a tab on
// the real vexa-shell, and helpers that read and type through the terminal page.
#include "base/testing/build_tree.h"
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/main_loop.h"
#include "platform/webview/webkit_web_view.h"
#include "terminal/local_terminal_session.h"
#include "terminal/views/terminal_web_view.h"

namespace vexa::terminal {

using platform::webview::Json;
using platform::webview::ScriptResult;

inline std::filesystem::path artifacts() {
    auto dir = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

class TerminalE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
        // Set before a session starts; the setting is static and would reach the next test, so
        // TearDown takes it back.
        ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" / "vexa");
        store_ = TerminalProfileStore::inMemory();
        char* dir = g_dir_make_tmp("terminal-e2e-XXXXXX", nullptr);
        home_ = dir;
        g_free(dir);
        // The fixed prompt gives tests a text to wait for. PROMPT_COMMAND prints OSC 133;A, the
        // shell-integration mark for the start of a prompt, and with HISTFILE unset bash saves no
        // history when it exits.
        std::ofstream(home_ / ".bash_profile") << "PS1='vexa-prompt> '\n"
                                                  "PROMPT_COMMAND='printf \"\\033]133;A\\007\"'\n"
                                                  "unset HISTFILE\n";
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 900, 560);
        platform::webview::markTerminalGridWindow(window_);
        gtk_window_present(window_);
    }
    void TearDown() override {
        // The shell may still write to its home as it ends (a stock profile saves its history): the home
        // goes once the shell's processes have.
        std::vector<pid_t> processes;
        // Gathered while the shell is still alive: once it has ended, its children have another
        // parent and cannot be found from its pid.
        if (session_ && session_->host() && session_->host()->processID() > 0)
            processes = withDescendants(session_->host()->processID());
        view_.reset();
        session_.reset();
        viewer_.reset();
        gtk_window_destroy(window_);
        MainLoop::drain();
        // With no tab opened the list is empty, none_of is true and the wait ends at once.
        EXPECT_TRUE(MainLoop::runUntil([&] { return std::ranges::none_of(processes, running); }, std::chrono::seconds(20)))
            << "the shell did not end";
        ShellHost::setHelperDirectoryOverride(std::nullopt);
        std::filesystem::remove_all(home_);
    }

    // The list grows while it is walked, so each found child is searched in turn: 100 with child
    // 101, whose child is 102, gives {100, 101, 102}. The walk uses an index because push_back may
    // move the elements. A process that is already gone has no file to read and adds nothing.
    static std::vector<pid_t> withDescendants(pid_t pid) {
        std::vector<pid_t> all{pid};
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto self = std::to_string(all[i]);
            std::ifstream children("/proc/" + self + "/task/" + self + "/children");
            for (pid_t child = 0; children >> child;) all.push_back(child);
        }
        return all;
    }
    // Alive and not yet a zombie.
    static bool running(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter follows the command name, which stands in parentheses and may itself
        // hold spaces or parentheses, so the last ") " is the one that counts: "12 (a) b) Z 1"
        // yields Z. A process that is gone leaves the text empty and counts as not running.
        const auto end = text.rfind(") ");
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
    }

    Environment environment(const std::string& shell = "/bin/bash") {
        return {
            {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home_.string()}, {"SHELL", shell}, {"LANG", "C.UTF-8"}};
    }
    void openTab(const std::string& shell = "/bin/bash") {
        session_ = LocalTerminalSession::create(home_, nullptr, store_);
        session_->setDefaults(UserDefaults::inMemory());
        session_->start(environment(shell));
        // A fatal failure leaves only this method, before a view is made; the calling test runs on
        // unless it checks HasFatalFailure.
        ASSERT_EQ(session_->state()->kind, protocol::TerminalState::Kind::active) << session_->state()->message;
        showDisplay();
    }
    void showDisplay() {
        // Assigning alone would build the new view before destroying the old one; the reset keeps
        // two views from holding the display at once.
        view_.reset();
        view_ = std::make_unique<TerminalWebView>(session_->display(), TerminalWebView::Inputs{});
        gtk_window_set_child(window_, view_->widget());
        view_->update();
    }
    // The page of the tab's display, or of `viewer_` where a test shows a viewer's display instead.
    platform::webview::WebView& page() { return (viewer_ ? viewer_ : session_->display())->surface().webView(); }
    ScriptResult evaluate(const std::string& script) {
        std::optional<ScriptResult> result;
        page().evaluate(script, [&](const ScriptResult& r) { result = r; });
        MainLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(20));
        return result.value_or(ScriptResult{});
    }
    std::string screen() {
        auto r = evaluate("peerTerminal.serialize()");
        // A failed script or an answer that is no string reads as an empty screen, so
        // waitForScreen simply tries again.
        return r.ok && r.value.is_string() ? r.value.get<std::string>() : "";
    }
    bool waitForScreen(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        return MainLoop::runUntil(
            [&] {
                if (screen().find(text) != std::string::npos) return true;
                // The condition is never true, so this runs the loop for 50 ms between reads; a
                // plain sleep would hold up the output being waited for.
                MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(50));
                return false;
            },
            timeout);
    }
    // Types through the page's own input path, as text typed into the terminal.
    void type(const std::string& text) {
        // The text travels as an argument, not as part of the script, so quotes, backslashes and
        // line breaks need no escaping. Nothing waits for the call to finish; waitForScreen shows
        // its effect.
        page().callAsync("peerTerminal.insertScreenText(text)", Json{{"text", text}}, nullptr);
    }
    void pause(std::chrono::milliseconds ms) {
        MainLoop::runUntil([] { return false; }, ms);
    }
    // Pixels of the shown page that are clearly red.
    int redPixels() {
        // One file per test: the cases run in parallel processes that share the folder.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const auto file = artifacts() / (test + "-page.png");
        std::optional<bool> saved;
        platform::webview::snapshotToPng(page(), file, [&](bool ok) { saved = ok; });
        MainLoop::runUntil([&] { return saved.has_value(); }, std::chrono::seconds(20));
        // -1 means there was no picture to count, as opposed to 0 for a picture without red.
        if (!saved.value_or(false)) return -1;
        GdkTexture* texture = gdk_texture_new_from_filename(file.c_str(), nullptr);
        if (!texture) return -1;
        const int w = gdk_texture_get_width(texture), h = gdk_texture_get_height(texture);
        std::vector<guchar> data(static_cast<std::size_t>(w) * h * 4);
        gdk_texture_download(texture, data.data(), static_cast<gsize>(w) * 4);
        g_object_unref(texture);
        int red = 0;
        for (std::size_t i = 0; i < data.size(); i += 4) {
            const int b = data[i], g = data[i + 1], r = data[i + 2];  // B8G8R8A8 in memory
            // The red half of a jpegOf picture, 230/20/20, passes with room for JPEG loss; its
            // blue half, 20/20/230, fails on red and on blue.
            if (r > 200 && g < 60 && b < 60) ++red;
        }
        return red;
    }

    std::filesystem::path home_;
    std::shared_ptr<TerminalProfileStore> store_;
    GtkWindow* window_ = nullptr;
    std::shared_ptr<LocalTerminalSession> session_;
    // Null unless a test sets it; page() then prefers it, while showDisplay still shows the
    // session's display.
    std::shared_ptr<TerminalDisplay> viewer_;
    std::unique_ptr<TerminalWebView> view_;
};

}  // namespace vexa::terminal
