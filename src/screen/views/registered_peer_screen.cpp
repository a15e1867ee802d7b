/*
 * Shows a peer's shared screen as a GTK page, asking for it when the page is shown and letting go
 * of it some time after it is hidden. setShown() and retry() go through restartTask(), which
 * starts visibleRun() to open the stream or hiddenRun() to release it. render() rebuilds the
 * content from `shown_`, `screen_` and `failure_`. The runs can outlast the page, so after a wait
 * they check the shared `alive_` flag before they touch the page pointer.
 */
#include "screen/views/registered_peer_screen.h"

#include "base/error.h"
#include "base/strings.h"
#include "screen/screen_session.h"
#include "screen/views/screen_stream_view.h"
#include "screen/peer_screen_viewer.h"
#include "session/feature_host.h"
#include "session/session_types.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::screen::views {

namespace {

// Null when there is no screen or it has no session yet. The page compares these pointers to see
// whether its model is still the session's, so one session must keep yielding the same model.
std::shared_ptr<ScreenStreamModel> streamOf(const std::shared_ptr<screen::RegisteredScreen>& screen) {
    auto session = screen ? screen->session() : nullptr;
    return session ? ScreenStreamModel::of(session) : nullptr;
}

// A KeyedError is caught first because it carries localized text for the person; other standard
// exceptions show their what().
std::string descriptionOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const KeyedError& error) {
        return error.localizedDescription();
    } catch (const std::exception& error) {
        return error.what();
    }
}

}  // namespace

RegisteredScreenRequests RegisteredScreenRequests::of(const std::shared_ptr<session::FeatureHost>& host) {
    // Held weakly, so a page keeping these requests does not keep the host alive; once the host is
    // gone, `current` gives null.
    std::weak_ptr<session::FeatureHost> weak = host;
    RegisteredScreenRequests r;
    r.current = [weak]() -> std::shared_ptr<ScreenStreamModel> {
        auto h = weak.lock();
        auto feature = h ? session::featureOf<screen::PeerScreenViewer>(*h) : nullptr;
        return feature ? streamOf(feature->registeredScreen.get()) : nullptr;
    };
    r.open = [weak, current = r.current]() -> Task<std::shared_ptr<ScreenStreamModel>> {
        std::weak_ptr<screen::PeerScreenViewer> feature;
        // The strong references end before the wait below. Only the weak one crosses it, so a
        // pending request does not itself hold the viewer.
        if (auto h = weak.lock())
            if (auto viewer = session::featureOf<screen::PeerScreenViewer>(*h)) feature = viewer->weak_from_this();
        co_await screen::PeerScreenViewer::open(feature);
        // The open call hands back no model, so it is looked up afterwards. Null means that no
        // screen came of it, and the exception turns that into the page's failure text.
        auto made = current();
        if (!made) throw session::RegisteredScreenError();
        co_return std::move(made);
    };
    return r;
}

RegisteredPeerScreenPage::RegisteredPeerScreenPage(RegisteredScreenRequests requests,
                                                   std::shared_ptr<UserDefaults> defaults, Options options)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      requests_(std::move(requests)),
      defaults_(std::move(defaults)),
      options_(std::move(options)) {
    set_hexpand(true);
    set_vexpand(true);
    ui::identify(*this, "peer.screen");
    // The button exists only with a return action, while the row is always added; render() decides
    // when it shows.
    if (options_.onReturn) {
        auto& back = *Gtk::make_managed<Gtk::Button>();
        auto& row = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        auto& icon = *Gtk::make_managed<Gtk::Image>();
        icon.set_from_icon_name(ui::iconForSymbol("chevron.backward"));
        row.append(icon);
        row.append(*Gtk::make_managed<Gtk::Label>(localized("action.back")));
        back.set_child(row);
        ui::identify(back, "peer.screen.back", localized("action.back"));
        back.signal_clicked().connect([this] {
            if (options_.onReturn) options_.onReturn();
        });
        backRow_.set_margin(10);
        backRow_.append(back);
    }
    append(backRow_);
    content_.set_hexpand(true);
    content_.set_vexpand(true);
    append(content_);
    render();
}

