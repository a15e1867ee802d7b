/*
 * Turns the sidebar's state into a flat, ordered list of rows and draws that list with GTK, as a
 * wide column or as one compact menu. The wide form leaves out the rows of collapsed branches,
 * while the compact form takes the list whole and makes branches submenus. A click or menu choice
 * comes back through activate(), which calls the matching action or, for a branch, stores the new
 * expansion and rebuilds. The rows last drawn stay in shown_, and update() compares new rows with
 * them to choose between keeping the widgets, replacing single rows and rebuilding.
 */
#include "app/views/home_sidebar.h"

#include <gtkmm.h>

#include <algorithm>

#include "app/views/mark.h"
#include "base/strings.h"
#include "dashboard/views/disabled_reason.h"
#include "guest/bundle_identity.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"

namespace vexa::app::views {

using guest::GuestExchangeMethod;
using workspace::KeyRegistrationMethod;
using workspace::MacDestination;
using workspace::MacRegistrationSheet;
using Kind = HomeSidebarRow::Kind;
using DestinationKind = MacDestination::Kind;

// Without a guest route the list is empty, whatever pushRoute says. With the guest route alone
// only the manual exchange is left, because the QR and code methods also need the push route.
std::vector<GuestExchangeMethod> allowedGuestMethods(bool guestRoute, bool pushRoute) {
    if (!guestRoute) return {};
    if (!pushRoute) return {GuestExchangeMethod::manual};
    return {GuestExchangeMethod::qr, GuestExchangeMethod::code, GuestExchangeMethod::manual};
}

namespace {

// The icon is a symbol name and the other two are localization keys, not finished texts. They must
// be localized exactly once: navigation() takes a finished title, while action() localizes the key
// itself.
struct MethodTexts {
    const char* icon;
    const char* invite;
    const char* join;
};

MethodTexts methodTexts(GuestExchangeMethod method) {
    switch (method) {
        case GuestExchangeMethod::qr:
            return {"qrcode", "qr.code.title", "qr.code.title"};
        case GuestExchangeMethod::code:
            return {"ticket", "invitation.code.issue", "invitation.code.enter"};
        case GuestExchangeMethod::manual:
            return {"doc.on.doc", "exchange.manual.receive", "exchange.manual.issue"};
    }
    // Reached only by a value that matches no case. Without a default label, compilers can still
    // warn when a new enumerator is not handled above.
    return {"", "", ""};
}

// Builds the rows of one branch: its header, then its rows marked as inside it.
struct RowList {
    // Held by reference, so the list must not outlive the sidebar value it reads.
    const MacHomeSidebar& value;
    std::vector<HomeSidebarRow> rows;
    std::string section;
    // Identifier of the open branch, empty between branches. add() stamps it on the rows, and both
    // the collapsing and the submenus depend on it.
    std::string branch;

