#include "base/frame_reader.h"

#include <gtest/gtest.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;

struct Read {
    int number;
    bool onQueue;
};

SerialQueue* readingQueue = nullptr;

// Numbers decode; anything else is not a frame.
std::optional<Read> readNumber(std::string text) {
    int n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return Read{n, readingQueue->isCurrent()};
}

struct FrameReaderTest : ::testing::Test {
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        readingQueue = &queue;
    }
    SerialQueue queue{"dev.quenmor.vexa.test.frames"};
    std::vector<Read> heard;
    FrameReader<Read> reader{queue, &readNumber, [this](Read r) {
                                 EXPECT_TRUE(MainLoop::isMainThread());
                                 heard.push_back(r);
                             }};
    // Holds the queue until `release`, so that texts taken meanwhile are all still on their way.
    std::mutex mutex;
    std::condition_variable wake;
    bool held = true;
    void hold() {
        queue.async([this] {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return !held; });
        });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        wake.notify_all();
    }
};

TEST_F(FrameReaderTest, FramesAreReadOnTheQueueAndHandedOverInTheirOrderWithoutTheOnesThatDoNotDecode) {
    for (const char* text : {"1", "2", "not a frame", "3", "", "4"}) reader.take(text);
    ASSERT_TRUE(MainLoop::runUntil([&] { return heard.size() == 4; }));
    MainLoop::runUntil([] { return false; }, 20ms);
    ASSERT_EQ(heard.size(), 4u);
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(heard[n].number, n + 1);
        EXPECT_TRUE(heard[n].onQueue);
    }
}

TEST_F(FrameReaderTest, AResetDropsWhatIsStillOnItsWayAndTheReaderGoesOn) {
    hold();
    reader.take("1");
    reader.take("2");
    reader.reset();
    reader.take("3");
    release();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !heard.empty(); }));
    MainLoop::runUntil([] { return false; }, 20ms);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].number, 3);
}

TEST_F(FrameReaderTest, NothingIsHandedOverOnceTheReaderIsGone) {
    bool delivered = false;
    {
        auto gone = std::make_unique<FrameReader<Read>>(queue, &readNumber, [&](Read) { delivered = true; });
        hold();
        gone->take("1");
    }
    release();
    queue.sync([] {});
    MainLoop::runUntil([] { return false; }, 20ms);
    EXPECT_FALSE(delivered);
}

// Texts taken while the queue is busy are handed over in one turn; a frame whose handling ends the
// reader's owner is the last that owner hears.
TEST_F(FrameReaderTest, AFrameWhoseHandlingEndsTheOwnerIsTheLastItHears) {
    std::vector<int> numbers;
    std::unique_ptr<FrameReader<Read>> owned;
    owned = std::make_unique<FrameReader<Read>>(queue, &readNumber, [&](Read r) {
        numbers.push_back(r.number);
        if (r.number == 2) owned.reset();
    });
    hold();
    for (const char* text : {"1", "2", "3"}) owned->take(text);
    release();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !owned; }));
    MainLoop::runUntil([] { return false; }, 20ms);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2}));
}

// One-digit numbers are quick to read.
std::optional<Read> readDigit(std::string_view text) {
    if (text.size() != 1) return std::nullopt;
    return readNumber(std::string(text));
}

// A quick text is read on the main thread only while nothing waits on the queue, and never overtakes;
// quick texts in a row are all read there.
TEST_F(FrameReaderTest, AQuickTextIsReadAtOnceOnlyWhileNothingWaitsOnTheQueue) {
    std::vector<Read> got;
    FrameReader<Read> quick(queue, &readNumber, [&](Read r) { got.push_back(r); }, &readDigit);
    hold();
    quick.take("10");
    quick.take("2");
    release();
    ASSERT_TRUE(MainLoop::runUntil([&] { return got.size() == 2; }));
    quick.take("x");
    quick.take("3");
    ASSERT_TRUE(MainLoop::runUntil([&] { return got.size() == 3; }));
    quick.take("4");
    quick.take("5");
    quick.take("60");
    quick.take("7");
    quick.take("8");
    ASSERT_TRUE(MainLoop::runUntil([&] { return got.size() == 8; }));
    quick.take("9");
    ASSERT_TRUE(MainLoop::runUntil([&] { return got.size() == 9; }));
    const std::vector<std::pair<int, bool>> expected{{10, true}, {2, true}, {3, true}, {4, false}, {5, false},
                                                     {60, true}, {7, true},  {8, true}, {9, false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].number, expected[i].first) << i;
        EXPECT_EQ(got[i].onQueue, expected[i].second) << i;
    }
}

// A reset also drops the frames read at once that still wait for their turn.
TEST_F(FrameReaderTest, AResetDropsQuickFramesNotYetHandedOver) {
    std::vector<Read> got;
    FrameReader<Read> quick(queue, &readNumber, [&](Read r) { got.push_back(r); }, &readDigit);
    quick.take("1");
    quick.reset();
    quick.take("2");
    ASSERT_TRUE(MainLoop::runUntil([&] { return !got.empty(); }));
    MainLoop::runUntil([] { return false; }, 20ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, 2);
}

}  // namespace
}  // namespace vexa
