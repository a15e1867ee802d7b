#pragma once
// The application's name, version and build, read once per process from share/vexa/info.json, which
// the build writes in place of a bundle information dictionary.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vexa::guest {

struct BundleIdentity {
    std::string displayName;   // "CFBundleDisplayName", else "VEXA"
    std::string shortVersion;  // "CFBundleShortVersionString", else "unknown"
    std::string buildVersion;  // "CFBundleVersion", else "unknown"

    // Each key counts only when it holds text (an empty text included).
    static BundleIdentity from(const std::optional<nlohmann::json>& information);
};

// The information dictionary of this installation; nothing when the file is missing or not an object.
std::optional<nlohmann::json> mainBundleInformation();

const std::string& appDisplayName();
const std::string& appShortVersion();
const std::string& appBuildVersion();
inline const std::string& appBuildNumber() { return appBuildVersion(); }

}  // namespace vexa::guest
