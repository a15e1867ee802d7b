/*
 * Gives a video session a decoder and an encoder that do no coding. Image handlers are collected
 * so that picture() can play a decoded image without any encoded bytes, and encoder calls go to
 * one shared log. The environment's callbacks point back at the ScriptedCoders, which must outlive
 * their use.
 */
#pragma once
// Stand-in coders of a screen session's video: the test hands the viewer's decoder its pictures, and
// reads what the host's encoder was asked.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/main_loop.h"
#include "screen/guest_video_session.h"

namespace vexa::screen::testing {

struct ScriptedCoders {
    // One handler for each decoder made, oldest first; picture() uses the last, so a replaced
    // decoder falls silent.
    std::vector<GuestVideoSessionEnvironment::ImageHandler> decoders;
    struct Decoder : SessionDecoder {
        void enqueue(std::vector<std::uint8_t>) override {}
        void shutdown() override {}
    };
    struct Encoder : SessionEncoder {
        // Null until makeEncoder sets it, which must happen before the first frame or key frame
        // request.
        std::shared_ptr<std::vector<std::string>> calls;
        void submit(platform::video::RawFrame) override { calls->push_back("frame"); }
        void setProfile(GuestVideoProfile) override {}
        void setViewerViewport(std::optional<protocol::ScreenVideoViewport>) override {}
        void requestKeyFrame() override { calls->push_back("key frame"); }
        void stop() override {}
    };
    // Every encoder appends to this one list, so the order of calls survives a change of encoder.
    std::shared_ptr<std::vector<std::string>> encoded = std::make_shared<std::vector<std::string>>();

    GuestVideoSessionEnvironment environment(std::shared_ptr<Clock> clock) {
        GuestVideoSessionEnvironment e;
        e.clock = std::move(clock);
        e.makeDecoder = [this](auto image, auto, auto) {
            decoders.push_back(std::move(image));
            return std::make_unique<Decoder>();
        };
        e.makeEncoder = [this](auto, auto, auto, auto) {
            auto encoder = std::make_unique<Encoder>();
            encoder->calls = encoded;
            return encoder;
        };
        return e;
    }
    // The newest decoder's picture, and what it set off.
    void picture() {
        // A failed assertion leaves only this helper; it keeps back() from being called on an
        // empty vector.
        ASSERT_FALSE(decoders.empty());
        // 2 x 2 pixels at four bytes each make the 16 bytes.
        decoders.back()(platform::video::VideoImage{2, 2, std::vector<std::uint8_t>(16)},
                        protocol::GuestCursorMode::local, protocol::GuestVideoCodec::h264);
        MainLoop::drain();
    }
};

}  // namespace vexa::screen::testing
