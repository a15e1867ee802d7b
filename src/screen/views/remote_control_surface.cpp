/*
 * Draws a remote screen's texture and turns mouse, keyboard and touchpad events over it into guest
 * input frames for send_. Handlers wired in the constructor map widget points through viewport_ to
 * image points, then either emit a frame or leave the work in updates_, directUpdates_ or
 * pendingClick_, which pumpUpdates and the click timer send later. updateCapture compares the wish
 * to hold the system's shortcuts with captureRequested_ and starts or stops capture when pointer,
 * grant, window or menu state changes. Frame order matters: a waiting click is flushed before
 * later input, and emit ends a running direct swipe first.
 */
#include "screen/views/remote_control_surface.h"

#include <cmath>

#include "base/strings.h"
#include "ui/widgets.h"

namespace vexa::screen::views {

namespace {

using Frame = protocol::GuestInputFrame;
using Kind = Frame::Kind;
using Phase = protocol::TrackpadContactFrame::Phase;

// Seconds from GLib's monotonic clock, which counts microseconds: 2500000 becomes 2.5. Setting the
// wall clock does not move it, so the send times compared in pumpUpdates stay valid.
double uptime() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

// The pixels GTK counts one wheel step as, when the device gives no precise distance.
constexpr double pixelsPerWheelStep = 40;
// The change of finger scale that earns one zoom key press in a remote pinch. From scale 1 that is
// 1.15 when spreading and about 0.87 when closing.
constexpr double pinchStep = 1.15;

// GDK reports the state from before the event, so a modifier's own press is still missing here and
// its own release still counts as held. keyPressed and keyReleased correct that with
// modifierFlagOfKey. Alt goes out as option and Super as command.
std::uint32_t flagsOf(Gdk::ModifierType state) {
    const auto has = [state](Gdk::ModifierType m) { return (state & m) == m; };
    std::uint32_t flags = 0;
    if (has(Gdk::ModifierType::SHIFT_MASK)) flags |= key_flags::shift;
    if (has(Gdk::ModifierType::LOCK_MASK)) flags |= key_flags::capsLock;
    if (has(Gdk::ModifierType::CONTROL_MASK)) flags |= key_flags::control;
    if (has(Gdk::ModifierType::ALT_MASK)) flags |= key_flags::option;
    if (has(Gdk::ModifierType::SUPER_MASK)) flags |= key_flags::command;
    return flags;
}

// The flag a modifier key changes, 0 for other keys.
std::uint32_t modifierFlagOfKey(unsigned keyval) {
    // Left and right keys share one flag, and Meta counts as Alt. Caps Lock is not listed, so it
    // gives 0 and is handled like an ordinary key; its state arrives through flagsOf.
    switch (keyval) {
        case GDK_KEY_Shift_L:
        case GDK_KEY_Shift_R:
            return key_flags::shift;
        case GDK_KEY_Control_L:
        case GDK_KEY_Control_R:
            return key_flags::control;
        case GDK_KEY_Alt_L:
        case GDK_KEY_Alt_R:
        case GDK_KEY_Meta_L:
        case GDK_KEY_Meta_R:
            return key_flags::option;
        case GDK_KEY_Super_L:
        case GDK_KEY_Super_R:
            return key_flags::command;
        default:
            return 0;
    }
}

// Reads an integer GTK setting. Without a settings object, value keeps the fallback; name must be
// an int property, since g_object_get writes straight into value.
int settingInt(const char* name, int fallback) {
    int value = fallback;
    if (auto* settings = gtk_settings_get_default()) g_object_get(settings, name, &value, nullptr);
    return value;
}

}  // namespace

// The window's system shortcuts, held off through its toplevel surface (on X a keyboard grab).
class RemoteControlSurface::ShortcutHold final : public SystemShortcutInhibitor {
public:
    // Borrowed, not owned: attachToWindow sets it and detachFromWindow clears it. While it is
    // null, inhibit answers false and restore does nothing.
    GdkToplevel* toplevel = nullptr;
    bool inhibit() override {
        if (!toplevel) return false;
        gdk_toplevel_inhibit_system_shortcuts(toplevel, nullptr);
        // The desktop may refuse the request, so the answer is the surface's own property read
        // back, not the mere fact of having asked.
        return inhibited();
    }
    void restore() override {
        if (toplevel) gdk_toplevel_restore_system_shortcuts(toplevel);
    }
    bool inhibited() const {
        gboolean on = FALSE;
        if (toplevel) g_object_get(toplevel, "shortcuts-inhibited", &on, nullptr);
        return on;
    }
};

// capture_ gets the same ShortcutHold object, so a toplevel stored later through inhibitor_
// reaches it without another call.
RemoteControlSurface::RemoteControlSurface() : inhibitor_(std::make_shared<ShortcutHold>()), capture_(inhibitor_) {
    ui::identify(*this, "screen.image", localized("screen.sharing.mac.display"));
    set_overflow(Gtk::Overflow::HIDDEN);
    set_hexpand(true);
    set_vexpand(true);
    set_focusable(false);
    viewport_.clampCenter();

    // Entering counts as a move, so pointer_ is known and capture can start before the first
    // motion inside the widget.
    auto motion = Gtk::EventControllerMotion::create();
    motion->signal_enter().connect([this](double x, double y) { pointerMoved(x, y); });
    motion->signal_motion().connect([this](double x, double y) { pointerMoved(x, y); });
    motion->signal_leave().connect([this] { pointerLeft(); });
    add_controller(motion);

    click_ = Gtk::GestureClick::create();
    click_->set_button(GDK_BUTTON_PRIMARY);
    // The press is only remembered. primaryReleased compares it with the release point to tell a
    // click from a drag.
    click_->signal_pressed().connect([this](int, double x, double y) { clickPress_ = ViewPoint{x, y}; });
    click_->signal_released().connect([this](int n, double x, double y) { primaryReleased(n, x, y); });
    add_controller(click_);

    secondary_ = Gtk::GestureClick::create();
    secondary_->set_button(GDK_BUTTON_SECONDARY);
    secondary_->signal_released().connect([this](int, double x, double y) { secondaryReleased(x, y); });
    add_controller(secondary_);

    extra_ = Gtk::GestureClick::create();
    // Button 0 listens to every button, so extraPressed has to sort them. Denying withdraws just
    // this gesture and leaves the press to the others; claiming takes the sequence away from them.
    extra_->set_button(0);
    extra_->signal_pressed().connect([this](int, double x, double y) {
        if (extraPressed(extra_->get_current_button(), x, y)) extra_->set_state(Gtk::EventSequenceState::CLAIMED);
        else extra_->set_state(Gtk::EventSequenceState::DENIED);
    });
    extra_->signal_released().connect(
        [this](int, double x, double y) { extraReleased(extra_->get_current_button(), x, y); });
    add_controller(extra_);

    drag_ = Gtk::GestureDrag::create();
    drag_->set_button(GDK_BUTTON_PRIMARY);
    drag_->signal_drag_begin().connect([this](double x, double y) {
        dragStart_ = ViewPoint{x, y};
        dragging_ = false;
    });
    drag_->signal_drag_update().connect([this](double dx, double dy) { dragUpdated(dx, dy); });
    // The final offset is applied first, so the drag's last position is recorded before dragEnded
    // finishes it.
    drag_->signal_drag_end().connect([this](double dx, double dy) {
        dragUpdated(dx, dy);
        dragEnded();
    });
    add_controller(drag_);

    auto scroll = Gtk::EventControllerScroll::create();
    scroll->set_flags(Gtk::EventControllerScroll::Flags::BOTH_AXES);
    // The unit is asked per event, because one controller serves both wheels and touchpads:
    // SURFACE means dx and dy are already pixels. The controller is captured as a raw pointer,
    // since a RefPtr held by its own handler would keep it alive forever.
    scroll->signal_scroll().connect(
        [this, weak = scroll.get()](double dx, double dy) {
            return scrolled(dx, dy, weak->get_unit() == Gdk::ScrollUnit::SURFACE);
        },
        true);
    add_controller(scroll);

    zoom_ = Gtk::GestureZoom::create();
    zoom_->signal_begin().connect([this](Gdk::EventSequence*) { pinchBegan(); });
    zoom_->signal_scale_changed().connect([this](double scale) { pinchChanged(scale); });
    zoom_->signal_end().connect([this](Gdk::EventSequence*) { pinchEnded(false); });
    zoom_->signal_cancel().connect([this](Gdk::EventSequence*) { pinchEnded(true); });
    add_controller(zoom_);

    // A legacy controller passes on raw GdkEvents, from which touchpadSwipe reads the finger
    // count, phase and deltas. The widget takes ownership of it when it is added.
    GtkEventController* legacy = gtk_event_controller_legacy_new();
    g_signal_connect_swapped(legacy, "event", G_CALLBACK(+[](RemoteControlSurface* self, GdkEvent* event) -> gboolean {
                                 return self->touchpadSwipe(event);
                             }),
                             this);
    gtk_widget_add_controller(GTK_WIDGET(gobj()), legacy);

    // Made here but added to the window in attachToWindow. In the capture phase the window's
    // controller sees a key before the focused widget does.
    keys_ = Gtk::EventControllerKey::create();
    keys_->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys_->signal_key_pressed().connect(
        [this](guint keyval, guint keycode, Gdk::ModifierType state) { return keyPressed(keyval, keycode, state); },
        false);
    keys_->signal_key_released().connect(
        [this](guint keyval, guint keycode, Gdk::ModifierType state) { keyReleased(keyval, keycode, state); });

    signal_map().connect([this] { attachToWindow(); });
    signal_unmap().connect([this] { detachFromWindow(); });
    // Comes after the gestures are made, because it sets their propagation phases to match the
    // initial grant state.
    grantDidChange();
}

// detachFromWindow returns at once when no window is attached, so the timers, whose callbacks hold
// this, are cut separately. The weak pointer must go too: GLib would otherwise write null into
// freed memory when the remembered widget dies.
RemoteControlSurface::~RemoteControlSurface() {
    detachFromWindow();
    timer_.disconnect();
    clickTimer_.disconnect();
    if (previousFocus_)
        g_object_remove_weak_pointer(G_OBJECT(previousFocus_), reinterpret_cast<gpointer*>(&previousFocus_));
}

// --- inputs

void RemoteControlSurface::setTexture(const Glib::RefPtr<Gdk::Texture>& texture) {
    texture_ = texture;
    // A null texture gives an empty size. The viewport is laid out again only when the size
    // changes, so a run of 1920x1080 textures lays out once and then just redraws.
    const ViewSize size = texture ? ViewSize{double(texture->get_width()), double(texture->get_height())} : ViewSize{};
    if (!(size == imageSize_)) {
        imageSize_ = size;
        layoutViewport();
    }
    queue_draw();
}

void RemoteControlSurface::setRemoteCursor(std::optional<ViewPoint> unit) {
    if (unit == remoteCursor_) return;
    remoteCursor_ = unit;
    queue_draw();
}

std::optional<ViewPoint> RemoteControlSurface::remoteCursorPoint() const {
    // The cursor is a fraction of the image. With a frame at x 100 that is 800 wide, 0.25 lands at
    // 100 + 0.25 * 800 = 300. When the view is zoomed the point can fall outside the widget, and
    // then there is no cursor to draw.
    const auto frame = viewport_.imageFrame();
    if (!texture_ || !remoteCursor_ || frame.isEmpty()) return std::nullopt;
    const ViewPoint p{frame.x + remoteCursor_->x * frame.width, frame.y + remoteCursor_->y * frame.height};
    if (p.x < 0 || p.y < 0 || p.x > get_width() || p.y > get_height()) return std::nullopt;
    return p;
}

void RemoteControlSurface::update(std::optional<Uuid> grant, std::function<void(const Frame&)> send,
                                  std::optional<protocol::ScreenSwipeMode> swipeMode, bool sendShortcuts) {
    // The grant is handled while the old send_ is still in place, so the drag ends, swipe cancels
    // and modifier releases from grantDidChange go to the sender that carried their beginnings.
    if (grant != grant_) {
        grant_ = grant;
        grantDidChange();
    }
    send_ = std::move(send);
    if (swipeMode != swipeMode_) {
        // Contacts gathered for one mode mean nothing in the other, so a running swipe ends here
        // and nothing is tracked until the next one begins.
        swipeMode_ = swipeMode;
        endDirectSwipe();
    }
    if (sendShortcuts != sendShortcuts_) {
        sendShortcuts_ = sendShortcuts;
        if (window_) updateCapture();
        else noWindowCleanUp();
    }
}

void RemoteControlSurface::zoom(double zoom, ViewPoint center) {
    // Asks for the given image point to sit at the middle of the view; pinchChanged uses the same
    // call with the fingers' centre instead.
    viewport_.setZoom(zoom, center, {viewport_.bounds.midX(), viewport_.bounds.midY()});
    queue_draw();
}

void RemoteControlSurface::menuOpened() {
    // Set before the rest, because canCapture reads it and so refuses a start while the menu is
    // open. Clearing captureRequested_ lets updateCapture in menuClosed see a change and start
    // again.
    trackingMenu_ = true;
    captureRequested_ = false;
    endDirectSwipe();
    stopCapture();
    restoreFocus();
}

void RemoteControlSurface::menuClosed() {
    trackingMenu_ = false;
    updateCapture();
}

// --- drawing and geometry

Gtk::SizeRequestMode RemoteControlSurface::get_request_mode_vfunc() const {
    return Gtk::SizeRequestMode::CONSTANT_SIZE;
}

void RemoteControlSurface::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minimumBaseline,
                                         int& naturalBaseline) const {
    // A minimum of 1 lets the window shrink freely around the picture, since the viewport fits the
    // image to whatever is allocated. Baselines of -1 mean there is none.
    minimum = 1;
    natural = 320;
    minimumBaseline = naturalBaseline = -1;
}

