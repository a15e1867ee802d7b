// A paired computer's files tile over a real connection: two hosts, each its own process (status_host)
// sharing a folder, the viewer is this one. The tile, clicked with the X pointer, opens the first host's
// files tool tab in the first window of a family of two; its pane lists that host's folder, keeps it
// through switches to the second host's files tab and back, and moves whole to the second window and
// back, still listing it; closed, the tab ends.
#include <gtest/gtest.h>

#include <fstream>

#include "app/links/workspace_link.h"
#include "app/views/paired_mac_page.h"
#include "app/views/peer_files.h"
#include "app/views/peer_tools.h"
#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "dashboard/views/peer_tool_pane.h"
#include "dashboard/views/testing/status_fixture.h"
#include "files/session/file_connection.h"
#include "routes/outgoing_connections.h"
#include "session/session_model.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/x11_driver.h"
#include "workspace/terminal_workspace.h"
#include "workspace/views/terminal_area.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::views::PairedMacPage;
using session::Phase;
using workspace::MacPeerToolTab;
using workspace::TerminalWorkspace;
using workspace::views::TerminalWorkspaceView;
using Layer = TerminalWorkspaceView::Layer;

Gtk::Widget* named(Gtk::Widget* root, const std::string& name) {
    if (!root) return nullptr;
    if (std::string(root->get_name()) == name) return root;
    for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = named(child, name)) return found;
    return nullptr;
}

// The tool layer's frame in a window's terminal area, none without one.
GtkWidget* toolFrame(const TerminalWorkspaceView& area) {
    for (const auto& layer : area.layers())
        if (layer.kind == Layer::Kind::tool) return layer.widget;
    return nullptr;
}

// The selected layer's frame, none when none is selected.
GtkWidget* selectedFrame(const TerminalWorkspaceView& area) {
    for (const auto& layer : area.layers())
        if (layer.selected) return layer.widget;
    return nullptr;
}

std::string textIn(GtkWidget* widget) {
    return widget ? dashboard::views::testing::shownText(*Glib::wrap(widget)) : std::string();
}

class ToolTabBetweenProcesses : public dashboard::views::testing::StatusViewsTest {
protected:
    void SetUp() override {
        StatusViewsTest::SetUp();
        if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
        work = e2e::makeWorkFolder("tool-tab-e2e");
        fs::create_directories(work / "cloud");
        fs::create_directories(work / "share" / "reports");
        std::ofstream(work / "share" / "quarterly-figures.txt") << "figures\n";
        fs::create_directories(work / "laptop" / "share");
        std::ofstream(work / "laptop" / "share" / "travel-notes.txt") << "notes\n";
    }
    void TearDown() override {
        window_.reset();
        for (auto* w : windows) gtk_window_destroy(w);
        areas.clear();
        first.reset();
        second.reset();
        connections.reset();
        own.reset();
        for (const auto& [pid, folder] : hosts) {
            std::ofstream(folder / "end") << "end";
            std::ofstream(folder / "done") << "done";
            e2e::finishPeer(pid, 30s);
        }
        StatusViewsTest::TearDown();
        if (!work.empty() && !HasFailure()) fs::remove_all(work);
    }
    // A host sharing `folder`/share, its work files in `folder`.
    void startHost(const e2e::Device& self, const e2e::Device& viewer, const fs::path& folder) {
        std::ofstream(folder / "host.keys") << hexEncode(self.keys);
        hosts.emplace_back(e2e::startPeer({std::string(::vexa::testing::binaryDir()) + "/tests/status_host",
                                           (work / "cloud").string(), container, (folder / "host.keys").string(),
                                           viewer.keyText, folder.string(), (folder / "share").string()},
                                          folder / "host.out"),
                           folder);
    }
    // A window of the family showing `workspace`'s terminal area.
    TerminalWorkspaceView& areaWindow(const std::shared_ptr<TerminalWorkspace>& workspace, const char* title) {
        auto* window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_title(window, title);
        gtk_window_set_default_size(window, 760, 520);
        areas.push_back(std::make_unique<TerminalWorkspaceView>(workspace, tools));
        gtk_window_set_child(window, areas.back()->widget());
        gtk_window_present(window);
        windows.push_back(window);
        return *areas.back();
    }

    fs::path work;
    std::vector<std::pair<pid_t, fs::path>> hosts;
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
    std::shared_ptr<session::SessionModel> own;
    std::shared_ptr<routes::OutgoingConnections> connections;
    std::shared_ptr<TerminalWorkspace> first, second;
    std::vector<std::unique_ptr<TerminalWorkspaceView>> areas;
    // The files tool shows the remote file browser, as in the main window.
    const TerminalWorkspaceView::ToolPaneFactory tools =
        app::views::peerToolPanes({{MacPeerToolTab::Kind::files, app::views::makePeerFilesToolView}});
    std::vector<GtkWindow*> windows;
};

