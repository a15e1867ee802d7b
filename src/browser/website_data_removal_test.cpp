/*
 * Checks the bookkeeping of removing a peer and purging its stores, with the deletion itself
 * replaced by one that waits for the test. SteeredDeletions swaps the process-wide deletion hook
 * for its own lifetime, so it is created before anything that can start a purge. A test then
 * triggers a removal or purge, settles the deletions as succeeded or failed, and compares what is
 * left in the retired list of its in-memory defaults.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/main_loop.h"
#include "base/task.h"
#include "browser/website_data.h"
#include "pairing/peer_data_hooks.h"

namespace vexa::browser {
namespace {

using Json = UserDefaults::Json;

// Deletions wait until the test settles them.
struct SteeredDeletions {
    // Keeps each start, settled or not, so that a repeated deletion of the same store shows up in
    // the count.
    std::vector<Uuid> started;
    std::map<Uuid, Resolver<bool>> pending;
    // Initialised before the constructor body runs, so it holds the hook that was in place before
    // the swap.
    std::function<Task<bool>(Uuid)> saved = BrowserWebsiteData::storeDeletion();

    SteeredDeletions() {
        // The lambda is a coroutine that reaches its captures through the closure stored in the
        // hook, so this object and the closure must still exist when its body runs.
        BrowserWebsiteData::storeDeletion() = [this](Uuid id) -> Task<bool> {
            started.push_back(id);
            auto waiting = suspendWith<bool>([this, id](Resolver<bool> r) { pending.insert_or_assign(id, r); });
            co_return co_await std::move(waiting);
        };
    }
    ~SteeredDeletions() { BrowserWebsiteData::storeDeletion() = saved; }

    // Waits for the deletion to be pending, resolves it, then waits for the purge mark to go.
    // purgeStore drops the mark after updating the list, so the caller can check the list straight
    // away.
    void settle(const Uuid& id, bool deleted) {
        ASSERT_TRUE(MainLoop::runUntil([&] { return pending.contains(id); }));
        pending.at(id).resolve(deleted);
        // Without this, settling the same store a second time would find the resolver already used
        // instead of waiting for the new deletion.
        pending.erase(id);
        ASSERT_TRUE(MainLoop::runUntil([&] { return !BrowserWebsiteData::isPurging(id); }));
    }
};

std::vector<std::string> retiredList(const UserDefaults& defaults) {
    std::vector<std::string> out;
    if (auto stored = defaults.object(BrowserWebsiteData::retiredKey))
        for (const auto& entry : *stored) out.push_back(entry.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(BrowserPeerRemoval, ForgetsThePeerRetiresEveryStoreAndRemovesTheKeyOnceAllAreDeleted) {
    SteeredDeletions deletions;
    auto defaults = UserDefaults::inMemory();
    const Uuid peer = Uuid::random(), profileA = Uuid::random(), profileB = Uuid::random(), other = Uuid::random();
    const auto id = peer.string();
    defaults->set("browser.authorities.v1." + id, Json::array());
    defaults->set("browser.tabs.v1." + id, Json("tabs"));
    defaults->set("browser.ca.profiles." + id, Json{{"AA", profileA.string()}, {"BB", profileB.string()}});
    defaults->set("browser.tabs.v1." + other.string(), Json("kept"));

    BrowserWebsiteData::removePeer(peer, defaults);
    for (const char* prefix : {"browser.authorities.v1.", "browser.tabs.v1.", "browser.ca.profiles."})
        EXPECT_FALSE(defaults->object(prefix + id)) << prefix;
    EXPECT_TRUE(defaults->object("browser.tabs.v1." + other.string()));
    std::vector<std::string> expected{peer.string(), profileA.string(), profileB.string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(retiredList(*defaults), expected);
    // Three deletions: the base store, which has the peer's own identifier, and the two profile
    // stores.
    ASSERT_TRUE(MainLoop::runUntil([&] { return deletions.pending.size() == 3; }));

    BrowserWebsiteData::purgeRetiredStores(defaults);
    // The condition is never met, so the loop runs for the full 50 ms and gives a wrongly repeated
    // deletion time to start.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(deletions.started.size(), 3u) << "a store being deleted is not deleted twice at once";

    deletions.settle(profileA, true);
    // The failure lies between two successes, so the list is rewritten around the entry that has
    // to stay.
    deletions.settle(profileB, false);
    deletions.settle(peer, true);
    EXPECT_EQ(retiredList(*defaults), std::vector<std::string>{profileB.string()}) << "a failed deletion stays";

    BrowserWebsiteData::purgeRetiredStores(defaults);
    deletions.settle(profileB, true);
    EXPECT_FALSE(defaults->object(BrowserWebsiteData::retiredKey));
}

TEST(BrowserPeerRemoval, APurgeSkipsWhatIsNoStoreAndRemovesEveryCopyOfADeletedOne) {
    SteeredDeletions deletions;
    auto defaults = UserDefaults::inMemory();
    const Uuid twice = Uuid::random();
    // The first copy marks the identifier as in flight and the second is skipped, giving one
    // start; its success erases both. The other two entries start no deletion and therefore stay
    // in the list.
    defaults->set(BrowserWebsiteData::retiredKey,
                  Json{twice.string(), "not a uuid", "00000000-0000-0000-0000-000000000000", twice.string()});
    BrowserWebsiteData::purgeRetiredStores(defaults);
    deletions.settle(twice, true);
    EXPECT_EQ(deletions.started, std::vector<Uuid>{twice});
    EXPECT_EQ(retiredList(*defaults), (std::vector<std::string>{"00000000-0000-0000-0000-000000000000", "not a uuid"}));

    // One value is no array, the other an array of numbers; both read as an empty list, so the
    // count stays at the one earlier start.
    for (Json stored : {Json("text"), Json{1, 2}}) {
        defaults->set(BrowserWebsiteData::retiredKey, stored);
        BrowserWebsiteData::purgeRetiredStores(defaults);
    }
    EXPECT_EQ(deletions.started.size(), 1u) << "a list that is not of texts counts as empty";
}

TEST(BrowserPeerRemoval, ThePairingIdentitysHooksReachTheBrowser) {
    SteeredDeletions deletions;
    const auto hooks = BrowserWebsiteData::peerDataHooks();
    auto defaults = UserDefaults::inMemory();
    const Uuid peer = Uuid::random();
    hooks.removeBrowserState(peer, defaults);
    EXPECT_EQ(retiredList(*defaults), std::vector<std::string>{peer.string()});
    // The failed deletion leaves the entry in place, which gives the second hook something to
    // purge.
    deletions.settle(peer, false);
    hooks.purgeRetiredStores(defaults);
    deletions.settle(peer, true);
    EXPECT_FALSE(defaults->object(BrowserWebsiteData::retiredKey));
}

}  // namespace
}  // namespace vexa::browser
