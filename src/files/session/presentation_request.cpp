/*
 * Describes what a host asks its viewer to present (a web page, a file in a shared folder or an
 * offered file) and decides whether it may be. Content arrives as JSON through decode;
 * isPresentationAllowed tests the session and the content, and presentationPolicy looks up the
 * stored choice for the peer's registration. A request joins both in isAvailable, which is asked
 * again after waits because connection and grants can change meanwhile. prepareCopy fetches a file
 * into a TransferFileCopy, whose folder is deleted with its last owner, and reportResult sends the
 * outcome over the connection the request came on.
 */
#include "files/session/presentation_request.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <system_error>

#include "base/app_identity.h"
#include "base/notification_center.h"
#include "base/private_folder.h"
#include "base/serial_queue.h"
#include "files/protocol/file_names.h"
#include "files/protocol/file_transfer_frame.h"
#include "files/session/file_connection.h"
#include "files/session/file_frames.h"
#include "pairing/pairing_identity.h"
#include "session/feature_host.h"

namespace vexa::files {

namespace fs = std::filesystem;
using session::FeatureHost;
using session::Phase;

namespace {

[[noreturn]] void invalid(const std::string& what) { throw FileTransferDecodingError(what); }

// Returns a reference into the object, so the object must outlive its use. A missing key throws
// the decoding error that takePresent catches.
const wire::Json& member(const wire::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) invalid(std::string("missing ") + key);
    return *it;
}

std::string textOf(const wire::Json& value) {
    if (!value.is_string()) invalid("not a string");
    return value.get<std::string>();
}

std::optional<std::string> peerOf(const FeatureHost& model) {
    if (!model.signalingKeys()) return std::nullopt;
    return model.signalingKeys()->peer.fingerprint;
}

// Null when there is no file connection or its viewer has gone; callers must test it.
std::shared_ptr<FileViewer> viewerOf(const FeatureHost& model) {
    auto* connection = FileConnection::of(model);
    return connection ? connection->weakViewer().lock() : nullptr;
}

}  // namespace

// --- content ----------------------------------------------------------------------------------------

wire::Json PeerPresentation::json() const {
    // Writes one object whose single key names the kind, the shape decode expects: a page becomes
    // {"browser": {"_0": "text"}}. A change to a key here has to be made there too.
    return std::visit(
        [](const auto& c) -> wire::Json {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Browser>) {
                return {{"browser", {{"_0", c.text}}}};
            } else if constexpr (std::is_same_v<T, Preview>) {
                return {{"preview", {{"folder", c.folder.string()}, {"path", c.path}}}};
            } else {
                return {{"offeredFile", {{"name", c.name}, {"size", c.size}}}};
            }
        },
        value);
}

// Checks shape and types only; names, lengths and ranges are left to isPresentationAllowed.
// Exactly one of the three kinds must be present, so both {} and an object with browser and
// preview are refused, while unknown keys beside a known one are ignored.
PeerPresentation PeerPresentation::decode(const wire::Json& json) {
    if (!json.is_object()) invalid("not an object");
    const char* names[] = {"browser", "preview", "offeredFile"};
    const char* found = nullptr;
    int count = 0;
    for (const char* n : names)
        if (json.contains(n)) {
            found = n;
            ++count;
        }
    if (count != 1) invalid(invalidKeyCountMessage);
    const auto& body = json.at(found);
    if (!body.is_object()) invalid("not an object");
    const std::string_view kind = found;
    if (kind == "browser") return {Browser{textOf(member(body, "_0"))}};
    if (kind == "preview") {
        auto folder = Uuid::parse(textOf(member(body, "folder")));
        if (!folder) invalid("folder");
        const auto& path = member(body, "path");
        if (!path.is_array()) invalid("path");
        Preview preview{*folder, {}};
        for (const auto& p : path) preview.path.push_back(textOf(p));
        return {std::move(preview)};
    }
    const auto& size = member(body, "size");
    if (!size.is_number_integer()) invalid("size");
    // An unsigned value above the signed range would turn negative when read as int64:
    // 9223372036854775808 would become the lowest negative number. Values written as negative pass
    // here and are refused by isPresentationAllowed.
    if (size.is_number_unsigned() && size.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) invalid("size");
    return {OfferedFile{textOf(member(body, "name")), size.get<std::int64_t>()}};
}

