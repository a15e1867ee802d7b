/*
 * Holds the state of one browser over a peer's shared folders: the place shown, the listings
 * fetched so far, the expanded folders and the flat rows built from them. Listing, revealing,
 * uploading and downloading run as coroutines through start, which lets new work replace a listing
 * but not a transfer. Results go into listings_, and listingsChanged then rebuilds the rows and
 * announces them. Coroutines hold the browser weakly and lock it again after a wait, because it
 * may have gone or its grant may have been withdrawn meanwhile. A finished download becomes either
 * a preview or a question where to save it, both presented by updatePanels, and the save itself
 * runs on a queue.
 */
#include "files/browser/remote_file_browser.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/main_loop.h"
#include "base/serial_queue.h"
#include "base/strings.h"
#include "files/host/received_file_mark.h"
#include "files/protocol/file_names.h"
#include "files/session/file_sharing_policy.h"

namespace vexa::files {

namespace fs = std::filesystem;

namespace {

// The filesystem_error handler must stand before the std::exception one, its base class. It shows
// only the system's reason, since what() would add the operation and the paths.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const KeyedError& e) {
        return e.localizedDescription();
    } catch (const fs::filesystem_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return localized("files.io.failed");
    }
}

// A cancelled file operation can also surface as a filesystem_error carrying ECANCELED, so both
// forms count.
bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const fs::filesystem_error& e) {
        return e.code() == std::errc::operation_canceled;
    } catch (...) {
        return false;
    }
}

// Writes `source` as a hidden file in the chosen folder and renames it over the chosen name there, so a
// half-written file is never seen under that name.
void saveInPlace(const fs::path& source, const fs::path& destination) {
    const fs::path folder = destination.parent_path();
    // The temporary file lies in the destination's own folder because rename cannot cross file
    // systems. Saving a.pdf starts from ".a.pdf.vexa-save-XXXXXX"; mkostemp replaces the six X in
    // place, so from then on pattern holds the real name that rename and unlink need.
    std::string pattern = (folder / ("." + destination.filename().string() + ".vexa-save-XXXXXX")).string();
    const int out = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (out < 0) throw fs::filesystem_error("save", destination, std::error_code(errno, std::generic_category()));
    std::error_code error;
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) error = std::error_code(errno, std::generic_category());
    std::vector<char> buffer(1 << 20);
    // A failed open has already set error, so the loop is skipped and read is not called on an
    // invalid descriptor.
    while (!error) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = std::error_code(errno, std::generic_category());
        if (n <= 0) break;
        // write may take fewer bytes than asked. With n = 1000 and a first write of 600, the next
        // one sends the 400 bytes from offset 600. An interrupted write leaves done as it is and
        // is tried again.
        for (ssize_t done = 0; done < n && !error;) {
            const ssize_t w = ::write(out, buffer.data() + done, std::size_t(n - done));
            if (w < 0 && errno != EINTR) error = std::error_code(errno, std::generic_category());
            if (w > 0) done += w;
        }
    }
    if (in >= 0) ::close(in);
    // Some file systems report a failed write only at close, so its result counts, unless an
    // earlier error is already held: the first one is the one reported.
    if (::close(out) != 0 && !error) error = std::error_code(errno, std::generic_category());
    // Reached only with all bytes written and closed. rename replaces an existing file of that
    // name in one step, so the old content stays until the new one is complete.
    if (!error && ::rename(pattern.c_str(), destination.c_str()) != 0)
        error = std::error_code(errno, std::generic_category());
    // One exit for failures of open, read, write, close and rename: the hidden file is removed,
    // and the destination keeps what it had.
    if (error) {
        ::unlink(pattern.c_str());
        throw fs::filesystem_error("save", destination, error);
    }
}

}  // namespace

RemoteFileBrowser::RemoteFileBrowser(Tag, std::weak_ptr<FileViewer> files, Inputs inputs)
    : files_(std::move(files)), inputs_(std::move(inputs)) {
    // The layout is the application's setting, in the connection's settings store unless given one.
    defaults_ = inputs_.defaults;
    if (auto f = files_.lock(); !defaults_ && f) defaults_ = f->preferences();
    // The last resort keeps defaults_ non-null, which layout, setLayout and create rely on without
    // checking.
    if (!defaults_) defaults_ = UserDefaults::inMemory();
}

// The running coroutine holds the browser weakly and so does not keep it alive; it is told to stop
// here instead of working on for nobody.
RemoteFileBrowser::~RemoteFileBrowser() {
    if (operation_) operation_->cancel();
}

