// The file browser widget on a real share (a viewer and its host in one process), under Xvfb.
#include "files/views/file_browser_view.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include "files/testing/linked_sessions.h"
#include "files/testing/open_dialog.h"
#include "ui/first_that_fits.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "base/strings.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"
#include "session/testing/sharing_of.h"

using namespace vexa;
using namespace vexa::files;
using namespace vexa::files::testing;

namespace {

// Exercises the file browser widget in a real GTK window against a viewer and a host linked in one
// process. A test puts files on disk, calls `show()` for a view that has finished its first
// listing, then acts through the browser object, the pointer or the keyboard. Operations finish
// asynchronously, so tests run the main loop, mostly through `idle()`, before they read rows or
// widgets. Several tests install a transport filter that returns false to keep an operation
// running, and take it off again after cancelling. The symbol test at the plain `TEST` needs none
// of this.
class FileBrowserWidget : public FileSessions {
protected:
    // The display check comes first because a fatal failure in `SetUp` keeps the test body from
    // running, so a machine without a display gives one clear message. `gtk_init_check` reports
    // failure by its result where `gtk_init` would end the process.
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        // GTK was started through its C function, so gtkmm's wrapper types have to be registered
        // by hand. Without this the widgets GTK creates would not come back as their C++ classes,
        // and the `dynamic_cast` lookups in the tests depend on those.
        Gtk::init_gtkmm_internals();
        FileSessions::SetUp();
    }
    // Waits in two phases: first until the browser reports no running operation, for 30 seconds at
    // most, then a fixed 300 ms. The first result is not checked, so an operation that hangs shows
    // up as a failed expectation in the calling test.
    void idle(RemoteFileBrowser& b) {
        MainLoop::runUntil(
            [&] {
                // The sessions run on the test's own clock, which stands still unless it is moved.
                // Each pass of the wait adds 5 ms, so work that is due at a later time gets its
                // turn.
                clock->advance(std::chrono::milliseconds(5));
                return !b.operationRunning();
            },
            std::chrono::seconds(30));
        // The condition never holds, so the loop runs for the full 300 ms. That gives GTK time to
        // lay out and draw what the finished operation changed; the same idiom is used below
        // wherever a test needs the screen to settle.
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    }
    // A browser of the viewer's share in a window of the desktop, once it has listed what it opens.
    views::FileBrowserView* show() {
        // A second call within one test replaces the window, and the view inside goes with it. A
        // pointer returned by an earlier `show()` must not be used after that.
        window_ = std::make_unique<Gtk::Window>();
        window_->set_default_size(720, 460);
        // The view is managed: the window that takes it as its child owns it, so the tests hold a
        // plain pointer and never delete it.
        auto* view = Gtk::make_managed<views::FileBrowserView>(viewer.weak());
        window_->set_child(*view);
        window_->present();
        idle(view->browser());
        return view;
    }
    // The order matters: the names are judged while the window still exists, then the window and
    // its view go, and the sessions are taken down last, so no view is left to react to them
    // ending.
    void TearDown() override {
        ui::testing::expectNamed(names);
        window_.reset();
        FileSessions::TearDown();
    }
    // A share of a folder "a" (holding "inner"), a picture and another file; previews are recorded.
    views::FileBrowserView* showFolderPictureAndFile() {
        fs::create_directories(shared / "a" / "inner");
        writeBytes(shared / "pic.png", 100);
        writeBytes(shared / "notes.bin", 100);
        auto* view = show();
        // Stands in for the preview window and notes the file name of each copy handed over. A
        // call with an empty pointer is passed over, so `previewed` lists files shown and nothing
        // else. The handler captures the fixture, which is sound because `TearDown` drops the view
        // before the fixture's members go.
        view->browser().panels.preview = [this](std::shared_ptr<TransferFileCopy> copy) {
            if (copy) previewed.push_back(copy->url().filename().string());
        };
        return view;
    }
    // Owns the view returned by `show()`. It is reset by hand in `TearDown`, since waiting for the
    // fixture's destructor would keep the view beyond the sessions' teardown.
    std::unique_ptr<Gtk::Window> window_;
    // File names in the order they were previewed. It grows over a whole test unless the test
    // clears it, as the key test does before each case.
    std::vector<std::string> previewed;
    ui::testing::NamesWatch names;
};

}  // namespace

// Twelve files and one folder make 13 rows. The folder takes row 0, so `file1` is row 1 and
// `file2` row 2; a plain character comparison would put `file10` there. The drop then mixes an
// entry that is refused with one that is taken, to show that the refusal of one does not hold up
// the other.
TEST_F(FileBrowserWidget, ShowsTheFolderAndAnUploadsFailuresInOneAlert) {
    // Each stream is a temporary that closes at the end of its statement, so the file is complete
    // on disk before the browser lists the folder.
    for (int n = 1; n <= 12; ++n) std::ofstream(shared / ("file" + std::to_string(n))) << n;
    fs::create_directory(shared / "Pictures");
    auto* view = show();
    EXPECT_EQ(view->shownRows(), 13u);
    EXPECT_EQ(view->browser().rows()[1].entry.name, "file1");
    EXPECT_EQ(view->browser().rows()[2].entry.name, "file2") << "file2 before file10";
    std::string why;
    EXPECT_TRUE(ui::testing::renderPng(*window_, ui::testing::artifacts() / "file-browser.png", why)) << why;

    fs::create_directory(local / "folder");
    writeBytes(local / "ok", 10);
    ASSERT_TRUE(
        view->browser().dropFiles({"file://" + (local / "folder").string(), "file://" + (local / "ok").string()}));
    idle(view->browser());
    EXPECT_TRUE(view->messageLabel().get_visible());
    // Looks for the refused item's name alone, so the wording around it can change or be
    // translated without touching the test.
    EXPECT_TRUE(view->messageLabel().get_text().find("folder") != Glib::ustring::npos);
    EXPECT_EQ(view->shownRows(), 14u) << "the uploaded file is listed";
    EXPECT_TRUE(ui::testing::renderPng(*window_, ui::testing::artifacts() / "file-browser-alert.png", why)) << why;
}

