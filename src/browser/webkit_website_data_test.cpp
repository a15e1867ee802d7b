// Website data stores on real WebKit network sessions: where they live and what clearing removes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <webkit/webkit.h>

#include "browser/testing/outcome.h"
#include "browser/website_data.h"

namespace vexa::browser {
namespace {

using platform::webview::HTTPCookie;
using platform::webview::WebsiteDataKind;
using platform::webview::WebsiteDataStore;

// The tests here drive coroutine tasks from ordinary test bodies, so the fixture makes the test's
// thread the main loop's thread before any store is opened, and drains the loop after each test.
class WebKitWebsiteData : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
    }
    void TearDown() override { MainLoop::drain(); }

    // Runs the main loop until the task has ended, then hands back its value. A task that ended
    // without a value gives T{}, so a false or empty result can also stand for a failure; T must
    // be default constructible.
    template <typename T>
    T await(Task<T> task) {
        auto [out, handle] = testing::start(std::move(task));
        EXPECT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        return out->value.value_or(T{});
    }
    // Gives a task without a result a value that await can return. If the inner task throws, the
    // co_return is not reached, await falls back to false and the caller's assertion fails.
    static Task<bool> finished(Task<void> task) {
        co_await std::move(task);
        co_return true;
    }
};

TEST_F(WebKitWebsiteData, PersistentStoresLiveInPrivateFoldersNamedByTheirIdentifier) {
    const Uuid id = Uuid::random();
    auto store = BrowserWebsiteData::dataStore(id);
    EXPECT_EQ(store->identifier(), id);
    EXPECT_FALSE(webkit_network_session_is_ephemeral(store->session()));
    for (const auto& folder : {WebsiteDataStore::dataFolder(id), WebsiteDataStore::cacheFolder(id)}) {
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        // The mask drops the file type bits, leaving the permissions: 0700 lets the owner in and
        // nobody else.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
        EXPECT_EQ(folder.filename(), id.string());
    }
    // Both ways of asking for a store that keeps nothing: no identifier, and the all-zero one,
    // which is present but treated alike.
    for (const auto& none : {std::optional<Uuid>(), Uuid::parse("00000000-0000-0000-0000-000000000000")}) {
        auto ephemeral = BrowserWebsiteData::dataStore(none);
        EXPECT_FALSE(ephemeral->identifier());
        EXPECT_TRUE(webkit_network_session_is_ephemeral(ephemeral->session()));
    }
}

TEST_F(WebKitWebsiteData, ClearingCachesKeepsCookiesAndClearingAllRemovesThem) {
    auto store = WebsiteDataStore::open(std::nullopt);
    auto cookies = store->cookies();
    const std::string page = "http://localhost:3000/";
    ASSERT_TRUE(await(finished(cookies->setCookie(HTTPCookie{"kept", "1", "localhost", "/"}))));
    // Proves that the cookie was stored; without this the empty result after clearing everything
    // would say nothing.
    ASSERT_EQ(await(cookies->cookies(page)).size(), 1u);

    EXPECT_TRUE(await(WebsiteDataStore::clear(store, WebsiteDataKind::cache)));
    EXPECT_EQ(await(cookies->cookies(page)).size(), 1u);
    EXPECT_TRUE(await(WebsiteDataStore::clear(store, WebsiteDataKind::all)));
    EXPECT_TRUE(await(cookies->cookies(page)).empty());
    // With no records left, clearing still finishes and succeeds.
    EXPECT_TRUE(await(WebsiteDataStore::clear(store, WebsiteDataKind::all)));
}

TEST_F(WebKitWebsiteData, DeletingAStoreRemovesItsFoldersOnlyOnceNoSessionHoldsIt) {
    const Uuid id = Uuid::random();
    auto store = BrowserWebsiteData::dataStore(id);
    auto cookies = store->cookies();
    ASSERT_TRUE(await(finished(cookies->setCookie(HTTPCookie{"kept", "1", "localhost", "/"}))));
    EXPECT_TRUE(BrowserWebsiteData::isOpen(id));
    // The store above is still referenced, so deleteStore finds it through its weak entry, clears
    // it and stops before removing folders.
    EXPECT_FALSE(await(BrowserWebsiteData::deleteStore(id))) << "a live session still holds it";
    EXPECT_TRUE(std::filesystem::exists(WebsiteDataStore::dataFolder(id)));
    EXPECT_TRUE(await(cookies->cookies("http://localhost:3000/")).empty()) << "its data is cleared all the same";
    // The cookie handle and the store are both let go before the next check, which expects the
    // weak entry for this identifier to have expired.
    cookies.reset();

    store.reset();
    EXPECT_FALSE(BrowserWebsiteData::isOpen(id));
    // With no live store left, deleteStore opens one itself for the clearing, lets it go and then
    // removes both folders.
    EXPECT_TRUE(await(BrowserWebsiteData::deleteStore(id)));
    EXPECT_FALSE(std::filesystem::exists(WebsiteDataStore::dataFolder(id)));
    EXPECT_FALSE(std::filesystem::exists(WebsiteDataStore::cacheFolder(id)));
}

}  // namespace
}  // namespace vexa::browser
