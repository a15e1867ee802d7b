/*
 * Creates a chain of owner-only folders in two passes: it climbs from the wanted path to the
 * nearest existing folder, noting what is missing, then makes those from the outside in. A failure
 * midway leaves the folders already made in place. The outcome rests on a final look at the path
 * itself.
 */
#include "base/private_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace vexa {

bool createPrivateFolders(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    if (path.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // The missing tail of the chain, outermost first.
    std::vector<std::filesystem::path> missing;
    // For /x/a/b with only /x present, this collects /x/a/b and /x/a, then stops at /x. A relative
    // path ends at its empty parent.
    for (auto folder = path.lexically_normal(); !folder.empty(); folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                error = std::make_error_code(std::errc::not_a_directory);
                return false;
            }
            break;
        }
        if (errno != ENOENT) {
            error = std::error_code(errno, std::generic_category());
            return false;
        }
        missing.push_back(folder);
        if (folder == folder.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            // A trailing slash also lands here: "a/b/" is collected besides "a/b" and already
            // exists by its turn.
            if (errno == EEXIST) continue;  // made meanwhile by someone else: theirs to keep
            error = std::error_code(errno, std::generic_category());
            return false;
        }
        // mkdir applies the umask; a stricter one than 077 would leave the folder unusable.
        if (::chmod(it->c_str(), 0700) != 0) {
            error = std::error_code(errno, std::generic_category());
            return false;
        }
    }
    struct stat info {};
    // Whatever caused EEXIST above may be no folder, such as a dangling link, so success needs
    // this check.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return true;
}

}  // namespace vexa