// A new size can move the image out from under a resting pointer, so layoutViewport checks capture
// again as well.
void RemoteControlSurface::size_allocate_vfunc(int, int, int) { layoutViewport(); }

void RemoteControlSurface::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
    auto* s = snapshot->gobj();
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(get_width()), float(get_height()));
    const GdkRGBA black{0, 0, 0, 1};
    // Black fills the whole widget first, which leaves bars wherever the image does not reach.
    gtk_snapshot_append_color(s, &black, &bounds);
    if (!texture_) return;
    const auto frame = viewport_.imageFrame();
    if (frame.isEmpty()) return;
    // A zoomed image frame is larger than the widget, so it is cut to the bounds; the cursor is
    // drawn inside the same clip.
    gtk_snapshot_push_clip(s, &bounds);
    const graphene_rect_t image =
        GRAPHENE_RECT_INIT(float(frame.x), float(frame.y), float(frame.width), float(frame.height));
    gtk_snapshot_append_texture(s, texture_->gobj(), &image);
    if (const auto tip = remoteCursorPoint()) {
        // An arrow of the usual pointer size whatever the zoom: white, outlined in black, its tip on the point.
        const graphene_rect_t area = GRAPHENE_RECT_INIT(float(tip->x) - 2, float(tip->y) - 2, 16, 24);
        cairo_t* cr = gtk_snapshot_append_cairo(s, &area);
        cairo_translate(cr, tip->x, tip->y);
        // Corners relative to the tip. They reach 12 right and 19.5 down, and half the outline
        // adds 0.6; the area above leaves 14 and 22 beyond the tip. A larger arrow needs a larger
        // area or its edges are cut off.
        static constexpr double arrow[][2] = {{0, 0}, {0, 17}, {4, 13}, {7, 19.5}, {9.5, 18.5}, {6.5, 12}, {12, 12}};
        cairo_move_to(cr, arrow[0][0], arrow[0][1]);
        for (const auto& corner : arrow) cairo_line_to(cr, corner[0], corner[1]);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 1.2);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_stroke(cr);
        cairo_destroy(cr);
    }
    gtk_snapshot_pop(s);
}

