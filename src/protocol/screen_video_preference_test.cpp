/*
 * Checks that preference and viewport texts survive a round trip and that near misses are refused
 * instead of corrected. It also pins the rounding of frame rates and the choice of the lower
 * quality. The refusal tables mix faults of syntax, range and spelling, and a failure prints the
 * text concerned.
 */
#include "protocol/screen_video_preference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vexa::protocol;

TEST(ScreenVideoPreference, WritesAndReadsBack) {
    const struct {
        ScreenVideoPreference preference;
        const char* text;
    } cases[] = {
        {{GuestVideoQuality::low, 10}, "low"},
        {{GuestVideoQuality::medium, 0.5}, "medium:0.5"},
        {{GuestVideoQuality::high, 30}, "high:30"},
        {{GuestVideoQuality::low, 29.5}, "low:29.5"},
        {{GuestVideoQuality::medium, 7.5}, "medium:7.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.preference.wireValue(), c.text);
        EXPECT_EQ(ScreenVideoPreference::parse(c.text), c.preference) << c.text;
    }
    // The writer shortens a rate of 10 to the bare word, so the explicit form is tested apart, for
    // reading only.
    EXPECT_EQ(ScreenVideoPreference::parse("high:10"), (ScreenVideoPreference{GuestVideoQuality::high, 10}));
}

// ":10" has no quality word, "high:+5" stops the number parser, "high:31" is out of range, and
// "high:5.50" reads as 5.5 but is spelled differently.
TEST(ScreenVideoPreference, RefusesTextsTheWriterWouldNotWrite) {
    for (const char* text :
         {"high:10.0", "high:07", "high:+5", "high:5.50", "high:1e1", "high:0.25", "high:31", "high:", ":10",
          "high:10:5", "", "HIGH", "ultra", "high:inf", "high:nan", "high: 5", "high:-1"}) {
        EXPECT_FALSE(ScreenVideoPreference::parse(text)) << text;
    }
}

// 0.74 and 0.75 straddle a rounding edge: doubled they are 1.48 and 1.5, which round to 1 and 2.
TEST(ScreenVideoPreference, NormalisesRates) {
    const struct {
        double in, out;
    } cases[] = {{0.2, 0.5},         {0.74, 0.5}, {0.75, 1},
                 {7.3, 7.5},         {12.24, 12}, {12.25, 12.5},
                 {45, 30},           {1000, 30},  {std::numeric_limits<double>::infinity(), 10},
                 {std::nan(""), 10}, {-3, 0.5}};
    for (const auto& c : cases) EXPECT_EQ(ScreenVideoPreference::normalizedFPS(c.in), c.out) << c.in;
}

// "8193x100" fails on range alone, "12345x123" has nine characters and so passes the length check,
// and "1920X1080" has no lower-case x to split at.
TEST(ScreenVideoViewport, ReadsOnlyCanonicalSizesInBounds) {
    EXPECT_EQ(ScreenVideoViewport::parse("2x2"), (ScreenVideoViewport{2, 2}));
    EXPECT_EQ(ScreenVideoViewport::parse("8192x8192"), (ScreenVideoViewport{8192, 8192}));
    EXPECT_EQ(ScreenVideoViewport::parse("1000x700"), (ScreenVideoViewport{1000, 700}));
    for (const char* text : {"1x1", "8193x100", "12345x123", "1920x1080 ", "0640x400", "+640x400", "640xx400",
                             "x640x400", "640x", "640", "", "-2x2", "2x2x2", "axb", "1920X1080"}) {
        EXPECT_FALSE(ScreenVideoViewport::parse(text)) << text;
    }
}

TEST(ScreenVideoQuality, HostSendsTheLowerOfRequestAndLimit) {
    using Q = GuestVideoQuality;
    EXPECT_EQ(lowerQuality(Q::high, Q::medium), Q::medium);
    EXPECT_EQ(lowerQuality(Q::medium, Q::high), Q::medium);
    EXPECT_EQ(lowerQuality(Q::high, Q::low), Q::low);
    EXPECT_EQ(lowerQuality(Q::medium, Q::medium), Q::medium);
}