// Gives the address exactly as received, or nothing unless it is http or https with a host and no
// user or password. Other content gives nothing too, which presentationPolicy uses to tell pages
// from files.
std::optional<std::string> PeerPresentation::browserURL() const {
    const auto* page = std::get_if<Browser>(&value);
    if (!page || page->text.size() > maximumPresentationAddressBytes) return std::nullopt;
    GUri* uri = g_uri_parse(page->text.c_str(), GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_NON_DNS), nullptr);
    if (!uri) return std::nullopt;
    std::string scheme = g_uri_get_scheme(uri);
    // Schemes are case-insensitive, so "HTTPS" has to match. The unsigned char parameter matters:
    // tolower is undefined for negative char values.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const char* host = g_uri_get_host(uri);
    // Worked out before the unref, since host points into memory that uri owns.
    const bool web = (scheme == "http" || scheme == "https") && host && *host && !g_uri_get_user(uri) &&
                     !g_uri_get_password(uri);
    g_uri_unref(uri);
    // The parser read a C string and stopped at the first null character, so anything after one
    // was not examined; such a text is refused whole.
    if (!web || page->text.find('\0') != std::string::npos) return std::nullopt;
    return page->text;
}

std::string_view stateName(PeerPresentationState state) {
    switch (state) {
        case PeerPresentationState::requested: return "requested";
        case PeerPresentationState::declined: return "declined";
        case PeerPresentationState::unavailable: return "unavailable";
        case PeerPresentationState::opened: return "opened";
    }
    return "unavailable";
}

// Searches through stateName, so the names stand in one place and both directions agree. An
// unknown name gives nothing.
std::optional<PeerPresentationState> stateNamed(std::string_view name) {
    for (auto s : {PeerPresentationState::requested, PeerPresentationState::declined,
                   PeerPresentationState::unavailable, PeerPresentationState::opened})
        if (stateName(s) == name) return s;
    return std::nullopt;
}

// --- policy -----------------------------------------------------------------------------------------

std::string_view policyName(PeerPresentationPolicy policy) {
    switch (policy) {
        case PeerPresentationPolicy::ask: return "ask";
        case PeerPresentationPolicy::allow: return "allow";
        case PeerPresentationPolicy::deny: return "deny";
    }
    return "ask";
}

// Pages and files have separate choices for each registration. Previews and offered files share
// the ".file" one.
std::string presentationPolicyKey(const Uuid& registration, bool browser) {
    return "presentation." + registration.string() + (browser ? ".browser" : ".file");
}

// A missing or unknown text means ask, so neither can allow or deny by accident.
PeerPresentationPolicy storedPolicy(const UserDefaults& defaults, const std::string& key) {
    const auto text = defaults.string(key);
    if (text == "allow") return PeerPresentationPolicy::allow;
    if (text == "deny") return PeerPresentationPolicy::deny;
    return PeerPresentationPolicy::ask;
}

void storePolicy(UserDefaults& defaults, const std::string& key, PeerPresentationPolicy policy) {
    defaults.set(key, std::string(policyName(policy)));
}

