#pragma once
// What the status sections and the details page say about one connection, without GTK: the route's
// words, the status chips, the traffic summary, the address blocks, the keys' short form, and the rules
// that pick the peer's symbol, direction and method from the session or guest model.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "directory/personal_device.h"
#include "guest/outgoing_guests.h"
#include "session/session_types.h"
#include "settings/connection_routes.h"
#include "transport/connection_statistics.h"

namespace vexa::dashboard {

using transport::ConnectionStatistics;

// The items joined as the locale joins a list with "and".
std::string conjunctionList(const std::vector<std::string>& items);

// The path in words when the diagram cannot place it: relayed, direct or direct across the internet,
// with " · TCP" (or the shared protocol) when both ends name the same one; none for other candidates.
std::optional<std::string> routeKindText(const ConnectionStatistics& sample);
// "host", "srflx" and "prflx" in words; any other type as it is.
std::string candidateTypeName(const std::string& candidateType);
// The first 8 characters, "…", the last 4, whatever the length.
std::string shortFingerprint(const std::string& fingerprint);
// "UDP · Local network address": the candidate's protocol and type, those present.
std::string candidateSubtitle(const std::optional<ConnectionStatistics::Candidate>& candidate);

struct StatusChip {
    std::string text;
    bool highlighted = false;
    bool operator==(const StatusChip&) const = default;
};
// The header's chips before the elapsed time: path, protocol, latency.
std::vector<StatusChip> statusChips(const std::optional<ConnectionStatistics>& sample, bool failed);

// "↑ 1.2 MB　↓ 3.4 MB" with its accessibility label, or the placeholder while there are no figures.
struct TrafficSummary {
    std::string text;
    std::optional<std::string> accessibilityLabel;  // present with the figures
};
TrafficSummary trafficSummary(const std::optional<ConnectionStatistics>& sample, bool failed);
// The single path row of the network card before a sample.
std::string pathPlaceholder(bool failed);
// Under the traffic grid: which directions count only the data channel's payload; none when neither.
std::optional<std::string> payloadNote(const std::optional<ConnectionStatistics>& sample);
// Abbreviated month, day, hour and minute in the locale's order.
std::string connectionStartedText(Date startedAt);
// The latency label: the path (when asked for and known), then the latency or "— ms".
std::string latencyLabelText(const std::optional<ConnectionStatistics>& sample, bool includePath);

// One side's address block in the network card.
struct EndpointLines {
    std::optional<std::string> label;  // none: the address is unknown
    std::string address;               // the address, or the "unknown" text
    bool knownAddress = false;
    std::optional<std::string> portLine;
    // The address list under the block: its title and its addresses.
    std::optional<std::string> listTitle;
    std::vector<std::string> list;
};
EndpointLines endpointLines(const ConnectionStatistics::EndpointDisplay& endpoint,
                            const std::optional<ConnectionStatistics::Candidate>& candidate,
                            const std::string& listTitle);

// This side's address in the drawings: none unless both candidates are direct UDP; the public address
// on an internet path, the local one otherwise.
std::optional<std::string> localDisplayAddress(const ConnectionStatistics& sample);
// The two addresses of a direct-route drawing, both none unless both candidates are direct UDP.
struct DiagramAddresses {
    std::optional<std::string> local, peer;
};
DiagramAddresses diagramAddresses(const std::optional<ConnectionStatistics>& sample);

// --- who the peer is ---------------------------------------------------------------------------------

std::optional<session::LocalDirectRoute> localRouteFor(const std::optional<settings::ConnectionRoute>& route);
// A listed personal device decides first, then the side that opened the connection, then the route.
std::string registeredPeerSymbol(const std::optional<std::string>& peerKeyFingerprint,
                                 const std::vector<directory::PersonalDevice>& personalDevices, bool isConnectingToPeer,
                                 const std::optional<settings::ConnectionRoute>& route);
std::string registeredDirection(bool isConnectingToPeer);
std::string guestPeerSymbol(bool isHost);
std::string guestDirection(bool isHost);
guest::GuestExchangeMethod guestExchangeMethod(bool isManualGuest, keyexchange::KeyRegistrationMethod method);
// "guest.named.detail" with the method's title.
std::string guestConnectionKind(guest::GuestExchangeMethod method);
// How a guest's offer was protected; made once per process.
const std::string& guestSignalingText(bool isManualGuest);
// `peerName`, else the model's display name, else "device.remote.title".
std::string displayedPeerName(const std::optional<std::string>& live, const std::optional<std::string>& given);

}  // namespace vexa::dashboard
