// A peer's pane as the terminal area wires it: when an image may go to the peer, a dropped image file
// converted and sent, its saved path typed, and each failure shown or kept silent; web links and shared
// paths opening the peer's browser and files tools.
#include "app/views/remote_pane_wiring.h"
#include "app/views/text_actions.h"

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>

#include "app/views/peer_tools.h"
#include "base/strings.h"
#include "dashboard/views/peer_tool_pane.h"
#include "protocol/file_transfer_error.h"
#include "terminal/terminal_display.h"
#include "terminal/testing/fake_web_view.h"
#include "workspace/testing/workspace_fixture.h"
#include "workspace/views/terminal_area.h"
#include "workspace/views/terminal_panes.h"

namespace vexa::app::views {
namespace {

namespace fs = std::filesystem;
using workspace::MacPeerToolTab;
using workspace::RemotePeer;
using workspace::testing::FakeAttachment;
using workspace::testing::FakePeerSession;
using workspace::views::RemoteTerminalPane;
using workspace::views::TerminalWorkspaceView;

// The file channel's stand-in: a grant while `grant` is set; each upload waits until the test answers it.
struct Channel {
    // Present from the start; a test resets it to take the permission away or replaces it to stand
    // for a new grant.
    std::optional<Uuid> grant = Uuid::random();
    // In the order of the uploads, as is `waiting`, so the same index in both belongs to one
    // upload.
    std::vector<Bytes> sent;
    std::vector<Resolver<std::string>> waiting;

