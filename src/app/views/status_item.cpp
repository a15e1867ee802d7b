/*
 * Puts the application's status item on its bus connection and keeps the icon and tool tip in step
 * with the connection state. makeBusStatusItem() gives an item without a button when there is no
 * bus or when building the real one throws, so its callers get a usable object in either case.
 * makeBusStatusIcon() accepts only the real item and refers to it without owning it, so the icon
 * must go first. Connection reports and look changes both end in update(), which renders the mark
 * at each size and hands the pixels to the item.
 */
#include "app/views/status_item.h"

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtk/gtk.h>

#include <cmath>

#include "app/views/mark.h"
#include "app/views/status_menu.h"
#include "base/app_identity.h"
#include "base/strings.h"
#include "guest/bundle_identity.h"

namespace vexa::app::views {

using platform::statusitem::IconPixmap;
using platform::statusitem::StatusNotifierItem;

namespace {

// Hosts pick the size nearest their panel's; the mark is drawn for 18 points at one and two pixels each.
constexpr int kIconSides[] = {18, 36};

// The item used when nothing can be shown. makeBusStatusIcon() returns null for it, so callers
// must check the icon they get.
class NoButtonItem final : public StatusItem {
public:
    bool hasButton() const override { return false; }
    std::optional<ScreenRect> visibleButtonFrame() const override { return std::nullopt; }
};

// Owns the menu and the notifier item, and is itself the observer that the notifier item reports
// activation to.
class BusStatusItem final : public StatusItem, public platform::statusitem::StatusNotifierItemObserver {
public:
    // The notifier item is initialised last, following the declaration order below, because it
    // receives this object as its observer and statusItemActivated() needs `application_` to be
    // set.
    BusStatusItem(GDBusConnection* bus, GApplication* application, std::weak_ptr<VEXAAppDelegate> delegate,
                  std::shared_ptr<UserDefaults> preferences, bool hasLid)
        : application_(G_APPLICATION(g_object_ref(application))),
          menu_(bus, G_ACTION_GROUP(application), delegateConnections(std::move(delegate)), std::move(preferences),
                hasLid),
          item_(bus, appearance(), *this) {}
    ~BusStatusItem() override { g_object_unref(application_); }

    // The host draws the item; where it sits on screen is not told over the bus.
    bool hasButton() const override { return true; }
    std::optional<ScreenRect> visibleButtonFrame() const override { return std::nullopt; }

    void statusItemActivated() override { g_application_activate(application_); }
    StatusNotifierItem& item() { return item_; }

private:
    // Static because it runs while the object is still being built. It describes the idle look for
    // a light panel; the icon's first update() then sends the look that really applies.
    static StatusNotifierItem::Appearance appearance() {
        StatusNotifierItem::Appearance a;
        a.id = bundleIdentifier();
        a.title = guest::appDisplayName();
        a.toolTip = statusToolTip(false);
        for (int side : kIconSides) a.icon.push_back(statusIconPixmap(side, false, false));
        return a;
    }

    GApplication* application_;
    StatusMenu menu_;
    StatusNotifierItem item_;
};

class BusStatusIcon final : public StatusIcon {
public:
    // Both functions may be empty: without `isDark` the panel counts as light, and without
    // `observeLook` only setConnected() leads to a redraw. The handler captures this object, so it
    // must stay at one address, which the deleted copy operations ensure.
    BusStatusIcon(BusStatusItem& item, std::function<bool()> isDark,
                  const std::function<Subscription(std::function<void()>)>& observeLook)
        : item_(item), isDark_(std::move(isDark)) {
        if (observeLook) lookObservation_ = observeLook([this] { update(); });
        update();
    }
    BusStatusIcon(const BusStatusIcon&) = delete;
    BusStatusIcon& operator=(const BusStatusIcon&) = delete;
    void setConnected(bool connected) override {
        connected_ = connected;
        update();
    }
    bool connected() const override { return connected_; }

private:
    struct Look {
        bool connected = false;
        bool dark = false;
        bool operator==(const Look&) const = default;
    };
    // Redraws only a changed look.
    void update() {
        const Look look{connected_, isDark_ && isDark_()};
        // An empty `shown_` equals no look, so the first call always draws.
        if (shown_ == look) return;
        shown_ = look;
        std::vector<IconPixmap> icon;
        for (int side : kIconSides) icon.push_back(statusIconPixmap(side, look.connected, look.dark));
        item_.item().setIcon(std::move(icon));
        // Sent with each redraw, even when only the panel's darkness changed and the text is the
        // same as before.
        item_.item().setToolTip(statusToolTip(look.connected));
    }

