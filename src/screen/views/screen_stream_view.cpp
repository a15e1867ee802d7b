/*
 * Builds one page over a ScreenStreamModel: the bar, a black Gtk::Stack holding a waiting panel, a
 * sleep notice, a wake button and the control surface, and an error line. Most model changes lead
 * to refresh(), which works out content_ from the model's current values, switches the stack and
 * then calls updateSurface() to hand the surface its grant, sender and swipe mode. A new
 * inputTargetRevision replaces the surface through rebuildSurface(). The 5 s countdown is a
 * coroutine that checks the alive_ token before it touches the page. Map and unmap tell the model
 * whether this page is visible.
 */
#include "screen/views/screen_stream_view.h"

#include "base/debug_log.h"
#include "base/strings.h"
#include "settings/settings_keys.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::screen::views {

namespace {

using Frame = protocol::GuestInputFrame;

// The moon and the two lines of a sleeping display.
Gtk::Box& asleepNotice(Gtk::Label& hint) {
    // The hint label belongs to the caller, so its text can be changed later; the box and its
    // other children are managed and go with the widget they are put into.
    auto& box = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    box.set_halign(Gtk::Align::CENTER);
    box.set_valign(Gtk::Align::CENTER);
    auto& moon = *Gtk::make_managed<Gtk::Image>();
    // Falls back to the icon theme's night symbol when there is no icon for the moon symbol.
    moon.set_from_icon_name(ui::hasIconForSymbol("moon.zzz") ? ui::iconForSymbol("moon.zzz")
                                                             : "weather-clear-night-symbolic");
    moon.set_pixel_size(32);
    ui::hideFromAccessibility(moon);
    auto& title = *Gtk::make_managed<Gtk::Label>(localized("screen.display.asleep"));
    title.add_css_class("vexa-headline");
    hint.add_css_class("vexa-subheadline");
    hint.set_justify(Gtk::Justification::CENTER);
    box.append(moon);
    box.append(title);
    box.append(hint);
    return box;
}

}  // namespace

