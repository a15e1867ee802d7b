#pragma once
// One question at a time to the person at this computer: a title, labelled values, a note and a countdown;
// allow or refuse. No answer within 90 seconds, closing the window or cancelling the caller refuses.
// The window itself is drawn by the views, handed in as a presenter; all state lives on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"

namespace vexa::agent {

struct CommandApprovalRequest {
    struct Row {
        std::string label;
        std::string value;
        bool operator==(const Row&) const = default;
    };
    std::string title;
    std::vector<Row> rows;
    std::string note;
};

// A shown question. Dropping it must not report a close.
class CommandApprovalWindow {
public:
    virtual ~CommandApprovalWindow() = default;
    virtual void close() = 0;
};

class CommandApprovalPanel : public std::enable_shared_from_this<CommandApprovalPanel> {
public:
    static constexpr Duration timeLimit = std::chrono::seconds(90);

    struct Shown {
        const CommandApprovalRequest& request;
        Duration deadline;                   // on the clock's continuous time
        std::function<void(bool)> answer;    // the buttons: true allows
        std::function<void()> closedByUser;  // the window's own close button
    };
    using Presenter = std::function<std::unique_ptr<CommandApprovalWindow>(const Shown&)>;

    // The application's panel comes with its services; its presenter is set once the application has windows.
    explicit CommandApprovalPanel(std::shared_ptr<Clock> clock, Presenter presenter = {});
    void setPresenter(Presenter presenter) { presenter_ = std::move(presenter); }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    // True only when the person allowed. Throws CancellationError when the caller is cancelled on entry
    // and MCPFailure ("command.busy") while another question is showing; a caller cancelled while
    // waiting gets false.
    static Task<bool> requestApproval(std::weak_ptr<CommandApprovalPanel> weak, CommandApprovalRequest request);
    bool isShowing() const { return active_.has_value(); }

    // Seconds the countdown shows at `now`: the time left, rounded up, never below 0.
    static long long secondsLeft(Duration deadline, Duration now);

private:
    void finish(bool answer, const Uuid& id, bool closing);

    std::shared_ptr<Clock> clock_;
    Presenter presenter_;
    std::optional<Uuid> active_;
    std::optional<Resolver<bool>> pending_;
    std::unique_ptr<CommandApprovalWindow> window_;
};

}  // namespace vexa::agent
