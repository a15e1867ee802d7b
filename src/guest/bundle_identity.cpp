/*
 * Reads the installation's info.json and turns it into a name and two version texts, with a
 * default for each one it cannot take. The three accessors at the end share one identity, built
 * when the first of them is called and kept until the process ends, so a file changed later goes
 * unseen.
 */
#include "guest/bundle_identity.h"

#include <fstream>

#include "base/strings.h"

namespace vexa::guest {

namespace {
std::string textOr(const std::optional<nlohmann::json>& information, const char* key, const char* fallback) {
    if (!information || !information->is_object()) return fallback;
    auto it = information->find(key);
    if (it == information->end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

const BundleIdentity& mainIdentity() {
    static const BundleIdentity identity = BundleIdentity::from(mainBundleInformation());
    return identity;
}
}  // namespace

BundleIdentity BundleIdentity::from(const std::optional<nlohmann::json>& information) {
    return BundleIdentity{textOr(information, "CFBundleDisplayName", "VEXA"),
                          textOr(information, "CFBundleShortVersionString", "unknown"),
                          textOr(information, "CFBundleVersion", "unknown")};
}

std::optional<nlohmann::json> mainBundleInformation() {
    std::ifstream in(resourceDirectory() / "info.json");
    if (!in) return std::nullopt;
    // With exceptions off, malformed text gives a discarded value. That is not an object, so the
    // next check answers nothing for it.
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

const std::string& appDisplayName() { return mainIdentity().displayName; }
const std::string& appShortVersion() { return mainIdentity().shortVersion; }
const std::string& appBuildVersion() { return mainIdentity().buildVersion; }

}  // namespace vexa::guest