// bar_ is built from the members model_, defaults_ and options_, since the parameters have been
// moved from by then. Members are initialised in declaration order, so bar_ has to stay declared
// after those three. Without a given presentationID the page takes a random one, which keeps
// several pages on one model apart.
ScreenStreamView::ScreenStreamView(std::shared_ptr<ScreenStreamModel> model, std::shared_ptr<UserDefaults> defaults,
                                   Options options)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      model_(std::move(model)),
      defaults_(std::move(defaults)),
      options_(std::move(options)),
      presentationID_(options_.presentationID.value_or(Uuid::random())),
      bar_(model_, defaults_, options_.onReturn, options_.openCaptureAccess) {
    set_hexpand(true);
    set_vexpand(true);
    append(bar_);

    area_.set_hexpand(true);
    area_.set_vexpand(true);
    area_.set_overflow(Gtk::Overflow::HIDDEN);
    area_.add_css_class("screen-area");
    ui::identify(area_, "screen.viewport");
    ui::addStyles(
        ".screen-area { background-color: black; color: white; }"
        ".screen-area label, .screen-area image, .screen-area button { color: white; }"
        ".screen-area button.flat:hover { background: rgba(255, 255, 255, 0.06); }"
        ".screen-area .reload { border: 1px solid rgba(255, 255, 255, 0.55); border-radius: 999px;"
        " background: none; padding: 0 16px; min-height: 28px; font-weight: 600; }");
    append(area_);

    waiting_.set_halign(Gtk::Align::CENTER);
    waiting_.set_valign(Gtk::Align::CENTER);
    waiting_.set_size_request(-1, -1);
    spinner_.set_size_request(24, 24);
    waiting_.append(spinner_);
    waitingLabel_.set_text(localized("screen.video.waiting"));
    ui::identify(waitingLabel_, "screen.video.waiting", waitingLabel_.get_text());
    waiting_.append(waitingLabel_);
    delayed_.set_text(localized("screen.video.delayed.hint"));
    delayed_.add_css_class("vexa-subheadline");
    delayed_.set_justify(Gtk::Justification::CENTER);
    delayed_.set_wrap(true);
    delayed_.set_max_width_chars(50);
    ui::identify(delayed_, "screen.video.delayed", delayed_.get_text());
    waiting_.append(delayed_);
    auto& reloadContent = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto& reloadIcon = *Gtk::make_managed<Gtk::Image>();
    reloadIcon.set_from_icon_name(ui::iconForSymbol("arrow.clockwise"));
    reloadContent.append(reloadIcon);
    auto& reloadText = *Gtk::make_managed<Gtk::Label>(localized("screen.video.reload"));
    reloadText.add_css_class("vexa-subheadline");
    reloadContent.append(reloadText);
    reloadButton_.set_child(reloadContent);
    reloadButton_.set_halign(Gtk::Align::CENTER);
    reloadButton_.add_css_class("reload");
    ui::identify(reloadButton_, "screen.video.reload", localized("screen.video.reload"));
    // restartWaiting() hides the hint and this button and counts another 5 s, so the button comes
    // back if the reload brings no picture either.
    reloadButton_.signal_clicked().connect([this] {
        overdue_ = false;
        restartWaiting();
        reload();
    });
    waiting_.append(reloadButton_);
    area_.add(waiting_, "waiting");

    auto& notice = asleepNotice(asleepHint_);
    ui::identify(asleep_, "screen.asleep", localized("screen.display.asleep"));
    asleep_.set_halign(Gtk::Align::CENTER);
    asleep_.set_valign(Gtk::Align::CENTER);
    asleep_.append(notice);
    area_.add(asleep_, "asleep");

    wakeHint_.set_text(localized("screen.wake.click.hint"));
    wake_.set_child(asleepNotice(wakeHint_));
    wake_.add_css_class("flat");
    wake_.set_hexpand(true);
    wake_.set_vexpand(true);
    ui::identify(wake_, "screen.wake", localized("screen.display.wake"));
    wake_.signal_clicked().connect([this] { model_->sendInput(Frame::wake()); });
    auto keys = Gtk::EventControllerKey::create();
    // Returning false leaves the key unhandled here. Super is tested both ways: its own press
    // arrives before its bit is in the state, while Super+X carries the bit. Shift+Tab arrives as
    // ISO_Left_Tab. Every other key press, a lone Shift too, sends a wake frame and is consumed.
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint, Gdk::ModifierType state) {
            // Command chords, Tab and Escape are the desktop's.
            if ((state & Gdk::ModifierType::SUPER_MASK) == Gdk::ModifierType::SUPER_MASK || keyval == GDK_KEY_Super_L ||
                keyval == GDK_KEY_Super_R || keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab ||
                keyval == GDK_KEY_Escape)
                return false;
            model_->sendInput(Frame::wake());
            return true;
        },
        false);
    wake_.add_controller(keys);
    area_.add(wake_, "wake");

    error_.add_css_class("error");
    error_.add_css_class("vexa-callout");
    error_.set_wrap(true);
    error_.set_margin(8);
    error_.set_halign(Gtk::Align::START);
    ui::identify(error_, "screen.error");
    append(error_);

    // The handlers read surface_ at each call because rebuildSurface() replaces the widget; it is
    // null until the end of this constructor.
    subscriptions_.push_back(bar_.menuShown.connect([this](bool open) {
        if (!surface_) return;
        if (open) surface_->menuOpened();
        else surface_->menuClosed();
    }));

    // The surface gets the texture before refresh() can bring it to the front, so it does not come
    // up with an older picture.
    subscriptions_.push_back(model_->image.observe([this](const Glib::RefPtr<Gdk::Texture>& texture) {
        if (surface_) surface_->setTexture(texture);
        refresh();
    }));
    subscriptions_.push_back(model_->remoteCursor.observe([this](const std::optional<ViewPoint>& cursor) {
        if (surface_) surface_->setRemoteCursor(cursor);
    }));
    subscriptions_.push_back(model_->controlChanged.connect([this] { refresh(); }));
    subscriptions_.push_back(model_->isRemoteDisplayAsleep.observe([this](bool) { refresh(); }));
    subscriptions_.push_back(model_->canSendRemoteControl.observe([this](bool) { refresh(); }));
    subscriptions_.push_back(model_->connected.observe([this](bool) { refresh(); }));
    subscriptions_.push_back(model_->errorMessage.observe([this](const auto&) { refresh(); }));
    subscriptions_.push_back(model_->inputTargetRevision.observe([this](int) { rebuildSurface(); }));
    subscriptions_.push_back(model_->directSwipeFingerCounts.observe([this](const auto&) { updateSurface(); }));
    // These three settings are the ones updateSurface() reads; a change to another key alters
    // nothing on the surface.
    subscriptions_.push_back(defaults_->changed().connect([this](const std::string& key) {
        if (key == settings::keys::sendShortcuts.key || key == settings::keys::threeFingerSwipesEnabled.key ||
            key == settings::keys::swipeMode.key)
            updateSurface();
    }));

    // visible_ pairs the reports: each true is followed by one false under the same
    // presentationID_, even if a signal repeats.
    signal_map().connect([this] {
        if (visible_) return;
        visible_ = true;
        DebugLogStore::log("viewer.screen.visible");
        model_->setScreenViewVisible(true, presentationID_);
    });
    signal_unmap().connect([this] {
        if (!visible_) return;
        visible_ = false;
        model_->setScreenAudioEnabled(false);
        model_->setScreenViewVisible(false, presentationID_);
    });
    // Makes the first surface and, through refresh(), picks the first content from the model's
    // current values.
    rebuildSurface();
}