    // Pushes the row itself instead of going through add(), so a header carries no branch and is
    // never marked selected, even when it has a destination.
    void sectionHeader(const std::string& id, const std::string& key, std::optional<MacDestination> destination) {
        section = id;
        HomeSidebarRow row;
        row.kind = Kind::section;
        row.identifier = "home.section." + id;
        row.section = id;
        row.title = localized(key);
        row.destination = destination;
        rows.push_back(std::move(row));
    }
    // The returned reference points into the vector and holds only until the next row is added,
    // since growing may move the storage. Callers set their extra fields right away.
    HomeSidebarRow& add(HomeSidebarRow row) {
        row.section = section;
        row.branch = branch;
        if (row.kind == Kind::navigation && row.destination) row.selected = *row.destination == value.destination;
        rows.push_back(std::move(row));
        return rows.back();
    }
    HomeSidebarRow& navigation(std::string id, std::string icon, std::string title, std::optional<int> count, bool live,
                               int indent, MacDestination destination) {
        HomeSidebarRow row;
        row.kind = Kind::navigation;
        row.identifier = std::move(id);
        row.icon = std::move(icon);
        row.title = std::move(title);
        row.count = count;
        row.live = live;
        row.indent = indent;
        row.destination = std::move(destination);
        return add(std::move(row));
    }
    HomeSidebarRow& action(std::string id, std::string icon, const std::string& key, int indent) {
        HomeSidebarRow row;
        row.kind = Kind::action;
        row.identifier = std::move(id);
        row.icon = std::move(icon);
        row.title = localized(key);
        row.indent = indent;
        return add(std::move(row));
    }
    // Opens a branch; rows added until `endBranch` sit in it.
    HomeSidebarRow& beginBranch(const std::string& id, const std::string& key, std::string icon, int indent,
                                bool startsExpanded, bool enabled, std::optional<std::string> disabledReason) {
        HomeSidebarRow row;
        row.kind = Kind::branch;
        row.identifier = id;
        row.icon = std::move(icon);
        row.title = localized(key);
        row.indent = indent;
        row.enabled = enabled;
        // A choice the user has made wins over the default: with false stored for this id, the
        // branch stays closed even if startsExpanded is true.
        auto chosen = value.userExpanded.find(id);
        row.expanded = chosen != value.userExpanded.end() ? chosen->second : startsExpanded;
        row.tooltip = disabledReason ? disabledReason : row.title;
        // The header is added before the branch is set, so it lies outside its own branch. The
        // other way round, collapsing the branch would also hide the row that opens it again.
        auto& added = add(std::move(row));
        branch = id;
        return added;
    }
    void endBranch() { branch.clear(); }
};

}  // namespace

// Lists the rows in display order, including those inside collapsed branches; visibleRows()
// filters them out afterwards.
std::vector<HomeSidebarRow> MacHomeSidebar::rows() const {
    RowList list{*this, {}, {}, {}};
    // Holds a text only when registration is refused and the blocker is known. The footer below
    // tests the same two conditions before it dereferences this.
    const std::optional<std::string> reason =
        !canRegister && registrationBlocker ? std::optional(localized(registrationBlockerKey(*registrationBlocker)))
                                            : std::nullopt;

    list.sectionHeader("share", "screen.share.this.mac", std::nullopt);
    // The count covers both kinds of entry listed beneath it: two devices and one incoming guest
    // show 3.
    list.navigation("home.permissions", "checkmark.shield", localized("permissions.title"),
                    int(devices.size() + incomingGuests.size()), false, 0,
                    MacDestination::of(DestinationKind::permissions));
    for (const auto& device : devices)
        list.navigation("home.device." + device.id(), device.symbol, device.name, std::nullopt,
                        liveDevices.contains(device.id()), 1, MacDestination::permissionDevice(device.id()));
    // Guests share the device kind of destination, with a prefix to tell them apart: the guest
    // with id 7 gets the row "home.guest.in.7" and the destination id "guest-in-7".
    for (const auto& entry : incomingGuests)
        list.navigation("home.guest.in." + std::to_string(entry.id), "person", entry.name, std::nullopt, true, 1,
                        MacDestination::permissionDevice("guest-in-" + std::to_string(entry.id)));
    // Starts open only while there is neither a device nor an incoming guest, so the ways to add
    // the first one are in view. Once something is listed it starts closed, unless the user has
    // chosen otherwise.
    list.beginBranch("home.branch.share", "device.add.new", "plus", 1, devices.empty() && incomingGuests.empty(),
                     canRegister, reason);
    // Shared by the share and connect branches. When registration is refused the rows are still
    // listed but disabled, so an open branch in the wide column shows them greyed out.
    auto registration = [&](const char* id, const char* icon, const char* key, MacRegistrationSheet sheet) {
        auto& row = list.action(id, icon, key, 2);
        row.sheet = sheet;
        row.enabled = canRegister;
    };
    registration("home.register.share.qr", "qrcode", "qr.code.display",
                 {MacRegistrationSheet::Kind::share, KeyRegistrationMethod::qr});
    registration("home.register.share", "ticket", "invitation.code.issue",
                 {MacRegistrationSheet::Kind::share, KeyRegistrationMethod::code});
    list.endBranch();
    // Added after endBranch(), so the footer belongs to no branch and stays visible when the
    // branch above it is collapsed.
    if (!canRegister && registrationBlocker) {
        HomeSidebarRow footer;
        footer.kind = Kind::footer;
        footer.identifier = "home.register.blocker";
        footer.title = *reason;
        footer.blocker = registrationBlocker;
        // The way to the settings is offered for one blocker only, and only if there are
        // connection settings to open. Other blockers show just their text.
        footer.offersSettings = *registrationBlocker == MacRegistrationBlocker::pushOff && hasConnectionSettings;
        list.add(std::move(footer));
    }

    list.sectionHeader("connect", "connection.connect.other.mac", MacDestination::of(DestinationKind::macConnections));
    list.navigation("home.paired", "link", localized("pairing.paired"), int(pairedMacs.size()), false, 0,
                    MacDestination::of(DestinationKind::pairedMacs));
    for (const auto& mac : pairedMacs)
        list.navigation("home.mac." + mac.id, "laptopcomputer", mac.name, std::nullopt, liveMacs.contains(mac.id), 1,
                        MacDestination::device(mac.id));
    // Always starts closed, unlike the share branch. It uses the same reason as its tooltip, but
    // no second footer is added in this section.
    list.beginBranch("home.branch.connect", "connection.connect.new.mac", "plus", 1, false, canRegister, reason);
    registration("home.register.connect.qr", "qrcode.viewfinder", "qr.code.scan",
                 {MacRegistrationSheet::Kind::connect, KeyRegistrationMethod::qr});
    registration("home.register.connect", "ticket", "invitation.code.enter",
                 {MacRegistrationSheet::Kind::connect, KeyRegistrationMethod::code});
    list.endBranch();

    // The whole section depends on the methods: with none allowed, the outgoing guests are left
    // out as well.
    if (!guestMethods.empty()) {
        list.sectionHeader("guests", "guest.connection.section.title", std::nullopt);
        list.beginBranch("home.branch.guest.invite", "guest.invite.action", "square.and.arrow.up", 0, false, true,
                         std::nullopt);
        // Invitations are navigation rows that lead to a destination, while the join methods
        // further down are actions that call back with the chosen method.
        for (auto method : guestMethods) {
            const auto texts = methodTexts(method);
            list.navigation("home.guest.invite." + guest::methodName(method), texts.icon, localized(texts.invite),
                            std::nullopt, false, 1, MacDestination::guestInvitation(method));
        }
        list.endBranch();
        list.beginBranch("home.branch.guest.join", "guest.connect.action", "laptopcomputer", 0, false, true,
                         std::nullopt);
        // Sessions come before the join methods and sit inside the branch, so collapsing it hides
        // them too.
        for (const auto& session : outgoingGuests)
            list.navigation("home.guest.out." + session.id.string(), "person", session.name, std::nullopt, true, 1,
                            MacDestination::guest(session.id));
        for (auto method : guestMethods) {
            const auto texts = methodTexts(method);
            // The key is passed as it is because action() localizes it; localizing it here would
            // run the lookup twice.
            auto& row = list.action("home.guest.join." + guest::methodName(method), texts.icon, texts.join, 1);
            row.join = method;
        }
        list.endBranch();
    }
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return; without it the vector would be copied.
    return std::move(list.rows);
}

// Works in two passes: it first collects the identifiers of closed branches, then erases the rows
// that carry one of them. With "home.branch.share" closed, its two registration rows go, while the
// device rows listed before the branch stay because their branch is empty.
std::vector<HomeSidebarRow> MacHomeSidebar::visibleRows() const {
    auto all = rows();
    std::set<std::string> collapsed;
    for (const auto& row : all)
        if (row.kind == Kind::branch && !row.expanded) collapsed.insert(row.identifier);
    std::erase_if(all,
                  [&](const HomeSidebarRow& row) { return !row.branch.empty() && collapsed.contains(row.branch); });
    return all;
}

// --- the view ------------------------------------------------------------------------------------------

namespace {

// The symbol names the sidebar uses, drawn with the desktop's own icons.
std::string themedIcon(const std::string& symbol) { return ui::iconForSymbol(symbol); }

// The fixed width of 16 gives icons of different shapes the same column, so the titles after them
// line up; -1 leaves the height to the icon.
GtkWidget* iconImage(const std::string& symbol) {
    GtkWidget* image = gtk_image_new_from_icon_name(themedIcon(symbol).c_str());
    gtk_widget_add_css_class(image, "icon");
    gtk_widget_set_size_request(image, 16, -1);
    return image;
}

// Data of one click handler, owned by its signal connection and deleted along with it. The row is
// a copy, so it does not depend on shown_, which may be replaced while the button lives. The view
// is a plain pointer and has to be alive whenever a click arrives.
struct Clicked {
    MacHomeSidebarView* view;
    HomeSidebarRow row;
};

void connectClick(GtkWidget* button, MacHomeSidebarView* view, const HomeSidebarRow& row) {
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
            auto* clicked = static_cast<Clicked*>(data);
            // The click may rebuild the list and this button with it: act on a copy.
            auto* view = clicked->view;
            const HomeSidebarRow row = clicked->row;
            view->activate(row);
        }),
        new Clicked{view, row}, +[](gpointer data, GClosure*) { delete static_cast<Clicked*>(data); },
        GConnectFlags(0));
}

