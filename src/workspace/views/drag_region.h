#pragma once
// The empty parts of the workspace bar behave like a title bar: a drag moves the window (the window
// system moves it, gdk_toplevel_begin_move), a double click maximises or restores it, a Control-click or
// a secondary click opens the bar's context menu. Also the tab context menu shared by the bar's parts.
// Main thread only.
#include <gtkmm.h>

#include <functional>

#include "workspace/views/tab_rules.h"

namespace vexa::workspace::views {

// The name of the action group the tab context menu's items live in, and the user default they write.
inline constexpr const char* kTabActionGroup = "workspace-tabs";
inline constexpr const char* kTabLayoutKey = "mac.workspace.tabLayout";

// The tab context menu: the tab-layout picker ("top", "sidebar") and, for a local shell the command-line
// tool trusts, the item that withdraws that trust ("revoke" with the shell's id).
Glib::RefPtr<Gio::MenuModel> tabContextMenu(const TerminalWorkspace::Tab* tab = nullptr);
// Whether a tab's shell is in its trusted-terminal registry, so that its trust can be withdrawn.
bool commandApprovalShown(const TerminalWorkspace::Tab& tab);
// Removes the shell of `tab` from its registry; false when it was no longer there.
bool revokeCommandApproval(const TerminalWorkspace::Tab& tab);
// Opens `menu` on a secondary click or a Control-click on `widget`.
void attachContextMenu(Gtk::Widget& widget, const Glib::RefPtr<Gio::MenuModel>& menu);
// The same with a menu built at each opening, so that it shows the state of that moment.
void attachContextMenu(Gtk::Widget& widget, std::function<Glib::RefPtr<Gio::MenuModel>()> menu);
// The same, built for the press at x, y in the widget.
void attachContextMenu(Gtk::Widget& widget, std::function<Glib::RefPtr<Gio::MenuModel>(double x, double y)> menu);
// The actions of the tab context menu, kept in `defaults` ("mac.workspace.tabLayout"); `revoke` gets the
// shell id of the revoke item.
Glib::RefPtr<Gio::SimpleActionGroup> tabActions(std::shared_ptr<UserDefaults> defaults,
                                                std::function<void(const Uuid&)> revoke = {});

class MacTitleBarDragRegion : public Gtk::Widget {
public:
    MacTitleBarDragRegion();
    ~MacTitleBarDragRegion() override;

    // What the window does; tests replace them. `move` gets the press in surface coordinates.
    std::function<void(Gtk::Window&)> zoom;
    std::function<void(Gtk::Window&, const Glib::RefPtr<Gdk::Device>&, int button, double x, double y, guint32 time)>
        move;
    std::function<void()> openMenu;
    // Whether a drag is being tracked since the last press.
    bool tracking() const { return tracking_; }
    // Handles a press as the click gesture reports it; public so that tests drive it without a pointer.
    void pressed(int clickCount, bool control, double x, double y);

protected:
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;

private:
    void dragged(double dx, double dy);

    Glib::RefPtr<Gtk::GestureClick> click_;
    Glib::RefPtr<Gtk::GestureDrag> drag_;
    Gtk::PopoverMenu menu_;
    bool tracking_ = false;
    double startX_ = 0, startY_ = 0;
};

}  // namespace vexa::workspace::views
