#pragma once
// The set-up and route drawings without GTK: the progress card's stage tables and texts, the signal
// map's positions, its wires and the packet travelling along them, and the connected route diagram's
// geometry and accessibility texts. Points are GTK logical pixels, origin top left, y downwards.
#include <optional>
#include <string>
#include <vector>

#include "dashboard/hotspot_diagram.h"
#include "session/session_types.h"
#include "transport/connection_statistics.h"

namespace vexa::dashboard {

using session::ConnectionProgress;
using session::LocalDirectRoute;
using session::OutgoingSignalingMethod;

// --- the progress card's texts ------------------------------------------------------------------------

std::string stageTitle(ConnectionStage stage);
std::string stageSymbol(ConnectionStage stage);
// 0 to 4: which of the five dots is the wide one.
int stageStepIndex(ConnectionStage stage);
std::string methodText(const OutgoingSignalingMethod& method);
std::string serviceLabel(const OutgoingSignalingMethod& method);
std::optional<std::string> fallbackLine(const ConnectionProgress& progress);
std::string stageHint(const ConnectionProgress& progress);
std::string progressAccessibilityLabel(const std::string& peerName);
// The fallback line (when there is one), the stage's title and its hint, one a line.
std::string progressAccessibilityValue(const ConnectionProgress& progress);

// --- the signal map -------------------------------------------------------------------------------------

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// 160 high with a STUN server, 130 without.
double signalMapHeight(bool usesSTUN);

struct SignalMap {
    Point local, peer, stun, service;
    double nameWidth = 0;
    static SignalMap layout(double width, double height, bool usesSTUN);
};

enum class Wire { localToSTUN, peerToSTUN, localToService, peerToService, direct };
inline constexpr Wire allWires[] = {Wire::localToSTUN, Wire::peerToSTUN, Wire::localToService, Wire::peerToService,
                                    Wire::direct};

// A straight line when both controls are none; otherwise one cubic curve.
struct WirePath {
    Point start, end;
    std::optional<Point> control1, control2;
};
WirePath wirePath(Wire wire, const SignalMap& map);

enum class WireStyle { idle, active, opening, answer, waiting };
struct WireLook {
    const char* colour;  // a palette name
    double width;
    bool dashed;
};
WireLook wireLook(WireStyle style);
// None: the wire is not drawn in this stage.
std::optional<WireStyle> wireStyle(Wire wire, ConnectionStage stage, bool usesSTUN);

// The wires' timeline stands still in these cases; the packet then rests at 0.8 s.
bool signalWiresPaused(ConnectionStage stage, bool usesSTUN, bool reduceMotion);
inline constexpr double signalPacketPeriod = 1.55;
inline constexpr double signalRestingTime = 0.8;

enum class PacketKind { dot, document };
struct Packet {
    Wire wire;
    double fraction;  // along the wire from its node end
    PacketKind kind;
    bool operator==(const Packet&) const = default;
};
std::optional<Packet> packetPosition(ConnectionStage stage, bool usesSTUN, double elapsedSeconds);
const char* packetColour(ConnectionStage stage);

// The chips over the wires: active in the stages they take part in.
bool stunChipActive(ConnectionStage stage);
bool serviceChipActive(ConnectionStage stage);

// --- the connected route diagram ---------------------------------------------------------------------------

struct RouteDiagramGeometry {
    double width = 0, height = 0;
    double x0 = 0, peerX = 0, span = 0, rowY = 0;
    bool internet = false;
    bool solidLine = false;
    std::vector<double> routerXs;  // the two routers of an internet path
    double addressFrameWidth = 0;  // above the routers
    double nameFrameWidth = 0;
};
// `width` is the offered width; the diagram takes at most 620 of it.
RouteDiagramGeometry routeDiagramGeometry(double width, const std::optional<transport::ConnectionStatistics>& stats);
std::string routeDiagramTitle(const std::optional<transport::ConnectionStatistics>& stats);
std::string routeDiagramAccessibilityLabel(const std::string& localName, const std::string& peerName);
std::string routeDiagramAccessibilityValue(const std::string& localName, const std::string& peerName,
                                           const std::optional<transport::ConnectionStatistics>& stats);

}  // namespace vexa::dashboard
