#pragma once
// What a host asks the computer that controls it to show (a page of its loopback web servers, a file in
// a shared folder, a file it offers), the per-peer policy that decides whether to ask, and the viewer's
// request object from arrival to its one reported outcome, with the private copy of a presented file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "base/wire.h"

namespace vexa::session {
class FeatureHost;
}

namespace vexa::files {

// Posted with the request as its object and a std::shared_ptr<PeerPresentationRequest> as user info;
// delivered synchronously, so a presenter has claimed the request when the post returns.
inline constexpr const char* kPeerPresentationRequested = "VEXAPeerPresentationRequested";

inline constexpr std::size_t maximumPresentationAddressBytes = 4096;
inline constexpr std::size_t maximumPreviewComponents = 128;
inline constexpr std::int64_t maximumPresentedFileSize = 67'108'864;
inline constexpr Duration presentedFileTurnLimit = std::chrono::seconds(60);

struct PeerPresentation {
    struct Browser {
        std::string text;
        bool operator==(const Browser&) const = default;
    };
    struct Preview {
        Uuid folder;
        std::vector<std::string> path;
        bool operator==(const Preview&) const = default;
    };
    struct OfferedFile {
        std::string name;
        std::int64_t size = 0;
        bool operator==(const OfferedFile&) const = default;
    };
    std::variant<Browser, Preview, OfferedFile> value;
    bool operator==(const PeerPresentation&) const = default;

    wire::Json json() const;
    // Throws FileTransferDecodingError.
    static PeerPresentation decode(const wire::Json& json);
    // The page address of a browser presentation: at most 4096 bytes, HTTP or HTTPS, a host, no user
    // and no password.
    std::optional<std::string> browserURL() const;
};

enum class PeerPresentationState { requested, declined, unavailable, opened };
std::string_view stateName(PeerPresentationState state);
std::optional<PeerPresentationState> stateNamed(std::string_view name);

enum class PeerPresentationPolicy { ask, allow, deny };
std::string_view policyName(PeerPresentationPolicy policy);
// "presentation.<registration id>.browser" or ".file".
std::string presentationPolicyKey(const Uuid& registration, bool browser);
// Anything but "allow" and "deny" reads as ask.
PeerPresentationPolicy storedPolicy(const UserDefaults& defaults, const std::string& key);
void storePolicy(UserDefaults& defaults, const std::string& key, PeerPresentationPolicy policy);

// Whether this computer may show the presentation on that connection at all: it opened the connection
// to a paired peer (no guest), and the content passes its own checks.
bool isPresentationAllowed(const PeerPresentation& content, const session::FeatureHost& session);
// Deny without a registration for the peer; the browser policy for a valid page, the file one otherwise.
PeerPresentationPolicy presentationPolicy(const PeerPresentation& content, const session::FeatureHost& session);

// $XDG_CACHE_HOME/<bundle identifier>/copies, made 0700; throws std::filesystem::filesystem_error.
std::filesystem::path transferCopiesDirectory();
// Copies left by an earlier run (one that ended without releasing them); once at start-up.
void removeLeftoverCopies();

// A private local copy of a transferred file: a new 0700 folder named by a UUID under the copies folder,
// holding the file by its (checked) name. Releasing it deletes the folder and what it holds.
class TransferFileCopy {
public:
    // Throws FileTransferError(invalidResponse) for an invalid name, the file system's error otherwise.
    static std::unique_ptr<TransferFileCopy> create(const std::string& name);
    ~TransferFileCopy();
    TransferFileCopy(const TransferFileCopy&) = delete;
    TransferFileCopy& operator=(const TransferFileCopy&) = delete;
    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& url() const { return url_; }
    // Fills the copy from a local regular file (never through a link), in 1 MiB reads off the main
    // thread; a cancelled task stops within the next read and leaves no partial file.
    static Task<void> copyFrom(std::shared_ptr<TransferFileCopy> copy, std::filesystem::path source);

private:
    TransferFileCopy(std::filesystem::path directory, std::filesystem::path url)
        : directory_(std::move(directory)), url_(std::move(url)) {}
    std::filesystem::path directory_;
    std::filesystem::path url_;
};
using PresentationFileCopy = TransferFileCopy;

class PeerPresentationRequest : public std::enable_shared_from_this<PeerPresentationRequest> {
public:
    Uuid id = Uuid::random();
    PeerPresentation content;
    std::weak_ptr<session::FeatureHost> model;
    std::optional<Date> connection;
    bool reportsResult = false;
    bool claimed = false;
    Published<bool> cancelled{false};

    // Not cancelled, on the same connection, allowed there and not denied by the policy.
    bool isAvailable() const;
    // Sends the outcome to the peer while the same connection is up; a failure is dropped.
    void reportResult(PeerPresentationState state);
    // Fetches a preview or an offered file into a new private copy; released again on any failure.
    static Task<std::shared_ptr<PresentationFileCopy>> prepareCopy(std::shared_ptr<PeerPresentationRequest> request);
};

// On the centre of its session's settings store, so that only the session's application presents it;
// nowhere once the session is gone.
void postPeerPresentationRequest(const std::shared_ptr<PeerPresentationRequest>& request);

}  // namespace vexa::files
