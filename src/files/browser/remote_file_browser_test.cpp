// The remote file browser on a real share: a viewer and its host in one process over a linked transport.
#include "files/browser/remote_file_browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/host/received_file_mark.h"
#include "files/testing/linked_sessions.h"

using namespace vexa;
using namespace vexa::files;
using namespace vexa::files::testing;

namespace {

// Runs real browsers on the viewer's end of linked sessions and stands in for their views: the
// panels answer from a field and record what they were asked. A test starts one operation, lets
// idle() drive the loop until it ends, then reads the rows, location, selection or message. A
// download that goes to a save panel is written only after its operation has ended, so such a test
// calls saved() before it looks at the destination.
class Browser : public FileSessions {
protected:
    // Every browser made here shares the fixture's settings store and its records, so what a
    // second browser asks for in the same test is added to the same lists.
    std::shared_ptr<RemoteFileBrowser> make(std::optional<SharedFolderLocation> opening = std::nullopt) {
        RemoteFileBrowser::Inputs inputs;
        inputs.opening = std::move(opening);
        inputs.defaults = defaults;
        auto browser = RemoteFileBrowser::create(viewer.weak(), inputs);
        // Answers inside the request itself, with whatever saveTo holds at that moment. A test
        // therefore sets saveTo before the download can end; left empty, it acts as a cancelled
        // panel.
        browser->panels.save = [this](std::string name, auto done) {
            saveAsked.push_back(name);
            done(saveTo);
        };
        // The call with no copy, which takes a preview down, is not recorded, so previewed lists
        // only what was put up.
        browser->panels.preview = [this](std::shared_ptr<TransferFileCopy> copy) {
            if (copy) previewed.push_back(copy->url().filename().string());
        };
        // The browser owns the signal, so capturing a shared pointer to it here would keep it
        // alive through its own subscription. Repeats in a row are dropped, because the signal
        // also fires for changes that leave the activity text as it was.
        activities = browser->changed().connect([this, b = browser.get()] {
            if (b->activity() && (activitySeen.empty() || activitySeen.back() != *b->activity()))
                activitySeen.push_back(*b->activity());
        });
        return browser;
    }
    // The sessions' clock moves in small steps meanwhile: an operation that waits for the session's turn
    // polls on it.
    void idle(RemoteFileBrowser& b) {
        // The result is ignored, so running into the limit does not fail here; it shows up in the
        // test's next checks. The clock moves 5 ms each time the condition is checked, and without
        // that a wait measured on it would not end.
        MainLoop::runUntil(
            [&] {
                clock->advance(std::chrono::milliseconds(5));
                return !b.operationRunning();
            },
            std::chrono::seconds(60));
        settle();
    }
    // A chosen destination is written on a worker: done once the browser no longer exports.
    static void saved(RemoteFileBrowser& b) {
        // isExporting() also holds while a save panel is unanswered, so a test that keeps the
        // answer back has to give it before calling this, or the wait runs to its limit.
        MainLoop::runUntil([&] { return !b.isExporting(); }, std::chrono::seconds(60));
    }
    // Indents each name by two spaces per level, so one comparison checks order and nesting
    // together: a file two folders down at depth 2 reads "    x".
    static std::vector<std::string> names(const RemoteFileBrowser& b) {
        std::vector<std::string> out;
        for (const auto& r : b.rows()) out.push_back(std::string(std::size_t(r.depth) * 2, ' ') + r.entry.name);
        return out;
    }
    // The reference points into the browser's own list and is good only until the rows are
    // rebuilt, so look the row up again after each operation. With equal names in several open
    // folders the first one wins. A missing row throws, which ends the test at the lookup.
    static const FileBrowserRow& row(const RemoteFileBrowser& b, const std::string& name) {
        for (const auto& r : b.rows())
            if (r.entry.name == name) return r;
        throw std::runtime_error("no row " + name);
    }

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    // Where the save panel says to save; none means the person cancelled.
    std::optional<fs::path> saveTo;
    std::vector<std::string> saveAsked, previewed, activitySeen;
    Subscription activities;
};

}  // namespace