// The sizes are chosen to make each order distinct: 10 for `a.png`, 200 for `C.pdf`, 300 for
// `b.txt`, and 5 for both `file10` and `file2`, which leaves one tie for the names to settle. The
// folder `zeta` would come last by name, so its place at the top shows that folders are kept apart
// from the sort.
TEST_F(FileBrowserWidget, AClickOnAColumnTitleSortsTheRowsAndFoldersStayFirst) {
    fs::create_directory(shared / "zeta");
    writeBytes(shared / "a.png", 10);
    writeBytes(shared / "C.pdf", 200);
    writeBytes(shared / "b.txt", 300);
    writeBytes(shared / "file10", 5);
    writeBytes(shared / "file2", 5);
    auto* view = show();
    ASSERT_EQ(view->shownRows(), 6u);
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& row : view->browser().rows()) out.push_back(row.entry.name);
        return out;
    };
    using C = SortComparator::Column;
    // The order before any click: letter case is ignored, so `C.pdf` follows `b.txt`, and digits
    // count as numbers, so `file2` precedes `file10`.
    EXPECT_EQ(names(), (std::vector<std::string>{"zeta", "a.png", "b.txt", "C.pdf", "file2", "file10"}));

    // The size column's title, clicked with the pointer: ascending, then descending.
    Gtk::Widget* header = view->table().get_first_child();
    ASSERT_TRUE(header);
    Gtk::Widget* sizeTitle = header->get_first_child();
    // Walks from the first title to the one whose position equals the column's enum value. With
    // the columns name, modified, size and kind, size is 2, so two steps are taken. The check for
    // null ends the walk early if there are fewer titles, and the assertion after it reports that.
    for (int n = 0; sizeTitle && n < int(C::size); ++n) sizeTitle = sizeTitle->get_next_sibling();
    ASSERT_TRUE(sizeTitle);
    // One click on the size title, or the same change made through GTK when the pointer cannot be
    // driven. The assertion inside leaves just this lambda when it fails; the expectations after
    // each call then catch the missing sort.
    const auto click = [&] {
        // Taken before the click, because the rows are rebuilt some time after the pointer event;
        // a changed revision is the sign that the new order has arrived.
        const auto before = view->browser().rowsRevision();
        if (ui::testing::hasXdotool()) {
            ASSERT_TRUE(ui::testing::clickWithPointer(*sizeTitle, true));
            MainLoop::runUntil([&] { return view->browser().rowsRevision() != before; }, std::chrono::seconds(10));
        } else {
            // Works out the direction a real click would give. With another column in front the
            // size sorts ascending; with size already in front and ascending, both halves are
            // false and it turns to descending. So the two calls below give ascending, then
            // descending, as with the pointer.
            const bool ascending =
                view->browser().sortOrder().front().column != C::size || !view->browser().sortOrder().front().ascending;
            gtk_column_view_sort_by_column(view->table().gobj(), view->column(C::size),
                                           ascending ? GTK_SORT_ASCENDING : GTK_SORT_DESCENDING);
        }
    };
    click();
    ASSERT_FALSE(view->browser().sortOrder().empty());
    EXPECT_EQ(view->browser().sortOrder().front(), (SortComparator{C::size, true}));
    // By size this reads 5, 5, 10, 200, 300.
    EXPECT_EQ(names(), (std::vector<std::string>{"zeta", "file2", "file10", "a.png", "C.pdf", "b.txt"}))
        << "equal sizes fall back to the names";
    click();
    EXPECT_EQ(view->browser().sortOrder().front(), (SortComparator{C::size, false}));
    // The sizes now read 300, 200, 10, 5, 5, yet `file2` still precedes `file10`: the reversal
    // applies to the size comparison, while the names behind it stay ascending.
    EXPECT_EQ(names(), (std::vector<std::string>{"zeta", "b.txt", "C.pdf", "a.png", "file2", "file10"}))
        << "the folder stays first, descending too";
    std::string why;
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(ui::testing::renderPng(*window_, ui::testing::artifacts() / "file-browser-by-size.png", why)) << why;

    // Each column in each direction, the earlier choice kept behind it.
    struct Case {
        C column;
        GtkSortType direction;
        std::vector<std::string> first;  // the leading rows
    };
    // The cases run on one view, so each starts from the order the previous one left. The modified
    // case expects just the folder in front, because files written moments apart have no order the
    // test could rely on.
    const Case cases[] = {
        {C::name, GTK_SORT_DESCENDING, {"zeta", "file10", "file2", "C.pdf", "b.txt", "a.png"}},
        {C::name, GTK_SORT_ASCENDING, {"zeta", "a.png", "b.txt", "C.pdf", "file2", "file10"}},
        {C::modified, GTK_SORT_ASCENDING, {"zeta"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.column));
        // Sorting through the column view sets off the same sorter a title click does, and the
        // browser's order is read straight after, with no main loop run between.
        gtk_column_view_sort_by_column(view->table().gobj(), view->column(c.column), c.direction);
        const auto& order = view->browser().sortOrder();
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.front(), (SortComparator{c.column, c.direction == GTK_SORT_ASCENDING}));
        auto shown = names();
        // Cuts the names to as many as the case lists, so a case can state a prefix. Were there
        // fewer rows than that, `resize` would pad with empty names and the comparison would fail.
        shown.resize(c.first.size());
        EXPECT_EQ(shown, c.first);
        EXPECT_EQ(view->shownRows(), 6u);
    }
    // By kind: the three typed files by their kinds' descriptions, whatever they are called here.
    gtk_column_view_sort_by_column(view->table().gobj(), view->column(C::kind), GTK_SORT_ASCENDING);
    const auto rows = view->browser().rows();
    // Row 0 is the folder, so the first pair compared is rows 1 and 2, both files. Equal keys are
    // accepted because files may share a kind, and the comparison uses the sort key so that it
    // follows the order the table is meant to use, not raw bytes.
    for (std::size_t n = 2; n < rows.size(); ++n)
        EXPECT_LE(standardSortKey(fileKindText(rows[n - 1].entry)), standardSortKey(fileKindText(rows[n].entry)))
            << rows[n - 1].entry.name << " before " << rows[n].entry.name;
}

