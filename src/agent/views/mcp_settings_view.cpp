/*
 * Lays out a settings pane as a column of cards and keeps it in step with a shared settings
 * object. The constructor builds the fixed controls once, subscribes to the settings and then
 * loads the current values through refresh(). A user's edit goes out through a settings setter,
 * and the settings' signals bring the result back into the widgets. The session and folder cards
 * have no fixed content: refreshSessions() and refreshFolder() empty and refill them. The folder
 * error is kept in the view rather than in the settings, so chooseFolder() has to redraw it.
 */
#include "agent/views/mcp_settings_view.h"

#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "base/error.h"
#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"

namespace vexa::agent::views {

namespace {

// Turns a raw name into the form used in text keys: "localRead" becomes "localread". The lambda
// takes an unsigned char because std::tolower is undefined for negative values, which a plain char
// can hold.
std::string lowercased(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// The label is managed: the container it is appended to owns it, so the caller must place it in
// one. It claims the spare width, yet its text stays at the leading edge.
Gtk::Label& leadingLabel(const std::string& text) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_xalign(0);
    label->set_halign(Gtk::Align::START);
    label->set_hexpand(true);
    label->set_wrap(true);
    return *label;
}

Gtk::Label& secondary(const std::string& text) {
    auto& label = leadingLabel(text);
    label.add_css_class("dim-label");
    // Caps the width the label asks for, so a long text wraps instead of widening the pane.
    label.set_max_width_chars(1);
    return label;
}

// A title at the leading edge and the control at the trailing one.
Gtk::Box& row(Gtk::Widget& title, Gtk::Widget& control) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    // Taking the spare width here is what pushes the control to the trailing edge. The session
    // rows need it, since their title is a plain box that does not expand by itself.
    title.set_hexpand(true);
    control.set_valign(Gtk::Align::CENTER);
    box->append(title);
    box->append(control);
    return *box;
}

// The home folder with its links resolved, as a chosen folder's path is.
std::string homeFolder() {
    // HOME is read anew on each call, so a change made while the process runs counts. Unset or
    // empty, it gives way to GLib's answer.
    const char* home = std::getenv("HOME");
    const std::string path = home && *home ? home : g_get_home_dir();
    // realpath() needs a buffer of PATH_MAX bytes. When it fails, for example because the folder
    // does not exist, the path is returned unresolved.
    char resolved[PATH_MAX];
    if (!path.empty() && ::realpath(path.c_str(), resolved)) return resolved;
    return path;
}

// The shown path of a folder, written from "~" when it lies in the home folder; its name without a path.
std::string displayPath(const files::MacSharedFolderGrant& grant) {
    if (!grant.selectedPath) return grant.name;
    const std::string& path = *grant.selectedPath;
    const std::string home = homeFolder();
    if (!home.empty() && path == home) return "~";
    // The added slash keeps siblings out: with the home "/home/u", "/home/u2/Docs" stays whole,
    // while "/home/u/Exports" loses its first 7 characters and becomes "~/Exports". A home of "/"
    // is not abbreviated here.
    if (home.size() > 1 && path.starts_with(home + "/")) return "~" + path.substr(home.size());
    return path;
}

}  // namespace

// Lets ICU choose the pattern for the locale, then formats with it and converts the result to
// UTF-8. A null locale means ICU's default one. If an ICU step fails, the result is an empty
// string, so the caller shows no time rather than a wrong one.
std::string approvedTimeText(Date time, const char* locale) {
    UErrorCode status = U_ZERO_ERROR;
    const char* chosen = locale ? locale : uloc_getDefault();
    UDateTimePatternGenerator* generator = udatpg_open(chosen, &status);
    if (U_FAILURE(status)) return {};
    UChar skeleton[8];
    // "j" asks for the hour in the locale's preferred cycle, so en_US gets a 12-hour clock with AM
    // or PM and de_DE a 24-hour one. The terminator copied along is what the length of -1 below
    // relies on.
    u_uastrcpy(skeleton, "jms");
    UChar pattern[64];
    const int32_t length = udatpg_getBestPattern(generator, skeleton, -1, pattern, 64, &status);
    // Closed before the status is checked, so a failure does not leak it. The pattern is already
    // in its own buffer.
    udatpg_close(generator);
    if (U_FAILURE(status)) return {};
    // UDAT_PATTERN makes ICU use the given pattern instead of a built-in style. The null zone
    // selects the default time zone, so the time is shown as local time.
    UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, chosen, nullptr, 0, pattern, length, &status);
    if (U_FAILURE(status)) return {};
    // ICU counts time in milliseconds since the epoch as a double; 1,800,000,000 seconds become
    // 1.8e12.
    const double millis = double(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
    UChar text[64];
    const int32_t written = udat_format(format, millis, text, 64, nullptr, &status);
    udat_close(format);
    if (U_FAILURE(status)) return {};
    char out[256];
    int32_t size = 0;
    // 64 UTF-16 units need at most 192 bytes in UTF-8, so the buffer of 256 holds any text that
    // passed the step before.
    u_strToUTF8(out, sizeof out, &size, text, written, &status);
    return U_FAILURE(status) ? std::string() : std::string(out, std::size_t(size));
}

