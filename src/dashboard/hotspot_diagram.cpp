#include "dashboard/hotspot_diagram.h"

#include <unicode/listformatter.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/strings.h"

namespace vexa::dashboard {

HotspotFrame hotspotFrame(ConnectionStage stage, double elapsedSeconds) {
    const double cycles = std::max(elapsedSeconds, 0.0) / hotspotTokenPeriod;
    const double whole = std::floor(cycles);
    const double frac = cycles - whole;
    switch (stage) {
        case ConnectionStage::discovering:
            return {"magnifyingglass", 0.5, false};
        case ConnectionStage::preparing:
        case ConnectionStage::gathering:
            return {"network", 0.5, false};
        case ConnectionStage::sendingOffer:
            return {"doc.text", frac, false};
        case ConnectionStage::waitingForAnswer:
            return {"ellipsis", 0.5, false};
        case ConnectionStage::receivedAnswer:
            return {"doc.text", 1 - frac, false};
        case ConnectionStage::connecting:
            // Back and forth: out on even passes, back on odd ones.
            return {"lock", std::fmod(whole, 2) == 0 ? frac : 1 - frac, false};
        case ConnectionStage::connected:
            return {"lock.fill", 0.5, true};
    }
    return {"network", 0.5, false};
}

bool hotspotAnimates(ConnectionStage stage, bool reduceMotion) {
    if (reduceMotion) return false;
    return stage == ConnectionStage::sendingOffer || stage == ConnectionStage::receivedAnswer ||
           stage == ConnectionStage::connecting;
}

HotspotColumns hotspotColumns(int width, int linkMinimum) {
    const int row = std::clamp(width, 0, hotspotRowMaximumWidth);
    int node = std::clamp(row / 3, hotspotNodeMinimumWidth, hotspotNodeMaximumWidth);
    node = std::max(hotspotNodeMinimumWidth, std::min(node, (row - linkMinimum) / 2));
    return {node, std::max(row - 2 * node, 0)};
}

double hotspotTokenCentre(double position, double width) {
    return position * std::max(width - hotspotTokenSide, 0.0) + hotspotTokenSide / 2;
}

GlyphColours hotspotGlyphColours(ConnectionStage stage) {
    if (stage == ConnectionStage::connected) return {"vexa_accent_text", "vexa_accent_soft_fill", "vexa_accent_border"};
    return {"vexa_secondary_text", "vexa_raised_surface", "vexa_hairline"};
}

std::string directRouteTitle(session::LocalDirectRoute route) {
    return localized(route == session::LocalDirectRoute::sameNetwork ? "connection.lan.title"
                                                                     : "connection.hotspot.title");
}

std::string hotspotDiagramIdentifier(session::LocalDirectRoute route) {
    return route == session::LocalDirectRoute::sameNetwork ? "connection.lan.diagram" : "connection.hotspot.diagram";
}

std::string hotspotAccessibilityLabel(const std::string& peerName) {
    const std::string local = localized("device.this.mac");
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::ListFormatter> formatter(
        icu::ListFormatter::createInstance(icu::Locale::getDefault(), ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_WIDE, status));
    if (U_FAILURE(status) || !formatter) return local + ", " + peerName;
    const icu::UnicodeString items[] = {icu::UnicodeString::fromUTF8(local), icu::UnicodeString::fromUTF8(peerName)};
    icu::UnicodeString joined;
    formatter->format(items, 2, joined, status);
    if (U_FAILURE(status)) return local + ", " + peerName;
    std::string text;
    joined.toUTF8String(text);
    return text;
}

std::string hotspotAccessibilityValue(session::LocalDirectRoute route, const std::optional<std::string>& localAddress,
                                      const std::optional<std::string>& peerAddress) {
    std::string value = directRouteTitle(route);
    for (const auto* address : {&localAddress, &peerAddress})
        if (*address) value += "\n" + **address;
    return value;
}

}  // namespace vexa::dashboard
