#pragma once
// The push gateway a person changes or removes in Settings › Connections, applied as the app applies
// it while running: stored in the user's defaults, handed to the gateway object that registration and
// pairing post through (which then opens a new session under the new trust). The caller registers again.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/user_defaults.h"
#include "signaling/post.h"

namespace vexa::signaling {

// `authorityFile`: a PEM file whose certificates the app copies into `folder` and trusts alone for the
// gateway; empty: the system's trust. The reason when refused, nothing changed then.
std::optional<std::string> changePushGateway(UserDefaults& defaults, PushGateway& gateway,
                                             std::string_view address, const std::string& authorityFile,
                                             const std::filesystem::path& folder);
// No gateway any more; the app's own copy of its authority in `folder` goes with it.
void removePushGateway(UserDefaults& defaults, PushGateway& gateway, const std::filesystem::path& folder);

}  // namespace vexa::signaling
