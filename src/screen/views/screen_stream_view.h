#pragma once
// The viewer's page for one remote screen: the bar on top, and below it on black the remote image with
// its control surface, a waiting panel that offers a reload after 5 s while no picture has come, or, while
// the host's display sleeps, a notice (a wake button when this viewer may control the host). Several pages
// may show one model; each counts as one visible view towards it. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "screen/views/remote_control_surface.h"
#include "screen/views/screen_control_bar.h"
#include "screen/views/screen_stream_model.h"

namespace vexa::screen::views {

class ScreenStreamView : public Gtk::Box {
public:
    struct Options {
        std::function<void()> onReturn;
        // The waiting panel's reload; none: a key frame is asked of the host.
        std::function<void()> reload;
        std::shared_ptr<Clock> clock = Clock::system();
        std::optional<Uuid> presentationID;
        // The bar's capture-access link: the desktop's page for holding off its shortcuts.
        std::function<void()> openCaptureAccess;
    };
    ScreenStreamView(std::shared_ptr<ScreenStreamModel> model, std::shared_ptr<UserDefaults> defaults, Options options);
    ~ScreenStreamView() override;

    enum class Content { waiting, asleep, wake, image };
    Content content() const { return content_; }
    bool isOverdue() const { return overdue_; }
    const Uuid& presentationID() const { return presentationID_; }
    ScreenControlBar& bar() { return bar_; }
    RemoteControlSurface* surface() { return surface_; }
    Gtk::Button& wakeButton() { return wake_; }
    Gtk::Button& reloadButton() { return reloadButton_; }
    bool directSwipesUnavailable() const;
    std::optional<protocol::ScreenSwipeMode> surfaceSwipeMode() const;

private:
    void refresh();
    void rebuildSurface();
    void updateSurface();
    void restartWaiting();
    void reload();
    static Task<void> wait(std::weak_ptr<bool> alive, ScreenStreamView* view, std::shared_ptr<Clock> clock);

    std::shared_ptr<ScreenStreamModel> model_;
    std::shared_ptr<UserDefaults> defaults_;
    Options options_;
    Uuid presentationID_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Content content_ = Content::waiting;
    ScreenCaptureStatus captureStatus_ = ScreenCaptureStatus::idle;
    bool overdue_ = false;
    bool waitingCounted_ = false;
    bool visible_ = false;

    ScreenControlBar bar_;
    Gtk::Stack area_;
    RemoteControlSurface* surface_ = nullptr;
    Gtk::Box waiting_{Gtk::Orientation::VERTICAL, 14};
    Gtk::Spinner spinner_;
    Gtk::Label waitingLabel_;
    Gtk::Label delayed_;
    Gtk::Button reloadButton_;
    Gtk::Box asleep_{Gtk::Orientation::VERTICAL, 8};
    Gtk::Label asleepHint_;
    Gtk::Button wake_;
    Gtk::Label wakeHint_;
    Gtk::Label error_;
    ScopedTask waitTask_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::screen::views