// The flag is cleared first, so a run that resumes later leaves the page alone. If nothing was
// adopted yet, the session's current stream is stopped instead, which covers a request whose
// result had not reached the page.
RegisteredPeerScreenPage::~RegisteredPeerScreenPage() {
    *alive_ = false;
    hiddenTask_.cancel();
    if (!options_.keepOnDisappear()) stopIfStillTheSessions(screen_ ? screen_ : requests_.current());
}

// The order matters: hidden wins over everything, and a held screen wins over an old failure.
RegisteredPeerScreenPage::State RegisteredPeerScreenPage::state() const {
    if (!shown_) return State::hidden;
    if (screen_) return screen_->ended.get() ? State::ended : State::showing;
    if (failure_) return State::failed;
    return State::requesting;
}

void RegisteredPeerScreenPage::setShown(bool shown) {
    // A repeated call with the same value must not start another request or begin the grace period
    // anew.
    if (shown == shown_) return;
    shown_ = shown;
    restartTask();
    render();
}

// The old stream is stopped before it is forgotten. restartTask() then raises `run_`, so a request
// still in flight finds itself outdated when it returns.
void RegisteredPeerScreenPage::retry() {
    if (screen_) stopIfStillTheSessions(screen_);
    screen_.reset();
    failure_.reset();
    request_ = Uuid::random();
    restartTask();
    render();
}

// Stops the stream only while the session still has this very model; one that has been replaced is
// left alone.
void RegisteredPeerScreenPage::stopIfStillTheSessions(const std::shared_ptr<ScreenStreamModel>& screen) {
    if (screen && requests_.current() == screen) screen->stop();
}

void RegisteredPeerScreenPage::restartTask() {
    // A new number outdates earlier visible runs without cancelling them: they finish and deal
    // with the stream they opened. The hidden run is cancelled instead, so coming back within the
    // grace period keeps the screen.
    ++run_;
    hiddenTask_.cancel();
    std::erase_if(requests_inFlight_, [](const ScopedTask& t) { return !t.isRunning(); });
    if (shown_) requests_inFlight_.push_back(spawn(visibleRun(alive_, this, run_)));
    else hiddenTask_ = spawn(hiddenRun(alive_, this));
}

