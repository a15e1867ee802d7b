#pragma once
// The viewer's microphone on the sound server: records the default source into the capture's tap.
// A default source that is this app's forwarded microphone (a name holding ".screen-microphone.", a
// description beginning "VEXA Microphone") or any output's monitor is refused with `unsafeInput`: it
// would send back what the host plays, or another app's mix. A server that refuses the recording gives
// `permissionDenied`; no server or no default source `unavailable`. `verify` reads what the server's
// events left: another default source, the source removed, or the stream no longer recording give
// `routeChanged`.
#include <memory>
#include <string>

#include "screen/microphone/microphone_capture.h"

namespace vexa::platform::audio {
class MicrophoneRecording;
}

namespace vexa::screen {

class SoundServerMicrophoneInput : public ScreenMicrophoneInput {
public:
    explicit SoundServerMicrophoneInput(std::string server = {}, std::shared_ptr<Clock> clock = nullptr);
    ~SoundServerMicrophoneInput() override;

    static bool isUsableDevice(const std::string& name, const std::string& description, bool monitor);

    Task<bool> requestAccess() override;
    Task<void> start(std::shared_ptr<ScreenMicrophoneTap> tap) override;
    void verify() override;
    void stop() override;

private:
    std::string server_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<platform::audio::MicrophoneRecording> recording_;
};

}  // namespace vexa::screen
