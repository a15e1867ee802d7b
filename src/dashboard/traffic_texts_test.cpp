/*
 * Checks the texts as exact strings, mostly through tables of inputs and expected results. The
 * fixture sets ICU's default locale before each test, because separators depend on that
 * process-wide setting. Placeholder and connection state texts are compared with what `localized`
 * returns for the same key, so the tests do not depend on the wording of a translation. Each table
 * loop streams its input or case name, which tells a failing row apart.
 */
#include "dashboard/traffic_texts.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <limits>

#include "base/strings.h"

namespace vexa::dashboard {
namespace {

using Stats = transport::ConnectionStatistics;
using Counter = Stats::Counter;

// Gives each test the same starting locale, whatever the test before it left behind.
class TrafficTexts : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        // Stops the test here if the locale could not be set, since the expected separators would
        // then mean nothing.
        ASSERT_TRUE(U_SUCCESS(status));
    }
};

TEST_F(TrafficTexts, FiguresChooseTheUnitBeforeRounding) {
    // The rows sit on both sides of a unit boundary. 999,999 is below 1e6, so it is divided by 1e3
    // and 999.999 rounds up to "1,000" without moving on to "Mb/s". 2.46 shows rounding to one
    // digit.
    const struct {
        double bits;
        const char* text;
    } rates[] = {{0, "0 b/s"},
                 {999, "999 b/s"},
                 {1000, "1 kb/s"},
                 {999'999, "1,000 kb/s"},
                 {1'500'000, "1.5 Mb/s"},
                 {2'460'000'000, "2.5 Gb/s"}};
    for (const auto& c : rates) EXPECT_EQ(formatBitRate(c.bits), c.text) << c.bits;

    EXPECT_EQ(formatLatency(0), "0 ms");
    // 0.01234 s is 12.34 ms, cut to one fraction digit; the next line shows that milliseconds are
    // grouped and never turned into seconds.
    EXPECT_EQ(formatLatency(0.01234), "12.3 ms");
    EXPECT_EQ(formatLatency(1.5), "1,500 ms");

    EXPECT_EQ(formatByteCount(0), "0 bytes");
    // GLib puts a no-break space between number and unit, so a plain space here would not match.
    EXPECT_EQ(formatByteCount(1'500'000), "1.5\u00A0MB");
    // Beyond the largest signed value the count is clamped, not wrapped.
    EXPECT_EQ(formatByteCount(std::numeric_limits<std::uint64_t>::max()),
              formatByteCount(std::numeric_limits<std::int64_t>::max()));
}

TEST_F(TrafficTexts, FiguresFollowTheLocale) {
    UErrorCode status = U_ZERO_ERROR;
    // Replaces the fixture's locale for this test only, as `SetUp` sets it again for the next one.
    // Byte counts are not checked here, because GLib does not read ICU's default locale.
    icu::Locale::setDefault(icu::Locale("de_DE"), status);
    EXPECT_EQ(formatBitRate(1'500'000), "1,5 Mb/s");
    EXPECT_EQ(formatLatency(0.01234), "12,3 ms");
}

TEST_F(TrafficTexts, StatesReadAsTheirTextsAndOthersUnchanged) {
    const std::pair<const char*, const char*> states[] = {
        {"new", "connection.stage.preparing"},       {"connecting", "connection.stage.connecting"},
        {"connected", "connection.state.connected"}, {"disconnected", "connection.state.disconnected"},
        {"failed", "connection.failed.title"},       {"closed", "transport.connection.ended.status"}};
    for (const auto& [state, key] : states) EXPECT_EQ(connectionStateText(state), localized(key)) << state;
    // A state outside the table comes back as it was given, and so does the empty one.
    EXPECT_EQ(connectionStateText("checking"), "checking");
    EXPECT_EQ(connectionStateText(""), "");
}

TEST_F(TrafficTexts, PlaceholdersStandForFiguresNotYetOrNoLongerKnown) {
    const auto measuring = localized("statistics.measuring");
    const auto unavailable = localized("status.unavailable");
    // The samples build on each other: `counted` has totals only, `rated` adds both rates, and
    // `noSent` takes away the sent counter together with its rate.
    Stats counted;
    counted.sent = Counter{"s", Counter::Scope::transport, 1'500'000, 1000};
    counted.received = Counter{"r", Counter::Scope::transport, 2000, 1000};
    Stats rated = counted;
    rated.sendBitsPerSecond = 1'500'000;
    rated.receiveBitsPerSecond = 999;
    Stats noSent = rated;
    noSent.sent.reset();
    noSent.sendBitsPerSecond.reset();

    // The columns run in the order send rate, receive rate, sent total, received total. In the
    // last row only the sent side becomes unavailable, which shows that the two directions are
    // judged apart.
    const struct {
        const char* name;
        std::optional<Stats> stats;
        bool failed;
        std::string send, receive, sent, received;
    } cases[] = {
        {"before the first sample", std::nullopt, false, measuring, measuring, measuring, measuring},
        {"after a failed request", std::nullopt, true, unavailable, unavailable, unavailable, unavailable},
        {"first sample: totals, no rates yet", counted, false, measuring, measuring, "1.5\u00A0MB", "2.0\u00A0kB"},
        {"second sample: rates", rated, false, "1.5 Mb/s", "999 b/s", "1.5\u00A0MB", "2.0\u00A0kB"},
        {"no sent counter", noSent, false, unavailable, "999 b/s", unavailable, "2.0\u00A0kB"},
    };
    for (const auto& c : cases) {
        const TrafficFigures figures{c.stats, c.failed};
        EXPECT_EQ(figures.sendRate(), c.send) << c.name;
        EXPECT_EQ(figures.receiveRate(), c.receive) << c.name;
        EXPECT_EQ(figures.sentTotal(), c.sent) << c.name;
        EXPECT_EQ(figures.receivedTotal(), c.received) << c.name;
    }
}

TEST_F(TrafficTexts, ElapsedTimesNeverGoNegativeAndGainHoursAtAnHour) {
    // 3599.9 and 3600 lie on either side of the switch to hours, and the last row shows that hours
    // go on past two digits.
    const struct {
        double seconds;
        const char* hours;
        const char* clock;
    } cases[] = {{-30, "0:00:00", "0:00"},
                 {0, "0:00:00", "0:00"},
                 {307, "0:05:07", "5:07"},
                 {3599.9, "0:59:59", "59:59"},
                 {3600, "1:00:00", "1:00:00"},
                 {3725, "1:02:05", "1:02:05"},
                 {100 * 3600 + 1, "100:00:01", "100:00:01"}};
    for (const auto& c : cases) {
        EXPECT_EQ(elapsedHoursText(c.seconds), c.hours) << c.seconds;
        EXPECT_EQ(elapsedClockText(c.seconds), c.clock) << c.seconds;
    }
}

}  // namespace
}  // namespace vexa::dashboard
