#pragma once
// The user's choices in the standard user defaults: the keys, what an absent key means, the small
// readers and setters used outside the settings views, and the two launch migrations.
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/setting_key.h"
#include "base/user_defaults.h"

namespace vexa::settings {

namespace notifications {
inline constexpr const char* screenSharingPreferencesDidChange = "vexa.macScreenSharingPreferencesDidChange";
inline constexpr const char* screenAudioSharingDidChange = "vexa.macScreenAudioSharingDidChange";
inline constexpr const char* screenMicrophoneDidChange = "vexa.macScreenMicrophoneDidChange";
}  // namespace notifications

// The appearance scheme and the tab layout are declared beside their owners (ui/appearance.h,
// workspace/views/drag_region.h), the shell's command path beside the shell host (terminal/shell_host.cpp).
namespace keys {
inline constexpr SettingKey<bool> skipShell{"mac.launch.skipShell", true};
inline constexpr SettingKey<bool> displayAwakeEnabled{"mac.screen.displayAwakeEnabled", false,
                                                      notifications::screenSharingPreferencesDidChange};
inline constexpr SettingKey<std::string_view> displayAwakeMode{"mac.screen.displayAwakeMode", "whileRunning",
                                                               notifications::screenSharingPreferencesDidChange};
inline constexpr SettingKey<bool> keepAwakeWithLidClosed{"mac.screen.keepAwakeWithLidClosed", false,
                                                         notifications::screenSharingPreferencesDidChange};
inline constexpr SettingKey<bool> shareAudio{"mac.screen.shareAudio", true};
inline constexpr SettingKey<bool> receiveMicrophone{"mac.screen.receiveMicrophone", false};
// Keyboard shortcuts typed while viewing another computer go to it.
inline constexpr SettingKey<bool> sendShortcuts{"mac.screen.sendShortcuts", false};
inline constexpr SettingKey<bool> threeFingerSwipesEnabled{"mac.screen.threeFingerSwipesEnabled", false};
// "shortcut" or "direct".
inline constexpr SettingKey<std::string_view> swipeMode{"screen.swipe.mode", "shortcut"};
// Refuses a viewer's clicks and keys aimed at this application's own windows.
inline constexpr SettingKey<bool> blockScreenControlOfVEXA{"blockScreenControlOfVEXA", false};
inline constexpr const char* gatekeeperPrefix = "gatekeeper.";
}  // namespace keys

// "gatekeeper." followed by the registration's upper-case UUID text.
std::string gatekeeperKey(const Uuid& registration);

enum class MacDisplayAwakeMode { whileRunning, whileSharing };

std::string rawValue(MacDisplayAwakeMode mode);
// Exactly "whileRunning" or "whileSharing".
std::optional<MacDisplayAwakeMode> displayAwakeModeFromRaw(const std::string& text);

// whileSharing only for exactly "whileSharing"; whileRunning otherwise, also when nothing is stored.
MacDisplayAwakeMode storedDisplayAwakeMode(const UserDefaults& defaults);
// Writes and posts "vexa.macScreenSharingPreferencesDidChange" only when the stored mode differs.
void storeDisplayAwakeMode(MacDisplayAwakeMode mode, UserDefaults& defaults);

void setDisplayAwakeEnabled(bool enabled, UserDefaults& defaults);
void setKeepAwakeWithLidClosed(bool enabled, UserDefaults& defaults);

// The stored Boolean; true when absent or not a Boolean.
bool skipsShellAtLaunch(const UserDefaults& defaults);
// True when absent; otherwise the key read as a Boolean.
bool sharesScreenAudio(const UserDefaults& defaults);

// First launch: stores true for a fresh installation (no identifier, no domain or an empty one) and
// false for one that has settings already. An existing value is never rewritten.
void migrateSkipShellSetting(UserDefaults& defaults, const std::optional<std::string>& bundleIdentifier);
// From the older scheme in which the mode alone meant "keep awake".
void migrateDisplayAwakeSetting(UserDefaults& defaults);

// The user-defaults Boolean conversion: Booleans as they are, numbers by being non-zero, texts
// "true"/"yes" (any case) or a non-zero integer; nothing when absent. Other values read as false.
std::optional<bool> convertedBoolean(const UserDefaults& defaults, const std::string& key);

}  // namespace vexa::settings
