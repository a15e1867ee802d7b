// Tabs dragged between windows under a real pointer (xdotool on the test display): three workspace
// windows side by side, the first with running bash shells. A tab leaves its strip in any direction,
// marks the place under the pointer in the strip it hovers, lands there on release with its shell still
// running; a release far off its own strip, Escape, focus going to another X client and another
// process's drag of the same text move nothing. And the sidebar's rows of running shells. PNGs in
// build/test-artifacts. The pointer is shared by every window of the display: these tests run alone.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/testing/build_tree.h"
#include "terminal/shell_host.h"
#include "workspace/views/testing/bar_fixture.h"

namespace vexa::workspace::views {
namespace {

using ui::testing::pointIn;
using ui::testing::pointerTo;

class TabDragTest : public testing::WorkspaceBarTest {
protected:
    struct Shown {
        std::shared_ptr<TerminalWorkspace> workspace;
        std::unique_ptr<Gtk::Window> window;
        MacWorkspaceBar* bar = nullptr;
        std::vector<Uuid> droppedOutside;
    };

    void SetUp() override {
        WorkspaceBarTest::SetUp();
        if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
        terminal::ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" / "vexa");
        char* dir = g_dir_make_tmp("tab-drag-XXXXXX", nullptr);
        home = dir;
        g_free(dir);
        setenv("SHELL", "/bin/bash", 1);
    }
    void TearDown() override {
        // A case that stopped in the middle of a drag leaves the button held on the display: let it go
        // while the windows are still there to end their drag.
        if (!windows.empty()) {
            EXPECT_EQ(std::system("xdotool mouseup 1"), 0);
        }
        settle();
        if (other > 0) kill(other, SIGTERM);
        for (auto& shown : windows) {
            shown.workspace->closeAllTabs();
            shown.window->destroy();
        }
        windows.clear();
        MainLoop::drain();
        terminal::ShellHost::setHelperDirectoryOverride(std::nullopt);
        std::filesystem::remove_all(home);
        WorkspaceBarTest::TearDown();
    }

    // A window `width` wide at `x` whose bar hands a dropped tab over as the application does: the
    // source window's workspace gives it to this one at the slot.
    Shown& open(int x, int y, int width) {
        Shown shown;
        shown.workspace = windows.empty() ? workspace : window();
        const int id = int(windows.size()) + 1;
        shown.window = std::make_unique<Gtk::Window>();
        shown.bar = Gtk::make_managed<MacWorkspaceBar>(*shown.workspace, id, recordingActions(), defaults);
        shown.window->set_titlebar(*shown.bar);
        auto* content = Gtk::make_managed<Gtk::Box>();
        content->set_size_request(-1, 120);
        shown.window->set_child(*content);
        shown.window->set_default_size(width, 160);
        windows.push_back(std::move(shown));
        auto& added = windows.back();
        added.bar->onTabDrop = [this, target = added.workspace](const TabDragPayload& payload, int index) {
            if (payload.windowID < 1 || payload.windowID > int(windows.size())) return false;
            return windows[std::size_t(payload.windowID - 1)].workspace->transferTab(payload.tab, target, index, true);
        };
        added.bar->onTabDroppedOutside = [this, k = windows.size() - 1](const Uuid& tab) {
            windows[k].droppedOutside.push_back(tab);
        };
        added.window->present();
        settle();
        EXPECT_TRUE(ui::testing::moveWindow(*added.window, x, y));
        settle();
        return added;
    }
    // A and B side by side, C below B: A with three running shells, B with two idle tabs, C with one.
    void openThree() {
        auto& a = open(0, 0, 780);
        for (int k = 0; k < 3; ++k) a.workspace->openShell(home);
        addIdleShells(*open(800, 0, 780).workspace, 2);
        addIdleShells(*open(800, 400, 780).workspace, 1);
        settle();
    }
    MacWorkspaceTabList& strip(std::size_t k) { return windows[k].bar->tabList(); }
    // Every window has caught up with the pointer and with what the test changed.
    void settle() {
        for (auto& shown : windows) ui::testing::settleWindow(GTK_WIDGET(shown.window->gobj()));
    }

