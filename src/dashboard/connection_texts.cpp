/*
 * Turns one transport sample, with a few flags from the session and guest side, into the strings
 * and small structs a view can show directly. Missing data travels as an empty optional and ends
 * as a placeholder, a shorter text or an empty result. routeKindText is the shared step: the chips
 * use it when the diagram route is unknown, and the latency label uses it whenever the path is
 * wanted. The list and date texts read ICU's default locale at the moment of the call, so that
 * locale has to be set beforehand. The only state kept between calls is the pair of strings in
 * guestSignalingText.
 */
#include "dashboard/connection_texts.h"

#include <unicode/brkiter.h>
#include <unicode/dtptngen.h>
#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "base/strings.h"
#include "dashboard/traffic_texts.h"

namespace vexa::dashboard {

namespace {

using Candidate = ConnectionStatistics::Candidate;
using Display = ConnectionStatistics::EndpointDisplay;

// Works byte by byte, for short protocol names such as "udp". The cast to unsigned char matters
// because std::toupper is undefined for negative values, which a plain char can hold.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// ICU supplies the joining words: in en_US two items become "A and B". If ICU fails, the items are
// joined with ", " instead, so the caller still gets a readable text.
std::string conjunctionList(const std::vector<std::string>& items) {
    UErrorCode status = U_ZERO_ERROR;
    // createInstance hands over a raw pointer that the caller owns, hence the unique_ptr.
    std::unique_ptr<icu::ListFormatter> formatter(
        icu::ListFormatter::createInstance(icu::Locale::getDefault(), ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_WIDE, status));
    std::vector<icu::UnicodeString> texts;
    for (const auto& item : items) texts.push_back(icu::UnicodeString::fromUTF8(item));
    icu::UnicodeString joined;
    // The same status goes through creation and formatting, so the single check below catches a
    // failure in either step.
    if (U_SUCCESS(status) && formatter)
        formatter->format(texts.data(), static_cast<int32_t>(texts.size()), joined, status);
    if (U_FAILURE(status) || !formatter) {
        std::string plain;
        // The separator depends on whether text has been collected so far, so none is written
        // before the first item.
        for (const auto& item : items) plain += (plain.empty() ? "" : ", ") + item;
        return plain;
    }
    std::string text;
    joined.toUTF8String(text);
    return text;
}

namespace {
// Plain decimal digits without grouping: 5000 stays "5000", whatever the locale.
std::string portText(std::uint16_t port) { return std::to_string(port); }
}  // namespace

// Judges the path by the two candidate types alone, without asking diagramRoute(). An empty result
// means "no words for this pair", and callers then leave the path out.
std::optional<std::string> routeKindText(const ConnectionStatistics& sample) {
    const auto& local = sample.localCandidate;
    const auto& remote = sample.remoteCandidate;
    // One missing type is enough to give up, since the path depends on both ends.
    if (!local || !remote || !local->candidateType || !remote->candidateType) return std::nullopt;
    // A set makes the order of the sides irrelevant and merges equal types: host with srflx gives
    // the same text as srflx with host.
    const std::set<std::string> types{*local->candidateType, *remote->candidateType};
    std::string key;
    // Tested first because one relayed end decides the matter, even if the other end has a type
    // that the next branch would reject.
    if (types.contains("relay")) {
        key = "connection.route.relayed";
    } else if (std::all_of(types.begin(), types.end(),
                           [](const std::string& t) { return t == "host" || t == "srflx" || t == "prflx"; })) {
        // One srflx end is enough for the external wording; host and prflx in any mix give the
        // plain direct one.
        key = types.contains("srflx") ? "connection.route.direct.external" : "connection.route.direct";
    } else {
        // Reached by types outside the list. The comparison is case-sensitive, so "HOST" lands
        // here too.
        return std::nullopt;
    }
    std::string text = localized(key);
    // Letter case is ignored: "tcp" and "TCP" agree and add " · TCP". With different names, or one
    // missing, the suffix is dropped, as no single name would fit both ends.
    if (local->protocolName && remote->protocolName && upper(*local->protocolName) == upper(*remote->protocolName))
        text += " · " + upper(*local->protocolName);
    return text;
}

// "relay" has no words of its own here and comes back unchanged, as does a known type in other
// letter case.
std::string candidateTypeName(const std::string& candidateType) {
    if (candidateType == "host") return localized("network.address.host");
    if (candidateType == "srflx") return localized("network.address.server.reflexive");
    if (candidateType == "prflx") return localized("network.address.peer.reflexive");
    return candidateType;
}

// Splits the text into characters first and counts those, not bytes. Head and tail are taken
// independently, so they overlap below 12 characters: "ABCDEFGHIJ" gives "ABCDEFGH…GHIJ", and an
// empty input gives just "…".
std::string shortFingerprint(const std::string& fingerprint) {
    // Whole user-perceived characters.
    std::vector<std::string> characters;
    // The break iterator reports offsets in UTF-16 units, so the pieces have to be cut from this
    // string and not from the UTF-8 input.
    const auto text = icu::UnicodeString::fromUTF8(fingerprint);
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the split independent of the user's language.
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && breaks) {
        // The iterator keeps a reference to the string, so text must stay alive and unchanged
        // while the loop runs.
        breaks->setText(text);
        // Each pair of neighbouring boundaries encloses one character. For empty text next()
        // returns DONE at once and the loop body never runs.
        for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
             start = end, end = breaks->next()) {
            std::string character;
            // The temporary substring only points into text; it is converted at once, before that
            // could matter.
            text.tempSubStringBetween(start, end).toUTF8String(character);
            characters.push_back(std::move(character));
        }
    } else {
        // Without an iterator each byte counts as one character, which gives the same result for
        // ASCII text.
        for (char c : fingerprint) characters.emplace_back(1, c);
    }
    std::string head, tail;
    for (std::size_t i = 0; i < std::min<std::size_t>(8, characters.size()); ++i) head += characters[i];
    // Taking the minimum keeps the unsigned subtraction from wrapping below zero. With 10
    // characters the tail starts at index 6; with 2 it starts at 0.
    for (std::size_t i = characters.size() - std::min<std::size_t>(4, characters.size()); i < characters.size(); ++i)
        tail += characters[i];
    return head + "…" + tail;
}

