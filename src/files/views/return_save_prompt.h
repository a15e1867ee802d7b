#pragma once
// Where a file a peer returns is saved: the desktop's own save panel, its name field holding the peer's
// name for the file (made safe to show), its title naming the device and the size. The application's
// front window is brought forward first and the panel opens over it. Installed once by the application
// for every connection. Main thread only.
#include <filesystem>
#include <optional>
#include <string>

#include "base/task.h"

namespace vexa::files::views {

// Closes the panel when the waiting task is cancelled (the host gave up).
Task<std::optional<std::filesystem::path>> chooseSaveLocation(std::string name, std::int64_t size, std::string device);
void installReturnSavePrompt();

}  // namespace vexa::files::views
