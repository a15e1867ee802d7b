#pragma once
// The picture of a direct connection (same network or hotspot) without GTK: the set-up stage as a line
// and a token moving along it, the node colours, the route's title and the accessibility texts.
#include <optional>
#include <string>

#include "session/session_types.h"

namespace vexa::dashboard {

using ConnectionStage = session::ConnectionProgress::Stage;

// One pass of a moving token takes this long.
inline constexpr double hotspotTokenPeriod = 1.55;
// The frame drawn once when the diagram does not move.
inline constexpr double hotspotRestingTime = 0.8;
inline constexpr double hotspotTokenSide = 28;

// The three columns: this Mac, the link, the peer. A node is a third of the width within its minimum and
// maximum, never squeezing the link below what it needs (a node then gives way down to its minimum); the
// link takes the rest. The whole row is at most 620 wide.
inline constexpr int hotspotNodeMinimumWidth = 54;
inline constexpr int hotspotNodeIdealWidth = 94;
inline constexpr int hotspotNodeMaximumWidth = 112;
inline constexpr int hotspotRowMaximumWidth = 620;
struct HotspotColumns {
    int node = 0;  // each of the two
    int link = 0;
    bool operator==(const HotspotColumns&) const = default;
};
HotspotColumns hotspotColumns(int width, int linkMinimum);

struct HotspotFrame {
    std::string tokenSymbol;
    double position = 0.5;   // 0 at this Mac, 1 at the peer
    bool solidLine = false;  // connected: solid green; otherwise dashed
};
HotspotFrame hotspotFrame(ConnectionStage stage, double elapsedSeconds);
// Only the three moving stages animate, and never with reduced motion.
bool hotspotAnimates(ConnectionStage stage, bool reduceMotion);
// The token's centre on a link `width` wide.
double hotspotTokenCentre(double position, double width);

// Palette names of a node's glyph: active once connected, muted before.
struct GlyphColours {
    const char* tint;
    const char* fill;
    const char* border;
};
GlyphColours hotspotGlyphColours(ConnectionStage stage);

std::string directRouteTitle(session::LocalDirectRoute route);
std::string hotspotDiagramIdentifier(session::LocalDirectRoute route);
// "This Mac and <peer>" in the locale's words.
std::string hotspotAccessibilityLabel(const std::string& peerName);
// The route's title, then the addresses present, one per line.
std::string hotspotAccessibilityValue(session::LocalDirectRoute route, const std::optional<std::string>& localAddress,
                                      const std::optional<std::string>& peerAddress);

}  // namespace vexa::dashboard
