// The tab catalogue: titles, the split into frames, the viewer's assembly, creation requests and the
// coalesced refresh.
#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "base/strings.h"
#include "terminal/tab_catalogue.h"

namespace vexa::terminal {
namespace {

using protocol::TerminalTabInfo;
namespace frames = protocol::frames;

// Ids differ and numbers count from 1, so a list passes the assembler's duplicate check and any
// loss or reordering shows up when lists are compared.
std::vector<TerminalTabInfo> tabs(std::size_t count) {
    std::vector<TerminalTabInfo> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back({Uuid::random(), std::int64_t(i + 1), "t"});
    return list;
}

TEST(TabCatalogue, TitlesAreCleanedAndCut) {
    const std::string e = "\u00e9";  // two bytes
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"short", "vim", "vim"},
        {"100 ASCII characters", std::string(100, 'a'), std::string(96, 'a')},
        {"a character across byte 96", std::string(95, 'a') + e, std::string(95, 'a')},
        {"a character ending at byte 96", std::string(94, 'a') + e + "b", std::string(94, 'a') + e},
        {"controls only", "\x1b\t\n\r", localized("terminal.title")},
        {"empty", "", localized("terminal.title")},
        {"controls dropped before cutting", std::string(10, '\x07') + std::string(96, 'b'), std::string(96, 'b')},
        {"format characters go, letters stay", "a\u200db\u00e9", "ab" + e},
    };
    // The two-byte letter marks the limit: after 95 letters it would end at byte 97 and is dropped
    // whole, while after 94 it ends exactly at 96 and stays.
    for (const auto& c : cases) EXPECT_EQ(catalogueTitle(c.in), c.out) << c.name;
}

TEST(TabCatalogue, SplitsIntoFramesOfFortyEight) {
    const struct {
        std::size_t count;
        std::vector<std::size_t> sizes;
    } cases[] = {{0, {0}}, {1, {1}}, {48, {48}}, {49, {48, 1}}, {96, {48, 48}}, {97, {48, 48, 1}}};
    // Counts sit on both sides of each multiple of 48, where a wrong bound would add an empty
    // frame or lose an entry. Zero entries must still give one frame of size 0.
    for (const auto& c : cases) {
        const auto list = tabs(c.count);
        const auto parts = catalogueFrames(list, true);
        std::vector<std::size_t> sizes;
        std::vector<TerminalTabInfo> joined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            sizes.push_back(parts[i].tabs.size());
            EXPECT_EQ(parts[i].more, i + 1 < parts.size()) << c.count;
            EXPECT_TRUE(parts[i].allowsCreation);
            joined.insert(joined.end(), parts[i].tabs.begin(), parts[i].tabs.end());
        }
        EXPECT_EQ(sizes, c.sizes) << c.count;
        // The sizes alone would not notice a slice that starts at the wrong entry; joining the
        // parts again does.
        EXPECT_EQ(joined, list) << c.count;
    }
}

TEST(TabCatalogue, TheViewerAssemblesPartsAndRefusesBadCatalogues) {
    // Every catalogue the host sends, reassembled, is the host's list.
    for (std::size_t count : {0u, 49u, 4096u}) {
        // 4096 is the largest list accepted: 85 full frames carry 4080 entries and an 86th carries
        // the last 16.
        TabCatalogueAssembler assembler;
        const auto list = tabs(count);
        std::optional<std::vector<TerminalTabInfo>> result;
        for (const auto& part : catalogueFrames(list, false)) {
            auto step = assembler.add(part);
            ASSERT_TRUE(step.has_value()) << count;
            // A finished list may appear only with the part whose `more` is unset.
            EXPECT_EQ(step->has_value(), !part.more);
            if (*step) result = **step;
        }
        // `result` starts out unset, so for zero entries this also tells a completed empty
        // catalogue from one that never completed.
        EXPECT_EQ(result, list) << count;
        EXPECT_EQ(assembler.pendingCount(), 0u);
    }

    // One entry over the limit. The first 85 parts hold 4080 entries and pass; the last brings 17
    // more, and 4080 + 17 = 4097 is refused.
    const auto big = tabs(4097);
    const auto repeated = [] {
        auto list = tabs(60);
        // Entry 3 travels in the first frame and entry 55 in the second, so the repeat is found
        // only if ids are remembered from one add() to the next.
        list[55].id = list[3].id;  // in the second part
        return list;
    }();
    const struct {
        const char* name;
        std::vector<TerminalTabInfo> list;
        std::string key;
    } refused[] = {
        {"4097 entries", big, "terminal.remote.tab.list.too.large"},
        {"an id in two parts", repeated, "terminal.remote.tab.list.invalid"},
    };
    for (const auto& c : refused) {
        TabCatalogueAssembler assembler;
        std::optional<std::string> failure;
        for (const auto& part : catalogueFrames(c.list, false)) {
            auto step = assembler.add(part);
            if (!step) {
                failure = step.error();
                break;
            }
        }
        EXPECT_EQ(failure, c.key) << c.name;
    }
}

