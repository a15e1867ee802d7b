/*
 * Builds the pickers for stream quality and lowest frame rate as views over one UserDefaults
 * store. A user's choice is written to the store, and the store's change signal brings it back to
 * the widgets, so the widgets never act as the source of truth. Writes from code into a widget are
 * bracketed by `updating_`, which keeps the widget's own signal from storing the value again. A
 * slider drag is the exception to the direct path: its value waits in `draft_` from press to
 * release. The compact quality form also watches the stream model's image to report its size.
 */
#include "screen/views/screen_quality_picker.h"

#include "base/strings.h"
#include "screen/views/screen_stream_model.h"
#include "ui/form_layout.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::screen::views {

namespace {

using Prefs = screen::ScreenQualityPreferences;
using protocol::GuestVideoQuality;
using protocol::ScreenVideoPreference;

// Sets the order of the options in the menu, from the highest bit rate down.
constexpr GuestVideoQuality levels[] = {GuestVideoQuality::high, GuestVideoQuality::medium, GuestVideoQuality::low};

// The encoder's caps for each level, as this view shows them.
struct Level {
    // A key for `localized`, not text to show as it is.
    const char* nameKey;
    const char* bitRate;  // Mbit/s
    int width, height;
};
Level levelOf(GuestVideoQuality q) {
    switch (q) {
        case GuestVideoQuality::high:
            return {"screen.quality.high", "16", 2560, 1600};
        case GuestVideoQuality::medium:
            return {"screen.quality.standard", "6", 1920, 1200};
        case GuestVideoQuality::low:
            return {"screen.quality.data.saver", "0.65", 640, 400};
    }
    return {};
}

std::string fpsText(double fps) { return ScreenVideoPreference::fpsText(fps) + " fps"; }

// The label is managed, so the container it is appended to owns it; the reference needs no
// cleanup.
Gtk::Label& caption(const std::string& text) {
    auto& label = *Gtk::make_managed<Gtk::Label>(text);
    label.add_css_class("vexa-caption");
    label.add_css_class("dim-label");
    label.set_xalign(0);
    label.set_halign(Gtk::Align::START);
    return label;
}

}  // namespace

ScreenMinimumFrameRatePicker::ScreenMinimumFrameRatePicker(std::shared_ptr<UserDefaults> defaults)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4), defaults_(std::move(defaults)) {
    auto& top = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto& name = *Gtk::make_managed<Gtk::Label>(localized("screen.quality.minimum.frame.rate"));
    name.set_xalign(0);
    name.set_hexpand(true);
    top.append(name);
    value_.add_css_class("numeric");
    top.append(value_);
    // Screen readers get the name and value from the slider itself, so these two labels would only
    // repeat them.
    ui::hideFromAccessibility(top);
    append(top);

    // The range is set before the value handler is connected: moving the lower bound to 0.5 can
    // shift the slider's value, and that shift must not be stored as a choice.
    slider_.set_range(0.5, 30);
    slider_.set_increments(0.5, 5);
    slider_.set_round_digits(1);
    slider_.set_draw_value(false);
    slider_.set_hexpand(true);
    slider_.set_size_request(160, -1);
    ui::identify(slider_, "screen.quality.minimumFPS", localized("screen.quality.minimum.frame.rate"));
    slider_.set_tooltip_text(localized("screen.quality.minimum.frame.rate.hint"));
    // Three sources end up here. A change made by `show` is ignored through `updating_`; a change
    // during a drag only updates the draft; anything else, such as an arrow key, is stored at
    // once.
    slider_.signal_value_changed().connect([this] {
        if (updating_) return;
        const double fps = ScreenVideoPreference::normalizedFPS(slider_.get_value());
        if (pressed_ && !draft_) beginDrag();
        // For a drag from 15 to 20, the draft follows the slider while the store keeps 15; the
        // release then writes 20 once. Calling `show` here also puts the slider on the normalized
        // value.
        if (draft_) {
            draft_ = fps;
            show(fps);
        } else {
            Prefs::setMinimumFPS(*defaults_, fps);
        }
    });
    // The slider's own gestures claim its presses: a controller that sees every event catches the press
    // and the release of a drag.
    GtkEventController* drag = gtk_event_controller_legacy_new();
    // The capture phase runs before the slider's own gestures, so the press opens the draft before
    // the slider moves its value.
    gtk_event_controller_set_propagation_phase(drag, GTK_PHASE_CAPTURE);
    g_signal_connect(drag, "event", G_CALLBACK(+[](GtkEventController*, GdkEvent* event, gpointer self) -> gboolean {
                         auto* picker = static_cast<ScreenMinimumFrameRatePicker*>(self);
                         const auto type = gdk_event_get_event_type(event);
                         if (type == GDK_BUTTON_PRESS || type == GDK_TOUCH_BEGIN) {
                             picker->pressed_ = true;
                             picker->beginDrag();
                         } else if (type == GDK_BUTTON_RELEASE || type == GDK_TOUCH_END || type == GDK_TOUCH_CANCEL) {
                             // A cancelled touch ends the drag just as a release does, so the
                             // value reached by then is stored.
                             picker->endDrag();
                         }
                         // Returning FALSE lets the event travel on; with TRUE the slider would no
                         // longer receive its presses.
                         return FALSE;
                     }),
                     this);
    // The slider takes ownership of the controller. As the slider is a member of the picker, the
    // raw `this` handed to the callback goes with it.
    gtk_widget_add_controller(GTK_WIDGET(slider_.gobj()), drag);
    append(slider_);

    auto& ends = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto& sharp = caption(localized("screen.quality.minimum.frame.rate.sharp"));
    sharp.set_hexpand(true);
    ends.append(sharp);
    ends.append(caption(localized("screen.quality.minimum.frame.rate.smooth")));
    ui::hideFromAccessibility(ends);
    append(ends);

    // A change from elsewhere during a drag is not shown, or it would pull the slider from under
    // the pointer; `endDrag` catches up with the store.
    stored_ = defaults_->changed().connect([this](const std::string& key) {
        if (key == Prefs::receiveMinimumFPSKey && !draft_) show(Prefs::minimumFPS(*defaults_));
    });
    show(Prefs::minimumFPS(*defaults_));
}

