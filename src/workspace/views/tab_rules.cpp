/*
 * Works out the numbers, orders and texts that the tab strip and the sidebar show, apart from the
 * widgets that draw them. The functions keep no state between calls: sizes, tab data and flags
 * come in as arguments and a plain value goes back, so they need no order of calls. The geometry
 * clamps its results to usable ranges, and the texts come from the string catalogue or are joined
 * from titles, names and numbers. Several text functions give a visible form and a spoken one,
 * which differ where the visible form leaves something out.
 */
#include "workspace/views/tab_rules.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "terminal/local_terminal_session.h"

namespace vexa::workspace::views {

namespace {

// The catalogue's text with the arguments, or `fallback` when the catalogue lacks the key.
std::string localizedOr(const std::string& key, const std::vector<std::string>& arguments, std::string fallback) {
    // A lookup that returns the key itself counts as missing, so a catalogue text identical to its
    // key would also give the fallback.
    if (localized(key) == key) return fallback;
    return localizedFormat(key, arguments);
}

constexpr const char* kMiddleDot = " \u00B7 ";

}  // namespace

TabStripWidth tabStripWidth(double regionWidth, double buttonWidth, int count) {
    TabStripWidth out;
    // Floored at zero, so a region too narrow for the button, the drag area and both gaps gives no
    // negative widths.
    out.available = std::max(0.0, regionWidth - buttonWidth - kDragRegionMinimum - 2 * kBarSpacing);
    if (count <= 0) return out;
    out.tabWidth = std::min(std::max(out.available / count, kMinimumTabWidth), kMaximumTabWidth);
    // Once the tabs are at their minimum width they can need more than is available; the strip is
    // then capped and narrower than its tabs together, which is when it has to scroll.
    out.stripWidth = std::min(out.tabWidth * count, out.available);
    return out;
}

double sidebarSlotHeight(double height, int count) {
    // A height of 336 with 5 rows gives 300 / 5 = 60; 10 rows would give 30, raised to 50, and 2
    // rows 150, cut to 78. A count of zero is treated as one, which avoids dividing by zero.
    const double slot = std::floor((height - 36) / std::max(count, 1));
    return std::min(std::max(slot, 50.0), 78.0);
}

double insertionMarkerOffset(int index, double slot, double visibleStart, double extent) {
    // The mark is 3 points thick and centred on the boundary: index 2, slot 100 and visible start
    // 50 give 150, so it begins at 148.5. The clamps keep it whole at both ends, so boundary 0 of
    // an unscrolled strip gives 0 and not -1.5.
    const double p = index * slot - visibleStart;
    return std::max(std::min(p - 1.5, extent - 3), 0.0);
}

std::vector<Uuid> previewOrder(const std::vector<Uuid>& order, const Uuid& source,
                               std::optional<TabDropPosition> drop) {
    if (!drop) return order;
    auto found = std::find(order.begin(), order.end(), source);
    if (found == order.end()) return order;
    const auto i = std::size_t(found - order.begin());
    // A boundary in the order as it stands, with the source still in it. Boundaries i and i + 1
    // are the source's own edges, so dropping there changes nothing.
    const auto t = std::size_t(drop->index + (drop->after ? 1 : 0));
    if (t == i || t == i + 1 || t > order.size()) return order;
    std::vector<Uuid> out;
    // Runs one past the last tab so that a drop at the very end is still inserted. With A, B, C,
    // source A and a drop after index 1, i is 0 and t is 2: A is skipped, B copied, A inserted,
    // then C, giving B, A, C.
    for (std::size_t k = 0; k <= order.size(); ++k) {
        if (k == t) out.push_back(source);
        if (k < order.size() && k != i) out.push_back(order[k]);
    }
    return out;
}

double reorderSlideProgress(double elapsed) {
    const double t = elapsed / kReorderSlideSeconds;
    // Written as a negation so that NaN also ends here.
    if (!(t > 0)) return 0;
    if (t >= 1) return 1;
    // The Bézier curve through (0, 0), (0, 0), (0.58, 1), (1, 1): find the parameter whose x is t, then its y.
    auto at = [](double a, double b, double u) { return 3 * (1 - u) * (1 - u) * u * a + 3 * (1 - u) * u * u * b + u * u * u; };
    // Bisection works because x only grows with u; 40 halvings leave an error far below anything
    // visible. Halfway through the time, the slide has covered about 0.68 of its way.
    double low = 0, high = 1, u = t;
    for (int i = 0; i < 40; ++i) {
        u = (low + high) / 2;
        (at(0, 0.58, u) < t ? low : high) = u;
    }
    return at(0, 1, u);
}

double scrollToReveal(double offset, double start, double length, double viewLength, double contentLength) {
    double out = offset;
    // Moves no further than needed: a tab at 500 to 600 in a 400-wide view at offset 0 scrolls to
    // 200, while one already in view leaves the offset alone. The final clamp gives 0 when the
    // content is shorter than the view.
    if (start < out) out = start;
    else if (start + length > out + viewLength) out = start + length - viewLength;
    return std::max(0.0, std::min(out, std::max(0.0, contentLength - viewLength)));
}

std::string toolKindTitle(MacPeerToolTab::Kind kind) {
    switch (kind) {
        case MacPeerToolTab::Kind::screen:
            return localized("screen.sharing.title");
        case MacPeerToolTab::Kind::browser:
            return localized("browser.title");
        case MacPeerToolTab::Kind::files:
            return localized("files.sharing.title");
    }
    return {};
}

std::string toolKindOpenTitle(MacPeerToolTab::Kind kind) {
    switch (kind) {
        case MacPeerToolTab::Kind::screen:
            return localized("screen.sharing.open");
        case MacPeerToolTab::Kind::browser:
            return localized("browser.open.action");
        case MacPeerToolTab::Kind::files:
            return localized("files.sharing.open");
    }
    return {};
}

std::string toolKindSymbol(MacPeerToolTab::Kind kind) {
    switch (kind) {
        case MacPeerToolTab::Kind::screen:
            return "display";
        case MacPeerToolTab::Kind::browser:
            return "globe";
        case MacPeerToolTab::Kind::files:
            return "folder";
    }
    return {};
}

std::string localTitleText(int number, const std::string& program, const std::optional<std::string>& sidebarTitle,
                           bool detailed) {
    if (detailed) return sidebarTitle ? *sidebarTitle : program;
    return std::to_string(number) + "  " + program;
}

TitleText remoteTitleText(const RemoteTab& tab, const std::optional<std::string>& remoteTitle, bool detailed) {
    // A given remote title wins over the shell's own, and the peer's name is the last resort. For
    // title "logs" on peer "studio", a detailed shell tab shows both names, while the compact one
    // shows "logs" and speaks "logs, studio".
    std::string text = remoteTitle ? *remoteTitle : tab.shell ? tab.shell->title : tab.peer.name;
    if (detailed && tab.shell) text += kMiddleDot + tab.peer.name;
    const std::string spoken = tab.shell && !detailed ? text + ", " + tab.peer.name : text;
    return {text, spoken};
}

TitleText toolTitleText(MacPeerToolTab::Kind kind, const std::string& peerName, bool detailed) {
    const std::string title = toolKindTitle(kind);
    return {detailed ? title + kMiddleDot + peerName : peerName, title + ", " + peerName};
}

double bellRoom(bool detailed, bool hasTrustRegistry, bool active, bool reserveBell, bool notificationsEnabled) {
    return !detailed && hasTrustRegistry && active && (reserveBell || notificationsEnabled) ? kBellRoom : 0;
}

std::string tabHelpText(const std::string& base, int position) {
    // Only positions 1 to 9 have a shortcut to mention.
    if (position > 9) return base;
    const std::string n = std::to_string(position);
    return localizedOr("terminal.tab.position.shortcut", {base, n, n}, base + n + n);
}

std::string tabHelpBase(const TerminalWorkspace::Tab& tab) {
    if (auto* local = tab.localSession()) return local->directory().string();
    if (auto* remote = tab.remoteTab()) return remote->peer.name;
    if (auto* tool = tab.toolTab()) return toolKindTitle(tool->kind) + ", " + tool->peer.name;
    return {};
}

std::string tabCloseLabel(const TerminalWorkspace::Tab& tab, const std::optional<std::string>& remoteTitle) {
    if (auto* local = tab.localSession())
        return localizedFormat("terminal.tab.close.number", {std::to_string(local->number())});
    if (auto* remote = tab.remoteTab())
        return localizedFormat("terminal.tab.close.named", {remoteTitle ? *remoteTitle : remote->peer.name});
    if (auto* tool = tab.toolTab())
        return localizedFormat("terminal.tab.close.named", {toolKindTitle(tool->kind) + ", " + tool->peer.name});
    return {};
}

NewTabButtonState newTabButtonState(bool hasDestinations, bool hasShellCapacity) {
    // Destinations are tested first, so the limit text appears only when there are neither
    // destinations nor room for another shell.
    if (hasDestinations) return {localized("workspace.tab.choose"), true, true};
    if (hasShellCapacity) return {localized("terminal.tab.open.on.mac"), true, false};
    const std::string limit = std::to_string(kFamilyShellPlaces);
    return {localizedOr("terminal.tab.limit", {limit}, limit), false, false};
}

std::string destinationLabel(const std::string& argument) {
    return localizedOr("terminal.tab.destination.label", {argument}, argument);
}

RemoteDestinationRow remoteDestinationRow(std::optional<int> number, const std::string& peerName) {
    RemoteDestinationRow row;
    row.number = number;
    row.label = destinationLabel(peerName);
    row.spoken = number ? std::to_string(*number) + " " + row.label : row.label;
    // Without a number the identifier ends in "R", so rows lacking one share it.
    row.identifier = "terminal.workspace.new.R" + (number ? std::to_string(*number) : std::string());
    return row;
}

std::string toolDestinationText(MacPeerToolTab::Kind kind, const std::string& peerName) {
    return toolKindOpenTitle(kind) + kMiddleDot + peerName;
}

std::optional<double> destinationScrollHeight(int count, int visibleRows, double rowSpacing) {
    if (visibleRows >= count) return std::nullopt;
    // Three visible rows of five take three row heights and two gaps; no height is returned when
    // every row fits. Expects at least one visible row.
    return visibleRows * kDestinationRowHeight + (visibleRows - 1) * rowSpacing;
}

DragRegionPress dragRegionPress(int clickCount, bool control, bool fullscreen) {
    // The order decides overlaps: a double click with control held opens the menu, and a plain
    // double click zooms even in fullscreen. A third click is no longer a zoom and falls through
    // to the checks below.
    if (control) return DragRegionPress::contextMenu;
    if (clickCount == 2) return DragRegionPress::zoom;
    if (fullscreen) return DragRegionPress::none;
    return DragRegionPress::track;
}

}  // namespace vexa::workspace::views
