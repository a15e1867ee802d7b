#pragma once
// The target names the X clipboard's owner offers, asked of the X server directly: GDK hides the names
// that are not MIME types, among them the password managers' "x-kde-passwordManagerHint". Blocks for at
// most `timeout`; none without an X server, without an owner, or when the owner does not answer.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vexa::platform::clipboard {

std::optional<std::vector<std::string>> x11ClipboardTargets(std::chrono::milliseconds timeout);

}  // namespace vexa::platform::clipboard