TEST_F(ToolTabBetweenProcesses, AFilesTileOpensItsToolTabWhosePaneMovesWholeBetweenTheFamilysWindows) {
    const auto viewer = e2e::makeDevice(), hostDevice = e2e::makeDevice(), laptopDevice = e2e::makeDevice();
    startHost(hostDevice, viewer, work);
    startHost(laptopDevice, viewer, work / "laptop");

    auto defaults = e2e::cloudFolderSettings((work / "cloud").string(), "alice");
    auto store = e2e::cloudSignalStore(defaults, container);
    auto identity = e2e::pairedIdentity(viewer.keys, defaults, {hostDevice.keyText, laptopDevice.keyText});
    auto fingerprintOf = [](const e2e::Device& d) {
        return e2e::pairedIdentity(d.keys, UserDefaults::inMemory(), {})->fingerprint();
    };
    const auto peer = fingerprintOf(hostDevice), laptop = fingerprintOf(laptopDevice);
    auto configuration = e2e::loopbackConfiguration(identity, store, defaults, 100ms);
    configuration.features.push_back(files::FileConnection::factory());
    own = session::SessionModel::create(std::move(configuration));
    own->setUsesSTUN(false);
    own->personalDirectory().setDevices(
        {{peer, "Studio", session::PersonalDevice::Kind::mac}, {laptop, "Laptop", session::PersonalDevice::Kind::mac}});
    connections = routes::OutgoingConnections::create(own);
    // Each link up, with its host's shared folder available.
    auto connect = [&](const std::string& id) -> std::shared_ptr<app::links::WorkspaceLink> {
        const auto link =
            connections->startBackgroundLink(id, routes::OutgoingConnections::Method::cloud(), std::nullopt);
        if (!link || !link->model) return nullptr;
        auto m = link->model;
        MainLoop::runUntil([&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; }, 90s);
        if (m->phase.get() != Phase::connected) return nullptr;
        auto s = app::links::WorkspaceLink::of(m);
        return MainLoop::runUntil([&] { return s->filesAvailable().get(); }, 30s) ? s : nullptr;
    };
    auto session = connect(peer);
    ASSERT_TRUE(session) << e2e::readFile(work / "host.out");
    auto laptopSession = connect(laptop);
    ASSERT_TRUE(laptopSession) << e2e::readFile(work / "laptop" / "host.out");
    auto model = connections->link(peer)->model;

    auto family = std::make_shared<TerminalWorkspace::Family>();
    first = TerminalWorkspace::make(app::links::WorkspaceLink::of(own), family);
    second = TerminalWorkspace::make(app::links::WorkspaceLink::of(own), family);
    auto& one = areaWindow(first, "tool-tab-first");
    auto& two = areaWindow(second, "tool-tab-second");

    // The page's files tile, clicked, opens the tool as the main window does: in the first window.
    std::shared_ptr<MacPeerToolTab> tab;
    auto facts = app::views::readPairedMacFacts(*connections, peer);
    ASSERT_TRUE(facts.link);
    facts.terminalRoom = true;
    PairedMacPage::Actions actions;
    actions.showTool = [&](MacPeerToolTab::Kind kind) { tab = first->showTool(kind, {session, "Studio", nullptr}); };
    auto& page = show(std::make_unique<PairedMacPage>(facts, std::nullopt, std::move(actions)), 760);
    auto* tile = dynamic_cast<Gtk::Button*>(named(&page, "peer.files.open"));
    ASSERT_TRUE(tile);
    ASSERT_TRUE(tile->get_sensitive());
    ASSERT_TRUE(ui::testing::clickButtonWithPointer(*tile));
    ASSERT_TRUE(MainLoop::runUntil([&] { return tab != nullptr; }, 10s));
    EXPECT_EQ(tab->kind, MacPeerToolTab::Kind::files);
    EXPECT_EQ(first->selectedTabID.get(), tab->id);

    // Its pane lists the host's folder.
    GtkWidget* frame = nullptr;
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            frame = toolFrame(one);
            return textIn(frame).find("quarterly-figures.txt") != std::string::npos;
        },
        30s))
        << textIn(frame);
    GtkWidget* pane = gtk_widget_get_first_child(frame);
    ASSERT_TRUE(pane);

    // The second host's files tab, then back: the first pane stays, still listing its host's folder.
    auto other = first->showTool(MacPeerToolTab::Kind::files, {laptopSession, "Laptop", nullptr});
    ASSERT_TRUE(other);
    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return textIn(selectedFrame(one)).find("travel-notes.txt") != std::string::npos; }, 30s))
        << textIn(selectedFrame(one));
    EXPECT_NE(selectedFrame(one), gtk_widget_get_parent(pane));
    first->selectedTabID.set(tab->id);
    settle();
    EXPECT_EQ(selectedFrame(one), gtk_widget_get_parent(pane));
    EXPECT_NE(textIn(gtk_widget_get_parent(pane)).find("quarterly-figures.txt"), std::string::npos);
    EXPECT_TRUE(ui::testing::saveWindowPng(*Glib::wrap(GTK_WINDOW(windows[0])),
                                           ui::testing::artifacts() / "dashboard-e2e-tool-tab-first.png"));

    // Moved to the second window and back: the same pane each time, still listing the folder.
    ASSERT_TRUE(first->transferTab(tab->id, second, 0, true));
    settle();
    ASSERT_TRUE(toolFrame(two));
    EXPECT_EQ(gtk_widget_get_first_child(toolFrame(two)), pane);
    EXPECT_NE(textIn(toolFrame(two)).find("quarterly-figures.txt"), std::string::npos);
    EXPECT_NE(gtk_widget_get_first_child(toolFrame(one)), pane) << "the first window still holds the moved pane";
    for (const bool dark : {false, true}) {
        setLook(dark);
        settle();
        EXPECT_TRUE(ui::testing::saveWindowPng(
            *Glib::wrap(GTK_WINDOW(windows[1])),
            ui::testing::artifacts() /
                (std::string("dashboard-e2e-tool-tab-moved-") + (dark ? "dark" : "light") + ".png")));
    }
    setLook(false);
    ASSERT_TRUE(second->transferTab(tab->id, first, 0, true));
    settle();
    EXPECT_EQ(selectedFrame(one), gtk_widget_get_parent(pane));
    EXPECT_EQ(toolFrame(two), nullptr);

    // Closed, the tab ends; the connection stays.
    first->closeTab(tab->id);
    settle();
    EXPECT_TRUE(tab->isClosed());
    EXPECT_FALSE(other->isClosed());
    EXPECT_EQ(model->phase.get(), Phase::connected);
}

}  // namespace
}  // namespace vexa
