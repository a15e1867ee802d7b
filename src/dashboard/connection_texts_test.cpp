// The words of the status sections and the details page, from scripted samples: route kinds, chips, the
// traffic summary, address blocks, the short fingerprint and the peer rules.
#include "dashboard/connection_texts.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "base/strings.h"
#include "dashboard/traffic_texts.h"

namespace vexa::dashboard {
namespace {

using Stats = transport::ConnectionStatistics;
using Candidate = Stats::Candidate;
using Display = Stats::EndpointDisplay;
using Scope = Stats::Counter::Scope;
using settings::ConnectionRoute;

// Sets ICU's default locale to en_US before each test, because the expected "and", "Dec" and "AM"
// depend on it. Most other expectations are built through localized() with the same keys, so
// rewording a translation does not break them.
class ConnectionTexts : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        // A fatal assertion in SetUp keeps the test body from running, so a wrong locale shows up
        // here and not as puzzling text mismatches.
        ASSERT_TRUE(U_SUCCESS(status));
    }
};

// Builds a candidate with "udp" and port 5000 unless told otherwise. To test a missing field, pass
// std::nullopt explicitly: candidate(std::nullopt) has no type but still has a protocol and a
// port.
Candidate candidate(std::optional<std::string> type, std::optional<std::string> protocol = "udp",
                    std::optional<std::string> address = std::nullopt, std::optional<std::uint16_t> port = 5000) {
    Candidate c;
    c.candidateType = std::move(type);
    c.protocolName = std::move(protocol);
    c.address = std::move(address);
    c.port = port;
    return c;
}

// Fills in only the two candidates. Counters, latency, TLS version and subnet route stay at their
// defaults until a test sets them.
Stats pair(Candidate local, Candidate remote) {
    Stats s;
    s.localCandidate = std::move(local);
    s.remoteCandidate = std::move(remote);
    return s;
}

// Exercises the type rules and the protocol suffix together, since both end up in one string.
TEST_F(ConnectionTexts, RouteKindsFollowTheCandidateTypesAndTheSharedProtocol) {
    const std::string direct = localized("connection.route.direct");
    const std::string external = localized("connection.route.direct.external");
    const std::string relayed = localized("connection.route.relayed");
    // The rows cover letter case in the protocol ("tcp" with "TCP" still adds the suffix), one
    // srflx end, differing protocols that drop the suffix, and relay beside an unlisted type. The
    // "HOST" row shows that types, unlike protocols, are compared case-sensitively. The last row
    // has a protocol on one end only and therefore gets no suffix.
    const struct {
        Candidate local, remote;
        std::optional<std::string> text;
    } cases[] = {
        {candidate("host", "tcp"), candidate("host", "TCP"), direct + " · TCP"},
        {candidate("host", "tcp"), candidate("srflx", "tcp"), external + " · TCP"},
        {candidate("prflx", "tcp"), candidate("host", "udp"), direct},
        {candidate("relay", "udp"), candidate("weird", "UDP"), relayed + " · UDP"},
        {candidate("HOST", "tcp"), candidate("host", "tcp"), std::nullopt},
        {candidate(std::nullopt), candidate("host"), std::nullopt},
        {candidate("host", std::nullopt), candidate("host", "tcp"), direct},
    };
    for (const auto& c : cases) EXPECT_EQ(routeKindText(pair(c.local, c.remote)), c.text) << *c.local.candidateType;
    // A default sample has no candidates at all, which is a different early exit from a candidate
    // without a type.
    EXPECT_EQ(routeKindText(Stats{}), std::nullopt);
}

