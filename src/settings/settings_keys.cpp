#include "settings/settings_keys.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/notification_center.h"

namespace vexa::settings {

std::string gatekeeperKey(const Uuid& registration) { return keys::gatekeeperPrefix + registration.string(); }

std::string rawValue(MacDisplayAwakeMode mode) {
    return mode == MacDisplayAwakeMode::whileSharing ? "whileSharing" : "whileRunning";
}

std::optional<MacDisplayAwakeMode> displayAwakeModeFromRaw(const std::string& text) {
    if (text == "whileRunning") return MacDisplayAwakeMode::whileRunning;
    if (text == "whileSharing") return MacDisplayAwakeMode::whileSharing;
    return std::nullopt;
}

std::optional<bool> convertedBoolean(const UserDefaults& defaults, const std::string& key) {
    auto value = defaults.object(key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string()) {
        std::string text = value->get<std::string>();
        text.erase(0, text.find_first_not_of(" \t\n"));
        std::string lower(text);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == "true" || lower == "yes") return true;
        return std::strtol(text.c_str(), nullptr, 10) != 0;
    }
    return false;
}

MacDisplayAwakeMode storedDisplayAwakeMode(const UserDefaults& defaults) {
    return keys::displayAwakeMode.get(defaults) == "whileSharing" ? MacDisplayAwakeMode::whileSharing
                                                                  : MacDisplayAwakeMode::whileRunning;
}

namespace {
void setBooleanAndPost(const SettingKey<bool>& setting, bool value, UserDefaults& defaults) {
    if (convertedBoolean(defaults, setting.key).value_or(setting.defaultValue) == value) return;
    setting.set(defaults, value);
}
}  // namespace

void storeDisplayAwakeMode(MacDisplayAwakeMode mode, UserDefaults& defaults) {
    if (storedDisplayAwakeMode(defaults) == mode) return;
    keys::displayAwakeMode.set(defaults, rawValue(mode));
}

void setDisplayAwakeEnabled(bool enabled, UserDefaults& defaults) {
    setBooleanAndPost(keys::displayAwakeEnabled, enabled, defaults);
}

void setKeepAwakeWithLidClosed(bool enabled, UserDefaults& defaults) {
    setBooleanAndPost(keys::keepAwakeWithLidClosed, enabled, defaults);
}

bool skipsShellAtLaunch(const UserDefaults& defaults) { return keys::skipShell.get(defaults); }

bool sharesScreenAudio(const UserDefaults& defaults) {
    return convertedBoolean(defaults, keys::shareAudio.key).value_or(keys::shareAudio.defaultValue);
}

void migrateSkipShellSetting(UserDefaults& defaults, const std::optional<std::string>& bundleIdentifier) {
    if (defaults.has(keys::skipShell.key)) return;
    bool freshInstall = true;
    if (bundleIdentifier) {
        if (auto domain = defaults.persistentDomain(*bundleIdentifier)) freshInstall = domain->empty();
    }
    defaults.set(keys::skipShell.key, freshInstall);
}

void migrateDisplayAwakeSetting(UserDefaults& defaults) {
    if (defaults.has(keys::displayAwakeEnabled.key)) return;
    auto mode = defaults.string(keys::displayAwakeMode.key);
    if (mode && displayAwakeModeFromRaw(*mode)) {
        defaults.set(keys::displayAwakeEnabled.key, true);
        return;
    }
    defaults.set(keys::displayAwakeEnabled.key, false);
    defaults.set(keys::displayAwakeMode.key, rawValue(MacDisplayAwakeMode::whileRunning));
}

}  // namespace vexa::settings