// Covers how the number of shared roots decides the first view: a single root is opened without
// asking, two leave the location empty until one is chosen.
TEST_F(Browser, OneRootOpensAtOnceTwoShowTheListAndNamesSortAsFileManagersDo) {
    // The names tell the sort rules apart: plain byte order would put "File3" first and "file10"
    // before "file2". Expected is case ignored and digits compared as numbers, 2, 3, 10, with the
    // folder "zeta" ahead of the files despite its letter.
    for (const char* name : {"file10", "File3", "banana", "file2"}) std::ofstream(shared / name);
    fs::create_directory(shared / "zeta");
    auto one = make();
    idle(*one);
    ASSERT_TRUE(one->location());
    EXPECT_EQ(names(*one), (std::vector<std::string>{"zeta", "banana", "file2", "File3", "file10"}));

    fs::create_directories(top / "Other");
    share({shared, top / "Other"}, FileTransferAccess::readWrite);
    MainLoop::runUntil([&] { return viewer.viewerEnd().sharedFolders.get().size() == 2; }, std::chrono::seconds(5));
    // The condition is never true, so this just keeps the loop running for 200 ms after the second
    // root has arrived, before a new browser is made.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    auto two = make();
    idle(*two);
    EXPECT_FALSE(two->location()) << "the root list";
    EXPECT_EQ(two->roots().size(), 2u);
    two->openRoot(two->roots()[1].grant);
    idle(*two);
    ASSERT_TRUE(two->location()) << two->message().value_or("no message") << " roots " << two->roots().size();
    EXPECT_EQ(two->location()->grant, two->roots()[1].grant);
    two->goUp();
    EXPECT_FALSE(two->location()) << "up from a root goes back to the list";
    // The first browser was left alone while the share changed; it had one root open and now has
    // two to choose from, so it ends at the list instead of reopening a folder.
    idle(*one);
    EXPECT_FALSE(one->location()) << "a new permission resets the browser";
}

// Builds a three-level outline, removes one branch on the host's disk behind the browser's back,
// and checks that a refresh drops the branch and what was open inside it while the other branch
// stays open.
TEST_F(Browser, RefreshCollapsesAnExpandedFolderDeletedOnTheHost) {
    fs::create_directories(shared / "a" / "inner");
    std::ofstream(shared / "a" / "inner" / "x");
    fs::create_directories(shared / "b");
    std::ofstream(shared / "b" / "y");
    auto browser = make();
    idle(*browser);
    browser->setLayout(MacFileBrowserLayout::outline);
    // Each toggle starts a listing, and the row of "inner" exists only once the listing of "a" has
    // arrived, so every step waits for the one before.
    browser->toggle(row(*browser, "a"));
    idle(*browser);
    browser->toggle(row(*browser, "inner"));
    idle(*browser);
    browser->toggle(row(*browser, "b"));
    idle(*browser);
    EXPECT_EQ(names(*browser), (std::vector<std::string>{"a", "  inner", "    x", "b", "  y"}));
    fs::remove_all(shared / "a");
    browser->refresh();
    idle(*browser);
    EXPECT_EQ(names(*browser), (std::vector<std::string>{"b", "  y"}));
    // Both "a" and "inner" must leave the set, not just the folder that was deleted by name; only
    // "b" remains.
    EXPECT_EQ(browser->expanded().size(), 1u);
    browser->setLayout(MacFileBrowserLayout::list);
    EXPECT_EQ(names(*browser), (std::vector<std::string>{"b"}));
}

