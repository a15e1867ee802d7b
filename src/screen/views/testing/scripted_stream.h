/*
 * Plays the connection's side of the screen page in memory, with no network behind it. A test sets
 * the observable state, a picture and a grant; the page asks activeControlGrant() whether it may
 * control and hands its input back through the send methods. Plain input and input under a grant
 * go to separate lists, which are never cleared here, so the test does that between steps.
 */
#pragma once
// A screen connection that records what the page asks of it; its state is set by the test.
#include <map>

#include "screen/views/screen_stream_model.h"

namespace vexa::screen::views::testing {

class ScriptedStream final : public ScreenStreamModel {
public:
    // Connected and granted, but without a picture: activeControlGrant() stays empty until
    // showPattern() sets one.
    ScriptedStream() {
        connected.set(true);
        canSendRemoteControl.set(true);
        grant = Uuid::random();
    }
    // A picture of `width` by `height` in four coloured quarters with a white cross.
    void showPattern(int width, int height) {
        // Widened before multiplying, so the size is not computed in int. 1600 by 900 takes
        // 5,760,000 bytes.
        std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                auto* p = &pixels[(std::size_t(y) * width + x) * 4];
                // Three pixels wide: 799 to 801 for a width of 1600.
                const bool cross = std::abs(x - width / 2) < 2 || std::abs(y - height / 2) < 2;
                // Quarters count left to right, then down: x = 1200, y = 100 gives 1, the green
                // one. The table is in red, green, blue order and the texture in blue, green, red,
                // hence the swapped indices below.
                const int quarter = (x >= width / 2) + 2 * (y >= height / 2);
                static const std::uint8_t colours[4][3] = {{200, 40, 40}, {40, 160, 60}, {40, 70, 200}, {220, 180, 30}};
                p[0] = cross ? 255 : colours[quarter][2];
                p[1] = cross ? 255 : colours[quarter][1];
                p[2] = cross ? 255 : colours[quarter][0];
                p[3] = 255;
            }
        // The bytes are copied, so pixels may go out of scope.
        auto bytes = Glib::Bytes::create(pixels.data(), pixels.size());
        image.set(Gdk::MemoryTexture::create(width, height, Gdk::MemoryTexture::Format::B8G8R8A8_PREMULTIPLIED, bytes,
                                             std::size_t(width) * 4));
        // A first picture can make the grant active, so listeners are told to ask again.
        controlChanged.emit();
    }
    bool clipboardGrant = false;
    // Use this to change the grant while a page is open; writing the field directly announces
    // nothing.
    void setGrant(std::optional<Uuid> g) {
        grant = g;
        controlChanged.emit();
    }

    // The grant itself is kept while the display sleeps or the connection is down, and counts
    // again afterwards.
    std::optional<Uuid> activeControlGrant() const override {
        if (!connected.get() || !canSendRemoteControl.get() || isRemoteDisplayAsleep.get() || !image.get())
            return std::nullopt;
        return grant;
    }
    bool canShowRemoteScreen() const override { return connected.get() && !isRemoteDisplayAsleep.get(); }
    void sendInput(const Frame& frame) override { sent.push_back(frame); }
    void sendInputUnderGrant(const Frame& frame, const Uuid& under) override {
        // A frame sent under a grant that has since been replaced or withdrawn is dropped.
        if (under == grant) underGrant.push_back(frame);
    }
    void setScreenViewVisible(bool visible, const Uuid& view) override {
        if (visible) visibleViews.insert(view);
        else visibleViews.erase(view);
    }
    void setScreenAudioEnabled(bool enabled) override { screenAudioEnabled.setIfChanged(enabled); }
    void setMicrophoneEnabled(bool enabled) override {
        microphoneMessage.set(std::nullopt);
        microphoneOn.setIfChanged(enabled);
    }
    void stopMicrophone() override {
        ++microphoneStops;
        microphoneSending.set(false);
        microphoneOn.set(false);
    }
    bool hasClipboardGrant() const override { return clipboardGrant && activeControlGrant().has_value(); }
    // Enabling without a clipboard grant leaves sync off.
    void setClipboardEnabled(bool enabled) override { clipboardEnabled.setIfChanged(enabled && hasClipboardGrant()); }
    // Set: kept for the clipboard while sync is on, as a registered viewer's is.
    bool keptForClipboard = false;
    bool keepAliveForClipboard() override { return keptForClipboard && clipboardEnabled.get(); }
    void requestKeyFrame() override { ++keyFrames; }
    void stop() override {
        ++stops;
        ended.set(true);
    }

    std::optional<Uuid> grant;
    std::vector<Frame> sent;
    std::vector<Frame> underGrant;
    std::set<Uuid> visibleViews;
    int keyFrames = 0;
    int stops = 0;
    int microphoneStops = 0;
};

}  // namespace vexa::screen::views::testing
