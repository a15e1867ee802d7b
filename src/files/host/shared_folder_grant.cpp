/*
 * Records a chosen folder as its real path plus device and inode numbers, and later reopens it
 * only if all three still lead to the same folder. The grant holds no open descriptor between
 * uses: make() closes its own after reading the identity, and openRoot() opens a new one for its
 * caller to share. The JSON form carries the identity too, so a decoded grant is checked in the
 * same way. Failures while making or opening are thrown as FolderFailure, while a malformed stored
 * grant decodes to nullopt.
 */
#include "files/host/shared_folder_grant.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/unicode.h"

namespace vexa::files {

namespace {
const char* folderKey(FolderFailureCase which) {
    switch (which) {
        case FolderFailureCase::unavailable:
            return "files.folder.open.failed";
        case FolderFailureCase::invalidRequest:
            return "files.transfer.request.invalid";
        case FolderFailureCase::changed:
            return "files.transfer.size.changed";
        case FolderFailureCase::exists:
            return "files.name.exists";
        case FolderFailureCase::io:
            return "files.io.failed";
        case FolderFailureCase::tooManyFolders:
            return "files.folder.share.limit";
    }
    return "";
}
[[noreturn]] void fail(FolderFailureCase which) { throw FolderFailure(which); }
}  // namespace

FolderFailure::FolderFailure(FolderFailureCase which) : CaseError(which, folderKey(which)) {}

SharedFileDescriptor::~SharedFileDescriptor() {
    if (fd >= 0) ::close(fd);
}

std::optional<std::string> descriptorPath(int fd) {
    char buffer[1024] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator and returns the length, so the string is built from n bytes.
    const auto n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buffer, std::size_t(n));
    if (!isValidUtf8(path) || path.front() != '/') return std::nullopt;
    return path;
}

MacSharedFolderGrant MacSharedFolderGrant::make(const std::string& chosenPath, FileTransferAccess access) {
    char real[PATH_MAX];
    if (chosenPath.empty() || chosenPath.front() != '/' || !::realpath(chosenPath.c_str(), real))
        fail(FolderFailureCase::unavailable);
    // realpath has already resolved links, so O_NOFOLLOW refuses a link put in the last
    // component's place since then.
    const int fd = ::open(real, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(FolderFailureCase::io);
    // Takes ownership before fstat, so a throw from fail() still closes the descriptor.
    SharedFileDescriptor owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(FolderFailureCase::io);
    MacSharedFolderGrant g;
    g.access = access;
    const std::string realPath(real);
    g.bookmark.assign(realPath.begin(), realPath.end());
    std::string trimmed = chosenPath;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // The leading slash guarantees a match. The name comes from the path as chosen, not as
    // resolved: "/home/u/Docs//" gives "Docs", and "/" gives an empty name, replaced below.
    const auto slash = trimmed.rfind('/');
    g.name = trimmed.substr(slash + 1);
    if (g.name.empty()) g.name = "/";
    g.selectedPath = descriptorPath(fd);
    g.device = std::int64_t(st.st_dev);
    g.inode = std::uint64_t(st.st_ino);
    return g;
}

SharedFd MacSharedFolderGrant::openRoot() const {
    const std::string path(bookmark.begin(), bookmark.end());
    // A zero byte would cut the path short at c_str() and open some other folder.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        fail(FolderFailureCase::unavailable);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(errno == ENOENT ? FolderFailureCase::unavailable : FolderFailureCase::io);
    auto owned = std::make_shared<SharedFileDescriptor>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(FolderFailureCase::io);
    // A different folder may now stand at the stored path, so opening it is not enough; both
    // numbers must match, since an inode is unique only within its device.
    if (std::int64_t(st.st_dev) != device || std::uint64_t(st.st_ino) != inode) fail(FolderFailureCase::unavailable);
    return owned;
}

// Holds at most one path. It goes through openRoot(), so a replaced folder yields an empty list
// too.
std::vector<std::string> MacSharedFolderGrant::currentPaths() const {
    try {
        auto root = openRoot();
        if (auto path = descriptorPath(root->fd)) return {*path};
    } catch (const FolderFailure&) {}
    return {};
}

wire::Json MacSharedFolderGrant::json() const {
    wire::Json j = wire::Json::object();
    j["access"] = accessName(access);
    j["bookmark"] = base64Encode(bookmark);
    j["name"] = name;
    if (selectedPath) j["selectedPath"] = *selectedPath;
    j["device"] = device;
    j["inode"] = inode;
    return j;
}

std::optional<MacSharedFolderGrant> MacSharedFolderGrant::decode(const wire::Json& j) {
    if (!j.is_object()) return std::nullopt;
    // contains() runs first, so the const lookup never touches a missing key.
    auto has = [&](const char* k, auto test) { return j.contains(k) && (j[k].*test)(); };
    if (!has("access", &wire::Json::is_string) || !has("bookmark", &wire::Json::is_string) ||
        !has("name", &wire::Json::is_string) || !has("device", &wire::Json::is_number_integer) ||
        !has("inode", &wire::Json::is_number_integer))
        return std::nullopt;
    MacSharedFolderGrant g;
    auto access = accessNamed(j["access"].get<std::string>());
    auto bookmark = base64Decode(j["bookmark"].get<std::string>());
    if (!access || !bookmark) return std::nullopt;
    g.access = *access;
    g.bookmark = std::move(*bookmark);
    g.name = j["name"].get<std::string>();
    // Optional, as json() omits it when unset: absent or null leaves it empty, but another type
    // rejects the whole grant.
    if (j.contains("selectedPath") && !j["selectedPath"].is_null()) {
        if (!j["selectedPath"].is_string()) return std::nullopt;
        g.selectedPath = j["selectedPath"].get<std::string>();
    }
    g.device = j["device"].get<std::int64_t>();
    g.inode = j["inode"].get<std::uint64_t>();
    return g;
}

}  // namespace vexa::files
