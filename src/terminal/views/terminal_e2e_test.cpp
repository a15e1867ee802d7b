// A local shell tab end to end: the real vexa-shell, bash on a real pseudo-terminal, and the terminal
// page in WebKitGTK under the test X server.
#include <sys/stat.h>

#include "base/strings.h"
#include "terminal/views/testing/terminal_e2e_fixture.h"
#include "ui/testing/png_capture.h"

namespace vexa::terminal {
namespace {

TEST_F(TerminalE2E, bashRunsInThePageTakesInputFollowsResizesAndSurvivesTheWebProcess) {
    openTab();
    std::vector<TerminalProgramStatus> events;
    session_->onProgramEvent = [&](TerminalProgramStatus s) { events.push_back(s); };
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    EXPECT_EQ(session_->title().get(), "bash");

    type("echo typed-$((6*7))\r");
    ASSERT_TRUE(waitForScreen("typed-42")) << screen();

    // Long input leaves the page in pieces of at most 1024 bytes and reaches the shell whole.
    std::size_t largestPiece = 0, pieces = 0;
    auto tabInput = session_->display()->onInput;
    session_->display()->onInput = [&](const Bytes& bytes) {
        largestPiece = std::max(largestPiece, bytes.size());
        ++pieces;
        tabInput(bytes);
    };
    type("echo " + std::string(3000, 'x') + " | wc -c | sed 's/^/count: /'\r");
    ASSERT_TRUE(waitForScreen("count: 3001")) << screen();
    EXPECT_LE(largestPiece, 1024u);
    EXPECT_GE(pieces, 3u);
    session_->display()->onInput = tabInput;

    // The snapshot keeps within its limit when the scroll-back is larger, and carries the input modes.
    auto profile = store_->profile().get();
    profile.scrollback = 100000;
    store_->updateProfile(profile);
    // The mark is worked out by the shell, so the typed line's own echo does not hold it.
    type("clear; seq 1 120000; printf '\\033[?1h'; echo seq-$((1+1))-done\r");
    ASSERT_TRUE(waitForScreen("seq-2-done", std::chrono::seconds(60)));
    std::optional<std::string> snapshot;
    auto takeSnapshot = [](std::shared_ptr<TerminalDisplay> display, std::optional<std::string>& out) -> Task<void> {
        auto bytes = co_await TerminalDisplay::snapshot(display);
        out = textOf(bytes);
    };
    auto snapshotTask = spawn(takeSnapshot(session_->display(), snapshot));
    ASSERT_TRUE(MainLoop::runUntil([&] { return snapshot.has_value(); }, std::chrono::seconds(20)));
    EXPECT_LT(snapshot->size(), 512001u);
    EXPECT_GT(snapshot->size(), 100000u);
    EXPECT_NE(snapshot->find("seq-2-done"), std::string::npos);
    EXPECT_NE(snapshot->find("\x1b[?1h"), std::string::npos);     // application cursor keys
    EXPECT_NE(snapshot->find("\x1b[?2004h"), std::string::npos);  // bracketed paste, from bash
    type("printf '\\033[?1l'; clear\r");

    // The page fits the grid to the window; the pseudo-terminal follows.
    auto checkSize = [&](int width, int height) {
        gtk_window_set_default_size(window_, width, height);
        const int before = session_->terminalGrid().columns;
        MainLoop::runUntil([&] { return session_->terminalGrid().columns != before; }, std::chrono::seconds(10));
        const auto grid = session_->terminalGrid();
        EXPECT_EQ(grid.columns, session_->display()->columns());
        EXPECT_EQ(grid.rows, session_->display()->rows());
        type("clear; stty size | sed 's/^/size: /'\r");
        return waitForScreen("size: " + std::to_string(grid.rows) + " " + std::to_string(grid.columns));
    };
    EXPECT_TRUE(checkSize(640, 400)) << screen();
    EXPECT_TRUE(checkSize(1100, 700)) << screen();

    // The foreground program names the tab; the program's own title goes to the sidebar.
    type("sleep 3\r");
    EXPECT_TRUE(MainLoop::runUntil([&] { return session_->title().get() == "sleep"; }, std::chrono::seconds(10)));
    EXPECT_TRUE(MainLoop::runUntil([&] { return session_->title().get() == "bash"; }, std::chrono::seconds(10)));
    // A prompt clears the program's own title and unfinished reports, so these hold while a command runs.
    type("printf '\\033]0;vexa window title\\007'; sleep 2\r");
    EXPECT_TRUE(MainLoop::runUntil([&] { return session_->sidebarTitle().get() == "vexa window title"; },
                                   std::chrono::seconds(10)))
        << session_->windowTitle().value_or("(none)") << " / " << session_->title().get();

    // Program status reports.
    type("printf '\\033]7770;state=working\\007'; sleep 2\r");
    EXPECT_TRUE(MainLoop::runUntil([&] { return session_->programStatus().get() == TerminalProgramStatus::working; },
                                   std::chrono::seconds(10)));
    EXPECT_TRUE(session_->statusStartedAt().has_value());
    type("printf '\\033]7770;state=done\\007'; echo reported\r");
    EXPECT_TRUE(MainLoop::runUntil([&] { return session_->programStatus().get() == TerminalProgramStatus::done; },
                                   std::chrono::seconds(10)));
    EXPECT_EQ(events, std::vector<TerminalProgramStatus>{TerminalProgramStatus::done});
    ASSERT_TRUE(waitForScreen("reported"));
    pause(std::chrono::milliseconds(300));
    std::string why;
    EXPECT_TRUE(ui::testing::savePng(GTK_WIDGET(window_), artifacts() / "terminal-window.png", why)) << why;

    // The page's process ends: the display fails and the tab closes, the app goes on, and a restart brings
    // a fresh page and shell.
    page().terminateWebProcess();
    ASSERT_TRUE(MainLoop::runUntil([&] { return session_->state()->kind == protocol::TerminalState::Kind::closed; },
                                   std::chrono::seconds(20)));
    EXPECT_EQ(session_->state()->message, "terminal.display.failed");
    EXPECT_EQ(session_->display()->renderError().get(), localized("terminal.load.failed"));
    EXPECT_FALSE(session_->host()->isReady());
    session_->start(environment());
    ASSERT_EQ(session_->state()->kind, protocol::TerminalState::Kind::active);
    showDisplay();
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    type("echo again-$((2+3))\r");
    EXPECT_TRUE(waitForScreen("again-5")) << screen();
    pause(std::chrono::milliseconds(300));
    EXPECT_TRUE(ui::testing::savePng(GTK_WIDGET(window_), artifacts() / "terminal-window-restarted.png", why)) << why;
}

// A new tab on the stock Debian startup files (whose /etc/profile sets PATH outright): `vexa` names the
// command-line tool in the helper folder, not the app.
// Light pixels (the profile's foreground, the block cursor) of what the window shows, or -1.
int lightPixelsOfWindow(GtkWindow* window, const std::filesystem::path& file) {
    if (!ui::testing::savePng(GTK_WIDGET(window), file)) return -1;
    GdkTexture* texture = gdk_texture_new_from_filename(file.c_str(), nullptr);
    if (!texture) return -1;
    const int w = gdk_texture_get_width(texture), h = gdk_texture_get_height(texture);
    std::vector<guchar> data(static_cast<std::size_t>(w) * h * 4);
    gdk_texture_download(texture, data.data(), static_cast<gsize>(w) * 4);
    g_object_unref(texture);
    int light = 0;
    for (std::size_t i = 0; i < data.size(); i += 4)
        if (data[i] > 180 && data[i + 1] > 180 && data[i + 2] > 180) ++light;
    return light;
}

// The cells the cursor leaves while a line is typed show what they hold (here spaces), not the cursor:
// the page's picture keeps no trail of old pixels, on an opaque background and on a see-through one.
TEST_F(TerminalE2E, theCursorLeavesNoTrailAcrossTypedCells) {
    for (const std::int64_t opacity : {100, 80}) {
        SCOPED_TRACE("background opacity " + std::to_string(opacity));
        TerminalAppearance profile;
        profile.cursorBlink = false;
        profile.backgroundOpacity = opacity;
        store_->updateProfile(profile);
        openTab();
        ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
        // A loaded machine may not have painted the new tab's prompt yet.
        pause(std::chrono::milliseconds(500));
        int before = lightPixelsOfWindow(window_, artifacts() / "terminal-cursor-before.png");
        for (int attempt = 0; attempt < 40 && before <= 0; ++attempt) {
            pause(std::chrono::milliseconds(250));
            before = lightPixelsOfWindow(window_, artifacts() / "terminal-cursor-before.png");
        }
        ASSERT_GT(before, 0);
        // One key at a time, each echo drawn before the next, as a person types.
        for (const char c : "echo" + std::string(30, ' ') + "x") {
            type(std::string(1, c));
            pause(std::chrono::milliseconds(60));
        }
        ASSERT_TRUE(waitForScreen(std::string(30, ' ') + "x")) << screen();
        pause(std::chrono::milliseconds(500));
        const int after = lightPixelsOfWindow(window_, artifacts() / "terminal-cursor-after.png");
        // Five glyphs more; thirty cursor-sized blocks left behind would be thousands of pixels.
        EXPECT_LT(after - before, 1500) << "before " << before << ", after " << after;
        view_.reset();
        session_.reset();
    }
}

TEST_F(TerminalE2E, vexaTypedInANewTabOnTheStockProfileRunsTheCommandLineTool) {
    std::filesystem::remove(home_ / ".bash_profile");
    for (const char* name : {".profile", ".bashrc"}) {
        std::error_code error;
        std::filesystem::copy_file(std::filesystem::path("/etc/skel") / name, home_ / name, error);
    }
    openTab();
    ASSERT_TRUE(waitForScreen("\x1b[?2004h")) << screen();  // readline's first prompt
    const auto tool = std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" / "vexa" / "vexa";
    type("echo \"found:$(command -v vexa)\"; vexa --help\r");
    ASSERT_TRUE(waitForScreen("found:" + tool.string())) << screen();
    EXPECT_TRUE(waitForScreen("usage: vexa mcp")) << screen();
}

// A 100 x 60 red square in sixel.
std::string sixelSquare() {
    std::string six = "\x1bP0;1;0q\"1;1;100;60#1;2;100;0;0#1";
    for (int band = 0; band < 10; ++band) six += "!100~-";
    return six + "\x1b\\";
}

TEST_F(TerminalE2E, sixelImagesShowOnlyWhileInlineImagesAreOn) {
    { std::ofstream(home_ / "square.six", std::ios::binary) << sixelSquare(); }
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    // What the shell prints after the image, which the typed line's own echo does not hold.
    type("echo $TERM; cat ~/square.six; echo; echo shown-$((1+1))-off\r");
    ASSERT_TRUE(waitForScreen("shown-2-off"));
    EXPECT_NE(screen().find("xterm-256color"), std::string::npos);
    pause(std::chrono::milliseconds(300));
    EXPECT_EQ(redPixels(), 0);

    store_->setInlineImagesEnabled(true);
    // The shell started with images off keeps its TERM; a new start gets the sixel terminal.
    session_->close("terminal.closed.message", false);
    session_->start(environment());
    showDisplay();
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    EXPECT_TRUE(session_->host()->sixelEnabled());
    EXPECT_TRUE(session_->terminalPixels().has_value());
    type("clear; echo $TERM; infocmp -1 | head -1; cat ~/square.six; echo; echo shown-$((1+1))-on\r");
    ASSERT_TRUE(waitForScreen("shown-2-on"));
    EXPECT_NE(screen().find("vexa-sixel"), std::string::npos) << screen();
    // The page draws the image after the text that follows it has reached the screen's text.
    int red = 0;
    EXPECT_TRUE(MainLoop::runUntil([&] { return (red = redPixels()) > 3000; }, std::chrono::seconds(20))) << red;
    std::string why;
    EXPECT_TRUE(ui::testing::savePng(GTK_WIDGET(window_), artifacts() / "terminal-window-sixel.png", why)) << why;
}

// An image written as the images are switched on, before the page's decoder for them is made, is shown
// once it is: it is neither dropped nor left behind the output that follows it.
TEST_F(TerminalE2E, aSixelImageWrittenAsImagesAreSwitchedOnShows) {
    store_->setInlineImagesEnabled(true);
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    std::optional<ScriptResult> written;
    page().callAsync(
        "peerTerminal.setInlineImages(false); peerTerminal.setInlineImages(true);"
        "await peerTerminal.writeParts([text]); await peerTerminal.whenParsed();"
        "return peerTerminal.serialize().includes('after-image')",
        Json{{"text", sixelSquare() + "\r\nafter-image\r\n"}}, [&](const ScriptResult& r) { written = r; });
    ASSERT_TRUE(MainLoop::runUntil([&] { return written.has_value(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(written->ok);
    EXPECT_EQ(written->value, true);
    int red = 0;
    EXPECT_TRUE(MainLoop::runUntil([&] { return (red = redPixels()) > 3000; }, std::chrono::seconds(20))) << red;
}

// The page's count of what it was given (bytes and FNV-1a digest) is over the bytes themselves, whether
// they reached it as text of any width or as bytes that are not text.
// An idle page draws output as soon as it has parsed it: the echo of a key is not left for an animation
// frame (up to a frame later), nor for a task queued behind whatever else the page has to do.
TEST_F(TerminalE2E, anIdlePageHasDrawnOutputOnceItIsParsed) {
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    pause(std::chrono::milliseconds(300));  // quiet: no frame drawn, no flood, for a while
    std::optional<ScriptResult> drawn;
    page().callAsync(
        "await peerTerminal.writeParts([text]); await peerTerminal.whenParsed();"
        "return document.querySelector('.xterm-rows').textContent.includes(text)",
        Json{{"text", "echo-drawn"}}, [&](const ScriptResult& r) { drawn = r; });
    ASSERT_TRUE(MainLoop::runUntil([&] { return drawn.has_value(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(drawn->ok);
    EXPECT_EQ(drawn->value, true);
    ASSERT_TRUE(waitForScreen("echo-drawn")) << screen();
}

// A viewer's page shows the grid its host gives it and asks, all the while, for the grid its own view
// holds. Were the given grid reported back as the view's, each of the host's answers would be answered
// with the one before it, and the grid would flip between the two for ever.
TEST_F(TerminalE2E, aViewersPageAsksForTheGridItsViewHoldsWhicheverGridItShows) {
    viewer_ = TerminalDisplay::create(false, store_);
    std::vector<std::pair<int, int>> asked;
    TerminalWebView::Inputs inputs;
    inputs.running = true;
    inputs.onRemoteResize = [&](int columns, int rows, int stableColumns, int stableRows) {
        EXPECT_EQ(std::pair(columns, rows), std::pair(stableColumns, stableRows));
        asked.emplace_back(columns, rows);
    };
    view_ = std::make_unique<TerminalWebView>(viewer_, inputs);
    gtk_window_set_child(window_, view_->widget());
    view_->update();
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer_->storedSurface()->isReady() && !asked.empty(); },
                                   std::chrono::seconds(20)));
    pause(std::chrono::milliseconds(300));
    const auto holds = asked.back();
    ASSERT_GT(holds.first, 80);
    auto shownRows = [&] {
        auto r = evaluate("document.querySelectorAll('.xterm-rows > div').length");
        return r.ok && r.value.is_number() ? r.value.get<int>() : -1;
    };

    struct Given {
        const char* what;
        std::optional<int> columns, rows;
        int shownRows;
    };
    const Given cases[] = {
        {"a smaller grid", 80, 24, 24},
        {"a larger grid", 300, 90, 90},
        {"no grid: the page fits its view", std::nullopt, std::nullopt, holds.second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asked.clear();
        viewer_->enqueue(c.columns, c.rows, false);
        EXPECT_TRUE(MainLoop::runUntil([&] { return shownRows() == c.shownRows; }, std::chrono::seconds(10)));
        pause(std::chrono::milliseconds(500));
        for (const auto& a : asked) EXPECT_EQ(a, holds);
    }

    // While a grid is given, a view that grows asks for the grid it holds now.
    viewer_->enqueue(80, 24, false);
    ASSERT_TRUE(MainLoop::runUntil([&] { return shownRows() == 24; }, std::chrono::seconds(10)));
    asked.clear();
    gtk_window_set_default_size(window_, 1200, 700);
    ASSERT_TRUE(MainLoop::runUntil([&] { return !asked.empty() && asked.back().first > holds.first; },
                                   std::chrono::seconds(10)));
    EXPECT_GT(asked.back().second, holds.second);
    EXPECT_EQ(shownRows(), 24);
}

TEST_F(TerminalE2E, thePageCountsEveryByteItIsGivenAsTextOrAsBytes) {
    session_ = LocalTerminalSession::create(home_, nullptr, store_);
    session_->setDefaults(UserDefaults::inMemory());
    showDisplay();
    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return session_->display()->storedSurface() && session_->display()->storedSurface()->isReady(); },
        std::chrono::seconds(20)));
    const std::string run(100, 'r');
    const std::vector<std::string> pieces = {
        "plain ascii\r\n",
        "two \xc3\xa9 three \xe2\x82\xac four \xf0\x9f\x98\x80\r\n",
        "\xff\xfe" + run,             // bytes that are not text, then text
        std::string("nul\0here", 8),  // a NUL goes as bytes
        "\x80 lone continuation " + run,
        "split \xe2\x82",  // the rest of the character comes with the next piece
        "\xac done\r\n",
    };
    Bytes all;
    for (const auto& piece : pieces) {
        session_->display()->receiveOutput(bytesOf(piece));
        all.insert(all.end(), piece.begin(), piece.end());
    }
    std::uint32_t expected = 0x811c9dc5;
    for (const auto byte : all) expected = (expected ^ byte) * 0x01000193;
    Json stats;
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            auto r = evaluate("peerTerminal.receivedStats()");
            if (r.ok) stats = r.value;
            if (stats.is_object() && stats["bytes"].get<std::size_t>() >= all.size()) return true;
            pause(std::chrono::milliseconds(20));
            return false;
        },
        std::chrono::seconds(20)))
        << stats.dump();
    EXPECT_EQ(stats["bytes"].get<std::size_t>(), all.size());
    EXPECT_EQ(stats["digest"].get<std::uint32_t>(), expected);
}

// A shell in a background tab prints more than every window on its way holds: the pseudo-terminal's
// buffer, vexa-shell's 16 KiB reads, the 64 KiB pipe to the app, the app's 16 KiB reads, the display's
// queue (1 MiB at most, paused above 256 KiB, up to four 256 KiB writes in flight) and the page's 1 MiB of
// unparsed output. Output is paused and resumed at the display's thresholds, many times, the queue never
// passes its cap, and the page receives every byte. The rate and the memory of a far larger flow are
// bench/terminal_flow's.
TEST_F(TerminalE2E, outputPastEveryWindowOnItsWayFlowsWithBackPressureAndNoLoss) {
    constexpr std::size_t kTotal = 8 * TerminalDisplay::kQueuedBytesCap;
    const std::string line = "vexa flow control 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const auto script = home_ / "flood.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nstty -opost -echo\nyes '" << line << "' | head -c " << kTotal << "\n";
    }
    chmod(script.c_str(), 0755);
    std::uint32_t expected = 0x811c9dc5;
    {
        const std::string unit = line + "\n";
        for (std::size_t i = 0; i < kTotal; ++i) {
            expected ^= static_cast<unsigned char>(unit[i % unit.size()]);
            expected *= 0x01000193;
        }
    }
    session_ = LocalTerminalSession::create(home_, nullptr, store_);
    session_->setDefaults(UserDefaults::inMemory());
    auto display = session_->display();
    std::vector<std::pair<bool, std::size_t>> flips;
    auto tabHandler = display->onOutputPressureChange;
    display->onOutputPressureChange = [&, tabHandler](bool on) {
        flips.emplace_back(on, display->queuedBytes());
        tabHandler(on);
    };
    std::size_t maxQueued = 0;
    auto tabOutput = session_->host()->onOutput;
    session_->host()->onOutput = [&, tabOutput](const Bytes& bytes) {
        tabOutput(bytes);
        maxQueued = std::max(maxQueued, display->queuedBytes());
    };
    std::size_t consumed = 0;
    display->onOutputConsumed = [&](std::size_t count) { consumed += count; };
    showDisplay();
    // A background tab: it keeps taking output while hidden, and is not held up by drawing.
    TerminalWebView::Inputs hidden;
    hidden.isSelected = false;
    view_->update(hidden);
    session_->start(environment(script.string()));
    ASSERT_EQ(session_->state()->kind, protocol::TerminalState::Kind::active);