    // The pointer `fraction` of a tab's width into tab `index` of window k's strip.
    std::string overTab(std::size_t k, std::size_t index, double fraction) {
        auto views = strip(k).tabViews();
        auto point = pointIn(*views.at(index), views.at(index)->get_width() * fraction);
        EXPECT_TRUE(point);
        return point ? pointerTo(*point) : std::string();
    }
    // During a drag: to the point and a little about it, so that the window there hears of it (the
    // first position a window is told of waits for the next movement).
    void hover(const std::string& to) {
        run("xdotool " + to + " mousemove_relative --sync 1 0 mousemove_relative --sync -- -1 0");
        run("xdotool mousemove_relative --sync 1 0 mousemove_relative --sync -- -1 0");
    }
    void run(const std::string& command) {
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        settle();
    }
    // Steps of 20 points from where the pointer is by (dx, dy) in all.
    void glide(int dx, int dy) {
        const int steps = std::max(1, std::max(std::abs(dx), std::abs(dy)) / 20);
        std::ostringstream command;
        command << "xdotool";
        for (int k = 0; k < steps; ++k)
            command << " mousemove_relative --sync -- " << dx / steps << " " << dy / steps;
        run(command.str());
    }
    bool snapshotAll(const std::string& name) {
        settle();
        bool saved = true;
        for (std::size_t k = 0; k < windows.size(); ++k)
            saved = testing::savePng(*windows[k].window,
                                     testing::artifacts() / (name + "-" + std::string(1, char('a' + k)) + ".png")) &&
                    saved;
        return saved;
    }

    // What a shell wrote to its file, once it has written `expected`.
    std::string shellWrote(terminal::LocalTerminalSession& shell, const std::string& line) {
        const auto file = home / ("out-" + shell.id().string());
        const std::string command = "echo " + line + " >> " + file.string() + "\n";
        shell.write(Bytes(command.begin(), command.end()));
        std::string text;
        MainLoop::runUntil(
            [&] {
                std::ifstream in(file);
                std::stringstream all;
                all << in.rdbuf();
                text = all.str();
                return text.find(line) != std::string::npos;
            },
            std::chrono::seconds(10));
        return text;
    }