Task<void> RegisteredPeerScreenPage::visibleRun(std::weak_ptr<bool> alive, RegisteredPeerScreenPage* page,
                                                std::uint64_t run) {
    // Tells hiddenRun() that there may be something to release.
    page->didRequest_ = true;
    if (page->screen_) co_return;  // the states resume
    // Local copies, because the page may be destroyed during the wait. `open` may be a coroutine
    // lambda whose captures live in the function object, so that object has to survive until the
    // call has finished.
    auto open = page->requests_.open;
    auto keep = page->options_.keepOnDisappear;
    auto current = page->requests_.current;
    std::shared_ptr<ScreenStreamModel> made;
    std::exception_ptr failure;
    try {
        made = co_await open();
    } catch (const CancellationError&) {
        // Cancellation is passed on, so that it does not appear on the page as a failed request.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    auto a = alive.lock();
    // The life checks come first and short-circuit, so `page` is read only while it exists. A
    // different `run_` means that the page was hidden, shown again or retried during the wait.
    const bool abandoned = !a || !*a || page->run_ != run || !page->shown_;
    if (abandoned) {
        // A stream that arrives too late is stopped unless the page has already adopted the same
        // model through another run, the options keep it, or the session has moved on to another
        // one.
        if (made && (!a || !*a || page->screen_ != made) && !keep() && current() == made) made->stop();
        co_return;
    }
    if (failure) {
        page->failure_ = descriptionOf(failure);
    } else {
        page->screen_ = made;
        // When sharing ends, the page redraws itself and offers to request again.
        page->endedWatch_ = made->ended.observe([page](bool) { page->render(); });
    }
    page->render();
}

Task<void> RegisteredPeerScreenPage::hiddenRun(std::weak_ptr<bool> alive, RegisteredPeerScreenPage* page) {
    // Nothing was asked for, so there is nothing to release and no grace period to wait out.
    if (!page->didRequest_) co_return;
    auto clock = page->options_.clock;
    // Being shown again during this wait cancels the run and leaves the screen untouched.
    co_await sleepFor(*clock, hiddenGrace);
    auto a = alive.lock();
    if (!a || !*a) co_return;
    // Falls back to the session's stream when a request was made but its result never reached
    // `screen_`.
    const auto screen = page->screen_ ? page->screen_ : page->requests_.current();
    if (screen && screen->keepAliveForClipboard()) {
        // Kept for clipboard sync alone: given up once sync is off or the session ended.
        a.reset();
        // The subscriptions live in the coroutine frame until the wait is over, so either event
        // can end it.
        std::vector<Subscription> watches;
        auto over = [&watches, screen](Resolver<void> r) {
            watches.push_back(screen->clipboardEnabled.observeInitial([r](bool on) {
                if (!on) r.resolve();
            }));
            watches.push_back(screen->ended.observeInitial([r](bool ended) {
                if (ended) r.resolve();
            }));
        };
        co_await suspendWith<void>(std::move(over));
        // The page may have gone during this wait, so its life is checked again before `page` is
        // used.
        a = alive.lock();
        if (!a || !*a) co_return;
    }
    // The page returns to its state before any request, so the next showing opens a fresh stream.
    page->stopIfStillTheSessions(screen);
    page->screen_.reset();
    page->failure_.reset();
    page->didRequest_ = false;
    page->render();
}

void RegisteredPeerScreenPage::render() {
    // A live stream view receives the return action itself, so the page's own back row shows only
    // while there is no running stream.
    backRow_.set_visible(options_.onReturn && (!screen_ || screen_->ended.get()));
    while (auto* child = content_.get_first_child()) content_.remove(*child);
    // Both pointed at widgets just removed from the content, so they are cleared before anything
    // can use them.
    stream_ = nullptr;
    retryButton_ = nullptr;
    // A hidden page keeps no content, though `screen_` may live on through the grace period.
    if (!shown_) return;
    // Shared by the ended and failed states; the reason line is left out when there is none.
    const auto unavailable = [this](const std::string& title, const std::optional<std::string>& reason) {
        auto& panel = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
        panel.set_halign(Gtk::Align::CENTER);
        panel.set_valign(Gtk::Align::CENTER);
        panel.set_vexpand(true);
        auto& icon = *Gtk::make_managed<Gtk::Image>();
        icon.set_from_icon_name(ui::iconForSymbol("display"));
        icon.set_pixel_size(40);
        panel.append(icon);
        auto& heading = *Gtk::make_managed<Gtk::Label>(title);
        heading.add_css_class("title-3");
        ui::identify(heading, "peer.screen.unavailable", title);
        panel.append(heading);
        if (reason) {
            auto& text = *Gtk::make_managed<Gtk::Label>(*reason);
            text.set_wrap(true);
            text.add_css_class("dim-label");
            panel.append(text);
        }
        retryButton_ = Gtk::make_managed<Gtk::Button>(localized("action.request.again"));
        ui::identify(*retryButton_, "peer.screen.retry", localized("action.request.again"));
        retryButton_->set_halign(Gtk::Align::CENTER);
        retryButton_->signal_clicked().connect([this] { retry(); });
        panel.append(*retryButton_);
        content_.append(panel);
    };
    if (screen_) {
        if (screen_->ended.get()) {
            unavailable(localized("screen.sharing.ended.title"), screen_->errorMessage.get());
            return;
        }
        ScreenStreamView::Options streamOptions;
        streamOptions.onReturn = options_.onReturn;
        // A reload from inside the stream takes the same path as the request-again button: stop,
        // forget, request anew.
        streamOptions.reload = [this] { retry(); };
        streamOptions.clock = options_.clock;
        streamOptions.openCaptureAccess = options_.openCaptureAccess;
        stream_ = Gtk::make_managed<ScreenStreamView>(screen_, defaults_, std::move(streamOptions));
        content_.append(*stream_);
        return;
    }
    if (failure_) {
        unavailable(localized("screen.sharing.start.failed"), failure_);
        return;
    }
    // Reached only when shown with neither a screen nor a failure, that is, while the request is
    // pending.
    auto& busy = *Gtk::make_managed<ui::BusyRow>(localized("screen.sharing.requesting"));
    busy.set_halign(Gtk::Align::CENTER);
    busy.set_valign(Gtk::Align::CENTER);
    busy.set_vexpand(true);
    ui::identify(busy, "peer.screen.requesting", localized("screen.sharing.requesting"));
    content_.append(busy);
}

}  // namespace vexa::screen::views