std::shared_ptr<RemoteFileBrowser> RemoteFileBrowser::create(std::weak_ptr<FileViewer> files, Inputs inputs) {
    // Observers are connected here and not in the constructor, since a weak pointer to the browser
    // exists only once the shared pointer does. They capture it weakly, so the viewer's and the
    // store's callbacks do not keep the browser alive.
    auto self = std::make_shared<RemoteFileBrowser>(Tag{}, std::move(files), std::move(inputs));
    std::weak_ptr<RemoteFileBrowser> weak = self;
    if (auto f = self->files_.lock()) {
        // Taken before observing, so that a notification carrying this same grant causes no reset.
        self->grant_ = f->grant.get();
        self->observations_.push_back(f->grant.observe([weak](const std::optional<Uuid>&) {
            // The new permission's roots are published after its grant: the reset reads them on the next turn.
            MainLoop::post([weak] {
                auto self = weak.lock();
                auto files = self ? self->files_.lock() : nullptr;
                // Comparing on the later turn folds several quick changes into one reset: the
                // first posted call takes the newest grant, and the following ones find it equal
                // and return.
                if (!files || files->grant.get() == self->grant_) return;
                self->grant_ = files->grant.get();
                self->resetForGrant();
            });
        }));
        // Roots, access and progress are read from the viewer whenever a view asks, so a change
        // there needs an announcement but no rebuilt rows.
        auto redraw = [weak](const auto&) {
            if (auto self = weak.lock()) self->announce();
        };
        self->observations_.push_back(f->sharedFolders.observe(redraw));
        self->observations_.push_back(f->access.observe(redraw));
        self->observations_.push_back(f->progress.observe(redraw));
    }
    // Every browser follows the layout chosen in any of them.
    self->layoutChanges_ = self->defaults_->changed().connect([weak](const std::string& key) {
        if (key != fileBrowserLayoutKey) return;
        if (auto self = weak.lock()) self->updateRows();
    });
    self->resetForGrant();
    return self;
}

// --- what the views read ----------------------------------------------------------------------------

std::vector<SharedFileRoot> RemoteFileBrowser::roots() const {
    auto f = files_.lock();
    return f ? f->sharedFolders.get() : std::vector<SharedFileRoot>{};
}

// False also once the viewer is gone. Coroutines ask this again after waiting, before they touch
// the browser's state for a grant.
bool RemoteFileBrowser::rooted(const Uuid& grant) const {
    auto f = files_.lock();
    return f && f->root(grant);
}

std::optional<std::string> RemoteFileBrowser::rootName(const Uuid& grant) const {
    for (const auto& r : roots())
        if (r.grant == grant) return r.name;
    return std::nullopt;
}

FileTransferAccess RemoteFileBrowser::access() const {
    auto f = files_.lock();
    return f ? f->access.get() : FileTransferAccess::off;
}

std::optional<FileTransferProgress> RemoteFileBrowser::progress() const {
    auto f = files_.lock();
    return f ? f->progress.get() : std::nullopt;
}

// Read from the store on each call, so no second copy can drift from it. An unset or unknown value
// means the list.
MacFileBrowserLayout RemoteFileBrowser::layout() const {
    return defaults_->string(fileBrowserLayoutKey) == "outline" ? MacFileBrowserLayout::outline
                                                                  : MacFileBrowserLayout::list;
}

// With exactly one root there is nothing to choose, so it is opened directly; an empty path stands
// for the root itself. With none or several the browser stays at the list of roots.
std::optional<SharedFolderKey> RemoteFileBrowser::defaultFolder() const {
    const auto all = roots();
    if (all.size() != 1) return std::nullopt;
    return SharedFolderKey{all.front().grant, {}};
}

// --- operations -------------------------------------------------------------------------------------

bool RemoteFileBrowser::start(bool listing, std::optional<SharedFolderKey> loading, std::optional<std::string> activity,
                              Body body) {
    // A running transfer refuses the new work, and nothing has been changed by then. A running
    // listing gives way to it.
    if (operation_ && !operationIsListing_) return false;
    if (operation_) operation_->cancel();
    activity_ = std::move(activity);
    loadingFolder_ = std::move(loading);
    operationIsListing_ = listing;
    // Marks whatever ran before as outdated. If listing 4 ends after operation 5 has begun,
    // runOperation sees the mismatch and leaves the state of 5 alone.
    const auto generation = ++operationGeneration_;
    // A placeholder, so the browser already counts as busy while spawn runs the body up to its
    // first suspension. If the body ends in that time, runOperation resets it.
    operation_ = TaskHandle();
    auto running = runOperation(weak_from_this(), generation, std::move(body));
    auto handle = spawn(std::move(running));
    // A body that ended before its first suspension has cleared the state already.
    if (operationGeneration_ == generation && operation_) operation_ = handle;
    announce();
    return true;
}