    std::filesystem::path home;
    std::vector<Shown> windows;
    GPid other = 0;
};

// Along the title bars: out of A's strip sideways, over B's strip (B marks the slot under the pointer),
// on to C below (B's mark goes before C's comes), back to B and released: the tab lands in B at that slot and
// its shell keeps running.
TEST_F(TabDragTest, ATabDraggedSidewaysLandsInTheOtherWindowAtThePointer) {
    openThree();
    const auto tabs = ids(*windows[0].workspace);
    auto* shell = windows[0].workspace->tabs.get()[1].localSession();
    ASSERT_TRUE(shell && shell->host());
    const auto pid = shell->host()->processID();
    EXPECT_EQ(shellWrote(*shell, "before"), "before\n");

    run("xdotool " + overTab(0, 1, 0.5) + " mousedown 1");
    const int toEnd = int(strip(0).get_width() - strip(0).tabWidth() * 1.5) + 30;
    glide(toEnd, 0);
    ASSERT_TRUE(strip(0).externalDrag()) << "the tab left its strip sideways";
    EXPECT_EQ(strip(0).displayedOrder(), tabs) << "out of the strip, no preview";

    std::vector<std::pair<std::optional<int>, std::optional<int>>> marks;  // (B, C) at each change
    std::vector<Subscription> watching;
    for (std::size_t k : {1u, 2u})
        watching.push_back(windows[k].workspace->incomingTabInsertion.observe([&](const auto&) {
            marks.emplace_back(windows[1].workspace->incomingTabInsertion.get(),
                               windows[2].workspace->incomingTabInsertion.get());
        }));
    hover(overTab(1, 1, 0.2));
    EXPECT_EQ(windows[1].workspace->incomingTabInsertion.get(), 1);
    EXPECT_TRUE(snapshotAll("tab-drag-over-b"));
    hover(overTab(1, 0, 0.2));
    EXPECT_EQ(windows[1].workspace->incomingTabInsertion.get(), 0) << "the mark follows the pointer";
    hover(overTab(2, 0, 0.8));
    EXPECT_FALSE(windows[1].workspace->incomingTabInsertion.get());
    EXPECT_EQ(windows[2].workspace->incomingTabInsertion.get(), 1);
    for (const auto& [b, c] : marks) EXPECT_FALSE(b && c) << "never two marks at once";

    hover(overTab(1, 1, 0.2));
    run("xdotool mouseup 1");
    settle();
    EXPECT_EQ(ids(*windows[0].workspace), (std::vector<Uuid>{tabs[0], tabs[2]}));
    ASSERT_EQ(windows[1].workspace->tabs->size(), 3u);
    EXPECT_EQ(ids(*windows[1].workspace)[1], tabs[1]);
    EXPECT_EQ(windows[1].workspace->selectedTabID.get(), tabs[1]);
    EXPECT_FALSE(windows[1].workspace->incomingTabInsertion.get());
    EXPECT_FALSE(windows[2].workspace->incomingTabInsertion.get());
    EXPECT_FALSE(strip(0).externalDrag());
    EXPECT_TRUE(windows[0].droppedOutside.empty());
    ASSERT_TRUE(shell->host());
    EXPECT_EQ(shell->host()->processID(), pid);
    EXPECT_EQ(shellWrote(*shell, "after"), "before\nafter\n") << "the same shell, still running";
    EXPECT_TRUE(snapshotAll("tab-drag-landed-in-b"));
}

// Down out of A, along under the bars and up into B's strip: the same hand-over.
TEST_F(TabDragTest, ATabDraggedDownAndUpIntoTheOtherStripMovesThere) {
    openThree();
    const auto tabs = ids(*windows[0].workspace);
    run("xdotool " + overTab(0, 0, 0.5) + " mousedown 1");
    glide(0, 80);
    ASSERT_TRUE(strip(0).externalDrag());
    glide(800, 0);
    hover(overTab(1, 1, 0.9));
    run("xdotool mouseup 1");
    settle();
    EXPECT_EQ(ids(*windows[0].workspace), (std::vector<Uuid>{tabs[1], tabs[2]}));
    ASSERT_EQ(windows[1].workspace->tabs->size(), 3u);
    EXPECT_EQ(ids(*windows[1].workspace)[2], tabs[0]);
}

// What moves nothing: a release more than 12 points off the own strip, focus going to another X client
// during the drag, a drop naming another process's tab; and dropped back on its own strip the tab lands as a release inside would.
TEST_F(TabDragTest, AReleaseOffTheStripAndLosingFocusMoveNothing) {
    openThree();
    const auto tabs = ids(*windows[0].workspace);
    const auto inB = ids(*windows[1].workspace);

    // Pulled 40 points below the strip and let go there, within its own window.
    run("xdotool " + overTab(0, 0, 0.5) + " mousedown 1");
    glide(0, 40);
    run("xdotool mouseup 1");
    EXPECT_EQ(ids(*windows[0].workspace), tabs);
    EXPECT_TRUE(windows[0].droppedOutside.empty() ||
                windows[0].droppedOutside == std::vector<Uuid>{tabs[0]});

    // Out sideways and back onto its own strip past the last tab: it moves to the end.
    run("xdotool " + overTab(0, 0, 0.5) + " mousedown 1");
    glide(0, 60);
    ASSERT_TRUE(strip(0).externalDrag());
    EXPECT_FALSE(windows[0].workspace->incomingTabInsertion.get()) << "its own window marks nothing";
    hover(overTab(0, 2, 0.8));
    EXPECT_FALSE(windows[0].workspace->incomingTabInsertion.get());
    run("xdotool mouseup 1");
    settle();
    EXPECT_EQ(ids(*windows[0].workspace), (std::vector<Uuid>{tabs[1], tabs[2], tabs[0]}));

    // A drop from another process of the application names a window id that may be one of these but a
    // tab none of them holds: on its own strip or handed to another window, nothing moves.
    const auto before = ids(*windows[0].workspace);
    EXPECT_FALSE(strip(0).dropOwnTab(Uuid::random(), 10, 10));
    EXPECT_FALSE(windows[1].bar->onTabDrop(TabDragPayload{1, Uuid::random()}, 0));
    EXPECT_EQ(ids(*windows[0].workspace), before);
    EXPECT_EQ(ids(*windows[1].workspace), inB);

    // Another X client takes the focus during a drag: the drag ends and the release over B moves nothing.
    const auto now = ids(*windows[0].workspace);
    const char* argv[] = {"xmessage", "-geometry", "+1200+600", "focus", nullptr};
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                              &other, nullptr));
    std::string found;
    {
        gchar* out = nullptr;
        int status = 0;
        // Mapped, or the focus cannot go to it; bounded, as a client that never shows would hold the test.
        ASSERT_TRUE(g_spawn_command_line_sync("timeout 30 xdotool search --sync --onlyvisible --class Xmessage", &out,
                                              nullptr, &status, nullptr));
        found = out ? out : "";
        g_free(out);
    }
    const std::string xid = found.substr(0, found.find('\n'));
    ASSERT_FALSE(xid.empty());
    ASSERT_TRUE(ui::testing::focusWindow(*windows[0].window));
    run("xdotool " + overTab(0, 1, 0.5) + " mousedown 1");
    glide(400, 0);
    ASSERT_TRUE(strip(0).externalDrag());
    run("xdotool windowfocus " + xid);
    settle();
    EXPECT_FALSE(strip(0).externalDrag()) << "the drag ended with the focus";
    hover(overTab(1, 0, 0.5));
    run("xdotool mouseup 1");
    EXPECT_EQ(ids(*windows[0].workspace), now);
    EXPECT_EQ(ids(*windows[1].workspace), inB);
}

