/*
 * Checks the life of a grant from planting to retirement, and which request heads it admits. A
 * MemoryCookieStore stands behind the cookie tests, and a TestClock that moves only when advanced
 * makes ticket expiry exact. Store calls finish on the main loop, so tests that plant or retire
 * must run the loop before they look at the store. Request heads are built as raw text by head and
 * marked, then passed to admit through the fixture.
 */
#include "browser/loopback_grant.h"

#include <gtest/gtest.h>

#include "browser/testing/outcome.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using platform::webview::HTTPCookie;
using platform::webview::MemoryCookieStore;
using testing::startVoid;

// Same host, different port: cookies are not scoped by port, so a browser could send the cookies
// of both origins to either one.
const BrowserLoopbackOrigin web{"localhost", 3000, false};
const BrowserLoopbackOrigin api{"localhost", 3001, false};

std::string cookieOf(const BrowserLoopbackGrant& g) { return g.name() + "=" + g.token(); }

// Each line in extra must bring its own CRLF, because the last one added here is the blank line
// that ends the head.
Bytes head(const std::string& requestLine, const std::string& host, const std::string& extra = {}) {
    return bytesOf(requestLine + "\r\nHost: " + host + "\r\n" + extra + "\r\n");
}

class BrowserLoopbackGrants : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    // Runs tasks that are still queued, such as a deletion started by retire, before the next test
    // begins.
    void TearDown() override { MainLoop::drain(); }

    // The reader is empty because these tests judge the head alone and never read a body.
    std::optional<BrowserForwardedRequest> admit(BrowserLoopbackGrant& g, const Bytes& h) {
        return g.admit(h, std::make_shared<BrowserHTTPReader>());
    }
    // By default this is a ticket for POST /api from a page of the web origin. Its deadline is
    // counted from the test clock, so it stays live until the test advances that clock.
    BrowserPortTicket ticket(Uuid holder = Uuid::random(), std::string path = "/api", std::string method = "POST") {
        return {Uuid::random(),
                holder,
                "http://localhost:3000",
                std::move(path),
                std::move(method),
                clock->continuousNow() + BrowserPortTicket::lifetime,
                false};
    }
    // Puts the marker in the query: "/api" gets it after "?", while a target such as "/api?x=1"
    // gets it after "&".
    std::string marked(const BrowserPortTicket& t, const std::string& method, const std::string& target = "/api") {
        return method + " " + target + (target.find('?') == std::string::npos ? "?" : "&") +
               BrowserPortTicket::markerName + t.id.string() + " HTTP/1.1";
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
};

TEST_F(BrowserLoopbackGrants, EachGrantHasItsOwnRandomCookie) {
    auto a = BrowserLoopbackGrant::create(web, clock);
    auto b = BrowserLoopbackGrant::create(web, clock);
    // 15 characters of prefix and 32 digits make 47; the digit check below therefore starts at
    // index 15.
    EXPECT_EQ(a->name().size(), 47u);
    EXPECT_TRUE(a->name().starts_with("__VEXALoopback_"));
    EXPECT_EQ(a->name().find_first_not_of("0123456789ABCDEF", 15), std::string::npos);
    // Two UUID texts of 36 characters each, with their hyphens kept.
    EXPECT_EQ(a->token().size(), 72u);
    EXPECT_NE(a->name(), b->name());
    EXPECT_NE(a->token(), b->token());
}

