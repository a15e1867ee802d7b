#pragma once
// The remote image and the control of the host through it: the newest picture drawn fitted (and zoomed)
// on black, the pointer, scroll, pinch, keys and three-finger swipes over it turned into input frames,
// and, while shortcuts are sent, the desktop's own shortcuts held off for the window. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <optional>
#include <set>

#include "base/bytes.h"
#include "protocol/guest_input_frame.h"
#include "screen/gesture_updates.h"
#include "screen/key_forwarding.h"
#include "screen/screen_viewport.h"
#include "screen/shortcut_capture.h"
#include "screen/trackpad_swipe.h"

namespace vexa::screen::views {

class RemoteControlSurface : public Gtk::Widget {
public:
    using Frame = protocol::GuestInputFrame;

    RemoteControlSurface();
    ~RemoteControlSurface() override;

    // A new picture replaces the texture; a new size lays the viewport out again.
    void setTexture(const Glib::RefPtr<Gdk::Texture>& texture);
    // The host's cursor, a unit point of the picture, drawn over it; none draws none.
    void setRemoteCursor(std::optional<ViewPoint> unit);
    // Where the host's cursor is drawn, in the surface's coordinates; none when it is not drawn.
    std::optional<ViewPoint> remoteCursorPoint() const;
    // The surface's inputs, applied in order: the grant (a change resets gestures and capture through
    // the previous `send`), then `send`, the swipe mode and whether shortcuts are sent.
    void update(std::optional<Uuid> grant, std::function<void(const Frame&)> send,
                std::optional<protocol::ScreenSwipeMode> swipeMode, bool sendShortcuts);
    // Told of every change, after the handler that made it returned.
    std::function<void(ScreenCaptureStatus)> captureChanged;

    // A menu of the window opened or closed: capture stops meanwhile.
    void menuOpened();
    void menuClosed();

    // Zooms the picture locally about the image point `center`, as a pinch there would.
    void zoom(double zoom, ViewPoint center);
    const ScreenViewport& viewport() const { return viewport_; }
    ScreenCaptureStatus captureStatus() const { return captureStatus_; }
    bool hasTexture() const { return static_cast<bool>(texture_); }
    // Whether a key pressed now goes to the host: in capture while the pointer is over the picture, else
    // (plain keys) any key the surface sends but the application's command shortcuts.
    bool takesKey(unsigned keyval, unsigned keycode, Gdk::ModifierType state) const;
    // The same for the surface that has the keyboard focus in `window`; false when none has it. The
    // window's own shortcuts step aside for such a key, so that it reaches the surface.
    static bool focusedTakesKey(GtkWindow* window, unsigned keyval, unsigned keycode, Gdk::ModifierType state);

protected:
    void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
    void size_allocate_vfunc(int width, int height, int baseline) override;
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;

private:
    class ShortcutHold;

    bool hasGrant() const { return grant_.has_value(); }
    bool windowIsActive() const;
    bool windowHasSheet() const;
    bool canCapture() const;
    bool inCapture() const;
    bool maps(ViewPoint p) const;
    std::optional<ViewPoint> remotePoint(ViewPoint p) const;
    std::optional<ViewPoint> clampedImagePoint(ViewPoint p) const;
    bool pointerIsOverImage() const;

    void updateCapture();
    void noWindowCleanUp();
    void startCapture();
    void stopCapture();
    void setStatus(ScreenCaptureStatus status);
    void restoreFocus();
    void grantDidChange();
    void layoutViewport();
    void emit(const Frame& frame);
    void emitNow(const Frame& frame);
    void endDirectSwipe();
    void cancelPendingClick();
    void flushPendingClick();
    void cancelGestures();
    void pumpUpdates();
    void updateModifiers(std::uint32_t flags);
    void releaseModifiers();
    bool sendKey(Frame::Key key, std::uint32_t flags, std::optional<char32_t> character);

    // Handlers.
    void pointerMoved(double x, double y);
    void pointerLeft();
    // The remote point of a click at `at` once what waits is sent; none when it does not map.
    std::optional<ViewPoint> beginClick(ViewPoint at);
    void primaryReleased(int presses, double x, double y);
    void secondaryReleased(double x, double y);
    void dragUpdated(double dx, double dy);
    void dragEnded();
    bool extraPressed(unsigned button, double x, double y);
    bool extraReleased(unsigned button, double x, double y);
    bool scrolled(double dx, double dy, bool precise);
    void pinchBegan();
    void pinchChanged(double scale);
    void pinchEnded(bool cancelled);
    bool touchpadSwipe(GdkEvent* event);
    void processTouches(const TouchMap& contacts, bool reset, std::size_t remaining, bool active);
    bool keyPressed(unsigned keyval, unsigned keycode, Gdk::ModifierType state);
    bool keyReleased(unsigned keyval, unsigned keycode, Gdk::ModifierType state);
    // A chord of the running application for settings, quit, a new window, close or minimise.
    bool isLocalCommandShortcut(unsigned keyval, Gdk::ModifierType state) const;

    void attachToWindow();
    void detachFromWindow();

    Glib::RefPtr<Gdk::Texture> texture_;
    std::optional<ViewPoint> remoteCursor_;
    ViewSize imageSize_;
    ScreenViewport viewport_;
    std::optional<Uuid> grant_;
    std::function<void(const Frame&)> send_;
    std::optional<protocol::ScreenSwipeMode> swipeMode_;
    bool sendShortcuts_ = false;

    std::shared_ptr<ShortcutHold> inhibitor_;
    ScreenShortcutCapture capture_;
    ScreenCaptureStatus captureStatus_ = ScreenCaptureStatus::idle;
    bool captureRequested_ = false;
    GtkWidget* previousFocus_ = nullptr;
    HeldModifiers held_;
    bool trackingMenu_ = false;
    std::optional<ViewPoint> pointer_;
    std::uint32_t lastFlags_ = 0;

    GuestGestureUpdates updates_;
    sigc::connection timer_;
    std::optional<ViewPoint> pendingClick_;
    sigc::connection clickTimer_;
    std::optional<ViewPoint> dragStart_;
    std::optional<ViewPoint> clickPress_;
    bool dragging_ = false;
    std::set<unsigned> auxiliaryButtons_;
    std::optional<ViewPoint> pinchAnchor_;
    double pinchStartZoom_ = 1;
    std::optional<double> remotePinchScale_;
    std::optional<ViewPoint> pinchAt_;

    ScreenTrackpadSwipe swipe_;
    DirectTrackpadSwipe directSwipe_;
    ScreenTrackpadUpdates directUpdates_;
    bool trackingSwipe_ = false;
    double swipeDx_ = 0, swipeDy_ = 0;
    int swipeFingers_ = 0;

    Glib::RefPtr<Gtk::GestureClick> click_, secondary_, extra_;
    Glib::RefPtr<Gtk::GestureDrag> drag_;
    Glib::RefPtr<Gtk::GestureZoom> zoom_;
    Glib::RefPtr<Gtk::EventControllerKey> keys_;
    Gtk::Window* window_ = nullptr;
    std::vector<sigc::connection> windowConnections_;
    gulong inhibitedHandler_ = 0;
};

}  // namespace vexa::screen::views