void RemoteControlSurface::layoutViewport() {
    // The old zoom and centre are passed on, so a resize or a new image size does not throw away
    // what the user zoomed to.
    viewport_ = ScreenViewport::make(imageSize_, {0, 0, double(get_width()), double(get_height())}, viewport_.zoom,
                                     viewport_.center);
    queue_draw();
    if (window_) updateCapture();
    else noWindowCleanUp();
}

std::optional<ViewPoint> RemoteControlSurface::remotePoint(ViewPoint p) const { return viewport_.imagePoint(p); }

bool RemoteControlSurface::maps(ViewPoint p) const {
    // Both tests are needed: part of the image must be visible, and the point must lie on the
    // image. Callers rely on this to dereference remotePoint after maps was true.
    return !viewport_.bounds.intersection(viewport_.imageFrame()).isEmpty() && remotePoint(p).has_value();
}

std::optional<ViewPoint> RemoteControlSurface::clampedImagePoint(ViewPoint p) const {
    // Pulls a point to the nearest visible part of the image, so a drag goes on along the edge
    // once the pointer has left it. With an area from 100 to 900, x 950 becomes the largest double
    // below 900, which stays inside where 900 itself would be on the far edge.
    const auto area = viewport_.bounds.intersection(viewport_.imageFrame());
    if (area.isEmpty()) return std::nullopt;
    const ViewPoint clamped{std::clamp(p.x, area.x, std::nextafter(area.maxX(), area.x)),
                            std::clamp(p.y, area.y, std::nextafter(area.maxY(), area.y))};
    return remotePoint(clamped);
}

bool RemoteControlSurface::pointerIsOverImage() const { return pointer_ && maps(*pointer_); }

// --- window, focus and capture

bool RemoteControlSurface::windowIsActive() const { return window_ && window_->is_active(); }

bool RemoteControlSurface::windowHasSheet() const {
    // A sheet is a visible modal toplevel whose direct parent is this window; a dialog opened from
    // that dialog is not looked for.
    if (!window_) return false;
    for (auto* top : Gtk::Window::list_toplevels())
        if (top != window_ && top->get_visible() && top->get_modal() && top->get_transient_for() == window_)
            return true;
    return false;
}

bool RemoteControlSurface::canCapture() const {
    // windowIsActive is false without a window, so window_ can be used below this line.
    if (!hasGrant() || !windowIsActive() || windowHasSheet() || trackingMenu_ || !is_drawable()) return false;
    // A popover of the window holding the focus counts as an open menu.
    if (auto* focus = window_->get_focus(); focus && focus->get_ancestor(GTK_TYPE_POPOVER)) return false;
    return true;
}

bool RemoteControlSurface::inCapture() const {
    // appEventsOnly counts as well: even when the system shortcuts could not be held, the keys and
    // clicks that do arrive are treated as captured input.
    return captureStatus_ != ScreenCaptureStatus::idle && canCapture() && has_focus();
}