TEST_F(BrowserLoopbackGrants, PlantsAnHttpOnlyLaxCookieSecureOnlyForHttps) {
    struct Case {
        BrowserLoopbackOrigin origin;
        bool secure;
    };
    // The third field of the origin selects https, and only that case expects Secure; the last
    // case covers an IPv6 host.
    const Case cases[] = {
        {{"localhost", 3000, false}, false}, {{"localhost", 8443, true}, true}, {{"::1", 8080, false}, false}};
    for (const auto& c : cases) {
        // A new store for each case, so that the count of one cookie below cannot include an
        // earlier case's cookie.
        auto store = std::make_shared<MemoryCookieStore>();
        auto g = BrowserLoopbackGrant::create(c.origin, clock);
        auto [out, task] = startVoid(BrowserLoopbackGrant::plant(g, store));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        ASSERT_TRUE(out->value) << c.origin.originString();
        ASSERT_EQ(store->all().size(), 1u);
        const auto& cookie = store->all().front();
        EXPECT_EQ(cookie.name, g->name());
        EXPECT_EQ(cookie.value, g->token());
        EXPECT_EQ(cookie.path, "/");
        EXPECT_EQ(cookie.domain, c.origin.host);
        EXPECT_TRUE(cookie.httpOnly);
        EXPECT_EQ(cookie.sameSite, HTTPCookie::SameSite::lax);
        EXPECT_EQ(cookie.secure, c.secure) << c.origin.originString();

        g->retire();
        // retire returns before its deletion task is done, so the loop has to run until the store
        // is empty; the time limit keeps a failure from hanging the test.
        MainLoop::runUntil([&] { return store->all().empty(); }, std::chrono::seconds(2));
        EXPECT_TRUE(store->all().empty()) << "retiring deletes the cookie";
    }
}

// Covers a retire that falls between the start of the store call and its end. restoreCookie then
// finds the flag set and deletes the cookie it has just set, and plant ends in CancellationError
// instead of success.
TEST_F(BrowserLoopbackGrants, RetiredWhilePlantingLeavesNoCookie) {
    auto store = std::make_shared<MemoryCookieStore>();
    auto g = BrowserLoopbackGrant::create(web, clock);
    auto [out, task] = startVoid(BrowserLoopbackGrant::plant(g, store));
    ASSERT_FALSE(out->done) << "the store call is in progress";
    g->retire();
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    EXPECT_TRUE(out->cancelled());
    // plant has finished, but the separate deletion task started by retire may still be queued.
    MainLoop::drain();
    EXPECT_TRUE(store->all().empty());
    // Even the grant's own valid cookie is refused after retirement, since admit checks the flag
    // before anything else.
    EXPECT_FALSE(admit(*g, head("GET / HTTP/1.1", "localhost:3000", "Cookie: " + cookieOf(*g) + "\r\n")));
}

TEST_F(BrowserLoopbackGrants, AdmitsOnlyItsOwnCookieAndStripsEveryGatewayCookie) {
    auto a = BrowserLoopbackGrant::create(web, clock);
    auto b = BrowserLoopbackGrant::create(api, clock);
    // The cookie of b is well formed but carries another name and token, so a refuses it.
    EXPECT_FALSE(admit(*a, head("GET / HTTP/1.1", "localhost:3000", "Cookie: " + cookieOf(*b) + "\r\n")));
    // Two Cookie lines, with the foreign gateway cookie first: a must find its own in the second
    // line, remove both gateway cookies and keep theme=dark.
    auto both = admit(*a, head("GET / HTTP/1.1", "localhost:3000",
                               "Cookie: " + cookieOf(*b) + "; theme=dark\r\nCookie: " + cookieOf(*a) + "\r\n"));
    ASSERT_TRUE(both);
    const auto text = textOf(both->headers);
    EXPECT_EQ(text.find("__VEXALoopback_"), std::string::npos) << text;
    EXPECT_NE(text.find("Cookie: theme=dark\r\n"), std::string::npos) << text;
}

// The steps share one ticket and run in order, each depending on the state the one before it left
// behind.
TEST_F(BrowserLoopbackGrants, TicketAdmitsOnePreflightThenOneRequest) {
    auto g = BrowserLoopbackGrant::create(api, clock);
    auto t = ticket();
    g->addTicket(t);
    const std::string origin = "Origin: http://localhost:3000\r\n";
    struct Step {
        const char* name;
        Bytes head;
        std::optional<bool> preflight;  // nothing: refused
    };
    // The ticket is live and its path matches in the first step, so the refusal of GET comes from
    // make, and the ticket made for POST survives. The preflight then only sets usedPreflight,
    // which blocks the second one but not the POST; the POST erases the ticket, so its repeat
    // finds nothing.
    const Step steps[] = {
        {"failing check leaves the ticket", head(marked(t, "GET"), "localhost:3001", origin), std::nullopt},
        {"preflight", head(marked(t, "OPTIONS"), "localhost:3001", origin + "Access-Control-Request-Method: POST\r\n"),
         true},
        {"second preflight",
         head(marked(t, "OPTIONS"), "localhost:3001", origin + "Access-Control-Request-Method: POST\r\n"),
         std::nullopt},
        {"actual request", head(marked(t, "POST"), "localhost:3001", origin), false},
        {"ticket is used up", head(marked(t, "POST"), "localhost:3001", origin), std::nullopt},
    };
    for (const auto& s : steps) {
        auto request = admit(*g, s.head);
        // A fatal check, because a wrong result in one step would make the later ones meaningless.
        ASSERT_EQ(request.has_value(), s.preflight.has_value()) << s.name;
        if (request) {
            EXPECT_EQ(request->isPreflight, *s.preflight) << s.name;
        }
    }
}