// Follows a path as the host's terminal shows it back to its place in the share: a file's path
// opens the folder that holds it and selects the file, a folder's path opens the folder with
// nothing selected. The test then climbs by the crumbs and repeats the file case in a sheet.
TEST_F(FileBrowserWidget, APathShownInTheHostsTerminalRevealsItsPlace) {
    fs::create_directories(shared / "src" / "app");
    std::ofstream(shared / "src" / "app" / "main.c") << "int main;";
    std::ofstream(shared / "src" / "app" / "util.c");
    // The host lets this computer use its terminals, so it names its folders' paths there.
    session::testing::sharingOf(*host.model).allowRemoteTerminal().set(true);
    // The permission is set on both models directly, and the announcement makes the host send its
    // state anew. The paths are optional and reach the viewer later, so the loop waits for one
    // shared folder that carries at least one.
    session::testing::sharingOf(*viewer.model).remoteTerminalAllowed().set(true);
    host.files().announcePermission();
    MainLoop::runUntil(
        [&] {
            const auto r = viewer.viewerEnd().sharedFolders.get();
            return r.size() == 1 && r[0].terminalPaths && !r[0].terminalPaths->empty();
        },
        std::chrono::seconds(10));
    const auto roots = viewer.viewerEnd().sharedFolders.get();
    ASSERT_EQ(roots.size(), 1u);
    ASSERT_TRUE(roots[0].terminalPaths && !roots[0].terminalPaths->empty()) << "the host names its folder's path";
    const std::string terminalPath = roots[0].terminalPaths->front();

    // As the terminal's link hands a clicked path on: in the tool tab's browser, then in a sheet of its own.
    auto* view = show();
    // With a single root the browser goes straight into it, so there is a location and its path is
    // empty. With several roots there is no location at all, which the root list's test relies on.
    EXPECT_FALSE(view->browser().location()->path.size()) << "the only root";
    struct Case {
        std::string path;
        std::vector<std::string> folder;
        std::optional<std::vector<std::string>> selection;
    };
    // The order carries meaning: the folder case after the first file must clear the selection
    // left there, the repeated file must set it again, and the last case goes up from `src/app` to
    // `src`.
    const Case cases[] = {
        {terminalPath + "/src/app/main.c", {"src", "app"}, std::vector<std::string>{"src", "app", "main.c"}},
        {terminalPath + "/src/app", {"src", "app"}, std::nullopt},
        {terminalPath + "/src/app/main.c", {"src", "app"}, std::vector<std::string>{"src", "app", "main.c"}},
        {terminalPath + "/src", {"src"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto place = viewer.viewerEnd().location(c.path);
        ASSERT_TRUE(place);
        view->browser().open(*place);
        idle(view->browser());
        ASSERT_TRUE(view->browser().location());
        EXPECT_EQ(view->browser().location()->path, c.folder);
        EXPECT_EQ(view->browser().selection(), c.selection);
        // Reads the selection from the table's own model, so the test covers what the user sees as
        // well as what the browser records.
        auto* model = GTK_SINGLE_SELECTION(gtk_column_view_get_model(view->table().gobj()));
        const auto shown = gtk_single_selection_get_selected(model);
        if (c.selection) {
            // Guards the index on the next line. With nothing selected GTK reports
            // `GTK_INVALID_LIST_POSITION`, the largest unsigned value, which fails this check
            // before it could be used to reach into the rows.
            ASSERT_LT(shown, view->browser().rows().size()) << "the table shows the selection";
            EXPECT_EQ(view->browser().rows()[shown].id(), *c.selection);
        } else {
            EXPECT_EQ(shown, GTK_INVALID_LIST_POSITION);
        }
    }
    // A row picked in the table is the browser's selection.
    gtk_single_selection_set_selected(GTK_SINGLE_SELECTION(gtk_column_view_get_model(view->table().gobj())), 0);
    // No main loop runs between the change in the model and this check, so the table has to pass a
    // picked row to the browser at once.
    EXPECT_EQ(view->browser().selection(), view->browser().rows()[0].id());
    EXPECT_FALSE(viewer.viewerEnd().location(top.string() + "/elsewhere")) << "a path outside the share opens nothing";

    // The path's crumbs go back up: the folder above, then the root.
    view->browser().open(*viewer.viewerEnd().location(terminalPath + "/src/app"));
    idle(view->browser());
    // A crumb's number is how many path components it keeps: from `src/app`, crumb 1 leads to
    // `src` and crumb 0 to the root. They are tried deepest first, since going to the root removes
    // crumb 1.
    const std::pair<const char*, std::vector<std::string>> crumbs[] = {{"files.crumb.1", {"src"}},
                                                                       {"files.crumb.0", {}}};
    for (const auto& [name, folder] : crumbs) {
        SCOPED_TRACE(name);
        // Looked up anew in each round, because the crumbs change with the folder and a button
        // found earlier may be gone.
        auto* crumb = dynamic_cast<Gtk::Button*>(ui::testing::findMapped(view, name));
        ASSERT_TRUE(crumb);
        // Without the pointer tool the button is activated directly. That still runs its handler,
        // though it does not show that the button can be reached on screen.
        if (ui::testing::hasXdotool()) EXPECT_TRUE(ui::testing::clickButtonWithPointer(*crumb));
        else crumb->activate();
        idle(view->browser());
        EXPECT_EQ(view->browser().location()->path, folder);
    }
    EXPECT_FALSE(ui::testing::findMapped(view, "files.crumb.0")) << "at the root only its name shows";

    // Declared before the sheet, whose Close button writes to it through the captured reference,
    // so it outlives the sheet when the test's locals are destroyed in reverse order.
    bool dismissed = false;
    Gtk::Window sheet;
    sheet.set_default_size(640, 440);
    auto* content = views::fileBrowserSheetContent(
        viewer.weak(), viewer.viewerEnd().location(terminalPath + "/src/app/main.c"), [&] { dismissed = true; });
    sheet.set_child(*content);
    sheet.present();
    // The content holds the Close button first and the browser after it, so the last child is the
    // view.
    auto* inSheet = dynamic_cast<views::FileBrowserView*>(content->get_last_child());
    ASSERT_TRUE(inSheet);
    idle(inSheet->browser());
    ASSERT_TRUE(inSheet->browser().location());
    EXPECT_EQ(inSheet->browser().location()->path, (std::vector<std::string>{"src", "app"}));
    EXPECT_EQ(inSheet->browser().selection(), (std::vector<std::string>{"src", "app", "main.c"}));
    // `main.c` and `util.c`: the sheet lists the whole folder and not just the file the path
    // named.
    EXPECT_EQ(inSheet->shownRows(), 2u);
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    std::string why;
    EXPECT_TRUE(ui::testing::renderPng(sheet, ui::testing::artifacts() / "file-browser-terminal-sheet.png", why))
        << why;
    auto* close = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(*content, "files.sheet.close"));
    ASSERT_TRUE(close);
    if (ui::testing::hasXdotool()) EXPECT_TRUE(ui::testing::clickButtonWithPointer(*close));
    else close->activate();
    // Checked right after the click: the button calls the function it was given, and closing the
    // window is left to that function.
    EXPECT_TRUE(dismissed);
}

// Roots of one name show where the host's terminals see each; a root whose name is its own shows none.
TEST_F(FileBrowserWidget, TheRootListTellsRootsOfOneNameApartByTheirTerminalPath) {
    session::testing::sharingOf(*host.model).allowRemoteTerminal().set(true);
    // `paths` tells how many terminal paths the case shows, but the test reads just whether it is
    // zero. Any other value makes the first path of every root expected.
    struct Case {
        const char* what;
        std::vector<fs::path> folders;
        std::size_t paths;
    };
    const Case cases[] = {{"two named Projects", {top / "one" / "Projects", top / "two" / "Projects"}, 2},
                          {"Projects and Music", {top / "one" / "Projects", top / "Music"}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : c.folders) fs::create_directories(f);
        share(c.folders, FileTransferAccess::readOnly);
        // Waits for the new roots and not merely for two of them, because the second case starts
        // with two roots left from the first. Its second folder is `Music` where the first case
        // had `Projects`, so the name of the second root tells the new share from the old.
        ASSERT_TRUE(MainLoop::runUntil(
            [&] {
                const auto roots = viewer.viewerEnd().sharedFolders.get();
                return roots.size() == 2 && roots[1].terminalPaths && !roots[1].terminalPaths->empty() &&
                       roots[1].name == c.folders[1].filename().string();
            },
            std::chrono::seconds(10)));
        auto* view = show();
        // A location here would mean the browser had entered one of the roots, and the list whose
        // labels are collected below would not be on show.
        ASSERT_FALSE(view->browser().location()) << "two roots: the list";
        std::vector<std::string> shown;
        // Walks the whole widget tree with a stack of its own, taking the last widget pushed
        // first. Labels therefore turn up in an order unrelated to the list on screen, which is
        // why both sides are sorted before they are compared.
        std::vector<Gtk::Widget*> pending{view};
        while (!pending.empty()) {
            auto* w = pending.back();
            pending.pop_back();
            if (w->get_name() == "files.root.path") shown.push_back(dynamic_cast<Gtk::Label*>(w)->get_text());
            for (auto* child = w->get_first_child(); child; child = child->get_next_sibling()) pending.push_back(child);
        }
        std::sort(shown.begin(), shown.end());
        std::vector<std::string> expected;
        // For roots of different names the expected list stays empty, so a single path label found
        // in the view fails the case.
        if (c.paths)
            for (const auto& root : viewer.viewerEnd().sharedFolders.get()) expected.push_back(root.terminalPaths->front());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shown, expected);
        for (const auto& path : shown) EXPECT_TRUE(ui::testing::showsInTextStyle(view, path, "vexa-caption"));
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
        std::string why;
        EXPECT_TRUE(ui::testing::renderPng(*window_, ui::testing::artifacts() /
                                                  (c.paths ? "file-browser-roots-one-name.png" : "file-browser-roots.png"),
                                              why))
            << why;
    }
}

// A path whose crumbs do not fit the header folds its ancestors into a menu, nearest first.
TEST_F(FileBrowserWidget, APathTooLongForTheHeaderFoldsItsAncestorsIntoAMenu) {
    // Four nested folders with names of 60 letters each, `aaa…` down to `ddd…`: 240 letters that
    // cannot stand side by side in a window 720 wide, whatever the font's exact widths.
    std::vector<std::string> deep;
    fs::path folder = shared;
    for (char c : std::string("abcd")) {
        deep.push_back(std::string(60, c));
        folder /= deep.back();
    }
    fs::create_directories(folder);
    fs::create_directories(shared / "short");
    auto* view = show();
    const Uuid root = viewer.viewerEnd().sharedFolders.get().front().grant;
    struct Case {
        std::vector<std::string> path;
        int arrangement;  // 0 the full crumbs, 1 the menu
    };
    // The short path comes first to show the full crumbs in the same window; the deep one then has
    // to switch the arrangement without a new view.
    const Case cases[] = {{{"short"}, 0}, {deep, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.size());
        view->browser().open(SharedFolderLocation{root, c.path});
        idle(view->browser());
        ASSERT_EQ(view->browser().location()->path, c.path);
        auto* fits = dynamic_cast<ui::FirstThatFits*>(ui::testing::findNamed(*view, "files.crumbs"));
        ASSERT_TRUE(fits);
        // `shown()` gives the index of the arrangement that fitted, so the choice is checked
        // directly, and the next line confirms that the menu button is on screen in that case
        // alone.
        EXPECT_EQ(fits->shown(), c.arrangement);
        EXPECT_EQ(ui::testing::findMapped(view, "files.crumbs.menu") != nullptr, c.arrangement == 1);
    }
    std::string why;
    EXPECT_TRUE(ui::testing::renderPng(*window_, ui::testing::artifacts() / "file-browser-folded-crumbs.png", why)) << why;
    // The menu lists the nearest ancestor first and goes where it is told.
    auto* nearest = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(*view, "files.crumbs.menu.3"));
    ASSERT_TRUE(nearest);
    EXPECT_EQ(std::string(nearest->get_label()), deep[2]);
    auto* menu = dynamic_cast<Gtk::MenuButton*>(ui::testing::findMapped(view, "files.crumbs.menu"));
    ASSERT_TRUE(menu);
    menu->popup();
    Gtk::Widget* first = nullptr;
    // The popover comes on screen some time after `popup()`, so the loop waits for the item to be
    // mapped. The condition also stores the widget it found, and the assertion proves the pointer
    // is set before it is activated.
    ASSERT_TRUE(MainLoop::runUntil([&] { return (first = ui::testing::findMapped(view, "files.crumbs.menu.1")); },
                                   std::chrono::seconds(5)));
    first->activate();
    idle(view->browser());
    EXPECT_EQ(view->browser().location()->path, (std::vector<std::string>{deep[0]}));
}