// The layout is the application's setting: kept in the connection's settings store and followed by
// every browser, whichever one changed it.
TEST_F(Browser, TheLayoutIsOneStoredSettingThatEveryBrowserFollows) {
    fs::create_directories(shared / "a" / "inner");
    // No settings store is passed, unlike in make(), so both browsers fall back to the
    // connection's own store, which the check on cloudPreferences() reads directly.
    auto first = RemoteFileBrowser::create(viewer.weak(), {});
    auto second = RemoteFileBrowser::create(viewer.weak(), {});
    idle(*first);
    idle(*second);
    first->setLayout(MacFileBrowserLayout::outline);
    EXPECT_EQ(viewer.model->cloudPreferences()->string(fileBrowserLayoutKey), "outline");
    EXPECT_EQ(second->layout(), MacFileBrowserLayout::outline);
    second->toggle(row(*second, "a"));
    idle(*second);
    EXPECT_EQ(names(*second), (std::vector<std::string>{"a", "  inner"}));
    // Only a difference is checked later: the revision tells a view that the list was rebuilt, and
    // its value has no other meaning here.
    const auto shown = second->rowsRevision();
    first->setLayout(MacFileBrowserLayout::list);
    // There is no idle() between the change and this check, so the second browser has to rebuild
    // its rows within the first one's setLayout call.
    EXPECT_EQ(names(*second), (std::vector<std::string>{"a"})) << "the other browser's rows follow at once";
    EXPECT_NE(second->rowsRevision(), shown);
    EXPECT_EQ(RemoteFileBrowser::create(viewer.weak(), {})->layout(), MacFileBrowserLayout::list);
}

// A requested place may end in a file or a folder. For a file the browser opens the folder above
// and selects the full path, not just the name; for a folder, as in the second request, it opens
// the folder itself.
TEST_F(Browser, ARequestedPlaceOpensItsFolderAndSelectsTheFile) {
    fs::create_directories(shared / "src" / "app");
    std::ofstream(shared / "src" / "app" / "main.c");
    // As a terminal's path maps to it (the mapping has its own tests).
    const Uuid root = viewer.viewerEnd().sharedFolders.get().front().grant;
    auto browser = make(SharedFolderLocation{root, {"src", "app", "main.c"}});
    idle(*browser);
    ASSERT_TRUE(browser->location());
    EXPECT_EQ(browser->location()->path, (std::vector<std::string>{"src", "app"}));
    EXPECT_EQ(browser->selection(), (std::vector<std::string>{"src", "app", "main.c"}));
    browser->open({root, {"src"}});
    idle(*browser);
    EXPECT_EQ(browser->location()->path, (std::vector<std::string>{"src"}));
}

