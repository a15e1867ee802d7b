/*
 * Feeds a recording of the sound server's default source into the capture's tap. start vets the
 * source before any audio flows and stores the recording only once it runs; verify and stop go by
 * that stored recording. Samples travel from the sound server's thread straight into the tap,
 * without touching this object.
 */
#include "screen/microphone/microphone_input.h"

#include <filesystem>

#include "platform/audio/audio_output.h"
#include "platform/audio/microphone_recording.h"

namespace vexa::screen {

using platform::audio::MicrophoneRecording;

SoundServerMicrophoneInput::SoundServerMicrophoneInput(std::string server, std::shared_ptr<Clock> clock)
    : server_(std::move(server)), clock_(clock ? std::move(clock) : Clock::system()) {}

SoundServerMicrophoneInput::~SoundServerMicrophoneInput() { stop(); }

// The name is searched anywhere, so x.screen-microphone.1 is refused, while the description has to
// begin with the marker.
bool SoundServerMicrophoneInput::isUsableDevice(const std::string& name, const std::string& description, bool monitor) {
    return !name.empty() && name.find(".screen-microphone.") == std::string::npos &&
           !description.starts_with(kMicrophoneDeviceDescription) && !monitor;
}

Task<bool> SoundServerMicrophoneInput::requestAccess() {
    // Outside a sandbox the sound server decides; its refusal shows as permissionDenied at start.
    co_return true;
}

Task<void> SoundServerMicrophoneInput::start(std::shared_ptr<ScreenMicrophoneTap> tap) {
    // A repeated start replaces the running recording, and one that then fails leaves none behind.
    stop();
    std::unique_ptr<MicrophoneRecording> recording;
    try {
        recording = std::make_unique<MicrophoneRecording>(server_);
    } catch (const platform::audio::AudioError&) {
        throw MicrophoneCaptureError(MicrophoneFailure::unavailable);
    }
    auto source = recording->defaultSource();
    if (!source || source->rate <= 0 || source->channels <= 0) throw MicrophoneCaptureError(MicrophoneFailure::unavailable);
    if (!isUsableDevice(source->name, source->description, source->monitor))
        throw MicrophoneCaptureError(MicrophoneFailure::unsafeInput);
    // A local copy lets the callback own its clock and not reach into this object from another
    // thread.
    auto clock = clock_;
    // On the sound server's thread: the tap is only touched there.
    const auto result = recording->start(
        *source, [tap, clock](const float* interleaved, int frames, int rate, int channels, std::int64_t sampleTime) {
            auto buffer = PcmBuffer::make({rate, channels}, frames);
            buffer.frameLength = frames;
            // Interleaved samples are split by channel: with 2 channels, frame 3 of channel 1 is
            // interleaved[7].
            for (int f = 0; f < frames; ++f)
                for (int c = 0; c < channels; ++c) buffer.channel(c)[f] = interleaved[f * channels + c];
            tap->receive(buffer, MicrophoneAudioTime{sampleTime, double(rate)}, rate / 1000, clock->continuousNow());
        });
    if (result == MicrophoneRecording::StartResult::accessDenied)
        throw MicrophoneCaptureError(MicrophoneFailure::permissionDenied);
    if (result != MicrophoneRecording::StartResult::started) throw MicrophoneCaptureError(MicrophoneFailure::unavailable);
    // Stored last, so a throw above destroys the local recording.
    recording_ = std::move(recording);
    co_return;
}

void SoundServerMicrophoneInput::verify() {
    // Having no recording counts as a changed route too, so this throws before a start and after a
    // stop.
    if (!recording_ || recording_->routeChanged()) throw MicrophoneCaptureError(MicrophoneFailure::routeChanged);
}

void SoundServerMicrophoneInput::stop() {
    if (recording_) recording_->stop();
    recording_.reset();
}

}  // namespace vexa::screen
