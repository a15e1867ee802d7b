/*
 * Builds the settings page and swaps its content as the selected section changes. One table of
 * sections, kSections, drives the sidebar rows, the picker, the titles and the raw identifiers, so
 * a section's position there is also its row and picker index. A row or the picker only writes the
 * navigation's `preferences`; an observer on that value then calls showSection, which marks the
 * row, syncs the picker and replaces the page. A frame callback feeds the current width to layout,
 * which switches between sidebar and top bar without rebuilding the page. Both callbacks hold
 * `this` and are undone in the destructor.
 */
#include "app/views/preferences_view.h"

#include <algorithm>

#include "agent/views/mcp_settings_view.h"
#include "app/links/session_links.h"
#include "app/views/debug_log_view.h"
#include "base/debug_log.h"
#include "base/strings.h"
#include "diagnostics/views/nat_diagnostic_view.h"
#include "browser/views/browser_access_views.h"
#include "dashboard/views/route_settings.h"
#include "directory/views/cloud_database_settings.h"
#include "directory/views/cloud_device_directory_settings.h"
#include "guest/bundle_identity.h"
#include "pairing/views/fingerprint_rows.h"
#include "platform/input/gtk_local_windows.h"
#include "screen/views/screen_quality_picker.h"
#include "settings/views/connection_settings_page.h"
#include "settings/views/gateway_settings_rows.h"
#include "settings/views/general_page.h"
#include "settings/views/screen_settings_page.h"
#include "settings/views/terminal_settings_page.h"
#include "signaling/cloud_retry.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"
#include "ui/width_clamp.h"
#include "workspace/views/drag_region.h"

namespace vexa::app::views {

using ui::SettingsSection;

namespace {

// The limit showSection hands to WidthClamp for each page but the debug log. A page keeps its own
// padding inside this width.
constexpr int kPageMaximumWidth = 590;

// The colours are named ones that GTK resolves, so these rules hold no light or dark values of
// their own. The `selected` class on a row is set and cleared by showSection.
constexpr const char* kStyles = R"css(
.vexa-settings { background-color: @vexa_window_background; }
.vexa-settings-sidebar { background-color: @vexa_sidebar_background; padding: 8px 10px 0 10px; }
.vexa-settings-header { font-size: 11px; font-weight: 600; color: @vexa_secondary_text; padding: 6px 10px; }
button.vexa-settings-row { font-size: 13px; font-weight: normal; padding: 0 10px; min-height: 30px;
                           border-radius: 6px; border: none; box-shadow: none; background: none;
                           color: @vexa_primary_text; }
button.vexa-settings-row.selected { font-weight: 600; color: @vexa_accent_text; background-color: @vexa_accent_soft_fill; }
.vexa-settings-topbar { background-color: @vexa_sidebar_background; padding: 0 14px; min-height: 44px; }
.vexa-settings-footer button { padding: 0; min-height: 0; border: none; box-shadow: none; background: none;
                               color: @vexa_accent_text; }
.vexa-settings-page { padding: 20px 20px 28px 20px; }
.vexa-settings-page switch:checked { background-color: @vexa_accent; }
)css";

// What the view needs to know of one section, kept together so that its row, picker entry and
// identifier cannot drift apart.
struct SectionFacts {
    SettingsSection section;
    // The stable identifier: settingsSectionFromRaw matches it exactly, and it ends the widget
    // names of the row and the placeholder page. It is not shown to the user.
    const char* raw;
    // A catalogue key, not a text: it is looked up with localized() where a title is needed.
    const char* titleKey;
    // A symbol name, which build() turns into an icon name through ui::iconForSymbol.
    const char* symbol;
};
// The order here is the list order, and rows_ and the picker's model are filled from it, so an
// index into one is valid for the others. A new section needs an entry here and also a case in
// showSection's switch, which is what makes its page.
constexpr SectionFacts kSections[] = {
    {SettingsSection::connection, "connection", "connection.list.title", "network"},
    {SettingsSection::terminal, "terminal", "terminal.title", "terminal"},
    {SettingsSection::screen, "screen", "screen.sharing.title", "display"},
    {SettingsSection::mcp, "mcp", "mcp.title", "switch.2"},
    {SettingsSection::general, "general", "settings.general", "gearshape"},
    {SettingsSection::debugLog, "debugLog", "debug.log.title", "list.bullet.rectangle"},
};

const SectionFacts& facts(SettingsSection section) {
    for (const auto& f : kSections)
        if (f.section == section) return f;
    // A value absent from the table falls back to the first entry, so the returned reference is
    // valid for whatever is passed.
    return kSections[0];
}

std::size_t indexOf(SettingsSection section) {
    for (std::size_t i = 0; i < std::size(kSections); ++i)
        if (kSections[i].section == section) return i;
    // The same fallback as facts(): an unlisted section maps to index 0, the connection row.
    return 0;
}

// Stands in for a page whose services were not supplied: a column with nothing but the section's
// title. The box is managed, so the container it is put in comes to own it.
Gtk::Widget& placeholderPage(SettingsSection section) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    box->set_name(std::string("mac.settings.page.") + facts(section).raw);
    auto* title = Gtk::make_managed<Gtk::Label>(settingsSectionTitle(section));
    title->add_css_class("title-3");
    title->set_xalign(0);
    box->append(*title);
    return *box;
}

