/*
 * Runs a real RemoteBrowserTabs over a viewer and host tunnel pair, with FakeTab in place of web
 * views. Each test drives the list through its public methods, or through the tunnel's and
 * gateway's signals, then checks three things: the strip, the calls a FakeTab recorded, and the
 * session in the defaults. The fixture's store_ shares its defaults with the viewer's own tab
 * store, so the tests can seed what a list restores and read back what it saves. Lists are made by
 * list() once SetUp has readied the pair.
 */
#include "browser/tab_list.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "browser/testing/tunnel_pair.h"
#include "browser/website_data.h"
#include "pairing/peer_data_hooks.h"

namespace vexa::browser {
namespace {

using Page = BrowserTabSession::Page;

// Records what the list asks of it and loads nothing. Tests also write its fields directly to put
// a tab into a state such as a running load.
class FakeTab : public RemoteBrowserTab {
public:
    // Without a page every field stays unset, which makes the tab blank. A stored page holds true
    // or none for its pin, so none is read as unpinned.
    explicit FakeTab(std::optional<Page> page) {
        if (page) {
            url_ = page->url;
            title_ = page->title;
            pinned_ = page->pinned.value_or(false);
        }
    }
    // A test sets loading_ to pose as a running load. It then wins over url_ as the displayed
    // address and keeps the tab from being blank.
    std::optional<std::string> url_, title_, loading_;
    bool pinned_ = false;
    int starts = 0;
    std::vector<std::string> stops;  // "none" or the error's case
    std::vector<std::string> loads;
    bool dialogs = true;

    std::optional<std::string> url() const override { return url_; }
    std::optional<std::string> title() const override { return title_; }
    std::optional<std::string> displayedAddress() const override { return loading_ ? loading_ : url_; }
    bool isPinned() const override { return pinned_; }
    void setPinned(bool pinned) override { pinned_ = pinned; }
    bool isBlank() const override { return !url_ && !loading_; }
    void start() override { ++starts; }
    // Adds one entry per call, so the length of stops also shows how often the tab was stopped. An
    // exception_ptr can only be examined by rethrowing it; anything but a URLError leaves this
    // method.
    void stop(std::exception_ptr error) override {
        std::string what = "none";
        if (error) try {
                std::rethrow_exception(error);
            } catch (const URLError& e) {
                what = caseName(e.code());
            }
        stops.push_back(what);
    }
    // The address becomes the page at once, as if the load had finished. pageDidChange is not
    // called, so a load here does not by itself tell the list that the page changed.
    void load(const std::string& address) override {
        loads.push_back(address);
        url_ = address;
    }
    // The prefix keeps the two kinds of load apart in loads. It reaches url_ as well.
    void loadRequest(const std::string& address) override { load("request " + address); }
    void setDialogsAvailable(bool available) override { dialogs = available; }
};

// The unchecked cast holds because the factory in list() makes nothing but FakeTab.
FakeTab& fake(const std::shared_ptr<RemoteBrowserTab>& tab) { return static_cast<FakeTab&>(*tab); }

class BrowserTabList : public ::testing::Test {
protected:
    // The order matters: the thread is adopted as the main loop's before the pair starts its work,
    // and the pair must be ready before the optional from tabStore() is dereferenced. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
        pair_.ready();
        ASSERT_TRUE(pair_.viewer->allowed.get());
        store_ = *pair_.viewer->tabStore();
    }
    // Fixture members are destroyed after TearDown, so work still queued on the main loop runs
    // while pair_ is alive.
    void TearDown() override { MainLoop::drain(); }

    // The tab factory ignores the gateway and the data store factory ignores the identifier it is
    // given.
    std::shared_ptr<RemoteBrowserTabs> list(std::optional<std::string> initial = std::nullopt) {
        return RemoteBrowserTabs::create(
            pair_.viewer, [](std::optional<Page> page, const std::shared_ptr<BrowserLocalGateway>&) { return std::make_shared<FakeTab>(std::move(page)); },
            std::move(initial), [](std::optional<Uuid>) { return platform::webview::WebsiteDataStore::open({}); });
    }
    std::vector<std::string> urls(const RemoteBrowserTabs& tabs) const {
        std::vector<std::string> out;
        for (const auto& tab : tabs.tabs()) out.push_back(tab->url().value_or("-"));
        return out;
    }
    void store(std::vector<Page> pages, std::ptrdiff_t selected) { store_.save(BrowserTabSession{pages, selected}); }