    // Not owned: the item must outlive this icon.
    BusStatusItem& item_;
    std::function<bool()> isDark_;
    Subscription lookObservation_;
    std::optional<Look> shown_;
    bool connected_ = false;
};

}  // namespace

std::shared_ptr<StatusItem> makeBusStatusItem(GApplication* application, std::weak_ptr<VEXAAppDelegate> delegate,
                                              std::shared_ptr<UserDefaults> preferences, bool hasLid) {
    // The application must be registered by now, as GIO provides its bus connection only from then
    // on. A null application is treated like a missing bus.
    GDBusConnection* bus = application ? g_application_get_dbus_connection(application) : nullptr;
    if (!bus) {
        g_message("no session bus: the application runs without a status item");
        return std::make_shared<NoButtonItem>();
    }
    try {
        return std::make_shared<BusStatusItem>(bus, application, std::move(delegate), std::move(preferences), hasLid);
    } catch (const std::exception& error) {
        g_message("the application runs without a status item: %s", error.what());
        return std::make_shared<NoButtonItem>();
    }
}

std::shared_ptr<StatusIcon> makeBusStatusIcon(StatusItem& item, std::function<bool()> isDark,
                                              std::function<Subscription(std::function<void()>)> observeLook) {
    auto* bus = dynamic_cast<BusStatusItem*>(&item);
    if (!bus) return nullptr;
    return std::make_shared<BusStatusIcon>(*bus, std::move(isDark), observeLook);
}

IconPixmap statusIconPixmap(int side, bool connected, bool dark) {
    auto surface = Cairo::ImageSurface::create(Cairo::Surface::Format::ARGB32, side, side);
    {
        // The context lives only in this block, so drawing is over before the pixels are read.
        auto cr = Cairo::Context::create(surface);
        // Everything below is in points of an 18-point square; a side of 36 gives a scale of 2.
        const double scale = side / 18.0;
        cr->scale(scale, scale);
        // Hosts show the pixels as they are: the idle mark takes the panel's likely text colour.
        ui::RGBA color = dark ? ui::RGBA{255, 255, 255, 1} : ui::RGBA{0, 0, 0, 1};
        if (connected) color = dark ? ui::RGBA{0x72, 0xEC, 0x7A, 1} : ui::RGBA{0x0D, 0x71, 0x37, 1};
        drawVexaMark(cr, ScreenRect{0, 0, 18, 18}, color);
        if (connected) {
            // A clear ring around the status dot in the lower right corner.
            cr->set_operator(Cairo::Context::Operator::CLEAR);
            // Both circles share the centre 15.75 (12.5 + 3.25 and 13.5 + 2.25). Their radii of
            // 3.25 and 2.25 leave a ring one point wide. The larger circle reaches 19 and is cut
            // off at the right and bottom edges.
            cr->arc(12.5 + 6.5 / 2, 12.5 + 6.5 / 2, 6.5 / 2, 0, 2 * M_PI);
            cr->fill();
            // Without going back to OVER, the dot would be erased as well instead of painted.
            cr->set_operator(Cairo::Context::Operator::OVER);
            cr->set_source_rgba(color.red / 255.0, color.green / 255.0, color.blue / 255.0, 1);
            cr->arc(13.5 + 4.5 / 2, 13.5 + 4.5 / 2, 4.5 / 2, 0, 2 * M_PI);
            cr->fill();
        }
    }
    // Cairo requires a flush before the surface's memory is read directly.
    surface->flush();
    IconPixmap pixmap{side, side, {}};
    pixmap.argb.reserve(std::size_t(side) * side * 4);
    const unsigned char* data = surface->get_data();
    const int stride = surface->get_stride();
    for (int y = 0; y < side; ++y) {
        // Rows are found by the stride, which cairo chooses, and not by assuming `side` * 4 bytes.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < side; ++x) {
            // Cairo keeps premultiplied native-order words; the protocol wants straight ARGB bytes.
            const std::uint32_t p = row[x];
            const unsigned a = p >> 24;
            // Divides the alpha out again, rounding to nearest: with a = 128 and c = 64, (64 * 255
            // + 64) / 128 = 128. Full transparency is answered first, since it would divide by
            // zero, and the result is capped to fit a byte.
            auto straight = [a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
            // Pushed byte by byte as A, R, G, B, so the result doesn't depend on the machine's
            // byte order.
            pixmap.argb.push_back(std::uint8_t(a));
            pixmap.argb.push_back(std::uint8_t(straight((p >> 16) & 0xff)));
            pixmap.argb.push_back(std::uint8_t(straight((p >> 8) & 0xff)));
            pixmap.argb.push_back(std::uint8_t(straight(p & 0xff)));
        }
    }
    return pixmap;
}

std::string statusToolTip(bool connected) {
    const std::string name = guest::appDisplayName();
    return connected ? name + " \u2014 " + localized("connection.active") : name;
}

}  // namespace vexa::app::views
