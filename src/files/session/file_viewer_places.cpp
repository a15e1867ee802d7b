// The viewer's ways into the host's folders from outside the browser: the host's presentations, the
// places of host paths shown in a terminal, offered files and pasted terminal images.
#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "files/host/shared_folder_grant.h"
#include "files/protocol/file_names.h"
#include "files/session/file_frames.h"
#include "files/session/file_viewer.h"
#include "files/session/presentation_request.h"
#include "session/terminal_sharing.h"

namespace vexa::files {

using SK = FileTransferResponse::Kind;

namespace {

[[noreturn]] void fail(FileTransferFailure which) { throw FileTransferError(which); }

// Brings a name to decomposed Unicode (NFD), so that an é stored as one character and an e
// followed by a combining accent compare equal. GLib returns null for bytes that are not valid
// UTF-8; such a name comes back unchanged and so can match by its own bytes alone.
std::string canonicalForm(const std::string& text) {
    char* normal = g_utf8_normalize(text.data(), gssize(text.size()), G_NORMALIZE_NFD);
    if (!normal) return text;
    std::string out(normal);
    g_free(normal);
    return out;
}

// The listed entry the last component names: its own bytes first, else one canonically equal spelling.
const FileTransferEntry* namedEntry(const std::vector<FileTransferEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    // Exact bytes have failed, so spellings are compared in canonical form. Two entries may differ
    // in bytes and still be canonically equal; a second match gives null, since picking either
    // could open the wrong file.
    const FileTransferEntry* found = nullptr;
    const std::string wanted = canonicalForm(name);
    for (const auto& e : entries)
        if (canonicalForm(e.name) == wanted) {
            if (found) return nullptr;
            found = &e;
        }
    return found;
}

}  // namespace

// --- presentations ----------------------------------------------------------------------------------

void FileViewer::takePresent(const frames::Present& frame) {
    // Content that does not decode is dropped without an answer, because no request exists yet to
    // report through. From then on a refusal is reported: unavailable if the session or content
    // rules it out, declined if the stored policy is deny.
    auto m = model();
    if (!m || !isPairedViewer()) return;
    PeerPresentation content;
    try {
        content = PeerPresentation::decode(frame.content);
    } catch (const FileTransferDecodingError&) {
        return;
    }
    auto request = std::make_shared<PeerPresentationRequest>();
    request->id = frame.id;
    request->content = std::move(content);
    request->model = m;
    request->connection = m->connectedAt();
    request->reportsResult = true;
    if (!isPresentationAllowed(request->content, *m)) {
        request->reportResult(PeerPresentationState::unavailable);
        return;
    }
    if (presentationPolicy(request->content, *m) == PeerPresentationPolicy::deny) {
        request->reportResult(PeerPresentationState::declined);
        return;
    }
    // The map holds weak pointers, so entries whose request has died stay until this sweep.
    std::erase_if(viewerPresentations_, [](const auto& entry) { return entry.second.expired(); });
    // Registered before the post, because isShown and takeCancelPresentation find a request
    // through this map, and an observer may need either while it is being notified.
    viewerPresentations_[request->id] = request;
    // The local strong reference to the model goes before observers run; the request locks its own
    // weak one when needed.
    m.reset();
    postPeerPresentationRequest(request);
    // Read as soon as the post returns, so an observer that takes the request must set claimed
    // during delivery and keep a strong reference. Otherwise the request is withdrawn and reported
    // unavailable.
    if (request->claimed) return;
    // The id is looked up again and the pointer compared: observers may have changed the map, and
    // a newer request under the same id must keep its entry.
    if (auto it = viewerPresentations_.find(request->id);
        it != viewerPresentations_.end() && it->second.lock() == request)
        viewerPresentations_.erase(it);
    request->reportResult(PeerPresentationState::unavailable);
}

void FileViewer::takeCancelPresentation(const frames::CancelPresentation& frame) {
    if (!isPairedViewer()) return;
    auto it = viewerPresentations_.find(frame.id);
    if (it == viewerPresentations_.end()) return;
    // Cancelling only sets the flag. The entry stays until it expires and is swept, or until
    // endPresentations clears the map.
    if (auto request = it->second.lock()) request->cancelled.set(true);
}

// Compares the object as well as the id: once a second request arrives under the same id, the
// first no longer counts as shown.
bool FileViewer::isShown(const PeerPresentationRequest& request) const {
    auto it = viewerPresentations_.find(request.id);
    if (it == viewerPresentations_.end()) return false;
    auto held = it->second.lock();
    return held.get() == &request;
}

void FileViewer::endPresentations() {
    // The map is emptied before any flag is set, so code reacting to a cancellation finds no
    // request shown and can change the map without disturbing this loop.
    auto shown = std::move(viewerPresentations_);
    viewerPresentations_.clear();
    previewDownload_.reset();
    for (auto& [id, weak] : shown)
        if (auto request = weak.lock()) request->cancelled.set(true);
}

// --- locations --------------------------------------------------------------------------------------

bool FileViewer::root(const Uuid& wanted) const {
    const auto& roots = sharedFolders.get();
    return std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return r.grant == wanted; });
}

