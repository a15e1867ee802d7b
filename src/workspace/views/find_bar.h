#pragma once
// The find bar over a window's terminal: it holds the query and the no-match state, opens on the
// application's find commands for its own workspace, and searches the selected tab's terminal page.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/notification_center.h"
#include "base/signal.h"
#include "base/task.h"
#include "workspace/terminal_workspace.h"

namespace vexa::terminal {
class TerminalDisplay;
}

namespace vexa::workspace::views {

// Posted by the find commands, on their application's centre, with the target window's workspace as
// object; the user information is a TerminalSearchInfo whose "action" is "show", "next" or "previous".
inline constexpr const char* kTerminalSearchNotification = "VEXA.terminalSearchAction";
using TerminalSearchInfo = std::map<std::string, std::string>;
// Typing waits this long for the next keystroke before it searches.
inline constexpr std::chrono::milliseconds kFindTypingPause{120};

class MacTerminalFindBar : public std::enable_shared_from_this<MacTerminalFindBar> {
public:
    // What the bar asks of the terminal page; the terminal display's own search by default.
    struct Page {
        std::function<Task<bool>(std::weak_ptr<terminal::TerminalDisplay>, std::string, bool, bool)> find;
        std::function<void(terminal::TerminalDisplay&)> clearFind;
        std::shared_ptr<Clock> clock;
    };
    static Page terminalPage();

    // Follows the find commands posted on `commands` for `workspace`.
    static std::shared_ptr<MacTerminalFindBar> make(std::shared_ptr<TerminalWorkspace> workspace,
                                                    NotificationCenter& commands, Page page = terminalPage());
    ~MacTerminalFindBar();
    MacTerminalFindBar(const MacTerminalFindBar&) = delete;
    MacTerminalFindBar& operator=(const MacTerminalFindBar&) = delete;

    // The bar in the terminal area's top trailing corner; it draws nothing while not presented.
    GtkWidget* widget() const { return bar_; }
    bool isPresented() const { return presented_; }
    bool noMatch() const { return noMatch_; }
    std::string query() const;
    GtkWidget* field() const { return field_; }
    GtkWidget* previousButton() const { return previous_; }
    GtkWidget* nextButton() const { return next_; }
    GtkWidget* closeButton() const { return close_; }
    GtkWidget* noMatchLabel() const { return noMatchLabel_; }

    void search(bool previous, bool incremental);
    void close();

private:
    MacTerminalFindBar(std::shared_ptr<TerminalWorkspace> workspace, Page page);
    void build(NotificationCenter& commands);
    void present();
    void setNoMatch(bool noMatch);
    void queryChanged();
    void received(const Notification& notification);
    static Task<void> lookup(std::weak_ptr<MacTerminalFindBar> weak, std::weak_ptr<terminal::TerminalDisplay> display,
                             std::string query, bool previous, bool incremental);

    std::shared_ptr<TerminalWorkspace> workspace_;
    Page page_;
    GtkWidget* bar_ = nullptr;
    GtkWidget* field_ = nullptr;
    GtkWidget* noMatchLabel_ = nullptr;
    GtkWidget* previous_ = nullptr;
    GtkWidget* next_ = nullptr;
    GtkWidget* close_ = nullptr;
    bool presented_ = false;
    bool noMatch_ = false;
    bool settingQuery_ = false;
    ScopedTask lookup_;
    std::vector<Subscription> observations_;
};

}  // namespace vexa::workspace::views