// Takes a download through the desktop's save panel and an upload through its open panel, typing
// real keys into both. There is no substitute for the typing, so the test is skipped without the
// tool.
TEST_F(FileBrowserWidget, TheDesktopsSaveAndOpenPanelsTakeADownloadAndAnUpload) {
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
    writeBytes(shared / "report.bin", 100'000);
    writeBytes(local / "notes.bin", 50'000);
    auto* view = show();
    ASSERT_EQ(view->shownRows(), 1u);
    // Types a path into the panel now shown and takes it with Return.
    const auto answer = [&](const fs::path& path, const char* picture) {
        Gtk::Window* dialog = nullptr;
        MainLoop::runUntil(
            [&] {
                clock->advance(std::chrono::milliseconds(5));
                return (dialog = files::testing::openDialog()) != nullptr;
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(dialog);
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(500));
        std::string why;
        EXPECT_TRUE(ui::testing::renderPng(*dialog, ui::testing::artifacts() / picture, why)) << why;
        // The keys go to whichever window has the focus, so the dialog must have it before
        // anything is typed.
        ASSERT_TRUE(ui::testing::focusWindow(*dialog));
        files::testing::offerPath(path.string());
        // Ctrl+L opens the panel's field for a path, Ctrl+A selects what it already holds so that
        // it is replaced, and Ctrl+V pastes the path offered just before. Pasting avoids typing
        // the path key by key, which would depend on the keyboard layout.
        ASSERT_TRUE(ui::testing::runCommand("xdotool key --clearmodifiers ctrl+l ctrl+a ctrl+v"));
        ASSERT_TRUE(ui::testing::runCommand("xdotool key Return"));
        MainLoop::runUntil([&] { return files::testing::openDialog() == nullptr; }, std::chrono::seconds(10));
    };

    const auto saved = local / "kept.bin";
    // The second argument picks the purpose of the transfer: false fetches the file to save it,
    // true to preview it.
    view->browser().fetch(view->browser().rows()[0], false);
    answer(saved, "file-browser-save-panel.png");
    // Written on a worker: done once the browser no longer exports.
    MainLoop::runUntil([&] { return fs::exists(saved) && !view->browser().isExporting(); }, std::chrono::seconds(20));
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(digestOf(saved), digestOf(shared / "report.bin"));
    // Looks for names with a leading dot, the mark of a partial file that a save could leave
    // beside its target.
    for (const auto& e : fs::directory_iterator(local))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "no hidden file left: " << e.path();
    EXPECT_TRUE(fs::is_empty(transferCopiesDirectory())) << "the saved copy is released";

    view->browser().chooseUploads();
    answer(local / "notes.bin", "file-browser-open-panel.png");
    // The host's file may exist while the operation is still finishing, so both conditions are
    // needed. The `idle()` after it allows for the new listing that the row count depends on.
    MainLoop::runUntil([&] { return fs::exists(shared / "notes.bin") && !view->browser().operationRunning(); },
                       std::chrono::seconds(20));
    idle(view->browser());
    ASSERT_TRUE(fs::exists(shared / "notes.bin"));
    EXPECT_EQ(digestOf(shared / "notes.bin"), digestOf(local / "notes.bin"));
    EXPECT_EQ(view->shownRows(), 2u) << "the upload is listed";
}

TEST_F(FileBrowserWidget, ItsBarsKeepTheirOwnBackgroundOnTheWorkspacesDarkCanvas) {
    // A workspace tab puts the browser on the dark canvas its terminals draw on.
    ui::installStyles();
    // Builds the window by hand, because `show()` puts the view straight into the window and here
    // the dark canvas has to lie between them.
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(720, 460);
    auto* canvas = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    canvas->add_css_class("vexa-dark-canvas");
    auto* view = Gtk::make_managed<views::FileBrowserView>(viewer.weak());
    // Makes the view fill the canvas, so that the lower sample point lands on the browser's bar
    // and not on bare canvas.
    view->set_expand(true);
    canvas->append(*view);
    window_->set_child(*canvas);
    window_->present();
    idle(view->browser());
    ASSERT_TRUE(view->browser().hasListing());
    const auto file = ui::testing::artifacts() / "file-browser-on-dark-canvas.png";
    std::string why;
    ASSERT_TRUE(ui::testing::renderPng(*window_, file, why)) << why;
    auto picture = Gdk::Pixbuf::create_from_file(file.string());
    ASSERT_EQ(picture->get_n_channels() >= 3, true);
    // Finds a pixel by `y * rowstride + x * channels`; the row stride is used because rows may be
    // padded beyond width times channels. A pixel counts as light when red, green and blue each
    // exceed 200 of 255, which the dark canvas would not reach.
    const auto light = [&](int x, int y) {
        const guint8* p = picture->get_pixels() + y * picture->get_rowstride() + x * picture->get_n_channels();
        return p[0] > 200 && p[1] > 200 && p[2] > 200;
    };
    // The header above the table, and the drop hint's bar below it (the share takes uploads).
    EXPECT_TRUE(light(picture->get_width() / 2, 4)) << "header";
    // Four pixels up from the bottom edge and in the middle, well within the height of the status
    // bar.
    EXPECT_TRUE(light(picture->get_width() / 2, picture->get_height() - 4)) << "drop hint";
}

TEST_F(FileBrowserWidget, TheHeaderAndStatusBarSayWhatTheShareTakes) {
    auto* view = show();
    // A widget counts as shown when it exists and is drawable, that is visible and mapped. One
    // that was never built and one that is hidden both count as not shown, so the `hidden` lists
    // need not tell them apart.
    const auto shown = [&](const char* name) {
        auto* widget = ui::testing::findNamed(*view, name);
        return widget && widget->is_drawable();
    };
    struct Case {
        const char* what;
        std::optional<FileTransferAccess> access;  // none: nothing shared
        bool withFile;
        std::vector<const char*> visible, hidden;
        std::string picture;
    };
    // The cases share one view and one pair of sessions, so each is a change from the one before:
    // first the file goes, then the access drops to read only, then the grant itself is withdrawn.
    const Case cases[] = {
        {"read and write",
         FileTransferAccess::readWrite,
         true,
         {"files.upload", "files.dropHint", "files.view"},
         {"files.readOnly", "files.folder.empty"},
         "file-browser-read-write.png"},
        {"read and write, empty",
         FileTransferAccess::readWrite,
         false,
         {"files.folder.empty", "files.folder.empty.hint", "files.dropHint"},
         {"files.readOnly"},
         "file-browser-empty.png"},
        {"read only, empty",
         FileTransferAccess::readOnly,
         false,
         {"files.readOnly", "files.folder.empty"},
         {"files.upload", "files.folder.empty.hint", "files.dropHint"},
         "file-browser-read-only.png"},
        {"nothing shared",
         std::nullopt,
         false,
         {"files.folder.unavailable"},
         {"files.readOnly", "files.upload", "files.dropHint", "files.refresh", "files.view"},
         "file-browser-unshared.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(shared / "a.bin");
        if (c.withFile) writeBytes(shared / "a.bin", 10);
        // Three ways to reach a case. No access clears the grants; a different access shares the
        // folder again; the same access leaves the share alone and asks for a refresh, since
        // between the first two cases just the folder's content changes.
        if (!c.access) setSharedFolderGrants(*host.model, {}, viewer.identity->fingerprint());
        else if (viewer.viewerEnd().access.get() != *c.access) share({shared}, *c.access);
        else view->browser().refresh();
        MainLoop::runUntil(
            [&] {
                clock->advance(std::chrono::milliseconds(5));
                // With a share, both the listing and the new access must have arrived, because the
                // listing of the previous case would satisfy the first condition alone. Without
                // one, the roots have to become empty.
                return c.access ? view->browser().hasListing() && view->browser().access() == *c.access
                                : view->browser().roots().empty();
            },
            std::chrono::seconds(20));
        idle(view->browser());
        for (const char* name : c.visible) EXPECT_TRUE(shown(name)) << name;
        for (const char* name : c.hidden) EXPECT_FALSE(shown(name)) << name;
        EXPECT_TRUE(ui::testing::showsInTextStyle(view, localized("files.permission.read.only.title"), "vexa-caption"));
        // The empty folder's own hint says the same in the body.
        EXPECT_TRUE(ui::testing::showsInTextStyle(ui::testing::findNamed(*view, "files.dropHint"),
                                                  localized("files.drop.hint"), "vexa-caption"));
        std::string why;
        EXPECT_TRUE(ui::testing::renderPng(*window_, ui::testing::artifacts() / c.picture, why)) << why;
    }
}

TEST_F(FileBrowserWidget, AFileRowsSaveButtonAsksWhereToSaveIt) {
    fs::create_directory(shared / "folder");
    writeBytes(shared / "a.bin", 1000);
    auto* view = show();
    std::vector<std::string> asked;
    // Takes the place of the save panel: it notes the suggested name and answers at once with no
    // destination, as a user who cancels would.
    view->browser().panels.save = [&](std::string name, auto done) {
        asked.push_back(name);
        done(std::nullopt);
    };
    // The folder's row has no button: the first one shown is the file's.
    Gtk::Widget* button = nullptr;
    MainLoop::runUntil([&] { return (button = ui::testing::findMapped(view, "files.download.save")) != nullptr; },
                       std::chrono::seconds(10));
    ASSERT_TRUE(button);
    // A narrow last column: the download symbol in a 20 by 18 button, in the accent colour.
    MainLoop::runUntil([&] { return button->get_width() > 0; }, std::chrono::seconds(5));
    // The button's one child is its image, and the icon is compared through the same symbol lookup
    // the widgets use, so a change of the icon mapping does not break the test.
    auto* image = dynamic_cast<Gtk::Image*>(button->get_first_child());
    ASSERT_TRUE(image);
    EXPECT_EQ(std::string(image->get_icon_name()), ui::iconForSymbol("arrow.down.circle"));
    // Measured as drawn, borders and padding included, in the row's coordinates.
    auto* cell = button->get_parent();
    ASSERT_TRUE(cell && cell->get_parent());
    // Measures in the coordinates of the cell's parent, the row, so that the cell and the button
    // can be compared with each other directly.
    auto bounds = [&](Gtk::Widget& w) {
        graphene_rect_t r{};
        EXPECT_TRUE(gtk_widget_compute_bounds(w.gobj(), cell->get_parent()->gobj(), &r));
        return r;
    };
    // The button is 20 wide in a column of 24, so it has 4 to spare; the two edge checks below
    // make sure it also lies within the column and is not pushed out to one side.
    const auto column = bounds(*cell), drawn = bounds(*button);
    EXPECT_EQ(column.size.width, 24) << "the column is 24 wide";
    EXPECT_EQ(drawn.size.width, 20);
    EXPECT_EQ(drawn.size.height, 18);
    EXPECT_GE(drawn.origin.x, column.origin.x);
    EXPECT_LE(drawn.origin.x + drawn.size.width, column.origin.x + column.size.width) << "the button fits its column";
    EXPECT_TRUE(button->has_css_class("vexa-accent-text"));
    EXPECT_TRUE(ui::testing::savePng(*window_, ui::testing::artifacts() / "file-browser-download-column.png"));
    if (ui::testing::hasXdotool()) EXPECT_TRUE(ui::testing::clickWithPointer(*button, true));
    else gtk_widget_activate(button->gobj());
    MainLoop::runUntil(
        [&] {
            clock->advance(std::chrono::milliseconds(5));
            return !asked.empty() && !view->browser().operationRunning();
        },
        std::chrono::seconds(20));
    EXPECT_EQ(asked, std::vector<std::string>{"a.bin"});
    // The transfer had already made a local copy before the question was asked, so a cancelled
    // save has to give that copy up as well.
    EXPECT_TRUE(fs::is_empty(transferCopiesDirectory())) << "a cancelled save releases its copy";
}

// Sends real keys to the table with one row selected. Space previews the picture and does nothing
// for `notes.bin`; Right opens a folder in the outline and nothing in the list; a second Right
// leaves it open, so the key does not toggle; Left closes it.
TEST_F(FileBrowserWidget, KeysOnTheSelectedRowPreviewAndOpenFoldersInTheOutline) {
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
    auto* view = showFolderPictureAndFile();
    const Uuid root = viewer.viewerEnd().sharedFolders.get().front().grant;
    const SharedFolderKey folderA{root, {"a"}};
    struct Case {
        MacFileBrowserLayout layout;
        const char* row;
        const char* key;
        std::vector<std::string> previewed;
        bool expanded;
    };
    const Case cases[] = {
        {MacFileBrowserLayout::list, "pic.png", "space", {"pic.png"}, false},
        {MacFileBrowserLayout::list, "notes.bin", "space", {}, false},
        {MacFileBrowserLayout::list, "a", "Right", {}, false},
        {MacFileBrowserLayout::outline, "a", "Right", {}, true},
        {MacFileBrowserLayout::outline, "a", "Right", {}, true},
        {MacFileBrowserLayout::outline, "a", "Left", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " " + c.key);
        previewed.clear();
        auto* layout = dynamic_cast<Gtk::Button*>(ui::testing::findMapped(
            view, c.layout == MacFileBrowserLayout::list ? "files.layout.list" : "files.layout.outline"));
        ASSERT_TRUE(layout);
        // The layout button is pressed in each case, also when its layout is already the current
        // one. Pressing it again must leave that layout in place, which the next line checks.
        EXPECT_TRUE(ui::testing::clickButtonWithPointer(*layout));
        EXPECT_EQ(view->browser().layout(), c.layout);
        view->browser().select(std::vector<std::string>{c.row});
        // The selection alone does not direct the keyboard; the table needs the focus for the key
        // to reach its row.
        view->table().grab_focus();
        std::string why;
        ASSERT_TRUE(ui::testing::sendKey(GTK_WIDGET(window_->gobj()), c.key, why)) << why;
        // Where a case expects nothing to happen this condition may hold at once. The `idle()`
        // that follows runs the loop for a further 300 ms, so a preview or an opened folder that
        // should not appear has time to do so before the checks.
        MainLoop::runUntil(
            [&] {
                clock->advance(std::chrono::milliseconds(5));
                return previewed.size() == c.previewed.size() && !view->browser().operationRunning() &&
                       view->browser().expanded().contains(folderA) == c.expanded;
            },
            std::chrono::seconds(5));
        idle(view->browser());
        EXPECT_EQ(previewed, c.previewed);
        EXPECT_EQ(view->browser().expanded().contains(folderA), c.expanded);
        // Closes the preview so that the next case does not start with it open.
        view->browser().closePreview();
    }
}

TEST_F(FileBrowserWidget, ARowsMenuOffersWhatItsEntryTakes) {
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
    auto* view = showFolderPictureAndFile();
    // Searches the table depth first and returns the first drawable label with exactly this text,
    // which gives the pointer something to click on. Labels that are not drawable are passed over,
    // since a click cannot land on them.
    const auto cellOf = [&](const std::string& text) -> Gtk::Widget* {
        std::function<Gtk::Widget*(Gtk::Widget*)> find = [&](Gtk::Widget* w) -> Gtk::Widget* {
            if (auto* label = dynamic_cast<Gtk::Label*>(w); label && label->is_drawable()) {
                if (label->get_text().raw() == text) return label;
            }
            for (auto* child = w->get_first_child(); child; child = child->get_next_sibling())
                if (auto* found = find(child)) return found;
            return nullptr;
        };
        return find(&view->table());
    };
    struct Case {
        MacFileBrowserLayout layout;
        const char* row;
        std::vector<const char*> offered;
        const char* chosen;
    };
    const std::vector<const char*> all = {"files.folder.open", "files.folder.expand", "files.folder.collapse",
                                          "files.preview.open", "files.download.save"};
    // The cases depend on their order. Expanding `a` in the first is what makes the second offer
    // to collapse it, and opening `a` comes last because it leaves the folder that holds the other
    // rows.
    const Case cases[] = {
        {MacFileBrowserLayout::outline, "a", {"files.folder.open", "files.folder.expand"}, "files.folder.expand"},
        {MacFileBrowserLayout::outline, "a", {"files.folder.open", "files.folder.collapse"}, "files.folder.collapse"},
        {MacFileBrowserLayout::list, "pic.png", {"files.preview.open", "files.download.save"}, "files.preview.open"},
        {MacFileBrowserLayout::list, "notes.bin", {"files.download.save"}, nullptr},
        {MacFileBrowserLayout::list, "a", {"files.folder.open"}, "files.folder.open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        view->browser().setLayout(c.layout);
        idle(view->browser());
        Gtk::Widget* cell = nullptr;
        // Changing the layout rebuilds the rows, so the cell is looked up until it is on screen
        // and not kept from one case to the next.
        MainLoop::runUntil([&] { return (cell = cellOf(c.row)) != nullptr; }, std::chrono::seconds(5));
        ASSERT_TRUE(cell);
        auto at = ui::testing::pointIn(*cell);
        ASSERT_TRUE(at);
        // Button 3 is the secondary one. The click is made with the pointer at a point inside the
        // cell, so the row under it must also become the selected one.
        ASSERT_TRUE(ui::testing::runCommand("xdotool " + ui::testing::pointerTo(*at) + " click 3"));
        MainLoop::runUntil([&] { return view->rowMenu() && view->rowMenu()->is_drawable(); }, std::chrono::seconds(5));
        ASSERT_TRUE(view->rowMenu());
        EXPECT_EQ(view->browser().selection(), std::vector<std::string>{c.row}) << "the row is selected";
        // Goes through every item the menus can hold and not just those the case offers, so an
        // item that should be absent fails too.
        for (const char* item : all) {
            // The `string_view` makes this a comparison of the text; two `const char*` values
            // would be compared by address.
            const bool offered =
                std::find(c.offered.begin(), c.offered.end(), std::string_view(item)) != c.offered.end();
            EXPECT_EQ(ui::testing::findNamed(view->rowMenu(), item) != nullptr, offered) << item;
        }
        if (!c.chosen) {
            // This row's menu is closed without a choice. The view drops its pointer to the menu a
            // little later, so the loop waits for that before the next case opens another.
            view->rowMenu()->popdown();
            MainLoop::runUntil([&] { return !view->rowMenu(); }, std::chrono::seconds(5));
            continue;
        }
        auto* item = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(view->rowMenu(), c.chosen));
        ASSERT_TRUE(item);
        EXPECT_TRUE(ui::testing::clickButtonWithPointer(*item));
        idle(view->browser());
        EXPECT_FALSE(view->rowMenu()) << "a choice closes the menu";
    }
    // Checked over the whole test: one preview was chosen, so no other item or click may have
    // started a second.
    EXPECT_EQ(previewed, std::vector<std::string>{"pic.png"});
    EXPECT_EQ(view->browser().location()->path, std::vector<std::string>{"a"}) << "the folder opened";
    EXPECT_TRUE(view->browser().expanded().empty()) << "expanded and collapsed again";
}

// The icon of an entry: a folder, a key file, then what its name's extension says it holds.
TEST(FileSymbolName, FollowsTheFirstRuleThatMatches) {
    struct Case {
        const char* name;
        bool folder;
        const char* symbol;
    };
    // The names are picked to set the rules against each other. `Photos.png` is a folder, so its
    // extension is ignored; `Backup.VEXAKEY.JSON` matches the key file rule before the one for
    // JSON, and in capitals; `notes.json` gets the symbol for code; an extension nothing knows
    // falls back to the plain document.
    for (const auto& c : {Case{"Photos.png", true, "folder.fill"}, Case{"Backup.VEXAKEY.JSON", false, "keyboard"},
                          Case{"notes.json", false, "chevron.left.forwardslash.chevron.right"},
                          Case{"page.html", false, "chevron.left.forwardslash.chevron.right"},
                          Case{"data.qqzzx", false, "doc"}, Case{"pic.png", false, "photo"},
                          Case{"paper.pdf", false, "doc.richtext"}, Case{"clip.mp4", false, "film"},
                          Case{"song.mp3", false, "waveform"}, Case{"bundle.zip", false, "doc.zipper"},
                          Case{"readme.txt", false, "doc.plaintext"}}) {
        FileTransferEntry entry;
        entry.name = c.name;
        entry.isDirectory = c.folder;
        EXPECT_EQ(views::fileSymbolName(entry), c.symbol) << c.name;
    }
}

// A row's name cell: its icon, and in the outline a disclosure that opens the folder, turns while it is
// open and spins while the folder's listing is on its way; the list layout spins in place of the icon.
TEST_F(FileBrowserWidget, NameCellsShowTheirIconAndAFoldersDisclosureOpensAndTurns) {
    // The disclosure is clicked with the pointer throughout, so that its place and size in the
    // cell are covered as well.
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
    auto* view = showFolderPictureAndFile();
    const Uuid root = viewer.viewerEnd().sharedFolders.get().front().grant;
    const SharedFolderKey folderA{root, {"a"}};
    // The name cell of a row: the box around the label with its name.
    const auto cellOf = [&](const std::string& text) -> Gtk::Widget* {
        std::function<Gtk::Widget*(Gtk::Widget*)> find = [&](Gtk::Widget* w) -> Gtk::Widget* {
            if (auto* label = dynamic_cast<Gtk::Label*>(w);
                label && label->is_drawable() && label->get_text().raw() == text && label->get_prev_sibling())
                return label->get_parent();
            for (auto* child = w->get_first_child(); child; child = child->get_next_sibling())
                if (auto* found = find(child)) return found;
            return nullptr;
        };
        return find(&view->table());
    };
    // Gives an empty string when the cell has no icon, which is how the last check tells that the
    // spinner has replaced it.
    const auto iconOf = [&](const std::string& row) -> std::string {
        auto* image = dynamic_cast<Gtk::Image*>(ui::testing::findNamed(cellOf(row), "files.row.icon"));
        return image ? image->get_icon_name().raw() : "";
    };
    // Unlike `idle()` this neither moves the clock nor waits for an operation; it gives GTK 200 ms
    // to draw a change of layout.
    const auto settled = [&] { MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200)); };

    ASSERT_TRUE(cellOf("a"));
    EXPECT_FALSE(iconOf("a").empty());
    EXPECT_NE(iconOf("a"), iconOf("pic.png"));
    EXPECT_NE(iconOf("pic.png"), iconOf("notes.bin"));
    EXPECT_TRUE(ui::testing::findNamed(cellOf("a"), "files.row.icon")->has_css_class("vexa-accent-text"));
    EXPECT_TRUE(ui::testing::findNamed(cellOf("pic.png"), "files.row.icon")->has_css_class("vexa-secondary-text"));
    EXPECT_FALSE(ui::testing::findNamed(cellOf("a"), "files.row.disclosure")) << "no disclosure in the list";

    view->browser().setLayout(MacFileBrowserLayout::outline);
    settled();
    EXPECT_FALSE(ui::testing::findNamed(cellOf("pic.png"), "files.row.disclosure")) << "a file has none";
    auto* disclosure = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(cellOf("a"), "files.row.disclosure"));
    ASSERT_TRUE(disclosure);
    // The style class `open` sits on the button's child, the chevron, and is what turns it.
    EXPECT_FALSE(disclosure->get_child()->has_css_class("open"));

    // The listing of "a" held back: the disclosure spins in its place.
    viewer.transport->filter = [](const FileTransferFrame&) { return false; };
    EXPECT_TRUE(ui::testing::clickButtonWithPointer(*disclosure));
    EXPECT_TRUE(MainLoop::runUntil(
        [&] { return cellOf("a") && ui::testing::findNamed(cellOf("a"), "files.row.loading"); }, std::chrono::seconds(5)));
    EXPECT_EQ(view->browser().loadingFolder(), folderA);
    std::string why;
    EXPECT_TRUE(ui::testing::renderPng(*window_, ui::testing::artifacts() / "file-browser-outline-loading.png", why))
        << why;
    // The operation is cancelled before the filter is lifted, so the folder is still closed and
    // the next click opens it, not closes it.
    view->browser().cancelOperation();
    viewer.transport->filter = nullptr;
    settled();

    // Found again, as it is after each change below: the rows are replaced when the browser
    // rebuilds them, and a button from the earlier rows may no longer exist.
    disclosure = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(cellOf("a"), "files.row.disclosure"));
    ASSERT_TRUE(disclosure);
    EXPECT_TRUE(ui::testing::clickButtonWithPointer(*disclosure));
    idle(view->browser());
    EXPECT_TRUE(view->browser().expanded().contains(folderA));
    disclosure = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(cellOf("a"), "files.row.disclosure"));
    ASSERT_TRUE(disclosure);
    EXPECT_TRUE(disclosure->get_child()->has_css_class("open")) << "turned while open";
    auto* inner = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(cellOf("inner"), "files.row.disclosure"));
    ASSERT_TRUE(inner);
    // `inner` lies one level below the listed folder, and one level is 16 points.
    EXPECT_EQ(inner->get_margin_start(), 16) << "indented by its depth";
    EXPECT_TRUE(ui::testing::renderPng(*window_, ui::testing::artifacts() / "file-browser-outline-open.png", why))
        << why;
    EXPECT_TRUE(ui::testing::clickButtonWithPointer(*disclosure));
    idle(view->browser());
    EXPECT_FALSE(view->browser().expanded().contains(folderA));

    // In the list, a folder being opened spins in place of its icon.
    view->browser().setLayout(MacFileBrowserLayout::list);
    settled();
    viewer.transport->filter = [](const FileTransferFrame&) { return false; };
    // A copy of the rows, so the iterator found in it stays valid while opening the folder changes
    // the browser's own.
    auto rows = view->browser().rows();
    const auto a = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.entry.name == "a"; });
    ASSERT_NE(a, rows.end());
    view->browser().openFolder(*a);
    EXPECT_TRUE(MainLoop::runUntil(
        [&] { return cellOf("a") && ui::testing::findNamed(cellOf("a"), "files.row.loading"); }, std::chrono::seconds(5)));
    EXPECT_TRUE(iconOf("a").empty());
    view->browser().cancelOperation();
    viewer.transport->filter = nullptr;
}