// Escape while the tab hangs over B's strip: the panel and B's mark go at once, the rest of the gesture
// is ignored and the release over B leaves both windows as they were; the next press drags again.
TEST_F(TabDragTest, EscapeDuringADragMovesNothing) {
    openThree();
    const auto tabs = ids(*windows[0].workspace);
    const auto inB = ids(*windows[1].workspace);
    run("xdotool " + overTab(0, 1, 0.5) + " mousedown 1");
    glide(0, 60);
    ASSERT_TRUE(strip(0).externalDrag());
    hover(overTab(1, 1, 0.2));
    ASSERT_EQ(windows[1].workspace->incomingTabInsertion.get(), 1);
    run("xdotool key Escape");
    settle();
    EXPECT_FALSE(strip(0).externalDrag()) << "Escape ended the drag";
    EXPECT_FALSE(windows[1].workspace->incomingTabInsertion.get()) << "and took B's mark away";
    hover(overTab(1, 0, 0.5));
    EXPECT_FALSE(windows[1].workspace->incomingTabInsertion.get());
    EXPECT_TRUE(snapshotAll("tab-drag-escaped"));
    run("xdotool mouseup 1");
    settle();
    EXPECT_EQ(ids(*windows[0].workspace), tabs);
    EXPECT_EQ(ids(*windows[1].workspace), inB);
    EXPECT_TRUE(windows[0].droppedOutside.empty());

    run("xdotool " + overTab(0, 1, 0.5) + " mousedown 1");
    glide(0, 60);
    EXPECT_TRUE(strip(0).externalDrag()) << "a new press drags again";
    hover(overTab(1, 0, 0.2));
    run("xdotool mouseup 1");
    settle();
    EXPECT_EQ(ids(*windows[1].workspace).front(), tabs[1]);
}

