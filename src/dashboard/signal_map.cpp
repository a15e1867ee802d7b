/*
 * Turns a connection's progress and statistics into what the dashboard shows: texts, symbol names,
 * positions, wire styles and a moving packet, keeping no state between calls. For the signal map,
 * layout comes first, since wirePath reads its nodes and chips; wireStyle then decides whether a
 * wire is drawn, and packetPosition names a wire and a fraction along it. Texts, wires, chips and
 * packet each read the stage on their own, so a new stage has to be considered in each of them.
 * The route diagram works from optional statistics instead and treats missing ones like an unknown
 * route.
 */
#include "dashboard/signal_map.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "dashboard/connection_texts.h"
#include "dashboard/palette.h"

namespace vexa::dashboard {

namespace {
using Stage = ConnectionStage;
using Kind = OutgoingSignalingMethod::Kind;
using DiagramRoute = transport::ConnectionStatistics::DiagramRoute;

// Not passed through localized(), so it reads the same in each language.
const char* cloudName = "Cloud";

// Backs both methodText and serviceLabel, which differ only in the key used for push.
std::string perMethod(const OutgoingSignalingMethod& method, const char* pushKey) {
    switch (method.kind) {
        case Kind::push:
            return localized(pushKey);
        case Kind::cloud:
            return cloudName;
        case Kind::local:
            // A local method without a route is titled as the same network, which agrees with
            // stageHint, where an empty route counts as lan.
            return directRouteTitle(method.localRoute.value_or(LocalDirectRoute::sameNetwork));
    }
    return cloudName;
}
}  // namespace

// Discovering shares preparing's title; the symbol and the hint tell the two apart.
std::string stageTitle(Stage stage) {
    switch (stage) {
        case Stage::discovering:
        case Stage::preparing:
            return localized("connection.stage.preparing");
        case Stage::gathering:
            return localized("connection.stage.gathering");
        case Stage::sendingOffer:
            return localized("connection.stage.sending.offer");
        case Stage::waitingForAnswer:
            return localized("exchange.peer.response.waiting");
        case Stage::receivedAnswer:
            return localized("connection.stage.answer.received");
        case Stage::connecting:
            return localized("connection.stage.connecting");
        case Stage::connected:
            return localized("connection.stage.connected");
    }
    return {};
}

std::string stageSymbol(Stage stage) {
    switch (stage) {
        case Stage::discovering:
            return "magnifyingglass";
        case Stage::preparing:
        case Stage::gathering:
            return "scope";
        case Stage::sendingOffer:
            return "doc.text";
        case Stage::waitingForAnswer:
            return "ellipsis";
        case Stage::receivedAnswer:
            return "arrowshape.turn.up.left";
        case Stage::connecting:
            return "lock";
        case Stage::connected:
            return "checkmark";
    }
    return "scope";
}

// Eight stages fold onto five steps: the first three stay on 0 and the last two on 4, so the step
// does not move when connecting becomes connected.
int stageStepIndex(Stage stage) {
    switch (stage) {
        case Stage::discovering:
        case Stage::preparing:
        case Stage::gathering:
            return 0;
        case Stage::sendingOffer:
            return 1;
        case Stage::waitingForAnswer:
            return 2;
        case Stage::receivedAnswer:
            return 3;
        case Stage::connecting:
        case Stage::connected:
            return 4;
    }
    return 0;
}

std::string methodText(const OutgoingSignalingMethod& method) {
    return perMethod(method, "connection.method.push.sentence");
}

std::string serviceLabel(const OutgoingSignalingMethod& method) {
    return perMethod(method, "connection.service.push.short");
}

// The format takes the abandoned direct route first and the method now in use second; swapping
// them would reverse the meaning.
std::optional<std::string> fallbackLine(const ConnectionProgress& progress) {
    if (!progress.fallbackFrom) return std::nullopt;
    return localizedFormat("connection.direct.fallback",
                           {directRouteTitle(*progress.fallbackFrom), methodText(progress.method)});
}

std::string stageHint(const ConnectionProgress& progress) {
    const auto& method = progress.method;
    const bool local = method.kind == Kind::local;
    // An empty localRoute compares unequal to hotspot, so such a method falls under lan below.
    const bool hotspot = local && method.localRoute == LocalDirectRoute::hotspot;
    const bool lan = local && !hotspot;
    switch (progress.stage) {
        case Stage::discovering:
            // Only lan is tested, so push and cloud get the hotspot text too.
            return localized(lan ? "connection.lan.searching" : "connection.hotspot.searching");
        case Stage::preparing:
            return localizedFormat("connection.progress.method.hint", {methodText(method)});
        case Stage::gathering:
            if (hotspot) return localized("connection.hotspot.address");
            if (lan) return localized("connection.lan.address");
            // STUN matters only here, after both local cases have returned: a local method shows
            // its address text even with usesSTUN set.
            return localized(progress.usesSTUN ? "connection.progress.stun.hint"
                                               : "connection.progress.gathering.hint");
        case Stage::sendingOffer:
            if (local) return localized("connection.hotspot.sending");
            if (method.kind == Kind::push) return localized("connection.progress.sending.push.hint");
            return localizedFormat("connection.progress.sending.candidates.hint", {cloudName});
        case Stage::waitingForAnswer:
            if (hotspot) return localized("connection.hotspot.waiting");
            if (lan) return localized("connection.lan.waiting");
            return localized(method.kind == Kind::push ? "connection.progress.push.accepted.hint"
                                                       : "connection.progress.cloud.saved.hint");
        case Stage::receivedAnswer:
            return localized("connection.progress.candidates.received.hint");
        case Stage::connecting:
            return localized("connection.progress.encryption.hint");
        case Stage::connected:
            return localized("connection.progress.encrypted.hint");
    }
    return {};
}

std::string progressAccessibilityLabel(const std::string& peerName) {
    return localizedFormat("connection.progress.device.title", {peerName});
}

std::string progressAccessibilityValue(const ConnectionProgress& progress) {
    std::string value;
    // Without a fallback the value stays empty, so the title becomes the first line with no blank
    // line before it.
    if (auto line = fallbackLine(progress)) value = *line + "\n";
    return value + stageTitle(progress.stage) + "\n" + stageHint(progress);
}

// Pass the same flag here and to layout, whose row position is a share of this height.
double signalMapHeight(bool usesSTUN) { return usesSTUN ? 160 : 130; }

SignalMap SignalMap::layout(double w, double h, bool usesSTUN) {
    // Nodes sit 14% in from each side, within limits: width 400 gives 56, width 100 is held at 34
    // and width 2000 at 76.
    const double localX = std::clamp(0.14 * w, 34.0, 76.0);
    // With STUN the row moves to about the middle, 0.49 * 160 = 78.4, leaving room for a chip
    // above as well as below; without it, 0.35 * 130 = 45.5.
    const double rowY = usesSTUN ? 0.49 * h : 0.35 * h;
    SignalMap map;
    map.local = {localX, rowY};
    map.peer = {w - localX, rowY};
    // Set even without STUN; it is wireStyle that keeps the STUN wires from being drawn.
    map.stun = {w / 2, 22};
    map.service = {w / 2, h - 22};
    map.nameWidth = 1.75 * localX;
    return map;
}

WirePath wirePath(Wire wire, const SignalMap& map) {
    const bool fromPeer = wire == Wire::peerToSTUN || wire == Wire::peerToService;
    WirePath path;
    // Wires start 20 inwards from the node's centre. Both cases use local.y, which works because
    // layout puts the two nodes on one row.
    path.start = fromPeer ? Point{map.peer.x - 20, map.local.y} : Point{map.local.x + 20, map.local.y};
    if (wire == Wire::direct) {
        path.end = {map.peer.x - 20, map.peer.y};
        return path;
    }
    const Point chip = (wire == Wire::localToSTUN || wire == Wire::peerToSTUN) ? map.stun : map.service;
    // The end lies 38 from the chip's centre, on the side facing the wire's own node.
    path.end = {chip.x + (fromPeer ? 38 : -38), chip.y};
    const double dx = path.end.x - path.start.x;
    // dx is negative for peer wires, so the same factors mirror the curve. Each control keeps the
    // height of its end, which makes the wire leave and arrive level: from 76 to 162, dx is 86 and
    // the controls lie at 113.84 and 139.64.
    path.control1 = Point{path.start.x + 0.44 * dx, path.start.y};
    path.control2 = Point{path.end.x - 0.26 * dx, path.end.y};
    return path;
}

WireLook wireLook(WireStyle style) {
    switch (style) {
        case WireStyle::idle:
            return {palette::strongBorder, 1, false};
        case WireStyle::active:
            return {palette::connectedGreen, 1.8, false};
        case WireStyle::opening:
            return {palette::connectedGreen, 1.8, true};
        case WireStyle::answer:
            return {palette::teal, 1.8, false};
        case WireStyle::waiting:
            return {palette::mutedText, 1, true};
    }
    return {palette::strongBorder, 1, false};
}

std::optional<WireStyle> wireStyle(Wire wire, Stage stage, bool usesSTUN) {
    // Comes before the stage is looked at, so without STUN these two wires are absent in all
    // stages.
    if ((wire == Wire::localToSTUN || wire == Wire::peerToSTUN) && !usesSTUN) return std::nullopt;
    if (wire == Wire::direct) {
        if (stage == Stage::connecting) return WireStyle::opening;
        if (stage == Stage::connected) return WireStyle::active;
        return std::nullopt;
    }
    switch (stage) {
        case Stage::gathering:
            return wire == Wire::localToSTUN ? WireStyle::active : WireStyle::idle;
        case Stage::sendingOffer:
            return wire == Wire::localToService ? WireStyle::active : WireStyle::idle;
        case Stage::waitingForAnswer:
            if (wire == Wire::localToService) return WireStyle::active;
            if (wire == Wire::localToSTUN) return WireStyle::idle;
            // Only the two peer wires get this far; they are dashed while the answer is
            // outstanding.
            return WireStyle::waiting;
        case Stage::receivedAnswer:
            return wire == Wire::localToService ? WireStyle::answer : WireStyle::idle;
        default:
            // Takes discovering, preparing, connecting and connected. A stage added later would
            // land here without a compiler warning.
            return WireStyle::idle;
    }
}

bool signalWiresPaused(Stage stage, bool usesSTUN, bool reduceMotion) {
    // Gathering without STUN has no packet to move, as packetPosition returns none for it.
    return reduceMotion || stage == Stage::preparing || (stage == Stage::gathering && !usesSTUN);
}

std::optional<Packet> packetPosition(Stage stage, bool usesSTUN, double t) {
    // Written as a negation so that NaN becomes 0 as well as negative times; the cast below needs
    // a finite value.
    if (!(t > 0)) t = 0;
    const double x = t / signalPacketPeriod;
    // The cast drops the fraction, which equals rounding down only because t is not negative. At
    // 2.35 s, x is 1.516, so n is 1 and f is 0.516.
    const auto n = static_cast<long long>(x);
    const double f = x - static_cast<double>(n);
    // Runs out on even cycles and back on odd ones, so the packet turns round instead of jumping:
    // f = 0.516 in cycle 1 gives 0.484.
    const double alternating = n % 2 == 0 ? f : 1 - f;
    switch (stage) {
        case Stage::discovering:
        case Stage::preparing:
            return std::nullopt;
        case Stage::gathering:
            if (!usesSTUN) return std::nullopt;
            return Packet{Wire::localToSTUN, alternating, PacketKind::dot};
        case Stage::sendingOffer:
            return Packet{Wire::localToService, f, PacketKind::document};
        case Stage::waitingForAnswer:
            if (!usesSTUN) return Packet{Wire::peerToService, 1 - f, PacketKind::document};
            // One round takes four cycles: a document comes to the peer, a dot goes out to STUN
            // and returns, and a document leaves for the service.
            switch (n % 4) {
                case 0:
                    return Packet{Wire::peerToService, 1 - f, PacketKind::document};
                case 1:
                    return Packet{Wire::peerToSTUN, f, PacketKind::dot};
                case 2:
                    return Packet{Wire::peerToSTUN, 1 - f, PacketKind::dot};
                default:
                    return Packet{Wire::peerToService, f, PacketKind::document};
            }
        case Stage::receivedAnswer:
            // Fractions count from the node, so 1 - f moves the document from the service to the
            // local node.
            return Packet{Wire::localToService, 1 - f, PacketKind::document};
        case Stage::connecting:
        case Stage::connected:
            return Packet{Wire::direct, alternating, PacketKind::dot};
    }
    return std::nullopt;
}

// Waiting and answer packets take the colours that wireLook gives the waiting and answer wires.
const char* packetColour(Stage stage) {
    if (stage == Stage::waitingForAnswer) return palette::mutedText;
    if (stage == Stage::receivedAnswer) return palette::teal;
    return palette::activeTint;
}

bool stunChipActive(Stage stage) { return stage == Stage::gathering; }

bool serviceChipActive(Stage stage) {
    return stage == Stage::sendingOffer || stage == Stage::waitingForAnswer || stage == Stage::receivedAnswer;
}

RouteDiagramGeometry routeDiagramGeometry(double offered, const std::optional<transport::ConnectionStatistics>& stats) {
    RouteDiagramGeometry g;
    const double w = std::min(offered, 620.0);
    const auto route = stats ? stats->diagramRoute() : DiagramRoute::unknown;
    g.width = w;
    g.height = (stats && route != DiagramRoute::unknown) ? 99 : 80;
    // 13% of the width, held at 65 from width 500 upwards.
    g.x0 = std::min(0.13 * w, 65.0);
    g.peerX = w - g.x0;
    g.span = g.peerX - g.x0;
    g.internet = stats && route == DiagramRoute::external;
    g.solidLine = stats && route != DiagramRoute::unknown;
    // The row sits 15 lower on an internet path, which has address frames above its routers.
    g.rowY = g.internet ? 38 : 23;
    // The routers mirror each other about the middle: with x0 = 52 and span = 296 they lie at
    // 131.92 and 268.08.
    if (g.internet) g.routerXs = {g.x0 + 0.27 * g.span, g.x0 + 0.73 * g.span};
    g.addressFrameWidth = 0.43 * g.span;
    // Stays at least 1 even when the offered width is 0.
    g.nameFrameWidth = std::max(2 * g.x0, 1.0);
    return g;
}

std::string routeDiagramTitle(const std::optional<transport::ConnectionStatistics>& stats) {
    if (!stats) return localized("connection.path.checking");
    switch (stats->diagramRoute()) {
        case DiagramRoute::localNetwork:
            return localized("connection.route.lan");
        case DiagramRoute::external:
            return localized("connection.route.internet");
        // Leaves the switch for the same text as missing statistics.
        case DiagramRoute::unknown:
            break;
    }
    return localized("connection.path.checking");
}

std::string routeDiagramAccessibilityLabel(const std::string& localName, const std::string& peerName) {
    return conjunctionList({localName, peerName});
}

std::string routeDiagramAccessibilityValue(const std::string& localName, const std::string& peerName,
                                           const std::optional<transport::ConnectionStatistics>& stats) {
    std::string value = routeDiagramTitle(stats);
    if (stats) {
        // A side whose address is not available is left out completely, name included.
        if (auto local = localDisplayAddress(*stats)) value += "\n" + localName + " " + *local;
        if (auto remote = stats->remoteDisplayAddress()) value += "\n" + peerName + " " + *remote;
    }
    return value;
}

}  // namespace vexa::dashboard