// While an operation runs the header's buttons and path wait for it.
TEST_F(FileBrowserWidget, TheHeaderWaitsWhileAnOperationRuns) {
    fs::create_directories(shared / "a");
    writeBytes(shared / "a" / "pic.png", 100);
    auto* view = show();
    // Replaces the preview panel with one that does nothing, so no second window can appear in
    // this test.
    view->browser().panels.preview = [](std::shared_ptr<TransferFileCopy>) {};
    // Returns a copy of the row with this name. The search result is used without a check, so the
    // name must be one the folder now shown holds.
    const auto row = [&](const std::string& name) {
        const auto rows = view->browser().rows();
        return *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.entry.name == name; });
    };
    // The folder has to be left for a child first: at the only root there is no parent to go to,
    // and the parent button could not be seen changing.
    view->browser().openFolder(row("a"));
    idle(view->browser());
    // `get_sensitive` reads the widget's own flag. The crumb below is asked with `is_sensitive`,
    // which also counts its ancestors, so it holds whether the crumb or a container around it was
    // disabled.
    const auto enabled = [&](const char* name) { return ui::testing::findNamed(*view, name)->get_sensitive(); };
    for (const char* name : {"files.parent", "files.refresh", "files.upload"}) EXPECT_TRUE(enabled(name)) << name;

    viewer.transport->filter = [](const FileTransferFrame&) { return false; };
    view->browser().fetch(row("pic.png"), true);
    // The activity appears once the transfer is under way, and the loop then runs for 100 ms more
    // so that the header has been redrawn from it.
    MainLoop::runUntil([&] { return view->browser().activity().has_value(); }, std::chrono::seconds(5));
    ASSERT_TRUE(view->browser().activity().has_value());
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    for (const char* name : {"files.parent", "files.refresh", "files.upload"}) EXPECT_FALSE(enabled(name)) << name;
    EXPECT_FALSE(ui::testing::findNamed(*view, "files.crumb.0")->is_sensitive()) << "the path";
    std::string why;
    EXPECT_TRUE(ui::testing::renderPng(*window_, ui::testing::artifacts() / "file-browser-busy.png", why)) << why;

    view->browser().cancelOperation();
    viewer.transport->filter = nullptr;
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    for (const char* name : {"files.parent", "files.refresh", "files.upload"}) EXPECT_TRUE(enabled(name)) << name;
}