// Builds the widget for navigation, action and branch rows. Its widget name is the row's
// identifier, which activate() later uses to find a branch header again.
GtkWidget* rowButton(MacHomeSidebarView* view, const HomeSidebarRow& row) {
    GtkWidget* button = gtk_button_new();
    gtk_widget_set_name(button, row.identifier.c_str());
    gtk_button_set_has_frame(GTK_BUTTON(button), FALSE);
    gtk_widget_add_css_class(button, "home-sidebar-row");
    if (row.kind == Kind::branch) gtk_widget_add_css_class(button, "branch");
    if (row.selected) gtk_widget_add_css_class(button, "home-selected");
    GtkWidget* label = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 7);
    // Depth is shown by margin alone, 12 pixels per level: an action at indent 2 starts 24 pixels
    // in. The button itself keeps its full width, so the whole line can be clicked.
    gtk_widget_set_margin_start(label, 12 * row.indent);
    gtk_box_append(GTK_BOX(label), iconImage(row.icon));
    GtkWidget* title = gtk_label_new(row.title.c_str());
    gtk_widget_add_css_class(title, "title");
    // One line: a long title loses its middle (the tooltip has it whole).
    gtk_label_set_single_line_mode(GTK_LABEL(title), TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_widget_set_hexpand(title, TRUE);
    gtk_box_append(GTK_BOX(label), title);
    // Tests whether there is a count, not its value, so an empty list still shows 0.
    if (row.count) {
        GtkWidget* count = gtk_label_new(std::to_string(*row.count).c_str());
        gtk_widget_set_name(count, "home.sidebar.count");
        gtk_widget_add_css_class(count, "home-sidebar-count");
        gtk_widget_add_css_class(count, "vexa-caption");
        gtk_widget_add_css_class(count, "dim-label");
        gtk_box_append(GTK_BOX(label), count);
    }
    if (row.live) {
        GtkWidget* dot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_set_name(dot, "home.sidebar.live");
        gtk_widget_add_css_class(dot, "home-sidebar-live");
        gtk_widget_set_valign(dot, GTK_ALIGN_CENTER);
        // The dot is only visual and hidden from assistive technology; the button's description
        // below says the same in words.
        gtk_accessible_update_state(GTK_ACCESSIBLE(dot), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
        gtk_box_append(GTK_BOX(label), dot);
    }
    if (row.kind == Kind::branch) {
        GtkWidget* chevron = iconImage(row.expanded ? "chevron.down" : "chevron.forward");
        gtk_widget_add_css_class(chevron, "dim-label");
        gtk_box_append(GTK_BOX(label), chevron);
        gtk_accessible_update_state(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_STATE_EXPANDED, row.expanded, -1);
    }
    gtk_button_set_child(GTK_BUTTON(button), label);
    gtk_widget_set_tooltip_text(button, (row.tooltip ? *row.tooltip : row.title).c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, row.title.c_str(), -1);
    if (row.kind == Kind::navigation)
        gtk_accessible_update_state(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_STATE_SELECTED, row.selected, -1);
    if (row.live)
        gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                       localized("connection.active").c_str(), -1);
    // An insensitive button emits no clicks. For branches and actions activate() checks the flag
    // again itself.
    gtk_widget_set_sensitive(button, row.enabled);
    connectClick(button, view, row);
    return button;
}