ScreenStreamView::~ScreenStreamView() {
    *alive_ = false;
    // A page destroyed while still mapped has to sign off here, or the model would go on counting
    // it as visible; after an unmap visible_ is false and nothing is reported twice.
    if (visible_) {
        model_->setScreenAudioEnabled(false);
        model_->setScreenViewVisible(false, presentationID_);
    }
}

// True only when swipes are on, the mode is "direct" and the host does not list three fingers:
// with counts {4} it is true, with {3, 4} false. With swipes switched off it is false whatever the
// host takes.
bool ScreenStreamView::directSwipesUnavailable() const {
    return defaults_->boolean(settings::keys::threeFingerSwipesEnabled.key).value_or(false) &&
           settings::keys::swipeMode.get(*defaults_) == "direct" && !model_->directSwipeFingerCounts.get().contains(3);
}

// No value means that three-finger swipes are not handled at all. A stored mode name that is not
// recognised counts as shortcut.
std::optional<protocol::ScreenSwipeMode> ScreenStreamView::surfaceSwipeMode() const {
    if (!defaults_->boolean(settings::keys::threeFingerSwipesEnabled.key).value_or(false) || directSwipesUnavailable())
        return std::nullopt;
    return protocol::swipeModeFromWireName(settings::keys::swipeMode.get(*defaults_))
        .value_or(protocol::ScreenSwipeMode::shortcut);
}

// The stack holds the managed surface, so removing it ends the widget and the pointer is cleared
// at once. The new surface has missed all earlier notifications and is therefore given the current
// picture and cursor by hand.
void ScreenStreamView::rebuildSurface() {
    if (surface_) {
        area_.remove(*surface_);
        surface_ = nullptr;
    }
    surface_ = Gtk::make_managed<RemoteControlSurface>();
    surface_->captureChanged = [this](ScreenCaptureStatus status) {
        captureStatus_ = status;
        bar_.setCaptureStatus(status);
    };
    surface_->setTexture(model_->image.get());
    surface_->setRemoteCursor(model_->remoteCursor.get());
    // The name has to match the one in refresh(), which selects the visible child again after the
    // old surface was taken out.
    area_.add(*surface_, "image");
    updateSurface();
    refresh();
}

