/*
 * Checks the stored form of pinned tabs at three levels: which pages a session keeps, how a store
 * writes and reads them, and which end of a tunnel has a store at all. The first two need only
 * in-memory defaults. The last builds a tunnel pair and therefore has a fixture that adopts the
 * main loop's thread.
 */
#include "browser/tab_store.h"

#include <gtest/gtest.h>

#include "browser/testing/tunnel_pair.h"

namespace vexa::browser {
namespace {

using Page = BrowserTabSession::Page;
using Json = UserDefaults::Json;

Page pinned(const char* url) { return Page(url, "Title", true); }
Page loose(const char* url) { return Page(url, "Title", false); }

// A rejected address gives an empty Page, without title or pin, even though both were passed.
// Addresses with user information or without a host count as rejected, not only other schemes.
TEST(BrowserTabSession, PagesKeepOnlyWebAddressesAndTheirTitles) {
    struct Case {
        std::optional<std::string> url;
        bool pin;
        Page expected;
    };
    // The expected pages are filled field by field, so they do not depend on the constructor being
    // tested.
    Page web;
    web.url = "http://localhost:3000/";
    web.title = "Title";
    Page webPinned = web;
    webPinned.pinned = true;
    const Case cases[] = {
        {"http://localhost:3000/", true, webPinned},
        {"http://localhost:3000/", false, web},
        {std::nullopt, true, Page{}},
        {"http://user@localhost/", true, Page{}},
        {"http://user:pw@localhost/", true, Page{}},
        {"http:///nohost", true, Page{}},
        {"file:///etc/hosts", true, Page{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Page(c.url, "Title", c.pin), c.expected) << c.url.value_or("(none)") << " " << c.pin;
}

// The index is counted among the kept pages. With the first and third pinned, selecting index 2
// gives 1, while selecting the dropped index 1 gives 0. When no page is kept there is no session,
// rather than an empty one.
TEST(BrowserTabSession, OnlyPinnedWebPagesAreKeptAndTheSelectionFollowsItsPage) {
    struct Case {
        const char* name;
        std::vector<Page> pages;
        std::ptrdiff_t selected;
        std::optional<BrowserTabSession> expected;
    };
    const Case cases[] = {
        {"second pinned and selected",
         {loose("http://a.test/"), pinned("http://b.test/"), loose("http://c.test/")},
         1,
         BrowserTabSession{{pinned("http://b.test/")}, 0}},
        {"first and third pinned, second selected",
         {pinned("http://a.test/"), loose("http://b.test/"), pinned("http://c.test/")},
         1,
         BrowserTabSession{{pinned("http://a.test/"), pinned("http://c.test/")}, 0}},
        {"third of three pinned selected",
         {pinned("http://a.test/"), loose("http://b.test/"), pinned("http://c.test/")},
         2,
         BrowserTabSession{{pinned("http://a.test/"), pinned("http://c.test/")}, 1}},
        {"nothing pinned", {loose("http://a.test/"), loose("http://b.test/")}, 0, std::nullopt},
        {"pinned without an address", {pinned("ftp://a.test/")}, 0, std::nullopt},
        {"no pages", {}, 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(BrowserTabSession::forPinnedPages(c.pages, c.selected), c.expected) << c.name;
}

TEST(BrowserTabStore, SavesAndLoadsUnderTheRegistrationsKey) {
    const BrowserTabStore store{Uuid::random(), UserDefaults::inMemory()};
    EXPECT_EQ(store.key(), "browser.tabs.v1." + store.registration.string());
    EXPECT_FALSE(store.load());

    // save() does not filter: the unpinned second page is written as well, and index 1 stays valid
    // because both pages are there.
    const BrowserTabSession session{{pinned("http://localhost:3000/"), Page("https://[::1]:8443/x", "x", false)}, 1};
    store.save(session);
    EXPECT_EQ(store.load(), session);
    const Json stored = *store.defaults->object(store.key());
    EXPECT_EQ(stored["selectedIndex"], 1);
    EXPECT_EQ(stored["pages"][0], (Json{{"url", "http://localhost:3000/"}, {"title", "Title"}, {"pinned", true}}));
    // An unpinned page has no pinned key at all, so its absence stands for false.
    EXPECT_EQ(stored["pages"][1], (Json{{"url", "https://[::1]:8443/x"}, {"title", "x"}}));

    // A window with one empty tab forgets the entry rather than storing it.
    store.save(BrowserTabSession{{Page{}}, 0});
    EXPECT_FALSE(store.defaults->has(store.key()));
}

// The index must lie inside the pages: 2 is one past the end of two pages, -1 is below them, and 0
// is already outside an empty list. load() is read-only, so an entry it cannot use remains in the
// defaults.
TEST(BrowserTabStore, StoredDataOfAnotherShapeOrIndexLoadsAsNothingAndStays) {
    const Json page = {{"url", "http://localhost:3000/"}};
    const Json cases[] = {
        {{"pages", {page, page}}, {"selectedIndex", 2}},
        {{"pages", {page}}, {"selectedIndex", -1}},
        {{"pages", Json::array()}, {"selectedIndex", 0}},
        {{"pages", {page}}},
        {{"pages", {page}}, {"selectedIndex", "0"}},
        {{"pages", {{{"url", 3}}}}, {"selectedIndex", 0}},
        {{"pages", {1}}, {"selectedIndex", 0}},
        Json("not a session"),
        Json(1),
    };
    for (const auto& stored : cases) {
        // A new registration and new defaults for each case, so no entry carries over.
        const BrowserTabStore store{Uuid::random(), UserDefaults::inMemory()};
        store.defaults->set(store.key(), stored);
        EXPECT_FALSE(store.load()) << stored.dump();
        EXPECT_TRUE(store.defaults->has(store.key())) << stored.dump();
    }
}

class BrowserTunnelTabStore : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override { MainLoop::drain(); }
};

// The host's end has no store. The viewer's end has one only while its connection is alive and
// still names the registration the tunnel began with.
TEST_F(BrowserTunnelTabStore, OnlyTheViewerOfTheSameRegistrationHasOne) {
    testing::Pair pair;
    pair.ready();
    const auto store = pair.viewer->tabStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->registration, *pair.viewerSide->registration);
    EXPECT_EQ(store->defaults, pair.viewerSide->settings);
    EXPECT_FALSE(pair.host->tabStore());

    // The connection's peer now names another registration: the tunnel is no longer its viewer.
    pair.viewerSide->registration = Uuid::random();
    EXPECT_FALSE(pair.viewer->tabStore());
    // Putting the registration back brings the store back, so the check on alive below fails for
    // that reason alone.
    pair.viewerSide->registration = store->registration;
    ASSERT_TRUE(pair.viewer->tabStore());
    pair.viewerSide->alive = false;
    EXPECT_FALSE(pair.viewer->tabStore());
}

}  // namespace
}  // namespace vexa::browser