// Takes the body by value on purpose: the bodies are coroutine lambdas whose captures live in the
// closure, so it must last until the last resumption. Here it lives in this coroutine's own frame.
Task<void> RemoteFileBrowser::runOperation(std::weak_ptr<RemoteFileBrowser> weak, std::uint64_t generation, Body body) {
    std::exception_ptr error;
    try {
        co_await body(weak);
    } catch (...) {
        // Kept for later, since co_await is not allowed inside a catch handler.
        error = std::current_exception();
    }
    const bool cancelled = co_await isCancelled();
    auto self = weak.lock();
    // A cancelled or replaced operation leaves the state untouched, because cancelOperation or
    // start has already set it anew. Its error is dropped as well.
    if (!self || cancelled || self->operationGeneration_ != generation) co_return;
    if (error) self->showError(error);
    // Cleared before operationEnded, which may start a reveal. Done afterwards, this would wipe
    // the state of that new operation.
    self->activity_.reset();
    self->loadingFolder_.reset();
    self->operation_.reset();
    self->operationIsListing_ = false;
    self->operationEnded();
    self->announce();
}

void RemoteFileBrowser::cancelOperation() {
    if (!operation_) return;
    // Raised before cancelling, so that even a body which ends during cancel() finds itself
    // outdated.
    ++operationGeneration_;
    operation_->cancel();
    operation_.reset();
    activity_.reset();
    loadingFolder_.reset();
    operationIsListing_ = false;
    announce();
    // A place asked for during a cancelled transfer is shown now, not when some later listing ends.
    operationEnded();
}

void RemoteFileBrowser::operationEnded() {
    if (!pendingLink_) return;
    // Taken out and cleared before the reveal, since the reveal's own end comes back here. Moving
    // from an optional leaves it engaged, hence the separate reset. A link whose grant no longer
    // has a root is dropped.
    auto link = std::move(*pendingLink_);
    pendingLink_.reset();
    if (rooted(link.grant)) reveal(std::move(link));
}

void RemoteFileBrowser::showError(std::exception_ptr error) {
    if (isCancellation(error)) return;
    setMessage(describe(error));
}

void RemoteFileBrowser::setMessage(std::optional<std::string> text) {
    // The message is kept while the browser is hidden and shown once it is selected; setSelected
    // passes it in again for exactly that.
    message_ = std::move(text);
    shownMessage_ = selected_ ? message_ : std::nullopt;
    announce();
}

void RemoteFileBrowser::setSelected(bool selected) {
    selected_ = selected;
    setMessage(message_);
    updatePanels();
}

void RemoteFileBrowser::updatePanels() {
    // Presented only while the host shows the browser: withdrawn when it shows something else, and
    // presented again when it shows the browser again.
    const auto preview = selected_ ? previewCopy_ : nullptr;
    // Compared with the copy last shown, so the panel is called on a change only. A null copy
    // tells it to close.
    if (preview != shownPreview_) {
        shownPreview_ = preview;
        if (panels.preview) panels.preview(preview);
    }
    // No value means no save is being asked about. Otherwise the state goes from waiting to shown,
    // and between shown and withdrawn as the host hides and shows the browser.
    if (!savePanel_) return;
    if (!selected_) {
        // A question still waiting stays so while the browser is hidden and is put when the
        // browser is next selected.
        if (*savePanel_ != SavePanel::shown) return;
        savePanel_ = SavePanel::withdrawn;
        if (panels.presentSave) panels.presentSave(false);
    } else if (*savePanel_ == SavePanel::withdrawn) {
        savePanel_ = SavePanel::shown;
        if (panels.presentSave) panels.presentSave(true);
    } else if (*savePanel_ == SavePanel::waiting) {
        // Set before asking, because askWhereToSave clears the state at once when there is no
        // panel to ask with, and setting it afterwards would undo that.
        savePanel_ = SavePanel::shown;
        askWhereToSave();
    }
}

void RemoteFileBrowser::askWhereToSave() {
    auto copy = downloaded_;
    // Without a copy or a save panel this counts as a declined save: passing no destination lets
    // saveDownloaded drop the copy and end the export.
    if (!copy || !panels.save) {
        savePanel_.reset();
        return saveDownloaded(std::move(copy), std::nullopt, savedFrom_);
    }
    std::weak_ptr<RemoteFileBrowser> back = weak_from_this();
    // The entry's own name, as the copy holds it.
    panels.save(copy->url().filename().string(), [back, copy](std::optional<fs::path> destination) {
        auto self = back.lock();
        // An answer that belongs to another download, or to one already dropped, is ignored.
        if (!self || self->downloaded_ != copy) return;
        self->savePanel_.reset();
        self->saveDownloaded(copy, std::move(destination), self->savedFrom_);
    });
}