// No candidate and a candidate with neither field both give an empty string, so a caller cannot
// tell the two apart.
std::string candidateSubtitle(const std::optional<Candidate>& candidate) {
    if (!candidate) return {};
    std::vector<std::string> parts;
    if (candidate->protocolName) parts.push_back(upper(*candidate->protocolName));
    if (candidate->candidateType) parts.push_back(candidateTypeName(*candidate->candidateType));
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : " · ") + part;
    return text;
}

// The route chip comes first and is the only highlighted one; version and latency follow when
// present. The failed flag matters only while there is no sample.
std::vector<StatusChip> statusChips(const std::optional<ConnectionStatistics>& sample, bool failed) {
    std::vector<StatusChip> chips;
    if (!sample) {
        chips.push_back({localized(failed ? "statistics.refreshing" : "connection.path.checking"), false});
        return chips;
    }
    // The two routes the diagram can place carry a fixed "UDP"; the candidates' protocol names are
    // not read for them. Only the unknown route falls back to the candidate types.
    switch (sample->diagramRoute()) {
        case ConnectionStatistics::DiagramRoute::localNetwork:
            chips.push_back({localized("connection.route.lan") + " · UDP", true});
            break;
        case ConnectionStatistics::DiagramRoute::external:
            chips.push_back({localized("connection.route.internet") + " · UDP", true});
            break;
        case ConnectionStatistics::DiagramRoute::unknown:
            // When the types have no words either, no route chip is added, so the result can be
            // completely empty.
            if (auto kind = routeKindText(*sample)) chips.push_back({*kind, true});
            break;
    }
    if (sample->tlsVersion) chips.push_back({*sample->tlsVersion, false});
    if (sample->roundTripTimeSeconds) chips.push_back({formatLatency(*sample->roundTripTimeSeconds), false});
    return chips;
}

// The order of the checks sets the priority: complete figures win even after a failure, then the
// retry text, then "measuring" without a sample. A sample lacking one of its counters ends at
// "unavailable".
TrafficSummary trafficSummary(const std::optional<ConnectionStatistics>& sample, bool failed) {
    if (sample && sample->sent && sample->received) {
        const auto sent = formatByteCount(sample->sent->bytes);
        const auto received = formatByteCount(sample->received->bytes);
        // The visible text separates its halves with an ideographic space (U+3000). The
        // accessibility label is a localized phrase that takes the sent amount first, then the
        // received one.
        return {"↑ " + sent + "\u3000↓ " + received, localizedFormat("statistics.sent.received", {sent, received})};
    }
    if (failed) return {localized("connection.retrying"), std::nullopt};
    if (!sample) return {localized("statistics.measuring"), std::nullopt};
    return {localized("status.unavailable"), std::nullopt};
}

// Uses the same two keys as the chip that statusChips shows without a sample; change them together
// to keep both places in step.
std::string pathPlaceholder(bool failed) {
    return localized(failed ? "statistics.refreshing" : "connection.path.checking");
}