// The bars and the table's columns take the sizes of their design: a 36-point header, a status bar 26
// points high and 34 while a transfer runs with its 140-point progress bar first, and columns that ask
// for their ideal widths.
TEST_F(FileBrowserWidget, TheBarsAndColumnsTakeTheirSizes) {
    writeBytes(shared / "a.bin", 10);
    auto* view = show();
    ASSERT_TRUE(view->browser().hasListing());
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    // Measures in the view's coordinates, so that positions of widgets in different bars can be
    // compared too.
    const auto bounds = [&](Gtk::Widget& w) {
        graphene_rect_t r{};
        EXPECT_TRUE(gtk_widget_compute_bounds(w.gobj(), GTK_WIDGET(view->gobj()), &r));
        return r;
    };
    auto* up = ui::testing::findNamed(*view, "files.parent");
    ASSERT_TRUE(up && up->get_parent());
    // The parent of the up button is the header's box; the button itself is 28 by 24 and stands
    // within its 36 points.
    EXPECT_EQ(bounds(*up->get_parent()).size.height, 36) << "the header";
    EXPECT_EQ(bounds(*up).size.width, 28);
    EXPECT_EQ(bounds(*up).size.height, 24);
    EXPECT_EQ(bounds(view->statusBar()).size.height, 26) << "idle";

    // A column's width, measured on the cell that shows `text`.
    const auto columnWidth = [&](const std::string& text) -> float {
        std::function<Gtk::Widget*(Gtk::Widget*)> find = [&](Gtk::Widget* w) -> Gtk::Widget* {
            if (auto* label = dynamic_cast<Gtk::Label*>(w); label && label->get_text().raw() == text) return w;
            for (auto* child = w->get_first_child(); child; child = child->get_next_sibling())
                if (auto* found = find(child)) return found;
            return nullptr;
        };
        auto* label = find(&view->table());
        // The label, its cell's content, the cell.
        return label && label->get_parent() && label->get_parent()->get_parent()
                   ? bounds(*label->get_parent()->get_parent()).size.width
                   : -1;
    };
    const auto file = view->browser().rows().front();
    // The texts come from the functions that format the cells, so the test does not depend on the
    // locale's way of writing dates and sizes.
    EXPECT_EQ(columnWidth(*fileDateText(file.entry)), 150) << "modified";
    EXPECT_EQ(columnWidth(*fileSizeText(file.entry)), 76) << "size";
    EXPECT_EQ(columnWidth(fileKindText(file.entry)), 120) << "kind";
    // Of the window's 720, the fixed columns take 150, 76 and 120 and the save button's column 24,
    // which leaves about 350. The limit of 300 allows for borders and spacing.
    EXPECT_GE(columnWidth("a.bin"), 300) << "the name takes what is left";

    // A download held back by the host: the bar grows, its progress first.
    viewer.transport->filter = [](const FileTransferFrame&) { return false; };
    view->browser().fetch(file, false);
    MainLoop::runUntil([&] { return view->browser().activity().has_value(); }, std::chrono::seconds(5));
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    // The bar changes from 26 to 34 while the transfer is held back, so the height follows the
    // running state and is not fixed at the larger value.
    EXPECT_EQ(bounds(view->statusBar()).size.height, 34) << "running";
    EXPECT_EQ(bounds(view->progressBar()).size.width, 140);
    EXPECT_LT(bounds(view->progressBar()).origin.x, bounds(view->activityLabel()).origin.x) << "progress first";
    std::string why;
    EXPECT_TRUE(ui::testing::renderPng(*window_, ui::testing::artifacts() / "file-browser-running.png", why)) << why;
    view->browser().cancelOperation();
    viewer.transport->filter = nullptr;
}