// Acts only on a change of captureRequested_, so it can be called on each motion event. Code that
// stops capture by itself must also clear that flag, or the next call would see no change and not
// start again.
void RemoteControlSurface::updateCapture() {
    const bool over = canCapture() && pointer_ && maps(*pointer_);
    // A swipe needs the pointer over the image but not sendShortcuts_, so this test stands apart
    // from want.
    if (trackingSwipe_ && !over) endDirectSwipe();
    const bool want = over && sendShortcuts_;
    if (want == captureRequested_) return;
    captureRequested_ = want;
    if (want && window_) {
        if (has_focus()) {
            startCapture();
        } else {
            // GLib holds the address of the member, so an earlier registration is removed before
            // the member points at another widget.
            if (previousFocus_)
                g_object_remove_weak_pointer(G_OBJECT(previousFocus_), reinterpret_cast<gpointer*>(&previousFocus_));
            // Remembers the widget losing focus, so restoreFocus can give it back. The weak
            // pointer turns the member to null if that widget is destroyed meanwhile.
            previousFocus_ = window_->get_focus() ? window_->get_focus()->gobj() : nullptr;
            if (previousFocus_)
                g_object_add_weak_pointer(G_OBJECT(previousFocus_), reinterpret_cast<gpointer*>(&previousFocus_));
            grab_focus();
            startCapture();
        }
        return;
    }
    stopCapture();
    restoreFocus();
}

// Ends capture without comparing states first, so it also clears leftovers when captureRequested_
// is already false.
void RemoteControlSurface::noWindowCleanUp() {
    captureRequested_ = false;
    endDirectSwipe();
    stopCapture();
    restoreFocus();
}

void RemoteControlSurface::startCapture() {
    if (captureStatus_ != ScreenCaptureStatus::idle || !canCapture()) return;
    // Called for keys taken by capture_. GTK key codes on Linux are evdev codes plus 8, so 38
    // becomes 30, the A key. The modifiers come from lastFlags_, which keyPressed therefore sets
    // before it calls handle. Key releases and unknown keys are declined.
    capture_.forward = [this](ScreenShortcutCapture::EventType type, std::uint16_t keyCode) {
        if (type != ScreenShortcutCapture::EventType::keyDown) return false;
        const auto key = keyOfEvdev(static_cast<std::uint16_t>(keyCode - 8));
        return key && sendKey(*key, lastFlags_, std::nullopt);
    };
    // A broken hold may swallow the release events, so the host is told to let go of the modifiers
    // rather than keep them pressed.
    capture_.interrupted = [this] { releaseModifiers(); };
    // When start fails the status still leaves idle, and the last branch of keyPressed sends the
    // keys that reach the window.
    setStatus(capture_.start() ? ScreenCaptureStatus::active : ScreenCaptureStatus::appEventsOnly);
}

void RemoteControlSurface::stopCapture() {
    capture_.stop();
    // The waiting click goes out before releaseModifiers, so the host still sees it with the
    // modifiers held. It must also precede cancelGestures, which would drop it. When capture was
    // idle, gestures are left alone, so a plain drag survives the pointer leaving the widget.
    if (captureStatus_ != ScreenCaptureStatus::idle) {
        flushPendingClick();
        cancelGestures();
    }
    auxiliaryButtons_.clear();
    remotePinchScale_.reset();
    releaseModifiers();
    setStatus(ScreenCaptureStatus::idle);
}

// Each change queues its own callback with its own status, so a quick stop and start are both
// reported, in order. track_obj drops the callbacks still queued when the surface is destroyed.
void RemoteControlSurface::setStatus(ScreenCaptureStatus status) {
    if (status == captureStatus_) return;
    captureStatus_ = status;
    // Told after the handler returns, never from inside it.
    Glib::signal_idle().connect_once(sigc::track_obj(
        [this, status] {
            if (captureChanged) captureChanged(status);
        },
        *this));
}

void RemoteControlSurface::restoreFocus() {
    // Focus is handed back only if the surface still has it; otherwise the user has moved
    // elsewhere and must not be pulled away. The remembered widget is forgotten in either case.
    if (window_ && has_focus() && previousFocus_) gtk_widget_grab_focus(previousFocus_);
    if (previousFocus_)
        g_object_remove_weak_pointer(G_OBJECT(previousFocus_), reinterpret_cast<gpointer*>(&previousFocus_));
    previousFocus_ = nullptr;
}

void RemoteControlSurface::grantDidChange() {
    // grant_ already holds the new value here. The old grant's swipe, click, modifiers and drag
    // are wound up first, and captureRequested_ is cleared so that updateCapture at the end can
    // start afresh.
    endDirectSwipe();
    stopCapture();
    captureRequested_ = false;
    set_tooltip_text(hasGrant() ? localized("screen.keyboard.click.to.type") : "");
    set_has_tooltip(hasGrant());
    cancelGestures();
    // Without a grant these gestures receive no events. Motion, scroll and pinch stay on, because
    // panning and zooming the view work without one.
    const auto phase = hasGrant() ? Gtk::PropagationPhase::BUBBLE : Gtk::PropagationPhase::NONE;
    click_->set_propagation_phase(phase);
    secondary_->set_propagation_phase(phase);
    drag_->set_propagation_phase(phase);
    extra_->set_propagation_phase(phase);
    // Focus gained under the earlier grant is not carried over; it has to be taken anew by a
    // click, a drag or capture.
    if (has_focus() && window_) window_->unset_focus();
    set_focusable(hasGrant());
    if (window_) updateCapture();
    else noWindowCleanUp();
}

void RemoteControlSurface::attachToWindow() {
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    // The widget can be mapped again in the same window; returning here avoids adding the key
    // controller and the connections twice.
    if (!window || window == window_) return;
    detachFromWindow();
    window_ = window;
    window_->add_controller(keys_);
    windowConnections_.push_back(window_->property_is_active().signal_changed().connect([this] {
        if (windowIsActive()) {
            updateCapture();
        } else {
            // Stops even if capture was not requested, so modifiers the host still holds are
            // released when the window loses activity.
            captureRequested_ = false;
            endDirectSwipe();
            stopCapture();
            restoreFocus();
        }
    }));
    if (auto surface = window_->get_surface(); surface && GDK_IS_TOPLEVEL(surface->gobj())) {
        inhibitor_->toplevel = GDK_TOPLEVEL(surface->gobj());
        // GLib knows nothing of this object's lifetime, so the handler id is kept and
        // detachFromWindow disconnects it.
        inhibitedHandler_ = g_signal_connect_swapped(
            inhibitor_->toplevel, "notify::shortcuts-inhibited", G_CALLBACK(+[](RemoteControlSurface* self) {
                // The desktop ended the hold while capturing: released keys are no longer owed.
                if (self->capture_.isRunning() && !self->inhibitor_->inhibited()) self->capture_.handleInterruption();
            }),
            this);
    }
    updateCapture();
}

