/*
 * Checks the log store's line format, message filters, size limits, change notifications and
 * export. Most tests use a fresh store in a fixed zone and pass `kDate`, so whole lines can be
 * compared as text; the test of `log` has to use the process-wide store. Notifications arrive only
 * when a test drains the main loop, which lets the tests count them exactly.
 */
#include "base/debug_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/main_loop.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

// 2025-03-14T08:26:53.123Z
const Date kDate = Date(std::chrono::milliseconds(1741940813123));

// GoogleTest builds a new fixture for each test, so the ids in `store` start at 1. The drain runs
// work left over from an earlier test before anything is counted.
struct DebugLogTest : ::testing::Test {
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        MainLoop::drain();
    }
    std::shared_ptr<DebugLogStore> store = std::make_shared<DebugLogStore>(TimeZone::fixedOffset(3600));
    std::string lineFor(std::string_view message, std::optional<std::string_view> detail = std::nullopt) {
        // The marker makes a refused message show up as a plain text mismatch.
        return store->formatLine(message, detail, kDate).value_or("<dropped>");
    }
};

TEST_F(DebugLogTest, LineStartsWithTheTimestampInTheStoresZone) {
    EXPECT_EQ(lineFor("app.launch"), "2025-03-14T09:26:53.123+01:00 app.launch");
    struct Case {
        int offset;
        const char* expected;
    };
    // Offsets are in seconds: -12600 is 3:30 behind UTC, and 20700 is 5:45 ahead, which turns
    // 08:26 into 14:11.
    for (const Case& c : {Case{0, "2025-03-14T08:26:53.123Z"}, Case{-12600, "2025-03-14T04:56:53.123-03:30"},
                          Case{20700, "2025-03-14T14:11:53.123+05:45"}}) {
        DebugLogStore other(TimeZone::fixedOffset(c.offset));
        EXPECT_EQ(other.formatLine("x", std::nullopt, kDate), std::string(c.expected) + " x") << c.offset;
    }
    // A named zone uses its offset at the date: Zurich is on winter time in March before the 30th.
    auto zurich = TimeZone::named("Europe/Zurich");
    ASSERT_TRUE(zurich);
    EXPECT_EQ(isoDate(kDate, *zurich, false), "2025-03-14T09:26:53+01:00");
    // 120 days after 14 March is 12 July, when summer time applies, so the same UTC time reads one
    // hour later.
    EXPECT_EQ(isoDate(kDate + std::chrono::hours(24 * 120), *zurich, false), "2025-07-12T10:26:53+02:00");
    EXPECT_FALSE(TimeZone::named("Nowhere/Atlantis"));
}

TEST_F(DebugLogTest, LogKeepsOnlyShortMessagesOfAllowedCharacters) {
    struct Case {
        std::string message;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"", false},
        {std::string(240, 'a'), true},
        {std::string(241, 'a'), false},
        {"push.offer.send session=1 path=/a/b time=12:30 x-y_z", true},
        {"a,b", false},
        {"caf\xC3\xA9", false},
        {"a\tb", false},
        {"a\nb", false},
        {"quote\"d", false},
    };
    for (const auto& c : cases) {
        // Length and characters are separate checks. The 241 letters are refused for their length
        // only, so the character check must still report nothing for them.
        EXPECT_EQ(DebugLogStore::hasDisallowedCharacter(c.message),
                  !c.kept && !c.message.empty() && c.message.size() <= 240)
            << c.message;
        const auto before = DebugLogStore::shared().entries();
        DebugLogStore::log(c.message);
        const auto after = DebugLogStore::shared().entries();
        // Compares the last id, not the number of entries, because a full store drops an old line
        // for each new one and its size stays the same.
        const bool added = !after.empty() && (before.empty() || after.back().id != before.back().id);
        EXPECT_EQ(added, c.kept) << c.message.substr(0, 20);
        if (added) {
            EXPECT_TRUE(after.back().line.ends_with(" " + c.message));
        }
    }
    EXPECT_FALSE(DebugLogStore::hasDisallowedCharacter(""));
}