// The connection page with the groups of the folders that own them.
Gtk::Widget* connectionPage(const SettingsServices& services,
                            const std::shared_ptr<workspace::MacWorkspaceNavigation>& navigation) {
    // A null result tells showSection to use the placeholder. These three have no substitute here,
    // while a missing `unregisterAll` is replaced below.
    if (!services.setup || !services.lanMonitor || !services.browserAuthorities) return nullptr;
    const auto own = links::ownDevice(services.setup);
    settings::views::ConnectionSettingsGroups groups;
    groups.fingerprint = Gtk::make_managed<pairing::views::OwnFingerprintRow>(own);
    // The environment is made by this callback instead of being passed in ready. The callback
    // captures the preferences by value, so it does not refer back to this function's locals.
    auto nat = std::make_unique<diagnostics::views::NATDiagnosticButton>(
        true, [defaults = own->cloudPreferences()] {
            return diagnostics::views::NATDiagnosticEnvironment::live(defaults);
        });
    groups.routes = Gtk::make_managed<dashboard::views::ConnectionRouteSettings>(own, services.lanMonitor,
                                                                                  std::move(nat));
    groups.gateway = Gtk::make_managed<settings::views::GatewaySettingsRows>(own, services.requestPushRegistration);
    groups.cloudDatabase =
        Gtk::make_managed<directory::views::CloudDatabaseSettings>(own->cloudPreferences(), cloudContainerIdentifier());
    groups.directory = Gtk::make_managed<directory::views::CloudDeviceDirectorySettings>(own);
    groups.authorities = Gtk::make_managed<browser::views::MacBrowserAuthoritySettings>(*services.browserAuthorities);
    auto unregister = services.unregisterAll;
    // Without a removal service the reset section still gets something it can await: a task that
    // finishes with an empty list, meaning that nothing failed. The lambda captures nothing, so
    // the coroutine cannot outlive state it depends on.
    if (!unregister) unregister = []() -> Task<std::vector<std::string>> { co_return std::vector<std::string>{}; };
    groups.reset = Gtk::make_managed<pairing::views::PairingResetSection>(own, std::move(unregister));
    // The page's callback holds the navigation weakly, so a page does not prolong its life. Once
    // the navigation is gone, the callback answers that the connection section is not selected.
    std::weak_ptr<workspace::MacWorkspaceNavigation> weak = navigation;
    auto selected = [weak] {
        auto n = weak.lock();
        return n && n->preferences.get() == SettingsSection::connection;
    };
    return Gtk::make_managed<settings::views::ConnectionSettingsPage>(own, std::move(selected), groups);
}

}  // namespace

// The lower bound applies up to 750 points and the upper one from about 983. At 600, 0.24 of the
// width is 144, raised to 180; at 900 it is 216 and stays; at 1100 it is 264, lowered to 236. An
// empty result is how layout learns that the view is narrow.
std::optional<double> settingsSidebarWidth(double width) {
    if (width < 600) return std::nullopt;
    return std::min(std::max(0.24 * width, 180.0), 236.0);
}