    testing::Pair pair_;
    BrowserTabStore store_;
};

Page pinned(const char* url) { return Page(url, url, true); }
Page loose(const char* url) { return Page(url, url, false); }

TEST_F(BrowserTabList, RestoresOnlyPinnedWebPagesWithTheirSelection) {
    struct Case {
        const char* name;
        std::optional<BrowserTabSession> stored;
        std::vector<std::string> restored;
        std::string selected;
    };
    // In the second case the selected page, index 1, is dropped as unpinned, so the selection
    // falls back to the first page kept. In the last case index 3 with one page makes the whole
    // session invalid, and the list starts with one blank tab.
    const Case cases[] = {
        {"the second pinned and selected",
         BrowserTabSession{{pinned("http://localhost:1/"), pinned("http://localhost:2/")}, 1},
         {"http://localhost:1/", "http://localhost:2/"},
         "http://localhost:2/"},
        {"an unpinned page between, selected",
         BrowserTabSession{{pinned("http://localhost:1/"), loose("http://localhost:2/"), pinned("http://localhost:3/")},
                           1},
         {"http://localhost:1/", "http://localhost:3/"},
         "http://localhost:1/"},
        {"nothing stored", std::nullopt, {"-"}, "-"},
        {"an index beyond the pages", BrowserTabSession{{pinned("http://localhost:1/")}, 3}, {"-"}, "-"},
    };
    for (const auto& c : cases) {
        // The cases share one key, so an entry left by the case before would otherwise be restored
        // under "nothing stored".
        store_.remove();
        // json() writes the index unchecked; it is fromJSON that turns the index 3 away when the
        // entry is loaded.
        if (c.stored) store_.defaults->set(store_.key(), c.stored->json());
        auto tabs = list();
        EXPECT_EQ(urls(*tabs), c.restored) << c.name;
        EXPECT_EQ(tabs->selectedTab()->url().value_or("-"), c.selected) << c.name;
        EXPECT_EQ(fake(tabs->selectedTab()).starts, 0) << c.name << ": restored tabs start when shown";
        tabs->stop();
    }
}

TEST_F(BrowserTabList, EveryChangeOfPinsOrderOrSelectionIsStored) {
    auto tabs = list();
    auto first = tabs->selectedTab();
    tabs->openPage("http://localhost:3000/");
    EXPECT_EQ(fake(first).loads, std::vector<std::string>{"http://localhost:3000/"}) << "a blank tab takes the page";
    // Not a web address, so no tab may open for it: the count of two below is the first tab and
    // the one for port 4000.
    tabs->openPage("file:///etc/passwd");
    tabs->openPage("http://localhost:4000/");
    ASSERT_EQ(tabs->tabs().size(), 2u);
    auto second = tabs->selectedTab();
    EXPECT_EQ(fake(second).starts, 1);
    EXPECT_FALSE(fake(first).dialogs) << "the tab left behind keeps no dialog open";

    EXPECT_FALSE(store_.load()) << "nothing pinned, nothing stored";
    tabs->togglePin(second);
    // The second tab is at index 1 in the strip but is the only pinned page, so its stored index
    // is 0. The title is none because FakeTab never gets one from a load.
    EXPECT_EQ(store_.load(), (BrowserTabSession{{Page("http://localhost:4000/", std::nullopt, true)}, 0}));
    tabs->togglePin(first);
    tabs->select(first);
    auto stored = store_.load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pages.size(), 2u);
    EXPECT_EQ(stored->selectedIndex, 0);

    // In place (its own index or the next) is no move; the first of two to the end is.
    tabs->moveTab(first->id, 0);
    tabs->moveTab(first->id, 1);
    EXPECT_EQ(urls(*tabs), (std::vector<std::string>{"http://localhost:3000/", "http://localhost:4000/"}));
    // Offset 2 is the count of tabs, which means the end. The selected tab moves from index 0 to
    // 1, and the stored index has to follow it.
    tabs->moveTab(first->id, 2);
    EXPECT_EQ(urls(*tabs), (std::vector<std::string>{"http://localhost:4000/", "http://localhost:3000/"}));
    EXPECT_EQ(store_.load()->selectedIndex, 1);
    // With two tabs, 3 is past the last usable offset, and the tab stays at the end.
    tabs->moveTab(first->id, 3);
    EXPECT_EQ(tabs->tabs().back(), first);