// While files are dragged over a folder that takes them (the drop target marks the browser so), a
// rounded edge in the progress colour lies over the whole browser and takes no clicks; over a read-only
// share nothing is drawn.
TEST_F(FileBrowserWidget, ADragOverAFolderThatTakesFilesDrawsTheDropHighlight) {
    auto* view = show();
    ASSERT_TRUE(view->browser().canUpload());
    auto& highlight = view->dropHighlight();
    EXPECT_FALSE(highlight.get_visible());
    // Sets by hand the flag GTK sets on a widget while an accepted drag is over it, so no drag has
    // to be made. The second argument leaves the widget's other state flags as they are.
    view->set_state_flags(Gtk::StateFlags::DROP_ACTIVE, false);
    EXPECT_TRUE(highlight.get_visible());
    // The highlight lies over the whole browser, so if it could be a pointer target it would take
    // the events meant for what is under it.
    EXPECT_FALSE(highlight.get_can_target());
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    graphene_rect_t drawn{};
    ASSERT_TRUE(gtk_widget_compute_bounds(highlight.gobj(), GTK_WIDGET(view->gobj()), &drawn));
    EXPECT_EQ(drawn.origin.x, 0);
    EXPECT_EQ(drawn.origin.y, 0);
    EXPECT_EQ(drawn.size.width, view->get_width());
    EXPECT_EQ(drawn.size.height, view->get_height());
    const auto file = ui::testing::artifacts() / "file-browser-drop-highlight.png";
    std::string why;
    ASSERT_TRUE(ui::testing::renderPng(*window_, file, why)) << why;
    // The edge, inside the browser's rim, in the light look's progress colour #1FA855.
    auto picture = Gdk::Pixbuf::create_from_file(file.string());
    // The pixel one in from the left edge, halfway down, where the highlight's edge runs and the
    // rounded corners are far away.
    const guint8* p = picture->get_pixels() + (picture->get_height() / 2) * picture->get_rowstride() +
                      1 * picture->get_n_channels();
    // The tolerance of 24 leaves room for smoothing at the edge: red may be 7 to 55, green 144 to
    // 192 and blue 61 to 109, which a white or grey rim would miss.
    EXPECT_NEAR(p[0], 0x1F, 24);
    EXPECT_NEAR(p[1], 0xA8, 24);
    EXPECT_NEAR(p[2], 0x55, 24);
    view->unset_state_flags(Gtk::StateFlags::DROP_ACTIVE);
    EXPECT_FALSE(highlight.get_visible());

    share({shared}, FileTransferAccess::readOnly);
    // The new access reaches the viewer through the sessions, so the test waits until the browser
    // reports it; setting the flag earlier would test the old, writable share.
    MainLoop::runUntil([&] { return view->browser().access() == FileTransferAccess::readOnly; },
                       std::chrono::seconds(10));
    idle(view->browser());
    view->set_state_flags(Gtk::StateFlags::DROP_ACTIVE, false);
    EXPECT_FALSE(highlight.get_visible()) << "a read-only share takes no files";
    view->unset_state_flags(Gtk::StateFlags::DROP_ACTIVE);
}