const std::vector<SettingsSection>& settingsSections() {
    // Built from the table on the first call and kept for the life of the program, so callers may
    // hold on to the returned reference.
    static const std::vector<SettingsSection> sections = [] {
        std::vector<SettingsSection> all;
        for (const auto& f : kSections) all.push_back(f.section);
        return all;
    }();
    return sections;
}

std::string rawValue(SettingsSection section) { return facts(section).raw; }

// The comparison is exact, case and spaces included: "debugLog" is found, "debuglog" is not.
// Unlike facts(), unknown text yields no section instead of the first one.
std::optional<SettingsSection> settingsSectionFromRaw(const std::string& text) {
    for (const auto& f : kSections)
        if (text == f.raw) return f.section;
    return std::nullopt;
}

std::string settingsSectionTitle(SettingsSection section) { return localized(facts(section).titleKey); }
std::string settingsSectionSymbol(SettingsSection section) { return facts(section).symbol; }

std::string settingsVersionLine(const std::string& version, const std::string& build) {
    constexpr const char* key = "app.version.build";
    // A lookup that gives back the key itself is taken to mean that the catalogue has no such
    // text.
    if (localized(key) == key) return version + build;
    return localizedFormat(key, {version, build});
}

// The order matters: build() creates the rows and the picker that showSection marks, and the final
// showSection is called directly because the observer ignores a section equal to shown_, which
// starts as the connection section although no page exists yet.
MacPreferencesView::MacPreferencesView(std::shared_ptr<workspace::MacWorkspaceNavigation> navigation,
                                       std::shared_ptr<UserDefaults> defaults, SettingsServices services)
    : navigation_(std::move(navigation)), defaults_(std::move(defaults)), services_(std::move(services)) {
    ui::addStyles(kStyles);
    build();
    // A viewer controlling this computer's screen could otherwise change who may use it, or the block
    // on controlling this app.
    platform::input::refuseInjectedInput(GTK_WIDGET(root_.gobj()));
    // Setting the section that is already shown does nothing here, so the page keeps its state. A
    // deliberate renewal goes through rebuildPage, which has no such test.
    sectionChanges_ = navigation_->preferences.observe([this](const SettingsSection& section) {
        if (section != shown_) showSection(section);
    });
    // Runs on each frame, since the layout depends on the width the view was really given.
    // Returning true keeps the callback installed, and layout returns early while the width is
    // unchanged.
    tick_ = root_.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
        layout(root_.get_width());
        return true;
    });
    showSection(navigation_->preferences.get());
}

// Both callbacks capture `this`. The navigation is shared and may outlive the view, so the
// subscription must end before the members go.
MacPreferencesView::~MacPreferencesView() {
    sectionChanges_.cancel();
    if (tick_) root_.remove_tick_callback(tick_);
}

// Called twice by build(), for the sidebar and for the narrow layout, because a widget can have
// only one parent. Each call adds its label to versionLines_, the sidebar's first, and that is the
// one versionLine() returns.
Gtk::Box& MacPreferencesView::footer(int padding) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
    box->add_css_class("vexa-settings-footer");
    box->add_css_class("vexa-caption");
    box->set_margin_start(padding);
    box->set_margin_end(padding);
    box->set_margin_top(8);
    box->set_margin_bottom(8);
    auto* version = Gtk::make_managed<Gtk::Label>(settingsVersionLine(guest::appShortVersion(), guest::appBuildNumber()));
    version->set_name("mac.settings.appVersion");
    version->set_selectable(true);
    version->set_xalign(0);
    version->add_css_class("dim-label");
    version->set_wrap(true);
    versionLines_.push_back(version);
    box->append(*version);
    auto* licenses = Gtk::make_managed<Gtk::Button>(localized("about.licenses"));
    licenses->set_name("mac.settings.licenses");
    licenses->set_halign(Gtk::Align::START);
    // The action is looked up from the button through its ancestors at the time of the click, so
    // this view needs no reference to the application. The captured pointer is the button's own,
    // and the handler goes with the button.
    licenses->signal_clicked().connect(
        [licenses] { gtk_widget_activate_action(GTK_WIDGET(licenses->gobj()), "app.licenses", nullptr); });
    box->append(*licenses);
    return *box;
}

