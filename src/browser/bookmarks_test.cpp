/*
 * Exercises the bookmark lists against in-memory defaults and a pairing flag that a test can flip.
 * The tests look at both sides of a change: the published items of the open lists and the raw
 * value under the peer's key. Several lists on the same defaults stand for several windows.
 */
#include "browser/bookmarks.h"

#include <gtest/gtest.h>

#include "pairing/peer_data_hooks.h"

namespace vexa::browser {
namespace {

struct BookmarksFixture : ::testing::Test {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    bool paired = true;
    std::shared_ptr<BrowserBookmarks> list(const std::string& peer = "peer-a") {
        // The callback reads the flag at each call, so clearing it affects lists that are already
        // open, without creating them again.
        return BrowserBookmarks::create(peer, defaults, [this] { return paired; });
    }
    static std::vector<std::string> urls(const BrowserBookmarks& list) {
        std::vector<std::string> out;
        for (const auto& item : list.items.get()) out.push_back(item.url);
        return out;
    }
};

using BookmarkList = BookmarksFixture;

TEST_F(BookmarkList, AddsOnlyWebAddressesWithAHostAndNoUserOnce) {
    auto bookmarks = list();
    bookmarks->add("http://localhost:3000/", "Dev");
    bookmarks->add("http://localhost:3000/", "Again");
    // These fail for different reasons: the scheme, a user, a user with a password, a file
    // address, an empty host, and text that is no address.
    for (const char* refused : {"ftp://files.example/", "http://user@host.example/", "http://u:p@host.example/",
                                "file:///etc/passwd", "http:///nohost", "not an address"})
        bookmarks->add(refused, "x");
    ASSERT_EQ(bookmarks->items.get().size(), 1u);
    // The title is still the first one, so a second add of the same address is ignored and does
    // not rename the bookmark.
    EXPECT_EQ(bookmarks->items.get()[0], (BrowserBookmark{"http://localhost:3000/", "Dev"}));
    EXPECT_EQ((*defaults->object("browser.bookmarks.v1.peer-a"))[0]["title"], "Dev");
}

TEST_F(BookmarkList, ABlankOrMissingTitleGivesTheHostAndTitlesAreTrimmed) {
    auto bookmarks = list();
    bookmarks->add("http://services:8080/a", " \n\t ");
    bookmarks->add("https://docs.example/b", std::nullopt);
    bookmarks->add("http://localhost/c", "  Home\n");
    // Page titles made of other kinds of space, or ending in a line separator.
    bookmarks->add("http://localhost:3000/d", "\u00A0\u2003\u2028");
    // The ideographic space in front and the paragraph separator behind are both trimmed, leaving
    // the plain word.
    bookmarks->add("http://localhost:3000/e", "\u3000Notes\u2029");
    std::vector<std::string> titles;
    for (const auto& item : bookmarks->items.get()) titles.push_back(item.title);
    // The host stands in without its port: the first address gives "services", not
    // "services:8080".
    EXPECT_EQ(titles, (std::vector<std::string>{"services", "docs.example", "Home", "localhost", "Notes"}));
}

TEST_F(BookmarkList, RemovingTheLastBookmarkRemovesTheKey) {
    auto bookmarks = list();
    bookmarks->add("http://a.example/", "A");
    bookmarks->add("http://b.example/", "B");
    bookmarks->remove("http://a.example/");
    EXPECT_EQ(urls(*bookmarks), (std::vector<std::string>{"http://b.example/"}));
    bookmarks->remove("http://b.example/");
    // An empty list is stored as no key at all, not as an empty array.
    EXPECT_FALSE(defaults->has("browser.bookmarks.v1.peer-a"));
    bookmarks->load();
    EXPECT_TRUE(bookmarks->items.get().empty());
}

TEST_F(BookmarkList, ListsOfOnePeerFollowEachOtherAndOtherPeersDoNotReload) {
    auto first = list(), second = list(), other = list("peer-b");
    int otherLoads = 0;
    // Counts publications on the other peer's list; it must stay at zero through both edits below.
    auto watch = other->items.observe([&](const auto&) { ++otherLoads; });
    first->add("http://a.example/", "A");
    // The second list was never touched; it got the bookmark through the change signal, before add
    // returned.
    EXPECT_EQ(urls(*second), (std::vector<std::string>{"http://a.example/"}));
    second->remove("http://a.example/");
    EXPECT_TRUE(first->items.get().empty());
    EXPECT_EQ(otherLoads, 0);
}

TEST_F(BookmarkList, ARemovedPeerEmptiesEveryOpenListAndRefusesAdditions) {
    auto first = list(), second = list();
    first->add("http://a.example/", "A");
    // Plays a removed pairing by hand. The flag goes first, because the signal makes both lists
    // load and the check must already refuse; nothing but the signal tells them to look.
    paired = false;
    defaults->remove("browser.bookmarks.v1.peer-a");
    pairing::removedBookmarkPeers().emit("peer-a");
    EXPECT_TRUE(first->items.get().empty());
    EXPECT_TRUE(second->items.get().empty());
    first->add("http://b.example/", "B");
    EXPECT_FALSE(defaults->has("browser.bookmarks.v1.peer-a"));
}

TEST_F(BookmarkList, AnUnpairedOrUnboundListStaysEmptyAndNeverWrites) {
    // A valid entry is stored up front, so an empty list below can only come from the missing
    // pairing, not from missing data.
    defaults->set("browser.bookmarks.v1.peer-a", UserDefaults::Json::array({{{"url", "http://a/"}, {"title", "A"}}}));
    paired = false;
    auto unpaired = list();
    EXPECT_TRUE(unpaired->items.get().empty());
    unpaired->add("http://b.example/", "B");
    auto unbound = BrowserBookmarks::unbound();
    unbound->add("http://b.example/", "B");
    EXPECT_TRUE(unbound->items.get().empty());
    // Still the one entry from the start: neither refused add reached these defaults.
    EXPECT_EQ(defaults->object("browser.bookmarks.v1.peer-a")->size(), 1u);
}

TEST_F(BookmarkList, StoredDataThatDoesNotDecodeGivesAnEmptyListAndStaysUntilTheNextSave) {
    // The address is a number and the title is absent, so decoding refuses the array.
    defaults->set("browser.bookmarks.v1.peer-a", UserDefaults::Json::array({{{"url", 3}}}));
    auto bookmarks = list();
    EXPECT_TRUE(bookmarks->items.get().empty());
    EXPECT_TRUE(defaults->has("browser.bookmarks.v1.peer-a"));
    // The add starts from the empty published list, so its save replaces the undecodable value.
    bookmarks->add("http://a.example/", "A");
    EXPECT_EQ(urls(*bookmarks), (std::vector<std::string>{"http://a.example/"}));
}

}  // namespace
}  // namespace vexa::browser
