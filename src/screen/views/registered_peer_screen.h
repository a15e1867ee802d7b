#pragma once
// The page of a paired computer's screen over its connected session: it asks for the screen when shown,
// shows a spinner meanwhile, the stream page once the screen session exists, and a panel with a retry
// when the request fails or the session ends. Hidden for 10 s it gives the session up; gone, at once,
// unless its creator keeps it. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "screen/views/screen_stream_model.h"

namespace vexa::session {
class FeatureHost;
}

namespace vexa::screen::views {

class ScreenStreamView;

// What the page asks of the session.
struct RegisteredScreenRequests {
    // The screen session; fails with the request's error.
    std::function<Task<std::shared_ptr<ScreenStreamModel>>()> open;
    // The session's screen now, or none.
    std::function<std::shared_ptr<ScreenStreamModel>()> current;

    static RegisteredScreenRequests of(const std::shared_ptr<session::FeatureHost>& host);
};

class RegisteredPeerScreenPage : public Gtk::Box {
public:
    struct Options {
        std::function<void()> onReturn;
        // Asked when the page goes away or a request ends after it was abandoned: true keeps the session.
        std::function<bool()> keepOnDisappear = [] { return false; };
        std::shared_ptr<Clock> clock = Clock::system();
        std::function<void()> openCaptureAccess;
    };
    static constexpr std::chrono::seconds hiddenGrace{10};

    RegisteredPeerScreenPage(RegisteredScreenRequests requests, std::shared_ptr<UserDefaults> defaults,
                             Options options);
    ~RegisteredPeerScreenPage() override;

    // Whether the page's tab is shown.
    void setShown(bool shown);
    void retry();

    enum class State { hidden, requesting, showing, ended, failed };
    State state() const;
    const std::shared_ptr<ScreenStreamModel>& screen() const { return screen_; }
    ScreenStreamView* streamView() { return stream_; }
    Gtk::Button* retryButton() { return retryButton_; }

private:
    void render();
    void restartTask();
    void stopIfStillTheSessions(const std::shared_ptr<ScreenStreamModel>& screen);
    // A request runs to its end even when the page is hidden meanwhile (so the session is not cut short);
    // a run that is no longer the current one keeps nothing.
    static Task<void> visibleRun(std::weak_ptr<bool> alive, RegisteredPeerScreenPage* page, std::uint64_t run);
    static Task<void> hiddenRun(std::weak_ptr<bool> alive, RegisteredPeerScreenPage* page);

    RegisteredScreenRequests requests_;
    std::shared_ptr<UserDefaults> defaults_;
    Options options_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool shown_ = false;
    bool didRequest_ = false;
    std::shared_ptr<ScreenStreamModel> screen_;
    std::optional<std::string> failure_;
    Uuid request_ = Uuid::random();
    std::uint64_t run_ = 0;
    std::vector<ScopedTask> requests_inFlight_;
    ScopedTask hiddenTask_;
    Subscription endedWatch_;

    Gtk::Box backRow_{Gtk::Orientation::HORIZONTAL, 0};
    Gtk::Box content_{Gtk::Orientation::VERTICAL, 0};
    ScreenStreamView* stream_ = nullptr;
    Gtk::Button* retryButton_ = nullptr;
};

}  // namespace vexa::screen::views
