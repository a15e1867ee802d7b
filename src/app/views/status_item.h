#pragma once
// The application's status item on the session bus: a StatusNotifierItem with the status-bar menu,
// and its icon, the brand mark in its idle or connected look with a tool tip to match. Without a tray
// host the item waits on the bus for one; without a bus there is no item and the application runs on.
#include <gio/gio.h>

#include <functional>
#include <memory>

#include "app/app_environment.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "platform/statusitem/status_notifier_item.h"

namespace vexa::app {
class VEXAAppDelegate;
}

namespace vexa::app::views {

// `application` runs the menu's window entries and is activated by the item's primary action.
std::shared_ptr<StatusItem> makeBusStatusItem(GApplication* application, std::weak_ptr<VEXAAppDelegate> delegate,
                                              std::shared_ptr<UserDefaults> preferences, bool hasLid);
// The icon of an item made by makeBusStatusItem (none for any other), in the look of the panel it sits on:
// `isDark` is asked at each redraw, and `observeLook` calls its handler whenever that look may have changed.
std::shared_ptr<StatusIcon> makeBusStatusIcon(StatusItem& item, std::function<bool()> isDark,
                                              std::function<Subscription(std::function<void()>)> observeLook);

// The mark at `side` pixels in one look, as the item's protocol carries it.
platform::statusitem::IconPixmap statusIconPixmap(int side, bool connected, bool dark);
// The application's name, with " — " and "connection.active" while connected.
std::string statusToolTip(bool connected);

}  // namespace vexa::app::views