void RemoteControlSurface::detachFromWindow() {
    if (!window_) return;
    for (auto& c : windowConnections_) c.disconnect();
    windowConnections_.clear();
    // This clean-up must run while window_ and the inhibitor's toplevel are still set:
    // restoreFocus needs the window, and ShortcutHold::restore does nothing without a toplevel.
    // Both are cleared at the end.
    captureRequested_ = false;
    endDirectSwipe();
    stopCapture();
    restoreFocus();
    cancelGestures();
    window_->remove_controller(keys_);
    if (inhibitor_->toplevel && inhibitedHandler_) g_signal_handler_disconnect(inhibitor_->toplevel, inhibitedHandler_);
    inhibitedHandler_ = 0;
    inhibitor_->toplevel = nullptr;
    window_ = nullptr;
}

// --- sending

void RemoteControlSurface::emitNow(const Frame& frame) {
    // The direct way out, used for touch frames. Going through emit would cancel the very swipe
    // they belong to.
    if (send_) send_(frame);
}

void RemoteControlSurface::emit(const Frame& frame) {
    // Other input must not mix with open touches, so a swipe in progress is cancelled at the host
    // before the frame goes out. endDirectSwipe uses emitNow, so the two do not recurse.
    if (directUpdates_.last) endDirectSwipe();
    emitNow(frame);
}

void RemoteControlSurface::endDirectSwipe() {
    // Many callers use this as a plain reset, so the cancel is sent only when a touch frame is
    // outstanding, and it is sent before the state is cleared.
    if (directUpdates_.last) emitNow(Frame::touch({Phase::cancelled, {}}));
    directSwipe_.reset();
    directUpdates_.reset();
    swipe_.reset();
    trackingSwipe_ = false;
}

void RemoteControlSurface::cancelPendingClick() {
    clickTimer_.disconnect();
    pendingClick_.reset();
}

void RemoteControlSurface::flushPendingClick() {
    if (!pendingClick_) return;
    // Copied because cancelPendingClick empties the optional, and cancelled before emitting so the
    // timer cannot send the same click again. pumpUpdates then sends the pointer position that
    // pointerMoved held back.
    const auto at = *pendingClick_;
    cancelPendingClick();
    emit(Frame::pointer(Kind::click, at.x, at.y));
    pumpUpdates();
}

// Unlike flushPendingClick this drops the waiting click. A drag is not dropped: finishDrag
// supplies the frames that end it, so the host is not left with a pressed button.
void RemoteControlSurface::cancelGestures() {
    cancelPendingClick();
    timer_.disconnect();
    updates_.pointer.reset();
    updates_.scroll.reset();
    for (const auto& f : updates_.finishDrag()) emit(f);
    dragStart_.reset();
    dragging_ = false;
}

void RemoteControlSurface::pumpUpdates() {
    // Sends what is due now, then arms a single timer for what is left. Calls made while the timer
    // runs send due work but do not move the timer.
    const double now = uptime();
    if (auto f = updates_.nextFrame(now)) emit(*f);
    if (auto t = directUpdates_.takeDue(now)) emitNow(Frame::touch(*t));
    if (timer_.connected()) return;
    std::optional<double> wake;
    if (updates_.hasWork())
        wake = directUpdates_.pending ? directUpdates_.nextUpdate : updates_.nextSendTime.value_or(now);
    else if (directUpdates_.pending) wake = directUpdates_.nextUpdate;
    if (!wake) return;
    // Rounded up, so 8.3 ms waits 9: waking early would find nothing due and only arm another
    // timer. A time already past gives 0.
    const auto ms = static_cast<unsigned>(std::max(0.0, std::ceil((*wake - now) * 1000)));
    timer_ = Glib::signal_timeout().connect(
        [this] {
            // Disconnected first, because pumpUpdates arms no new timer while this one still
            // counts as connected.
            timer_.disconnect();
            pumpUpdates();
            return false;
        },
        ms);
}

// --- keys and modifiers

void RemoteControlSurface::updateModifiers(std::uint32_t flags) {
    // Compared with what the host holds, so repeats send nothing. A real change first flushes the
    // waiting click, which belongs to the old modifiers.
    if (modifiersOfFlags(flags) == held_.remote()) return;
    flushPendingClick();
    if (auto f = held_.update(flags)) emit(*f);
}

void RemoteControlSurface::releaseModifiers() {
    if (auto f = held_.release()) emit(*f);
}

bool RemoteControlSurface::sendKey(Frame::Key key, std::uint32_t flags, std::optional<char32_t> character) {
    // One key can need several frames, sent in the order held_ gives them. The result is true
    // whatever they are, so the key event ends here.
    flushPendingClick();
    const auto frames = held_.sendKey(key, flags, character);
    for (const auto& f : frames) emit(f);
    return true;
}

namespace {

// The application's counterparts of the desktop's own command shortcuts: settings, quit, a new window,
// close and minimise (this desktop hides no application).
constexpr const char* localCommandActions[] = {"app.settings",     "app.quit",    "app.new-window", "app.close-tab",
                                               "app.close-window", "app.minimize"};

}  // namespace

bool RemoteControlSurface::isLocalCommandShortcut(unsigned keyval, Gdk::ModifierType state) const {
    auto* app = GTK_APPLICATION(g_application_get_default());
    if (!app || !GTK_IS_APPLICATION(app)) return false;
    // Keeps just the modifiers that matter for accelerators, so Caps Lock or Num Lock does not
    // stop a match.
    const auto mask =
        static_cast<GdkModifierType>(static_cast<unsigned>(state) & gtk_accelerator_get_default_mod_mask());
    // With Shift held the key value is N while the accelerator names n plus Shift, so both sides
    // are lowered and Shift is compared through the modifiers. Accelerators are read on each
    // press, so a changed shortcut counts at once.
    const unsigned lower = gdk_keyval_to_lower(keyval);
    bool found = false;
    for (const char* action : localCommandActions) {
        gchar** accels = gtk_application_get_accels_for_action(app, action);
        for (gchar** accel = accels; accel && *accel && !found; ++accel) {
            guint key = 0;
            GdkModifierType mods{};
            if (gtk_accelerator_parse(*accel, &key, &mods) && gdk_keyval_to_lower(key) == lower && mods == mask)
                found = true;
        }
        g_strfreev(accels);
        if (found) break;
    }
    return found;
}