// Appends the children in an order that serves both orientations: sidebar, divider, content when
// wide; top bar, divider, content, footer when narrow. layout() only turns the box and shows or
// hides them.
void MacPreferencesView::build() {
    root_.set_name("mac.settings");
    root_.add_css_class("vexa-settings");
    root_.set_hexpand(true);
    root_.set_vexpand(true);

    sidebar_.add_css_class("vexa-settings-sidebar");
    // Its width is the layout's; the rows' titles stretch within it only.
    sidebar_.set_hexpand(false);
    sidebar_.set_name("mac.settings.sidebar");
    // Made through GObject so that the heading role is given at construction, as GTK does not let
    // an accessible role change once it is set.
    auto* header = Glib::wrap(GTK_WIDGET(g_object_new(GTK_TYPE_LABEL, "label", localized("settings.title").c_str(),
                                                      "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING, nullptr)));
    Gtk::manage(header);
    header->add_css_class("vexa-settings-header");
    header->set_halign(Gtk::Align::START);
    sidebar_.append(*header);
    for (const auto& f : kSections) {
        auto* row = Gtk::make_managed<Gtk::Button>();
        row->add_css_class("vexa-settings-row");
        row->set_has_frame(false);
        auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto* symbol = Gtk::make_managed<Gtk::Image>();
        symbol->set_from_icon_name(ui::iconForSymbol(f.symbol));
        symbol->set_size_request(17, -1);
        ui::hideFromAccessibility(*symbol);
        label->append(*symbol);
        auto* title = Gtk::make_managed<Gtk::Label>(localized(f.titleKey));
        title->set_xalign(0);
        title->set_hexpand(true);
        label->append(*title);
        row->set_child(*label);
        ui::identify(*row, std::string("mac.settings.") + f.raw, localized(f.titleKey));
        // Copied for the handler below, which outlives the loop's reference.
        const auto section = f.section;
        row->signal_clicked().connect([this, section] { navigation_->preferences.set(section); });
        rows_.push_back(row);
        sidebar_.append(*row);
    }
    // An empty stretching box takes the spare height and pushes the footer to the bottom of the
    // sidebar.
    auto* space = Gtk::make_managed<Gtk::Box>();
    space->set_vexpand(true);
    sidebar_.append(*space);
    sidebar_.append(footer(10));
    root_.append(sidebar_);

    topBar_.add_css_class("vexa-settings-topbar");
    topBar_.set_name("mac.settings.topBar");
    std::vector<Glib::ustring> titles;
    for (const auto& f : kSections) titles.push_back(localized(f.titleKey));
    // The model is set before the change handler is connected, so filling the picker cannot
    // overwrite the section stored in the navigation.
    picker_.set_model(Gtk::StringList::create(titles));
    picker_.set_name("mac.settings.sectionPicker");
    picker_.set_valign(Gtk::Align::CENTER);
    picker_.set_halign(Gtk::Align::START);
    ui::accessibleLabel(picker_, localized("settings.title"));
    picker_.property_selected().signal_changed().connect([this] {
        // selecting_ marks a change made by showSection, which must not be written back as if the
        // user had chosen it. The range test also covers GTK's position for no selection, which is
        // larger than any index.
        if (selecting_ || picker_.get_selected() >= std::size(kSections)) return;
        navigation_->preferences.set(kSections[picker_.get_selected()].section);
    });
    topBar_.append(picker_);
    root_.append(topBar_);

    root_.append(divider_);

    content_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    content_.set_hexpand(true);
    content_.set_vexpand(true);
    content_.set_name("mac.settings.content");
    root_.append(content_);

    // Must be set before layout() below, which dereferences it.
    narrowFooter_ = &footer(14);
    root_.append(*narrowFooter_);
    // A first layout before the real width is known: 0.24 of 1000 is 240, lowered to 236, so the
    // view starts wide with its sidebar at full width.
    layout(1000);
}

Gtk::Button& MacPreferencesView::sectionRow(SettingsSection section) { return *rows_.at(indexOf(section)); }

// The current page was built from the former services, so it is rebuilt at once from the new ones.
// The selected section stays.
void MacPreferencesView::setServices(SettingsServices services) {
    services_ = std::move(services);
    rebuildPage();
}

void MacPreferencesView::rebuildPage() { showSection(shown_); }

// Makes the page anew on each call and leaves the navigation alone. Callers are the constructor,
// the observer and rebuildPage.
void MacPreferencesView::showSection(SettingsSection section) {
    shown_ = section;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const bool selected = kSections[i].section == section;
        ui::setClass(*rows_[i], "selected", selected);
        ui::setSelectedState(*rows_[i], selected);
    }
    // Changing the picker raises its change signal during the call, so the flag has to surround
    // exactly this one.
    selecting_ = true;
    picker_.set_selected(static_cast<guint>(indexOf(section)));
    selecting_ = false;

    Gtk::Widget* page = nullptr;
    switch (section) {
        case SettingsSection::terminal: {
            if (services_.profiles)
                page = Gtk::make_managed<settings::views::TerminalSettingsPage>(services_.profiles, defaults_);
            break;
        }
        case SettingsSection::screen: {
            auto* screenPage =
                Gtk::make_managed<settings::views::ScreenSettingsPage>(defaults_, services_.releaseHeldInput);
            // The picture quality asked for and sent; its views live with the screen page's.
            screenPage->append(*Gtk::make_managed<screen::views::ScreenQualitySettings>(defaults_));
            page = screenPage;
            break;
        }
        case SettingsSection::general:
            page = Gtk::make_managed<settings::views::GeneralSettingsPage>(
                defaults_, services_.displayAwake, workspace::views::kTabLayoutKey, services_.loginItem);
            break;
        case SettingsSection::debugLog:
            page = Gtk::make_managed<DebugLogView>(DebugLogStore::sharedPointer());
            break;
        case SettingsSection::connection:
            page = connectionPage(services_, navigation_);
            if (!page) page = &placeholderPage(section);
            break;
        case SettingsSection::mcp:
            if (services_.agentSettings)
                page = Gtk::make_managed<agent::views::MCPSettingsView>(services_.agentSettings);
            else
                page = &placeholderPage(section);
            break;
    }
    // The debug log page has its own margins.
    if (section != SettingsSection::debugLog) page->add_css_class("vexa-settings-page");
    if (page->get_name().empty()) page->set_name(std::string("mac.settings.page.") + facts(section).raw);
    // Points at the page itself, not at the clamp around it, and does not own it: the pointer is
    // good until the next page takes its place in content_.
    page_ = page;
    // The debug log takes the whole width; every other page is held to a readable width.
    if (section == SettingsSection::debugLog)
        content_.set_child(*page);
    else
        content_.set_child(*Gtk::make_managed<ui::WidthClamp>(*page, kPageMaximumWidth));
}

void MacPreferencesView::layout(double width) {
    // A width of 0 comes before the first allocation and would wrongly select the narrow layout.
    // width_ starts at -1, so the first real width passes.
    if (width <= 0 || width == width_) return;
    width_ = width;
    sidebarWidth_ = settingsSidebarWidth(width);
    wide_ = sidebarWidth_.has_value();
    root_.set_orientation(wide_ ? Gtk::Orientation::HORIZONTAL : Gtk::Orientation::VERTICAL);
    divider_.set_orientation(wide_ ? Gtk::Orientation::VERTICAL : Gtk::Orientation::HORIZONTAL);
    sidebar_.set_visible(wide_);
    topBar_.set_visible(!wide_);
    narrowFooter_->set_visible(!wide_);
    // The request is a minimum, and the sidebar does not expand, so it ends up at this width. The
    // fraction is dropped: a page 983 wide gives 235.92, so 235. When narrow, -1 clears the
    // request.
    sidebar_.set_size_request(wide_ ? static_cast<int>(*sidebarWidth_) : -1, -1);
}

}  // namespace vexa::app::views