// The limits differ from those of `log`: commas and accented letters pass here, and 1024 bytes are
// kept where 1025 are not.
TEST_F(DebugLogTest, AppendRefusesOnlyOversizedOrControlledMessages) {
    struct Case {
        std::string message;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"", false},
        {std::string(1024, 'm'), true},
        {std::string(1025, 'm'), false},
        {"commas, and caf\xC3\xA9 are fine", true},
        {"line\nfeed", false},
        {"carriage\rreturn", false},
        {"a\tb", false},
        {"zero\xE2\x80\x8Bwidth", false},      // U+200B, category Cf
        {"line\xE2\x80\xA8separator", false},  // U+2028
        {"next\xC2\x85line", false},           // U+0085
        {"broken \xC3 utf8", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store->formatLine(c.message, std::nullopt, kDate).has_value(), c.kept) << c.message.substr(0, 30);
}

TEST_F(DebugLogTest, DetailLinesAreIndentedAndControlsEscaped) {
    const std::string prefix = "2025-03-14T09:26:53.123+01:00 m";
    struct Case {
        std::string detail;
        std::string expected;  // what follows the message
    };
    // A tab stays as it is and other controls become escapes. Each line break starts a new
    // indented line, so a trailing one leaves an empty line with only the indent.
    const std::vector<Case> cases = {
        {"", ""},
        {"a\tb\x01", "\n  a\tb\\u{1}"},
        {"x\r\ny", "\n  x\n  y"},
        {"a\n\nb", "\n  a\n  \n  b"},
        {"x\n", "\n  x\n  "},
        {"a\rb\x0B"
         "c\x0C"
         "d",
         "\n  a\n  b\n  c\n  d"},
        {"p\xC2\x85q\xE2\x80\xA8r\xE2\x80\xA9s", "\n  p\n  q\n  r\n  s"},
        {"zw\xE2\x80\x8Bj\x7F", "\n  zw\\u{200b}j\\u{7f}"},
        {"bad \xFF byte", "\n  bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(lineFor("m", c.detail), prefix + c.expected) << c.expected;
}

TEST_F(DebugLogTest, DetailIsCutAtItsCapacity) {
    const std::size_t cap = std::size_t(DebugLogStore::detailCapacity);
    const std::string head = "2025-03-14T09:26:53.123+01:00 m\n  ";
    // Exactly at the capacity nothing is cut and no note is added; one more byte brings both.
    EXPECT_EQ(lineFor("m", std::string(cap, 'a')), head + std::string(cap, 'a'));
    EXPECT_EQ(lineFor("m", std::string(cap + 1, 'a')),
              head + std::string(cap, 'a') + "\n  [connection details truncated]");
    // A cut through a character leaves the replacement character in its place.
    EXPECT_EQ(lineFor("m", std::string(cap - 1, 'a') + "\xC3\xA9"),
              head + std::string(cap - 1, 'a') + "\xEF\xBF\xBD" + "\n  [connection details truncated]");
}

TEST_F(DebugLogTest, OldestEntriesGoFirstPastEitherLimit) {
    // One entry over the limit pushes out id 1. Ids are not reused or renumbered, so the next
    // append gets 1002.
    for (int i = 0; i < 1001; ++i) store->append("entry", std::nullopt, kDate);
    auto entries = store->entries();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front().id, 2u);
    EXPECT_EQ(entries.back().id, 1001u);
    store->append("later", std::nullopt, kDate);
    EXPECT_EQ(store->entries().back().id, 1002u);

    // Bytes: lines of about 524 KB each pass 8,000,000 bytes at the 16th line.
    auto bytes = std::make_shared<DebugLogStore>(TimeZone::fixedOffset(0));
    // Each line is 28 bytes of timestamp and message, 3 of line break and indent, 524,288 of
    // detail and 1 for the newline, 524,320 in all. Fifteen make 7,864,800 and fit; sixteen make
    // 8,389,120, so the first is dropped.
    const std::string detail(std::size_t(DebugLogStore::detailCapacity), 'd');
    for (int i = 0; i < 16; ++i) bytes->append("big", detail, kDate);
    entries = bytes->entries();
    std::int64_t total = 0;
    for (const auto& e : entries) total += std::int64_t(e.line.size()) + 1;
    EXPECT_EQ(entries.size(), 15u);
    EXPECT_EQ(entries.front().id, 2u);
    EXPECT_LE(total, DebugLogStore::byteCapacity);
    // Adding one more line of that size would pass the limit, so no more was evicted than needed.
    EXPECT_GT(total + std::int64_t(entries.front().line.size()) + 1, DebugLogStore::byteCapacity);
}

TEST_F(DebugLogTest, ABurstFromManyThreadsNotifiesOnce) {
    int notifications = 0;
    auto subscription = store->objectWillChange().connect([&] { ++notifications; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            // Four threads with 250 lines each make exactly 1000, the capacity, so a lost append
            // would show in the final count.
            for (int i = 0; i < 250; ++i) store->append("burst n=" + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(notifications, 0);  // only on the main thread, at its next turn
    MainLoop::drain();
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(store->entries().size(), 1000u);
    // The first delivery cleared the pending flag, so this line posts a second notification.
    store->append("after");
    MainLoop::drain();
    EXPECT_EQ(notifications, 2);
}

TEST_F(DebugLogTest, ANotificationForAStoreThatIsGoneDoesNothing) {
    int notifications = 0;
    Subscription subscription = store->objectWillChange().connect([&] { ++notifications; });
    store->append("pending");
    // The fixture holds the only lasting reference. Once it is reset, the posted work finds an
    // expired pointer and returns without emitting.
    std::weak_ptr<DebugLogStore> weak = store;
    store.reset();
    EXPECT_TRUE(weak.expired()) << "the pending notification keeps the store alive";
    MainLoop::drain();
    EXPECT_EQ(notifications, 0);

    // The posted turn is spent; a store made afterwards still notifies at its own next turn.
    store = std::make_shared<DebugLogStore>(TimeZone::fixedOffset(0));
    subscription = store->objectWillChange().connect([&] { ++notifications; });
    store->append("fresh");
    MainLoop::drain();
    EXPECT_EQ(notifications, 1);
}

TEST_F(DebugLogTest, ExportHasTheHeaderThenEveryLineOldestFirst) {
    const DebugLogStore::ExportInfo info{"VEXA", "0.1.0", "7", "Debian GNU/Linux 12 (bookworm), Linux 6.1 x86_64"};
    const std::string header =
        "VEXA debug log\nApp: VEXA 0.1.0 (build 7)\nOS: Debian GNU/Linux 12 (bookworm), Linux 6.1 x86_64\n"
        "Exported: 2025-03-14T09:26:53+01:00\n\n";
    EXPECT_EQ(store->exportText(kDate, info), header);
    store->append("one", std::nullopt, kDate);
    // Dated one second later than the export to show that each line keeps its own date while the
    // header uses the date passed to `exportText`. The detail follows on its own indented line.
    store->append("two", "d", kDate + 1s);
    EXPECT_EQ(store->exportText(kDate, info),
              header + "2025-03-14T09:26:53.123+01:00 one\n" + "2025-03-14T09:26:54.123+01:00 two\n  d\n");
}

TEST(OperatingSystemDescription, NamesTheDistributionAndTheKernel) {
    const std::string text = operatingSystemDescription();
    // Only the kernel part is checked, because the distribution's name depends on the machine
    // running the test.
    EXPECT_NE(text.find(", Linux "), std::string::npos) << text;
}

}  // namespace
}  // namespace vexa
