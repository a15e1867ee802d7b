/*
 * Turns plain numbers and strings into what a browser window's bars show: frames, tab positions,
 * menu rows and texts. The one piece of state is the running sum of a swipe, which begin opens,
 * scroll adds to and end hands to swipeStep. The drag order builds on the insertion offset, and
 * the address summary on the security line's key. Input that yields no result gives nullopt, an
 * empty string or the unchanged order.
 */
#include "browser/window_layout.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "browser/bookmarks.h"

namespace vexa::browser {

std::optional<int> swipeStep(double x, double y) {
    const double across = std::fabs(x);
    // The negated comparison also turns NaN away, since any comparison with NaN is false.
    if (across < 36 || !(across > 1.4 * std::fabs(y))) return std::nullopt;
    return x < 0 ? 1 : -1;
}

void BrowserSwipeTracker::begin(bool inside, bool sheetAttached) {
    if (inside && !sheetAttached) translation_.emplace(0, 0);
    else translation_.reset();
}

void BrowserSwipeTracker::scroll(double dx, double dy) {
    if (!translation_) return;
    translation_->first -= dx;
    translation_->second -= dy;
}

std::optional<int> BrowserSwipeTracker::end() {
    if (!translation_) return std::nullopt;
    // Copied out before the reset, so x and y stay valid; after it, late scrolls and a second end
    // find no gesture.
    const auto [x, y] = *translation_;
    translation_.reset();
    return swipeStep(x, y);
}

AddressFieldFrame addressFieldFrame(double width) {
    const double field = std::max(0.0, std::min(width - 74 - 46, 510.0));
    // At 300 wide the field is 180, and 90 + 74 = 164 beats the middle, 150; its right edge is
    // then 254, exactly 46 from the end.
    return {field, std::max(width / 2, field / 2 + 74)};
}

double tabWidth(double stripWidth, std::size_t count) {
    // An empty strip counts as one tab, which avoids dividing by zero.
    const double share = stripWidth / double(std::max<std::size_t>(count, 1));
    return std::min(std::max(share, minimumTabWidth), maximumTabWidth);
}

std::optional<std::ptrdiff_t> dragInsertion(std::size_t count, double w, double height, double x, double y) {
    // Must come before the division and the clamp: w has to be positive, and a count of 0 would
    // give std::clamp an upper bound of -1, below its lower one.
    if (count < 1 || !(w > 0) || y < -12 || y > height + 12) return std::nullopt;
    auto k = std::ptrdiff_t(std::floor(x / w));
    k = std::clamp<std::ptrdiff_t>(k, 0, std::ptrdiff_t(count) - 1);
    // Past the middle of slot k the tab goes after it, so the offset runs from 0 to count
    // inclusive.
    return x > w * (double(k) + 0.5) ? k + 1 : k;
}

std::vector<Uuid> dragDisplayOrder(const std::vector<Uuid>& tabs, const Uuid& source, double w, double height,
                                   double x, double y) {
    auto found = std::find(tabs.begin(), tabs.end(), source);
    auto d = dragInsertion(tabs.size(), w, height, x, y);
    if (found == tabs.end() || !d) return tabs;
    const auto i = found - tabs.begin();
    std::vector<Uuid> order = tabs;
    order.erase(order.begin() + i);
    // Erasing the source shifts later slots left by one. Dragging index 0 of three to offset 3
    // inserts at 2, the end; offsets i and i + 1 both keep the order.
    const auto at = *d > i ? *d - 1 : *d;
    order.insert(order.begin() + at, source);
    return order;
}

double dragPreviewCenterX(double x, double grabOffset, double w, std::size_t count, double spacing) {
    // Half a tab is kept free at either end before half the spacing comes off.
    const double upper = double(count) * w - w / 2;
    return std::min(std::max(x - grabOffset, w / 2), upper) - spacing / 2;
}

// Four rows are added unconditionally, so the unsigned rows.size() - 4 cannot wrap.
BrowserMenuContent browserMenuContent(const std::optional<std::string>& url, bool hasPageOrigin) {
    using Row = BrowserMenuRow;
    BrowserMenuContent content;
    const bool shareable = url && BrowserAddress::isWebURL(*url);
    content.rows.push_back(Row::bookmarks);
    if (shareable) {
        content.rows.push_back(Row::find);
        content.rows.push_back(Row::copyAddress);
    }
    if (hasPageOrigin) content.rows.push_back(Row::ports);
    content.rows.push_back(Row::settings);
    content.rows.push_back(Row::divider);
    content.rows.push_back(Row::back);
    // Bookmarks, settings, divider and back take 194; each further row 44.
    content.height = 194 + menuRowHeight * double(content.rows.size() - 4);
    return content;
}

std::optional<std::string> tabDisplayTitle(const std::optional<std::string>& title,
                                           const std::optional<std::string>& displayedAddress) {
    if (title) return title;
    if (displayedAddress) {
        auto host = BrowserBookmarks::hostOf(*displayedAddress);
        // An empty host falls through to none, whereas an empty title was already returned as it
        // is.
        if (!host.empty()) return host;
    }
    return std::nullopt;
}

std::optional<std::string> securityLineKey(const std::optional<BrowserAddress::Display>& display) {
    if (!display) return std::nullopt;
    using Connection = BrowserAddress::Display::Connection;
    switch (display->connection) {
        case Connection::secure:
            return "browser.address.secure";
        case Connection::unconfirmed:
            return std::nullopt;
        case Connection::notSecure:
            return "browser.address.not.secure";
        case Connection::local:
            return "browser.address.local";
    }
    return std::nullopt;
}

std::string addressSummary(const std::optional<std::string>& displayedAddress, bool securePage) {
    if (!displayedAddress) return {};
    auto line = securityLineKey(BrowserAddress::display(*displayedAddress, securePage));
    // Without a security line the address stands alone, with no leading newline.
    return line ? localized(*line) + "\n" + *displayedAddress : *displayedAddress;
}

}  // namespace vexa::browser
