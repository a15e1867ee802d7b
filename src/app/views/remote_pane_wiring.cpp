/*
 * Builds the callbacks through which a remote terminal pane reaches its peer's browser tool, files
 * tool and image upload. makeRemotePaneWiring ties them together; the link callbacks hold the
 * workspace and the file viewer weakly, and the image paste gets a channel over the same viewer. A
 * paste starts from a target, a snapshot of three ids, and performUpload then makes the PNG, sends
 * it and has the returned path typed. The snapshot is compared with a fresh one between these
 * steps, so a paste whose circumstances changed ends silently.
 */
#include "app/views/remote_pane_wiring.h"

#include "app/views/peer_files.h"
#include "app/views/text_actions.h"
#include "base/strings.h"
#include "files/views/file_browser_view.h"
#include "terminal/terminal_display.h"
#include "workspace/terminal_workspace.h"

namespace vexa::app::views {

using terminal::TerminalDisplay;

// Roots, home and grant are read once, so the result is a snapshot: after a change of any of them
// the links must be made again, which the wiring's `changed` signal announces.
std::optional<terminal::TerminalFileLinks> remoteFileLinks(const std::weak_ptr<files::FileViewer>& weak,
                                                           workspace::views::RemotePaneLinks::OpenLocation open) {
    auto files = weak.lock();
    if (!files) return std::nullopt;
    std::vector<std::string> roots;
    for (const auto& folder : files->sharedFolders.get()) {
        // A folder without terminal paths and one with an empty list both add nothing, so either
        // alone leads to no links.
        if (folder.terminalPaths) roots.insert(roots.end(), folder.terminalPaths->begin(), folder.terminalPaths->end());
    }
    const auto grant = files->grant.get();
    if (roots.empty() || !grant) return std::nullopt;
    terminal::TerminalFileLinks links;
    links.roots = std::move(roots);
    links.home = files->terminalHome.get();
    // A link made under one grant opens nothing once that grant is revoked or replaced.
    links.open = [weak, grant = *grant, open = std::move(open)](const std::string& path) {
        auto files = weak.lock();
        // A cleared grant is an empty optional and differs from the captured one just as a
        // replaced grant does.
        if (!files || files->grant.get() != grant || !open) return;
        // A path outside the shared roots has no location, and the click is dropped.
        if (auto location = files->location(path)) open(std::any(*location));
    };
    return links;
}

TerminalImageChannel TerminalImageChannel::of(std::weak_ptr<files::FileViewer> files) {
    TerminalImageChannel channel;
    // Read at each call, not stored, so that target() notices a grant withdrawn or replaced while
    // an upload runs. A viewer that is gone counts as no grant.
    channel.imageGrant = [files]() -> std::optional<Uuid> {
        auto viewer = files.lock();
        return viewer ? viewer->terminalImageGrant.get() : std::nullopt;
    };
    channel.upload = [files](Bytes png) { return files::FileViewer::uploadTerminalImage(files, std::move(png)); };
    return channel;
}

std::shared_ptr<RemoteImagePaste> RemoteImagePaste::create(std::weak_ptr<workspace::PeerSession> peer,
                                                           std::weak_ptr<workspace::PeerAttachment> attachment,
                                                           TerminalImageChannel channel) {
    // Instances need a shared owner: upload() uses weak_from_this(), which is empty without one,
    // and performUpload would then stop at its first check.
    return std::make_shared<RemoteImagePaste>(std::move(peer), std::move(attachment), std::move(channel));
}

RemoteImagePaste::RemoteImagePaste(std::weak_ptr<workspace::PeerSession> peer,
                                   std::weak_ptr<workspace::PeerAttachment> attachment, TerminalImageChannel channel)
    : peer_(std::move(peer)), attachment_(std::move(attachment)), channel_(std::move(channel)) {}

// Computed from the present state without changing anything, so it serves both to ask whether a
// paste may start and, through isCurrent, to check one already under way.
std::optional<TerminalImagePasteTarget> RemoteImagePaste::target(TerminalDisplay& display) const {
    auto peer = peer_.lock();
    if (!peer || !peer->isConnectedToPeer() || peer->isGuestTerminal() ||
        !peer->terminals().terminalChannelReady().get())
        return std::nullopt;
    auto attachment = attachment_.lock();
    if (!attachment || attachment->display().get() != &display ||
        attachment->state().get().kind != protocol::TerminalState::Kind::active)
        return std::nullopt;
    if (!peer->terminals().remoteTerminalInputAllowed().get()) return std::nullopt;
    const auto grant = channel_.imageGrant ? channel_.imageGrant() : std::nullopt;
    if (!grant) return std::nullopt;
    return TerminalImagePasteTarget{display.revision().get(), display.imagePastePresentation(), *grant};
}

// Makes the target anew and compares all three ids. A condition lost since then gives no target,
// which is unequal too.
bool RemoteImagePaste::isCurrent(TerminalDisplay& display, const TerminalImagePasteTarget& target) const {
    return this->target(display) == target;
}

std::shared_ptr<TerminalDisplay> RemoteImagePaste::resolveDisplay(const TerminalImagePasteTarget& target) const {
    auto attachment = attachment_.lock();
    auto display = attachment ? attachment->display() : nullptr;
    if (!display || display->revision().get() != target.revision) return nullptr;
    if (!isCurrent(*display, target) || !display->isInteractive()) return nullptr;
    // Tested last, so the busy message is written only to a display that the target still matches;
    // the other refusals are silent.
    if (display->uploadingTerminalImage().get()) {
        display->imagePasteError().set(localized("files.operation.busy"));
        return nullptr;
    }
    return display;
}

// The check between the steps of a running upload. It leaves out resolveDisplay's busy test,
// because the upload itself is what makes the display busy.
bool RemoteImagePaste::holds(const std::shared_ptr<TerminalDisplay>& display,
                             const TerminalImagePasteTarget& target) const {
    return display && isCurrent(*display, target) && display->isInteractive();
}

void RemoteImagePaste::upload(Producer png, const TerminalImagePasteTarget& target) {
    auto display = resolveDisplay(target);
    if (!display) return;
    // Weak, so that a waiting upload keeps neither this object nor the display alive.
    std::weak_ptr<RemoteImagePaste> weak = weak_from_this();
    std::weak_ptr<TerminalDisplay> weakDisplay = display;
    // Clears the message of an earlier paste, but only once the display is resolved, so that a
    // refused attempt leaves its busy message standing.
    display->imagePasteError().set(std::nullopt);
    display->uploadImage(
        [weak, weakDisplay, target, png = std::move(png)] { return performUpload(weak, weakDisplay, target, png); });
}

namespace {

// The path is taken by value so that the coroutine frame owns it across the wait. The task's
// cancellation is passed on to the conversion.
Task<Bytes> convertedFile(std::filesystem::path file) {
    auto cancel = co_await currentCancellation();
    auto converting = convertTerminalImageFileOffMainThread(std::move(file), cancel);
    Bytes png = co_await std::move(converting);
    co_return std::move(png);
}

}  // namespace

void RemoteImagePaste::uploadFile(std::filesystem::path file, const TerminalImagePasteTarget& target) {
    upload([file = std::move(file)] { return convertedFile(file); }, target);
}

// True means that a target was found at this moment. A busy display, a failed conversion or a
// failed upload is shown on the display instead.
bool RemoteImagePaste::uploadImageFile(const std::shared_ptr<TerminalDisplay>& display,
                                       const std::filesystem::path& file) {
    auto found = display ? target(*display) : std::nullopt;
    if (!found) return false;
    uploadFile(file, *found);
    return true;
}

// Static with arguments by value: the coroutine frame owns what it needs and holds no strong
// reference across a wait. After making and after sending the image the order is cancellation,
// target, failure, so a cancelled or outdated paste says nothing and a failure is shown only where
// it still belongs.
Task<void> RemoteImagePaste::performUpload(std::weak_ptr<RemoteImagePaste> weak,
                                           std::weak_ptr<TerminalDisplay> weakDisplay, TerminalImagePasteTarget target,
                                           Producer png) {
    // Every wait is followed by this check: the peer, its grant, the tab or the display may have changed.
    auto stillHolds = [&weak, &weakDisplay, &target] {
        auto self = weak.lock();
        return self && self->holds(weakDisplay.lock(), target);
    };
    auto showFailure = [&weakDisplay](std::exception_ptr error) {
        if (auto display = weakDisplay.lock()) display->imagePasteError().set(describeImagePasteFailure(error));
    };
    {
        // The task may start later than upload() was called, so the target is checked before any
        // work. The block drops the strong references before the first wait.
        auto self = weak.lock();
        auto display = weakDisplay.lock();
        if (!self || !display || !self->isCurrent(*display, target)) co_return;
    }
    Bytes image;
    std::exception_ptr failure;
    try {
        auto producing = png();
        image = co_await std::move(producing);
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        // Kept for later, as co_await is not allowed inside a handler and the cancellation test
        // has to come before any message.
        failure = std::current_exception();
    }
    if (co_await isCancelled()) co_return;
    if (!stillHolds()) co_return;
    if (failure) {
        showFailure(failure);
        co_return;
    }
    std::string path;
    try {
        // Not null: stillHolds() has just locked the same pointer and nothing has waited since.
        auto self = weak.lock();
        auto sending = self->channel_.upload(std::move(image));
        // Let go before the wait, so that closing the pane can destroy this object during a long
        // upload and stillHolds() then sees it gone.
        self.reset();
        path = co_await std::move(sending);
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (co_await isCancelled()) co_return;
    if (!stillHolds()) co_return;
    if (failure) {
        showFailure(failure);
        co_return;
    }
    const Uuid revision = target.revision;
    // Captures copies, unlike stillHolds, because it is handed over to pasteImagePath.
    auto check = [weak, weakDisplay, target] {
        auto self = weak.lock();
        auto display = weakDisplay.lock();
        return self && display && self->isCurrent(*display, target);
    };
    auto typing = TerminalDisplay::pasteImagePath(weakDisplay, path, revision, check);
    const bool typed = co_await std::move(typing);
    // False can mean a path that cannot be typed or a target that went; the checks below separate
    // the two, and only the first gets the message.
    if (typed) co_return;
    if (co_await isCancelled()) co_return;
    if (!stillHolds()) co_return;
    if (auto display = weakDisplay.lock())
        display->imagePasteError().set(localized("terminal.image.paste.path.failed"));
}

namespace {

// Announces a change of what a pane's file links are made of.
struct FileLinkWatch {
    // Declared before the observations and so destroyed after them, as the observers emit through
    // it.
    ChangeSignal changed;
    std::vector<Subscription> observations;
};

}  // namespace

workspace::views::TerminalWorkspaceView::RemotePaneWiring makeRemotePaneWiring(
    const workspace::RemotePeer& peer, const std::shared_ptr<workspace::PeerAttachment>& attachment,
    const std::shared_ptr<workspace::TerminalWorkspace>& workspace) {
    using Kind = workspace::MacPeerToolTab::Kind;
    workspace::views::TerminalWorkspaceView::RemotePaneWiring wiring;
    std::weak_ptr<workspace::TerminalWorkspace> weakWorkspace = workspace;
    // The pane offers web links only while the peer allows its browser.
    wiring.links.openURL = [weakWorkspace, peer](const std::string& address) {
        auto workspace = weakWorkspace.lock();
        auto tab = workspace ? workspace->showTool(Kind::browser, peer) : nullptr;
        // openPage may be unset, and calling an empty std::function throws.
        if (tab && tab->openPage) tab->openPage(address);
    };
    wiring.links.onOpenFile = [weakWorkspace, peer](std::any location) {
        // The place is left in the tab's property, where a files view built only later still finds
        // it.
        auto workspace = weakWorkspace.lock();
        if (auto tab = workspace ? workspace->showTool(Kind::files, peer) : nullptr)
            tab->fileOpening.set(std::move(location));
    };
    auto files = peerFileViewer(peer.session);
    // The pane's own sheet (a pane without a workspace to take its paths): the browser at that place.
    wiring.links.makeFileBrowser = [files](const std::any& location) -> GtkWidget* {
        if (files.expired()) return nullptr;
        // The pointer form of any_cast gives null for another type or an empty value; the browser
        // then opens without a place.
        const auto* place = std::any_cast<files::SharedFolderLocation>(&location);
        // The close callback is needed to build the content, yet has to know the widget that
        // results. This shared slot is filled after the call and is null until then.
        auto shown = std::make_shared<GtkWidget*>(nullptr);
        auto* content =
            files::views::fileBrowserSheetContent(files, place ? std::optional(*place) : std::nullopt, [shown] {
                auto* root = *shown ? gtk_widget_get_root(*shown) : nullptr;
                if (root && GTK_IS_WINDOW(root)) gtk_window_close(GTK_WINDOW(root));
            });
        *shown = GTK_WIDGET(content->gobj());
        return *shown;
    };
    wiring.links.fileLinks = [files](workspace::views::RemotePaneLinks::OpenLocation open) {
        return remoteFileLinks(files, std::move(open));
    };
    if (auto viewer = files.lock()) {
        // Owned through wiring.holds, while links.changed points into it, so the signal lives only
        // as long as that owner.
        auto watch = std::make_shared<FileLinkWatch>();
        // A raw pointer, because a shared one would let the watch own itself through its own
        // observations.
        auto announce = [raw = watch.get()](const auto&) { raw->changed.emit(); };
        watch->observations.push_back(viewer->grant.observe(announce));
        watch->observations.push_back(viewer->sharedFolders.observe(announce));
        watch->observations.push_back(viewer->terminalHome.observe(announce));
        wiring.links.changed = &watch->changed;
        wiring.holds = watch;
    }
    // Made even without a file viewer: the channel then reports no grant, and target() gives none.
    wiring.imagePaste = RemoteImagePaste::create(peer.session, attachment, TerminalImageChannel::of(files));
    return wiring;
}

}  // namespace vexa::app::views
