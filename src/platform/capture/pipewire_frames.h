#pragma once
// Reads the frames of one PipeWire video stream (a compositor's screen cast) on PipeWire's own thread:
// 32-bit BGRx/BGRA in shared memory, at most `maximumFPS` frames a second (the compositor is asked for
// no more), with the cursor as metadata (position, hot spot and, when it changed, its picture) and the
// regions the compositor says changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/video_image.h"

namespace vexa::platform::capture {

struct StreamCursor {
    bool visible = false;
    int x = 0, y = 0;  // the pointer's position in the stream's pixels
    int hotX = 0, hotY = 0;
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;  // premultiplied, width × height
    bool operator==(const StreamCursor&) const = default;
};

struct StreamSample {
    // The newest picture; none when the buffer carried only cursor news.
    std::shared_ptr<video::VideoImage> pixels;
    // The compositor said nothing changed (damage metadata with no region).
    bool undamaged = false;
    // The buffer was flagged corrupt or had a format this reader does not take.
    bool unusable = false;
    std::optional<StreamCursor> cursor;  // when the stream sends cursor metadata
};

enum class StreamCondition { connecting, paused, streaming, error, unconnected };

class PipeWireFrames {
public:
    using SampleHandler = std::function<void(StreamSample)>;
    using ConditionHandler = std::function<void(StreamCondition, const std::string& error)>;

    // Connects to `node` through the PipeWire daemon of this session (or the remote whose descriptor
    // `remoteFD` is, which the stream then owns); none with the reason in `error`. Handlers run on
    // PipeWire's thread.
    static std::unique_ptr<PipeWireFrames> connect(std::uint32_t node, int remoteFD, double maximumFPS,
                                                   SampleHandler onSample, ConditionHandler onCondition,
                                                   std::string& error);
    ~PipeWireFrames();
    PipeWireFrames(const PipeWireFrames&) = delete;
    PipeWireFrames& operator=(const PipeWireFrames&) = delete;

private:
    struct State;
    PipeWireFrames() = default;
    std::unique_ptr<State> s_;
};

}  // namespace vexa::platform::capture