// Makes a new block on each call, since a widget can have only one parent and both layouts place
// their own.
GtkWidget* brandBlock() {
    GtkWidget* block = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 9);
    gtk_widget_set_name(block, "home.sidebar.brand");
    gtk_widget_set_valign(block, GTK_ALIGN_CENTER);
    GtkWidget* badge = gtk_drawing_area_new();
    gtk_widget_set_size_request(badge, 28, 28);
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(badge),
        +[](GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer) {
            // False tells the wrapper that it was not handed a reference, so it takes its own and
            // releases that one. GTK's hold on the context stays untouched.
            auto context = Cairo::RefPtr<Cairo::Context>(new Cairo::Context(cr, false));
            context->save();
            // The radius comes from the shorter side, so the circle fits any allocation. At 28 by
            // 28 it is 14, and the mark is drawn in the 20 by 20 square left by the margin of 4.
            context->arc(width / 2.0, height / 2.0, std::min(width, height) / 2.0, 0, 2 * G_PI);
            context->set_source_rgb(0.12, 0.45, 0.37);
            context->fill();
            context->restore();
            drawVexaMark(context, ui::ScreenRect{4, 4, width - 8.0, height - 8.0}, ui::RGBA{255, 255, 255, 1});
        },
        nullptr, nullptr);
    gtk_box_append(GTK_BOX(block), badge);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 1);
    GtkWidget* name = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(name), "<b>VEXA</b>");
    gtk_label_set_xalign(GTK_LABEL(name), 0);
    const std::string version = "Ver. " + guest::appShortVersion() + " (" + guest::appBuildNumber() + ")";
    GtkWidget* build = gtk_label_new(version.c_str());
    gtk_widget_add_css_class(build, "dim-label");
    gtk_widget_add_css_class(build, "caption");
    gtk_label_set_xalign(GTK_LABEL(build), 0);
    gtk_box_append(GTK_BOX(texts), name);
    gtk_box_append(GTK_BOX(texts), build);
    gtk_box_append(GTK_BOX(block), texts);
    gtk_accessible_update_property(GTK_ACCESSIBLE(block), GTK_ACCESSIBLE_PROPERTY_LABEL, ("VEXA " + version).c_str(),
                                   -1);
    return block;
}

}  // namespace

