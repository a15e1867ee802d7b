#pragma once
// What a connected guest viewer sees when the host also offers its terminal: a bar choosing between the
// host's terminal and its screen, and the chosen tool below it. The tools only choose and show; they open
// and close nothing on the host by themselves (the terminal button asks for the host's shell, as it does
// on a connection's page). Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/signal.h"
#include "guest/guest_connection_model.h"
#include "guest/views/viewer_terminal.h"

namespace vexa::session {
class SessionModel;
}

namespace vexa::guest::views {

// Opens the peer's terminal: enabled only while its channel is ready and the peer allows it.
class TerminalLaunchButton : public Gtk::Button {
public:
    TerminalLaunchButton(std::shared_ptr<ViewerTerminal> terminal, std::function<void()> showTerminal);
    // What a click does: asks for the peer's shell unless one is opening or open, then shows it.
    void launch();

private:
    void refresh();
    std::shared_ptr<ViewerTerminal> terminal_;
    std::function<void()> showTerminal_;
    std::vector<Subscription> observations_;
};

// The tools' panes, made by the window that composes them.
struct ViewerToolPanes {
    // The host's terminal of a guest terminal session, as the composer reads it; without it a connection
    // view shows the screen alone.
    std::function<std::shared_ptr<ViewerTerminal>(const std::shared_ptr<session::SessionModel>&)> terminalOf;
    // The peer's primary terminal, selected, with its tab bar.
    std::function<Gtk::Widget*(const std::shared_ptr<session::SessionModel>&)> makeTerminal;
    // The guest's remote screen; `onReturn` is its back control (none: no back control).
    std::function<Gtk::Widget*(const std::shared_ptr<GuestConnectionModel>&, std::function<void()> onReturn)>
        makeScreen;
};

class MacGuestViewerTools : public Gtk::Box {
public:
    enum class Tool { terminal, screen };
    MacGuestViewerTools(std::shared_ptr<session::SessionModel> terminal, std::shared_ptr<GuestConnectionModel> guest,
                        std::optional<Tool> tool, ViewerToolPanes panes);
    ~MacGuestViewerTools() override;

    void select(std::optional<Tool> tool);
    const std::optional<Tool>& tool() const { return tool_; }
    const std::shared_ptr<session::SessionModel>& terminal() const { return terminal_; }

private:
    void rebuildBar();
    void showTool();
    void later(std::function<void()> step);

    std::shared_ptr<session::SessionModel> terminal_;
    std::shared_ptr<ViewerTerminal> face_;
    std::shared_ptr<GuestConnectionModel> guest_;
    std::optional<Tool> tool_;
    ViewerToolPanes panes_;
    Gtk::Box bar_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Box shown_{Gtk::Orientation::VERTICAL, 0};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<Subscription> observations_;
};

}  // namespace vexa::guest::views