    // Unpinning the last pinned tabs removes the entry; a blank tab cannot be pinned.
    tabs->togglePin(first);
    tabs->togglePin(second);
    // Asks for the key itself, since load() also gives none for an entry it cannot read.
    EXPECT_FALSE(store_.defaults->has(store_.key()));
    auto blank = tabs->openTab();
    tabs->togglePin(blank);
    EXPECT_FALSE(blank->isPinned());
    tabs->stop();
}

// With tabs 0 to 4, closing the selected 2 leaves 0, 1, 3, 4, and index 2 is now tab 3. Closing
// the selected 4 leaves 0, 1, 3, so the selection steps back to the new last tab, again 3. Closing
// 0, which is not selected, leaves the selection alone.
TEST_F(BrowserTabList, ClosingKeepsOneTabAndSelectsItsNeighbour) {
    auto tabs = list();
    for (int i = 1; i < 5; ++i) tabs->openTab();
    // A copy of the vector, so closed tabs stay alive and their recorded stops can still be read.
    auto ids = tabs->tabs();
    tabs->select(ids[2]);
    tabs->closeTab(ids[2]);
    EXPECT_EQ(tabs->selectedTab(), ids[3]) << "the tab that moved into its place";
    tabs->select(ids[4]);
    tabs->closeTab(ids[4]);
    EXPECT_EQ(tabs->selectedTab(), ids[3]) << "the new last tab";
    tabs->closeTab(ids[0]);
    EXPECT_EQ(tabs->selectedTab(), ids[3]);
    EXPECT_EQ(fake(ids[0]).stops, std::vector<std::string>{"none"});
    tabs->closeTab(ids[1]);
    // This closes the last tab, and a new blank one takes its place, so the strip is never empty.
    tabs->closeTab(ids[3]);
    ASSERT_EQ(tabs->tabs().size(), 1u);
    EXPECT_TRUE(tabs->selectedTab()->isBlank());
    EXPECT_NE(tabs->selectedTab(), ids[3]);
    // The tab is no longer in the list, so closing it again must change nothing.
    tabs->closeTab(ids[3]);
    EXPECT_EQ(tabs->tabs().size(), 1u);
    tabs->stop();
}

TEST_F(BrowserTabList, ATrustChangeRecreatesEveryTabAndStoresNothing) {
    auto tabs = list();
    tabs->openPage("http://localhost:3000/");
    tabs->togglePin(tabs->selectedTab());
    auto loading = tabs->openTab();
    // The tab has no url yet, only an address being loaded. The re-created tab can get its page
    // only from the displayed address.
    fake(loading).loading_ = "http://localhost:5000/";
    tabs->select(tabs->tabs()[0]);
    // Copying the vector keeps the old tabs alive. Their stops can be checked, and a new tab
    // cannot reuse an old one's memory and compare equal to it.
    const auto before = tabs->tabs();
    const auto stored = store_.load();

    tabs->gateway()->trustChanged().emit();
    ASSERT_EQ(tabs->tabs().size(), 2u);
    EXPECT_NE(tabs->tabs()[0], before[0]);
    EXPECT_EQ(tabs->selectedTab(), tabs->tabs()[0]);
    // The selected tab is on show, so it is started when re-created, unlike a tab restored into a
    // new list.
    EXPECT_EQ(fake(tabs->selectedTab()).starts, 1);
    EXPECT_TRUE(tabs->tabs()[0]->isPinned());
    EXPECT_EQ(tabs->tabs()[1]->url(), "http://localhost:5000/") << "a loading tab keeps what it was loading";
    EXPECT_EQ(fake(before[0]).stops, std::vector<std::string>{"none"});
    EXPECT_EQ(store_.load(), stored);
    tabs->stop();
}