void ScreenStreamView::updateSurface() {
    bar_.setDirectSwipesUnavailable(directSwipesUnavailable());
    if (!surface_) return;
    // The sender keeps the grant of this update, so a frame goes out under the grant the surface
    // was set up for, not under whichever is current later. It holds the model by shared_ptr and
    // does not refer to the page.
    const auto grant = model_->activeControlGrant();
    // A frame of a surface built without control is never sent.
    auto send = [model = model_, grant](const Frame& frame) {
        if (grant) model->sendInputUnderGrant(frame, *grant);
    };
    surface_->update(grant, std::move(send), surfaceSwipeMode(),
                     defaults_->boolean(settings::keys::sendShortcuts.key).value_or(false));
}

// Sleep outranks a picture: with an image still present, an asleep display gives wake when the
// viewer may control the host and asleep when not. Otherwise a picture gives image, and no picture
// gives waiting.
void ScreenStreamView::refresh() {
    const bool asleep = model_->isRemoteDisplayAsleep.get();
    const bool control = model_->canSendRemoteControl.get();
    const auto before = content_;
    if (asleep && control) content_ = Content::wake;
    else if (asleep) content_ = Content::asleep;
    else if (model_->image.get()) content_ = Content::image;
    else content_ = Content::waiting;
    asleepHint_.set_text(localized(control ? "screen.wake.click.hint" : "screen.video.resume.on.wake"));
    // Indexed by Content, so the order must follow that enum, and the names those given to
    // area_.add().
    static const char* names[] = {"waiting", "asleep", "wake", "image"};
    area_.set_visible_child(names[static_cast<int>(content_)]);
    // Focus moves only on entering wake; taking it on every refresh would pull it away from the
    // bar.
    if (content_ == Content::wake && before != Content::wake) wake_.grab_focus();
    const bool counting = model_->connected.get();
    if (content_ == Content::waiting) {
        // The countdown starts on entering waiting or when connected changes. Restarting it on
        // each refresh would push the 5 s ahead with every notification. On the first refresh
        // content_ is already waiting, so a connected model starts it through the second test.
        if (before != Content::waiting || counting != waitingCounted_) restartWaiting();
        spinner_.start();
    } else {
        waitTask_.cancel();
        spinner_.stop();
    }
    // overdue_ may still be true from an earlier wait while a picture shows, hence the test of
    // content_ as well.
    delayed_.set_visible(overdue_ && content_ == Content::waiting);
    reloadButton_.set_visible(overdue_ && content_ == Content::waiting);
    const auto& message = model_->errorMessage.get();
    error_.set_visible(message.has_value());
    error_.set_text(message.value_or(""));
    updateSurface();
}

void ScreenStreamView::restartWaiting() {
    overdue_ = false;
    // Set before the task is spawned, since wait() reads it to decide whether to count at all.
    waitingCounted_ = model_->connected.get();
    delayed_.set_visible(false);
    reloadButton_.set_visible(false);
    waitTask_ = spawn(wait(alive_, this, options_.clock));
}

// Takes its arguments by value, as a coroutine may outlive the call that started it. `view` is a
// plain pointer and may be used only after `alive` has been locked and found true.
Task<void> ScreenStreamView::wait(std::weak_ptr<bool> alive, ScreenStreamView* view, std::shared_ptr<Clock> clock) {
    {
        // The block drops the strong reference before the sleep, so a sleeping countdown does not
        // hold the token. Without a connection nothing is counted and the hint stays away.
        auto a = alive.lock();
        if (!a || !*a || !view->waitingCounted_) co_return;
    }
    co_await sleepFor(*clock, std::chrono::seconds(5));
    // The page may have gone during the sleep, so the token is checked again.
    auto a = alive.lock();
    if (!a || !*a) co_return;
    view->overdue_ = true;
    view->delayed_.set_visible(view->content_ == Content::waiting);
    view->reloadButton_.set_visible(view->content_ == Content::waiting);
}

void ScreenStreamView::reload() {
    if (options_.reload) options_.reload();
    else model_->requestKeyFrame();
}

}  // namespace vexa::screen::views