bool RemoteControlSurface::takesKey(unsigned keyval, unsigned keycode, Gdk::ModifierType state) const {
    // Foretells whether keyPressed takes this key, using the same conditions without sending
    // anything. The two must be changed together. Modifier keys are never taken, as keyPressed
    // passes them on.
    if (!window_ || modifierFlagOfKey(keyval)) return false;
    if (!keyOfEvdev(static_cast<std::uint16_t>(keycode - 8))) return false;
    if (capture_.isRunning() && inCapture() && pointerIsOverImage() && tapTakesKey(flagsOf(state))) return true;
    if (!hasGrant() || !windowIsActive() || !has_focus() || windowHasSheet()) return false;
    if (!sendShortcuts_) return !isLocalCommandShortcut(keyval, state);
    return captureStatus_ != ScreenCaptureStatus::idle && canCapture();
}

bool RemoteControlSurface::focusedTakesKey(GtkWindow* window, unsigned keyval, unsigned keycode,
                                           Gdk::ModifierType state) {
    // A null window, no focus, or a focused widget without a C++ wrapper all end in false, since
    // dynamic_cast of null gives null.
    GtkWidget* focus = window ? gtk_root_get_focus(GTK_ROOT(window)) : nullptr;
    auto* surface = focus ? dynamic_cast<RemoteControlSurface*>(Glib::ObjectBase::_get_current_wrapper(G_OBJECT(focus)))
                          : nullptr;
    return surface && surface->takesKey(keyval, keycode, state);
}

bool RemoteControlSurface::keyPressed(unsigned keyval, unsigned keycode, Gdk::ModifierType state) {
    if (!window_) return false;
    // A dialog or popover may have opened without an event here, so the capture state is brought
    // up to date before the key is judged.
    if (sendShortcuts_) updateCapture();
    const std::uint32_t stateFlags = flagsOf(state);
    if (const auto flag = modifierFlagOfKey(keyval)) {
        // The state does not contain the key being pressed yet, so its flag is added: pressing
        // Shift alone arrives with no flags and becomes shift. False lets the modifier also reach
        // the rest of the window.
        lastFlags_ = stateFlags | flag;
        if (inCapture()) updateModifiers(lastFlags_);
        return false;
    }
    // Must be set before handle below, because the forward function of startCapture reads it.
    lastFlags_ = stateFlags;
    // The desktop's shortcuts, held off while capturing: a chord goes to the host and stays away locally.
    if (capture_.isRunning() && inCapture() && pointerIsOverImage() && tapTakesKey(stateFlags) &&
        keyOfEvdev(static_cast<std::uint16_t>(keycode - 8)))
        return capture_.handle(ScreenShortcutCapture::EventType::keyDown, static_cast<std::uint16_t>(keycode));

    if (!hasGrant() || !windowIsActive() || !has_focus() || windowHasSheet()) return false;
    const auto key = keyOfEvdev(static_cast<std::uint16_t>(keycode - 8));
    if (!key) return false;
    // Keys without a character, such as the arrows, give 0 and are sent without one.
    const gunichar typed = gdk_keyval_to_unicode(keyval);
    const std::optional<char32_t> character = typed ? std::optional<char32_t>(typed) : std::nullopt;
    if (!sendShortcuts_) {
        // Only the application's counterparts of the desktop's command shortcuts stay here; every other
        // chord, the application's other shortcuts too, is the host's.
        if (isLocalCommandShortcut(keyval, state)) return false;
        // During a pointer gesture the key is swallowed: it is not sent, and it does not act
        // locally either.
        if (click_->is_active() || drag_->is_active() || dragging_ || updates_.drag || pinchAnchor_) return true;
        flushPendingClick();
        // In this mode the modifiers travel inside the press itself, so held_ is not changed and
        // there is nothing to release later.
        emit(Frame::pressed(*key, plainKeyModifiers(*key, stateFlags, character)));
        return true;
    }
    if (captureStatus_ == ScreenCaptureStatus::idle) return false;
    if (canCapture() && has_focus()) return sendKey(*key, stateFlags, character);
    return false;
}

bool RemoteControlSurface::keyReleased(unsigned keyval, unsigned keycode, Gdk::ModifierType state) {
    if (!window_) return false;
    if (const auto flag = modifierFlagOfKey(keyval)) {
        // The state still contains the key being released, so its flag is taken out.
        lastFlags_ = flagsOf(state) & ~flag;
        if (inCapture()) updateModifiers(lastFlags_);
        return false;
    }
    // Presses are sent whole, so a release sends no frame: the forward function of startCapture
    // declines it. capture_ is told so it can pair the release with its press.
    return capture_.handle(ScreenShortcutCapture::EventType::keyUp, static_cast<std::uint16_t>(keycode));
}

// --- pointer

void RemoteControlSurface::pointerMoved(double x, double y) {
    pointer_ = ViewPoint{x, y};
    updateCapture();
    // Hovering is not sent while a click, drag, pinch or direct swipe is going on; those gestures
    // send their own positions.
    if (!hasGrant() || !windowIsActive() || pinchAnchor_ || updates_.drag || directSwipe_.hasMultipleFingers ||
        click_->is_active() || dragging_)
        return;
    const auto remote = remotePoint(*pointer_);
    if (!remote || !maps(*pointer_)) return;
    // Overwrites an unsent position, so a fast pointer costs one frame per send. While a click
    // waits, the move is kept back so that the click reaches the host first.
    updates_.pointer = *remote;
    if (!pendingClick_) pumpUpdates();
}

void RemoteControlSurface::pointerLeft() {
    pointer_.reset();
    // Capture lasts only while the pointer is over the image. Clearing the flag lets the next
    // entry start it again through updateCapture.
    captureRequested_ = false;
    endDirectSwipe();
    stopCapture();
    restoreFocus();
}

std::optional<ViewPoint> RemoteControlSurface::beginClick(ViewPoint at) {
    // The shared start of primary and secondary clicks. Off the image it returns nothing and
    // changes nothing, so a click on the bars does not take the focus.
    const auto remote = remotePoint(at);
    if (!remote || !maps(at)) return std::nullopt;
    grab_focus();
    // Held modifiers reach the host before the click; a waiting scroll step goes first.
    if (inCapture()) updateModifiers(lastFlags_);
    // The click carries its own position, so an unsent hover position is dropped. After one scroll
    // step is taken, the rest is discarded so it cannot scroll the page after the click.
    updates_.pointer.reset();
    const auto step = updates_.takeScrollStep();
    updates_.scroll.reset();
    if (step) emit(*step);
    return remote;
}

