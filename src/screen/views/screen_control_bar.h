#pragma once
// The viewer's bar above a remote screen: its name and whether this viewer may control it, the desktop
// actions, the key command menu, the switches for shortcut capture and three-finger swipes, text entry,
// the receive quality, and the clipboard, microphone and screen-audio switches; short status lines below.
// Dark whatever the desktop's scheme; one row when wide, two when narrow. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "screen/shortcut_capture.h"
#include "screen/views/screen_stream_model.h"

namespace vexa::ui {
class FirstThatFits;
}

namespace vexa::screen::views {

class ScreenControlBar : public Gtk::Box {
public:
    // `openCaptureAccess` shows the desktop's page that lets this application hold off its shortcuts.
    ScreenControlBar(std::shared_ptr<ScreenStreamModel> model, std::shared_ptr<UserDefaults> defaults,
                     std::function<void()> onReturn = {}, std::function<void()> openCaptureAccess = {});
    ~ScreenControlBar() override;

    void setCaptureStatus(ScreenCaptureStatus status);
    void setDirectSwipesUnavailable(bool unavailable);

    bool hasControl() const { return model_->activeControlGrant().has_value(); }
    bool isEnteringText() const { return entering_; }
    void toggleTextEntry();
    void sendText();
    // A desktop action, command or text under the grant it was built for.
    void sendIfGrantCurrent(const protocol::GuestInputFrame& frame, const Uuid& grant);

    Gtk::Entry& textField() { return field_; }
    Gtk::Button& sendButton() { return send_; }
    Gtk::Label& byteLimitNote() { return byteNote_; }
    Gtk::LinkButton& captureAccessLink() { return accessLink_; }
    Gtk::Box& textRow() { return textRow_; }
    // The arrangement shown: 0 wide, 1 narrow, 2 narrow at the small control size.
    int arrangement() const;
    // The popovers the bar opens, for the surface to stop capturing meanwhile.
    Signal<bool> menuShown;

private:
    Gtk::Widget& titleBlock();
    Gtk::Widget& controlGroup();
    Gtk::Widget& mediaGroup();
    Gtk::Widget& qualityPicker();
    void rebuild();
    void refreshStatus();
    void refreshTextRow();
    void resetTextEntry();
    Gtk::Button& glyphButton(Gtk::Button& button, int width, int height, std::function<void(cairo_t*)> draw);
    void watch(Gtk::Popover& popover);

    std::shared_ptr<ScreenStreamModel> model_;
    std::shared_ptr<UserDefaults> defaults_;
    std::function<void()> onReturn_;
    std::function<void()> openCaptureAccess_;
    ScreenCaptureStatus captureStatus_ = ScreenCaptureStatus::idle;
    bool directSwipesUnavailable_ = false;
    bool entering_ = false;
    std::optional<Uuid> builtGrant_;
    bool hadControl_ = false;

    Gtk::Box top_{Gtk::Orientation::VERTICAL, 0};
    std::unique_ptr<ui::FirstThatFits> fits_;
    Gtk::Label clipboardNote_;
    Gtk::Label directNote_;
    Gtk::LinkButton accessLink_;
    // While the microphone is on: what it does and its stop link; while off: the last end's message.
    Gtk::Box microphoneRow_{Gtk::Orientation::HORIZONTAL, 10};
    Gtk::Image microphoneSymbol_;
    Gtk::Label microphoneStatus_;
    Gtk::Button microphoneStop_;
    Gtk::Label microphoneMessage_;
    Gtk::Label audioNote_;
    Gtk::Box textRow_{Gtk::Orientation::VERTICAL, 4};
    Gtk::Box textLine_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Entry field_;
    Gtk::Button send_;
    Gtk::Label byteNote_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::screen::views
