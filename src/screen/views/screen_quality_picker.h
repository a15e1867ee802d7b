#pragma once
// The stored screen-quality choices on screen: the quality asked for as a viewer or the limit sent as a
// host (in full for settings pages; compact, a button with a popover, for the viewer's bar), the lowest
// frame rate the viewer asks for, and a settings section with both directions. Every picker follows the
// store, so a change made by one shows in all. Main thread only.
#include <gtkmm.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "screen/screen_quality_preferences.h"

namespace vexa::screen::views {

class ScreenStreamModel;

// A slider from 0.5 to 30 fps in half steps. A drag stores once, when it ends; a keyboard or
// accessibility step stores at once.
class ScreenMinimumFrameRatePicker : public Gtk::Box {
public:
    explicit ScreenMinimumFrameRatePicker(std::shared_ptr<UserDefaults> defaults);
    ~ScreenMinimumFrameRatePicker() override;

    Gtk::Scale& slider() { return slider_; }
    Gtk::Label& valueLabel() { return value_; }
    double shownFPS() const;
    bool isDragging() const { return draft_.has_value(); }

private:
    void show(double fps);
    void beginDrag();
    void endDrag();

    std::shared_ptr<UserDefaults> defaults_;
    std::optional<double> draft_;
    double dragStart_ = 0;
    bool pressed_ = false;
    bool updating_ = false;
    Gtk::Label value_;
    Gtk::Scale slider_{Gtk::Orientation::HORIZONTAL};
    Subscription stored_;
};

class ScreenQualityPicker : public Gtk::Box {
public:
    using Direction = screen::ScreenQualityPreferences::Direction;
    // `screen`: the compact form reports the size of the images it receives.
    ScreenQualityPicker(std::shared_ptr<UserDefaults> defaults, Direction direction, bool compact,
                        std::shared_ptr<ScreenStreamModel> screen = {});
    ~ScreenQualityPicker() override;

    // The compact form's button and popover; null in the full form.
    Gtk::MenuButton* button() { return button_; }
    Gtk::Popover* popover() { return popover_; }
    // The full form's limit line; the compact form's received-size line (hidden while no size is known).
    Gtk::Label& caption() { return caption_; }
    ScreenMinimumFrameRatePicker* frameRatePicker() { return rate_; }
    std::optional<std::pair<int, int>> receivedSize() const { return receivedSize_; }

private:
    Gtk::Widget& qualityMenu();
    void refresh();
    void showReceived(const Glib::RefPtr<Gdk::Texture>& image);

    std::shared_ptr<UserDefaults> defaults_;
    Direction direction_;
    bool compact_;
    bool updating_ = false;
    std::vector<std::pair<protocol::GuestVideoQuality, Gtk::CheckButton*>> options_;
    Gtk::MenuButton* button_ = nullptr;
    Gtk::Popover* popover_ = nullptr;
    Gtk::Separator* divider_ = nullptr;
    ScreenMinimumFrameRatePicker* rate_ = nullptr;
    Gtk::Label caption_;
    std::optional<std::pair<int, int>> receivedSize_;
    std::vector<Subscription> subscriptions_;
};

// The settings section: the receive picker and the send picker, both in full.
class ScreenQualitySettings : public Gtk::Box {
public:
    explicit ScreenQualitySettings(std::shared_ptr<UserDefaults> defaults);
};

}  // namespace vexa::screen::views
