/*
 * Checks the rule lists in two ways: by running them through a small model of the web view's
 * matching, and by comparing the generated JSON rule by rule. The model shows what a list lets
 * through under a given top-level page; the comparison pins the order and the exact patterns that
 * the outcome depends on. The remaining tests cover the list names and the writing out of default
 * ports.
 */
#include "browser/content_rules.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexa::browser {
namespace {

using Json = nlohmann::json;
using Origin = BrowserLoopbackOrigin;

// The search may start anywhere in the text, so it is the patterns' own leading ^ that ties them
// to the start of an address. Case is ignored.
bool matches(const std::string& pattern, const std::string& text) {
    return g_regex_match_simple(pattern.c_str(), text.c_str(), G_REGEX_CASELESS, GRegexMatchFlags(0));
}

// The web view's reading of a list: rules in order, a block until a later matching exception.
bool blocked(const std::string& list, const std::string& url, const std::string& top) {
    // Nothing is blocked until a rule says so, which is why ordinary hosts pass.
    bool block = false;
    for (const auto& rule : Json::parse(list)) {
        const auto& trigger = rule["trigger"];
        if (!matches(trigger["url-filter"], url)) continue;
        if (trigger.contains("if-top-url")) {
            bool onTop = false;
            // One matching entry is enough. The condition looks at the page in the top frame, not
            // at the address being loaded.
            for (const auto& t : trigger["if-top-url"]) onTop = onTop || matches(t, top);
            if (!onTop) continue;
        }
        // The last matching rule decides, so an exception placed before the block rules would have
        // no effect.
        block = rule["action"]["type"] == "block"                   ? true
                : rule["action"]["type"] == "ignore-previous-rules" ? false
                                                                    : block;
    }
    return block;
}

TEST(BrowserContentRules, LoopbackAddressesAreBlockedExceptTheSelectedOriginUnderItsOwnPage) {
    struct Case {
        std::optional<Origin> origin;
        std::vector<std::uint16_t> extra;
        const char* url;
        const char* top;
        bool blocked;
    };
    // Three origins for three concerns: a port that must be written, a default port that may be
    // left out, and a secure origin on an IPv4 host.
    const Origin dev{"localhost", 3000, false};
    const Origin web{"localhost", 80, false};
    const Origin tls{"127.0.0.1", 8443, true};
    const Case cases[] = {
        // No origin: every loopback host is blocked, other hosts pass.
        {std::nullopt, {}, "http://localhost:8080/", "http://localhost:8080/", true},
        {std::nullopt, {}, "ws://127.0.0.1:3000/socket", "http://example.com/", true},
        {std::nullopt, {}, "https://user@[::1]:3000/", "http://example.com/", true},
        {std::nullopt, {}, "http://app.localhost/", "http://example.com/", true},
        {std::nullopt, {}, "http://0.0.0.0:80/", "http://example.com/", true},
        {std::nullopt, {}, "http://127.1/", "http://example.com/", true},
        {std::nullopt, {}, "http://[::ffff:7f00:1]:80/", "http://example.com/", true},
        {std::nullopt, {}, "http://localhost.localdomain/", "http://example.com/", true},
        {std::nullopt, {}, "https://example.com/", "https://example.com/", false},
        {std::nullopt, {}, "http://mylocalhost.example/", "https://example.com/", false},
        // The selected origin and its extra port, only under a page of that origin.
        {dev, {5173}, "http://localhost:3000/app.js", "http://localhost:3000/", false},
        {dev, {5173}, "ws://localhost:3000/hmr", "http://localhost:3000/x", false},
        {dev, {5173}, "http://localhost:5173/", "http://localhost:3000/", false},
        {dev, {5173}, "ws://localhost:5173/", "http://localhost:3000/", false},
        {dev, {5173}, "http://localhost:4000/", "http://localhost:3000/", true},
        {dev, {5173}, "http://127.0.0.1:3000/", "http://localhost:3000/", true},
        {dev, {5173}, "https://localhost:3000/", "http://localhost:3000/", true},
        {dev, {5173}, "http://localhost:3000/", "http://evil.example/", true},
        {dev, {5173}, "http://localhost:5173/", "http://localhost:5173/", true},
        // The default port matches with and without being written.
        {web, {}, "http://localhost/", "http://localhost/", false},
        {web, {}, "http://localhost:80/x", "http://localhost/", false},
        {web, {}, "http://localhost/", "http://localhost:80/", false},
        {web, {}, "http://localhost:8080/", "http://localhost/", true},
        // A secure origin opens https and wss, not http.
        {tls, {}, "https://127.0.0.1:8443/", "https://127.0.0.1:8443/", false},
        {tls, {}, "wss://127.0.0.1:8443/", "https://127.0.0.1:8443/", false},
        {tls, {}, "http://127.0.0.1:8443/", "https://127.0.0.1:8443/", true},
        {tls, {}, "https://127.0.0.10:8443/", "https://127.0.0.1:8443/", true},
    };
    for (const auto& c : cases) {
        const auto list = ContentRules::ruleListJSON(c.origin, c.extra);
        // The message names the address, the page and the origin, as one loop runs every case.
        EXPECT_EQ(blocked(list, c.url, c.top), c.blocked)
            << c.url << " under " << c.top << " with " << (c.origin ? c.origin->originString() : "no origin");
    }
}

TEST(BrowserContentRules, ExceptionsFollowTheBlockRulesPortByPortAndSchemeByScheme) {
    const auto list = Json::parse(ContentRules::ruleListJSON(Origin{"localhost", 3000, false}, {5173}));
    // Eight block rules, then two ports times two schemes.
    ASSERT_EQ(list.size(), 12u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(list[i]["action"], (Json{{"type", "block"}})) << i;
        // A trigger with the filter alone has no page condition, so the block holds whatever the
        // top-level page is.
        EXPECT_EQ(list[i]["trigger"].size(), 1u) << i;
    }
    // The optional parts in front of the host take in user information and subdomains. The closing
    // class wants a port or a path next, so a longer host name that merely begins with "localhost"
    // does not match.
    EXPECT_EQ(list[0]["trigger"]["url-filter"], R"(^[a-z][a-z0-9+.-]*://([^/@]*@)?([^/?@:]+\.)?localhost\.?[:/])");
    // Filter first, page condition second. The second column keeps port 3000 and http throughout,
    // even for the socket schemes and the additional port.
    const std::pair<const char*, const char*> exceptions[] = {
        {"^http://localhost:3000/", "^http://localhost:3000/"},
        {"^ws://localhost:3000/", "^http://localhost:3000/"},
        {"^http://localhost:5173/", "^http://localhost:3000/"},
        {"^ws://localhost:5173/", "^http://localhost:3000/"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& rule = list[8 + i];
        EXPECT_EQ(rule["trigger"]["url-filter"], exceptions[i].first) << i;
        EXPECT_EQ(rule["trigger"]["if-top-url"], Json::array({exceptions[i].second})) << i;
        EXPECT_EQ(rule["action"], (Json{{"type", "ignore-previous-rules"}})) << i;
    }
    // Additional ports mean nothing without an origin: only the block rules remain.
    EXPECT_EQ(Json::parse(ContentRules::ruleListJSON(std::nullopt, {5173})).size(), 8u);
    // 443 is the default of a secure origin, so the port is optional here; in the next check 8443
    // is not, so it is required.
    EXPECT_EQ(ContentRules::originPattern(Origin{"127.0.0.1", 443, true}, 443), R"(127\.0\.0\.1(:443)?/)");
    EXPECT_EQ(ContentRules::originPattern(Origin{"::1", 443, true}, 8443), R"(\[::1\]:8443/)");
}

TEST(BrowserContentRules, LocalListsAlternateTheirNames) {
    EXPECT_EQ(ContentRules::defaultIdentifier("tab"), "tab-default");
    EXPECT_EQ(ContentRules::localIdentifier("tab", std::nullopt), "tab-local");
    EXPECT_EQ(ContentRules::localIdentifier("tab", "tab-local"), "tab-local-extra");
    // Back to the first name: two names are enough, since the new list only has to differ from the
    // current one.
    EXPECT_EQ(ContentRules::localIdentifier("tab", "tab-local-extra"), "tab-local");
}

TEST(BrowserContentRules, TheDefaultPortIsWrittenOutOnlyForTheSelectedOrigin) {
    struct Case {
        const char* address;
        std::optional<Origin> selected;
        const char* expected;
    };
    // The unchanged cases each fail one condition: no selection, a selection on a port that is not
    // the default, another host, another scheme, a short IPv4 spelling that is not the selected
    // host, and text that is no address. The IPv6 case keeps its brackets although the origin's
    // host is stored without them.
    const Case cases[] = {
        {"http://localhost/a", Origin{"localhost", 80, false}, "http://localhost:80/a"},
        {"https://[::1]/", Origin{"::1", 443, true}, "https://[::1]:443/"},
        {"http://localhost/a", std::nullopt, "http://localhost/a"},
        {"http://localhost/a", Origin{"localhost", 3000, false}, "http://localhost/a"},
        {"http://127.0.0.1/a", Origin{"localhost", 80, false}, "http://127.0.0.1/a"},
        {"https://localhost/a", Origin{"localhost", 80, false}, "https://localhost/a"},
        {"http://127.1/a", Origin{"localhost", 80, false}, "http://127.1/a"},
        {"not an address", Origin{"localhost", 80, false}, "not an address"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContentRules::explicitPortURL(c.address, c.selected), c.expected) << c.address;
}

}  // namespace
}  // namespace vexa::browser