    // The callbacks hold a pointer to this object, so it must outlive the pastes made from it. The
    // grant is read at each call, and a change by a test takes effect at once.
    TerminalImageChannel make() {
        TerminalImageChannel channel;
        channel.imageGrant = [this] { return grant; };
        channel.upload = [this](Bytes png) { return send(this, std::move(png)); };
        return channel;
    }
    // A static coroutine that gets the channel as a parameter: parameters are copied into the
    // frame, whereas the captures of a coroutine lambda would go with the lambda. The resolver is
    // stored only when the upload suspends, so a non-empty `waiting` tells a test that there is
    // something to answer.
    static Task<std::string> send(Channel* self, Bytes png) {
        self->sent.push_back(std::move(png));
        auto answer = suspendWith<std::string>([self](Resolver<std::string> r) { self->waiting.push_back(r); });
        std::string path = co_await std::move(answer);
        co_return std::move(path);
    }
};

class RemoteImages : public workspace::testing::WorkspaceFixture {
public:
    // Leaves a state in which every condition of target() holds, which the "all hold" row
    // confirms. The display is set on the attachment before the shell is opened, and the paste is
    // made from the peer and attachment once both are ready.
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        WorkspaceFixture::SetUp();
        peer = FakePeerSession::connectedViewer();
        // Unchecked: it relies on the fake peer handing out a FakeAttachment.
        attachment = std::static_pointer_cast<FakeAttachment>(peer->primaryTerminal());
        display = terminal::TerminalDisplay::create(false);
        attachment->setDisplay(display);
        attachment->open(shell);
        paste = RemoteImagePaste::create(peer, attachment, channel.make());
        // The random part keeps test runs that share the temporary directory apart.
        folder = fs::temp_directory_path() / ("vexa-drop-" + Uuid::random().string());
        fs::create_directories(folder);
    }
    // Also called in the middle of a test by the tables, followed by SetUp, to give each row a
    // fresh peer and display. The pane goes first because it was built on the others. The
    // error_code form of remove_all does not throw when the folder cannot be removed.
    void TearDown() override {
        pane.reset();
        paste.reset();
        attachment.reset();
        peer.reset();
        display.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        WorkspaceFixture::TearDown();
    }
    // A pane showing the display on a ready stand-in page.
    terminal::testing::FakeWebView& shownPage() {
        pane = std::make_unique<RemoteTerminalPane>(peer, attachment, false);
        pane->setSelected(true);
        pane->setImagePasteSession(paste);
        // The cast to a reference throws if the surface holds another kind of web view, so a test
        // cannot go on with a wrong page.
        auto& page = dynamic_cast<terminal::testing::FakeWebView&>(display->surface().webView());
        display->surface().updateActivity();
        page.post({{"type", "ready"}});
        return page;
    }
    // Writes a picture of one colour. The extension chooses the encoding: ".jpg" gives JPEG and
    // other names give PNG, so that a test can start from a format that has to be converted.
    fs::path picture(const char* name, int width, int height) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
        gdk_pixbuf_fill(pixbuf, 0x3366ccff);
        const auto file = folder / name;
        const char* type = file.extension() == ".jpg" ? "jpeg" : "png";
        EXPECT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), type, nullptr, nullptr));
        g_object_unref(pixbuf);
        return file;
    }
    // Text under a .png name: the refusal has to come from reading the content, as the name looks
    // right.
    fs::path textFile() {
        const auto file = folder / "notes.png";
        std::ofstream(file) << "not a picture";
        return file;
    }
    // Joins all input the attachment got, so the checks do not depend on how many pieces a path
    // arrived in.
    std::string typed() const {
        std::string all;
        for (const auto& bytes : attachment->input) all.append(bytes.begin(), bytes.end());
        return all;
    }
    // Answers the page's question whether a typed path is bracketed, once it was asked; false when not.
    static bool answerBracketQuestion(terminal::testing::FakeWebView& page) {
        // Searches anew on each use, because calls added while the main loop runs can invalidate
        // an earlier iterator.
        auto asked = [&] {
            return std::find_if(page.calls.begin(), page.calls.end(), [](const auto& call) {
                return call.script == "return peerTerminal.imagePasteBracketed()";
            });
        };
        if (!waitFor([&] { return asked() != page.calls.end(); })) return false;
        auto found = asked();
        // Taken out of the list before it is answered, so no iterator or reference into the list
        // is in use while `done` runs and new calls may be recorded.
        auto call = std::move(*found);
        page.calls.erase(found);
        call.done(platform::webview::ScriptResult{true, false, ""});
        return true;
    }
    // The variant for polling: it does not wait and answers one question at most. It returns right
    // after answering, since `done` may add calls and leave the iterator invalid; a further
    // question is met at the next poll.
    static void answerPendingBracketQuestions(terminal::testing::FakeWebView& page) {
        for (auto it = page.calls.begin(); it != page.calls.end();) {
            if (it->script != "return peerTerminal.imagePasteBracketed()") {
                ++it;
                continue;
            }
            auto call = std::move(*it);
            it = page.calls.erase(it);
            call.done(platform::webview::ScriptResult{true, false, ""});
            return;
        }
    }
    // Runs the main loop until `done` or a few seconds have passed.
    static bool waitFor(const std::function<bool()>& done) {
        return MainLoop::runUntil(done, std::chrono::seconds(10));
    }

    const protocol::TerminalTabInfo shell{Uuid::random(), 1, "zsh", std::nullopt, std::nullopt};
    // Declared before the paste and the pane and so destroyed after them, as the paste's callbacks
    // point into it.
    Channel channel;
    std::shared_ptr<FakePeerSession> peer;
    std::shared_ptr<FakeAttachment> attachment;
    std::shared_ptr<terminal::TerminalDisplay> display;
    std::shared_ptr<RemoteImagePaste> paste;
    std::unique_ptr<RemoteTerminalPane> pane;
    fs::path folder;
};

