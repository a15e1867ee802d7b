#pragma once
// Terminal alerts meant for the person at this computer: posted as desktop notifications, and shown in an
// in-app banner when the desktop does not take them. Opening either runs what the poster supplied.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "notifications/terminal_notice.h"
#include "protocol/terminal_frame.h"

namespace vexa::notifications {

// One desktop notification as the poster builds it.
struct LocalNotificationRequest {
    static constexpr const char* category = "VEXA_LOCAL_TERMINAL";
    std::string id;  // upper-case UUID text
    std::string title;
    std::string body;
    bool operator==(const LocalNotificationRequest&) const = default;
};

// The wire form of a shown notice; none when its status is not one of the program statuses.
std::optional<protocol::TerminalNotice> wireNotice(const TerminalNotice& shown);

class TerminalNotifications : public std::enable_shared_from_this<TerminalNotifications> {
public:
    // Hands the request to the desktop: yes when it will be shown; a refusal or failure means the banner.
    using Submit = std::function<Task<bool>(LocalNotificationRequest request)>;
    struct Banner {
        std::string id;
        std::string title;
        std::string body;
        bool operator==(const Banner&) const = default;
    };
    static constexpr std::size_t maximumActions = 256;
    static constexpr Duration bannerLife = std::chrono::seconds(8);

    static std::shared_ptr<TerminalNotifications> create(Submit submit, std::shared_ptr<Clock> clock);
    ~TerminalNotifications();
    // None: every notification becomes the banner.
    void setSubmit(Submit submit) { submit_ = std::move(submit); }

    // The title and body of a valid notice; `title` none or unusable means this computer's own tab.
    static LocalNotificationRequest content(const protocol::TerminalNotice& notice,
                                            const std::optional<std::string>& title);
    static std::string statusText(protocol::TerminalProgramStatus status);

    // Posts a valid notice (an invalid one is ignored) and remembers `open` under its id; never fails.
    static Task<void> postLocal(std::weak_ptr<TerminalNotifications> weak, protocol::TerminalNotice notice,
                                std::optional<std::string> title, std::function<void()> open);
    // Runs and forgets the action of one notification; an unknown or used id does nothing.
    void open(const std::string& id);
    // Forgets one notification's action and closes its banner.
    void removeAction(const std::string& id);

    // The banner shown, if any; it goes after `bannerLife`.
    const Published<std::optional<Banner>>& fallback() const { return fallback_; }
    [[nodiscard]] Subscription observeFallback(std::function<void(const std::optional<Banner>&)> handler) {
        return fallback_.observe(std::move(handler));
    }
    bool hasAction(const std::string& id) const;

private:
    TerminalNotifications(Submit submit, std::shared_ptr<Clock> clock)
        : submit_(std::move(submit)), clock_(std::move(clock)) {}
    void showBanner(Banner banner);
    static Task<void> expire(std::weak_ptr<TerminalNotifications> weak, std::shared_ptr<Clock> clock, std::string id);

    struct Action {
        std::string id;
        std::function<void()> open;
    };
    Submit submit_;
    std::shared_ptr<Clock> clock_;
    std::vector<Action> actions_;  // oldest first
    Published<std::optional<Banner>> fallback_;
    TaskHandle bannerTimer_;
};

}  // namespace vexa::notifications
