#pragma once
// Folders the app owns hold record names, times and sockets that other users of the machine must not
// see: every folder made here is 0700 whatever the umask. Folders that exist already keep their mode.
#include <filesystem>
#include <system_error>

namespace vexa {

// Makes `path` and each missing parent, each new one with mode 0700. True when `path` is a folder at the
// end; `error` holds the failure otherwise.
bool createPrivateFolders(const std::filesystem::path& path, std::error_code& error);

}  // namespace vexa
