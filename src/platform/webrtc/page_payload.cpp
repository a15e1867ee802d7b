// The named calls that byte payloads stand for, for pages that take only named calls.
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/wire.h"
#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

namespace {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::pair<std::string, TransportPage::Options> TransportPage::namedCall(const Payload& payload) {
    return std::visit(
        Overloaded{
            [](const FileBatch& batch) -> std::pair<std::string, Options> {
                if (batch.texts.size() == 1) return {"sendFile", {{"text", batch.texts.front()}}};
                return {"sendFile", {{"texts", wire::dumpTexts(batch.texts)}}};
            },
            [](const VideoPacket& video) -> std::pair<std::string, Options> {
                return {"sendGuestVideoPacket",
                        {{"keyFrame", video.keyFrame ? "1" : "0"},
                         {"packet", std::string(video.bytes.begin(), video.bytes.end())}}};
            },
            [](const AudioPacket& audio) -> std::pair<std::string, Options> {
                return {"sendScreenAudioPacket",
                        {{"packet", base64Encode(audio.bytes.data(), audio.bytes.size())},
                         {"advance", std::to_string(audio.advance)},
                         {"revision", std::to_string(audio.revision)}}};
            },
            [](const MicrophonePacket& microphone) -> std::pair<std::string, Options> {
                Options options{{"packet", base64Encode(microphone.bytes.data(), microphone.bytes.size())},
                                {"revision", std::to_string(microphone.revision)}};
                if (microphone.sequence) options["sequence"] = std::to_string(*microphone.sequence);
                return {"sendScreenMicrophonePacket", std::move(options)};
            },
        },
        payload);
}

}  // namespace vexa::platform::webrtc
