#include "screen/screen_microphone.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/app_identity.h"

namespace vexa::screen {

namespace ScreenMicrophoneDevice {

int runRenderer() { return 0; }

std::string rendererLockPath() {
    return (std::filesystem::path(g_get_user_runtime_dir()) / (bundleIdentifier() + ".microphone-renderer.lock"))
        .string();
}

std::optional<int> acquireRendererLock() {
    const int fd = ::open(rendererLockPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

void destroyLeftoverDevices(UserDefaults& defaults) {
    // No virtual device is created yet, so nothing can be left over.
    kHalNeedsCleanupKey.remove(defaults);
}

}  // namespace ScreenMicrophoneDevice

namespace {
std::mutex currentMutex;
std::weak_ptr<ScreenMicrophoneHost> currentHost;
}  // namespace

std::shared_ptr<ScreenMicrophoneHost> ScreenMicrophoneHost::current() {
    std::lock_guard lock(currentMutex);
    return currentHost.lock();
}

void ScreenMicrophoneHost::setCurrent(const std::shared_ptr<ScreenMicrophoneHost>& host) {
    std::lock_guard lock(currentMutex);
    currentHost = host;
}

void ScreenMicrophoneHost::stop() { stopped_ = true; }

}  // namespace vexa::screen