// Another process drags the very text that A's second tab would carry over B's strip: B marks no place,
// and the drop hands nothing over.
TEST_F(TabDragTest, TabTextFromAnotherProcessMarksAndMovesNothing) {
    openThree();
    const auto tabs = ids(*windows[0].workspace);
    const auto inB = ids(*windows[1].workspace);
    const std::string sender = ::vexa::testing::binaryDir() + "/tests/workspace_tab_drag_sender";
    const std::string title = "tab-drag-sender-" + std::to_string(getpid());
    const std::string text = tabDragPayload(1, tabs[1]);
    const char* argv[] = {sender.c_str(), title.c_str(), text.c_str(), nullptr};
    ASSERT_TRUE(
        g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &other, nullptr));
    gchar* out = nullptr;
    int status = 0;
    ASSERT_TRUE(g_spawn_command_line_sync(("timeout 30 xdotool search --sync --onlyvisible --name " + title).c_str(),
                                          &out, nullptr, &status, nullptr));
    const std::string found = out ? out : "";
    g_free(out);
    const std::string xid = found.substr(0, found.find('\n'));
    ASSERT_FALSE(xid.empty());
    run("xdotool windowmove --sync " + xid + " 0 400");
    std::vector<std::optional<int>> marks;
    auto watching =
        windows[1].workspace->incomingTabInsertion.observe([&](const auto& mark) { marks.push_back(mark); });
    run("xdotool mousemove --sync --window " + xid + " 120 60 mousedown 1");
    glide(60, 0);
    hover(overTab(1, 1, 0.2));
    hover(overTab(1, 0, 0.5));
    EXPECT_TRUE(snapshotAll("tab-drag-other-process"));
    run("xdotool mouseup 1");
    settle();
    for (const auto& mark : marks) EXPECT_FALSE(mark) << "B marked a place for another process's text";
    EXPECT_EQ(ids(*windows[0].workspace), tabs);
    EXPECT_EQ(ids(*windows[1].workspace), inB);
}

// A row of the sidebar layout's list pulled sideways out of it and over the other window's strip lands
// there at the slot under the pointer.
TEST_F(TabDragTest, ASidebarRowDraggedIntoTheOtherWindowsStripMovesThere) {
    auto& a = open(0, 0, 780);
    addIdleShells(*a.workspace, 3);
    a.bar->setShowsSidebar(true);
    auto* rows = Gtk::make_managed<MacWorkspaceSidebar>(*a.workspace, recordingActions(), defaults);
    rows->setAvailableWidth(780);
    rows->externalDragPayload = [](const Uuid& tab) { return tabDragPayload(1, tab); };
    auto* content = Gtk::make_managed<Gtk::Box>();
    content->set_size_request(-1, 300);
    content->append(*rows);
    a.window->set_child(*content);
    addIdleShells(*open(800, 0, 780).workspace, 2);
    settle();
    const auto tabs = ids(*windows[0].workspace);

    auto start = pointIn(*rows->rows()[1]);
    ASSERT_TRUE(start);
    run("xdotool " + pointerTo(*start) + " mousedown 1");
    glide(300, 0);
    ASSERT_TRUE(rows->externalDrag()) << "the row left the list sideways";
    hover(overTab(1, 1, 0.2));
    EXPECT_EQ(windows[1].workspace->incomingTabInsertion.get(), 1);
    EXPECT_TRUE(snapshotAll("sidebar-row-over-b"));
    run("xdotool mouseup 1");
    settle();
    EXPECT_EQ(ids(*windows[0].workspace), (std::vector<Uuid>{tabs[0], tabs[2]}));
    ASSERT_EQ(windows[1].workspace->tabs->size(), 3u);
    EXPECT_EQ(ids(*windows[1].workspace)[1], tabs[1]);
    EXPECT_FALSE(rows->externalDrag());
}