// Sinking the floating reference makes this object an owner of the root, so the root survives
// being taken out of its parent. The root has to exist before rebuild(), which fills it.
MacHomeSidebarView::MacHomeSidebarView(Actions actions) : actions_(std::move(actions)) {
    ui::installStyles();
    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref_sink(root_);
    gtk_widget_set_name(root_, "mac.home.sidebar");
    gtk_widget_set_vexpand(root_, TRUE);
    rebuild();
}

MacHomeSidebarView::~MacHomeSidebarView() { g_object_unref(root_); }

// Takes a new state and does the least drawing that shows it: nothing, single rows in place, or a
// full rebuild.
void MacHomeSidebarView::update(MacHomeSidebar value) {
    // Expansion belongs to the view and not to the caller, so what the caller passes here is
    // replaced. It must happen before the rows are computed, because they depend on it.
    value.userExpanded = value_.userExpanded;
    // Drawn anew only when what shows changes: an open menu or a focused row stays while nothing does.
    const bool compact = value.compact;
    // Has to be the same selection that buildWide() and buildCompact() store in shown_, or the
    // comparison below would set two different lists against each other.
    const auto rows = compact ? value.rows() : value.visibleRows();
    auto sameRow = [compact](const HomeSidebarRow& a, const HomeSidebarRow& b) {
        const bool drawn = a.identifier == b.identifier && a.title == b.title && a.count == b.count &&
                           a.enabled == b.enabled && a.offersSettings == b.offersSettings;
        // The narrow menu shows no selection, live dots, expansion or tooltips.
        return drawn && (compact || (a.live == b.live && a.selected == b.selected && a.expanded == b.expanded &&
                                     a.tooltip == b.tooltip));
    };
    const bool same = built_ && compact == value_.compact && rows.size() == shown_.size() &&
                      std::equal(rows.begin(), rows.end(), shown_.begin(), sameRow);
    // The same rows in the wide column with some of them changed (a live dot, a name): only those
    // are drawn anew, in their places.
    auto sameRows = [](const HomeSidebarRow& a, const HomeSidebarRow& b) {
        return a.identifier == b.identifier && a.kind == b.kind;
    };
    // Needs a wide column before and after, with the same rows in the same order. An added device
    // changes the size and a reordering changes the identifiers, so both lead to a rebuild.
    const bool inPlace = built_ && !compact && !value_.compact && content_ && rows.size() == shown_.size() &&
                         std::equal(rows.begin(), rows.end(), shown_.begin(), sameRows);
    // Only now may the old value go: both checks above read its compact flag to notice a change of
    // layout.
    value_ = std::move(value);
    if (same) {
        shown_ = rows;  // the rows the menu's items run are the current ones
        return;
    }
    if (inPlace) {
        GtkWidget* child = gtk_widget_get_first_child(content_);
        for (std::size_t i = 0; i < rows.size() && child; ++i) {
            // Fetched before the replacement, since a removed child no longer has a sibling to
            // continue from.
            GtkWidget* next = gtk_widget_get_next_sibling(child);
            // With ten rows and one new live dot, one widget is replaced; the other nine keep
            // their focus and state.
            if (!sameRow(rows[i], shown_[i])) {
                GtkWidget* fresh = wideRow(rows[i]);
                // The new widget goes in while the old one still marks the place, and only then is
                // the old one removed.
                gtk_box_insert_child_after(GTK_BOX(content_), fresh, child);
                gtk_box_remove(GTK_BOX(content_), child);
            }
            child = next;
        }
        // Stored after the loop, which still compares against the rows drawn before.
        shown_ = rows;
        return;
    }
    rebuild();
}

