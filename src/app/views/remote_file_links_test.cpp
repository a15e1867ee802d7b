// The clickable paths of a peer's terminal, made from what its file channel announced: none without
// terminal paths or a grant, and a click that opens a location only under the grant it was made with;
// and the files tool going to each place a terminal opens.
#include "app/views/remote_pane_wiring.h"

#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include "app/links/workspace_link.h"
#include "app/views/peer_files.h"
#include "files/testing/linked_sessions.h"
#include "files/views/file_browser_view.h"
#include "session/testing/sharing_of.h"

namespace vexa::files::testing {
namespace {

using app::views::remoteFileLinks;

// The first three rows each lack one precondition of remoteFileLinks and expect nothing back; the
// last has two roots and drives the returned callback through a path outside, a path inside, a
// replaced grant and a cleared one. All rows use the same viewer, so each sets the folders, the
// grant and the home anew.
TEST_F(FileSessions, aTerminalsPathsAreClickableOnlyUnderTheGrantTheyWereMadeWith) {
    auto& files = viewer.viewerEnd();
    session::testing::sharingOf(*viewer.model).remoteTerminalAllowed().set(true);
    const Uuid a = Uuid::random(), b = Uuid::random();
    // Shared by all rows and not emptied between them: the size checks below count on a single row
    // producing links.
    std::vector<SharedFolderLocation> opened;
    // any_cast by value throws on another type, so this also checks what kind of location the
    // links hand over.
    auto open = [&](std::any location) { opened.push_back(std::any_cast<SharedFolderLocation>(location)); };
    const auto weak = std::weak_ptr<FileViewer>(files.shared_from_this());

    struct Case {
        const char* name;
        std::vector<SharedFileRoot> roots;
        std::optional<Uuid> grant;
        bool links;
    };
    const Case cases[] = {
        {"no terminal paths", {{a, "A", std::nullopt}}, Uuid::random(), false},
        {"empty terminal paths", {{a, "A", std::vector<std::string>{}}}, Uuid::random(), false},
        {"no grant", {{a, "A", std::vector<std::string>{"/srv/a"}}}, std::nullopt, false},
        {"paths of every root",
         {{a, "A", std::vector<std::string>{"/srv/a"}}, {b, "B", std::vector<std::string>{"/srv/b"}}},
         Uuid::random(),
         true},
    };
    for (const auto& c : cases) {
        files.sharedFolders.set(c.roots);
        files.grant.set(c.grant);
        files.terminalHome.set(std::string("/home/ann"));
        const auto links = remoteFileLinks(weak, open);
        EXPECT_EQ(links.has_value(), c.links) << c.name;
        if (!links) continue;
        // Roots come in the order of the shared folders: A's path first, then B's.
        EXPECT_EQ(links->roots, (std::vector<std::string>{"/srv/a", "/srv/b"}));
        EXPECT_EQ(links->home, std::optional<std::string>("/home/ann"));

        links->open("/etc/passwd");
        EXPECT_TRUE(opened.empty()) << "a path outside every root opens nothing";
        links->open("/srv/b/notes/todo.txt");
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].grant, b);
        EXPECT_EQ(opened[0].path, (std::vector<std::string>{"notes", "todo.txt"}));

        // Another grant in force: links made under the old one open nothing.
        files.grant.set(Uuid::random());
        // This path lies under a shared root, so only the grant comparison can stop it, and the
        // count stays at 1.
        links->open("/srv/a/x");
        EXPECT_EQ(opened.size(), 1u);
        files.grant.set(std::nullopt);
        links->open("/srv/a/x");
        EXPECT_EQ(opened.size(), 1u);
    }
}

class PeerFilesTool : public FileSessions {
protected:
    // GTK comes first, as widgets need a display; init_gtkmm_internals registers the wrapper types
    // that Glib::wrap relies on below.
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        FileSessions::SetUp();
    }
    // Spins the main loop until the browser has no operation running, moving the fixture's clock 5
    // ms at each check so that work timed by it can come due. Running into the limit is not
    // reported here; the location check after each call would show it.
    void idle(RemoteFileBrowser& b) {
        MainLoop::runUntil(
            [&] {
                clock->advance(std::chrono::milliseconds(5));
                return !b.operationRunning();
            },
            std::chrono::seconds(30));
    }
};

TEST_F(PeerFilesTool, theFilesToolOpensAtThePlaceATerminalAskedForAndGoesToEachLaterOne) {
    fs::create_directories(shared / "src" / "app");
    fs::create_directories(shared / "doc");
    const Uuid root = viewer.viewerEnd().sharedFolders.get().front().grant;
    workspace::RemotePeer peer{app::links::WorkspaceLink::of(viewer.model), "Studio", nullptr};
    auto tab = std::make_shared<workspace::MacPeerToolTab>(workspace::MacPeerToolTab::Kind::files, peer);
    // Set before the view exists: the tool has to pick up a place asked for before it was built.
    tab->fileOpening.set(std::any(SharedFolderLocation{root, {"src"}}));
    GtkWidget* widget = app::views::makePeerFilesView(tab);
    ASSERT_TRUE(widget);
    Gtk::Window window;
    window.set_default_size(720, 460);
    // Glib::wrap returns the C++ object already bound to the GtkBox, so the cast reaches the
    // FileBrowserView itself.
    auto* view = dynamic_cast<views::FileBrowserView*>(Glib::wrap(GTK_BOX(widget)));
    ASSERT_TRUE(view);
    window.set_child(*view);
    window.present();
    idle(view->browser());
    EXPECT_EQ(view->browser().location(), (SharedFolderKey{root, {"src"}}));

    // The view is up by now, so the change of the property alone has to move it.
    tab->fileOpening.set(std::any(SharedFolderLocation{root, {"doc"}}));
    idle(view->browser());
    EXPECT_EQ(view->browser().location(), (SharedFolderKey{root, {"doc"}}));
    // The same place asked again is opened again (from elsewhere in the meantime).
    view->browser().openRoot(root);
    idle(view->browser());
    // Equal to the value set before: if equal values were dropped, the browser would stay at the
    // root.
    tab->fileOpening.set(std::any(SharedFolderLocation{root, {"doc"}}));
    idle(view->browser());
    EXPECT_EQ(view->browser().location(), (SharedFolderKey{root, {"doc"}}));

    // A peer without a file session has no such tool.
    auto other = std::make_shared<workspace::MacPeerToolTab>(workspace::MacPeerToolTab::Kind::files,
                                                             workspace::RemotePeer{nullptr, "None", nullptr});
    EXPECT_FALSE(app::views::makePeerFilesView(other));
}

}  // namespace
}  // namespace vexa::files::testing