// Tests what must hold whatever the stored policy says: a connected session that is not a guest's,
// a registered peer, and content within its limits. The answer holds for the moment only, as
// phase, tools and shared folders can change.
bool isPresentationAllowed(const PeerPresentation& content, const FeatureHost& model) {
    if (model.sessionPhase() != Phase::connected || !model.isConnectingToPeer().get() || model.isGuestSession())
        return false;
    const auto peer = peerOf(model);
    if (!peer || !model.registeredFingerprints().contains(*peer)) return false;
    return std::visit(
        [&](const auto& c) -> bool {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, PeerPresentation::Browser>) {
                if (!content.browserURL()) return false;
                // The viewer's browser tool must exist and be switched on; without the feature or
                // the tool, pages are refused.
                auto* browser = model.featureFor("browser");
                auto* allowed = browser ? browser->viewerTool() : nullptr;
                return allowed && allowed->get();
            } else if constexpr (std::is_same_v<T, PeerPresentation::Preview>) {
                if (c.path.empty() || c.path.size() > maximumPreviewComponents) return false;
                // Each component must be a valid file name by itself, as the path is sent on as a
                // list of names under the shared folder.
                if (!std::all_of(c.path.begin(), c.path.end(), [](const auto& p) { return isValidFileName(p); }))
                    return false;
                // The folder must still be among those shared now, not merely when the host made
                // its request.
                auto viewer = viewerOf(model);
                return viewer && viewer->root(c.folder);
            } else {
                // The unsigned cast tests both ends at once: a size of -1 becomes
                // 18446744073709551615 and exceeds the maximum. Zero is accepted.
                return isValidFileName(c.name) && std::uint64_t(c.size) <= std::uint64_t(maximumPresentedFileSize);
            }
        },
        content.value);
}

// Without a peer, an identity or a registration there is no key to look a choice up by, and the
// answer is deny rather than ask. Callers test isPresentationAllowed first, since a page with an
// unacceptable address would be looked up as a file here.
PeerPresentationPolicy presentationPolicy(const PeerPresentation& content, const FeatureHost& model) {
    const auto peer = peerOf(model);
    const auto& identity = model.sessionIdentity();
    if (!peer || !identity) return PeerPresentationPolicy::deny;
    const auto registration = identity->registrationID(*peer);
    if (!registration) return PeerPresentationPolicy::deny;
    const auto key = presentationPolicyKey(*registration, content.browserURL().has_value());
    return storedPolicy(model.preferences(), key);
}

// --- copies -----------------------------------------------------------------------------------------

fs::path transferCopiesDirectory() {
    // A relative XDG_CACHE_HOME is ignored, as if unset, and HOME must be absolute too. With
    // HOME=/home/a, no cache variable and an empty bundle identifier, the result is
    // /home/a/.cache/VEXA/copies. The folder is created if needed, so each call may throw.
    fs::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') base = cache;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/') base = fs::path(home) / ".cache";
    else throw fs::filesystem_error("no cache folder", std::make_error_code(std::errc::no_such_file_or_directory));
    const auto folder = base / (bundleIdentifier().empty() ? std::string("VEXA") : bundleIdentifier()) / "copies";
    std::error_code error;
    if (!createPrivateFolders(folder, error)) throw fs::filesystem_error("copies", folder, error);
    return folder;
}

// Removes every folder here that has a UUID for its name, including those of copies still in use,
// so it has to run before the first copy is made. Failing to find or create the folder ends it
// quietly.
void removeLeftoverCopies() {
    std::error_code error;
    fs::path folder;
    try {
        folder = transferCopiesDirectory();
    } catch (const fs::filesystem_error&) {
        return;
    }
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        // Only the folders this app names; a link there is removed, never followed.
        if (Uuid::parse(entry.path().filename().string())) fs::remove_all(entry.path(), error);
    }
}

// Makes the folder but not the file: url() names a path that does not exist until a download or
// copyFrom writes it.
std::unique_ptr<TransferFileCopy> TransferFileCopy::create(const std::string& name) {
    if (!isValidFileName(name)) throw FileTransferError(FileTransferFailure::invalidResponse);
    // A peer's name as it may be shown: control, bidirectional and separator characters would make it look
    // like another; the joiners and selectors of real names stay.
    const std::string shown = shownFileName(name);
    // Tested again because removing characters can leave a name that is no longer valid.
    if (!isValidFileName(shown)) throw FileTransferError(FileTransferFailure::invalidResponse);
    // A random folder for each copy lets two files of the same name exist side by side, each under
    // its own shown name.
    const auto directory = transferCopiesDirectory() / Uuid::random().string();
    // mkdir fails if the folder already exists, so a copy does not take over another's. Mode 0700
    // keeps other users out.
    if (::mkdir(directory.c_str(), 0700) != 0)
        throw fs::filesystem_error("copy", directory, std::error_code(errno, std::generic_category()));
    return std::unique_ptr<TransferFileCopy>(new TransferFileCopy(directory, directory / shown));
}