// The common end of button clicks and menu items. Callers pass a copy of the row, because the
// branch case rebuilds and thereby replaces shown_ and the widgets. Callbacks that are not set are
// skipped.
void MacHomeSidebarView::activate(const HomeSidebarRow& row) {
    switch (row.kind) {
        case Kind::section:
        case Kind::navigation:
            if (row.destination && actions_.select) actions_.select(*row.destination);
            return;
        case Kind::branch: {
            if (!row.enabled) return;
            // Stores the opposite of what the row showed, as an explicit choice that outranks the
            // default from now on and is carried over by update().
            value_.userExpanded[row.identifier] = !row.expanded;
            rebuild();
            // The header keeps the keyboard focus through the rebuild.
            if (GtkWidget* header = [&]() -> GtkWidget* {
                    // Searches by widget name because the rebuild has made new widgets. In the
                    // compact menu branches are submenus without the row action, so a branch
                    // arrives here from the wide column, where content_ is set.
                    for (GtkWidget* c = gtk_widget_get_first_child(content_); c; c = gtk_widget_get_next_sibling(c))
                        if (row.identifier == gtk_widget_get_name(c)) return c;
                    return nullptr;
                }())
                gtk_widget_grab_focus(header);
            return;
        }
        case Kind::action:
            if (!row.enabled) return;
            // A row carries either a sheet or a join method, depending on which section made it,
            // so only one of these two calls applies.
            if (row.sheet && actions_.registerSheet) actions_.registerSheet(*row.sheet);
            if (row.join && actions_.joinGuest) actions_.joinGuest(*row.join);
            return;
        case Kind::footer:
            if (row.offersSettings && actions_.openConnectionSettings) actions_.openConnectionSettings();
            return;
    }
}

void MacHomeSidebarView::rebuild() {
    built_ = true;
    while (GtkWidget* child = gtk_widget_get_first_child(root_)) gtk_box_remove(GTK_BOX(root_), child);
    // The list was destroyed along with the root's children. It stays null in the compact layout,
    // and update() tests for that before it replaces rows in place.
    content_ = nullptr;
    if (value_.compact) {
        gtk_widget_add_css_class(root_, "compact");
        buildCompact();
    } else {
        gtk_widget_remove_css_class(root_, "compact");
        buildWide();
    }
}