Task<std::vector<FileTransferEntry>> RemoteFileBrowser::fetchListing(std::weak_ptr<RemoteFileBrowser> weak,
                                                                     SharedFolderKey folder) {
    std::weak_ptr<FileViewer> files;
    // The browser is locked only to reach the viewer and released again before the wait, so a slow
    // peer does not keep it alive.
    if (auto self = weak.lock()) files = self->files_;
    co_await FileViewer::waitForTurn(files, browserTurnLimit);
    auto listing = FileViewer::list(files, folder.path, folder.grant);
    auto entries = co_await std::move(listing);
    sortEntries(entries);
    if (co_await isCancelled()) throw CancellationError();
    auto self = weak.lock();
    // The grant may have been withdrawn during the wait. Thrown as a cancellation, this ends the
    // operation without a message.
    if (!self || !self->rooted(folder.grant)) throw CancellationError();
    co_return std::move(entries);
}

// Returns false when the grant has no root or a transfer is running. The listing is stored before
// then runs, so the callback can move to the folder and build its rows; if fetching fails the
// callback is not called and the browser stays where it was.
bool RemoteFileBrowser::load(SharedFolderKey folder,
                             std::function<void(RemoteFileBrowser&, const SharedFolderKey&)> then) {
    if (!rooted(folder.grant)) return false;
    auto body = [folder, then](std::weak_ptr<RemoteFileBrowser> weak) -> Task<void> {
        auto fetching = fetchListing(weak, folder);
        auto entries = co_await std::move(fetching);
        auto self = weak.lock();
        if (!self) co_return;
        self->listings_[folder] = std::move(entries);
        self->listingsChanged();
        then(*self, folder);
    };
    return start(true, folder, std::nullopt, std::move(body));
}

void RemoteFileBrowser::enterFolder(const SharedFolderKey& folder) {
    location_ = folder;
    selection_.reset();
    // Expanded folders are trimmed first, as the listings kept below depend on them. Entering a/b
    // with a/b/c and a/d expanded keeps a/b/c, and with it the listings of a/b and a/b/c; a/d and
    // the listing of a are dropped.
    std::erase_if(expanded_, [&](const auto& key) { return !key.isInside(folder); });
    std::erase_if(listings_, [&](const auto& entry) { return entry.first != folder && !expanded_.contains(entry.first); });
    listingsChanged();
}

void RemoteFileBrowser::listingsChanged() {
    ++listingsRevision_;
    updateRows();
}

void RemoteFileBrowser::resetForGrant() {
    // A place asked for before the new permission goes with the old one: not revealed by the cancel.
    pendingLink_.reset();
    // Comes before the state is emptied, so that an operation for the old grant can no longer
    // write into it. A finished download waiting to be saved is left alone, as its file is already
    // here.
    cancelOperation();
    // Without a target, the answer of a file chooser still open for the old grant starts nothing.
    uploadTarget_.reset();
    importing_ = false;
    listings_.clear();
    closePreview();
    location_.reset();
    expanded_.clear();
    selection_.reset();
    listingsChanged();
    // The opening place stays in inputs_, so it is preferred again at each reset for as long as
    // its grant has a root.
    if (inputs_.opening && rooted(inputs_.opening->grant)) {
        auto opening = *inputs_.opening;
        reveal(std::move(opening));
        return;
    }
    if (auto only = defaultFolder()) load(*only, [](RemoteFileBrowser& b, const SharedFolderKey& f) { b.enterFolder(f); });
    announce();
}

void RemoteFileBrowser::open(SharedFolderLocation location) {
    // Remembered even when the grant has no root yet: resetForGrant goes there once the permission
    // arrives.
    inputs_.opening = location;
    if (!rooted(location.grant)) return;
    if (isTransferring()) {
        // The transfer is not interrupted; the place is shown when it ends. A later link replaces
        // an earlier one still waiting.
        pendingLink_ = std::move(location);
        return;
    }
    reveal(std::move(location));
}

void RemoteFileBrowser::disappeared(bool keep) {
    // Unless asked to keep it, a transfer is stopped here just as a listing is.
    if (!keep) cancelOperation();
}

// --- rows -------------------------------------------------------------------------------------------

