/*
 * Checks the sizing and bit-rate rules with tables, and the encoder and decoder with synthetic
 * pictures, mostly by passing encoder packets straight into a decoder. Collected gathers what an
 * encoder hands out and Viewer what a decoder reports; both are filled on the coders' queues, so
 * the tests call waitIdle or waitFor before they look. Waiting after a submit also keeps that
 * frame from being replaced by the next. Timed tests put SharedTestClock behind the queue timers
 * and advance it by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "base/main_loop.h"
#include "platform/video/guest_video_decoder.h"
#include "platform/video/guest_video_encoder.h"
#include "platform/video/video_image.h"

using namespace vexa::platform::video;
using namespace vexa::protocol;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Large soft shapes: survive scaling and coding, so decoded pictures can be compared with the source.
std::shared_ptr<VideoImage> pattern(int w, int h, int shift = 0) {
    auto image = std::make_shared<VideoImage>();
    image->width = w;
    image->height = h;
    image->bgra.resize(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            auto* p = &image->bgra[(std::size_t(y) * w + x) * 4];
            // Four vertical bands that move left as the shift grows: at width 640 a shift of 40
            // puts x = 120 in band 1, since 160 * 4 / 640 = 1. Different shifts give pictures that
            // differ in content but not in size.
            const int band = ((x + shift) * 4 / w) % 4;
            p[0] = std::uint8_t(band == 0 ? 230 : band == 1 ? 40 : (y * 255 / h));
            p[1] = std::uint8_t(band == 2 ? 200 : (x * 255 / w));
            p[2] = std::uint8_t(band == 3 ? 220 : 60);
            p[3] = 255;
        }
    }
    return image;
}

std::shared_ptr<VideoImage> noise(int w, int h, unsigned seed) {
    auto image = std::make_shared<VideoImage>();
    image->width = w;
    image->height = h;
    image->bgra.resize(std::size_t(w) * h * 4);
    std::mt19937 random(seed);
    // Random bytes leave the coder next to nothing to predict, so pictures come out large; the
    // same seed repeats the same picture in a later run.
    for (auto& b : image->bgra) b = std::uint8_t(random());
    return image;
}

// Mean absolute difference of colour channels, the reference sampled at the picture's scale.
double difference(const VideoImage& reference, const VideoImage& picture) {
    double sum = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            // Samples at pixel centres: from 1920 to 1000 columns, x = 0 reads column 0 (0.96) and
            // x = 999 reads column 1919 (1919.04). Without the half, the sampling would lean to
            // the left.
            const int rx = std::min(reference.width - 1, int((x + 0.5) * reference.width / picture.width));
            const int ry = std::min(reference.height - 1, int((y + 0.5) * reference.height / picture.height));
            for (int c = 0; c < 3; ++c) {
                sum += std::abs(int(picture.bgra[(std::size_t(y) * picture.width + x) * 4 + c]) -
                                int(reference.bgra[(std::size_t(ry) * reference.width + rx) * 4 + c]));
            }
        }
    }
    return sum / (double(picture.width) * picture.height * 3);
}

// The test clock, readable from the coders' queues while the test advances it on the main thread.
class SharedTestClock : public vexa::Clock {
public:
    vexa::Duration continuousNow() const override {
        std::lock_guard lock(mutex_);
        return clock_.continuousNow();
    }
    vexa::Duration uptimeNow() const override {
        std::lock_guard lock(mutex_);
        return clock_.uptimeNow();
    }
    vexa::Date now() const override {
        std::lock_guard lock(mutex_);
        return clock_.now();
    }
    std::function<void()> schedule(vexa::Duration delay, std::function<void()> fire) override {
        // Takes the same lock as advance, so a timer cannot be added from another thread while the
        // time is moving.
        std::lock_guard lock(mutex_);
        return clock_.schedule(delay, std::move(fire));
    }
    void advance(vexa::Duration by) {
        std::lock_guard lock(mutex_);  // recursive: timers firing inside may schedule again
        clock_.advance(by);
    }

private:
    mutable std::recursive_mutex mutex_;
    vexa::TestClock clock_;
};

struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> packets;
    std::vector<double> times;
    int errors = 0;
    void add(Bytes b) {
        std::lock_guard lock(mutex);
        packets.push_back(std::move(b));
        times.push_back(uptimeSeconds());
        changed.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        // The count is tested before the first wait, so packets that came earlier are not missed;
        // false means the limit passed with fewer.
        return changed.wait_for(lock, limit, [&] { return packets.size() >= count; });
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return packets.size();
    }
};

std::unique_ptr<GuestVideoEncoder> encoderInto(Collected& out, GuestVideoCodec codec = GuestVideoCodec::h264,
                                               GuestVideoEncoder::Options options = {}) {
    // The handlers keep a reference to the collector, so it must outlive the encoder; the tests
    // keep to this by declaring it first.
    return std::make_unique<GuestVideoEncoder>(
        codec, GuestCursorMode::embedded, [&out](Bytes b) { out.add(std::move(b)); },
        [&out] {
            std::lock_guard lock(out.mutex);
            ++out.errors;
            out.changed.notify_all();
        },
        options);
}

struct Viewer {
    explicit Viewer(std::shared_ptr<vexa::Clock> clock = vexa::Clock::system()) : clock(std::move(clock)) {}
    const std::shared_ptr<vexa::Clock> clock;
    std::mutex mutex;
    std::vector<VideoImage> images;
    std::vector<GuestCursorMode> modes;
    std::atomic<int> keyRequests{0};
    std::atomic<int> hevcUnavailable{0};
    std::vector<double> requestTimes;
    // Declared last and so destroyed first, while the mutex and the lists its handlers write still
    // exist. The clock in this initializer is the member, not the constructor's parameter, which
    // has been moved from.
    GuestVideoDecoder decoder{[this](VideoImage image, GuestCursorMode mode, GuestVideoCodec) {
                                  std::lock_guard lock(mutex);
                                  images.push_back(std::move(image));
                                  modes.push_back(mode);
                              },
                              [this] {
                                  std::lock_guard lock(mutex);
                                  requestTimes.push_back(seconds(clock->uptimeNow()));
                                  ++keyRequests;
                              },
                              [this] { ++hevcUnavailable; }, clock};
    std::size_t imageCount() {
        std::lock_guard lock(mutex);
        return images.size();
    }
};

}  // namespace

TEST(VideoSizing, TargetSizes) {
    using Q = GuestVideoQuality;
    // 3840x2160 in a 1000x700 viewport is limited by its width: 2160 * 1000 / 3840 = 562.5, cut to
    // the even 562. The last rows show odd sides losing a line and a one-pixel side giving no size
    // at all.
    const struct {
        int w, h;
        Q q;
        std::optional<ScreenVideoViewport> viewport;
        std::optional<FrameSize> expected;
    } cases[] = {
        {3840, 2160, Q::high, std::nullopt, FrameSize{2560, 1440}},
        {3840, 2160, Q::medium, std::nullopt, FrameSize{1920, 1080}},
        {3840, 2160, Q::low, std::nullopt, FrameSize{640, 360}},
        {3840, 2160, Q::high, ScreenVideoViewport{1000, 700}, FrameSize{1000, 562}},
        {1920, 1080, Q::high, ScreenVideoViewport{1000, 700}, FrameSize{1000, 562}},
        {1, 500, Q::high, std::nullopt, std::nullopt},
        {3, 3, Q::high, std::nullopt, FrameSize{2, 2}},
        {1281, 721, Q::high, std::nullopt, FrameSize{1280, 720}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(targetSize(c.w, c.h, c.q, c.viewport), c.expected) << c.w << "x" << c.h;
    }
}

TEST(VideoSizing, BitRates) {
    using Q = GuestVideoQuality;
    // In the low rows at 100x100 a third of the frame rate takes a third of the bits, 240,000 to
    // 80,000; in the high rows at 1920x1080 a quarter of the rate still gets half of them.
    const struct {
        Q q;
        double fps;
        int w, h;
        long long expected;
    } cases[] = {
        {Q::high, 60, 1920, 1080, 16'000'000}, {Q::high, 15, 1920, 1080, 8'000'000}, {Q::high, 30, 320, 200, 640'000},
        {Q::low, 30, 100, 100, 240'000},       {Q::low, 10, 100, 100, 80'000},       {Q::low, 10, 640, 360, 216'667},
    };
    for (const auto& c : cases) EXPECT_EQ(averageBitRate(c.q, c.fps, c.w, c.h), c.expected) << c.w << "x" << c.h;
}

TEST(VideoCodec, PatternSurvivesCodingAtTheViewportSize) {
    Collected out;
    auto encoder = encoderInto(out);
    // Queued ahead of the frames, so even the first picture is coded at the viewport's size.
    encoder->setViewerViewport(ScreenVideoViewport{1000, 700});
    const auto source = pattern(1920, 1080);
    const double t0 = uptimeSeconds();
    // Submitted without waiting, so a later frame may replace an earlier one. One to three packets
    // are expected, hence the checks for at least one.
    for (int n = 0; n < 3; ++n) encoder->submit({source, t0 + n * 0.1});
    encoder->waitIdle();
    ASSERT_TRUE(out.waitFor(1));
    const auto first = GuestVideoPacket::parse(out.packets[0]);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isKeyFrame());
    EXPECT_EQ(first->width, 1000);
    EXPECT_EQ(first->height, 562);
    EXPECT_EQ(first->sequence, 1u);

    Viewer viewer;
    for (const auto& p : out.packets) viewer.decoder.enqueue(p);
    viewer.decoder.waitIdle();
    ASSERT_GE(viewer.imageCount(), 1u);
    const auto& image = viewer.images.front();
    EXPECT_EQ(image.width, 1000);
    EXPECT_EQ(image.height, 562);
    // Scaling and lossy coding rule out equality, so the bound is a mean error of 12 out of 255
    // per channel.
    EXPECT_LT(difference(*source, image), 12.0);
    EXPECT_EQ(viewer.keyRequests, 0);
}

TEST(VideoCodec, DamagedPacketsNeverCrashAndAskForAKeyFrame) {
    Collected out;
    auto encoder = encoderInto(out);
    const auto t0 = uptimeSeconds();
    encoder->submit({pattern(640, 360), t0});
    encoder->waitIdle();
    encoder->submit({pattern(640, 360, 40), t0 + 0.1});
    encoder->waitIdle();
    ASSERT_TRUE(out.waitFor(2));
    const Bytes key = out.packets[0], delta = out.packets[1];

    std::mt19937 random(7);
    std::vector<Bytes> damaged;
    for (std::size_t cut : {std::size_t(1), std::size_t(31), std::size_t(36), key.size() / 2, key.size() - 1})
        damaged.emplace_back(key.begin(), key.begin() + std::ptrdiff_t(cut));
    for (int n = 0; n < 40; ++n) {
        Bytes b = key;
        // Damage starts at offset 32 and leaves the bytes before it whole; the mask runs from 1 to
        // 255, so a flip changes its byte.
        for (int flips = 0; flips < 8; ++flips) b[32 + random() % (b.size() - 32)] ^= std::uint8_t(1 + random() % 255);
        damaged.push_back(std::move(b));
    }
    Bytes garbage(5000);
    for (auto& b : garbage) b = std::uint8_t(random());
    damaged.push_back(garbage);
    for (const auto& bytes : damaged) {
        // A new viewer for each packet: no stream, decoder or request time is carried over, so the
        // first request goes out at once and the count can be exact.
        Viewer viewer;
        viewer.decoder.enqueue(bytes);
        viewer.decoder.waitIdle();
        const bool parses = GuestVideoPacketView::parse(bytes).has_value();
        if (!parses) {
            EXPECT_EQ(viewer.keyRequests, 1);
            EXPECT_EQ(viewer.imageCount(), 0u);
        }
        // A damaged picture that still parses either decodes or asks for a key frame; a later good key
        // frame always decodes.
        EXPECT_TRUE(viewer.imageCount() == 1 || viewer.keyRequests == 1);
    }
    // A non-key packet of a stream never started asks for a key frame and shows nothing.
    Viewer viewer;
    // No stream id is known yet, so the decoder turns this packet away before it opens a coder.
    viewer.decoder.enqueue(delta);
    viewer.decoder.waitIdle();
    EXPECT_EQ(viewer.keyRequests, 1);
    EXPECT_EQ(viewer.imageCount(), 0u);
}

TEST(VideoCodec, DecoderFollowsStreamsAndSequences) {
    Collected first, second;
    auto a = encoderInto(first);
    auto b = encoderInto(second);
    const auto t0 = uptimeSeconds();
    // Waiting after each submit gives four packets on either side, and 0.1 s between frames is
    // well past the pacing interval of 1/60 s.
    for (int n = 0; n < 4; ++n) {
        a->submit({pattern(320, 200, n * 10), t0 + n * 0.1});
        a->waitIdle();
        b->submit({pattern(320, 200, n * 7), t0 + n * 0.1});
        b->waitIdle();
    }
    ASSERT_TRUE(first.waitFor(4));
    ASSERT_TRUE(second.waitFor(4));
    Viewer viewer;
    viewer.decoder.enqueue(first.packets[0]);
    viewer.decoder.enqueue(first.packets[1]);
    viewer.decoder.enqueue(first.packets[1]);  // repeated: ignored
    viewer.decoder.waitIdle();
    EXPECT_EQ(viewer.imageCount(), 2u);
    viewer.decoder.enqueue(second.packets[0]);  // a new stream retires the first
    viewer.decoder.enqueue(first.packets[2]);   // late packet of the retired stream: quietly dropped
    viewer.decoder.waitIdle();
    EXPECT_EQ(viewer.imageCount(), 3u);
    EXPECT_EQ(viewer.keyRequests, 0);
    viewer.decoder.enqueue(second.packets[2]);  // sequence 3 after 1: a lost picture
    viewer.decoder.waitIdle();
    // The gap drops the decoder, and a packet that is no key frame cannot open another, so nothing
    // is shown and a request goes out.
    EXPECT_EQ(viewer.imageCount(), 3u);
    EXPECT_EQ(viewer.keyRequests, 1);
}

TEST(VideoCodec, KeyFrameRequestsArePaced) {
    vexa::MainLoop::adoptCurrentThread();
    auto clock = std::make_shared<SharedTestClock>();
    Viewer viewer(clock);
    Bytes junk(100, 0);
    // Bytes that do not parse make the decoder ask for a key frame: the first packet at 0 ms asks
    // at once, the second at 200 ms sets a timer for 300 ms more.
    viewer.decoder.enqueue(junk);
    viewer.decoder.waitIdle();
    clock->advance(200ms);
    viewer.decoder.enqueue(junk);
    viewer.decoder.waitIdle();
    EXPECT_EQ(viewer.keyRequests, 1);
    clock->advance(299ms);
    viewer.decoder.waitIdle();
    EXPECT_EQ(viewer.keyRequests, 1);
    clock->advance(1ms);
    viewer.decoder.waitIdle();
    ASSERT_EQ(viewer.keyRequests, 2);
    std::lock_guard lock(viewer.mutex);
    EXPECT_DOUBLE_EQ(viewer.requestTimes[1] - viewer.requestTimes[0], 0.5);
}

TEST(VideoCodec, BacklogBecomesOneOverflowThatAsksForAKeyFrame) {
    Collected out;
    auto encoder = encoderInto(out);
    encoder->submit({pattern(320, 200), uptimeSeconds()});
    ASSERT_TRUE(out.waitFor(1));
    Viewer viewer;
    std::mutex gate;
    gate.lock();
    // Blocks the queue on the gate, so that packets pile up behind it whatever the speed of the
    // machine.
    viewer.decoder.queue().async([&] { std::lock_guard hold(gate); });
    // Four are accepted, the fifth makes the backlog void and queues the overflow step, the last
    // three are refused.
    for (int n = 0; n < 8; ++n) viewer.decoder.enqueue(out.packets[0]);
    gate.unlock();
    viewer.decoder.waitIdle();
    EXPECT_EQ(viewer.imageCount(), 0u);
    EXPECT_EQ(viewer.keyRequests, 1);
    viewer.decoder.enqueue(out.packets[0]);  // accepted again after the overflow step ran
    viewer.decoder.waitIdle();
    EXPECT_EQ(viewer.imageCount(), 1u);
}

TEST(VideoCodec, HevcIsUnavailableWithoutAVideoDevice) {
    Collected out;
    auto encoder = encoderInto(out, GuestVideoCodec::hevc);
    encoder->submit({pattern(320, 200), uptimeSeconds()});
    encoder->waitIdle();
    EXPECT_EQ(out.errors, 1);
    EXPECT_EQ(out.size(), 0u);

    GuestVideoPacket hevc;
    hevc.codec = GuestVideoCodec::hevc;
    hevc.streamID = 5;
    hevc.sequence = 1;
    hevc.width = 320;
    hevc.height = 200;
    hevc.vps = {0x40, 0x01, 0x0C};
    hevc.sps = {0x42, 0x01, 0x01, 0x01};
    hevc.pps = {0x44, 0x01, 0xC1};
    // A length of 3 in four big-endian bytes, then three bytes of payload. The packet must parse,
    // or the decoder would ask for a key frame without ever trying to open HEVC.
    hevc.accessUnit = {0, 0, 0, 3, 0x26, 0x01, 0xAF};
    Viewer viewer;
    viewer.decoder.enqueue(*hevc.encodedData());
    viewer.decoder.waitIdle();
    EXPECT_EQ(viewer.hevcUnavailable, 1);
    EXPECT_EQ(viewer.keyRequests, 1);
}

TEST(VideoCodec, PicturesTooLargeToCarryStepDownAndGoAgainAsKeyFrames) {
    Collected out;
    GuestVideoEncoder::Options options;
    // Far too little for noise at 1280x720. An oversized result makes the encoder go down to
    // 960x540, then 720x404 and so on, up to six times before it gives up.
    options.maximumPicture = 3'000;
    auto encoder = encoderInto(out, GuestVideoCodec::h264, options);
    const auto t0 = uptimeSeconds();
    for (int n = 0; n < 3; ++n) {
        encoder->submit({noise(1280, 720, unsigned(n)), t0 + n * 0.1});
        encoder->waitIdle();
    }
    ASSERT_TRUE(out.waitFor(1));
    EXPECT_EQ(out.errors, 0);
    const auto first = GuestVideoPacket::parse(out.packets[0]);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isKeyFrame());
    EXPECT_LT(first->width, 1280);
    for (const auto& p : out.packets) EXPECT_LE(GuestVideoPacket::parse(p)->accessUnit.size(), options.maximumPicture);
}

TEST(VideoCodec, EncoderPacesAndResetsOnTime) {
    vexa::MainLoop::adoptCurrentThread();
    auto clock = std::make_shared<SharedTestClock>();
    Collected out;
    GuestVideoEncoder::Options options;
    options.clock = clock;
    auto encoder = encoderInto(out, GuestVideoCodec::h264, options);
    encoder->setProfile({GuestVideoQuality::high, 30});
    const auto image = pattern(320, 200);
    // Frame times come from the system clock and timers from the test clock. This works because
    // the encoder hands the timer a difference of frame times, never an absolute one.
    const double t0 = uptimeSeconds();
    encoder->submit({image, t0});
    encoder->waitIdle();
    // The next slot is t0 + 33.3 ms, so the timer is set to 23.3 ms plus 1/60 s, about 40 ms. The
    // 10 ms step below is too short, the full second is enough.
    encoder->submit({pattern(320, 200, 50), t0 + 0.01});  // early: waits for the trailing refresh
    encoder->waitIdle();
    clock->advance(10ms);
    encoder->waitIdle();
    EXPECT_EQ(out.size(), 1u);
    clock->advance(1s);
    encoder->waitIdle();
    ASSERT_EQ(out.size(), 2u);
    const auto firstStream = GuestVideoPacket::parse(out.packets[0])->streamID;
    EXPECT_EQ(GuestVideoPacket::parse(out.packets[1])->streamID, firstStream);

    // The last input is now t0 + 10 ms, so the limit for a reset lies at t0 - 490 ms: t0 - 390 ms
    // stays inside, t0 - 600 ms further down does not. Being older than the last input, this frame
    // sets no timer either.
    encoder->submit({image, t0 - 0.4 + 0.01});  // 0.4 s back: dropped by pacing, no reset
    encoder->waitIdle();
    clock->advance(1s);
    encoder->waitIdle();
    EXPECT_EQ(out.size(), 2u);
    encoder->submit({image, t0 - 0.6});  // 0.6 s back: a new stream from a key frame
    encoder->waitIdle();
    ASSERT_TRUE(out.waitFor(3));
    const auto restarted = GuestVideoPacket::parse(out.packets[2]);
    EXPECT_NE(restarted->streamID, firstStream);
    EXPECT_TRUE(restarted->isKeyFrame());
    EXPECT_EQ(restarted->sequence, 1u);
}

TEST(VideoCodec, ProfileChangesKeepOrRestartTheStream) {
    Collected out;
    auto encoder = encoderInto(out);
    const auto t0 = uptimeSeconds();
    encoder->submit({pattern(1280, 720), t0});
    encoder->waitIdle();
    ASSERT_TRUE(out.waitFor(1));
    // Same quality, so the running coder takes the new rate and the stream goes on. The frame
    // already coded is not sent again, which leaves the second packet to the submit below.
    encoder->setProfile({GuestVideoQuality::high, 15});
    encoder->submit({pattern(1280, 720, 9), t0 + 0.2});
    encoder->waitIdle();
    ASSERT_TRUE(out.waitFor(2));
    const auto a = GuestVideoPacket::parse(out.packets[0]), b = GuestVideoPacket::parse(out.packets[1]);
    EXPECT_EQ(a->streamID, b->streamID);
    EXPECT_FALSE(b->isKeyFrame());
    // A new quality resets the stream and codes the remembered frame again, so a third packet
    // comes without a submit.
    encoder->setProfile({GuestVideoQuality::low, 15});
    encoder->waitIdle();
    ASSERT_TRUE(out.waitFor(3));
    const auto c = GuestVideoPacket::parse(out.packets[2]);
    EXPECT_NE(c->streamID, a->streamID);
    EXPECT_TRUE(c->isKeyFrame());
    EXPECT_EQ(c->width, 640);
    encoder->setViewerViewport(ScreenVideoViewport{2000, 2000});  // target unchanged: nothing re-encoded
    encoder->waitIdle();
    EXPECT_EQ(out.size(), 3u);
    // The remembered frame is coded as a repeat, which skips the pacing check, though no new frame
    // has been submitted.
    encoder->requestKeyFrame();
    encoder->waitIdle();
    ASSERT_TRUE(out.waitFor(4));
    EXPECT_TRUE(GuestVideoPacket::parse(out.packets[3])->isKeyFrame());
}