// Covers the helpers that shorten or name one value, including their results for missing input.
TEST_F(ConnectionTexts, CandidateNamesShortFingerprintsAndSubtitles) {
    EXPECT_EQ(candidateTypeName("host"), localized("network.address.host"));
    EXPECT_EQ(candidateTypeName("srflx"), localized("network.address.server.reflexive"));
    EXPECT_EQ(candidateTypeName("prflx"), localized("network.address.peer.reflexive"));
    EXPECT_EQ(candidateTypeName("HOST"), "HOST");
    // A relay type has words as a route but not as a candidate name, so it comes back as it is.
    EXPECT_EQ(candidateTypeName("relay"), "relay");

    // The 10 character row shows the overlap: G and H stand in both parts. The accented row has 16
    // characters, six letters and ten digits, so the head is the six letters plus "12" and the
    // tail is "7890"; counting bytes would cut it elsewhere.
    const struct {
        const char* full;
        const char* shortForm;
    } prints[] = {{"0123456789ABCDEF0123456789ABCDEF", "01234567…CDEF"},
                  {"ABCDEFGHIJ", "ABCDEFGH…GHIJ"},
                  {"", "…"},
                  {"ÄÖÜéèà1234567890", "ÄÖÜéèà12…7890"}};
    for (const auto& p : prints) EXPECT_EQ(shortFingerprint(p.full), p.shortForm) << p.full;
    // size() counts bytes: 8 + 4 ASCII characters, plus 3 bytes for "…" in UTF-8, make 15.
    EXPECT_EQ(shortFingerprint("0123456789ABCDEF0123456789ABCDEF").size(), 12u + 3u);  // 13 characters

    EXPECT_EQ(candidateSubtitle(candidate("host", "udp")), "UDP · " + localized("network.address.host"));
    // With one part missing, no separator may be left over.
    EXPECT_EQ(candidateSubtitle(candidate(std::nullopt, "tcp")), "TCP");
    // A candidate without protocol and type must read the same as no candidate, checked next.
    EXPECT_EQ(candidateSubtitle(candidate(std::nullopt, std::nullopt)), "");
    EXPECT_EQ(candidateSubtitle(std::nullopt), "");
}

// Follows samples as they fill up, so the statements build on each other: half gains its second
// counter and later changes scope twice. Keep the order when adding checks.
TEST_F(ConnectionTexts, ChipsSummaryAndPlaceholdersFollowTheSampleAndFailure) {
    EXPECT_EQ(statusChips(std::nullopt, false),
              (std::vector<StatusChip>{{localized("connection.path.checking"), false}}));
    // With no sample, the failure flag changes the wording but not the highlight.
    EXPECT_EQ(statusChips(std::nullopt, true), (std::vector<StatusChip>{{localized("statistics.refreshing"), false}}));

    // Addresses are given here, unlike in the other pairs of this test, and the route is set by
    // hand in the next line so that the chips take the local network branch.
    auto lan = pair(candidate("host", "udp", "192.168.1.4"), candidate("host", "udp", "192.168.1.9"));
    lan.subnetRoute = Stats::DiagramRoute::localNetwork;
    lan.tlsVersion = "DTLS 1.2";
    // The value is in seconds: 0.0042 s is shown as "4.2 ms".
    lan.roundTripTimeSeconds = 0.0042;
    EXPECT_EQ(statusChips(lan, false),
              (std::vector<StatusChip>{
                  {localized("connection.route.lan") + " · UDP", true}, {"DTLS 1.2", false}, {"4.2 ms", false}}));
    // One unlisted type leaves neither a diagram route nor words for the path, and there is no
    // version or latency, so no chip remains.
    auto odd = pair(candidate("host", "tcp"), candidate("other", "tcp"));
    EXPECT_EQ(statusChips(odd, false), std::vector<StatusChip>{});

    EXPECT_EQ(trafficSummary(std::nullopt, false).text, localized("statistics.measuring"));
    EXPECT_EQ(trafficSummary(std::nullopt, true).text, localized("connection.retrying"));
    // With only the sent counter the figures are incomplete. Since a sample does exist, the text
    // is "unavailable" and not "measuring".
    Stats half;
    half.sent = Stats::Counter{"s", Scope::transport, 1500, 1};
    EXPECT_EQ(trafficSummary(half, false).text, localized("status.unavailable"));
    half.received = Stats::Counter{"r", Scope::transport, 2'000'000, 1};
    const auto summary = trafficSummary(half, false);
    // The expected amounts come from the same formatter the summary uses, so this checks how they
    // are put together, not how bytes are rounded or named.
    const auto kB = formatByteCount(1500), MB = formatByteCount(2'000'000);
    EXPECT_EQ(summary.text, "↑ " + kB + "\u3000↓ " + MB);
    EXPECT_EQ(summary.accessibilityLabel, localizedFormat("statistics.sent.received", {kB, MB}));
    EXPECT_EQ(pathPlaceholder(true), localized("statistics.refreshing"));
    EXPECT_EQ(pathPlaceholder(false), localized("connection.path.checking"));

    // The payload note names the payload-scoped directions in the order send, receive.
    EXPECT_EQ(payloadNote(half), std::nullopt);
    // Changing one scope at a time shows that the directions are judged separately; the first step
    // must name only receiving.
    half.received->scope = Scope::applicationPayload;
    EXPECT_EQ(payloadNote(half),
              localizedFormat("statistics.data.channel.explanation", {localized("connection.receive")}));
    half.sent->scope = Scope::applicationPayload;
    // The " and " between the two names is what en_US uses for a list of two, which is why the
    // fixture fixes the locale.
    EXPECT_EQ(payloadNote(half),
              localizedFormat("statistics.data.channel.explanation",
                              {localized("action.send") + " and " + localized("connection.receive")}));
    EXPECT_EQ(payloadNote(std::nullopt), std::nullopt);

    // Asking for the path has no effect without a sample; the placeholder stands alone, without a
    // separator.
    EXPECT_EQ(latencyLabelText(std::nullopt, true), "— ms");
    // The same sample gave a LAN chip above. The label goes by candidate types instead, so it
    // reads direct, then the shared protocol, then the time.
    EXPECT_EQ(latencyLabelText(lan, true), localized("connection.route.direct") + " · UDP · 4.2 ms");
    auto unnamed = pair(candidate("host", "udp"), candidate("other", "udp"));
    unnamed.roundTripTimeSeconds = 0.0042;
    EXPECT_EQ(latencyLabelText(unnamed, true), "4.2 ms");  // no kind: the latency alone
    auto tcp = pair(candidate("host", "tcp"), candidate("host", "tcp"));
    // 0.02 s is shown as "20 ms", without a decimal, unlike the 4.2 ms above.
    tcp.roundTripTimeSeconds = 0.02;
    EXPECT_EQ(latencyLabelText(tcp, true), localized("connection.route.direct") + " · TCP · 20 ms");
    // Same sample with the path not asked for: only the latency is left.
    EXPECT_EQ(latencyLabelText(tcp, false), "20 ms");
}