void RemoteFileBrowser::rowsOf(const SharedFolderKey& folder, int depth, std::vector<FileBrowserRow>& out) const {
    // A folder without a listing adds no rows. Otherwise its rows are appended depth first: with a
    // expanded and holding x, beside b, the result is a at depth 0, x at 1, b at 0.
    auto it = listings_.find(folder);
    if (it == listings_.end()) return;
    std::vector<FileBrowserRow> rows;
    rows.reserve(it->second.size());
    for (const auto& e : it->second) rows.push_back(FileBrowserRow::make(folder, e, depth));
    // The kind's text is the content type's description: looked up once per row, not per comparison.
    if (std::any_of(sortOrder_.begin(), sortOrder_.end(),
                    [](const auto& c) { return c.column == SortComparator::Column::kind; }))
        for (auto& row : rows) row.kindKey = standardSortKey(fileKindText(row.entry));
    // Stable, so rows equal in all respects keep the order sortEntries gave the listing.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const auto& a, const auto& b) { return rowPrecedes(a, b, sortOrder_); });
    const bool outline = layout() == MacFileBrowserLayout::outline;
    for (auto& row : rows) {
        // The key is taken before the row is moved into out, as it is built from the row's folder
        // and name.
        const auto child = row.entry.isDirectory && outline ? std::optional(row.childKey()) : std::nullopt;
        out.push_back(std::move(row));
        if (child && expanded_.contains(*child)) rowsOf(*child, depth + 1, out);
    }
}

void RemoteFileBrowser::updateRows() {
    std::vector<FileBrowserRow> rows;
    if (location_) rowsOf(*location_, 0, rows);
    // Rows are replaced whole; without a location they become empty, and the revision grows either
    // way.
    rows_ = std::move(rows);
    ++rowsRevision_;
    announce();
}

void RemoteFileBrowser::setLayout(MacFileBrowserLayout layout) {
    if (layout == this->layout()) return;
    // Stored, the change rebuilds the rows of this browser and of every other.
    defaults_->set(fileBrowserLayoutKey, std::string(layout == MacFileBrowserLayout::outline ? "outline" : "list"));
}

void RemoteFileBrowser::setSortOrder(SortOrder order) {
    if (order == sortOrder_) return;
    sortOrder_ = std::move(order);
    updateRows();
}

void RemoteFileBrowser::select(std::optional<std::vector<std::string>> id) {
    // Expects the form of FileBrowserRow::id and does not check that such a row exists.
    selection_ = std::move(id);
    announce();
}

// --- navigation -------------------------------------------------------------------------------------

void RemoteFileBrowser::openRoot(const Uuid& grant) {
    // The location changes only when the listing has arrived, so a failure leaves the present
    // folder on show.
    load({grant, {}}, [](RemoteFileBrowser& b, const SharedFolderKey& f) { b.enterFolder(f); });
}

void RemoteFileBrowser::openFolder(const FileBrowserRow& row) {
    if (!row.entry.isDirectory) return;
    load(row.childKey(), [](RemoteFileBrowser& b, const SharedFolderKey& f) { b.enterFolder(f); });
}

void RemoteFileBrowser::activate(const FileBrowserRow& row) {
    // A previewable file is fetched to be looked at, any other to be saved. Folders expand in
    // place in the outline and are entered in the list.
    if (!row.entry.isDirectory) return fetch(row, isPreviewable(row.entry));
    if (layout() == MacFileBrowserLayout::outline) return toggle(row);
    openFolder(row);
}

void RemoteFileBrowser::toggle(const FileBrowserRow& row) {
    if (!row.entry.isDirectory) return;
    const auto child = row.childKey();
    // Collapsing keeps the listing, so opening the folder again needs no request. Folders expanded
    // further down stay in expanded_ too and reappear with it.
    if (expanded_.erase(child)) return updateRows();
    if (listings_.contains(child)) {
        expanded_.insert(child);
        return updateRows();
    }
    // Expanded only once the listing is here, so no folder stands open without its content.
    load(child, [](RemoteFileBrowser& b, const SharedFolderKey& f) {
        b.expanded_.insert(f);
        b.updateRows();
    });
}

void RemoteFileBrowser::goUp() {
    if (!location_) return;
    if (!location_->path.empty()) {
        auto parent = *location_;
        parent.path.pop_back();
        load(parent, [](RemoteFileBrowser& b, const SharedFolderKey& f) { b.enterFolder(f); });
        return;
    }
    // With a single root there is no choice to go back to, so its top is the end.
    if (roots().size() < 2) return;
    // A listing still on its way would set the location when it arrived and pull the browser back
    // into a folder. A transfer goes on.
    if (operation_ && operationIsListing_) cancelOperation();
    location_.reset();
    selection_.reset();
    updateRows();
}