// One shared folder may be known under several terminal paths, so a path can give several
// locations, one for each that contains it. The remainder is empty when the path is the folder
// itself.
std::vector<SharedFolderLocation> FileViewer::locations(const SharedFileRoot& root, std::string_view path) const {
    std::vector<SharedFolderLocation> out;
    if (!root.terminalPaths) return out;
    for (const auto& terminalPath : *root.terminalPaths)
        if (auto rest = relativePathComponents(path, terminalPath))
            out.push_back(SharedFolderLocation{root.grant, std::move(*rest)});
    return out;
}

// Finds the innermost shared folder holding a terminal path by taking the shortest remainder. With
// /srv and /srv/app shared, /srv/app/x.c leaves app/x.c (two components) and x.c (one), so the
// second wins. On a tie the first found stays.
std::optional<SharedFolderLocation> FileViewer::location(std::string_view path) const {
    auto m = model();
    if (!m || !isPairedViewer() || access.get() == FileTransferAccess::off ||
        !m->terminalGrant().viewerTerminalAllowed().get())
        return std::nullopt;
    std::string expanded(path);
    // Only a leading "~/" is expanded; "~" alone or "~name" goes on as it stands.
    if (path.starts_with("~/")) {
        if (!terminalHome.get()) return std::nullopt;
        std::string home = *terminalHome.get();
        // The rest keeps its slash, so a home of "/" would turn "~/x" into "//x"; emptied, it
        // gives "/x".
        if (home == "/") home.clear();
        expanded = home + std::string(path.substr(1));
    }
    std::optional<SharedFolderLocation> best;
    for (const auto& root : sharedFolders.get())
        for (auto& candidate : locations(root, expanded))
            if (!best || candidate.path.size() < best->path.size()) best = std::move(candidate);
    return best;
}

// Lists the parent first, since its entry tells whether the last component is a file or a folder.
// For a/b it lists a: a file b gives folder a with b selected, while a folder b is listed in turn.
// The viewer is held weakly, and the grant is checked again after each wait because sharing may
// end meanwhile.
Task<ResolvedLocation> FileViewer::resolve(std::weak_ptr<FileViewer> weak, SharedFolderLocation place) {
    const Uuid grant = place.grant;
    auto rooted = [weak, grant] {
        auto self = weak.lock();
        return self && self->root(grant);
    };
    if (!rooted()) throw CancellationError();
    std::vector<std::string> parent = place.path;
    if (!parent.empty()) parent.pop_back();
    auto listing = list(weak, parent, grant);
    auto entries = co_await std::move(listing);
    if (!rooted()) throw CancellationError();
    ResolvedLocation result;
    // An empty path means the shared folder itself, which the first listing has already read.
    if (place.path.empty()) {
        result.entries = std::move(entries);
        co_return std::move(result);
    }
    const auto* entry = namedEntry(entries, place.path.back());
    if (!entry) fail(FileTransferFailure::linkUnavailable);
    if (!entry->isDirectory) {
        result.folder = parent;
        // The name is copied before the entries are moved, because entry points into that vector.
        result.selection = entry->name;
        result.entries = std::move(entries);
        co_return std::move(result);
    }
    std::vector<std::string> folder = parent;
    // The host's own spelling is used from here, which may differ in bytes from the one asked for.
    folder.push_back(entry->name);
    auto inner = list(weak, folder, grant);
    auto inside = co_await std::move(inner);
    if (!rooted()) throw CancellationError();
    result.folder = std::move(folder);
    result.entries = std::move(inside);
    co_return std::move(result);
}

