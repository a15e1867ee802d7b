/*
 * Checks how a set of trusted authorities becomes a store identifier and what gets recorded for
 * it. The Peer helper pairs a random registration with its own in-memory defaults, so the tests
 * and table cases share no state. Only identifiers and stored values are compared; no website data
 * store is opened.
 */
#include "browser/website_data.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vexa::browser {
namespace {

using Json = UserDefaults::Json;

struct Peer {
    BrowserTabStore store{Uuid::random(), UserDefaults::inMemory()};
    std::string key() const { return BrowserWebsiteData::profilesPrefix + store.registration.string(); }
    Uuid storeFor(std::vector<std::string> identities) const {
        return BrowserWebsiteData::storeForPeer(store, std::move(identities));
    }
};

const std::string a = "AA:01", b = "BB:02";

TEST(BrowserWebsiteData, NoTrustedAuthorityUsesTheBaseStoreAndWritesNothing) {
    Peer peer;
    EXPECT_EQ(peer.storeFor({}), peer.store.registration);
    EXPECT_TRUE(peer.store.defaults->keys().empty());
}

TEST(BrowserWebsiteData, EachSetOfAuthoritiesHasItsOwnLastingStore) {
    Peer peer;
    // Given in reverse on purpose: the identities are sorted before they are joined, so this is
    // recorded under "AA:01,BB:02" and the next request, in the other order, finds it.
    const Uuid both = peer.storeFor({b, a});
    EXPECT_NE(both, peer.store.registration);
    EXPECT_EQ(peer.storeFor({a, b}), both);
    const Uuid onlyA = peer.storeFor({a});
    EXPECT_NE(onlyA, both);
    // Comparing the whole dictionary also shows that the repeated request added no entry: three
    // requests, two profiles.
    EXPECT_EQ(*peer.store.defaults->object(peer.key()), (Json{{a + "," + b, both.string()}, {a, onlyA.string()}}));

    auto stores = BrowserWebsiteData::profileStores(peer.store.registration, *peer.store.defaults);
    // The base store plus the two recorded profiles. Only the base store's place at the front is
    // checked; the others may come in either order.
    ASSERT_EQ(stores.size(), 3u);
    EXPECT_EQ(stores.front(), peer.store.registration);
    EXPECT_TRUE(std::find(stores.begin(), stores.end(), both) != stores.end());
    EXPECT_TRUE(std::find(stores.begin(), stores.end(), onlyA) != stores.end());
}

TEST(BrowserWebsiteData, UnusableProfileEntriesAreReplacedOrSkipped) {
    struct Case {
        const char* name;
        Json stored;
        bool keepsOther;  // the unrelated entry "x" survives the request for A
    };
    const std::string other = Uuid::random().string();
    // In the first two cases the dictionary itself is readable, so just the entry for A is
    // replaced and "x" stays. In the last two it counts as empty as a whole, so the write that
    // records A's new store drops "x" or the array.
    const Case cases[] = {
        {"all-zero store", Json{{a, "00000000-0000-0000-0000-000000000000"}, {"x", other}}, true},
        {"not a UUID", Json{{a, "not a uuid"}, {"x", other}}, true},
        {"not texts", Json{{a, 7}, {"x", other}}, false},
        {"not a dictionary", Json::array({a}), false},
    };
    for (const auto& c : cases) {
        Peer peer;
        peer.store.defaults->set(peer.key(), c.stored);
        const Uuid fresh = peer.storeFor({a});
        EXPECT_NE(fresh, *Uuid::parse("00000000-0000-0000-0000-000000000000")) << c.name;
        EXPECT_NE(fresh, peer.store.registration) << c.name;
        const auto written = *peer.store.defaults->object(peer.key());
        EXPECT_EQ(written[a], fresh.string()) << c.name;
        EXPECT_EQ(written.contains("x"), c.keepsOther) << c.name;
        // Asking again must give the same identifier, which shows that the replacement was
        // recorded in a form that can be read back.
        EXPECT_EQ(peer.storeFor({a}), fresh) << c.name;
    }

    // Listing skips what does not parse but keeps the all-zero store.
    Peer peer;
    const Uuid valid = Uuid::random();
    peer.store.defaults->set(peer.key(),
                             Json{{"1", "bad"}, {"2", valid.string()}, {"3", "00000000-0000-0000-0000-000000000000"}});
    auto stores = BrowserWebsiteData::profileStores(peer.store.registration, *peer.store.defaults);
    // "bad" is skipped, leaving the registration, the valid identifier and the all-zero one.
    ASSERT_EQ(stores.size(), 3u);
    EXPECT_EQ(stores[0], peer.store.registration);
    // Both sides are sorted because the random identifier may sort before or after its neighbour's
    // text only by its digits, and the order of the listing is not what is tested.
    std::vector<std::string> rest{stores[1].string(), stores[2].string()};
    std::sort(rest.begin(), rest.end());
    std::vector<std::string> expected{valid.string(), "00000000-0000-0000-0000-000000000000"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rest, expected);
}

TEST(BrowserWebsiteData, NoIdentifierOrTheZeroOneKeepsNothingOnDisk) {
    EXPECT_TRUE(BrowserWebsiteData::isEphemeral(std::nullopt));
    EXPECT_TRUE(BrowserWebsiteData::isEphemeral(Uuid::parse("00000000-0000-0000-0000-000000000000")));
    EXPECT_FALSE(BrowserWebsiteData::isEphemeral(Uuid::random()));
}

}  // namespace
}  // namespace vexa::browser