// Each row starts from a state where all conditions hold and breaks one of them, so a failing row
// names the condition that was not tested. target() and canPasteImage() must agree in every row.
TEST_F(RemoteImages, anImageGoesToThePeerOnlyWhileEveryConditionHolds) {
    struct Case {
        const char* name;
        std::function<void(RemoteImages&)> change;
    };
    const Case cases[] = {
        {"all hold", [](RemoteImages&) {}},
        {"not connected", [](RemoteImages& t) { t.peer->phase().set(session::Phase::connecting); }},
        {"a guest's terminal", [](RemoteImages& t) { t.peer->guestTerminal = true; }},
        {"terminal channel not ready", [](RemoteImages& t) { t.peer->terminalChannelReady().set(false); }},
        {"the attachment shows another display",
         [](RemoteImages& t) { t.attachment->setDisplay(terminal::TerminalDisplay::create(false)); }},
        {"the attachment is not active",
         [](RemoteImages& t) {
             t.attachment->setState({protocol::TerminalState::Kind::opening, {}});
         }},
        {"the peer takes no input", [](RemoteImages& t) { t.peer->remoteTerminalInputAllowed().set(false); }},
        {"no image grant", [](RemoteImages& t) { t.channel.grant.reset(); }},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each row, since a changed phase, display or permission would carry
        // over. The channel is renewed while no paste exists and keeps its address for the next
        // one.
        TearDown();
        channel = Channel();
        SetUp();
        c.change(*this);
        const auto target = paste->target(*display);
        const bool allHold = std::string(c.name) == "all hold";
        EXPECT_EQ(target.has_value(), allHold) << c.name;
        EXPECT_EQ(paste->canPasteImage(*display), allHold) << c.name;
        // Only the "all hold" row gets past this line.
        if (!target) continue;
        EXPECT_EQ(target->revision, display->revision().get());
        EXPECT_EQ(target->presentation, display->imagePastePresentation());
        EXPECT_EQ(target->imageGrant, *channel.grant);
        // A cancelled paste changes the generation: the old target is no longer current.
        display->cancelImagePaste();
        EXPECT_FALSE(paste->isCurrent(*display, *target));
    }
}

// Follows one picture through the whole way: drop, conversion, upload, the peer's answer and
// typing. The source is a JPEG of 6 by 4 pixels, so PNG bytes of that size prove a conversion and
// not a copy.
TEST_F(RemoteImages, aDroppedPictureArrivesAsPngAndItsSavedPathIsTyped) {
    auto& page = shownPage();
    ASSERT_TRUE(page.canDropImageFile && page.canDropImageFile());
    const auto file = picture("shot.jpg", 6, 4);
    ASSERT_TRUE(page.onImageFileDrop(file));
    // One upload at a time: no second drop while it runs.
    EXPECT_TRUE(display->uploadingTerminalImage().get());
    EXPECT_FALSE(page.canDropImageFile());
    ASSERT_TRUE(waitFor([&] { return !channel.waiting.empty(); }));
    ASSERT_EQ(channel.sent.size(), 1u);
    const Bytes& png = channel.sent[0];
    // The size comes first so that the indexing below stays in range. A PNG starts with an
    // eight-byte signature that has the letters P, N and G at positions 1 to 3.
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    EXPECT_EQ(png[2], 'N');
    EXPECT_EQ(png[3], 'G');
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
    // Closing makes the loader finish and report incomplete data, so it comes before the size is
    // read. The pixbuf belongs to the loader and needs no release of its own.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    EXPECT_EQ(gdk_pixbuf_get_width(gdk_pixbuf_loader_get_pixbuf(loader)), 6);
    EXPECT_EQ(gdk_pixbuf_get_height(gdk_pixbuf_loader_get_pixbuf(loader)), 4);
    g_object_unref(loader);

    // The space in the folder name makes the quoting visible: this path arrives in single quotes,
    // while /home/me/clip.png in the clipboard test arrives bare.
    channel.waiting[0].resolve(std::string("/home/me/Pictures/Terminal Images/shot.png"));
    // The path is held back until the page has answered, so nothing would be typed without this
    // step.
    ASSERT_TRUE(answerBracketQuestion(page));
    ASSERT_TRUE(waitFor([&] { return !typed().empty(); }));
    EXPECT_EQ(typed(), "'/home/me/Pictures/Terminal Images/shot.png'");
    EXPECT_FALSE(display->imagePasteError().get());
    // The upload still counts as running while the path is typed, so its end is waited for and not
    // checked at once.
    ASSERT_TRUE(waitFor([&] { return !display->uploadingTerminalImage().get(); }));
}

