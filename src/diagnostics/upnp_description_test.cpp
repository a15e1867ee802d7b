#include "diagnostics/upnp_description.h"

#include <gtest/gtest.h>

namespace vexa::diagnostics {
namespace {

const std::string kGateway = "192.168.1.1";

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::optional<std::string> textOf(const std::optional<UPnPURL>& url) {
    return url ? std::optional(url->text) : std::nullopt;
}

TEST(UPnPURL, StaysOnTheGatewaysOwnAddressOverPlainHTTP) {
    struct Case {
        std::string text;
        std::optional<std::string> absolute;
    } cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", "http://192.168.1.1:5000/rootDesc.xml"},
        {"HTTP://192.168.1.1/", "http://192.168.1.1/"},
        {"https://192.168.1.1/", std::nullopt},
        {"http://192.168.1.2/", std::nullopt},
        {"http://router.lan/", std::nullopt},
        {"http://user@192.168.1.1/", std::nullopt},
        {"http://user:secret@192.168.1.1/", std::nullopt},
        {"http://192.168.1.1/desc.xml#part", std::nullopt},
        {"http://192.168.1.1:0/", std::nullopt},
        {"http://192.168.1.1:65536/", std::nullopt},
        {"/rootDesc.xml", std::nullopt},
        {"http://192.168.1.1/" + std::string(2049 - 19, 'a'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(textOf(UPnPURL::validated(c.text, std::nullopt, kGateway)), c.absolute) << c.text;
    EXPECT_EQ(std::string("http://192.168.1.1/") + std::string(2048 - 19, 'a'),
              textOf(UPnPURL::validated("http://192.168.1.1/" + std::string(2048 - 19, 'a'), std::nullopt, kGateway)));
}

TEST(UPnPURL, ResolvesControlURLsAgainstTheBase) {
    const auto base = *UPnPURL::validated("http://192.168.1.1:5000/rootDesc.xml", std::nullopt, kGateway);
    const auto control = UPnPURL::validated("/ctl/IPConn", base, kGateway);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->text, "http://192.168.1.1:5000/ctl/IPConn");
    EXPECT_EQ(control->port, 5000);
    EXPECT_EQ(control->target, "/ctl/IPConn");
    EXPECT_EQ(UPnPURL::validated("ctl?a=1", base, kGateway)->target, "/ctl?a=1");
    EXPECT_FALSE(UPnPURL::validated("http://192.168.1.9/ctl", base, kGateway));
}

TEST(SSDP, SearchesForAnInternetGatewayDevice) {
    EXPECT_EQ(SSDP::search("239.255.255.250"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
    EXPECT_EQ(SSDP::search(kGateway),
              "M-SEARCH * HTTP/1.1\r\nHOST: 192.168.1.1:1900\r\nMAN: \"ssdp:discover\"\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(SSDP, TakesTheFirstGoodLocationOfASuccessfulAnswer) {
    const std::string good = "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n";
    struct Case {
        const char* name;
        std::string datagram;
        std::optional<std::string> location;
    } cases[] = {
        {"an answer", "HTTP/1.1 200 OK\r\nST: x\r\n" + good + "\r\n", "http://192.168.1.1:5000/rootDesc.xml"},
        {"any capitalisation and blanks", "HTTP/1.1  200 OK\r\nlocation:   http://192.168.1.1/d.xml \r\n\r\n",
         "http://192.168.1.1/d.xml"},
        {"a foreign location first", "HTTP/1.1 200 OK\r\nLocation: http://10.9.9.9/d.xml\r\n" + good,
         "http://192.168.1.1:5000/rootDesc.xml"},
        {"a foreign location only", "HTTP/1.1 200 OK\r\nLocation: http://10.9.9.9/d.xml\r\n\r\n", std::nullopt},
        {"https", "HTTP/1.1 200 OK\r\nLocation: https://192.168.1.1/d.xml\r\n\r\n", std::nullopt},
        {"404", "HTTP/1.1 404 Not Found\r\n" + good, std::nullopt},
        {"NOTIFY", "NOTIFY * HTTP/1.1\r\n" + good, std::nullopt},
        {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
        {"a blank before the name's colon", "HTTP/1.1 200 OK\r\nLOCATION : http://192.168.1.1/d.xml\r\n", std::nullopt},
        {"invalid UTF-8", "HTTP/1.1 200 OK\r\n\xff" + good, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(textOf(SSDP::location(bytes(c.datagram), kGateway)), c.location) << c.name;
}

TEST(HTTPExchange, WritesGETAndSOAPPOSTRequests) {
    const auto control = *UPnPURL::validated("http://192.168.1.1:5000/ctl/IPConn", std::nullopt, kGateway);
    const auto post = HTTPExchange::request(control, "urn:x#GetExternalIPAddress", bytes("<a/>"), kGateway);
    EXPECT_EQ(std::string(post.begin(), post.end()),
              "POST /ctl/IPConn HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nConnection: close\r\n"
              "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"urn:x#GetExternalIPAddress\"\r\n"
              "Content-Length: 4\r\n\r\n<a/>");
    const auto description = *UPnPURL::validated("http://192.168.1.1", std::nullopt, kGateway);
    const auto get = HTTPExchange::request(description, std::nullopt, std::nullopt, kGateway);
    EXPECT_EQ(std::string(get.begin(), get.end()),
              "GET / HTTP/1.1\r\nHost: 192.168.1.1:80\r\nConnection: close\r\n\r\n");
}

TEST(HTTPExchange, ReadsBodiesByLengthChunksOrClose) {
    enum Kind { body, more, invalid };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string received;
        bool complete;
        Kind kind;
        std::string body = {};
    } cases[] = {
        {"content length", ok + "Content-Length: 5\r\n\r\nhelloEXTRA", false, body, "hello"},
        {"a short body waits", ok + "Content-Length: 5\r\n\r\nhel", false, more},
        {"a short body at close", ok + "Content-Length: 5\r\n\r\nhel", true, invalid},
        {"131072 allowed", ok + "Content-Length: 131072\r\n\r\n", false, more},
        {"131073", ok + "Content-Length: 131073\r\n\r\n", false, invalid},
        {"a plus sign", ok + "Content-Length: +2\r\n\r\nab", false, body, "ab"},
        {"two content lengths", ok + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", false, invalid},
        {"two Server headers", ok + "Server: a\r\nServer: b\r\nContent-Length: 2\r\n\r\nab", false, body, "ab"},
        {"both length forms", ok + "Content-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n", false,
         invalid},
        {"chunks with an extension", chunked + "4\r\nabcd\r\n5;name=value\r\nefghi\r\n0\r\n", false, body, "abcdefghi"},
        {"a chunk still coming", chunked + "4\r\nab", false, more},
        {"chunk data without CR LF", chunked + "4\r\nabcdXY0\r\n", false, invalid},
        {"a size line of 128 bytes", chunked + "4;" + std::string(126, 'x') + "\r\nabcd\r\n0\r\n", false, body, "abcd"},
        {"a size line of 129 bytes", chunked + "4;" + std::string(127, 'x') + "\r\nabcd\r\n0\r\n", false, invalid},
        {"an empty size", chunked + ";x\r\nabcd\r\n0\r\n", false, invalid},
        {"a negative size", chunked + "-4\r\nabcd\r\n0\r\n", false, invalid},
        {"chunks beyond 128 KiB", chunked + "20001\r\n", false, invalid},
        {"another coding", ok + "Transfer-Encoding: gzip\r\n\r\n", false, invalid},
        {"no length until close", ok + "\r\nall of it", false, more},
        {"no length at close", ok + "\r\nall of it", true, body, "all of it"},
        {"status 500 carries the fault", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nab", false,
         body, "ab"},
        {"status 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, invalid},
        {"status 302", "HTTP/1.1 302 Found\r\nLocation: http://192.168.1.1/\r\n\r\n", false, invalid},
        {"a header line without colon", ok + "Broken\r\n\r\n", false, invalid},
        {"header not yet complete", ok + "Content-Length: 2\r\n", false, more},
        {"header never complete", ok + "Content-Length: 2\r\n", true, invalid},
        {"header of 8193 bytes", ok + std::string(8192, 'x'), false, invalid},
    };
    for (const auto& c : cases) {
        const auto parsed = HTTPExchange::parseResponse(bytes(c.received), c.complete);
        const Kind kind = !parsed ? invalid : *parsed ? body : more;
        EXPECT_EQ(kind, c.kind) << c.name;
        if (kind == body && c.kind == body) {
            EXPECT_EQ(std::string((*parsed)->begin(), (*parsed)->end()), c.body) << c.name;
        }
    }
}

std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
}

TEST(UPnPXML, CollectsLocalNamesTextsAndServices) {
    const auto xml = UPnPXML::parse(bytes(
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:x=\"urn:x\">"
        "<x:name> first </x:name><service><serviceType>t1</serviceType><controlURL>/c1</controlURL></service>"
        "<service><serviceType>t2</serviceType></service><name>\n second\t</name><outer>a<inner>b</inner>c</outer>"
        "</root>"));
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->fields.at("name"), "second");
    EXPECT_EQ(xml->fields.at("outer"), "c");
    EXPECT_EQ(xml->fields.at("serviceType"), "t2");
    ASSERT_EQ(xml->services.size(), 2u);
    EXPECT_EQ(xml->services[0], (std::map<std::string, std::string>{{"serviceType", "t1"}, {"controlURL", "/c1"}}));
    EXPECT_TRUE(xml->elements.contains("root") && xml->elements.contains("inner"));
}

TEST(UPnPXML, RefusesWhatItMustNotParse) {
    struct Case {
        const char* name;
        std::string text;
        bool parsed;
    } cases[] = {
        {"depth 48", nested(48), true},
        {"depth 49", nested(49), false},
        {"a DOCTYPE", "<!DOCTYPE r [<!ENTITY a \"b\">]><r>&a;</r>", false},
        {"a NUL", std::string("<r>a\0b</r>", 10), false},
        {"invalid UTF-8", "<r>\xff</r>", false},
        {"not well formed", "<r><a></r>", false},
        {"an unbound prefix", "<x:r/>", false},
        {"an undeclared entity", "<r>&a;</r>", false},
        {"128 KiB", "<r>" + std::string(131072 - 7, 'a') + "</r>", true},
        {"one byte more", "<r>" + std::string(131073 - 7, 'a') + "</r>", false},
    };
    for (const auto& c : cases) EXPECT_EQ(UPnPXML::parse(bytes(c.text)).has_value(), c.parsed) << c.name;
}

std::string deviceWith(const std::string& services, const std::string& urlBase = {}) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + urlBase + "<device>" +
           services + "</device></root>";
}

std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><controlURL>" + control +
           "</controlURL></service>";
}

TEST(FindService, TakesTheFirstWANConnectionServiceOnTheGateway) {
    const auto location = *UPnPURL::validated("http://192.168.1.1:5000/rootDesc.xml", std::nullopt, kGateway);
    struct Case {
        const char* name;
        std::string description;
        std::optional<std::string> type;
        std::string url = {};
    } cases[] = {
        {"IP connection", deviceWith(service("WANIPConnection:1", "/ctl/IPConn")), "WANIPConnection:1",
         "http://192.168.1.1:5000/ctl/IPConn"},
        {"PPP before IP", deviceWith(service("WANPPPConnection:1", "/ppp") + service("WANIPConnection:1", "/ip")),
         "WANPPPConnection:1", "http://192.168.1.1:5000/ppp"},
        {"version 2", deviceWith(service("WANIPConnection:2", "/ip2")), "WANIPConnection:2",
         "http://192.168.1.1:5000/ip2"},
        {"other services skipped", deviceWith(service("Layer3Forwarding:1", "/l3") + service("WANIPConnection:1", "/ip")),
         "WANIPConnection:1", "http://192.168.1.1:5000/ip"},
        {"a control URL elsewhere is skipped",
         deviceWith(service("WANIPConnection:1", "http://10.0.0.1/ip") + service("WANPPPConnection:1", "/ppp")),
         "WANPPPConnection:1", "http://192.168.1.1:5000/ppp"},
        {"a URLBase on the gateway", deviceWith(service("WANIPConnection:1", "ip"),
                                                "<URLBase>http://192.168.1.1:49000/</URLBase>"),
         "WANIPConnection:1", "http://192.168.1.1:49000/ip"},
        {"a foreign URLBase", deviceWith(service("WANIPConnection:1", "/ip"), "<URLBase>http://10.0.0.1:5000/</URLBase>"),
         std::nullopt},
        {"no WAN service", deviceWith(service("WANIPConnection:3", "/ip")), std::nullopt},
        {"no control URL", deviceWith("<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
                                      "</serviceType></service>"),
         std::nullopt},
        {"a DOCTYPE", "<!DOCTYPE root>" + deviceWith(service("WANIPConnection:1", "/ip")), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = findService(bytes(c.description), location, kGateway);
        ASSERT_EQ(found.has_value(), c.type.has_value()) << c.name;
        if (!found) continue;
        EXPECT_EQ(found->type, "urn:schemas-upnp-org:service:" + *c.type) << c.name;
        EXPECT_EQ(found->url.text, c.url) << c.name;
    }
}

}  // namespace
}  // namespace vexa::diagnostics
