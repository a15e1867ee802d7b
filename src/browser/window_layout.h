#pragma once
// The rules the remote browser window's bars follow, apart from their widgets: the swipe that switches
// tabs, the address field's frame, the tab strip's widths and drag order, the menu's rows, and the texts
// a tab and its address show. Pure functions, main thread for the tracker.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "browser/address.h"

namespace vexa::browser {

// +1 (next tab) for a leftward move, -1 for a rightward one: at least 36 across and more than 1.4 times
// the vertical distance; none otherwise.
std::optional<int> swipeStep(double x, double y);

// Adds up one two-finger scroll gesture over the address. A gesture counts only when it begins over the
// address with no sheet up; momentum after the fingers lift never counts.
class BrowserSwipeTracker {
public:
    void begin(bool inside, bool sheetAttached);
    // The deltas as delivered, as content scrolling: the fingers moved the other way.
    void scroll(double dx, double dy);
    void cancel() { translation_.reset(); }
    // The step of the gesture that ends, if it was a swipe.
    std::optional<int> end();
    bool tracking() const { return translation_.has_value(); }

private:
    std::optional<std::pair<double, double>> translation_;
};

struct AddressFieldFrame {
    double width = 0;
    double centerX = 0;
};
// In a toolbar `width` wide: centred when there is room, never nearer than 74 to the leading edge or 46
// to the trailing one, at most 510.
AddressFieldFrame addressFieldFrame(double width);

inline constexpr double minimumTabWidth = 126, maximumTabWidth = 214;
double tabWidth(double stripWidth, std::size_t count);

// Where a dragged tab goes when the pointer is at (x, y) in the strip: the insertion offset counted
// before the move; none once the pointer is more than 12 above or below the strip.
std::optional<std::ptrdiff_t> dragInsertion(std::size_t count, double tabWidth, double stripHeight, double x, double y);
// The tab ids as the strip shows them while `source` is dragged to (x, y).
std::vector<Uuid> dragDisplayOrder(const std::vector<Uuid>& tabs, const Uuid& source, double tabWidth,
                                   double stripHeight, double x, double y);
// The floating copy's centre: follows the pointer where it was grabbed, never leaving the strip.
double dragPreviewCenterX(double x, double grabOffset, double tabWidth, std::size_t count, double spacing);

// The window menu. There is no share service for an address here (a host's loopback address opened on
// this computer would reach its own), so no Share row; the height counts the rows shown.
enum class BrowserMenuRow { bookmarks, find, copyAddress, ports, settings, divider, back };
struct BrowserMenuContent {
    std::vector<BrowserMenuRow> rows;
    double height = 0;
    bool operator==(const BrowserMenuContent&) const = default;
};
inline constexpr double menuRowHeight = 44;
BrowserMenuContent browserMenuContent(const std::optional<std::string>& url, bool hasPageOrigin);

// A tab's title in the strip: its title, even an empty one; else its address's host; else none (the
// new-tab text).
std::optional<std::string> tabDisplayTitle(const std::optional<std::string>& title,
                                           const std::optional<std::string>& displayedAddress);
// The key of the security line above an address; none for an unconfirmed page or no display form.
std::optional<std::string> securityLineKey(const std::optional<BrowserAddress::Display>& display);
// The address button's help: the security line's text and the address, or empty without an address.
std::string addressSummary(const std::optional<std::string>& displayedAddress, bool securePage);

}  // namespace vexa::browser