// Two groups of rows. Where the target still holds, the failure's text must appear; where the
// target went during the upload, the peer's answer is a good path and yet no message may appear.
// In neither group is anything typed.
TEST_F(RemoteImages, aFailedDropSaysWhyAndOneWhoseTargetWentSaysNothing) {
    struct Case {
        const char* name;
        // False drops the text file, which fails in the conversion and never reaches the channel.
        bool picture;
        // What happens while the upload waits; none: the upload's answer is given.
        std::function<void(RemoteImages&)> during;
        // The saved path the peer reports; none where the upload itself fails or is never sent.
        std::optional<std::string> answer;
        // The message left on the display at the end; none means that the paste has to end
        // silently.
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"not an image", false, nullptr, std::nullopt, localized("paste.image.unreadable")},
        {"the upload fails", true,
         [](RemoteImages& t) {
             // Fails the upload with a typed error, so the row checks that this failure gets its
             // own text.
             t.channel.waiting[0].fail(protocol::FileTransferError(protocol::FileTransferFailure::imageTooLarge));
         },
         std::nullopt, localized("files.terminal.image.too.large")},
        {"a relative saved path", true, nullptr, "Pictures/shot.png", localized("terminal.image.paste.path.failed")},
        {"a saved path with a newline", true, nullptr, "/tmp/a\nb.png", localized("terminal.image.paste.path.failed")},
        {"input withdrawn", true, [](RemoteImages& t) { t.peer->remoteTerminalInputAllowed().set(false); },
         "/tmp/shot.png", std::nullopt},
        {"the pane closed", true,
         [](RemoteImages& t) {
             t.pane.reset();
             // The fixture's own reference has to go too, or it would keep the session alive after
             // its pane is gone.
             t.paste.reset();
         },
         "/tmp/shot.png", std::nullopt},
        {"the attachment left its shell", true, [](RemoteImages& t) { t.attachment->detachAndReset(true); },
         "/tmp/shot.png", std::nullopt},
        {"the grant withdrawn", true, [](RemoteImages& t) { t.channel.grant = Uuid::random(); }, "/tmp/shot.png",
         std::nullopt},
    };
    for (const auto& c : cases) {
        TearDown();
        channel = Channel();
        SetUp();
        auto& page = shownPage();
        // The drop is accepted even for the text file: taking a drop needs only a target, and the
        // content is read later.
        ASSERT_TRUE(page.onImageFileDrop(c.picture ? picture("a.png", 3, 3) : textFile())) << c.name;
        if (c.picture) {
            ASSERT_TRUE(waitFor([&] { return !channel.waiting.empty(); })) << c.name;
            // Runs while performUpload is suspended in the sending step and before the answer is
            // given, so the check after that wait is the one that meets the change.
            if (c.during) c.during(*this);
            if (c.answer) channel.waiting[0].resolve(*c.answer);
        }
        // A page asked whether to bracket a path is answered, so a wrongly typed path would arrive.
        waitFor([&] {
            answerPendingBracketQuestions(page);
            // A failing row ends with a message; a silent row can end only by the upload
            // finishing.
            return display->imagePasteError().get() || !display->uploadingTerminalImage().get();
        });
        // The condition is never true, so the loop runs for the full 100 ms. A late message or a
        // wrongly typed path gets time to show before the checks.
        MainLoop::runUntil(
            [&] {
                answerPendingBracketQuestions(page);
                return false;
            },
            std::chrono::milliseconds(100));
        EXPECT_EQ(display->imagePasteError().get(), c.shown) << c.name;
        EXPECT_EQ(typed(), "") << c.name;
    }
}

// The page asks the pane anew each time, so taking the grant away and giving it back changes the
// answer at once.
TEST_F(RemoteImages, aPageWithoutAConnectionOrTargetTakesNoDrop) {
    auto& page = shownPage();
    channel.grant.reset();
    EXPECT_FALSE(page.canDropImageFile());
    // The drop itself has to refuse as well, without relying on the question before it.
    EXPECT_FALSE(page.onImageFileDrop(picture("b.png", 2, 2)));
    channel.grant = Uuid::random();
    EXPECT_TRUE(page.canDropImageFile());
    // Nor while a sheet stands over its window.
    page.sheet = true;
    EXPECT_FALSE(page.canDropImageFile());
    page.sheet = false;
    pane->setImagePasteSession(nullptr);
    EXPECT_FALSE(page.canDropImageFile());
    EXPECT_FALSE(page.onImageFileDrop(picture("c.png", 2, 2)));
    // None of the refused drops may have started an upload.
    EXPECT_FALSE(display->uploadingTerminalImage().get());
}

