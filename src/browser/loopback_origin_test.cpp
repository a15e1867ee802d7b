/*
 * Table-driven tests that pin how URLs map to loopback origins, which error code a refused address
 * gives, how an origin is written as text and when a default port is filled in. Most checks go
 * through fromURL, with failureOf turning a thrown URLError into a comparable code. The last test
 * covers a separate parser, which takes a request marker off the end of a request line's query.
 */
#include "browser/loopback_origin.h"

#include <gtest/gtest.h>

#include "browser/port_ticket.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using Origin = BrowserLoopbackOrigin;

// Empty when nothing was thrown, which covers both an accepted origin and a remote host. An
// exception of another type passes through and fails the test.
std::optional<URLErrorCode> failureOf(const std::string& url) {
    try {
        (void)Origin::fromURL(url);
    } catch (const URLError& e) {
        return e.code();
    }
    return std::nullopt;
}

TEST(BrowserLoopbackOrigin, ReadsLoopbackAddresses) {
    struct Case {
        const char* url;
        std::optional<Origin> origin;
    };
    // The example.com:65536 row takes the retry path: the port is rewritten to 1, the host proves
    // remote, and the result is empty instead of an error. fe80::1 is valid IPv6 but neither
    // loopback nor an embedded IPv4 address.
    const Case cases[] = {
        {"http://LOCALHOST:3000", Origin{"localhost", 3000, false}},
        {"http://[::1]:8080/x", Origin{"::1", 8080, false}},
        {"HTTPS://127.0.0.1:8443/", Origin{"127.0.0.1", 8443, true}},
        {"http://example.com:80/", std::nullopt},
        {"http://10.0.0.1:80/", std::nullopt},
        {"http://[fe80::1]:80/", std::nullopt},
        {"http://example.com:65536/", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<Origin> got;
        // A throw would leave got empty, which equals the expected value of the remote rows, so
        // the comparison below cannot notice it without this check.
        EXPECT_NO_THROW(got = Origin::fromURL(c.url)) << c.url;
        EXPECT_EQ(got, c.origin) << c.url;
    }
}

TEST(BrowserLoopbackOrigin, RefusesOtherWaysOfWritingThisMachine) {
    struct Case {
        const char* url;
        URLErrorCode code;
    };
    const Case cases[] = {
        {"http://localhost", URLErrorCode::unsupportedURL},
        {"ftp://localhost:21", URLErrorCode::unsupportedURL},
        {"http://localhost:0/", URLErrorCode::unsupportedURL},
        {"http://localhost:65536/", URLErrorCode::unsupportedURL},
        {"http://127.0.0.2:80", URLErrorCode::unsupportedURL},
        {"http://0.0.0.0:80", URLErrorCode::unsupportedURL},
        {"http://127.1:80", URLErrorCode::unsupportedURL},
        {"http://2130706433:80", URLErrorCode::unsupportedURL},
        {"http://localhost.:80", URLErrorCode::unsupportedURL},
        {"http://app.localhost:80", URLErrorCode::unsupportedURL},
        {"http://[0:0:0:0:0:0:0:1]:80", URLErrorCode::unsupportedURL},
        {"http://[::]:80", URLErrorCode::unsupportedURL},
        {"http://[::ffff:127.0.0.1]:80", URLErrorCode::unsupportedURL},
        {"http://[::127.0.0.1]:80", URLErrorCode::unsupportedURL},
        {"file:///etc/passwd", URLErrorCode::badURL},
        {"not a url", URLErrorCode::badURL},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.url), c.code) << c.url;
}

TEST(BrowserLoopbackOrigin, OriginText) {
    struct Case {
        Origin origin;
        const char* text;
    };
    // The port is left out only when it is the default of the origin's own scheme, so a secure
    // origin on port 80 keeps ":80".
    const Case cases[] = {
        {{"localhost", 3000, false}, "http://localhost:3000"}, {{"localhost", 443, true}, "https://localhost"},
        {{"localhost", 80, true}, "https://localhost:80"},     {{"localhost", 80, false}, "http://localhost"},
        {{"::1", 8080, false}, "http://[::1]:8080"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.origin.originString(), c.text);
    EXPECT_NE(Origin({"localhost", 3000, false}), Origin({"127.0.0.1", 3000, false}));
    EXPECT_NE(Origin({"localhost", 3000, false}), Origin({"localhost", 3000, true}));
}

TEST(BrowserLoopbackOrigin, DefaultPortOnlyForLoopbackWebAddresses) {
    struct Case {
        const char* url;
        const char* expected;
    };
    // The last three rows come back untouched for different reasons: the ftp scheme is turned away
    // before a port is added, example.com is found to be remote, and 127.1 makes fromURL throw
    // inside withDefaultPort.
    const Case cases[] = {
        {"http://localhost/a?b=1", "http://localhost:80/a?b=1"},
        {"https://127.0.0.1/", "https://127.0.0.1:443/"},
        {"https://[::1]/x", "https://[::1]:443/x"},
        {"http://localhost:3000/", "http://localhost:3000/"},
        {"ftp://localhost/", "ftp://localhost/"},
        {"http://example.com/", "http://example.com/"},
        {"http://127.1/", "http://127.1/"},
    };
    for (const auto& c : cases) EXPECT_EQ(withDefaultPort(c.url), c.expected) << c.url;
}

TEST(BrowserPortTicket, MarkerIsTheLastQueryItem) {
    const auto id = *Uuid::parse("6F9619FF-8B86-4011-B42D-00C04FC964FF");
    struct Case {
        const char* name;
        std::string head;
        std::optional<std::string> target;
    };
    // An empty target means that no marker may be found. The accepted rows show that the marker is
    // cut off together with its '?' or '&', that the UUID may be in either letter case and that
    // repeated blanks are tolerated. The refused rows each break one condition: last place in the
    // query, three pieces in the request line, a line end, a full UUID.
    const Case cases[] = {
        {"after other items", "GET /api?x=1&__vexa_port_request=6f9619ff-8b86-4011-b42d-00c04fc964ff HTTP/1.1\r\n\r\n",
         "/api?x=1"},
        {"alone", "POST /p?__vexa_port_request=6F9619FF-8B86-4011-B42D-00C04FC964FF HTTP/1.1\r\nHost: x\r\n\r\n", "/p"},
        {"two blanks between pieces",
         "GET  /a?__vexa_port_request=6F9619FF-8B86-4011-B42D-00C04FC964FF  HTTP/1.1\r\n\r\n", "/a"},
        {"in the middle of the query",
         "GET /api?__vexa_port_request=6F9619FF-8B86-4011-B42D-00C04FC964FF&x=1 HTTP/1.1\r\n\r\n", std::nullopt},
        {"two pieces", "GET /api?__vexa_port_request=6F9619FF-8B86-4011-B42D-00C04FC964FF\r\n\r\n", std::nullopt},
        {"no line end", "GET /api?__vexa_port_request=6F9619FF-8B86-4011-B42D-00C04FC964FF HTTP/1.1", std::nullopt},
        {"not a UUID", "GET /api?__vexa_port_request=6F9619FF HTTP/1.1\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto marker = BrowserPortTicket::parseMarker(bytesOf(c.head));
        // An ASSERT, because a mismatch must end the test before c.target is dereferenced below;
        // rows that expect no marker then leave through the continue.
        ASSERT_EQ(marker.has_value(), c.target.has_value()) << c.name;
        if (!marker) continue;
        EXPECT_EQ(marker->id, id) << c.name;
        EXPECT_EQ(marker->target, *c.target) << c.name;
    }
}

}  // namespace
}  // namespace vexa::browser