// Runs a table over the variant's cases, with a second row where a port may be present or absent.
TEST_F(ConnectionTexts, EachEndpointCaseHasItsLabelAddressPortAndList) {
    // The candidate's port 6000 differs from the 7100 in the peer-selected row, so the expected
    // line reveals which source was used.
    const auto withPort = candidate("host", "udp", "10.0.0.1", 6000);
    // The same candidate without a port: the estimated and unavailable rows that use it must show
    // no port line.
    const auto noPort = candidate("host", "udp", "10.0.0.1", std::nullopt);
    // Passed as the caller's title in each row. The signaled row has to ignore it and expect its
    // own title.
    const std::string title = localized("network.local.ip.candidates");
    const std::string unknown = localized("network.connection.ip.unknown");
    // The first peer-observed row has no port of its own and expects no line although the
    // candidate offers 6000; that guards against falling back to the candidate. The estimated and
    // address-list rows do fall back to it. The first row expects no port line either, despite the
    // candidate's port.
    const struct {
        Display display;
        std::optional<Candidate> candidate;
        std::optional<std::string> label;
        std::string address;
        std::optional<std::string> port;
        std::optional<std::string> listTitle;
        std::vector<std::string> list;
    } cases[] = {
        {{Display::Endpoint{"[fe80::1]:6000"}},
         withPort,
         localized("network.connection.ip"),
         "[fe80::1]:6000",
         std::nullopt,
         std::nullopt,
         {}},
        {{Display::PeerSelected{"192.168.1.9:7000", 7100}},
         withPort,
         localized("network.peer.local.ip"),
         "192.168.1.9:7000",
         localizedFormat("network.peer.observed.port", {"7100"}),
         std::nullopt,
         {}},
        {{Display::PeerObserved{"203.0.113.5:7000", std::nullopt}},
         withPort,
         localized("network.local.ip.observed"),
         "203.0.113.5:7000",
         std::nullopt,
         std::nullopt,
         {}},
        {{Display::PeerObserved{"203.0.113.5:7000", 6000}},
         withPort,
         localized("network.local.ip.observed"),
         "203.0.113.5:7000",
         localizedFormat("network.local.connection.port", {"6000"}),
         std::nullopt,
         {}},
        {{Display::Estimated{"192.168.1.4", {"192.168.1.4", "10.0.0.2"}}},
         noPort,
         localized("network.route.estimated.source.ip"),
         "192.168.1.4",
         std::nullopt,
         title,
         {"192.168.1.4", "10.0.0.2"}},
        {{Display::Estimated{"192.168.1.4", {"192.168.1.4"}}},
         withPort,
         localized("network.route.estimated.source.ip"),
         "192.168.1.4",
         localizedFormat("network.connection.port", {"6000"}),
         title,
         {"192.168.1.4"}},
        {{Display::Addresses{{"192.168.1.4"}}},
         withPort,
         std::nullopt,
         unknown,
         localizedFormat("network.connection.port", {"6000"}),
         title,
         {"192.168.1.4"}},
        {{Display::Signaled{{"a", "b"}}},
         std::nullopt,
         std::nullopt,
         unknown,
         std::nullopt,
         localized("network.exchanged.candidates"),
         {"a", "b"}},
        {{Display::Unavailable{}}, noPort, std::nullopt, unknown, std::nullopt, std::nullopt, {}},
    };
    // The rows have no names, so the running index, starting at 0, tells which one failed.
    int index = 0;
    for (const auto& c : cases) {
        const auto lines = endpointLines(c.display, c.candidate, title);
        EXPECT_EQ(lines.label, c.label) << index;
        EXPECT_EQ(lines.address, c.address) << index;
        // Checks the rule that an address counts as known exactly when there is a label; a new row
        // therefore needs no separate column for it.
        EXPECT_EQ(lines.knownAddress, c.label.has_value()) << index;
        EXPECT_EQ(lines.portLine, c.port) << index;
        EXPECT_EQ(lines.listTitle, c.listTitle) << index;
        EXPECT_EQ(lines.list, c.list) << index;
        ++index;
    }
}