ScreenMinimumFrameRatePicker::~ScreenMinimumFrameRatePicker() = default;

double ScreenMinimumFrameRatePicker::shownFPS() const { return draft_ ? *draft_ : Prefs::minimumFPS(*defaults_); }

// The texts are written before the early return because the slider may already stand at `fps`
// after the user moved it. The guard around `set_value` keeps this display update from being taken
// for a choice.
void ScreenMinimumFrameRatePicker::show(double fps) {
    value_.set_text(fpsText(fps));
    ui::accessibleValue(slider_, fpsText(fps));
    if (slider_.get_value() == fps) return;
    updating_ = true;
    slider_.set_value(fps);
    updating_ = false;
}

// A second press during a drag, such as another finger, keeps the first draft and its starting
// value.
void ScreenMinimumFrameRatePicker::beginDrag() {
    if (draft_) return;
    draft_ = shownFPS();
    dragStart_ = *draft_;
}

void ScreenMinimumFrameRatePicker::endDrag() {
    pressed_ = false;
    if (!draft_) return;
    const double fps = *draft_;
    // The draft is cleared before the write, since the store's listener shows nothing while a
    // draft exists. The value is copied out first for the comparison below.
    draft_.reset();
    // A press that moved nothing leaves the store as it is, even when it holds a value out of range.
    if (fps != dragStart_) Prefs::setMinimumFPS(*defaults_, fps);
    // Needed even when nothing was written: the store may have changed during the drag, and that
    // change was held back.
    show(Prefs::minimumFPS(*defaults_));
}

ScreenQualityPicker::ScreenQualityPicker(std::shared_ptr<UserDefaults> defaults, Direction direction, bool compact,
                                         std::shared_ptr<ScreenStreamModel> screen)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 5),
      defaults_(std::move(defaults)),
      direction_(direction),
      compact_(compact) {
    caption_.add_css_class("vexa-caption");
    caption_.add_css_class("dim-label");
    caption_.set_xalign(0);
    caption_.set_halign(Gtk::Align::START);
    if (!compact_) {
        append(qualityMenu());
        append(caption_);
        // In the full form only the receiving side has a frame-rate slider; the compact form adds
        // one whatever its direction.
        if (direction_ == Direction::receive) {
            rate_ = Gtk::make_managed<ScreenMinimumFrameRatePicker>(defaults_);
            append(*rate_);
        }
    } else {
        button_ = Gtk::make_managed<Gtk::MenuButton>();
        button_->set_icon_name(ui::hasIconForSymbol("slider.horizontal.3") ? ui::iconForSymbol("slider.horizontal.3")
                                                                           : "emblem-system-symbolic");
        button_->set_tooltip_text(localized("screen.quality.title"));
        ui::identify(*button_, "screen.quality.menu", localized("screen.quality.receive"));
        popover_ = Gtk::make_managed<Gtk::Popover>();
        ui::identify(*popover_, "screen.quality.popover");
        auto& column = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
        column.set_margin(12);
        column.set_size_request(280, -1);
        column.append(qualityMenu());
        rate_ = Gtk::make_managed<ScreenMinimumFrameRatePicker>(defaults_);
        column.append(*rate_);
        divider_ = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
        column.append(*divider_);
        column.append(caption_);
        popover_->set_child(column);
        button_->set_popover(*popover_);
        append(*button_);
        if (screen) {
            subscriptions_.push_back(
                screen->image.observe([this](const Glib::RefPtr<Gdk::Texture>& image) { showReceived(image); }));
            // Picks up a picture that arrived before this picker was built, without waiting for
            // the next one.
            showReceived(screen->image.get());
        }
        // `showReceived` returns early when there is no size, and it isn't called at all without a
        // stream model, so the hidden starting state has to be set here.
        divider_->set_visible(receivedSize_.has_value());
        caption_.set_visible(receivedSize_.has_value());
    }
    // Only the key of this picker's own direction matters: a new send limit leaves a receive
    // picker alone. The picker's own writes come back this way too.
    subscriptions_.push_back(defaults_->changed().connect([this](const std::string& key) {
        if (key == (direction_ == Direction::receive ? Prefs::receiveQualityKey : Prefs::sendQualityLimitKey))
            refresh();
    }));
    refresh();
}