// Each direction is judged by its own counter, and a missing counter is skipped like one with
// another scope.
std::optional<std::string> payloadNote(const std::optional<ConnectionStatistics>& sample) {
    if (!sample) return std::nullopt;
    using Scope = ConnectionStatistics::Counter::Scope;
    std::vector<std::string> directions;
    if (sample->sent && sample->sent->scope == Scope::applicationPayload)
        directions.push_back(localized("action.send"));
    if (sample->received && sample->received->scope == Scope::applicationPayload)
        directions.push_back(localized("connection.receive"));
    if (directions.empty()) return std::nullopt;
    // The directions are joined first, so one localized sentence with a single argument serves one
    // direction as well as two.
    return localizedFormat("statistics.data.channel.explanation", {conjunctionList(directions)});
}

// Goes from a field skeleton to the locale's pattern to the formatted text. A failure in any step
// yields an empty string.
std::string connectionStartedText(Date startedAt) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::getDefault();
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    icu::UnicodeString pattern;
    // The skeleton names fields, not their order: short month, day, hour and two-digit minutes,
    // where "j" picks the locale's own 12 or 24 hour style. Year and seconds are left out because
    // they are not asked for.
    if (U_SUCCESS(status)) pattern = generator->getBestPattern(icu::UnicodeString("MMMdjmm"), status);
    std::unique_ptr<icu::SimpleDateFormat> format;
    if (U_SUCCESS(status)) format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    // The constructor reports through status as well, so a non-null format alone would not prove
    // it usable.
    if (U_FAILURE(status) || !format) return {};
    // ICU expects a date as a double holding milliseconds since 1970, so startedAt has to count
    // from that same epoch.
    const double milliseconds = std::chrono::duration<double, std::milli>(startedAt.time_since_epoch()).count();
    icu::UnicodeString formatted;
    format->format(milliseconds, formatted);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

// The path comes from routeKindText, so a local network sample reads "direct" here while its chip
// names the LAN. A known path without a measured time still shows, followed by "— ms".
std::string latencyLabelText(const std::optional<ConnectionStatistics>& sample, bool includePath) {
    std::string latency = "— ms";
    if (sample && sample->roundTripTimeSeconds) latency = formatLatency(*sample->roundTripTimeSeconds);
    std::optional<std::string> path;
    if (includePath && sample) path = routeKindText(*sample);
    return path ? *path + " · " + latency : latency;
}

// Visits the variant and fills only the fields its case supplies; the rest keep their defaults. A
// label and knownAddress are set together, so a missing label marks an unknown address.
EndpointLines endpointLines(const Display& endpoint, const std::optional<Candidate>& candidate,
                            const std::string& listTitle) {
    EndpointLines lines;
    // The candidate's port is a substitute, used for the estimated case and the unknown ones. It
    // is empty without a candidate or without a port.
    const auto candidatePort = [&]() -> std::optional<std::string> {
        if (candidate && candidate->port)
            return localizedFormat("network.connection.port", {portText(*candidate->port)});
        return std::nullopt;
    };
    // Leaves label and knownAddress at their defaults, which is what marks the address as unknown.
    const auto unknown = [&] {
        lines.address = localized("network.connection.ip.unknown");
        lines.portLine = candidatePort();
    };
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // No port line here, even when the candidate has a port.
            if constexpr (std::is_same_v<T, Display::Endpoint>) {
                lines.label = localized("network.connection.ip");
                lines.address = value.text;
                lines.knownAddress = true;
            } else if constexpr (std::is_same_v<T, Display::PeerSelected>) {
                lines.label = localized("network.peer.local.ip");
                lines.address = value.text;
                lines.knownAddress = true;
                // The port comes from the observation itself, never from the candidate: with 7100
                // observed and 6000 in the candidate, the line shows 7100.
                if (value.port) lines.portLine = localizedFormat("network.peer.observed.port", {portText(*value.port)});
            } else if constexpr (std::is_same_v<T, Display::PeerObserved>) {
                lines.label = localized("network.local.ip.observed");
                lines.address = value.text;
                lines.knownAddress = true;
                if (value.port)
                    lines.portLine = localizedFormat("network.local.connection.port", {portText(*value.port)});
            } else if constexpr (std::is_same_v<T, Display::Estimated>) {
                lines.label = localized("network.route.estimated.source.ip");
                lines.address = value.text;
                lines.knownAddress = true;
                lines.portLine = candidatePort();
                lines.listTitle = listTitle;
                lines.list = value.addresses;
            } else if constexpr (std::is_same_v<T, Display::Addresses>) {
                unknown();
                lines.listTitle = listTitle;
                lines.list = value.list;
            } else if constexpr (std::is_same_v<T, Display::Signaled>) {
                unknown();
                // Signaled candidates carry their own title; the caller's listTitle is ignored in
                // this case.
                lines.listTitle = localized("network.exchanged.candidates");
                lines.list = value.list;
            } else {
                // Takes whatever alternative is not named above, so one newly added to the variant
                // would compile and show as unknown.
                unknown();
            }
        },
        endpoint.value);
    return lines;
}

