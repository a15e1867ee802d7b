#include "browser/port_requests.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser/port_discovery.h"
#include "browser/web_tab.h"

namespace vexa::browser {
namespace {

using Json = nlohmann::json;

const std::string page = "http://localhost:3000/app/index.html";
const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

std::string message(Json body) { return body.dump(); }

Json ticket(std::string url, std::string method = "GET") {
    return Json{{"id", id}, {"url", std::move(url)}, {"method", std::move(method)}};
}

TEST(BrowserPortRequestMessages, AreCheckedBeforeAnyTicketIsIssued) {
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::string> page;
        bool accepted;
    };
    const Case cases[] = {
        {"a GET to another port", message(ticket("http://localhost:8080/api?x=1")), page, true},
        {"a custom method in lower case", message(ticket("http://localhost:8080/a", "patch")), page, true},
        {"a method with a hyphen", message(ticket("http://localhost:8080/a", "M-SEARCH")), page, true},
        {"trace", message(ticket("http://localhost:8080/a", "trace")), page, false},
        {"TrAcK", message(ticket("http://localhost:8080/a", "TrAcK")), page, false},
        {"CONNECT", message(ticket("http://localhost:8080/a", "CONNECT")), page, false},
        {"65 letters", message(ticket("http://localhost:8080/a", std::string(65, 'A'))), page, false},
        {"64 letters", message(ticket("http://localhost:8080/a", std::string(64, 'A'))), page, true},
        {"a blank in the method", message(ticket("http://localhost:8080/a", "GE T")), page, false},
        {"an empty method", message(ticket("http://localhost:8080/a", "")), page, false},
        {"a user name in the address", message(ticket("http://user@localhost:8080/a")), page, false},
        {"a password in the address", message(ticket("http://user:pw@localhost:8080/a")), page, false},
        {"a host elsewhere", message(ticket("http://example.com:8080/a")), page, false},
        {"another way of naming this machine", message(ticket("http://127.1:8080/a")), page, false},
        {"not an address", message(ticket("::not an address")), page, false},
        {"an id that is no UUID", message(Json{{"id", "x"}, {"url", "http://localhost:8080/"}, {"method", "GET"}}), page,
         false},
        {"no method", message(Json{{"id", id}, {"url", "http://localhost:8080/"}}), page, false},
        {"a value that is not text",
         message(Json{{"id", id}, {"url", "http://localhost:8080/"}, {"method", "GET"}, {"extra", 1}}), page, false},
        {"not a dictionary", "[1,2]", page, false},
        {"not JSON", "{", page, false},
        {"a page elsewhere", message(ticket("http://localhost:8080/a")), std::string("https://example.com/"), false},
        {"no page", message(ticket("http://localhost:8080/a")), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BrowserPortRequests::checkedTicket(c.json, c.page).has_value(), c.accepted);
    }
}

TEST(BrowserPortRequestMessages, TheTicketNamesThePagesOriginTheTargetAndTheEncodedPathAndQuery) {
    struct Case {
        const char* url;
        const char* path;
        BrowserLoopbackOrigin target;
    };
    const Case cases[] = {
        {"http://localhost:8080/api?x=1", "/api?x=1", {"localhost", 8080, false}},
        {"http://localhost:8080", "/", {"localhost", 8080, false}},
        {"http://localhost/p%20q?a=%2F", "/p%20q?a=%2F", {"localhost", 80, false}},
        {"http://[::1]:9000/x", "/x", {"::1", 9000, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto checked = BrowserPortRequests::checkedTicket(message(ticket(c.url, "POST")), page);
        ASSERT_TRUE(checked);
        EXPECT_EQ(checked->id, *Uuid::parse(id));
        EXPECT_EQ(checked->path, c.path);
        EXPECT_EQ(checked->target, c.target);
        EXPECT_EQ(checked->source, (BrowserLoopbackOrigin{"localhost", 3000, false}));
        EXPECT_EQ(checked->method, "POST");
    }
}

TEST(BrowserPortRequestScript, IsBuiltForOneOriginAndAFreshNameEachTime) {
    const auto one = BrowserPortRequests::create(), other = BrowserPortRequests::create();
    EXPECT_NE(one->name(), other->name());
    ASSERT_EQ(one->name().size(), 8u + 32u);
    EXPECT_EQ(one->name().rfind("vexaPort", 0), 0u);
    EXPECT_EQ(one->name().substr(8).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    const auto script = BrowserPortRequests::pageScript({"localhost", 3000, false}, {8080, 9000}, one->name());
    EXPECT_NE(script.find("\"http://localhost:3000\""), std::string::npos);
    EXPECT_NE(script.find("[8080,9000]"), std::string::npos);
    EXPECT_NE(script.find("const defaultPort = 80;"), std::string::npos);
    const auto secure = BrowserPortRequests::pageScript({"::1", 443, true}, {}, one->name());
    EXPECT_NE(secure.find("\"https://[::1]\""), std::string::npos);
    EXPECT_NE(secure.find("const defaultPort = 443;"), std::string::npos);
}

TEST(BrowserPortDiscoveryAnswers, BecomeAtMostSixteenPortsAscending) {
    struct Case {
        const char* json;
        std::optional<std::vector<std::uint16_t>> ports;
    };
    const Case cases[] = {
        {"[8080, 3001]", std::vector<std::uint16_t>{3001, 8080}},
        {"[]", std::vector<std::uint16_t>{}},
        {"[0, 70000, 5]", std::vector<std::uint16_t>{5}},
        {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]",
         std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"[20,19,18,17,16,15,14,13,12,11,10,9,8,7,6,5,4,3,2,1]",
         std::vector<std::uint16_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {"[80.5]", std::nullopt},
        {"[\"80\"]", std::nullopt},
        {"null", std::nullopt},
        {"{\"a\": 1}", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(BrowserPortDiscovery::portsOfAnswer(c.json), c.ports);
    }
}

TEST(BrowserPortDiscoveryPages, OnlyLoopbackPagesAreAsked) {
    struct Case {
        const char* address;
        bool loopback;
    };
    const Case cases[] = {
        {"http://localhost:5173/", true}, {"HTTPS://localhost/", true}, {"http://127.0.0.1:8080/", true},
        {"http://[::1]:3000/", true},     {"http://example.com/", false}, {"file:///etc/passwd", false},
        {"about:blank", false},           {"http://127.1:80/", false},   {"ws://localhost:80/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(BrowserPortDiscovery::isLoopbackPage(c.address), c.loopback);
    }
}

TEST(BrowserSuggestedPorts, AreTheDetectedOnesNotYetAllowedInTheirOrder) {
    struct Case {
        std::vector<std::uint16_t> detected, additional, suggested;
    };
    const Case cases[] = {
        {{3000, 5173, 3000}, {5173}, {3000, 3000}},
        {{8080, 9000}, {}, {8080, 9000}},
        {{8080}, {8080}, {}},
        {{}, {8080}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(RemoteBrowserWebTab::suggestedPorts(c.detected, c.additional), c.suggested);
}

}  // namespace
}  // namespace vexa::browser
