/*
 * Builds the names, module arguments and stamped frames through which an app and its renderer
 * process meet, without either sending the other a name. The strings grow from one base id, so
 * processes of the same user and bundle derive equal ones. A frame carries its queueing time, and
 * the parser weighs that against the receiver's own reading of the same clock. Cleanup searches
 * module arguments for these names, so the argument builders and unloadMicrophoneModules must
 * change together.
 */
#include "screen/microphone/microphone_wire.h"

#include <glib.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/app_identity.h"
#include "platform/audio/sound_server_modules.h"

namespace vexa::screen {

const std::string& microphoneBaseId() {
    static const std::string id = bundleIdentifier() + ".screen-microphone." + std::to_string(::getuid());
    return id;
}

std::string microphoneSinkName() { return microphoneBaseId() + ".sink"; }

std::string microphoneRendererLockPath() {
    return (std::filesystem::path(g_get_user_runtime_dir()) / (microphoneBaseId() + ".lock")).string();
}

std::string microphoneSinkArguments() {
    // The single quotes hold the property list together; the double quotes inside keep the
    // description whole, since it contains spaces.
    return "sink_name=" + microphoneSinkName() + " rate=16000 channels=1 format=s16le sink_properties='device.description=\"" +
           std::string(kMicrophoneRendererDescription) + "\"'";
}

std::string microphoneSourceArguments() {
    return "master=" + microphoneSinkName() + ".monitor source_name=" + microphoneBaseId() +
           " source_properties='device.description=\"" + std::string(kMicrophoneDeviceDescription) + "\"'";
}

std::uint64_t rawMonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::vector<std::uint8_t> encodeRendererFrame(std::uint64_t queuedAt, std::uint32_t sequence,
                                              std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> frame(kRendererFrameBytes, 0);
    std::memcpy(frame.data(), &queuedAt, 8);
    std::memcpy(frame.data() + 8, &sequence, 4);
    // A short packet leaves zeros behind it and a long one is cut: 600 bytes fill 12 to 611, and
    // 612 to 651 stay 0.
    std::memcpy(frame.data() + 12, packet.data(), std::min(packet.size(), kRendererFrameBytes - 12));
    return frame;
}

std::optional<RendererFrame> parseRendererFrame(std::span<const std::uint8_t> bytes, std::uint64_t now) {
    if (bytes.size() != kRendererFrameBytes) return std::nullopt;
    std::uint64_t stamp = 0;
    std::memcpy(&stamp, bytes.data(), 8);
    // For a stamp of 1,000,000,000, a `now` of 1,399,999,999 passes; one nanosecond more makes the
    // difference 400,000,000 and drops the frame.
    if (now - stamp >= kRendererFrameMaxAgeNs) return std::nullopt;
    RendererFrame frame;
    std::memcpy(&frame.sequence, bytes.data() + 8, 4);
    frame.packet.assign(bytes.begin() + 12, bytes.end());
    return frame;
}

bool unloadMicrophoneModules(platform::audio::SoundServerModules& server) {
    auto modules = server.modules();
    if (!modules) return false;
    // Match whole words of the arguments: another user's base id shares this one's prefix.
    const auto& base = microphoneBaseId();
    auto names = [&](const std::string& argument) {
        for (const auto& word : {"sink_name=" + base + ".sink", "source_name=" + base, "master=" + base + ".sink.monitor"}) {
            const auto at = argument.find(word);
            if (at == std::string::npos) continue;
            const auto after = at + word.size();
            // With uid 100, the word is also found inside a name ending in .1000, but the next
            // character is then 0, not a space or the end.
            if (after == argument.size() || argument[after] == ' ') return true;
        }
        return false;
    };
    bool all = true;
    // The remap first: it holds the null output's monitor.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& m : *modules) {
            if (!names(m.argument)) continue;
            const bool remap = m.name == "module-remap-source";
            if ((pass == 0) != remap) continue;
            // A failed unload makes the result false, yet the remaining modules are still tried.
            if (!server.unload(m.index)) all = false;
        }
    return all;
}

}  // namespace vexa::screen
