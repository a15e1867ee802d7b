#pragma once
// The rules the workspace bar and its tabs are drawn by, without a display: the tab width rule, the
// titles, tooltips and close labels of a tab, the new-tab button's state and the rows of the new-tab
// destinations. Texts are already localized; those built from names are shown as built.
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "terminal/program_status.h"
#include "workspace/tab_geometry.h"
#include "workspace/terminal_workspace.h"

namespace vexa::workspace::views {

// Sizes in points.
constexpr double kBarHeight = 32;
constexpr double kBarLeadingInset = 78;
constexpr double kBarTrailingInset = 10;
constexpr double kBarSpacing = 4;
constexpr double kBarButtonWidth = 30;
constexpr double kDragRegionMinimum = 24;
constexpr double kMinimumTabWidth = 108;
constexpr double kMaximumTabWidth = 184;
constexpr double kBellRoom = 22;
constexpr int kDestinationRowsShown = 6;
constexpr double kDestinationRowSpacing = 3;
constexpr double kDestinationRowHeight = 36;

// --- the tab strip --------------------------------------------------------------------------------------

// The width of each tab and of the strip in a tab region `regionWidth` wide; the strip scrolls when
// `tabWidth` x count exceeds `stripWidth`.
struct TabStripWidth {
    double tabWidth = 0;
    double stripWidth = 0;
    double available = 0;
    bool operator==(const TabStripWidth&) const = default;
};
TabStripWidth tabStripWidth(double regionWidth, double buttonWidth, int count);

// The height of each row of the vertical list `height` high.
double sidebarSlotHeight(double height, int count);

// Where the marker of an incoming tab sits along the strip: slot `index` of `slot` points, the visible
// part starting at `visibleStart`, the strip `extent` long.
double insertionMarkerOffset(int index, double slot, double visibleStart, double extent);

// The order shown while the tab `source` is dragged to `drop` (none: the model order).
std::vector<Uuid> previewOrder(const std::vector<Uuid>& order, const Uuid& source, std::optional<TabDropPosition> drop);

// How far a tab sliding to its new place in the live reorder has gone after `elapsed` seconds: 0 to 1
// over 0.14 s, eased out (the timing curve 0, 0, 0.58, 1).
inline constexpr double kReorderSlideSeconds = 0.14;
double reorderSlideProgress(double elapsed);

// The horizontal scroll offset that brings [start, start + length) into a view `viewLength` long with
// the least movement from `offset`, within a content `contentLength` long.
double scrollToReveal(double offset, double start, double length, double viewLength, double contentLength);

// --- tab titles --------------------------------------------------------------------------------------------

// A text as shown and as spoken.
struct TitleText {
    std::string text;
    std::string spoken;
    bool operator==(const TitleText&) const = default;
};

// The localized title and open title of a tool kind, and its symbol.
std::string toolKindTitle(MacPeerToolTab::Kind kind);
std::string toolKindOpenTitle(MacPeerToolTab::Kind kind);
std::string toolKindSymbol(MacPeerToolTab::Kind kind);

// A local shell: the number, two blanks and the program (undetailed), or the sidebar title when set and
// else the program (detailed).
std::string localTitleText(int number, const std::string& program, const std::optional<std::string>& sidebarTitle,
                           bool detailed);
TitleText remoteTitleText(const RemoteTab& tab, const std::optional<std::string>& remoteTitle, bool detailed);
TitleText toolTitleText(MacPeerToolTab::Kind kind, const std::string& peerName, bool detailed);

// Room kept for the bell beside a local shell's title: where the bell would show over it.
double bellRoom(bool detailed, bool hasTrustRegistry, bool active, bool reserveBell, bool notificationsEnabled);

// The tooltip of a strip tab at its 1-based `position`, from its base text.
std::string tabHelpText(const std::string& base, int position);
// The base of that tooltip: the start folder of a shell, the peer of a remote tab, kind and peer of a tool.
std::string tabHelpBase(const TerminalWorkspace::Tab& tab);
// The spoken label of a tab's close button.
std::string tabCloseLabel(const TerminalWorkspace::Tab& tab, const std::optional<std::string>& remoteTitle);

// --- the new-tab button and its destinations -----------------------------------------------------------

struct NewTabButtonState {
    std::string tooltip;
    bool enabled = true;
    // A click shows the destinations instead of opening a shell.
    bool showsDestinations = false;
    bool operator==(const NewTabButtonState&) const = default;
};
NewTabButtonState newTabButtonState(bool hasDestinations, bool hasShellCapacity);

// The text of a destination row: "terminal.tab.destination.label" with the argument.
std::string destinationLabel(const std::string& argument);

struct RemoteDestinationRow {
    std::optional<int> number;
    std::string label;
    std::string spoken;
    std::string identifier;
    bool operator==(const RemoteDestinationRow&) const = default;
};
RemoteDestinationRow remoteDestinationRow(std::optional<int> number, const std::string& peerName);
// The tool row's text: open title, " · ", peer.
std::string toolDestinationText(MacPeerToolTab::Kind kind, const std::string& peerName);
// The height of the scrolled rows, none when `count` rows show without scrolling.
std::optional<double> destinationScrollHeight(int count, int visibleRows, double rowSpacing);

// --- the title-bar drag region ---------------------------------------------------------------------------

enum class DragRegionPress { none, contextMenu, zoom, track };
DragRegionPress dragRegionPress(int clickCount, bool control, bool fullscreen);

}  // namespace vexa::workspace::views
