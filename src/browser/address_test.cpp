/*
 * Tables of inputs and expected results for the address rules: typed text, web addresses, hosts
 * and labels. Each test runs its rows through one function and names the failing input in the
 * message. Rows next to each other often differ in a single detail, which shows where a rule
 * switches from one outcome to another.
 */
#include "browser/address.h"

#include <gtest/gtest.h>

namespace vexa::browser {
namespace {

using BrowserAddress::Display;
using C = Display::Connection;

// Appends `query` as it stands, so rows spell out the percent escapes themselves and the escaping
// under test is not used to check itself.
std::string searchFor(const std::string& query) {
    return "https://" + std::string(BrowserAddress::searchHost) + "/search?q=" + query;
}

TEST(BrowserAddress, TypedTextBecomesAnAddressASearchOrNothing) {
    struct Case {
        const char* typed;
        // Empty means that nothing opens, which differs from a search address.
        std::optional<std::string> address;
    };
    const Case cases[] = {
        // Loopback names open over plain http, port and path kept.
        {"localhost", "http://localhost"},
        {"localhost:3000", "http://localhost:3000"},
        {"127.0.0.1:8080/app?x=1", "http://127.0.0.1:8080/app?x=1"},
        {"::1", "http://[::1]"},
        {"[::1]:5173", "http://[::1]:5173"},
        {"LocalHost:3000", "http://LocalHost:3000"},
        // Everything else opens over https.
        {"example.com", "https://example.com"},
        {"192.168.1.4", "https://192.168.1.4"},
        {"127.0.0.2:80", "https://127.0.0.2:80"},
        {"devbox:8080", "https://devbox:8080"},
        {"example.com./x", "https://example.com./x"},
        {"my_host.lan", "https://my_host.lan"},
        // A bare word, blanks in the host, bad labels and a lone user name are searched.
        {"devbox", searchFor("devbox")},
        {"what is c++", searchFor("what%20is%20c%2B%2B")},
        {"a&b=c", searchFor("a%26b%3Dc")},
        {"exa mple.com", searchFor("exa%20mple.com")},
        {"example..com", searchFor("example..com")},
        {"-example.com", searchFor("-example.com")},
        {"example-.com", searchFor("example-.com")},
        {"exämple.com", searchFor("ex%C3%A4mple.com")},
        {"user@example.com", searchFor("user%40example.com")},
        // Explicit http(s) is taken exactly when it is a web address.
        {"HTTPS://Example.com/a", "HTTPS://Example.com/a"},
        {"http://localhost:3000/", "http://localhost:3000/"},
        {"http:example", std::nullopt},
        {"https://user@example.com", std::nullopt},
        {"https://user:pw@example.com", std::nullopt},
        // User and password, other schemes, blocked schemes, blank text.
        {"user:pw@example.com", std::nullopt},
        {"ftp://example.com", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"about:blank", std::nullopt},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        // Surrounding blanks and line breaks do not count, whatever their kind; inside the host they search.
        {"  localhost:3000\n", "http://localhost:3000"},
        {"\u00A0localhost:3000\u2028", "http://localhost:3000"},
        {"\u3000example.com\u0085", "https://example.com"},
        {"\u00A0\u2029", std::nullopt},
        {"exa\u00A0mple.com", searchFor("exa%C2%A0mple.com")},
    };
    // The quotes in the message make empty and blank inputs visible.
    for (const auto& c : cases) EXPECT_EQ(BrowserAddress::url(c.typed), c.address) << '"' << c.typed << '"';
}

TEST(BrowserAddress, WebAddressesAreHttpOrHttpsWithAHostAndNoCredentials) {
    struct Case {
        const char* address;
        bool web;
    };
    const Case cases[] = {
        {"HTTP://example.com", true},
        {"https://localhost:3000/x", true},
        {"http://user@example.com", false},
        {"http://u:p@example.com", false},
        {"http:///path", false},
        {"http:", false},
        {"ftp://example.com", false},
        {"file:///etc/hosts", false},
        {"not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(BrowserAddress::isWebURL(c.address), c.web) << c.address;
}

TEST(BrowserAddress, AcceptableHosts) {
    struct Case {
        const char* host;
        // -1 stands for no typed port, as in GLib.
        int port;
        bool acceptable;
    };
    // Pairs mark the edges: "a.b." loses its closing dot and passes, while "a.b.." still has an
    // empty label after that. "fe80::1" is accepted as an IPv6 address before the label rules,
    // which would refuse its colons. "ä.com" fails because its first letter is made of bytes above
    // 0x7F.
    const Case cases[] = {
        {"localhost", -1, true}, {"::1", -1, true},     {"fe80::1", -1, true}, {"devbox", -1, false},
        {"devbox", 8080, true},  {"a.b", -1, true},     {"a.b.", -1, true},    {"a..b", -1, false},
        {"a.-b", -1, false},     {"a.b-", -1, false},   {"a_b.c", -1, true},   {"a.b..", -1, false},
        {"ä.com", -1, false},    {"a!.com", -1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrowserAddress::isAcceptableHost(c.host, c.port), c.acceptable) << c.host << " " << c.port;
}

TEST(BrowserAddress, LabelShowsHostPortAndConnection) {
    struct Case {
        const char* address;
        // Plays the part of `display`'s second argument; it changes the result only for https
        // outside loopback.
        bool confirmed;
        std::optional<Display> display;
    };
    // Port 80 is shown for localhost but dropped for example.com over http, and 8443 stays because
    // it is not the https default. The http row with `confirmed` set still expects notSecure. In
    // "ex%41mple.com" the escape stands for a plain "A", so the decoded host would look ordinary;
    // the row expects no label because the escape is looked for in the address text.
    const Case cases[] = {
        {"http://localhost/", false, Display{"localhost", C::local}},
        {"http://localhost:80/", false, Display{"localhost:80", C::local}},
        {"https://127.0.0.1:443/", true, Display{"127.0.0.1:443", C::local}},
        {"http://[::1]:3000/", false, Display{"[::1]:3000", C::local}},
        {"https://Example.com:443/", true, Display{"example.com", C::secure}},
        {"https://example.com/", false, Display{"example.com", C::unconfirmed}},
        {"https://example.com:8443/", true, Display{"example.com:8443", C::secure}},
        {"http://example.com/", true, Display{"example.com", C::notSecure}},
        {"http://example.com:80/", false, Display{"example.com", C::notSecure}},
        {"http://[fe80::1]:8080/", false, Display{"[fe80::1]:8080", C::notSecure}},
        {"ftp://example.com/", true, std::nullopt},
        {"http://ex%41mple.com/", true, std::nullopt},
        {"http://exämple.com/", true, std::nullopt},
        {"about:blank", true, std::nullopt},
    };
    // Display's own equality compares host and connection together, so a right host with a wrong
    // connection fails the row.
    for (const auto& c : cases) EXPECT_EQ(BrowserAddress::display(c.address, c.confirmed), c.display) << c.address;
}

}  // namespace
}  // namespace vexa::browser
