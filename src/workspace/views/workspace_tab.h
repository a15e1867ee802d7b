#pragma once
// One tab of the workspace's strip and the title views that name a tab: a clickable title with a close
// button that shows while the pointer is over the tab, a fill for hover and selection, an accent
// underline under the selected tab and a dashed outline while the tab is dragged. The tab's button is
// named "terminal.workspace.tab.<position>", its close button "terminal.workspace.tab.<position>.close".
// Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "terminal/program_status.h"
#include "workspace/terminal_workspace.h"

namespace vexa::terminal {
class TerminalStatusLineView;
}

namespace vexa::workspace::views {

// A title with the program status beside it, in the first of three forms that fits: status with its
// time, status without its time (only when it has one), the status icon alone beside the truncated title.
class MacProgramTitle : public Gtk::Widget {
public:
    MacProgramTitle();
    ~MacProgramTitle() override;
    void set(const std::string& title, const std::string& spoken, std::optional<terminal::TerminalProgramStatus> status,
             std::optional<double> startedAt, bool viewed);
    const std::string& title() const { return title_; }
    // Whether the status shows a finished run the user has seen.
    bool viewed() const { return viewed_; }
    // The form shown at the last allocation: 0 to 2, or -1 without a status.
    int shownForm() const { return shown_; }
    // The status line's text in the form shown, empty without a status.
    std::string statusText() const;
    void setTrailingPadding(int points);

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;

private:
    struct Form;
    std::vector<Gtk::Widget*> visibleForms() const;
    int choose(int width) const;

    std::string title_;
    bool viewed_ = false;
    bool hasStatus_ = false;
    bool hasTime_ = false;
    int shown_ = -1;
    int trailing_ = 0;
    Gtk::Label plain_;
    std::vector<std::unique_ptr<Form>> forms_;
};

// The title of any tab: a local shell's number and program, a remote shell (cloud symbol) or a peer tool
// (its kind's symbol). `detailed` adds the peer to a remote or tool title.
class WorkspaceTabTitle : public Gtk::Box {
public:
    WorkspaceTabTitle(TerminalWorkspace::Tab tab, std::optional<std::string> remoteTitle, bool detailed,
                      bool reserveBell, std::weak_ptr<TerminalWorkspace> workspace = {});
    void update(TerminalWorkspace::Tab tab, std::optional<std::string> remoteTitle, bool reserveBell);
    // The title text as shown and as spoken.
    const std::string& text() const { return text_; }
    const std::string& spoken() const { return spoken_; }
    // The symbol before the title ("cloud", "display", …), empty for a local shell.
    const std::string& symbol() const { return symbol_; }
    double bellRoom() const { return bellRoom_; }
    MacProgramTitle& programTitle() { return program_; }

private:
    void refresh();
    void observe();

    TerminalWorkspace::Tab tab_;
    std::optional<std::string> remoteTitle_;
    bool detailed_;
    bool reserveBell_;
    std::weak_ptr<TerminalWorkspace> workspace_;
    std::string text_, spoken_, symbol_;
    double bellRoom_ = 0;
    Gtk::Image icon_;
    Gtk::Label toolText_;
    MacProgramTitle program_;
    std::vector<Subscription> subscriptions_;
    const void* observed_ = nullptr;
    const void* observedPeer_ = nullptr;
};

// One strip tab.
class MacWorkspaceTab : public Gtk::Overlay {
public:
    struct State {
        int position = 1;
        std::optional<std::string> remoteTitle;
        bool selected = false;
        bool lifted = false;
    };
    MacWorkspaceTab(TerminalWorkspace::Tab tab, State state, std::function<void()> activate,
                    std::function<void()> close, std::weak_ptr<TerminalWorkspace> workspace = {});
    void update(TerminalWorkspace::Tab tab, State state);
    // Draws the separator over the trailing edge.
    void setSeparator(bool shown);

    const TerminalWorkspace::Tab& tab() const { return tab_; }
    const State& state() const { return state_; }
    bool hovered() const { return hovered_; }
    void setHovered(bool hovered);
    Gtk::Button& button() { return button_; }
    Gtk::Button& closeButton() { return close_; }
    Gtk::Button& bellButton() { return bell_; }
    WorkspaceTabTitle& title() { return title_; }
    // Whether the close button shows and takes clicks.
    bool closeShown() const;
    bool underlineShown() const;
    bool bellShown() const;

private:
    void refresh();

    TerminalWorkspace::Tab tab_;
    State state_;
    std::function<void()> activate_, close_action_;
    bool hovered_ = false;
    Gtk::Button button_;
    WorkspaceTabTitle title_;
    Gtk::Button close_;
    Gtk::Box underline_;
    Gtk::Box separator_;
    Gtk::Box outline_;
    Gtk::Button bell_;
    // The bell's symbol now shown: its image is replaced only when the symbol changes, never on a mere
    // refresh, as a refresh comes from the pointer's own crossing events.
    std::string bellSymbol_;
    std::weak_ptr<TerminalWorkspace> workspace_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::workspace::views
