#include "app/views/main_window.h"

#include <algorithm>

#include "base/strings.h"
#include "pairing/views/pairing_forms.h"
#include "session/session_model.h"
#include "terminal/local_terminal_session.h"
#include "transport/connection_route.h"
#include "workspace/session_link.h"

namespace vexa::app::views {

using workspace::MacWorkspacePage;

std::optional<double> homeSidebarWidth(double width) {
    if (width < 600) return std::nullopt;
    return std::min(std::max(0.26 * width, 198.0), 258.0);
}

std::optional<MacRegistrationBlocker> registrationBlocker(bool pushRouteEnabled, bool acceptsNewExchange) {
    if (!pushRouteEnabled) return MacRegistrationBlocker::pushOff;
    if (!acceptsNewExchange) return MacRegistrationBlocker::busy;
    return std::nullopt;
}

std::string registrationBlockerKey(MacRegistrationBlocker blocker) {
    return blocker == MacRegistrationBlocker::pushOff ? "home.register.blocked.push.off" : "home.register.blocked.busy";
}

std::vector<workspace::RemotePeer> remotePeers(const std::vector<routes::OutgoingConnections::Link>& links) {
    std::vector<workspace::RemotePeer> peers;
    for (const auto& link : links) {
        if (!link.model) continue;
        const auto& name = link.model->exchange.peerDisplayName.get();
        peers.push_back({workspace::SessionLink::of(link.model), name ? *name : link.fallbackName, nullptr});
    }
    return peers;
}

void MacUnifiedView::offerPeers(const std::vector<workspace::RemotePeer>& peers) {
    if (offeredPeers_ == peers) return;
    offeredPeers_ = peers;
    workspace_->observePeers(peers);
}

namespace {

// The theme paints a titlebar with a background image over any colour: the bar's own colour shows only
// without it.
void installWindowStyles() {
    static bool installed = false;
    GdkDisplay* display = gdk_display_get_default();
    if (installed || !display) return;
    installed = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    "window.csd > .titlebar.workspace-bar, .titlebar.workspace-bar "
                                    "{ background-image: none; box-shadow: none; }"
                                    ".titlebar.workspace-bar windowcontrols button { color: #EEF2F0; }",
                                    -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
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
                               int windowID, std::shared_ptr<UserDefaults> defaults, Actions actions)
    : workspace_(std::move(workspace)),
      navigation_(std::move(navigation)),
      isMainWindow_(isMainWindow),
      actions_(std::move(actions)),
      defaults_(defaults ? defaults : UserDefaults::standard()) {
    // The workspace bar is the window's titlebar.
    installWindowStyles();
    workspace::views::WorkspaceBarActions barActions{actions_.openHome, actions_.openSettings, actions_.openTab,
                                                     actions_.newTab};
    bar_ = std::make_unique<workspace::views::MacWorkspaceBar>(*workspace_, windowID, std::move(barActions),
                                                               std::move(defaults));
    bar_->onTabDroppedOutside = [this](const Uuid& tab) {
        if (actions_.dropTabOutside) actions_.dropTabOutside(tab);
    };
    bar_->onTabDrop = [this](const workspace::views::TabDragPayload& payload, int index) {
        return actions_.dropTab && actions_.dropTab(payload.windowID, payload.tab, index);
    };

    // The window content: the tab sidebar (in the sidebar layout) beside the page area.
    root_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    g_object_ref_sink(root_);
    gtk_widget_set_name(root_, "mac.window.content");
    rootTick_ = gtk_widget_add_tick_callback(
        root_,
        +[](GtkWidget* widget, GdkFrameClock*, gpointer self) -> gboolean {
            if (auto* sidebar = static_cast<MacUnifiedView*>(self)->sidebar_.get())
                sidebar->setAvailableWidth(gtk_widget_get_width(widget));
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);

    // The page area: the terminal area always present, the home or settings page over it.
    pageArea_ = gtk_overlay_new();
    g_object_ref_sink(pageArea_);
    gtk_widget_set_name(pageArea_, "mac.page.area");
    gtk_widget_set_overflow(pageArea_, GTK_OVERFLOW_HIDDEN);
    gtk_widget_set_hexpand(pageArea_, TRUE);
    gtk_box_append(GTK_BOX(root_), pageArea_);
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
    homeSidebar_ = makeHomeSidebar();
    gtk_widget_set_hexpand(homeSidebar_, FALSE);
    gtk_box_append(GTK_BOX(home_), homeSidebar_);
    gtk_box_append(GTK_BOX(home_), gtk_separator_new(GTK_ORIENTATION_VERTICAL));
    windowNavigation_ = std::make_shared<workspace::MacWindowNavigation>(navigation_, workspace_);
    DetailPane::Inputs paneInputs;
    paneInputs.navigation = windowNavigation_;
    detailPane_ = std::make_unique<DetailPane>(std::move(paneInputs));
    gtk_widget_set_name(GTK_WIDGET(detailPane_->gobj()), "mac.home.detail");
    gtk_widget_set_hexpand(GTK_WIDGET(detailPane_->gobj()), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(detailPane_->gobj()), TRUE);
    gtk_box_append(GTK_BOX(home_), GTK_WIDGET(detailPane_->gobj()));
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
    // Every window follows the layout setting as it changes.
    observations_.push_back(defaults_->changed().connect([this](const std::string& key) {
        if (key == workspace::views::kTabLayoutKey) updateTabLayout();
    }));
    observations_.push_back(workspace_->tabs.observe([this](const auto&) { updateTabLayout(); }));
    updateTabLayout();
}

void MacUnifiedView::updateTabLayout() {
    const bool shows =
        workspace::views::storedTabLayout(*defaults_) == workspace::views::MacWorkspaceTabLayout::sidebar &&
        !workspace_->tabs.get().empty();
    bar_->setShowsSidebar(shows);
    if (shows == static_cast<bool>(sidebar_)) return;
    if (!shows) {
        gtk_box_remove(GTK_BOX(root_), GTK_WIDGET(sidebar_->gobj()));
        sidebar_.reset();
        return;
    }
    workspace::views::WorkspaceBarActions actions{actions_.openHome, actions_.openSettings, actions_.openTab,
                                                  actions_.newTab};
    sidebar_ = std::make_unique<workspace::views::MacWorkspaceSidebar>(*workspace_, std::move(actions), defaults_);
    // A row pulled out of the sidebar travels as a tab pulled off the bar does.
    sidebar_->externalDragPayload = [this](const Uuid& tab) {
        return workspace::views::tabDragPayload(bar_->windowID(), tab);
    };
    sidebar_->onDroppedOnNoWindow = [this](const Uuid& tab) {
        if (bar_->onTabDroppedOutside) bar_->onTabDroppedOutside(tab);
    };
    sidebar_->setPage(navigation_->page.get());
    sidebar_->setAvailableWidth(gtk_widget_get_width(root_));
    gtk_box_prepend(GTK_BOX(root_), GTK_WIDGET(sidebar_->gobj()));
}

MacUnifiedView::~MacUnifiedView() {
    sheets_.reset();
    modelObserver_.reset();
    observations_.clear();
    if (homeTick_) gtk_widget_remove_tick_callback(home_, homeTick_);
    findBar_.reset();
    if (rootTick_) gtk_widget_remove_tick_callback(root_, rootTick_);
    if (sidebar_) gtk_box_remove(GTK_BOX(root_), GTK_WIDGET(sidebar_->gobj()));
    sidebar_.reset();
    terminalArea_.reset();
    g_object_unref(pageArea_);
    g_object_unref(root_);
}

// The home sidebar: the title and the registration entries, which stay disabled until a session is
// attached and while registering is not possible.
GtkWidget* MacUnifiedView::makeHomeSidebar() {
    // The sidebar itself spans its frame; its entries keep their distance from the edges inside it.
    GtkWidget* sidebar = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(sidebar, "mac.home.sidebar");
    gtk_widget_set_hexpand(sidebar, FALSE);
    gtk_widget_set_vexpand(sidebar, TRUE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_append(GTK_BOX(sidebar), box);
    for (auto set : {gtk_widget_set_margin_top, gtk_widget_set_margin_bottom, gtk_widget_set_margin_start,
                     gtk_widget_set_margin_end})
        set(box, 12);
    GtkWidget* title = gtk_label_new(localized("home.title").c_str());
    gtk_widget_add_css_class(title, "title-3");
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_box_append(GTK_BOX(box), title);
    auto entry = [&](const char* name, const std::string& key, workspace::MacRegistrationSheet sheet) {
        GtkWidget* button = gtk_button_new_with_label(localized(key).c_str());
        gtk_widget_set_name(button, name);
        gtk_widget_set_tooltip_text(button, localized(key).c_str());
        // The sidebar's frame sets its width: a long title shortens rather than widening it.
        if (GtkWidget* label = gtk_button_get_child(GTK_BUTTON(button)); GTK_IS_LABEL(label)) {
            gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
            gtk_label_set_max_width_chars(GTK_LABEL(label), 12);
        }
        gtk_widget_set_sensitive(button, FALSE);
        auto* held = new workspace::MacRegistrationSheet(sheet);
        g_object_set_data_full(
            G_OBJECT(button), "sheet", held,
            +[](gpointer p) { delete static_cast<workspace::MacRegistrationSheet*>(p); });
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                             auto* view = static_cast<MacUnifiedView*>(self);
                             auto* sheet =
                                 static_cast<workspace::MacRegistrationSheet*>(g_object_get_data(G_OBJECT(b), "sheet"));
                             view->windowNavigation_->registerSheet(*sheet);
                         }),
                         this);
        gtk_box_append(GTK_BOX(box), button);
        return button;
    };
    registerShare_ = entry("home.register.share", "device.add",
                           {workspace::MacRegistrationSheet::Kind::share, workspace::KeyRegistrationMethod::code});
    registerConnect_ = entry("home.register.connect", "home.connect.computer",
                             {workspace::MacRegistrationSheet::Kind::connect, std::nullopt});
    registerBlocker_ = gtk_label_new("");
    gtk_widget_set_name(registerBlocker_, "home.register.blocker");
    gtk_widget_add_css_class(registerBlocker_, "dim-label");
    gtk_label_set_wrap(GTK_LABEL(registerBlocker_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(registerBlocker_), 16);
    gtk_label_set_xalign(GTK_LABEL(registerBlocker_), 0);
    gtk_widget_set_visible(registerBlocker_, FALSE);
    gtk_box_append(GTK_BOX(box), registerBlocker_);
    return sidebar;
}

void MacUnifiedView::refreshHomeSidebar() {
    if (!model_) return;
    const auto& preferences = model_->cloudPreferences() ? model_->cloudPreferences() : defaults_;
    const auto blocker = registrationBlocker(transport::isEnabled(transport::ConnectionRoute::apns, *preferences),
                                             model_->acceptsNewExchange());
    gtk_widget_set_sensitive(registerShare_, !blocker);
    gtk_widget_set_sensitive(registerConnect_, !blocker);
    gtk_widget_set_visible(registerBlocker_, blocker.has_value());
    gtk_label_set_text(GTK_LABEL(registerBlocker_), blocker ? localized(registrationBlockerKey(*blocker)).c_str() : "");
}

void MacUnifiedView::attachSession(GtkWindow* window, std::shared_ptr<session::SessionModel> model,
                                   SheetActions actions) {
    sheets_.reset();
    model_ = std::move(model);
    if (!model_) return;
    sheets_ = std::make_unique<WindowSheets>(window, isMainWindow_, windowNavigation_, model_, std::move(actions));
    modelObserver_ = std::make_shared<pairing::views::ModelObserver>(*model_, [this] { refreshHomeSidebar(); });
    // The entries as window actions too, so that scripts and keyboard users reach them over the bus.
    if (GTK_IS_APPLICATION_WINDOW(window)) {
        const std::pair<const char*, GtkWidget*> entries[] = {{"register-device", registerShare_},
                                                              {"connect-device", registerConnect_}};
        for (auto [name, button] : entries) {
            GSimpleAction* action = g_simple_action_new(name, nullptr);
            g_signal_connect_swapped(action, "activate", G_CALLBACK(+[](GtkWidget* b) {
                                         if (gtk_widget_get_sensitive(b)) g_signal_emit_by_name(b, "clicked");
                                     }),
                                     button);
            g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action));
            g_object_unref(action);
        }
    }
    observations_.push_back(defaults_->changed().connect([this](const std::string&) { refreshHomeSidebar(); }));
    refreshHomeSidebar();
}

GtkWidget* MacUnifiedView::titlebar() const { return GTK_WIDGET(bar_->gobj()); }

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
    // The find bar and its state last only while the terminal shows.
    if (terminal && !findBar_) {
        findBar_ = workspace::views::MacTerminalFindBar::make(workspace_);
        gtk_overlay_add_overlay(GTK_OVERLAY(pageArea_), findBar_->widget());
    } else if (!terminal) {
        findBar_.reset();
    }
    gtk_widget_set_visible(pages_, !terminal);
    gtk_widget_set_visible(home_, page == MacWorkspacePage::home);
    gtk_widget_set_visible(settings_, page == MacWorkspacePage::settings);
    bar_->setPage(page);
    if (sidebar_) sidebar_->setPage(page);
    if (terminal) terminalArea_->focusSelected();
}

}  // namespace vexa::app::views
