#pragma once
// The workspace bar in a window of the test display, over a workspace of the model's test fixture:
// showing and resizing the window, named controls, keyboard presses and PNGs in build/test-artifacts.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/settle.h"
#include "ui/testing/x11_driver.h"
#include "workspace/testing/workspace_fixture.h"
#include "workspace/views/sidebar.h"
#include "workspace/views/workspace_bar.h"

namespace vexa::workspace::views::testing {

using workspace::testing::FakePeerSession;

using ui::testing::artifacts;
using ui::testing::findNamed;
using ui::testing::savePng;

class WorkspaceBarTest : public workspace::testing::WorkspaceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        WorkspaceFixture::SetUp();
        workspace = window();
    }
    void TearDown() override {
        if (gtkWindow) gtkWindow->destroy();
        gtkWindow.reset();
        MainLoop::drain();
        workspace.reset();
        WorkspaceFixture::TearDown();
    }
    // Actions that count what the views asked for.
    WorkspaceBarActions recordingActions() {
        WorkspaceBarActions actions;
        actions.openHome = [this] { ++homes; };
        actions.openSettings = [this] { ++settingsOpened; };
        actions.openTab = [this](const Uuid& id) {
            workspace->selectTab(id);
            opened.push_back(id);
        };
        return actions;
    }
    MacWorkspaceBar& show(int width) {
        WorkspaceBarActions actions = recordingActions();
        actions.newTab = [this] { ++newTabs; };
        gtkWindow = std::make_unique<Gtk::Window>();
        bar = Gtk::make_managed<MacWorkspaceBar>(*workspace, 1, actions, UserDefaults::inMemory());
        gtkWindow->set_titlebar(*bar);
        auto* content = Gtk::make_managed<Gtk::Box>();
        content->set_size_request(-1, 120);
        gtkWindow->set_child(*content);
        gtkWindow->set_default_size(width, 160);
        gtkWindow->present();
        settle();
        return *bar;
    }
    // The tab sidebar at the leading edge of a window `width` wide, beside an empty terminal area; with
    // `withBar` under the window's workspace bar in its sidebar layout.
    MacWorkspaceSidebar& showSidebar(int width, bool withBar = false) {
        WorkspaceBarActions actions = recordingActions();
        actions.newTab = [this] { ++newTabs; };
        gtkWindow = std::make_unique<Gtk::Window>();
        if (withBar) {
            bar = Gtk::make_managed<MacWorkspaceBar>(*workspace, 1, actions, defaults);
            bar->setShowsSidebar(true);
            gtkWindow->set_titlebar(*bar);
        }
        sidebar = Gtk::make_managed<MacWorkspaceSidebar>(*workspace, actions, defaults);
        sidebar->setAvailableWidth(width);
        auto* content = Gtk::make_managed<Gtk::Box>();
        content->append(*sidebar);
        auto* terminal = Gtk::make_managed<Gtk::Box>();
        terminal->set_hexpand(true);
        content->append(*terminal);
        gtkWindow->set_child(*content);
        gtkWindow->set_default_size(width, 420);
        gtkWindow->present();
        settle();
        return *sidebar;
    }
    void resize(int width) {
        gtkWindow->set_default_size(width, 160);
        settle();
    }
    void settle(std::chrono::milliseconds time = std::chrono::milliseconds(200)) {
        MainLoop::runUntil([] { return false; }, time);
        if (gtkWindow) ui::testing::settleWindow(GTK_WIDGET(gtkWindow->gobj()));
    }
    // The window catching up with what was asked of it, without settle's moment for timers.
    void catchUp() {
        if (gtkWindow) ui::testing::settleWindow(GTK_WIDGET(gtkWindow->gobj()));
    }
    template <typename W = Gtk::Widget>
    W& named(const std::string& name) {
        Gtk::Widget* found = findNamed(gtkWindow.get(), name);
        if (!found && bar) found = findNamed(&bar->newTabButton().popover(), name);
        if (!found && sidebar) found = findNamed(&sidebar->newTabButton().popover(), name);
        EXPECT_NE(found, nullptr) << name;
        auto* typed = dynamic_cast<W*>(found);
        if (!typed) throw std::runtime_error("no widget " + name);
        return *typed;
    }
    // A keyboard activation: the button shows itself pressed for a moment, then is clicked.
    void click(const std::string& name) { press(named<Gtk::Button>(name), name); }
    void press(Gtk::Button& button, const std::string& name) {
        bool clicked = false;
        auto connection = button.signal_clicked().connect([&] { clicked = true; });
        button.activate();
        MainLoop::runUntil([&] { return clicked; }, std::chrono::seconds(2));
        connection.disconnect();
        EXPECT_TRUE(clicked) << name;
        catchUp();
    }
    // Sends the pointer into (or out of) a widget as its motion controller reports it.
    static void hover(Gtk::Widget& widget, bool inside) {
        GListModel* controllers = gtk_widget_observe_controllers(widget.gobj());
        for (guint k = 0; k < g_list_model_get_n_items(controllers); ++k) {
            auto* item = G_OBJECT(g_list_model_get_item(controllers, k));
            if (GTK_IS_EVENT_CONTROLLER_MOTION(item)) {
                if (inside) g_signal_emit_by_name(item, "enter", 1.0, 1.0);
                else g_signal_emit_by_name(item, "leave");
            }
            g_object_unref(item);
        }
        g_object_unref(controllers);
    }
    bool snapshot(const std::string& name) {
        settle();
        return savePng(*gtkWindow, artifacts() / name);
    }
    std::vector<Uuid> addShells(int count) {
        addIdleShells(*workspace, count);
        return ids(*workspace);
    }

    std::shared_ptr<TerminalWorkspace> workspace;
    std::unique_ptr<Gtk::Window> gtkWindow;
    MacWorkspaceBar* bar = nullptr;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    MacWorkspaceSidebar* sidebar = nullptr;
    int homes = 0, settingsOpened = 0, newTabs = 0;
    std::vector<Uuid> opened;
};

}  // namespace vexa::workspace::views::testing