TransferFileCopy::~TransferFileCopy() {
    // The overload taking an error code is used because an exception leaving a destructor would
    // end the program.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

Task<void> TransferFileCopy::copyFrom(std::shared_ptr<TransferFileCopy> copy, fs::path source) {
    // Static, so all calls share one queue and copies run one after another.
    static SerialQueue queue("dev.quenmor.vexa.files.copy");
    // Shared with the worker, which may still be running after this coroutine has ended by
    // cancellation.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The worker holds the path only: the copy's folder goes with its last owner on the main thread.
    auto work = [target = copy->url(), source, stop]() -> std::optional<std::error_code> {
        auto failed = [] { return std::error_code(errno, std::generic_category()); };
        const auto unsupported = std::error_code(EINVAL, std::generic_category());
        // The kind is known before the open: opening a named pipe waits for a writer, and would hold this
        // queue, and every later copy, for good. Opened without waiting, the file is looked at again.
        struct stat info{};
        // lstat does not follow links, so a symbolic link is not a regular file here and gives
        // EINVAL, as folders and pipes do.
        if (::lstat(source.c_str(), &info) != 0) return failed();
        if (!S_ISREG(info.st_mode)) return unsupported;
        const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return failed();
        if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(in);
            return unsupported;
        }
        // O_EXCL refuses an existing target, so a copy can be filled once; a second attempt fails
        // with EEXIST.
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            // Taken before the close, which may change errno.
            auto error = failed();
            ::close(in);
            return error;
        }
        std::vector<char> buffer(1 << 20);
        std::optional<std::error_code> error;
        for (;;) {
            // Checked once per chunk of 1 MiB (1 << 20 bytes), so a cancelled copy stops before
            // its next read rather than at the end of a large file.
            if (stop->load()) {
                error = std::make_error_code(std::errc::operation_canceled);
                break;
            }
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = failed();
                break;
            }
            if (n == 0) break;
            // A write may be short. If 1048576 bytes were read and 400000 written, the next write
            // starts at 400000 with 648576 left.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buffer.data() + done, std::size_t(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    error = failed();
                    break;
                }
                done += w;
            }
            if (error) break;
        }
        ::close(in);
        // Some file systems report a failed write only at close, so its result counts, but an
        // earlier error is kept as the cause.
        if (::close(out) != 0 && !error) error = failed();
        // What was written stays in the copy's folder, which goes with the copy.
        return error;
    };
    auto running = queue.run(std::move(work));
    std::optional<std::error_code> error;
    try {
        error = co_await std::move(running);
    } catch (const CancellationError&) {
        // The read on the queue ends within its next chunk, its file with it.
        stop->store(true);
        throw;
    }
    if (error) throw fs::filesystem_error("copy", source, *error);
}

// --- the request ------------------------------------------------------------------------------------

bool PeerPresentationRequest::isAvailable() const {
    // The cancelled flag, the connection and the permissions are all read afresh. The connection
    // time is compared because the same model may have reconnected, and a request does not carry
    // over to a later connection. A policy of ask still counts as available.
    if (cancelled.get()) return false;
    auto m = model.lock();
    if (!m || m->connectedAt() != connection) return false;
    return isPresentationAllowed(content, *m) && presentationPolicy(content, *m) != PeerPresentationPolicy::deny;
}