std::optional<std::string> localDisplayAddress(const ConnectionStatistics& sample) {
    if (!sample.bothDirectUDP()) return std::nullopt;
    // An unknown route takes the local address too, as only the external route selects the public
    // one.
    return sample.diagramRoute() == ConnectionStatistics::DiagramRoute::external ? sample.observedPublicAddress()
                                                                                 : sample.localAddress();
}

DiagramAddresses diagramAddresses(const std::optional<ConnectionStatistics>& sample) {
    // The check covers the peer's address: localDisplayAddress guards only this side, and without
    // it a peer address could appear alone.
    if (!sample || !sample->bothDirectUDP()) return {};
    return {localDisplayAddress(*sample), sample->remoteDisplayAddress()};
}

// An empty optional never equals a value, so no route falls through to the end together with the
// routes that have no local form.
std::optional<session::LocalDirectRoute> localRouteFor(const std::optional<settings::ConnectionRoute>& route) {
    if (route == settings::ConnectionRoute::hotspot) return session::LocalDirectRoute::hotspot;
    if (route == settings::ConnectionRoute::lan) return session::LocalDirectRoute::sameNetwork;
    return std::nullopt;
}

// An unlisted fingerprint is treated exactly like a missing one and falls through to the later
// rules.
std::string registeredPeerSymbol(const std::optional<std::string>& peerKeyFingerprint,
                                 const std::vector<directory::PersonalDevice>& personalDevices, bool isConnectingToPeer,
                                 const std::optional<settings::ConnectionRoute>& route) {
    if (peerKeyFingerprint) {
        for (const auto& device : personalDevices) {
            if (device.id != *peerKeyFingerprint) continue;
            // The device's kind settles it whatever the route: a listed device that is not a phone
            // gets the desktop symbol even over a hotspot.
            return device.kind == directory::PersonalDeviceKind::phone ? "iphone" : "desktopcomputer";
        }
    }
    // Checked before the route, so an outgoing connection over a hotspot shows the desktop symbol.
    if (isConnectingToPeer) return "desktopcomputer";
    if (route == settings::ConnectionRoute::hotspot) return "iphone";
    return "rectangle.connected.to.line.below";
}

std::string registeredDirection(bool isConnectingToPeer) {
    return localized(isConnectingToPeer ? "connection.direction.outgoing" : "connection.direction.incoming");
}

std::string guestPeerSymbol(bool isHost) { return isHost ? "rectangle.connected.to.line.below" : "desktopcomputer"; }

// The flag runs opposite to the one in registeredDirection: true means incoming here and outgoing
// there.
std::string guestDirection(bool isHost) {
    return localized(isHost ? "connection.direction.incoming" : "connection.direction.outgoing");
}

// The manual flag overrides the method, and a method other than code counts as QR.
guest::GuestExchangeMethod guestExchangeMethod(bool isManualGuest, keyexchange::KeyRegistrationMethod method) {
    if (isManualGuest) return guest::GuestExchangeMethod::manual;
    return method == keyexchange::KeyRegistrationMethod::code ? guest::GuestExchangeMethod::code
                                                              : guest::GuestExchangeMethod::qr;
}

std::string guestConnectionKind(guest::GuestExchangeMethod method) {
    return localizedFormat("guest.named.detail", {guest::title(method)});
}

// Both strings are built on the first call, whichever is asked for, and then stay fixed: a later
// change of language does not reach them. The returned reference stays valid between calls.
const std::string& guestSignalingText(bool isManualGuest) {
    static const std::string plaintext =
        localizedFormat("exchange.security.plaintext.offer", {localized("connection.encryption.suite")});
    static const std::string encrypted =
        localizedFormat("exchange.security.encrypted.offer", {localized("connection.encryption.suite")});
    return isManualGuest ? plaintext : encrypted;
}

// Only presence counts: a live name that is present but empty still wins over the given one.
std::string displayedPeerName(const std::optional<std::string>& live, const std::optional<std::string>& given) {
    if (live) return *live;
    if (given) return *given;
    return localized("device.remote.title");
}

}  // namespace vexa::dashboard