// In the sidebar layout the other window's rows take the tab too: pulled off A's strip and over B's rows,
// B marks the boundary nearest the pointer (before the row when over its upper half, after it over its lower
// half), and the release lands the tab there.
TEST_F(TabDragTest, ATabDroppedOnTheOtherWindowsSidebarLandsAtTheRowUnderThePointer) {
    auto& a = open(0, 0, 780);
    addIdleShells(*a.workspace, 3);
    auto& b = open(800, 0, 780);
    addIdleShells(*b.workspace, 2);
    b.bar->setShowsSidebar(true);
    auto* rows = Gtk::make_managed<MacWorkspaceSidebar>(*b.workspace, recordingActions(), defaults);
    rows->setAvailableWidth(780);
    rows->onTabDrop = b.bar->onTabDrop;
    auto* content = Gtk::make_managed<Gtk::Box>();
    content->set_size_request(-1, 300);
    content->append(*rows);
    b.window->set_child(*content);
    settle();
    const auto tabs = ids(*windows[0].workspace);
    const auto inB = ids(*windows[1].workspace);
    auto overRow = [&](std::size_t index, double fraction) {
        auto& row = *rows->rows().at(index);
        auto point = pointIn(row, std::nullopt, row.get_height() * fraction);
        EXPECT_TRUE(point);
        return point ? pointerTo(*point) : std::string();
    };

    run("xdotool " + overTab(0, 1, 0.5) + " mousedown 1");
    glide(0, 80);
    ASSERT_TRUE(strip(0).externalDrag());
    glide(700, 0);
    hover(overRow(1, 0.75));
    EXPECT_EQ(windows[1].workspace->incomingTabInsertion.get(), 2) << "past the middle of the second row";
    const auto below = rows->markerOffset();
    hover(overRow(1, 0.25));
    EXPECT_EQ(windows[1].workspace->incomingTabInsertion.get(), 1) << "the mark follows the pointer";
    const auto above = rows->markerOffset();
    ASSERT_TRUE(below && above) << "the rows draw no mark";
    EXPECT_NEAR(*below - *above, rows->rows()[1]->get_height(), 1) << "the marks lie on the second row's edges";
    EXPECT_TRUE(snapshotAll("tab-drag-over-b-sidebar"));
    run("xdotool mouseup 1");
    settle();
    EXPECT_EQ(ids(*windows[0].workspace), (std::vector<Uuid>{tabs[0], tabs[2]}));
    EXPECT_EQ(ids(*windows[1].workspace), (std::vector<Uuid>{inB[0], tabs[1], inB[1]}));
    EXPECT_FALSE(windows[1].workspace->incomingTabInsertion.get());
    EXPECT_FALSE(rows->markerOffset());
    EXPECT_TRUE(windows[0].droppedOutside.empty()) << "the rows took the tab";
}

// The sidebar rows of twelve tabs, three of them running bash under the user's home: where each shell
// is, written from the home folder, and a shell's row following its `cd`; shortcuts Alt+1 to Alt+9, then
// the bare number.
TEST_F(TabDragTest, SidebarRowsOfRunningShellsFollowTheirDirectory) {
    const std::filesystem::path userHome = g_get_home_dir();
    std::filesystem::create_directories(userHome / "src");
    auto& a = open(0, 0, 1000);
    for (const auto& at : {userHome, userHome / "src", std::filesystem::path("/tmp")}) a.workspace->openShell(at);
    addIdleShells(*a.workspace, 9);
    a.bar->setShowsSidebar(true);
    auto* rows = Gtk::make_managed<MacWorkspaceSidebar>(*a.workspace, recordingActions(), defaults);
    rows->setAvailableWidth(1000);
    auto* content = Gtk::make_managed<Gtk::Box>();
    content->set_size_request(-1, 700);
    content->append(*rows);
    a.window->set_child(*content);
    settle();
    auto detail = [&](int position) {
        auto* label = dynamic_cast<Gtk::Label*>(
            testing::findNamed(*a.window, "terminal.workspace.tab." + std::to_string(position) + ".detail"));
        return label ? std::string(label->get_text()) : std::string("(none)");
    };
    EXPECT_EQ(detail(1), "~");
    EXPECT_EQ(detail(2), "~/src");
    EXPECT_EQ(detail(3), "/tmp");
    ASSERT_EQ(rows->rows().size(), 12u);
    for (std::size_t k = 0; k < 12; ++k) {
        std::function<Gtk::Label*(Gtk::Widget*)> shortcut = [&](Gtk::Widget* widget) -> Gtk::Label* {
            if (widget->has_css_class("workspace-sidebar-shortcut")) return dynamic_cast<Gtk::Label*>(widget);
            for (auto* child = widget->get_first_child(); child; child = child->get_next_sibling())
                if (auto* found = shortcut(child)) return found;
            return nullptr;
        };
        auto* label = shortcut(rows->rows()[k]);
        ASSERT_TRUE(label) << k;
        EXPECT_EQ(std::string(label->get_text()), k < 9 ? "Alt+" + std::to_string(k + 1) : std::to_string(k + 1));
    }

    auto* shell = a.workspace->tabs.get()[0].localSession();
    ASSERT_TRUE(shell && shell->host());
    const std::string command = "cd src\n";
    shell->write(Bytes(command.begin(), command.end()));
    MainLoop::runUntil([&] { return detail(1) == "~/src"; }, std::chrono::seconds(10));
    EXPECT_EQ(detail(1), "~/src") << "the row follows the shell's directory";
    EXPECT_NE(std::string(rows->rows()[0]->get_tooltip_text()).find("src, " + (userHome / "src").string()),
              std::string::npos)
        << rows->rows()[0]->get_tooltip_text();
    EXPECT_TRUE(testing::savePng(*a.window, testing::artifacts() / "sidebar-rows-running-shells.png"));
}

