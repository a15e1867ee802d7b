#pragma once
// Device names that travel between devices pass one cleaning rule; this device's own name comes from
// the computer's pretty host name.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// Announces a change of this device's display name (no object) on the settings store's centre. Nothing posts
// it today.
inline constexpr const char* kDeviceDisplayNameDidChange = "vexa.deviceDisplayNameDidChange";

// Controls, format characters and newlines removed, trimmed, cut to whole characters within 96 bytes,
// trimmed again; nothing when no name is left.
std::optional<std::string> sanitizedDisplayName(std::string_view text);

// The computer's name for people: the pretty host name (/etc/machine-info), else the host name.
std::optional<std::string> localizedHostName();

// This device's display name, computed at each use: the cleaned host name, or "Mac" when none is left.
std::string deviceDisplayName(const std::function<std::optional<std::string>()>& hostName = localizedHostName);

}  // namespace vexa