MCPSettingsView::MCPSettingsView(std::shared_ptr<MCPSettings> settings, std::filesystem::path tool)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 18), settings_(std::move(settings)) {
    set_name("mcp.settings");
    ui::installStyles();

    // The service switch.
    auto& first = section({});
    auto& enableTitle = leadingLabel(localized("mcp.enable"));
    ui::identify(enabled_, "mcp.enable", localized("mcp.enable"));
    first.append(row(enableTitle, enabled_));
    auto& location = secondary(localized("mcp.device.location"));
    location.add_css_class("vexa-callout");
    first.append(location);
    // The property changes on a click and also when refresh() calls set_active(). The flag tells
    // the two apart, so loading a value does not write it back.
    enabled_.property_active().signal_changed().connect([this] {
        if (!refreshing_) settings_->setEnabled(enabled_.get_active());
    });

    sessions_ = &section(localized("mcp.sessions"));

    auto& common = section(localized("mcp.common.permissions"));
    for (auto access : allMCPCommonAccess) {
        // The text key is lowercased but the widget's name below keeps its case:
        // "mcp.common.localread" names the title, "mcp.common.localRead" the switch.
        const std::string title = localized("mcp.common." + lowercased(rawName(access)));
        auto* toggle = Gtk::make_managed<Gtk::Switch>();
        ui::identify(*toggle, "mcp.common." + std::string(rawName(access)), title);
        common.append(row(leadingLabel(title), *toggle));
        // These rows are never rebuilt, so the plain pointers stay valid as long as the pane keeps
        // its children.
        common_.emplace_back(access, toggle);
        toggle->property_active().signal_changed().connect([this, access, toggle] {
            if (!refreshing_) settings_->setCommonAccess(access, toggle->get_active());
        });
    }
    // The browser and file switches are booleans of their own in the configuration, not members of
    // the common set, so they stay outside common_.
    ui::identify(browser_, "mcp.common.browser", localized("mcp.common.browser"));
    common.append(row(leadingLabel(localized("mcp.common.browser")), browser_));
    browser_.property_active().signal_changed().connect([this] {
        if (!refreshing_) settings_->setAllowViewerBrowser(browser_.get_active());
    });
    ui::identify(file_, "mcp.common.file", localized("mcp.common.file"));
    common.append(row(leadingLabel(localized("mcp.common.file")), file_));
    file_.property_active().signal_changed().connect([this] {
        if (!refreshing_) settings_->setAllowViewerFile(file_.get_active());
    });

    auto& registration = section(localized("mcp.registration.commands"));
    for (auto client : allMCPRegistrationClients) {
        const std::string command = registrationCommand(client, tool);
        auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
        line->set_valign(Gtk::Align::START);
        auto& text = leadingLabel(command);
        text.add_css_class("monospace");
        text.add_css_class("vexa-callout");
        text.set_selectable(true);
        // A command can contain a long path without spaces, so it may break at any character.
        text.set_wrap_mode(Pango::WrapMode::CHAR);
        // A command broken over lines shows no hyphen that is not in it.
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
        gtk_label_set_attributes(text.gobj(), attributes);
        // The label holds its own reference and the list owns the inserted attribute, so only the
        // local reference is dropped here.
        pango_attr_list_unref(attributes);
        text.set_max_width_chars(1);
        // Only the case changes: a client of two words keeps its space, as in
        // "mcp.registration.claude code".
        text.set_name("mcp.registration." + lowercased(rawValue(client)));
        line->append(text);
        auto* copy = Gtk::make_managed<ui::CopyButton>(std::string(rawValue(client)) + " \u00B7 " + localized("action.copy"), command);
        copy->set_icon_name("edit-copy-symbolic");
        copy->set_tooltip_text(localized("action.copy"));
        // The icon takes the place of the label that named the button.
        ui::accessibleLabel(*copy, std::string(rawValue(client)) + " \u00B7 " + localized("action.copy"));
        copy->set_valign(Gtk::Align::START);
        copy->set_name("mcp.registration.copy." + lowercased(rawValue(client)));
        line->append(*copy);
        registration.append(*line);
    }

    folder_ = &section(localized("mcp.exportfolder"), localized("mcp.exportfolder.note"));
    errorLabel_.set_xalign(0);
    errorLabel_.set_wrap(true);
    errorLabel_.add_css_class("error");
    errorLabel_.set_name("mcp.exportfolder.error");

    // Connected only now because the handlers use sessions_ and folder_, which must already point
    // at their cards.
    configChanges_ = settings_->configChanged().connect([this](const MCPSettings::Configuration&) { refresh(); });
    sessionChanges_ = settings_->sessionsChanged().connect([this] { refreshSessions(); });
    refresh();
}