void RemoteControlSurface::primaryReleased(int presses, double x, double y) {
    if (!hasGrant() || pinchAnchor_ || dragging_) return;
    // A press that moved past the drag threshold is a drag, never a click.
    const auto press = std::exchange(clickPress_, std::nullopt);
    // With the default of 8, a release 6 right and 6 down of the press is 8.49 away and is no
    // click.
    if (!press || std::hypot(x - press->x, y - press->y) >= settingInt("gtk-dnd-drag-threshold", 8)) return;
    const auto remote = beginClick({x, y});
    if (!remote) return;
    // A first click waits for the double-click time, because the host gets either a click or a
    // doubleClick, not both. A triple click thus sends a doubleClick for the first two and, after
    // the wait, a click for the third.
    const auto startTimer = [this] {
        clickTimer_ = Glib::signal_timeout().connect(
            [this] {
                clickTimer_.disconnect();
                if (!pendingClick_) return false;
                const auto at = *pendingClick_;
                cancelPendingClick();
                emit(Frame::pointer(Kind::click, at.x, at.y));
                pumpUpdates();
                return false;
            },
            static_cast<unsigned>(settingInt("gtk-double-click-time", 400)));
    };
    if (presses % 2 == 1) {
        // An odd press starts a new click, so an older one still waiting is sent rather than
        // overwritten.
        flushPendingClick();
        pendingClick_ = *remote;
        startTimer();
    } else if (pendingClick_) {
        cancelPendingClick();
        emit(Frame::pointer(Kind::doubleClick, remote->x, remote->y));
    } else {
        // The first click of the pair has already gone out, for instance flushed by a key press,
        // so this one starts again as a single click.
        pendingClick_ = *remote;
        startTimer();
    }
}

void RemoteControlSurface::secondaryReleased(double x, double y) {
    if (!hasGrant() || pinchAnchor_) return;
    const auto remote = beginClick({x, y});
    if (!remote) return;
    flushPendingClick();
    emit(Frame::pointer(Kind::secondaryClick, remote->x, remote->y));
}

void RemoteControlSurface::dragUpdated(double dx, double dy) {
    if (!hasGrant() || pinchAnchor_ || !dragStart_) return;
    const ViewPoint at{dragStart_->x + dx, dragStart_->y + dy};
    if (!dragging_) {
        // Small movements stay a possible click: an offset of 3 and 4 is 5 long, below the default
        // 8.
        if (std::hypot(dx, dy) < settingInt("gtk-dnd-drag-threshold", 8)) return;
        dragging_ = true;
        // The drag begins where the button went down, not where the threshold was crossed, so it
        // grabs what the user pressed on.
        const auto start = remotePoint(*dragStart_);
        if (!start || !maps(*dragStart_) || updates_.drag) {
            dragStart_.reset();  // a drag from the bars sends nothing for the whole gesture
            return;
        }
        updates_.pointer.reset();
        updates_.startDrag(*start);
        flushPendingClick();
        grab_focus();
        if (inCapture()) updateModifiers(lastFlags_);
        const auto step = updates_.takeScrollStep();
        updates_.scroll.reset();
        if (step) emit(*step);
        // Sent after the waiting click, the modifiers and the scroll step, which all happened
        // before the drag.
        emit(Frame::pointer(Kind::beginDrag, start->x, start->y));
    }
    const auto p = clampedImagePoint(at);
    if (!p) return;
    // Only the newest position is kept; pumpUpdates decides when it is sent.
    if (updates_.drag) updates_.drag->latest = *p;
    pumpUpdates();
}

void RemoteControlSurface::dragEnded() {
    // dragging_ is false for a mere click and dragStart_ is empty for a drag refused at its start;
    // neither has anything to finish.
    if (dragging_ && dragStart_)
        for (const auto& f : updates_.finishDrag()) emit(f);
    dragStart_.reset();
    dragging_ = false;
}

bool RemoteControlSurface::extraPressed(unsigned button, double x, double y) {
    // Buttons 2, 8 and 9 are middle, back and forward. Outside capture they are left to the
    // application.
    if ((button != 2 && button != 8 && button != 9) || !inCapture() || !maps({x, y})) return false;
    auxiliaryButtons_.insert(button);
    return true;
}

bool RemoteControlSurface::extraReleased(unsigned button, double x, double y) {
    // Erased before the other checks, so a button released off the image is forgotten too. A
    // release without an accepted press sends nothing.
    const bool held = auxiliaryButtons_.erase(button) > 0;
    if (!held || !inCapture() || !maps({x, y})) return false;
    flushPendingClick();
    // Brings held_ up to date, because the frame below carries the modifiers read from it.
    updateModifiers(lastFlags_);
    const auto remote = remotePoint({x, y});
    const auto press = button == 2   ? Frame::PointerPress::middleClick
                       : button == 8 ? Frame::PointerPress::backClick
                                     : Frame::PointerPress::forwardClick;
    emit(Frame::modifiedPress(press, remote->x, remote->y, held_.remote()));
    return true;
}

bool RemoteControlSurface::scrolled(double dx, double dy, bool precise) {
    // Scroll events that come along with a pinch or a swipe are swallowed, so one movement does
    // not act twice.
    if (pinchAnchor_ || swipe_.hasMultipleFingers || directSwipe_.hasMultipleFingers) return true;
    flushPendingClick();
    // The host counts positive deltas as up and left; a wheel step is a fixed distance.
    const double scale = precise ? 1 : pixelsPerWheelStep;
    // One wheel step down, dy 1, becomes sy -40; a precise 12.5 to the right becomes sx -12.5.
    const double sx = -dx * scale, sy = -dy * scale;
    // Outside capture a precise scroll pans the zoomed view locally. Wheel steps still go to the
    // host.
    if (!inCapture() && viewport_.zoom > 1 && precise) {
        viewport_.pan(sx, sy);
        queue_draw();
        return true;
    }
    if (!hasGrant() || !pointer_ || !maps(*pointer_)) return false;
    if (inCapture()) updateModifiers(lastFlags_);
    updates_.addScroll(*remotePoint(*pointer_), sx, sy);
    pumpUpdates();
    return true;
}

