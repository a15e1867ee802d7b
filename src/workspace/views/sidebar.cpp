#include "workspace/views/sidebar.h"

#include <algorithm>

#include "base/strings.h"
#include "workspace/views/styles.h"
#include "workspace/views/tab_rules.h"

namespace vexa::workspace::views {

MacWorkspaceTabLayout storedTabLayout(const UserDefaults& defaults) {
    return defaults.string(kTabLayoutKey) == "sidebar" ? MacWorkspaceTabLayout::sidebar : MacWorkspaceTabLayout::top;
}

namespace {

double upperBound(double available) { return std::min({available - 360, 0.42 * available, 360.0}); }

double bounded(double w, double available) {
    const double upper = upperBound(available);
    const double clamped = std::isfinite(w)
                               ? std::max(std::min(w, upper), 180.0)
                               : (upper > kSidebarDefaultWidth ? kSidebarDefaultWidth : std::max(upper, 180.0));
    return std::round(clamped);
}

}  // namespace

double sidebarDisplayedWidth(double w, double available) { return bounded(w, available); }

double sidebarStoredWidth(std::optional<double> given, double available) {
    if (!given || !std::isfinite(*given)) return kSidebarDefaultWidth;
    return bounded(*given, available);
}

std::string sidebarShortcut(int position) {
    return position <= 9 ? "Alt+" + std::to_string(position) : std::to_string(position);
}

MacWorkspaceSidebar::MacWorkspaceSidebar(TerminalWorkspace& workspace, WorkspaceBarActions actions,
                                         std::shared_ptr<UserDefaults> defaults)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      workspace_(workspace.weak_from_this()),
      actions_(std::move(actions)),
      defaults_(std::move(defaults)),
      header_(Gtk::Orientation::HORIZONTAL, 6),
      headerLine_(Gtk::Orientation::HORIZONTAL),
      list_(Gtk::Orientation::VERTICAL, 0),
      handle_(Gtk::Orientation::VERTICAL, 0) {
    installWorkspaceStyles();
    set_name("mac.workspace.sidebar");
    add_css_class("workspace-sidebar");
    set_hexpand(false);
    set_vexpand(true);

    auto navigation = [](Gtk::Button& button, const char* identifier, const std::string& labelKey, Gtk::Widget* icon) {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        row->set_halign(Gtk::Align::CENTER);
        row->append(*icon);
        auto* text = Gtk::make_managed<Gtk::Label>(localized(labelKey));
        text->set_ellipsize(Pango::EllipsizeMode::END);
        row->append(*text);
        button.set_child(*row);
        button.set_has_frame(false);
        button.set_hexpand(true);
        button.add_css_class("workspace-sidebar-navigation");
        button.set_tooltip_text(localized(labelKey));
        identify(button, identifier, localized(labelKey));
    };
    navigation(home_, "mac.workspace.home", "home.title", makeSymbol("house", 15));
    navigation(settings_, "mac.workspace.settings", "settings.title", makeSymbol("gearshape", 14));
    home_.signal_clicked().connect([this] {
        if (actions_.openHome) actions_.openHome();
    });
    settings_.signal_clicked().connect([this] {
        if (actions_.openSettings) actions_.openSettings();
    });
    header_.append(home_);
    header_.append(settings_);
    header_.add_css_class("workspace-sidebar-header");
    append(header_);
    headerLine_.add_css_class("workspace-sidebar-line");
    headerLine_.set_can_target(false);
    hideFromAccessibility(headerLine_);
    append(headerLine_);

    list_.add_css_class("workspace-sidebar-list");
    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller_.set_child(list_);
    scroller_.set_vexpand(true);
    body_.set_child(scroller_);
    body_.set_vexpand(true);

    // The resize handle over the trailing edge, full height.
    handle_.set_name("workspace.tabs.resize");
    handle_.add_css_class("workspace-sidebar-handle");
    handle_.set_halign(Gtk::Align::END);
    handle_.set_size_request(6, -1);
    handle_.set_cursor("col-resize");
    gtk_accessible_update_property(GTK_ACCESSIBLE(handle_.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   localized("workspace.tabs.resize").c_str(), -1);
    auto presses = Gtk::GestureClick::create();
    presses->signal_pressed().connect([this](int count, double, double) {
        if (count == 2) {
            dragOrigin_.reset();
            resize(std::nullopt, true);
        }
    });
    handle_.add_controller(presses);
    auto drag = Gtk::GestureDrag::create();
    drag->signal_drag_begin().connect([this](double, double) { dragOrigin_ = displayedWidth(); });
    drag->signal_drag_update().connect([this](double dx, double) {
        if (dragOrigin_ && dx != 0) resize(*dragOrigin_ + dx, false);
    });
    drag->signal_drag_end().connect([this](double dx, double) {
        if (dragOrigin_ && dx != 0) resize(*dragOrigin_ + dx, true);
        dragOrigin_.reset();
    });
    handle_.add_controller(drag);
    body_.add_overlay(handle_);
    append(body_);

    if (auto w = workspace_.lock()) {
        subscriptions_.push_back(w->tabs.observe([this](const auto&) { refresh(); }));
        subscriptions_.push_back(w->selectedTabID.observe([this](const auto&) { refresh(); }));
    }
    subscriptions_.push_back(defaults_->changed().connect([this](const std::string& key) {
        if (key == kSidebarWidthKey) applyWidth();
    }));
    refresh();
}

MacWorkspaceSidebar::~MacWorkspaceSidebar() { subscriptions_.clear(); }

void MacWorkspaceSidebar::setPage(MacWorkspacePage page) {
    page_ = page;
    refresh();
}

void MacWorkspaceSidebar::setAvailableWidth(double width) {
    if (width == available_) return;
    available_ = width;
    applyWidth();
}

double MacWorkspaceSidebar::displayedWidth() const {
    const double stored = defaults_->number(kSidebarWidthKey).value_or(kSidebarDefaultWidth);
    return sidebarDisplayedWidth(liveWidth_.value_or(stored), available_);
}

void MacWorkspaceSidebar::resize(std::optional<double> width, bool ended) {
    if (!ended) {
        liveWidth_ = width;
        applyWidth();
        return;
    }
    liveWidth_.reset();
    defaults_->set(kSidebarWidthKey, UserDefaults::Json(sidebarStoredWidth(width, available_)));
    applyWidth();
}

void MacWorkspaceSidebar::applyWidth() {
    const int width = static_cast<int>(displayedWidth());
    set_size_request(width, -1);
    const auto value = std::to_string(width);
    gtk_accessible_update_property(GTK_ACCESSIBLE(handle_.gobj()), GTK_ACCESSIBLE_PROPERTY_VALUE_NOW,
                                   static_cast<double>(width), GTK_ACCESSIBLE_PROPERTY_VALUE_TEXT, value.c_str(), -1);
}

std::vector<Gtk::Button*> MacWorkspaceSidebar::rows() const { return rows_; }

void MacWorkspaceSidebar::refresh() {
    setClass(home_, "selected", page_ == MacWorkspacePage::home);
    setSelectedState(home_, page_ == MacWorkspacePage::home);
    setClass(settings_, "selected", page_ == MacWorkspacePage::settings);
    setSelectedState(settings_, page_ == MacWorkspacePage::settings);
    for (auto* row : rows_) list_.remove(*row);
    rows_.clear();
    titles_.clear();
    auto w = workspace_.lock();
    if (!w) return;
    const auto selected = w->selectedTabID.get();
    int position = 0;
    for (const auto& tab : w->tabs.get()) {
        ++position;
        std::optional<std::string> remoteTitle;
        if (auto* remote = tab.remoteTab()) remoteTitle = w->remoteTabTitle(*remote);
        auto title = std::make_unique<WorkspaceTabTitle>(tab, remoteTitle, false, false, workspace_);
        title->set_hexpand(true);
        auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        content->append(*makeSymbol(tab.localSession() ? "terminal" : title->symbol(), 12));
        content->append(*title);
        auto* shortcut = Gtk::make_managed<Gtk::Label>(sidebarShortcut(position));
        shortcut->add_css_class("workspace-sidebar-shortcut");
        shortcut->set_size_request(18, -1);
        shortcut->set_xalign(1);
        content->append(*shortcut);
        auto* row = Gtk::make_managed<Gtk::Button>();
        row->set_child(*content);
        row->set_has_frame(false);
        row->add_css_class("workspace-sidebar-row");
        const bool isSelected = page_ == MacWorkspacePage::terminal && selected == tab.id();
        setClass(*row, "selected", isSelected);
        setSelectedState(*row, isSelected);
        const std::string spoken = title->spoken() + (position <= 9 ? ", " + sidebarShortcut(position) : "");
        identify(*row, "terminal.workspace.tab." + std::to_string(position), spoken);
        row->set_tooltip_text(spoken);
        const Uuid id = tab.id();
        row->signal_clicked().connect([this, id] {
            if (actions_.openTab) actions_.openTab(id);
        });
        list_.append(*row);
        rows_.push_back(row);
        titles_.push_back(std::move(title));
    }
}

}  // namespace vexa::workspace::views
