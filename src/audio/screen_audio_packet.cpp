/*
 * Builds the exception for a screen audio failure: the enum case selects a fixed message and is
 * itself kept, so that its position can be reported as a code.
 */
#include "audio/screen_audio_packet.h"

namespace vexa::audio {

namespace {
const char* describe(ScreenAudioError error) {
    switch (error) {
        case ScreenAudioError::unavailable: return "screen audio unavailable";
        case ScreenAudioError::encoding: return "screen audio encoding failed";
        case ScreenAudioError::decoding: return "screen audio decoding failed";
    }
    return "screen audio failed";
}
}  // namespace

ScreenAudioFailure::ScreenAudioFailure(ScreenAudioError error) : std::runtime_error(describe(error)), error_(error) {}

}  // namespace vexa::audio
