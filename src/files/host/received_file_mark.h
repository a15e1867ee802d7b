#pragma once
// Files that arrive from a paired device carry their origin in extended attributes, so that file
// managers and other programs can tell where they came from. Whether files of a device are marked is a
// per-device setting, on unless the user turned it off. A file system without user attributes leaves
// the file unmarked; the transfer still succeeds.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/user_defaults.h"

namespace vexa::files {

inline constexpr const char* originAttribute = "user.xdg.origin.url";
inline constexpr const char* referrerAttribute = "user.xdg.referrer.url";

// "vexa://<fingerprint>/".
std::string deviceURL(std::string_view fingerprint);
// The device URL followed by the percent-encoded root name and path components.
std::string sharedFileURL(std::string_view fingerprint, std::string_view rootName,
                          const std::vector<std::string>& path);

// Marks an open file; failures are dropped.
void markReceivedFile(int fd, std::string_view origin, std::string_view referrer);
// Marks a closed file by its path, without following a link there.
void markReceivedPath(const std::string& path, std::string_view origin, std::string_view referrer);

// "gatekeeper.<registration id>": a stored Boolean, true when absent or of another type.
std::string receivedFileCheckKey(const Uuid& registrationID);
bool receivedFileCheckSetting(const Uuid& registrationID, const UserDefaults& defaults);

}  // namespace vexa::files
