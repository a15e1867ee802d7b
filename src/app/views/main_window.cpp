#include "app/views/main_window.h"

#include <algorithm>

#include "base/strings.h"
#include "terminal/local_terminal_session.h"

namespace vexa::app::views {

using workspace::MacWorkspacePage;

std::optional<double> homeSidebarWidth(double width) {
    if (width < 600) return std::nullopt;
    return std::min(std::max(0.26 * width, 198.0), 258.0);
}

namespace {

constexpr int kLeadingInset = 78;

GtkWidget* barButton(const char* name, const char* icon, const std::string& tooltip) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon);
    gtk_widget_set_name(button, name);
    gtk_widget_set_tooltip_text(button, tooltip.c_str());
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_set_size_request(button, 30, -1);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    return button;
}

template <typename F>
void onClicked(GtkWidget* button, F* action) {
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<F*>(data))(); }),
                     action);
}

GtkWidget* placeholder(const char* name, const std::string& text) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_name(box, name);
    gtk_widget_set_hexpand(box, TRUE);
    gtk_widget_set_vexpand(box, TRUE);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_add_css_class(label, "dim-label");
    gtk_widget_set_vexpand(label, TRUE);
    gtk_box_append(GTK_BOX(box), label);
    return box;
}

}  // namespace

MacUnifiedView::MacUnifiedView(std::shared_ptr<workspace::TerminalWorkspace> workspace,
                               std::shared_ptr<workspace::MacWorkspaceNavigation> navigation, bool isMainWindow,
                               Actions actions)
    : workspace_(std::move(workspace)),
      navigation_(std::move(navigation)),
      isMainWindow_(isMainWindow),
      actions_(std::move(actions)) {
    // The workspace bar: window controls where gtk-decoration-layout puts them, home, the tabs, new tab
    // and settings. It is the window's titlebar, so dragging it moves the window.
    bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    g_object_ref_sink(bar_);
    gtk_widget_set_name(bar_, "mac.workspace.bar");
    gtk_widget_add_css_class(bar_, "vexa-workspace-bar");
    gtk_widget_set_size_request(bar_, -1, 38);
    GtkWidget* start = gtk_window_controls_new(GTK_PACK_START);
    gtk_widget_set_size_request(start, kLeadingInset, -1);
    gtk_box_append(GTK_BOX(bar_), start);
    GtkWidget* home = barButton("mac.workspace.home", "go-home-symbolic", localized("home.title"));
    onClicked(home, &actions_.openHome);
    gtk_box_append(GTK_BOX(bar_), home);
    tabBox_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
    gtk_widget_set_name(tabBox_, "terminal.workspace.tabs");
    gtk_box_append(GTK_BOX(bar_), tabBox_);
    GtkWidget* add = barButton("terminal.workspace.new.local", "list-add-symbolic", localized("workspace.tab.new"));
    onClicked(add, &actions_.newTab);
    gtk_box_append(GTK_BOX(bar_), add);
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    gtk_box_append(GTK_BOX(bar_), spacer);
    GtkWidget* settings = barButton("mac.workspace.settings", "emblem-system-symbolic", localized("menu.settings"));
    onClicked(settings, &actions_.openSettings);
    gtk_box_append(GTK_BOX(bar_), settings);
    gtk_box_append(GTK_BOX(bar_), gtk_window_controls_new(GTK_PACK_END));

    GtkGesture* drag = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag), 0);
    g_signal_connect(drag, "pressed", G_CALLBACK((+[](GtkGestureClick* gesture, int presses, double x, double y, gpointer) {
                         GtkWidget* bar = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
                         GtkWidget* picked = gtk_widget_pick(bar, x, y, GTK_PICK_DEFAULT);
                         if (picked && picked != bar && gtk_widget_get_ancestor(picked, GTK_TYPE_BUTTON)) return;
                         auto* window = GTK_WINDOW(gtk_widget_get_root(bar));
                         GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
                         if (!GDK_IS_TOPLEVEL(surface)) return;
                         const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
                         GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(gesture));
                         if (button == GDK_BUTTON_SECONDARY ||
                             (button == GDK_BUTTON_PRIMARY && (gdk_event_get_modifier_state(event) & GDK_CONTROL_MASK))) {
                             gdk_toplevel_show_window_menu(GDK_TOPLEVEL(surface), event);
                             return;
                         }
                         if (button != GDK_BUTTON_PRIMARY) return;
                         if (presses == 2) {
                             if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
                             else gtk_window_maximize(window);
                             return;
                         }
                         double rootX = x, rootY = y;
                         gtk_widget_translate_coordinates(bar, GTK_WIDGET(window), x, y, &rootX, &rootY);
                         gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
                         gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), gdk_event_get_device(event), int(button), rootX,
                                                 rootY, gdk_event_get_time(event));
                     })),
                     nullptr);
    gtk_widget_add_controller(bar_, GTK_EVENT_CONTROLLER(drag));

    // The page area: the terminal area always present, the home or settings page over it.
    pageArea_ = gtk_overlay_new();
    g_object_ref_sink(pageArea_);
    gtk_widget_set_name(pageArea_, "mac.page.area");
    gtk_widget_set_overflow(pageArea_, GTK_OVERFLOW_HIDDEN);
    terminalArea_ = std::make_unique<workspace::views::TerminalWorkspaceView>(workspace_);
    gtk_overlay_set_child(GTK_OVERLAY(pageArea_), terminalArea_->widget());
    pages_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(pages_, TRUE);
    gtk_widget_set_vexpand(pages_, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(pageArea_), pages_);

    home_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_name(home_, "mac.home");
    gtk_widget_add_css_class(home_, "vexa-home");
    gtk_widget_set_hexpand(home_, TRUE);
    gtk_widget_set_vexpand(home_, TRUE);
    homeSidebar_ = placeholder("mac.home.sidebar", localized("home.title"));
    gtk_widget_set_hexpand(homeSidebar_, FALSE);
    gtk_box_append(GTK_BOX(home_), homeSidebar_);
    gtk_box_append(GTK_BOX(home_), gtk_separator_new(GTK_ORIENTATION_VERTICAL));
    gtk_box_append(GTK_BOX(home_), placeholder("mac.home.detail", localized("home.detail.empty")));
    gtk_box_append(GTK_BOX(pages_), home_);
    homeTick_ = gtk_widget_add_tick_callback(
        home_,
        +[](GtkWidget* widget, GdkFrameClock*, gpointer self) -> gboolean {
            static_cast<MacUnifiedView*>(self)->layoutHome(gtk_widget_get_width(widget));
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    settings_ = placeholder("mac.settings", localized("menu.settings"));
    gtk_box_append(GTK_BOX(pages_), settings_);

    observations_.push_back(navigation_->page.observeInitial([this](const MacWorkspacePage& page) { showPage(page); }));
    observations_.push_back(workspace_->tabs.observeInitial([this](const auto&) { rebuildTabButtons(); }));
    observations_.push_back(workspace_->selectedTabID.observe([this](const auto&) { rebuildTabButtons(); }));
}

MacUnifiedView::~MacUnifiedView() {
    observations_.clear();
    if (homeTick_) gtk_widget_remove_tick_callback(home_, homeTick_);
    terminalArea_.reset();
    g_object_unref(pageArea_);
    g_object_unref(bar_);
}

void MacUnifiedView::layoutHome(double width) {
    if (width <= 0 || width == homeWidth_) return;
    homeWidth_ = width;
    const auto sidebar = homeSidebarWidth(width);
    homeHorizontal_ = sidebar.has_value();
    sidebarWidth_ = sidebar;
    // One container whose arrangement changes, so the sidebar and the detail pane keep their identity.
    gtk_orientable_set_orientation(GTK_ORIENTABLE(home_),
                                   homeHorizontal_ ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL);
    GtkWidget* divider = gtk_widget_get_next_sibling(homeSidebar_);
    gtk_orientable_set_orientation(GTK_ORIENTABLE(divider),
                                   homeHorizontal_ ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL);
    gtk_widget_set_size_request(homeSidebar_, sidebar ? int(*sidebar) : -1, -1);
    gtk_widget_set_vexpand(homeSidebar_, homeHorizontal_);
    if (homeHorizontal_) gtk_widget_remove_css_class(homeSidebar_, "compact");
    else gtk_widget_add_css_class(homeSidebar_, "compact");
}

void MacUnifiedView::showPage(MacWorkspacePage page) {
    const bool terminal = page == MacWorkspacePage::terminal;
    GtkWidget* area = terminalArea_->widget();
    gtk_widget_set_opacity(area, terminal ? 1.0 : 0.0);
    gtk_widget_set_can_target(area, terminal);
    gtk_widget_set_can_focus(area, terminal);
    gtk_accessible_update_state(GTK_ACCESSIBLE(area), GTK_ACCESSIBLE_STATE_HIDDEN, !terminal, -1);
    terminalArea_->setVisible(terminal);
    gtk_widget_set_visible(pages_, !terminal);
    gtk_widget_set_visible(home_, page == MacWorkspacePage::home);
    gtk_widget_set_visible(settings_, page == MacWorkspacePage::settings);
    rebuildTabButtons();
    if (terminal) terminalArea_->focusSelected();
}

void MacUnifiedView::rebuildTabButtons() {
    while (GtkWidget* child = gtk_widget_get_first_child(tabBox_)) gtk_box_remove(GTK_BOX(tabBox_), child);
    const auto selected = workspace_->selectedTabID.get();
    int position = 0;
    for (const auto& tab : workspace_->tabs.get()) {
        ++position;
        std::string title;
        if (auto* local = tab.localSession()) title = std::to_string(local->number()) + " " + local->title().get();
        else if (auto* remote = tab.remoteTab()) title = workspace_->remoteTabTitle(*remote);
        else title = localized("workspace.tab.tool");
        GtkWidget* button = gtk_toggle_button_new_with_label(title.c_str());
        const std::string name = "terminal.workspace.tab." + std::to_string(position);
        gtk_widget_set_name(button, name.c_str());
        gtk_widget_add_css_class(button, "flat");
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button),
                                     selected && *selected == tab.id() &&
                                         navigation_->page.get() == MacWorkspacePage::terminal);
        auto* id = new Uuid(tab.id());
        g_object_set_data_full(G_OBJECT(button), "tab", id, +[](gpointer p) { delete static_cast<Uuid*>(p); });
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                             auto* view = static_cast<MacUnifiedView*>(self);
                             auto* tab = static_cast<Uuid*>(g_object_get_data(G_OBJECT(b), "tab"));
                             if (view->actions_.openTab && tab) view->actions_.openTab(*tab);
                         }),
                         this);
        gtk_box_append(GTK_BOX(tabBox_), button);
    }
}

}  // namespace vexa::app::views