// A picture on the clipboard pasted into the focused remote tab goes the same way.
TEST_F(RemoteImages, aPastedPictureGoesThroughThePanesConnectionAndASecondOneMeanwhileIsBusy) {
    auto& page = shownPage();
    // Set again before each paste below, so that every one starts with the page focused.
    page.focused = true;
    GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
    auto actions = TerminalTextActions::create({
        .selected = [this]() -> std::optional<TerminalTextTarget> {
            return TerminalTextTarget{TerminalTextTarget::Kind::remote, display, peer};
        },
        .clipboard = clipboard,
    });
    const auto file = picture("clip.png", 5, 7);
    gchar* contents = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents(file.c_str(), &contents, &length, nullptr));
    // The bytes take over `contents`, so it is not freed here. The provider and the clipboard hold
    // references of their own, which is why the test drops its own right after handing them on.
    GBytes* bytes = g_bytes_new_take(contents, length);
    GdkContentProvider* provider = gdk_content_provider_new_for_bytes("image/png", bytes);
    g_bytes_unref(bytes);
    gdk_clipboard_set_content(clipboard, provider);
    g_object_unref(provider);

    // Without input permission there is no target: nothing is read or sent.
    peer->remoteTerminalInputAllowed().set(false);
    page.focused = true;
    actions->pasteIntoSelection();
    // The permission is the only thing missing here; the same paste starts an upload once it is
    // given back below.
    EXPECT_FALSE(display->uploadingTerminalImage().get());
    peer->remoteTerminalInputAllowed().set(true);

    page.focused = true;
    actions->pasteIntoSelection();
    // The flag is up before the picture reaches the channel, so a second paste is refused from the
    // very start.
    EXPECT_TRUE(display->uploadingTerminalImage().get());
    ASSERT_TRUE(waitFor([&] { return !channel.waiting.empty(); }));
    page.focused = true;
    actions->pasteIntoSelection();
    // The second paste is turned away with the busy message while the first goes on; the channel
    // still has one picture afterwards.
    EXPECT_EQ(display->imagePasteError().get(), localized("files.operation.busy"));
    // Cleared by hand, so that the last check shows whether the first upload leaves an error of
    // its own.
    display->imagePasteError().set(std::nullopt);
    ASSERT_EQ(channel.sent.size(), 1u);
    channel.waiting[0].resolve(std::string("/home/me/clip.png"));
    ASSERT_TRUE(answerBracketQuestion(page));
    ASSERT_TRUE(waitFor([&] { return !typed().empty(); }));
    EXPECT_EQ(typed(), "/home/me/clip.png");
    EXPECT_EQ(channel.sent.size(), 1u);
    EXPECT_FALSE(display->imagePasteError().get());
}

using Layer = TerminalWorkspaceView::Layer;