// Returns the inner box, not the card, so rows land inside the margin and a refresh can empty the
// box without losing the card, heading or note. An empty header or footer adds no label.
Gtk::Box& MCPSettingsView::section(const std::string& header, const std::string& footer) {
    auto* group = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    if (!header.empty()) {
        auto* title = Gtk::make_managed<Gtk::Label>(header);
        title->add_css_class("heading");
        title->set_xalign(0);
        group->append(*title);
    }
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    card->add_css_class("vexa-plain-card");
    card->set_margin_start(0);
    card->set_margin_end(0);
    card->set_margin_top(0);
    auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    inner->set_margin(12);
    card->append(*inner);
    group->append(*card);
    if (!footer.empty()) {
        auto& note = secondary(footer);
        note.add_css_class("caption");
        group->append(note);
    }
    append(*group);
    return *inner;
}

void MCPSettingsView::refresh() {
    // Each set_active() made to load a value must lie between the two assignments of this flag.
    // Outside them it would count as the user's edit and be written to the settings.
    refreshing_ = true;
    const auto& config = settings_->config();
    enabled_.set_active(config.enabled);
    for (auto& [access, toggle] : common_) toggle->set_active(config.common.contains(access));
    browser_.set_active(config.allowViewerBrowser);
    file_.set_active(config.allowViewerFile);
    refreshing_ = false;
    refreshSessions();
    refreshFolder();
}

void MCPSettingsView::refreshSessions() {
    while (auto* child = sessions_->get_first_child()) sessions_->remove(*child);
    const auto processes = settings_->approvedProcessCount();
    // Sessions of one process count once when a process count is available: two sessions with the
    // same process id give 1. Without that count the number of sessions is shown, and the label
    // beside it changes to match.
    const auto count = processes.value_or(settings_->sessions().size());
    auto& label = leadingLabel(localized(processes ? "mcp.sessions.processes" : "mcp.sessions.approved"));
    auto* value = Gtk::make_managed<Gtk::Label>(std::to_string(count));
    value->add_css_class("numeric");
    auto& countRow = row(label, *value);
    countRow.set_name("mcp.approved.process.count");
    sessions_->append(countRow);
    for (const auto& session : settings_->sessions()) {
        auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
        auto* name = Gtk::make_managed<Gtk::Label>(session.clientName);
        name->set_xalign(0);
        name->set_ellipsize(Pango::EllipsizeMode::END);
        texts->append(*name);
        auto& time = secondary(approvedTimeText(session.approvedAt));
        time.add_css_class("caption");
        texts->append(time);
        auto* revoke = Gtk::make_managed<Gtk::Button>(localized("mcp.sessions.revoke"));
        ui::identify(*revoke, "mcp.session.revoke." + session.id.string(), localized("mcp.sessions.revoke"));
        // Copied because the handler runs long after the loop's reference is gone. The click only
        // asks for the revocation; the row stays until the list is rebuilt without the session.
        const Uuid id = session.id;
        revoke->signal_clicked().connect([this, id] { settings_->revokeSession(id); });
        sessions_->append(row(*texts, *revoke));
    }
}