TEST(TabCatalogue, RepeatedCreationRequestsCreateNothingNew) {
    TabCreationLedger ledger;
    std::set<Uuid> active;
    int created = 0;
    // Counts its calls, so the checks can tell a remembered answer from a newly made tab.
    auto create = [&]() -> std::optional<Uuid> {
        ++created;
        Uuid tab = Uuid::random();
        active.insert(tab);
        return tab;
    };
    auto isActive = [&](const Uuid& tab) { return active.contains(tab); };
    const Uuid request = Uuid::random();
    auto first = ledger.answer(request, true, true, isActive, create);
    ASSERT_TRUE(first);
    EXPECT_EQ(ledger.answer(request, true, true, isActive, create), first);
    // With the tab no longer active the repeat gets no answer, and `created` staying at 1 shows
    // that no replacement was made.
    active.clear();
    EXPECT_EQ(ledger.answer(request, true, true, isActive, create), std::nullopt);
    EXPECT_EQ(created, 1);

    const struct {
        const char* name;
        bool canServe, capacity;
        bool creates;
    } cases[] = {
        {"served", true, true, true}, {"not servable", false, true, false}, {"no capacity", true, false, false}};
    for (const auto& c : cases) {
        TabCreationLedger l;
        created = 0;
        // A refusal must also leave create() uncalled, which the counter checks next.
        EXPECT_EQ(l.answer(Uuid::random(), c.canServe, c.capacity, isActive, create).has_value(), c.creates) << c.name;
        EXPECT_EQ(created, c.creates ? 1 : 0) << c.name;
    }

    // At most 4095 remembered requests are served a new tab: the 4096th is.
    TabCreationLedger full;
    for (std::size_t i = 0; i < 4095; ++i) ASSERT_TRUE(full.answer(Uuid::random(), true, true, isActive, create));
    EXPECT_TRUE(full.answer(Uuid::random(), true, true, isActive, create));
    // Request 4097 is refused by the ledger's own limit, since serving and capacity are both
    // allowed here.
    EXPECT_FALSE(full.answer(Uuid::random(), true, true, isActive, create));
    EXPECT_EQ(full.size(), 4096u);
}

TEST(TabCatalogue, TitleChangesWithinSixtyMillisecondsRefreshOnce) {
    auto clock = std::make_shared<TestClock>();
    int refreshes = 0;
    CoalescedRefresh refresh(clock, [&] { ++refreshes; });
    // Requests come at 0, 5 and so on to 45 ms, and the loop ends at 50 ms, still short of the
    // first request's deadline.
    for (int i = 0; i < 10; ++i) {
        refresh.schedule();
        clock->advance(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(refreshes, 0);
    // Reaches 60 ms after the first request. Had each request restarted the delay, the one at 45
    // ms would have put the refresh off until 105 ms.
    clock->advance(std::chrono::milliseconds(10));
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(refresh.isPending());
    // A request after the refresh has run starts a new delay of its own.
    refresh.schedule();
    clock->advance(std::chrono::milliseconds(60));
    EXPECT_EQ(refreshes, 2);
    refresh.schedule();
    refresh.cancel();
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(refreshes, 2);
}

}  // namespace
}  // namespace vexa::terminal
