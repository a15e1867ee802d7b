#pragma once
// Microphone forwarding: the renderer mode of the process (a second instance that presents a viewer's
// microphone as an input device on this host), its lock, the clean-up of devices an unclean exit left
// behind, and the current microphone host. No PulseAudio device is made: the renderer exits at once.
#include <memory>
#include <optional>
#include <string>

#include "base/setting_key.h"
#include "base/user_defaults.h"

namespace vexa::screen {

inline constexpr const char* kRendererModeArgument = "--vexa-screen-microphone-renderer";
// Set while a virtual microphone device may outlive the process: the next launch removes what is left.
inline constexpr SettingKey<bool> kHalNeedsCleanupKey{"screenMicrophone.halNeedsCleanup", false};

namespace ScreenMicrophoneDevice {
// The renderer mode's body; returns the process exit status. Builds no device yet and succeeds.
int runRenderer();
// The renderer lock file, "<bundle identifier>.microphone-renderer.lock" in the runtime folder.
std::string rendererLockPath();
// An open descriptor holding the exclusive lock, or none when another process holds it.
std::optional<int> acquireRendererLock();
// Destroys the virtual devices an unclean exit left (none exist yet), then clears the clean-up flag.
void destroyLeftoverDevices(UserDefaults& defaults);
}  // namespace ScreenMicrophoneDevice

class ScreenMicrophoneHost {
public:
    // The process-wide current host, held weakly; none while no viewer forwards a microphone.
    static std::shared_ptr<ScreenMicrophoneHost> current();
    static void setCurrent(const std::shared_ptr<ScreenMicrophoneHost>& host);

    void stop();
    bool isStopped() const { return stopped_; }

private:
    bool stopped_ = false;
};

}  // namespace vexa::screen
