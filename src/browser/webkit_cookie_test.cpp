// Grants planted into a real WebKit network session's cookie store.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "browser/loopback_grant.h"
#include "browser/testing/outcome.h"
#include "platform/webview/cookie_store.h"

namespace vexa::browser {
namespace {

using platform::webview::HTTPCookie;

class WebKitCookies : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
        // An ephemeral session keeps its cookies in memory, so nothing planted here outlasts the
        // test.
        session_ = webkit_network_session_new_ephemeral();
        store_ = platform::webview::makeWebKitCookieStore(session_);
    }
    void TearDown() override {
        // The store was made from the session, so it is released first. The loop is drained last
        // to run whatever both releases have queued.
        store_.reset();
        g_object_unref(session_);
        MainLoop::drain();
    }

    // Reads the cookies that apply to the address, blocking on the main loop. A read that ends
    // without a value gives an empty list, just like a store with no match.
    std::vector<HTTPCookie> cookies(const std::string& url) {
        auto [out, task] = testing::start(store_->cookies(url));
        EXPECT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        return out->value.value_or(std::vector<HTTPCookie>{});
    }

    WebKitNetworkSession* session_ = nullptr;
    std::shared_ptr<platform::webview::CookieStore> store_;
    std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
};

TEST_F(WebKitCookies, GrantCookieIsHttpOnlyLaxAndSecureForHttps) {
    struct Case {
        BrowserLoopbackOrigin origin;
        bool secure;
    };
    // The origin's last field selects https, and the cookie's secure flag has to follow it: false
    // for port 3000, true for port 8443.
    const Case cases[] = {{{"localhost", 3000, false}, false}, {{"localhost", 8443, true}, true}};
    for (const auto& c : cases) {
        auto grant = BrowserLoopbackGrant::create(c.origin, clock_);
        auto [out, task] = testing::startVoid(BrowserLoopbackGrant::plant(grant, store_));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        ASSERT_TRUE(out->value) << c.origin.originString();

        std::optional<HTTPCookie> found;
        // Cookies are not kept apart by port, so the list for localhost may hold others; the
        // grant's name picks out its own.
        for (const auto& cookie : cookies(c.origin.originString() + "/"))
            if (cookie.name == grant->name()) found = cookie;
        ASSERT_TRUE(found) << c.origin.originString();
        EXPECT_EQ(found->value, grant->token());
        EXPECT_TRUE(found->httpOnly);
        EXPECT_EQ(found->sameSite, HTTPCookie::SameSite::lax);
        EXPECT_EQ(found->secure, c.secure);
        EXPECT_EQ(found->path, "/");

        grant->retire();
        // retire() returns nothing to wait on here, so the store is read repeatedly until the name
        // is gone. Each read runs the main loop itself, nested inside this wait.
        const bool gone = MainLoop::runUntil(
            [&] {
                for (const auto& cookie : cookies(c.origin.originString() + "/"))
                    if (cookie.name == grant->name()) return false;
                return true;
            },
            std::chrono::seconds(10));
        EXPECT_TRUE(gone) << "retiring deletes the cookie from the store";
    }
}

TEST_F(WebKitCookies, RetiredWhilePlantingLeavesNoCookie) {
    auto grant = BrowserLoopbackGrant::create({"localhost", 3000, false}, clock_);
    auto [out, task] = testing::startVoid(BrowserLoopbackGrant::plant(grant, store_));
    // Called before the loop runs again, so whatever the planting awaits from the loop is still
    // outstanding. The task must then end as cancelled, not as a success, and the store must hold
    // no cookie of that name.
    grant->retire();
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    EXPECT_TRUE(out->cancelled());
    for (const auto& cookie : cookies("http://localhost:3000/")) EXPECT_NE(cookie.name, grant->name());
}

}  // namespace
}  // namespace vexa::browser