// Does nothing for a request that asks for no result, or once its connection has ended or been
// replaced. Sending runs as a separate task, so the caller neither waits nor learns of a failure.
void PeerPresentationRequest::reportResult(PeerPresentationState state) {
    if (!reportsResult) return;
    auto m = model.lock();
    if (!m || m->sessionPhase() != Phase::connected || m->connectedAt() != connection) return;
    // Everything is passed as parameters, not captured: a coroutine keeps its parameters in its
    // own frame, while captures would die with this lambda when the function returns.
    auto send = [](std::weak_ptr<FeatureHost> weak, std::optional<Date> connection, Uuid id,
                   PeerPresentationState state) -> Task<void> {
        {
            // Tested again as the task may run later than the call. The block drops the strong
            // reference before the send is awaited.
            auto m = weak.lock();
            if (!m || m->sessionPhase() != Phase::connected || m->connectedAt() != connection) co_return;
        }
        std::vector<FileTransferFrame> list{
            FileTransferFrame{frames::PresentationResult{id, wire::Json(std::string(stateName(state)))}}};
        co_await sendQuietly(weak, std::move(list));
    };
    spawn(send(model, connection, id, state));
}

// Fetches the file into a new folder and returns it only if the request is still good at the end.
// On any throw the local copy is the last owner, so its folder goes with what was written. A web
// page has no file and gives invalidResponse.
Task<std::shared_ptr<PresentationFileCopy>> PeerPresentationRequest::prepareCopy(
    std::shared_ptr<PeerPresentationRequest> request) {
    if (!request->isAvailable()) throw FileTransferError(FileTransferFailure::unavailable);
    std::shared_ptr<PresentationFileCopy> copy;
    if (const auto* preview = std::get_if<PeerPresentation::Preview>(&request->content.value)) {
        if (preview->path.empty()) throw FileTransferError(FileTransferFailure::invalidResponse);
        copy = TransferFileCopy::create(preview->path.back());
        std::weak_ptr<FileViewer> viewer;
        if (auto m = request->model.lock(); m && FileConnection::of(*m))
            viewer = FileConnection::of(*m)->weakViewer();
        // A preview has to wait for its turn here, while downloadPresentation does its own
        // waiting. The time limit is the same for both.
        co_await FileViewer::waitForTurn(viewer, presentedFileTurnLimit);
        // The wait can be long enough for a cancellation or a lost grant, so this is asked again
        // before anything is fetched.
        if (!request->isAvailable()) throw FileTransferError(FileTransferFailure::unavailable);
        auto fetch = FileViewer::download(viewer, preview->path, preview->folder, copy->url().string(),
                                          maximumPresentedFileSize);
        co_await std::move(fetch);
    } else if (const auto* offered = std::get_if<PeerPresentation::OfferedFile>(&request->content.value)) {
        copy = TransferFileCopy::create(offered->name);
        std::weak_ptr<FileViewer> viewer;
        if (auto m = request->model.lock(); m && FileConnection::of(*m))
            viewer = FileConnection::of(*m)->weakViewer();
        auto fetch = FileViewer::downloadPresentation(viewer, request, copy->url().string());
        co_await std::move(fetch);
    } else {
        throw FileTransferError(FileTransferFailure::invalidResponse);
    }
    // A download can finish although the task or the request was cancelled meanwhile; the copy
    // must not be handed over then.
    if (co_await isCancelled()) throw CancellationError();
    if (!request->isAvailable()) throw FileTransferError(FileTransferFailure::unavailable);
    co_return std::move(copy);
}

void postPeerPresentationRequest(const std::shared_ptr<PeerPresentationRequest>& request) {
    std::shared_ptr<UserDefaults> application;
    // If the model is gone or has no such preferences, nothing is posted. The request then stays
    // unclaimed, and takePresent reports it as unavailable.
    if (auto model = request->model.lock()) application = model->cloudPreferences();
    if (application) application->notifications().post(kPeerPresentationRequested, request.get(), request);
}

}  // namespace vexa::files
