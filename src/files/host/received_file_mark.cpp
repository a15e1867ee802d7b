#include "files/host/received_file_mark.h"

#include <sys/xattr.h>

namespace vexa::files {

std::string deviceURL(std::string_view fingerprint) { return "vexa://" + std::string(fingerprint) + "/"; }

namespace {
void appendEncoded(std::string& out, std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    for (char c : text) {
        // A plain char may be signed: byte 0xC3 would turn negative and b >> 4 would index before
        // the table.
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
}
}  // namespace

std::string sharedFileURL(std::string_view fingerprint, std::string_view rootName,
                          const std::vector<std::string>& path) {
    std::string url = deviceURL(fingerprint);
    appendEncoded(url, rootName);
    for (const auto& component : path) {
        url += '/';
        appendEncoded(url, component);
    }
    return url;
}

void markReceivedFile(int fd, std::string_view origin, std::string_view referrer) {
    // Flags 0 create or replace the attribute. When the origin cannot be stored, the referrer is
    // not tried.
    if (::fsetxattr(fd, originAttribute, origin.data(), origin.size(), 0) != 0) return;
    (void)::fsetxattr(fd, referrerAttribute, referrer.data(), referrer.size(), 0);
}

void markReceivedPath(const std::string& path, std::string_view origin, std::string_view referrer) {
    if (::lsetxattr(path.c_str(), originAttribute, origin.data(), origin.size(), 0) != 0) return;
    (void)::lsetxattr(path.c_str(), referrerAttribute, referrer.data(), referrer.size(), 0);
}

std::string receivedFileCheckKey(const Uuid& registrationID) { return "gatekeeper." + registrationID.string(); }

bool receivedFileCheckSetting(const Uuid& registrationID, const UserDefaults& defaults) {
    return defaults.boolean(receivedFileCheckKey(registrationID)).value_or(true);
}

}  // namespace vexa::files