// Returns a new widget for the caller to put into a container. buildWide() uses it for the first
// drawing and update() for replacements, so both give the same look.
GtkWidget* MacHomeSidebarView::wideRow(const HomeSidebarRow& row) {
    GtkWidget* widget = nullptr;
    if (row.kind == Kind::section) {
        GtkWidget* label = gtk_label_new(row.title.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_add_css_class(label, "dim-label");
        gtk_accessible_update_property(GTK_ACCESSIBLE(label), GTK_ACCESSIBLE_PROPERTY_LEVEL, 2, -1);
        // A header with a destination becomes a button around the label; one without is the bare
        // label and cannot be clicked.
        if (row.destination) {
            widget = gtk_button_new();
            gtk_button_set_has_frame(GTK_BUTTON(widget), FALSE);
            gtk_button_set_child(GTK_BUTTON(widget), label);
            connectClick(widget, this, row);
        } else {
            widget = label;
        }
        gtk_widget_add_css_class(widget, "home-sidebar-header");
        gtk_widget_set_name(widget, row.identifier.c_str());
        // A button is not named by a label inside it.
        gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, row.title.c_str(), -1);
    } else if (row.kind == Kind::footer) {
        std::function<void()> settings;
        // Captures the row by value, as the caller's row may be gone by the time the notice is
        // used. Without settings to offer, the function stays empty.
        if (row.offersSettings) settings = [this, row] { activate(row); };
        // A managed widget is owned by the container it is added to, so nothing here deletes it.
        auto* notice =
            Gtk::make_managed<dashboard::views::MacDisabledReason>(row.title, false, std::move(settings));
        widget = GTK_WIDGET(notice->gobj());
        gtk_widget_set_name(widget, row.identifier.c_str());
        // The 8 is the start margin the list already has: 35 here and 8 there make 43.
        gtk_widget_set_margin_start(widget, 43 - 8);
        gtk_widget_set_margin_top(widget, 3);
        gtk_widget_set_margin_bottom(widget, 3);
    } else {
        widget = rowButton(this, row);
    }
    return widget;
}