void RemoteFileBrowser::navigate(std::size_t components) {
    if (!location_) return;
    // The count is the number of path components to keep, capped at the path's length. In a/b/c, 1
    // leads to a, 0 to the root, and 9 loads a/b/c again.
    SharedFolderKey key{location_->grant,
                        {location_->path.begin(),
                         location_->path.begin() + std::ptrdiff_t(std::min(components, location_->path.size()))}};
    load(key, [](RemoteFileBrowser& b, const SharedFolderKey& f) { b.enterFolder(f); });
}

void RemoteFileBrowser::reveal(SharedFolderLocation place) {
    // The folder reported as loading is only an assumption, the place's parent; which folder is
    // really shown and what is selected is known once the peer has resolved the place.
    SharedFolderKey loading{place.grant, place.path};
    if (!loading.path.empty()) loading.path.pop_back();
    auto body = [place](std::weak_ptr<RemoteFileBrowser> weak) -> Task<void> {
        std::weak_ptr<FileViewer> files;
        if (auto self = weak.lock()) files = self->files_;
        co_await FileViewer::waitForTurn(files, browserTurnLimit);
        auto resolving = FileViewer::resolve(files, place);
        auto resolved = co_await std::move(resolving);
        sortEntries(resolved.entries);
        if (co_await isCancelled()) throw CancellationError();
        auto self = weak.lock();
        if (!self || !self->rooted(place.grant)) throw CancellationError();
        const SharedFolderKey folder{place.grant, resolved.folder};
        self->location_ = folder;
        self->expanded_.clear();
        self->selection_.reset();
        // The same form as FileBrowserRow::id, the folder's path and then the name, so that the
        // view finds the row.
        if (resolved.selection) {
            auto id = resolved.folder;
            id.push_back(*resolved.selection);
            self->selection_ = std::move(id);
        }
        self->listings_[folder] = std::move(resolved.entries);
        self->listingsChanged();
    };
    start(true, loading, std::nullopt, std::move(body));
}

void RemoteFileBrowser::refresh() {
    if (!location_) return;
    const SharedFolderKey current = *location_;
    std::vector<SharedFolderKey> below;
    if (layout() == MacFileBrowserLayout::outline)
        for (const auto& key : expanded_)
            if (key.isInside(current)) below.push_back(key);
    // Shallow folders first, because a folder is listed again only after its parent has been: a,
    // then a/b, then a/b/c.
    std::stable_sort(below.begin(), below.end(),
                     [](const auto& a, const auto& b) { return a.path.size() < b.path.size(); });
    auto body = [current, below](std::weak_ptr<RemoteFileBrowser> weak) -> Task<void> {
        auto fetching = fetchListing(weak, current);
        auto entries = co_await std::move(fetching);
        {
            // The scope releases the strong reference before the next wait, so the browser can be
            // destroyed in the meantime.
            auto self = weak.lock();
            if (!self) co_return;
            self->listings_[current] = std::move(entries);
            self->listingsChanged();
        }
        std::set<SharedFolderKey> reloaded;
        for (const auto& folder : below) {
            bool present = false;
            {
                auto self = weak.lock();
                if (!self) co_return;
                SharedFolderKey parent = folder;
                parent.path.pop_back();
                // Only a parent listed again now: a stale listing of a folder that went away would send
                // the refresh after a folder inside it.
                auto it = parent == current || reloaded.contains(parent) ? self->listings_.find(parent)
                                                                          : self->listings_.end();
                // The name must still belong to a folder; a file that has taken its place does not
                // count.
                present = it != self->listings_.end() &&
                          std::any_of(it->second.begin(), it->second.end(), [&](const auto& e) {
                              return e.isDirectory && e.name == folder.path.back();
                          });
            }
            // A skipped folder is not added to reloaded, so the expanded folders inside it are
            // skipped as well.
            if (!present) continue;
            auto inner = fetchListing(weak, folder);
            auto listed = co_await std::move(inner);
            auto self = weak.lock();
            if (!self) co_return;
            self->listings_[folder] = std::move(listed);
            self->listingsChanged();
            reloaded.insert(folder);
        }
        auto self = weak.lock();
        if (!self) co_return;
        // An expanded folder that went away on the peer is collapsed and forgotten.
        std::erase_if(self->expanded_, [&](const auto& k) { return k.isInside(current) && !reloaded.contains(k); });
        // In the list layout nothing below was reloaded, so this drops the listings of all folders
        // inside the current one, and they are fetched anew when entered.
        std::erase_if(self->listings_, [&](const auto& entry) {
            return entry.first.isInside(current) && !reloaded.contains(entry.first);
        });
        self->listingsChanged();
    };
    start(true, current, std::nullopt, std::move(body));
}