// Covers the rules that depend on who opened the connection, over which route, and with which
// exchange method.
TEST_F(ConnectionTexts, PeerSymbolDirectionAndMethodRules) {
    directory::PersonalDevice phone, mac;
    phone.id = "AAAA";
    phone.kind = directory::PersonalDeviceKind::phone;
    mac.id = "BBBB";
    mac.kind = directory::PersonalDeviceKind::mac;
    // The mac stands before the phone, so finding "AAAA" requires the search to pass over a device
    // that does not match.
    const std::vector<directory::PersonalDevice> devices{mac, phone};
    // The first two rows put a listed device against a rule that would choose otherwise: the phone
    // wins over the outgoing side, the mac over the hotspot. "CCCC" is not listed and falls to the
    // outgoing rule. The remaining rows have no fingerprint and are incoming, so only the hotspot
    // changes the symbol.
    const struct {
        std::optional<std::string> fingerprint;
        bool connecting;
        std::optional<ConnectionRoute> route;
        const char* symbol;
    } cases[] = {
        {"AAAA", true, ConnectionRoute::lan, "iphone"},
        {"BBBB", false, ConnectionRoute::hotspot, "desktopcomputer"},
        {"CCCC", true, std::nullopt, "desktopcomputer"},
        {std::nullopt, false, ConnectionRoute::hotspot, "iphone"},
        {std::nullopt, false, ConnectionRoute::icloud, "rectangle.connected.to.line.below"},
        {std::nullopt, false, ConnectionRoute::apns, "rectangle.connected.to.line.below"},
        {std::nullopt, false, ConnectionRoute::lan, "rectangle.connected.to.line.below"},
        {std::nullopt, false, std::nullopt, "rectangle.connected.to.line.below"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registeredPeerSymbol(c.fingerprint, devices, c.connecting, c.route), c.symbol)
            << c.fingerprint.value_or("-");

    EXPECT_EQ(localRouteFor(ConnectionRoute::lan), session::LocalDirectRoute::sameNetwork);
    EXPECT_EQ(localRouteFor(ConnectionRoute::hotspot), session::LocalDirectRoute::hotspot);
    // These routes have no local direct form and must give the same empty result as no route.
    for (auto route : {ConnectionRoute::icloud, ConnectionRoute::apns, ConnectionRoute::guest})
        EXPECT_EQ(localRouteFor(route), std::nullopt);
    EXPECT_EQ(localRouteFor(std::nullopt), std::nullopt);

    EXPECT_EQ(registeredDirection(true), localized("connection.direction.outgoing"));
    EXPECT_EQ(registeredDirection(false), localized("connection.direction.incoming"));
    // Host and outgoing side are opposite flags: true gives incoming here, but outgoing in
    // registeredDirection above.
    EXPECT_EQ(guestDirection(true), localized("connection.direction.incoming"));
    EXPECT_EQ(guestPeerSymbol(true), "rectangle.connected.to.line.below");
    EXPECT_EQ(guestDirection(false), localized("connection.direction.outgoing"));
    EXPECT_EQ(guestPeerSymbol(false), "desktopcomputer");

    using M = guest::GuestExchangeMethod;
    using K = keyexchange::KeyRegistrationMethod;
    // The manual flag must win although the method says code; the next two lines let the method
    // decide.
    EXPECT_EQ(guestExchangeMethod(true, K::code), M::manual);
    EXPECT_EQ(guestExchangeMethod(false, K::code), M::code);
    EXPECT_EQ(guestExchangeMethod(false, K::qr), M::qr);
    // A literal is expected here, unlike the code title below, which is looked up by key.
    EXPECT_EQ(guest::title(M::qr), "QR");
    EXPECT_EQ(guest::title(M::code), localized("invitation.code.title"));
    EXPECT_EQ(guestConnectionKind(M::manual),
              localizedFormat("guest.named.detail", {localized("exchange.manual.code")}));
    EXPECT_EQ(guestSignalingText(true),
              localizedFormat("exchange.security.plaintext.offer", {localized("connection.encryption.suite")}));
    // Compares addresses, not contents: equal addresses show that the second call returned the
    // stored string and did not build another.
    EXPECT_EQ(&guestSignalingText(false), &guestSignalingText(false));  // made once

    // Both names are present, so this checks the priority; the next two lines remove them one
    // after the other.
    EXPECT_EQ(displayedPeerName("Live", "Given"), "Live");
    EXPECT_EQ(displayedPeerName(std::nullopt, "Given"), "Given");
    EXPECT_EQ(displayedPeerName(std::nullopt, std::nullopt), localized("device.remote.title"));
}

// Picks a date whose parts are easy to tell apart in the text: 27, 9:05 and 42 do not occur inside
// one another, so each search can match only its own field.
TEST_F(ConnectionTexts, TheStartIsAbbreviatedMonthDayAndTimeWithoutYearOrSeconds) {
    // 27 December 2026 09:05:42 in the process's time zone.
    std::tm local{};
    // tm_year counts from 1900, so 2026 is stored as 126.
    local.tm_year = 2026 - 1900;
    // Months count from 0, so 11 is December.
    local.tm_mon = 11;
    local.tm_mday = 27;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 42;
    // A negative value lets mktime work out whether daylight saving applies; a fixed 0 or 1 could
    // shift the hour in some zones.
    local.tm_isdst = -1;
    // mktime reads the fields as local time and the formatter turns the instant back into local
    // time, so 9:05 survives in whatever zone the test runs, as long as both use the same one.
    const auto date = std::chrono::system_clock::from_time_t(std::mktime(&local));
    const auto text = connectionStartedText(date);
    // Searches for parts instead of comparing the whole text, because the separators and the kind
    // of space before "AM" vary between ICU releases.
    EXPECT_NE(text.find("Dec"), std::string::npos) << text;
    EXPECT_NE(text.find("27"), std::string::npos) << text;
    EXPECT_NE(text.find("9:05"), std::string::npos) << text;
    // Neither year nor seconds may appear, which confirms that the pattern holds only the fields
    // asked for.
    EXPECT_EQ(text.find("2026"), std::string::npos) << text;
    EXPECT_EQ(text.find("42"), std::string::npos) << text;
    // "AM" shows that the hour style came from the en_US locale, where the clock runs to 12.
    EXPECT_NE(text.find("AM"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexa::dashboard