    // Every write taken by the page, then the page's count once it has parsed them.
    ASSERT_TRUE(MainLoop::runUntil([&] { return consumed >= kTotal || display->renderError().get(); },
                                   std::chrono::seconds(200)))
        << consumed << " of " << kTotal << " bytes taken";
    EXPECT_FALSE(display->renderError().get()) << *display->renderError().get();
    std::optional<ScriptResult> counted;
    page().callAsync("await peerTerminal.whenParsed(); return peerTerminal.receivedStats()", Json::object(),
                     [&](const ScriptResult& r) { counted = r; });
    ASSERT_TRUE(MainLoop::runUntil([&] { return counted.has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(counted->ok && counted->value.is_object()) << counted->value.dump();
    EXPECT_EQ(consumed, kTotal);
    EXPECT_EQ(counted->value["bytes"].get<std::size_t>(), kTotal);
    EXPECT_EQ(counted->value["digest"].get<std::uint32_t>(), expected);
    EXPECT_LE(maxQueued, TerminalDisplay::kQueuedBytesCap);
    // The pause switched on above 262143 queued bytes and off at 131072 or fewer, many times.
    ASSERT_GE(flips.size(), 4u);
    for (std::size_t i = 0; i < flips.size(); ++i) {
        EXPECT_EQ(flips[i].first, i % 2 == 0);
        if (flips[i].first) EXPECT_GT(flips[i].second, TerminalDisplay::kPressureOn);
        else EXPECT_LE(flips[i].second, TerminalDisplay::kPressureOff);
    }
}

// A dialog that stands over the terminal's window (modal and made for it) keeps dropped pictures out of
// the shell underneath; a dialog of another window, or one that does not hold its window, does not.
TEST_F(TerminalE2E, aPictureIsDroppedOnlyWhileNoDialogHoldsTheTerminalsWindow) {
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    auto& surface = session_->display()->surface();
    ASSERT_TRUE(MainLoop::runUntil([&] { return surface.canDropImageFile(); }, std::chrono::seconds(10)));

    GtkWindow* other = GTK_WINDOW(gtk_window_new());
    gtk_window_present(other);
    struct Case {
        const char* name;
        bool ofTheTerminalsWindow;
        bool modal;
        bool takesDrop;
    };
    const Case cases[] = {
        {"a sheet of the terminal's window", true, true, false},
        {"a panel of the terminal's window that holds nothing", true, false, true},
        {"a sheet of another window", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GtkWindow* dialog = GTK_WINDOW(gtk_window_new());
        gtk_window_set_transient_for(dialog, c.ofTheTerminalsWindow ? window_ : other);
        gtk_window_set_modal(dialog, c.modal);
        gtk_window_set_default_size(dialog, 200, 120);
        gtk_window_present(dialog);
        MainLoop::drain();
        EXPECT_EQ(surface.canDropImageFile(), c.takesDrop);
        if (!c.takesDrop) {
            EXPECT_FALSE(surface.dropImageFile(home_ / "picture.png"));
        }
        gtk_window_destroy(dialog);
        MainLoop::drain();
        EXPECT_TRUE(surface.canDropImageFile()) << "once the dialog is gone";
    }
    gtk_window_destroy(other);
}

// Clearing the find gives the keyboard back to the terminal, but not from a text field the person is
// typing in.
TEST_F(TerminalE2E, aClearedFindLeavesTheKeyboardInATextFieldBeingEdited) {
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    auto* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    auto* field = gtk_entry_new();
    auto* notes = gtk_text_view_new();
    auto* button = gtk_button_new_with_label("Done");
    g_object_ref(view_->widget());
    gtk_window_set_child(window_, column);
    gtk_widget_set_vexpand(view_->widget(), true);
    gtk_box_append(GTK_BOX(column), view_->widget());
    g_object_unref(view_->widget());
    for (auto* widget : {field, notes, button}) gtk_box_append(GTK_BOX(column), widget);
    view_->update();
    auto& surface = session_->display()->surface();
    // Moved into the column, the shown terminal takes the keyboard as it does when it is first shown.
    ASSERT_TRUE(MainLoop::runUntil([&] { return surface.isEnabled() && page().hasFocus(); },
                                   std::chrono::seconds(10)));
    // And the page has put its own focus in the terminal's input field: a focus the field took later, with
    // the window's focus already elsewhere, would ask for the keyboard back by itself.
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            auto r = evaluate("document.hasFocus() && document.activeElement?.tagName === 'TEXTAREA'");
            return r.ok && r.value == true;
        },
        std::chrono::seconds(10)));

    auto* closedBar = gtk_search_entry_new();
    gtk_box_append(GTK_BOX(column), closedBar);
    struct Case {
        const char* name;
        GtkWidget* focused;
        bool hiddenBeforeClearing;
        bool terminalTakesKeyboard;
    };
    const Case cases[] = {
        {"a text field", field, false, false},
        {"a text view", notes, false, false},
        {"a button", button, false, true},
        // The find bar closes before its find is cleared; its field is being edited no more.
        {"a field just hidden", closedBar, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(gtk_widget_grab_focus(c.focused));
        evaluate("1");
        MainLoop::drain();
        ASSERT_FALSE(page().hasFocus()) << "before the find is cleared";
        if (c.hiddenBeforeClearing) gtk_widget_set_visible(c.focused, false);
        session_->display()->clearFind();
        // Page calls complete in order: once this one has, the clearing's completion has run and any focus
        // it asked for is queued on the main loop, which the drain runs.
        evaluate("1");
        MainLoop::drain();
        EXPECT_EQ(page().hasFocus(), c.terminalTakesKeyboard);
    }
}

}  // namespace
}  // namespace vexa::terminal