// Follows a drop of several files through the counter in the activity text, the contents on the
// host, the joined failure message and the refusals made before anything starts.
TEST_F(Browser, DroppedFilesUploadOneByOneAndFailuresAreListedTogether) {
    auto browser = make();
    idle(*browser);
    std::vector<std::string> uris;
    for (const char* name : {"one", "two", "three"}) {
        writeBytes(local / name, 70'000);
        uris.push_back("file://" + (local / name).string());
    }
    ASSERT_TRUE(browser->dropFiles(uris));
    idle(*browser);
    for (const char* prefix : {"(1/3) ", "(2/3) ", "(3/3) "})
        EXPECT_TRUE(std::any_of(activitySeen.begin(), activitySeen.end(),
                                [&](const auto& a) { return a.starts_with(prefix); }))
            << prefix;
    for (const char* name : {"one", "two", "three"}) EXPECT_EQ(digestOf(shared / name), digestOf(local / name));
    // The rows are in name order, not in the order of the uploads, which was one, two, three.
    EXPECT_EQ(names(*browser), (std::vector<std::string>{"one", "three", "two"})) << "listed after each upload";
    EXPECT_FALSE(browser->message());

    // Two of five fail (a folder and a link are no regular file): the others arrive, the two are listed.
    fs::create_directory(local / "folder");
    // The link points to a regular file that uploads well under its own name, so its refusal shows
    // that the link itself is judged and not its target.
    fs::create_symlink(local / "one", local / "link");
    std::vector<std::string> five;
    for (const char* name : {"one", "folder", "two", "link", "three"}) five.push_back("file://" + (local / name).string());
    // Takes away the results of the first drop, so that a file found afterwards can only come from
    // the second.
    for (const char* name : {"one", "two", "three"}) fs::remove(shared / name);
    ASSERT_TRUE(browser->dropFiles(five));
    idle(*browser);
    ASSERT_TRUE(browser->message());
    // One line per failed file, joined by line breaks: two failures give exactly one break. They
    // keep the order of the drop, so "folder" leads and "link" follows the break.
    EXPECT_EQ(std::count(browser->message()->begin(), browser->message()->end(), '\n'), 1) << *browser->message();
    EXPECT_TRUE(browser->message()->starts_with("folder \u2014 ")) << *browser->message();
    EXPECT_NE(browser->message()->find("\nlink \u2014 "), std::string::npos);
    EXPECT_TRUE(fs::exists(shared / "three"));
    EXPECT_FALSE(fs::exists(shared / "link"));
    browser->dismissMessage();

    // The second URI is a good local file; it is not uploaded either, since the drop is taken
    // whole or not at all.
    EXPECT_FALSE(browser->dropFiles({"https://example.com/one", "file://" + (local / "one").string()}))
        << "a URI without a local path refuses the whole drop";
    share({shared}, FileTransferAccess::readOnly);
    MainLoop::runUntil([&] { return viewer.viewerEnd().access.get() == FileTransferAccess::readOnly; },
                       std::chrono::seconds(5));
    // The drop below is tried on an idle browser, so that its refusal comes from the access and
    // not from an operation still running.
    idle(*browser);
    EXPECT_FALSE(browser->dropFiles({"file://" + (local / "one").string()})) << "read only";
    EXPECT_TRUE(fs::is_empty(transferCopiesDirectory())) << "no copy outlives its upload";
}

// Activating a file chooses by type and size, while fetch() with preview off goes to the save
// panel even for a file that could be previewed. Throughout, the private copy must live exactly as
// long as something still needs it.
TEST_F(Browser, AFileGoesToPreviewOrToSaveByItsKindAndSize) {
    // 40 MiB is 41,943,040 bytes, above the preview limit of 33,554,432 that the FileList test
    // below pins down, so the type alone would allow a preview but the size does not. The 2 MiB
    // PDF passes on both counts.
    writeBytes(shared / "big.png", 40u << 20);
    writeBytes(shared / "doc.pdf", 2u << 20);
    auto browser = make();
    idle(*browser);
    // Set before the activation because the panel is answered as soon as the download has ended,
    // which happens inside idle().
    saveTo = local / "saved.png";
    browser->activate(row(*browser, "big.png"));
    idle(*browser);
    saved(*browser);
    EXPECT_EQ(saveAsked, (std::vector<std::string>{"big.png"})) << "a 40 MiB image is saved, not previewed";
    EXPECT_EQ(digestOf(local / "saved.png"), digestOf(shared / "big.png"));
    // Looks through the whole destination folder, so a temporary dot file left beside the saved
    // one would be caught.
    for (const auto& e : fs::directory_iterator(local))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "no hidden file left: " << e.path();
    // getxattr adds no terminator, so the zeroed buffer supplies it for the string made from it.
    // The check is made only if the attribute can be read, because not every file system stores
    // user attributes.
    char origin[512] = {};
    if (::getxattr((local / "saved.png").c_str(), originAttribute, origin, sizeof origin) > 0) {
        EXPECT_NE(std::string(origin).find("/Shared/big.png"), std::string::npos) << "marked as downloads are";
    }
    browser->activate(row(*browser, "doc.pdf"));
    idle(*browser);
    EXPECT_EQ(previewed, (std::vector<std::string>{"doc.pdf"}));
    EXPECT_FALSE(fs::is_empty(transferCopiesDirectory())) << "the preview's copy lives while it is shown";
    browser->closePreview();
    EXPECT_TRUE(fs::is_empty(transferCopiesDirectory()));

    saveTo.reset();
    browser->fetch(row(*browser, "doc.pdf"), false);
    idle(*browser);
    EXPECT_TRUE(fs::is_empty(transferCopiesDirectory())) << "a cancelled save releases its copy";
}

// A file saved from the browser is marked by the peer's check as it stands when it is saved, and always
// once the connection has gone.
TEST_F(Browser, ASavedFileIsMarkedByTheCheckAsItIsWhenSaved) {
    const std::string probe = (local / "probe").string();
    std::ofstream(probe).put('x');
    // Tries an attribute on a scratch file first: where the file system refuses them, the unmarked
    // case would pass and the marked ones fail for reasons unrelated to the browser.
    if (::setxattr(probe.c_str(), "user.vexa.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
    writeBytes(shared / "report.bin", 10);
    // The setting is kept per peer, under a key derived from the host's registration on the
    // viewer. The host must be registered, since the optional is dereferenced unchecked.
    const auto key = receivedFileCheckKey(*viewer.identity->registrationID(host.identity->fingerprint()));
    // The two check values are the setting at the download and at the panel's answer; marked is
    // the expected result. In the first two cases they differ, so a decision taken at the download
    // would fail both.
    struct Case {
        const char* what;
        bool checkWhenFetched, checkWhenSaved, connectionGone, marked;
    };
    // The case that drops the connection must stay last: it destroys the viewer's model, which is
    // not rebuilt, and both the setting and a new browser need it.
    const Case cases[] = {{"turned on while the panel was open", false, true, false, true},
                          {"turned off while the panel was open", true, false, false, false},
                          {"off, and the connection gone before saving", false, false, true, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto check = [&](bool on) { viewer.model->cloudPreferences()->set(key, wire::Json(on)); };
        check(c.checkWhenFetched);
        auto browser = make();
        idle(*browser);
        std::function<void(std::optional<fs::path>)> saving;
        // Keeps the answer instead of giving it, which holds the panel open while the setting or
        // the connection changes.
        browser->panels.save = [&](std::string, auto done) { saving = std::move(done); };
        browser->fetch(row(*browser, "report.bin"), false);
        idle(*browser);
        ASSERT_TRUE(saving) << "the save panel asks";
        check(c.checkWhenSaved);
        if (c.connectionGone) {
            viewer.transport->filter = nullptr;
            viewer.model.reset();
        }
        // A new destination for each case, so that a mark left by an earlier case cannot be read
        // as this one's.
        const auto to = local / ("saved" + std::to_string(n++));
        saving(to);
        saved(*browser);
        EXPECT_EQ(digestOf(to), digestOf(shared / "report.bin"));
        char origin[512] = {};
        EXPECT_EQ(::getxattr(to.c_str(), originAttribute, origin, sizeof origin) > 0, c.marked);
        if (c.marked) {
            EXPECT_EQ(std::string(origin), "vexa://" + host.identity->fingerprint() + "/Shared/report.bin");
        }
    }
}

// While its host shows something else the browser keeps its alert, save panel and preview back, and
// takes no upload; they come up when it is shown again.
TEST_F(Browser, WhatATransferShowsWaitsForTheBrowserToBeShown) {
    writeBytes(shared / "doc.pdf", 1000);
    writeBytes(shared / "data.bin", 1000);
    auto browser = make();
    idle(*browser);
    browser->setSelected(false);
    EXPECT_FALSE(browser->canUpload());
    saveTo = local / "saved.bin";
    // Not being shown does not stop the download: the operation runs to its end and only what it
    // would put up is held back.
    browser->activate(row(*browser, "doc.pdf"));
    idle(*browser);
    EXPECT_TRUE(previewed.empty());
    browser->setSelected(true);
    // Checked without idle(), so the waiting preview has to come up within setSelected(true)
    // itself.
    EXPECT_EQ(previewed, (std::vector<std::string>{"doc.pdf"}));
    browser->closePreview();

    browser->setSelected(false);
    browser->activate(row(*browser, "data.bin"));
    idle(*browser);
    EXPECT_TRUE(saveAsked.empty());
    // The panel is asked and answered inside this call; only the writing goes on afterwards, so
    // saved() is enough here.
    browser->setSelected(true);
    saved(*browser);
    EXPECT_EQ(saveAsked, (std::vector<std::string>{"data.bin"}));
    EXPECT_EQ(digestOf(local / "saved.bin"), digestOf(shared / "data.bin"));

    browser->setSelected(false);
    // The file goes after it was listed, so its row can still be activated and the download fails
    // on the host, which produces the alert to be held back.
    fs::remove(shared / "data.bin");
    browser->activate(row(*browser, "data.bin"));
    idle(*browser);
    EXPECT_FALSE(browser->message()) << "the alert waits too";
    browser->setSelected(true);
    EXPECT_TRUE(browser->message());
}

// A preview or save panel that is up when the host shows something else is withdrawn, and comes back
// when the browser is shown again; the panel's answer still saves the file.
TEST_F(Browser, APreviewAndASavePanelUpAreWithdrawnWhileTheBrowserIsNotShown) {
    writeBytes(shared / "doc.pdf", 1000);
    writeBytes(shared / "data.bin", 1000);
    auto browser = make();
    idle(*browser);
    std::vector<std::string> shown;  // what the preview shows, "-" for nothing
    // Replaces the fixture's recorder with one that also notes the calls without a copy, since
    // here the withdrawal is what is tested.
    browser->panels.preview = [&](std::shared_ptr<TransferFileCopy> copy) {
        shown.push_back(copy ? copy->url().filename().string() : "-");
    };
    browser->activate(row(*browser, "doc.pdf"));
    idle(*browser);
    browser->setSelected(false);
    browser->setSelected(true);
    // Shown, withdrawn, shown again: the downloaded copy outlasts the withdrawal, and no second
    // download is needed to bring it back.
    EXPECT_EQ(shown, (std::vector<std::string>{"doc.pdf", "-", "doc.pdf"}));
    browser->closePreview();
    browser->setSelected(false);
    browser->setSelected(true);
    EXPECT_EQ(shown.back(), "-") << "a closed preview stays closed";

    std::function<void(std::optional<fs::path>)> answer;
    std::vector<bool> presented;
    // The answer is kept, so the panel counts as up during the switches that follow.
    browser->panels.save = [&](std::string, auto done) { answer = std::move(done); };
    browser->panels.presentSave = [&](bool up) { presented.push_back(up); };
    browser->activate(row(*browser, "data.bin"));
    idle(*browser);
    ASSERT_TRUE(answer);
    browser->setSelected(false);
    // One switch away must give one withdrawal. The save function is not called again on the way
    // back; the same panel is presented, so the answer kept from the first request stays the valid
    // one.
    EXPECT_EQ(presented, std::vector<bool>{false});
    browser->setSelected(true);
    EXPECT_EQ(presented, (std::vector<bool>{false, true}));
    answer(local / "kept.bin");
    saved(*browser);
    EXPECT_EQ(digestOf(local / "kept.bin"), digestOf(shared / "data.bin"));
    browser->setSelected(false);
    EXPECT_EQ(presented.size(), 2u) << "an answered panel is not withdrawn";
}

// The save panel offers the entry's own name: the joiners of real names as they are, only what would
// disguise a name replaced.
TEST_F(Browser, TheSavePanelSuggestsTheEntrysOwnName) {
    const std::string persian = "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x85.txt";
    const std::string emoji = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7.jpg";
    const std::string overridden = "evil\xE2\x80\xAEtxt.exe";
    // The contents do not matter here. saveTo stays empty, so each save is cancelled and only the
    // suggested name is recorded.
    for (const auto& name : {persian, emoji, overridden}) writeBytes(shared / name, 10);
    auto browser = make();
    idle(*browser);
    for (const auto& name : {persian, emoji, overridden}) {
        browser->fetch(row(*browser, name), false);
        idle(*browser);
        saved(*browser);
    }
    // The first two names must come through byte for byte, and the third with a single character
    // replaced, so that its real ending stays visible.
    EXPECT_EQ(saveAsked, (std::vector<std::string>{persian, emoji, "evil\uFFFDtxt.exe"}));
}

// A place asked for while a transfer runs is shown when the transfer ends, also when it is cancelled;
// a later listing then does not pull the browser there.
TEST_F(Browser, APlaceAskedForDuringACancelledTransferIsShownAtTheCancel) {
    fs::create_directories(shared / "src");
    std::ofstream(shared / "src" / "main.c");
    // 4 MiB, so that the upload is still going when the other place is requested; the assertion on
    // isTransferring() guards this, since a finished upload would leave nothing to wait for.
    writeBytes(local / "big", 4u << 20);
    auto browser = make();
    idle(*browser);
    const Uuid root = viewer.viewerEnd().sharedFolders.get().front().grant;
    ASSERT_TRUE(browser->dropFiles({"file://" + (local / "big").string()}));
    ASSERT_TRUE(browser->isTransferring());
    browser->open({root, {"src", "main.c"}});
    // An empty path is the root folder itself, still the one opened at the start.
    EXPECT_EQ(browser->location()->path, std::vector<std::string>{}) << "waits for the upload";
    browser->cancelOperation();
    idle(*browser);
    ASSERT_TRUE(browser->location());
    EXPECT_EQ(browser->location()->path, std::vector<std::string>{"src"});
    EXPECT_EQ(browser->selection(), (std::vector<std::string>{"src", "main.c"}));
    // Leaves the requested folder and then lists once more: a request still kept after being
    // honoured would take the browser back to "src" at the end of one of these listings.
    browser->goUp();
    idle(*browser);
    browser->refresh();
    idle(*browser);
    EXPECT_EQ(browser->location()->path, std::vector<std::string>{}) << "nothing pulls the browser back";
}

// A named pipe dropped for upload is refused without being opened: opened, it would wait for a writer
// and hold the copies of every later upload behind it.
TEST_F(Browser, ANamedPipeDroppedForUploadIsRefusedAndTheNextFileStillUploads) {
    auto browser = make();
    idle(*browser);
    const auto pipe = local / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    writeBytes(local / "after", 70'000);
    ASSERT_TRUE(browser->dropFiles({"file://" + pipe.string(), "file://" + (local / "after").string()}));
    // Written out instead of calling idle(), which drops the result: here the test must know
    // whether the upload ended, and act if it did not.
    const bool ended = MainLoop::runUntil(
        [&] {
            clock->advance(std::chrono::milliseconds(5));
            return !browser->operationRunning();
        },
        std::chrono::seconds(30));
    if (!ended) {
        // A copy stuck in the pipe's open is let go, so that the run reports the fault instead of hanging.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(ended) << "the upload waits on the pipe";
    settle();
    ASSERT_TRUE(browser->message());
    EXPECT_TRUE(browser->message()->starts_with("pipe \u2014 ")) << *browser->message();
    // No line break means exactly one failure, so the file after the pipe was not reported.
    EXPECT_EQ(browser->message()->find('\n'), std::string::npos) << *browser->message();
    EXPECT_FALSE(fs::exists(shared / "pipe"));
    EXPECT_EQ(digestOf(shared / "after"), digestOf(local / "after"));
}

// 996 of 1000 bytes is 99.6 %, shown as 99 so that a running download does not claim to be
// complete. An empty file has no ratio to compute and counts as 100 %. An upload, or no progress
// at all, gives no text.
TEST(FileList, TransferDetailsRoundThePercentageDown) {
    using P = FileTransferProgress;
    struct Case {
        std::optional<P> progress;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {P{P::Direction::download, 996, 1000}, "996 bytes / 1.0\u00A0kB (99 %)"},
        {P{P::Direction::download, 0, 0}, "0 bytes / 0 bytes (100 %)"},
        {P{P::Direction::upload, 1, 2}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(transferDetails(c.progress), c.text);
}

// Checks the rules the browser's rows rest on: which entries may be previewed, that folders
// precede files, and when one folder lies inside another.
TEST(FileList, OnlySmallImagesAndPdfsArePreviewedAndFoldersSortFirst) {
    struct Case {
        FileTransferEntry entry;
        bool previewable;
    };
    // The limit is inclusive: 33,554,432 bytes (32 MiB) still previews and one byte more does not.
    // The ending is compared without regard to case, and a folder is refused even when its name
    // ends like an image.
    const Case cases[] = {
        {{"a.png", false, 100, {}}, true},           {{"a.PDF", false, 100, {}}, true},
        {{"a.png", false, 33'554'432, {}}, true},    {{"a.png", false, 33'554'433, {}}, false},
        {{"a.html", false, 100, {}}, false},         {{"a.sh", false, 100, {}}, false},
        {{"pictures.png", true, 0, {}}, false},      {{"noextension", false, 1, {}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPreviewable(c.entry), c.previewable) << c.entry.name;
    const SharedFolderKey folder{Uuid::random(), {}};
    auto file = FileBrowserRow::make(folder, {"a", false, 5, {}}, 0);
    auto dir = FileBrowserRow::make(folder, {"z", true, 0, {}}, 0);
    // The folder has size 0 and the file 5, so ascending order would put the folder first anyway;
    // the descending pass is the one that proves folders are kept ahead of the sort.
    for (bool ascending : {true, false}) {
        const SortOrder bySize{{SortComparator::Column::size, ascending}};
        EXPECT_TRUE(rowPrecedes(dir, file, bySize)) << "a folder first in either direction";
    }
    // Inside is strict: a folder is not inside itself, and a matching path under another grant
    // does not count, since paths have meaning only within their own root.
    EXPECT_TRUE((SharedFolderKey{folder.grant, {"a", "b"}}).isInside({folder.grant, {"a"}}));
    EXPECT_FALSE((SharedFolderKey{folder.grant, {"a"}}).isInside({folder.grant, {"a"}}));
    EXPECT_FALSE((SharedFolderKey{Uuid::random(), {"a", "b"}}).isInside({folder.grant, {"a"}}));
}

// Each copy gets its own folder, and the peer's name becomes the file name in it. Characters that
// could mislead are replaced, while names that could not be one plain file in that folder (a
// separator, nothing, the parent) are refused.
TEST(TransferFileCopies, APrivateFolderPerCopyNamedAsThePeersNameMayBeShown) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
    };
    // The literal is split after the \x07 because a hex escape takes in every hex digit that
    // follows, and the letter b is one.
    const Case cases[] = {{"report.pdf", "report.pdf"},
                          {"a\x07" "b\u2028c", "a\uFFFD" "b\uFFFDc"},
                          {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0645.txt", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0645.txt"},
                          {"evil\u202Etxt.exe", "evil\uFFFDtxt.exe"},
                          {"a/b", std::nullopt},
                          {"", std::nullopt},
                          {"..", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TransferFileCopy> copy;
        try {
            copy = TransferFileCopy::create(c.name);
        } catch (const FileTransferError& e) {
            // Only this failure is accepted for a refused name. The copy then stays null, and the
            // next check compares that with whether the case expected a file, so a wrongly
            // accepted name fails as well.
            EXPECT_EQ(e.which(), FileTransferFailure::invalidResponse);
        }
        ASSERT_EQ(copy != nullptr, c.file.has_value());
        if (!copy) continue;
        EXPECT_EQ(copy->url().filename().string(), *c.file);
        EXPECT_EQ(copy->directory().parent_path(), transferCopiesDirectory());
        // Exactly the owner's three rights and none for group or others, so other accounts cannot
        // read a peer's file while it waits to be saved.
        EXPECT_EQ(fs::status(copy->directory()).permissions() & fs::perms::all, fs::perms::owner_all);
        const auto folder = copy->directory();
        // The path is taken before the reset because the copy owns its folder: destroying it
        // removes both, which is what lets the browser clean up just by letting go of a copy.
        copy.reset();
        EXPECT_FALSE(fs::exists(folder));
    }
}