// Builds a TerminalWorkspaceView whose factory calls makeRemotePaneWiring and keeps a copy of the
// result, so that the test can call the link callbacks directly and watch the window's tool tabs.
TEST_F(RemoteImages, theTerminalAreaWiresEachPeersPaneAndItsLinksOpenThePeersTools) {
    auto w = window();
    RemotePeer remote{peer, "Studio", nullptr};
    std::vector<std::pair<const workspace::PeerSession*, const workspace::PeerAttachment*>> wired;
    std::optional<TerminalWorkspaceView::RemotePaneWiring> made;
    TerminalWorkspaceView::setRemotePaneFactory([&](const RemotePeer& p,
                                                    const std::shared_ptr<workspace::PeerAttachment>& a,
                                                    const std::shared_ptr<workspace::TerminalWorkspace>& ws) {
        // Plain pointers, kept only to compare identity.
        wired.emplace_back(p.session.get(), a.get());
        auto wiring = makeRemotePaneWiring(p, a, ws);
        made = wiring;
        return wiring;
    });
    // Asked for before the area exists: the factory must be given this same attachment and not a
    // second one for the peer.
    auto attached = w->windowAttachment(*peer);
    addTabs(*w, {Tab::remote({Uuid::random(), remote, shell})});
    w->selectedTabID.set(w->tabs.get()[0].id());
    {
        // The block ends the area before the factory is cleared below.
        TerminalWorkspaceView area(w);
        ASSERT_EQ(wired.size(), 1u);
        EXPECT_EQ(wired[0].first, peer.get());
        EXPECT_EQ(wired[0].second, attached.get());
        ASSERT_TRUE(area.remotePane(*peer));
        ASSERT_TRUE(made);
        // Without a file channel nothing is clickable and no image may go.
        EXPECT_FALSE(made->links.fileLinks([](std::any) {}));
        EXPECT_FALSE(made->imagePaste->canPasteImage(*attached->display()));

        // A web address opens the peer's browser tool and goes to its tabs.
        std::vector<std::string> pages;
        peer->browserAllowed().set(true);
        made->links.openURL("https://example.org/");
        auto tools = w->toolTabs();
        ASSERT_EQ(tools.size(), 1u);
        EXPECT_EQ(tools[0]->kind, MacPeerToolTab::Kind::browser);
        EXPECT_EQ(w->selectedTabID.get(), tools[0]->id);
        // openPage was unset at the first address, so that call only showed the tab. The callback
        // is set on this tab alone, so the second address arrives only if the same tab is used
        // again.
        tools[0]->openPage = [&](const std::string& address) { pages.push_back(address); };
        made->links.openURL("https://example.org/next");
        EXPECT_EQ(pages, std::vector<std::string>{"https://example.org/next"});

        // A shared-folder place opens the files tool there, each time it is asked.
        peer->filesAvailable().set(true);
        const files::SharedFolderLocation place{Uuid::random(), {"Projects", "notes.txt"}};
        ASSERT_TRUE(made->links.makeFileBrowser);
        EXPECT_FALSE(made->links.makeFileBrowser(std::any(place))) << "without a file channel the pane's plain sheet";
        made->links.onOpenFile(std::any(place));
        tools = w->toolTabs();
        ASSERT_EQ(tools.size(), 2u);
        const auto& filesTab = tools[1];
        EXPECT_EQ(filesTab->kind, MacPeerToolTab::Kind::files);
        EXPECT_EQ(w->selectedTabID.get(), filesTab->id);
        ASSERT_TRUE(filesTab->fileOpening.get());
        // The pointer form gives null for another type, so a wrong kind of place fails the
        // assertion instead of throwing.
        const auto* opened = std::any_cast<files::SharedFolderLocation>(&*filesTab->fileOpening.get());
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->id, place.id);
        EXPECT_EQ(opened->path, place.path);
    }
    // The factory is static and refers to locals of this test, so it must not stay set when they
    // are gone.
    TerminalWorkspaceView::setRemotePaneFactory(nullptr);
}

// A tool's own back action closes its tab as the window does: the tab leaves whichever window of the
// family holds it, and is closed.
TEST_F(RemoteImages, AToolsBackActionClosesItsTabInTheWindowThatHoldsIt) {
    // Two windows, because the tab changes from one to the other between the making of its back
    // action and the use of it.
    auto first = window();
    auto second = window();
    RemotePeer remote{peer, "Studio", nullptr};
    peer->browserAllowed().set(true);
    auto tab = first->showTool(MacPeerToolTab::Kind::browser, remote);
    ASSERT_TRUE(tab);
    std::function<void()> back;
    dashboard::views::PeerToolContents contents;
    // Keeps the close callback it is given and returns no view, as only the callback matters here.
    contents[MacPeerToolTab::Kind::browser] = [&](const std::shared_ptr<MacPeerToolTab>&, const std::function<void()>& close) {
        back = close;
        return std::shared_ptr<ui::ToolView>();
    };
    auto pane = peerToolPanes(contents)(tab, first);
    ASSERT_TRUE(pane);
    ASSERT_TRUE(back) << "the content is handed the tab's close";
    // Moved after the pane was made for the first window: a close bound to that window would miss
    // the tab.
    ASSERT_TRUE(first->transferTab(tab->id, second, 0, true));
    back();
    EXPECT_TRUE(first->toolTabs().empty());
    EXPECT_TRUE(second->toolTabs().empty()) << "the tab left the window it had moved to";
    // Leaving the windows is not enough, as a tab that is only being moved leaves one too; the tab
    // itself must be closed.
    EXPECT_TRUE(tab->isClosed());
}

}  // namespace
}  // namespace vexa::app::views
