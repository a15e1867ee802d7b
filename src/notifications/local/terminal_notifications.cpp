/*
 * Posts terminal notices to the desktop and falls back to a single in-app banner when that is
 * refused or fails. postLocal stores the open action under the request's id before submitting, and
 * open, a newer banner or the banner's timer removes it again. The id ties the desktop
 * notification, the stored action and the banner together. The coroutines hold only weak
 * references while they wait, so a pending post or timer does not keep the object alive.
 */
#include "notifications/local/terminal_notifications.h"

#include <algorithm>

#include "base/strings.h"
#include "signaling/terminal_alert.h"
#include "terminal/local_terminal_session.h"
#include "terminal/program_status.h"

namespace vexa::notifications {

using protocol::TerminalProgramStatus;

std::optional<protocol::TerminalNotice> wireNotice(const TerminalNotice& shown) {
    const auto status = protocol::programStatusFromRaw(shown.status);
    if (!status) return std::nullopt;
    protocol::TerminalNotice notice;
    notice.id = shown.id;
    notice.tab = shown.tab;
    // The kind is carried over by its number, so both Kind enums must keep the same values in the
    // same order.
    if (shown.action)
        notice.action = protocol::NotificationDestination{
            protocol::NotificationDestination::Kind(int(shown.action->kind)), shown.action->url};
    notice.status = *status;
    // An empty message becomes none; content would otherwise take it as the body and show nothing
    // in place of the status text.
    if (!shown.message.empty()) notice.message = shown.message;
    return notice;
}

std::shared_ptr<TerminalNotifications> TerminalNotifications::create(Submit submit, std::shared_ptr<Clock> clock) {
    // The constructor is private, which rules out make_shared. The object has to live in a
    // shared_ptr because showBanner calls weak_from_this.
    return std::shared_ptr<TerminalNotifications>(new TerminalNotifications(std::move(submit), std::move(clock)));
}

TerminalNotifications::~TerminalNotifications() { bannerTimer_.cancel(); }

std::string TerminalNotifications::statusText(TerminalProgramStatus status) {
    switch (status) {
        case TerminalProgramStatus::waiting: return localized("notification.terminal.waiting");
        case TerminalProgramStatus::permission: return localized("notification.terminal.permission");
        case TerminalProgramStatus::question: return localized("notification.terminal.question");
        case TerminalProgramStatus::auth: return localized("notification.terminal.auth");
        case TerminalProgramStatus::done: return localized("notification.terminal.done");
        case TerminalProgramStatus::error: return localized("notification.terminal.error");
        case TerminalProgramStatus::idle:
        case TerminalProgramStatus::working: break;
    }
    return terminal::title(status);
}

LocalNotificationRequest TerminalNotifications::content(const protocol::TerminalNotice& notice,
                                                        const std::optional<std::string>& title) {
    LocalNotificationRequest request;
    request.id = Uuid::random().string();
    request.title = terminal::LocalTerminalSession::cleanTitle(title).value_or(localized("terminal.bell.local"));
    // A notice without an action gets the terminal suffix, so "  Studio " becomes "Studio · " and
    // the localized word. One with an action keeps the bare title, and its body names the action
    // unless there is a message.
    if (!notice.action) request.title += " \u00B7 " + localized("terminal.title");
    if (notice.message) request.body = *notice.message;
    else if (!notice.action) request.body = statusText(notice.status);
    else request.body = signaling::actionTitle(*notice.action);
    return request;
}

Task<void> TerminalNotifications::postLocal(std::weak_ptr<TerminalNotifications> weak, protocol::TerminalNotice notice,
                                            std::optional<std::string> title, std::function<void()> open) {
    if (!notice.isValid()) co_return;
    auto request = content(notice, title);
    Submit submit;
    {
        // The strong reference ends with this block, before the wait on the desktop. `submit` is
        // copied out so that the call needs neither the object nor the member, which setSubmit may
        // replace meanwhile.
        auto self = weak.lock();
        if (!self) co_return;
        // At 256 stored actions the oldest goes before the new one is added, so the limit is never
        // exceeded. Storing comes before submitting, so the action is already there if the
        // notification is opened early.
        if (self->actions_.size() >= maximumActions) self->actions_.erase(self->actions_.begin());
        self->actions_.push_back({request.id, std::move(open)});
        submit = self->submit_;
    }
    bool shown = false;
    try {
        if (submit) {
            Task<bool> submitting = submit(request);
            shown = co_await std::move(submitting);
        }
    } catch (const CancellationError&) {
        // Cancellation is passed on; treated as a refusal it would put up a banner for a post that
        // was called off.
        throw;
    } catch (...) {
        shown = false;
    }
    if (shown) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    // There is room for one banner, and the one being replaced can no longer be clicked, so its
    // action is dropped with it.
    if (const auto& shownBanner = self->fallback_.get()) self->removeAction(shownBanner->id);
    self->showBanner({request.id, request.title, request.body});
}

void TerminalNotifications::showBanner(Banner banner) {
    bannerTimer_.cancel();
    // Copied before the banner is moved away, since the timer needs the id too.
    const std::string id = banner.id;
    fallback_.set(std::move(banner));
    bannerTimer_ = spawn(expire(weak_from_this(), clock_, id));
}

Task<void> TerminalNotifications::expire(std::weak_ptr<TerminalNotifications> weak, std::shared_ptr<Clock> clock,
                                         std::string id) {
    try {
        co_await sleepFor(*clock, bannerLife);
    } catch (const CancellationError&) {
        // Whoever cancelled the timer has closed or replaced the banner, so nothing is removed
        // here.
        co_return;
    }
    if (auto self = weak.lock()) self->removeAction(id);
}

void TerminalNotifications::open(const std::string& id) {
    const auto it = std::ranges::find(actions_, id, &Action::id);
    if (it == actions_.end()) return;
    // Taken out before removeAction, which makes `it` invalid. The action runs last, when its id
    // is already forgotten, so it runs at most once and may itself post or open notifications.
    auto action = std::move(it->open);
    removeAction(id);
    if (action) action();
}

void TerminalNotifications::removeAction(const std::string& id) {
    std::erase_if(actions_, [&](const Action& a) { return a.id == id; });
    if (fallback_.get() && fallback_.get()->id == id) {
        bannerTimer_.cancel();
        // Must stay the last step: postLocal passes the id stored inside this very banner, so `id`
        // may not be read once the banner is cleared.
        fallback_.set(std::nullopt);
    }
}

bool TerminalNotifications::hasAction(const std::string& id) const {
    return std::ranges::any_of(actions_, [&](const Action& a) { return a.id == id; });
}

}  // namespace vexa::notifications
