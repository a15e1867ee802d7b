#pragma once
// The push gateway a person changes or removes in Settings › Connections, applied as the app applies
// it while running: stored in the user's defaults, handed to the gateway object that registration and
// pairing post through (which then opens a new session under the new trust). The caller registers again.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/user_defaults.h"
#include "signaling/post.h"

namespace vexa::signaling {

// The most a gateway's authority file may hold: its authority is a certificate or two, and even the
// system's whole bundle of authorities is a fifth of this.
inline constexpr std::size_t maximumAuthorityFileBytes = std::size_t(1) << 20;

// The text of the PEM file at `path`, or the reason it is refused: it cannot be read, or holds more than
// `maximumAuthorityFileBytes` (no more than one byte past them is read). Opening never waits for a writer
// (a named pipe with none reads as empty); reading does, so a window calls it off the main thread.
std::expected<std::string, std::string> readAuthorityFile(const std::string& path);
// The same for text arriving on a stream (standard input), which `name` stands for in the reason.
std::expected<std::string, std::string> readAuthorityText(std::istream& in, const std::string& name);
// `readAuthorityFile` on a worker thread; `done` runs on the main thread with its outcome, if `owner` is
// still there then.
void readAuthorityFileOffMainThread(std::string path, std::weak_ptr<void> owner,
                                    std::function<void(std::expected<std::string, std::string>)> done);

// `authorityPEM`: the certificates the app copies into `folder` and trusts alone for the gateway; none:
// the system's trust. The reason when refused, nothing changed then.
std::optional<std::string> changePushGateway(UserDefaults& defaults, PushGateway& gateway,
                                             std::string_view address,
                                             const std::optional<std::string>& authorityPEM,
                                             const std::filesystem::path& folder);
// No gateway any more; the app's own copy of its authority in `folder` goes with it.
void removePushGateway(UserDefaults& defaults, PushGateway& gateway, const std::filesystem::path& folder);

}  // namespace vexa::signaling