ScreenQualityPicker::~ScreenQualityPicker() = default;

// Fills `options_` as it builds the buttons, so it has to run once per picker and before the first
// `refresh`.
Gtk::Widget& ScreenQualityPicker::qualityMenu() {
    const bool receive = direction_ == Direction::receive;
    auto& box = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    const auto title = localized(receive ? "screen.quality.receive" : "screen.quality.send.limit");
    auto& heading = *Gtk::make_managed<Gtk::Label>(title);
    heading.add_css_class("heading");
    heading.set_xalign(0);
    box.append(heading);
    ui::identify(box, receive ? "screen.quality.receive" : "screen.quality.send", title);
    Gtk::CheckButton* group = nullptr;
    for (auto q : levels) {
        const auto level = levelOf(q);
        auto& option = *Gtk::make_managed<Gtk::CheckButton>(
            formatText(localized("screen.quality.bitrate"), {localized(level.nameKey), level.bitRate}));
        // Joining each button to the one before it links all three into one group, which makes
        // them exclusive radio buttons.
        if (group) option.set_group(*group);
        group = &option;
        ui::identify(option, std::string("screen.quality.option.") + std::string(protocol::qualityText(q)),
                     option.get_label());
        // Switching from high to low toggles two buttons: high goes off and is ignored, low comes
        // on and is stored. Without the `get_active` test the button being left would store its
        // own level as well.
        option.signal_toggled().connect([this, q, &option] {
            if (!updating_ && option.get_active()) Prefs::setQuality(*defaults_, q, direction_);
        });
        options_.emplace_back(q, &option);
        box.append(option);
    }
    return box;
}

void ScreenQualityPicker::refresh() {
    const auto stored = Prefs::quality(*defaults_, direction_);
    // `set_active` fires the toggled handlers, which would otherwise write the level just read
    // back to the store.
    updating_ = true;
    for (auto& [q, option] : options_) option->set_active(q == stored);
    updating_ = false;
    const auto level = levelOf(stored);
    if (button_) ui::accessibleValue(*button_, localized(level.nameKey));
    // Only the full form shows the limit here, for example 1920, 1200 and 60 for medium. The
    // compact form uses the same label for the received size, which must not be overwritten.
    if (!compact_)
        caption_.set_text(formatText(localized("screen.quality.limit.format"),
                                     {std::to_string(level.width), std::to_string(level.height), "60"}));
}

// Runs for each new picture but touches the widgets only when the size changes or appears or
// disappears. A run of 1920 by 1080 frames sets the text once; a following 2560 by 1440 frame sets
// it again. When the picture goes, the old text stays in the hidden label.
void ScreenQualityPicker::showReceived(const Glib::RefPtr<Gdk::Texture>& image) {
    std::optional<std::pair<int, int>> size;
    if (image) size = std::pair{image->get_width(), image->get_height()};
    const bool same = size.has_value() == receivedSize_.has_value() && (!size.has_value() || *size == *receivedSize_);
    if (same) return;
    receivedSize_ = size;
    if (size)
        caption_.set_text(formatText(localized("screen.video.received.size"),
                                     {std::to_string(size->first), std::to_string(size->second)}));
    if (divider_) divider_->set_visible(size.has_value());
    caption_.set_visible(size.has_value());
}

ScreenQualitySettings::ScreenQualitySettings(std::shared_ptr<UserDefaults> defaults)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0) {
    auto& card =
        ui::formSection(*this, localized("screen.sharing.title"), localized("screen.quality.minimum.frame.rate.hint"));
    // `defaults` is copied into each picker rather than moved, because the second pass still needs
    // it.
    for (auto direction : {ScreenQualityPicker::Direction::receive, ScreenQualityPicker::Direction::send}) {
        auto& picker = *Gtk::make_managed<ScreenQualityPicker>(defaults, direction, false);
        picker.set_margin(12);
        card.append(picker);
    }
}

}  // namespace vexa::screen::views