void RemoteControlSurface::pinchBegan() {
    if (directSwipe_.hasMultipleFingers) return;
    double cx = 0, cy = 0;
    if (!zoom_->get_bounding_box_center(cx, cy)) return;
    pinchAt_ = ViewPoint{cx, cy};
    // While capturing over the image, the pinch becomes zoom keys for the host, counted from scale
    // 1. Otherwise it zooms this view.
    if (inCapture() && maps(*pinchAt_)) {
        flushPendingClick();
        remotePinchScale_ = 1;
        return;
    }
    // The image point under the fingers, which pinchChanged keeps under them. A pinch begun off
    // the image has none and is ignored.
    pinchAnchor_ = remotePoint(*pinchAt_);
    if (!pinchAnchor_) return;
    // Flushed first, as cancelGestures would discard the waiting click.
    flushPendingClick();
    cancelGestures();
    pinchStartZoom_ = viewport_.zoom;
}

void RemoteControlSurface::pinchChanged(double scale) {
    if (directSwipe_.hasMultipleFingers) return;
    double cx = 0, cy = 0;
    if (zoom_->get_bounding_box_center(cx, cy)) pinchAt_ = ViewPoint{cx, cy};
    if (remotePinchScale_) {
        if (!(scale > 0)) return;
        // Measured from the scale at the last key press. After a press at 1.2, the next comes at
        // 1.38 outward or at about 1.04 inward. One event sends at most one press, however far the
        // scale jumped.
        const double ratio = scale / *remotePinchScale_;
        if (ratio >= pinchStep || ratio <= 1 / pinchStep) {
            emit(Frame::pressed(ratio > 1 ? Frame::Key::equal : Frame::Key::minus, {Frame::Modifier::command}));
            remotePinchScale_ = scale;
        }
        return;
    }
    if (!pinchAnchor_ || !pinchAt_) return;
    // GTK's scale is relative to the start of the pinch, so it multiplies the zoom at that time,
    // not the current one.
    viewport_.setZoom(pinchStartZoom_ * scale, *pinchAnchor_, *pinchAt_);
    queue_draw();
}

// End and cancel are treated alike: the zoom reached stays.
void RemoteControlSurface::pinchEnded(bool) {
    remotePinchScale_.reset();
    pinchAnchor_.reset();
}

// --- three-finger swipes (GTK gives the finger count and the travel: each finger gets the travel)

bool RemoteControlSurface::touchpadSwipe(GdkEvent* event) {
    if (gdk_event_get_event_type(event) != GDK_TOUCHPAD_SWIPE) return false;
    if (!swipeMode_ || !hasGrant()) return false;
    const auto phase = gdk_touchpad_event_get_gesture_phase(event);
    const int fingers = static_cast<int>(gdk_touchpad_event_get_n_fingers(event));
    double dx = 0, dy = 0;
    gdk_touchpad_event_get_deltas(event, &dx, &dy);
    if (phase == GDK_TOUCHPAD_GESTURE_PHASE_CANCEL) {
        endDirectSwipe();
        return true;
    }
    // The deltas are per event, so they are summed from the start of the gesture to get the whole
    // travel.
    if (phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN) swipeDx_ = swipeDy_ = 0;
    swipeDx_ += dx;
    swipeDy_ += dy;
    swipeFingers_ = fingers;
    const bool direct = swipeMode_ == protocol::ScreenSwipeMode::direct;
    TouchMap contacts;
    for (int i = 0; i < fingers; ++i) {
        // Places the fingers evenly around the middle: three fingers give -1, 0 and 1.
        const double spread = (i - (fingers - 1) / 2.0);
        if (direct) {
            // Direct contacts are fractions of the widget. Three fingers start at x 0.42, 0.5 and
            // 0.58; 200 pixels of travel in a width of 1000 add 0.2. The minimum of 1 avoids
            // dividing by zero.
            const double w = std::max(1, get_width()), h = std::max(1, get_height());
            contacts.emplace_back(i, ViewPoint{std::clamp(0.5 + spread * 0.08 + swipeDx_ / w, 0.0, 1.0),
                                               std::clamp(0.5 + swipeDy_ / h, 0.0, 1.0)});
        } else {
            contacts.emplace_back(i, ViewPoint{spread * 20 + swipeDx_, swipeDy_});
        }
    }
    if (sendShortcuts_) updateCapture();
    // Asks canCapture rather than inCapture, so swipes work without focus and with sendShortcuts_
    // off.
    const bool allowed = canCapture() && pointerIsOverImage() && !updates_.drag;
    if (!allowed) {
        endDirectSwipe();
        return true;
    }
    if (phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN) processTouches(contacts, true, 0, true);
    else if (phase == GDK_TOUCHPAD_GESTURE_PHASE_UPDATE) processTouches(contacts, false, 0, true);
    else processTouches(contacts, false, 0, false);
    return true;
}

void RemoteControlSurface::processTouches(const TouchMap& contacts, bool reset, std::size_t remaining, bool active) {
    if (!swipeMode_) return;
    if (reset) {
        endDirectSwipe();
        trackingSwipe_ = true;
    }
    // After endDirectSwipe the rest of the gesture is ignored; tracking resumes only with a call
    // that has reset set.
    if (!trackingSwipe_) return;
    if (*swipeMode_ == protocol::ScreenSwipeMode::direct) {
        // Direct touches are not sent while the host holds modifiers.
        if (!held_.remote().empty()) {
            endDirectSwipe();
            return;
        }
        for (const auto& frame : directSwipe_.update(contacts, active)) {
            // Everything else is wound up before the first contact goes out; a click flushed later
            // would pass through emit and cancel the swipe.
            if (frame.phase == Phase::began) {
                flushPendingClick();
                cancelGestures();
                remotePinchScale_.reset();
                pinchAnchor_.reset();
            }
            for (const auto& out : directUpdates_.update(frame.phase, frame.contacts, uptime()))
                emitNow(Frame::touch(out));
        }
        pumpUpdates();
        if (active || remaining > 0) return;
        endDirectSwipe();
        return;
    }
    // In the other mode nothing is sent while the fingers are down. The contacts are gathered, and
    // the lift decides on at most one action.
    if (active) {
        swipe_.track(contacts);
        return;
    }
    if (contacts.size() >= 4) swipe_.track(contacts);
    swipe_.evaluate(contacts);
    swipe_.origins.clear();
    if (remaining > 0) return;
    // Copied out because reset clears the tracker before the action is sent.
    const auto action = swipe_.action;
    swipe_.reset();
    if (action) {
        flushPendingClick();
        emit(Frame::system(*action));
    }
    endDirectSwipe();
}

}  // namespace vexa::screen::views