// Within the strip: a press that moves less than 5 points selects; a drag reorders; with twelve tabs in
// a narrow window dragging the first towards the end scrolls the strip and lands it past the tabs that
// were visible.
TEST_F(TabDragTest, WithinTheStripClicksReordersAndScrolls) {
    auto& a = open(0, 0, 780);
    addIdleShells(*a.workspace, 3);
    const auto tabs = ids(*a.workspace);
    a.workspace->selectTab(tabs[0]);
    settle();
    run("xdotool " + overTab(0, 2, 0.5) + " mousedown 1 mousemove_relative --sync 3 0 mouseup 1");
    EXPECT_EQ(a.workspace->selectedTabID.get(), tabs[2]);
    EXPECT_EQ(ids(*a.workspace), tabs);
    EXPECT_FALSE(strip(0).externalDrag());

    run("xdotool " + overTab(0, 0, 0.5) + " mousedown 1");
    hover(overTab(0, 1, 0.9));
    EXPECT_FALSE(strip(0).externalDrag());
    run("xdotool mouseup 1");
    EXPECT_EQ(ids(*a.workspace), (std::vector<Uuid>{tabs[1], tabs[0], tabs[2]}));

    addIdleShells(*a.workspace, 9);
    a.workspace->selectTab(ids(*a.workspace)[0]);
    settle();
    ASSERT_GT(strip(0).tabWidth() * 12, strip(0).get_width()) << "the strip scrolls";
    const auto twelve = ids(*a.workspace);
    const int visible = int(strip(0).get_width() / strip(0).tabWidth());
    run("xdotool " + overTab(0, 0, 0.5) + " mousedown 1");
    // To just before the strip's visible end, then about there: each movement scrolls the strip on.
    glide(int(strip(0).get_width() - 3 - strip(0).tabWidth() / 2), 0);
    for (int k = 0; k < 8; ++k) run("xdotool mousemove_relative --sync 1 0 mousemove_relative --sync -- -1 0");
    EXPECT_GT(strip(0).scrollOffset(), 0);
    settle();
    EXPECT_TRUE(testing::savePng(*a.window, testing::artifacts() / "tab-drag-scrolled-strip.png"));
    run("xdotool mouseup 1");
    const auto after = ids(*a.workspace);
    const auto landed = std::find(after.begin(), after.end(), twelve[0]) - after.begin();
    EXPECT_GE(landed, visible) << "past the tabs that were visible";
}

}  // namespace
}  // namespace vexa::workspace::views