TEST_F(BrowserTabList, WithdrawnBrowsingOrAStoppedGatewayStopsTheListOnce) {
    struct Case {
        const char* name;
        std::function<void(testing::Pair&, RemoteBrowserTabs&)> end;
        std::string error;
    };
    const Case cases[] = {
        {"browsing withdrawn", [](testing::Pair& p, RemoteBrowserTabs&) { p.viewer->allowed.set(false); }, "none"},
        {"the gateway stopped",
         [](testing::Pair&, RemoteBrowserTabs& t) {
             // The gateway's error has to reach the tabs, while withdrawn browsing stops them
             // without one.
             t.gateway()->stop(std::make_exception_ptr(URLError(URLErrorCode::networkConnectionLost)));
         },
         "networkConnectionLost"},
    };
    for (const auto& c : cases) {
        // The first case leaves browsing withdrawn, and a list made in that state would drop its
        // initial address.
        pair_.viewer->allowed.set(true);
        auto tabs = list("http://localhost:3000/");
        ASSERT_EQ(tabs->selectedTab()->url(), "http://localhost:3000/") << c.name;
        c.end(pair_, *tabs);
        EXPECT_TRUE(tabs->stopped()) << c.name;
        EXPECT_EQ(fake(tabs->selectedTab()).stops, std::vector<std::string>{c.error}) << c.name;
        EXPECT_TRUE(tabs->gateway()->stopped()) << c.name << ": its only window left";
        // Allowing browsing again does not revive a stopped list: openPage adds no tab, and the
        // second stop() does not reach the tab again.
        pair_.viewer->allowed.set(true);
        tabs->openPage("http://localhost:4000/");
        tabs->stop();
        EXPECT_EQ(tabs->tabs().size(), 1u) << c.name;
        EXPECT_EQ(fake(tabs->selectedTab()).stops.size(), 1u) << c.name;
    }
    // Without browsing the initial address is dropped.
    pair_.viewer->allowed.set(false);
    auto tabs = list("http://localhost:3000/");
    EXPECT_TRUE(tabs->selectedTab()->isBlank());
}

TEST_F(BrowserTabList, RemovingThePeerStopsItsWindowAndRetiresItsStoresUntilTheyAreDeleted) {
    const auto hooks = BrowserWebsiteData::peerDataHooks();
    // storeDeletion() returns a reference to a shared function, so the original is kept and put
    // back at the end; the replacement refers to locals of this test.
    const auto savedDeletion = BrowserWebsiteData::storeDeletion();
    std::vector<Uuid> deletions;
    bool deletes = false;
    // Reads deletes when it runs, which lets one function first refuse and later carry out a
    // deletion. The runUntil calls below let each purge end while the captured locals exist.
    BrowserWebsiteData::storeDeletion() = [&](Uuid id) -> Task<bool> {
        deletions.push_back(id);
        co_return deletes;
    };

    // Gives the registration a tabs entry before the list is made, so that its removal can be
    // seen.
    store({pinned("http://localhost:3000/")}, 0);
    auto tabs = list();
    ASSERT_TRUE(tabs->gateway()->registration());
    const Uuid registration = *tabs->gateway()->registration();
    const auto id = registration.string();
    auto defaults = store_.defaults;
    defaults->set("browser.authorities.v1." + id, UserDefaults::Json::array());
    ASSERT_TRUE(defaults->object("browser.tabs.v1." + id));

    // What the pairing identity does when the peer is unpaired.
    hooks.removeBrowserState(registration, defaults);
    EXPECT_TRUE(tabs->stopped());
    EXPECT_EQ(fake(tabs->selectedTab()).stops, std::vector<std::string>{"userCancelledAuthentication"});
    EXPECT_FALSE(defaults->object("browser.authorities.v1." + id));
    EXPECT_FALSE(defaults->object("browser.tabs.v1." + id));
    // In braces, Json{id} is an array with one element, the form in which retired registrations
    // are listed.
    EXPECT_EQ(defaults->object(BrowserWebsiteData::retiredKey), UserDefaults::Json{id});
    // The purge goes on after the hook returns, so the result can be checked only once isPurging
    // is false.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !BrowserWebsiteData::isPurging(registration); }));
    EXPECT_EQ(deletions, std::vector<Uuid>{registration});
    EXPECT_EQ(defaults->object(BrowserWebsiteData::retiredKey), UserDefaults::Json{id}) << "not deleted: still retired";

    // The next pairing identity's start-up purges again.
    deletes = true;
    hooks.purgeRetiredStores(defaults);
    ASSERT_TRUE(MainLoop::runUntil([&] { return !BrowserWebsiteData::isPurging(registration); }));
    EXPECT_EQ(deletions.size(), 2u);
    // After a successful deletion the key itself is gone, rather than holding an empty list.
    EXPECT_FALSE(defaults->object(BrowserWebsiteData::retiredKey));

    BrowserWebsiteData::storeDeletion() = savedDeletion;
}

}  // namespace
}  // namespace vexa::browser