// A valid cookie does not rescue a head that names a ticket the grant cannot accept: admit returns
// before the cookie is considered.
TEST_F(BrowserLoopbackGrants, NamedTicketMustFitEvenWithTheCookie) {
    auto g = BrowserLoopbackGrant::create(api, clock);
    const std::string withCookie = "Cookie: " + cookieOf(*g) + "\r\n";
    auto live = ticket();
    auto otherPath = ticket(Uuid::random(), "/other");
    auto expiring = ticket();
    g->addTicket(live);
    g->addTicket(otherPath);
    g->addTicket(expiring);
    // Never added to the grant, so the lookup by id misses.
    BrowserPortTicket unknown = ticket();
    struct Case {
        const char* name;
        Bytes head;
    };
    clock->advance(std::chrono::seconds(31));
    const Case cases[] = {
        {"unknown ticket", head(marked(unknown, "POST"), "localhost:3001", withCookie)},
        {"expired ticket", head(marked(expiring, "POST"), "localhost:3001", withCookie)},
        {"ticket for another path", head(marked(otherPath, "POST", "/api"), "localhost:3001", withCookie)},
    };
    for (const auto& c : cases) EXPECT_FALSE(admit(*g, c.head)) << c.name;
    // The same cookie works once the marker is gone, which shows that the refusals above were due
    // to the tickets.
    EXPECT_TRUE(admit(*g, head("POST /api HTTP/1.1", "localhost:3001", withCookie))) << "no marker: the cookie admits";
}

TEST_F(BrowserLoopbackGrants, TicketMapLimitsAndExpiry) {
    auto g = BrowserLoopbackGrant::create(api, clock);
    const auto holder = Uuid::random();
    // Each ticket gets its own random id, so the map really reaches 1024 entries although they
    // share one holder.
    for (std::size_t i = 0; i < BrowserLoopbackGrant::maximumTickets; ++i) g->addTicket(ticket(holder));
    auto extra = ticket();
    g->addTicket(extra);
    EXPECT_EQ(g->tickets().size(), BrowserLoopbackGrant::maximumTickets);
    EXPECT_FALSE(g->tickets().contains(extra.id)) << "full map drops the new ticket";

    auto duplicate = ticket();
    duplicate.id = g->tickets().begin()->first;
    duplicate.path = "/duplicate";
    clock->advance(BrowserPortTicket::lifetime);  // every ticket's expiry is now: expired
    auto fresh = ticket();
    // The 1024 old tickets are pruned before the size is checked, so the map has room again and
    // ends up with this one.
    g->addTicket(fresh);
    EXPECT_EQ(g->tickets().size(), 1u) << "adding first removes the expired ones";
    EXPECT_TRUE(g->tickets().contains(fresh.id));

    auto same = fresh;
    same.path = "/replaced";
    // emplace leaves an existing entry untouched, so the path stays "/api".
    g->addTicket(same);
    EXPECT_EQ(g->tickets().at(fresh.id).path, "/api") << "a ticket with a known id is dropped";

    g->dropTickets(fresh.holder);
    EXPECT_TRUE(g->tickets().empty());
    g->retire();
    g->addTicket(ticket());
    EXPECT_TRUE(g->tickets().empty()) << "a retired grant takes no tickets";
}

}  // namespace
}  // namespace vexa::browser