// --- transfers --------------------------------------------------------------------------------------

bool RemoteFileBrowser::canUpload() const {
    // A running listing does not prevent an upload, since listings set no activity text; transfers
    // do. importing_ covers the time a file chooser is open, exporting_ the time until a download
    // has been saved or declined.
    return selected_ && location_ && access() == FileTransferAccess::readWrite && !activity_ && !importing_ &&
           !exporting_;
}

bool RemoteFileBrowser::dropFiles(const std::vector<std::string>& uris) {
    if (!canUpload() || uris.empty()) return false;
    std::vector<fs::path> files;
    for (const auto& uri : uris) {
        char* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        // A URI without a local path refuses the whole drop.
        if (!path) return false;
        files.emplace_back(path);
        g_free(path);
    }
    startUpload(std::move(files), *location_);
    return true;
}

void RemoteFileBrowser::chooseUploads() {
    if (!location_ || !panels.open || !canUpload()) return;
    // The folder is fixed when the chooser opens. Its answer counts only if that folder is still
    // the one shown and its grant still has a root, so files do not land in a place the user has
    // left.
    uploadTarget_ = location_;
    importing_ = true;
    std::weak_ptr<RemoteFileBrowser> weak = weak_from_this();
    panels.open(inputs_.allowsMultipleUploads, [weak](std::vector<fs::path> chosen) {
        auto self = weak.lock();
        if (!self) return;
        self->importing_ = false;
        auto target = std::move(self->uploadTarget_);
        self->uploadTarget_.reset();
        if (!target || target != self->location_ || !self->rooted(target->grant)) return;
        self->startUpload(std::move(chosen), *target);
    });
}

void RemoteFileBrowser::uploadProgress(std::size_t position, const std::string& name, std::size_t count) {
    const std::string text = localizedFormat("files.uploading", {name});
    // Positions start at zero: position 0 of 3 files is shown as (1/3). A single file gets no
    // counter.
    activity_ = count == 1 ? text : "(" + std::to_string(position + 1) + "/" + std::to_string(count) + ") " + text;
    announce();
}

void RemoteFileBrowser::startUpload(std::vector<fs::path> files, SharedFolderKey folder) {
    if (files.empty()) return;
    // Shown from the start, while the upload still waits for its turn with the viewer.
    const std::string first = localizedFormat("files.uploading", {files.front().filename().string()});
    auto body = [files, folder](std::weak_ptr<RemoteFileBrowser> weak) -> Task<void> {
        std::weak_ptr<FileViewer> viewer;
        if (auto self = weak.lock()) viewer = self->files_;
        co_await FileViewer::waitForTurn(viewer, browserTurnLimit);
        std::vector<std::string> failures;
        // Throwing from here ends the whole batch: once the browser, the root or the write access
        // is gone, the remaining files could not be sent either.
        auto stillShared = [weak, folder] {
            auto self = weak.lock();
            if (!self || !self->rooted(folder.grant) || self->access() != FileTransferAccess::readWrite)
                throw FileTransferError(FileTransferFailure::unavailable);
        };
        for (std::size_t n = 0; n < files.size(); ++n) {
            if (co_await isCancelled()) throw CancellationError();
            stillShared();
            const std::string name = files[n].filename().string();
            if (auto self = weak.lock()) self->uploadProgress(n, name, files.size());
            std::exception_ptr error;
            // The error is held per file, so one that cannot be read or sent does not stop the
            // ones after it.
            try {
                // The file is copied first and sent from the copy, so later changes to the
                // original do not reach the upload.
                std::shared_ptr<TransferFileCopy> copy = TransferFileCopy::create(name);
                auto copying = TransferFileCopy::copyFrom(copy, files[n]);
                co_await std::move(copying);
                auto path = folder.path;
                path.push_back(name);
                auto sending = FileViewer::uploadFile(viewer, copy->url().string(), path, folder.grant);
                co_await std::move(sending);
            } catch (...) {
                error = std::current_exception();
            }
            // Asked before the error is looked at: a cancelled upload may end in some error, which
            // must not be listed as a failure of the file.
            if (co_await isCancelled()) throw CancellationError();
            if (error) {
                // If the sharing itself has ended, this throws one message for the batch instead
                // of a failure line per file.
                stillShared();
                failures.push_back(shownFileName(name) + " \u2014 " + describe(error));
                continue;
            }
            // Listed again after each file sent, so the finished ones appear while the rest are
            // still on their way.
            auto reloading = fetchListing(weak, folder);
            auto entries = co_await std::move(reloading);
            if (auto self = weak.lock()) {
                self->listings_[folder] = std::move(entries);
                self->listingsChanged();
            }
        }
        if (failures.empty()) co_return;
        std::string joined;
        // One line per failed file, with a line break only between them.
        for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
        if (auto self = weak.lock()) self->setMessage(joined);
    };
    start(false, std::nullopt, first, std::move(body));
}

