#pragma once
// The browser access of one paired device in its receiver permissions: off or enabled, in a permission
// picker named "receive.browser" whose title "browser.title" is its accessible label only (the
// permissions show it under that label already), leading-aligned. Its tooltip and accessible
// description are the hint of the level it shows.
//
// It keeps no copy of the level: it reads it through `read`, writes a pick through `write`, and shows
// it again whenever `follow` reports a change. Main thread only.
#include <functional>
#include <optional>

#include "base/signal.h"
#include "settings/views/permission_picker.h"

namespace vexa::settings::views {

class MacBrowserPermissionControl : public MacPermissionPicker {
public:
    struct Level {
        // None: never set, which counts as off.
        std::function<std::optional<bool>()> read;
        std::function<void(bool enabled)> write;
        // Calls its argument after every change of the level, for as long as the subscription lives.
        std::function<Subscription(std::function<void()>)> follow;
    };
    explicit MacBrowserPermissionControl(Level level);

    void refresh();

private:
    Level level_;
    Subscription changes_;
};

}  // namespace vexa::settings::views