// The preview and the save panel are up only while the browser's tab is the one shown: switching away
// withdraws them, switching back brings them again.
TEST_F(FileBrowserWidget, APreviewAndASavePanelGoWhileTheTabShowsSomethingElse) {
    writeBytes(shared / "notes.bin", 100);
    writeBytes(shared / "doc.pdf", 100);
    auto* view = show();
    const auto row = [&](const std::string& name) {
        const auto rows = view->browser().rows();
        return *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.entry.name == name; });
    };
    // A window of the desktop other than the browser's and its file dialogs.
    const auto previewShown = [&] {
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint n = 0; n < g_list_model_get_n_items(toplevels); ++n) {
            auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, n));
            // `g_list_model_get_item` returns a reference that the caller must release. It can be
            // given back at once because GTK keeps its own reference to a toplevel window.
            g_object_unref(window);
            if (window != window_->gobj() && !GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)))
                return true;
        }
        return false;
    };
    // Runs the loop while moving the clock, and returns false when 20 seconds pass without the
    // condition, so each use states a result that can be checked.
    const auto until = [&](const std::function<bool()>& done) {
        return MainLoop::runUntil(
            [&] {
                clock->advance(std::chrono::milliseconds(5));
                return done();
            },
            std::chrono::seconds(20));
    };
    view->browser().fetch(row("doc.pdf"), true);
    ASSERT_TRUE(until(previewShown));
    // Tells the browser that its tab is no longer the one shown. The preview must come back when
    // the tab does, so the browser has to keep the fetched copy while the window is away;
    // `closePreview()` further down ends it for good.
    view->browser().setSelected(false);
    EXPECT_TRUE(until([&] { return !previewShown(); }));
    view->browser().setSelected(true);
    EXPECT_TRUE(until(previewShown));
    view->browser().closePreview();
    EXPECT_TRUE(until([&] { return !previewShown(); }));

    view->browser().fetch(row("notes.bin"), false);
    ASSERT_TRUE(until([] { return files::testing::openDialog() != nullptr; }));
    view->browser().setSelected(false);
    EXPECT_TRUE(until([] { return files::testing::openDialog() == nullptr; })) << "withdrawn";
    // Withdrawing the panel is not an answer: the export stays open, which is what lets the panel
    // return with the tab.
    EXPECT_TRUE(view->browser().isExporting());
    view->browser().setSelected(true);
    Gtk::Window* dialog = nullptr;
    ASSERT_TRUE(until([&] { return (dialog = files::testing::openDialog()) != nullptr; })) << "back";
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(500));
    std::string why;
    EXPECT_TRUE(ui::testing::renderPng(*dialog, ui::testing::artifacts() / "file-browser-save-panel-back.png", why))
        << why;
    // Closing the dialog counts as cancelling. The export ending shows that the panel brought back
    // is still connected to the browser and not just drawn again.
    dialog->close();
    EXPECT_TRUE(until([&] { return !view->browser().isExporting(); })) << "the panel still answers";
}