void RemoteFileBrowser::fetch(const FileBrowserRow& row, bool preview) {
    if (row.entry.isDirectory) return;
    auto path = row.folder.path;
    path.push_back(row.entry.name);
    const Uuid grant = row.folder.grant;
    const std::string name = row.entry.name;
    // Where the file came from, for the mark of the file saved, which may be made after the connection went.
    const auto from = FileViewer::receivedOrigin(files_, rootName(grant).value_or(""), path);
    auto body = [path, grant, name, from, preview](std::weak_ptr<RemoteFileBrowser> weak) -> Task<void> {
        std::shared_ptr<TransferFileCopy> copy = TransferFileCopy::create(name);
        std::weak_ptr<FileViewer> viewer;
        if (auto self = weak.lock()) viewer = self->files_;
        co_await FileViewer::waitForTurn(viewer, browserTurnLimit);
        // The listing's size may be out of date by now, so the preview limit is passed to the
        // download too. A file to be saved has no limit.
        auto limit = preview ? std::optional<std::int64_t>(maximumPreviewBytes) : std::nullopt;
        auto downloading = FileViewer::download(viewer, path, grant, copy->url().string(), limit);
        co_await std::move(downloading);
        if (co_await isCancelled()) throw CancellationError();
        auto self = weak.lock();
        if (!self || !self->rooted(grant)) throw CancellationError();
        if (preview) {
            self->previewCopy_ = copy;
            self->updatePanels();
            co_return;
        }
        self->downloaded_ = copy;
        self->savedFrom_ = from;
        // Set before updatePanels, which may ask and finish at once. While the browser is hidden
        // the question stays waiting.
        self->exporting_ = true;
        self->savePanel_ = SavePanel::waiting;
        self->updatePanels();
    };
    start(false, std::nullopt, localizedFormat("files.downloading", {name}), std::move(body));
}

void RemoteFileBrowser::saveDownloaded(std::shared_ptr<TransferFileCopy> copy, std::optional<fs::path> destination,
                                       const FileViewer::ReceivedOrigin& from) {
    // No destination means the save was declined or could not be asked: the copy is dropped and
    // uploads are possible again.
    if (!destination) {
        exporting_ = false;
        downloaded_.reset();
        return announce();
    }
    // The saved file is marked as any received file is, by the peer's check as it is now: always once the
    // connection has gone.
    std::optional<FileViewer::ReceivedOrigin> mark;
    if (FileViewer::marksReceivedFiles(files_)) mark = from;
    // A copy of hundreds of megabytes: the window keeps answering while it is written. The browser stays
    // busy exporting until it is done.
    saving_ = spawn(saveOffTheMainThread(weak_from_this(), std::move(copy), std::move(*destination), std::move(mark)));
}

Task<void> RemoteFileBrowser::saveOffTheMainThread(std::weak_ptr<RemoteFileBrowser> weak,
                                                   std::shared_ptr<TransferFileCopy> copy, fs::path destination,
                                                   std::optional<FileViewer::ReceivedOrigin> mark) {
    // Static, so all browsers share one queue for their saves.
    static SerialQueue queue("dev.quenmor.vexa.files.save");
    std::exception_ptr failure;
    try {
        const fs::path source = copy->url();
        // Captures values only, so the work does not depend on the browser still existing. The
        // mark is set after the rename, on the file under its final name, and not at all if saving
        // failed.
        auto save = [source, destination, mark] {
            saveInPlace(source, destination);
            if (mark) markReceivedPath(destination.string(), mark->origin, mark->referrer);
        };
        // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
        auto saving = queue.run(std::move(save));
        co_await std::move(saving);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // The download's copy goes now: the finished task may be kept a while by its handle.
    copy.reset();
    // The file has been written whether or not the browser is still there; only its state needs
    // it.
    auto self = weak.lock();
    if (!self) co_return;
    // Ends the busy state before an error is shown, so a failed save does not block later
    // transfers.
    self->exporting_ = false;
    self->downloaded_.reset();
    if (failure) self->showError(failure);
    self->announce();
}

void RemoteFileBrowser::closePreview() {
    // Dropping the copy makes updatePanels see a change if one was on show, and it then tells the
    // panel to close.
    previewCopy_.reset();
    updatePanels();
}

}  // namespace vexa::files