// --- offered files and terminal images --------------------------------------------------------------

Task<void> FileViewer::downloadPresentation(std::weak_ptr<FileViewer> weak,
                                            std::shared_ptr<PeerPresentationRequest> request,
                                            std::string destination) {
    const auto* offered = std::get_if<PeerPresentation::OfferedFile>(&request->content.value);
    if (!offered) fail(FileTransferFailure::invalidResponse);
    const std::string name = offered->name;
    const std::int64_t size = offered->size;
    // The clock is kept by itself, so the wait below can measure time without keeping the viewer
    // alive.
    std::shared_ptr<Clock> clock;
    if (auto self = weak.lock()) clock = clockOf(self->model_);
    else throw CancellationError();
    const Duration deadline = clock->continuousNow() + presentedFileTurnLimit;
    // Polls until neither an operation nor another offered file is running. The strong reference
    // ends with the inner block, before the sleep, so a closed viewer can go and the next turn
    // ends in cancellation.
    for (;;) {
        {
            auto self = weak.lock();
            if (!self) throw CancellationError();
            if (!self->operation_ && !self->previewDownload_) break;
        }
        if (clock->continuousNow() >= deadline) fail(FileTransferFailure::busy);
        co_await sleepFor(*clock, turnPollInterval);
    }
    {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        // The request may have been cancelled or replaced during the wait. Nothing suspends
        // between leaving the loop and setting previewDownload_, so the turn found free is still
        // free when taken.
        if (!self->isShown(*request) || !request->isAvailable()) fail(FileTransferFailure::unavailable);
        self->previewDownload_ = request->id;
    }
    std::exception_ptr error;
    try {
        // The request's id stands where a shared folder's grant is otherwise passed, and the path
        // is the single offered name.
        auto fetch = download(weak, {name}, request->id, destination, size);
        co_await std::move(fetch);
        std::error_code readError;
        const auto got = std::filesystem::file_size(destination, readError);
        if (readError) throw std::filesystem::filesystem_error("offered file", destination, readError);
        // The offer stated an exact size, so a shorter file is refused as well.
        if (std::int64_t(got) != size) fail(FileTransferFailure::invalidResponse);
    } catch (...) {
        // Held rather than thrown at once, so that the turn is given back on success and failure
        // alike.
        error = std::current_exception();
    }
    // Cleared only while it still carries this id: endPresentations may have reset it and another
    // download taken the turn.
    if (auto self = weak.lock(); self && self->previewDownload_ == request->id) self->previewDownload_.reset();
    if (error) std::rethrow_exception(error);
}

Task<std::string> FileViewer::uploadTerminalImage(std::weak_ptr<FileViewer> weak, Bytes image) {
    if (std::int64_t(image.size()) > maximumTerminalImageBytes) fail(FileTransferFailure::imageTooLarge);
    // The length is tested first, as the comparison reads as many bytes as the signature has.
    if (image.size() < pngSignature.size() || !std::equal(pngSignature.begin(), pngSignature.end(), image.begin()))
        fail(FileTransferFailure::invalidResponse);
    // The bytes are sent from a descriptor as any upload is; this one lives in memory only.
    const int fd = ::memfd_create("vexa-terminal-image", MFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
    // Owns the descriptor across the awaits below and closes it on every way out.
    SharedFileDescriptor owned(fd);
    // A write may take only part of the bytes, so each pass continues after those already written.
    for (std::size_t done = 0; done < image.size();) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "write");
        done += std::size_t(n);
    }
    // Writing left the offset at the end; a sequential read has to begin at the first byte.
    if (::lseek(fd, 0, SEEK_SET) < 0) throw std::system_error(errno, std::generic_category(), "lseek");
    const auto total = std::int64_t(image.size());
    // Swapping with an empty buffer frees the image now, as the descriptor holds its own copy. The
    // size was taken just before for that reason.
    Bytes().swap(image);
    auto opening = FileTransferRequest::openTerminalImage(total);
    auto sending = sendContents(weak, std::move(opening), total, std::nullopt, fd);
    auto answer = co_await std::move(sending);
    if (answer.kind != SK::savedTerminalImage || !isTerminalImagePath(answer.text))
        fail(FileTransferFailure::invalidResponse);
    co_return std::move(answer.text);
}

}  // namespace vexa::files