void MacHomeSidebarView::buildWide() {
    // The list's children are added in exactly this order, one widget per row. update() walks both
    // in step and depends on that.
    shown_ = value_.visibleRows();
    GtkWidget* scroller = gtk_scrolled_window_new();
    // Never scrolling sideways holds the rows to the column's width, which makes long titles
    // shorten instead of running on.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_vexpand(scroller, TRUE);
    content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(content_, "home.sidebar.list");
    for (auto set : {gtk_widget_set_margin_start, gtk_widget_set_margin_end}) set(content_, 8);
    gtk_widget_set_margin_top(content_, 8);
    gtk_widget_set_margin_bottom(content_, 12);
    for (const auto& row : shown_) gtk_box_append(GTK_BOX(content_), wideRow(row));
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), content_);
    // Only the list scrolls; the separator and the brand are added beside the scroller in the
    // root, so they stay in place at the bottom.
    gtk_box_append(GTK_BOX(root_), scroller);
    gtk_box_append(GTK_BOX(root_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
    GtkWidget* brand = brandBlock();
    for (auto set : {gtk_widget_set_margin_start, gtk_widget_set_margin_end}) set(brand, 16);
    gtk_widget_set_margin_top(brand, 10);
    gtk_widget_set_margin_bottom(brand, 10);
    gtk_box_append(GTK_BOX(root_), brand);
}

// The narrow bar: one menu holding the three sections, branches as submenus. Its items run the rows
// through a private action group with the row's place as the parameter.
void MacHomeSidebarView::buildCompact() {
    // Takes the full list, since a branch closed in the wide column must still fill its submenu
    // here.
    shown_ = value_.rows();
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_name(bar, "home.sidebar.bar");
    gtk_widget_set_size_request(bar, -1, 46);
    for (auto set : {gtk_widget_set_margin_start, gtk_widget_set_margin_end}) set(bar, 14);
    GSimpleActionGroup* group = g_simple_action_group_new();
    GSimpleAction* run = g_simple_action_new("row", G_VARIANT_TYPE_INT32);
    g_signal_connect(run, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* index, gpointer self) {
                         auto* view = static_cast<MacHomeSidebarView*>(self);
                         // The bounds check also covers a negative index, which becomes a huge
                         // value in the unsigned conversion.
                         const auto i = std::size_t(g_variant_get_int32(index));
                         if (i < view->shown_.size()) {
                             // Copied first, because activating may end in an update that replaces
                             // shown_.
                             const HomeSidebarRow row = view->shown_[i];
                             view->activate(row);
                         }
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(run));
    g_object_unref(run);
    // The group is attached to the bar under the prefix "sidebar", so the menu button inside it
    // can resolve "sidebar.row". The bar keeps the group and the group keeps the action, which is
    // why both local references are given up.
    gtk_widget_insert_action_group(bar, "sidebar", G_ACTION_GROUP(group));
    g_object_unref(group);

    GMenu* menu = g_menu_new();
    GMenu* section = nullptr;
    GMenu* submenu = nullptr;
    // Appends an entry that runs the row at the given place in shown_, to the open submenu if
    // there is one and otherwise to the section. The entry takes over the floating variant, and
    // the menu copies the entry's contents, so it can be released at once.
    auto item = [&](std::size_t index, const std::string& label) {
        GMenuItem* entry = g_menu_item_new(label.c_str(), nullptr);
        g_menu_item_set_action_and_target_value(entry, "sidebar.row", g_variant_new_int32(gint32(index)));
        g_menu_append_item(submenu ? submenu : section, entry);
        g_object_unref(entry);
    };
    std::set<std::string> disabledBranches;
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        const auto& row = shown_[i];
        // A row outside any branch ends the submenu before it. Branch headers pass here too, and
        // open their own submenu afterwards.
        if (row.branch.empty()) submenu = nullptr;
        // A disabled branch offers nothing; its reason shows as the footer.
        if (!row.branch.empty() && disabledBranches.contains(row.branch)) continue;
        switch (row.kind) {
            case Kind::section:
                section = g_menu_new();
                g_menu_append_section(menu, row.title.c_str(), G_MENU_MODEL(section));
                // The parent menu now holds the section, so the plain pointer stays usable for the
                // rows that follow. The same goes for the submenu below.
                g_object_unref(section);
                if (row.destination) item(i, row.title);
                break;
            case Kind::navigation:
            case Kind::action:
                // Disabled rows are left out of the menu instead of being shown greyed out as in
                // the wide column.
                if (!row.enabled) break;
                // The count becomes part of the label, so three paired Macs read as the title
                // followed by "(3)".
                item(i, row.count ? row.title + "  (" + std::to_string(*row.count) + ")" : row.title);
                break;
            case Kind::branch:
                if (!row.enabled) {
                    disabledBranches.insert(row.identifier);
                    break;
                }
                submenu = g_menu_new();
                g_menu_append_submenu(section, row.title.c_str(), G_MENU_MODEL(submenu));
                g_object_unref(submenu);
                break;
            case Kind::footer: {
                // The reason is an entry without an action, there to be read. The settings get an
                // entry of their own, which runs this same footer row through activate().
                GMenuItem* entry = g_menu_item_new(row.title.c_str(), nullptr);
                g_menu_append_item(section, entry);
                g_object_unref(entry);
                if (row.offersSettings) item(i, localized("settings.open"));
                break;
            }
        }
    }
    GtkWidget* button = gtk_menu_button_new();
    gtk_widget_set_name(button, "home.sidebar.menu");
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(button), themedIcon("sidebar.left").c_str());
    gtk_menu_button_set_label(GTK_MENU_BUTTON(button), localized("keyboard.navigation").c_str());
    // The label names the button inside, not the menu button a screen reader finds first.
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   localized("keyboard.navigation").c_str(), -1);
    gtk_menu_button_set_has_frame(GTK_MENU_BUTTON(button), FALSE);
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
    // The button holds its own reference to the model, so the local one can go.
    g_object_unref(menu);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(bar), button);
    GtkWidget* space = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // The empty box takes up the spare width and pushes the brand to the far end of the bar.
    gtk_widget_set_hexpand(space, TRUE);
    gtk_box_append(GTK_BOX(bar), space);
    gtk_box_append(GTK_BOX(bar), brandBlock());
    gtk_box_append(GTK_BOX(root_), bar);
}

}  // namespace vexa::app::views