void MCPSettingsView::refreshFolder() {
    while (auto* child = folder_->get_first_child()) folder_->remove(*child);
    const auto& folder = settings_->config().exportFolder;
    Gtk::Widget* shown = nullptr;
    if (folder) {
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        auto* icon = Gtk::make_managed<Gtk::Image>();
        icon->set_from_icon_name("folder-symbolic");
        box->append(*icon);
        auto* path = Gtk::make_managed<Gtk::Label>(displayPath(*folder));
        path->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
        path->set_xalign(0);
        // The label may be shortened in the middle and start with "~", so the tooltip gives the
        // full path, or the name if there is no path.
        path->set_tooltip_text(folder->selectedPath.value_or(folder->name));
        path->set_name("mcp.exportfolder.path");
        box->append(*path);
        shown = box;
    } else {
        auto& none = secondary(localized("mcp.exportfolder.none"));
        // Undoes the wrapping and the width cap set by secondary(), so this short text stays on
        // one line.
        none.set_wrap(false);
        none.set_max_width_chars(-1);
        none.set_name("mcp.exportfolder.path");
        shown = &none;
    }
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    const std::string chooseTitle = localized(folder ? "mcp.exportfolder.change" : "mcp.choosefolder");
    auto* choose = Gtk::make_managed<Gtk::Button>(chooseTitle);
    // Named by its title for assistive technology, not by its identifier.
    ui::identify(*choose, "mcp.exportfolder.choose", chooseTitle);
    choose->signal_clicked().connect([this] { openChooser(); });
    buttons->append(*choose);
    if (folder) {
        auto* remove = Gtk::make_managed<Gtk::Button>(localized("action.remove"));
        ui::identify(*remove, "mcp.exportfolder.remove", localized("action.remove"));
        remove->signal_clicked().connect([this] { settings_->removeExportFolder(); });
        buttons->append(*remove);
    }
    folder_->append(row(*shown, *buttons));
    // errorLabel_ is a member, not a managed widget, so it outlives the emptied card and is used
    // again. It must have no parent when it is appended.
    if (errorLabel_.get_parent()) errorLabel_.unparent();
    errorLabel_.set_text(error_.value_or(""));
    errorLabel_.set_visible(error_.has_value());
    folder_->append(errorLabel_);
}

void MCPSettingsView::openChooser() {
    // The member keeps the native dialog alive while it is open, since GTK holds no reference to
    // it for the application.
    chooser_ = Gtk::FileChooserNative::create(localized("mcp.exportfolder.choose"),
                                              Gtk::FileChooser::Action::SELECT_FOLDER);
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) chooser_->set_transient_for(*window);
    chooser_->set_modal(true);
    chooser_->signal_response().connect([this](int response) {
        // Clears the member but keeps the dialog alive until this handler returns, because the
        // chosen file is still read from it.
        auto chooser = std::exchange(chooser_, nullptr);
        if (response != int(Gtk::ResponseType::ACCEPT)) return;
        const auto file = chooser->get_file();
        // A location without a local path, such as a remote one, is ignored like a cancelled
        // choice.
        if (!file || file->get_path().empty()) return;
        chooseFolder(file->get_path());
    });
    chooser_->show();
}

// A failure leaves the folder in the settings as it was and only sets error_; a success clears the
// earlier error.
void MCPSettingsView::chooseFolder(const std::string& path) {
    try {
        auto grant = files::MacSharedFolderGrant::make(path, files::FileTransferAccess::readOnly);
        // Cleared once make() has succeeded and before the setter runs, so a redraw set off by the
        // setter finds no stale error.
        error_.reset();
        settings_->setExportFolder(std::move(grant));
    } catch (const KeyedError& failure) {
        error_ = failure.localizedDescription();
    } catch (const std::exception& failure) {
        error_ = failure.what();
    }
    // Needed above all after a failure: the settings have not changed then, so no signal would
    // bring the error onto the card.
    refreshFolder();
}

}  // namespace vexa::agent::views
