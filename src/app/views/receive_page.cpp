/*
 * Turns plain facts about paired devices and guests into the permissions page, and carries the
 * user's changes back to the models. receivePageFacts makes the device list, addReceiveStates adds
 * names, connection states and page-wide lines to it, and focusReceivePage settles what is opened.
 * The page copies these facts and sends changes out through Actions, whose model-backed half
 * modelActions supplies with weak references. Its row lists run parallel to the facts by index,
 * which search, expansion and rebuilding all depend on. ReceiveDialogs owns the separate windows
 * for details, renaming and unpairing, and closes them on a later turn of the main loop.
 */
#include "app/views/receive_page.h"

#include "app/links/session_links.h"
#include "app/views/paired_mac_page.h"
#include "app/views/settings_links.h"

#include <memory>

#include "base/strings.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/palette.h"
#include "dashboard/views/details_view.h"
#include "dashboard/views/disabled_reason.h"
#include "dashboard/views/drawing.h"
#include "dashboard/views/progress_diagram.h"
#include "files/views/gatekeeper_check_toggle.h"
#include "guest/mac_guest_reception.h"
#include "pairing/views/pairing_forms.h"
#include "platform/input/gtk_local_windows.h"
#include "protocol/text_rules.h"
#include "routes/outgoing_connections.h"
#include "settings/views/browser_permission_control.h"
#include "settings/views/guest_services.h"
#include "settings/views/permission_picker.h"
#include "ui/first_that_fits.h"
#include "ui/form_layout.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"
#include "ui/width_clamp.h"

namespace vexa::app::views {

using settings::views::MacServiceLevel;

// Input counts only on top of terminal access. Terminal on with input off gives view, both on give
// interact, and terminal off gives off even if input is still set.
MacServiceLevel terminalLevel(const notifications::ReceiverPermissions& permissions) {
    if (!permissions.terminal) return MacServiceLevel::off;
    return permissions.input ? MacServiceLevel::interact : MacServiceLevel::view;
}

// Either callback may be empty: its part of each device then holds default values. The devices
// keep the order of the input, and the page later matches its rows to them by index.
ReceivePageFacts receivePageFacts(
    const std::vector<dashboard::PermissionDevice>& devices,
    const std::function<notifications::ReceiverPermissions(const std::string&)>& permissions,
    std::optional<std::string> focused,
    const std::function<notifications::DeviceToggleState(const std::string&)>& notificationSwitch) {
    ReceivePageFacts facts;
    for (const auto& device : devices) {
        const auto granted = permissions ? permissions(device.id()) : notifications::ReceiverPermissions{};
        // The values are filled in by position, so their order must follow the order of the fields
        // in ReceiveDeviceFacts. Swapping two fields of the same type there would compile and mix
        // them up here.
        facts.devices.push_back({device.id(), device.name, device.symbol, terminalLevel(granted), granted.imagePaste,
                                 notificationSwitch ? notificationSwitch(device.id())
                                                    : notifications::DeviceToggleState{}});
    }
    // A focus on a device no longer listed focuses nothing.
    for (const auto& device : facts.devices)
        if (focused && device.id == *focused) facts.focused = focused;
    return facts;
}

// The services panel gets its more specific controls as factories, each called with the device it
// is for. The row, detail and popover panels all use this same set, so a control added here
// appears in every one of them.
settings::views::MacReceiverServices::Parts receiverServiceParts() {
    settings::views::MacReceiverServices::Parts parts;
    parts.browserControl = [](const std::shared_ptr<session::OwnDevice>& own, const std::string& peer) -> Gtk::Widget* {
        return Gtk::make_managed<settings::views::MacBrowserPermissionControl>(browserPermissionLevel(own, peer));
    };
    parts.gatekeeper = [](const std::shared_ptr<UserDefaults>& defaults, const Uuid& registration) -> Gtk::Widget* {
        return Gtk::make_managed<files::views::GatekeeperCheckToggle>(defaults, registration, true);
    };
    parts.notifications = [](const std::shared_ptr<session::OwnDevice>& own,
                             const std::shared_ptr<session::LinkStatus>& session, const std::string& peer) -> Gtk::Widget* {
        return Gtk::make_managed<MacTerminalDeviceToggle>(own, session, peer);
    };
    parts.hosting = [](const session::LinkStatus& session) { return links::screenHosting(session); };
    return parts;
}

// The detail form is for a device's own page, the other for a row in the list. In a row the four
// columns are 146 + 16 = 162 wide and carry their own labels; in detail they are 146 wide without
// labels.
settings::views::MacReceiverServices* makeRowServices(std::shared_ptr<session::OwnDevice> own,
                                                      const std::string& device, bool detail) {
    settings::views::MacReceiverServices::Options options;
    options.layout = detail ? settings::views::MacReceiverServices::Layout::detail
                            : settings::views::MacReceiverServices::Layout::columns;
    options.columnWidth = detail ? 146 : 146 + 16;
    options.columnCount = 4;
    options.showsColumnLabels = !detail;
    options.showsDisplayPicker = true;
    return Gtk::make_managed<settings::views::MacReceiverServices>(std::move(own), device, options,
                                                                   receiverServiceParts());
}

// The table's layout sets the widths here. Labels are drawn inside the panel only when the layout
// is not wide, because a wide table already has the same titles in its header line.
settings::views::MacReceiverServices* makeRowServices(std::shared_ptr<session::OwnDevice> own,
                                                      const std::string& device, const ReceiveTableLayout& layout) {
    settings::views::MacReceiverServices::Options options;
    options.layout = settings::views::MacReceiverServices::Layout::columns;
    options.columnWidth = layout.columnWidth;
    options.columnCount = layout.columnCount;
    options.showsColumnLabels = !layout.isWide;
    options.showsDisplayPicker = true;
    return Gtk::make_managed<settings::views::MacReceiverServices>(std::move(own), device, options,
                                                                   receiverServiceParts());
}

Gtk::Widget* makeBadgeServices(const std::shared_ptr<session::OwnDevice>& own, const dashboard::BadgeDevice& device) {
    // A guest is handled before the check of `own`, since its controls work from the guest's own
    // model. Only a paired device needs `own`, and gives null without it.
    if (device.guest) return Gtk::make_managed<settings::views::MacGuestServices>(device.guest, false, false, guestTerminalConsent());
    if (!own) return nullptr;
    settings::views::MacReceiverServices::Options options;
    options.layout = settings::views::MacReceiverServices::Layout::popover;
    options.columnWidth = 146;
    options.columnCount = 4;
    options.showsDisplayPicker = false;
    return Gtk::make_managed<settings::views::MacReceiverServices>(own, device.id, options, receiverServiceParts());
}

namespace {

// The return after the switch serves a value outside the three levels, which would otherwise run
// off the end of the function. It falls back to the text for the most restrictive level.
const char* levelHint(MacServiceLevel level) {
    switch (level) {
        case MacServiceLevel::off:
            return "terminal.level.off.hint";
        case MacServiceLevel::view:
            return "terminal.level.view.hint";
        case MacServiceLevel::interact:
            return "terminal.level.input.hint";
    }
    return "terminal.level.off.hint";
}

}  // namespace

// Picks one of four shapes, in this order: a focused guest or a blank area, a focused device's
// page, the empty state, or the table. The first three return early and never start the search
// field or the width callback. Each shape calls appendLines after its main content, so the error
// and cloud lines end up at the bottom.
ReceivePermissionsPage::ReceivePermissionsPage(const ReceivePageFacts& facts, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 10), facts_(facts), actions_(std::move(actions)) {
    set_name("mac.detail.permissions");
    ui::installStyles();
    // Who may use this computer is for the person at it: a remote viewer's input never reaches the page.
    platform::input::refuseInjectedInput(GTK_WIDGET(gobj()));
    // Added before a shape is chosen, so the banner stands above each of them.
    if (facts_.banner) append(*makeBanner());
    if (actions_.expanded) {
        std::vector<std::string> pageIDs, deviceIDs;
        // Two lists go to expandedAfterChange: with devices a and b and guest g, `deviceIDs` is a,
        // b and `pageIDs` is a, b, g. The result is written through the shared pointer, so whoever
        // holds it sees the new choice too, and it must be settled before makeGuestRow reads it.
        for (const auto& device : facts_.devices) deviceIDs.push_back(device.id);
        pageIDs = deviceIDs;
        for (const auto& guest : facts_.guests) pageIDs.push_back(guest.id());
        *actions_.expanded = expandedAfterChange(*actions_.expanded, pageIDs, deviceIDs);
    }
    if (facts_.focusGone || facts_.focusedGuest) {
        // A guest that left meanwhile, or an item that is gone, leaves the main area blank; the page's
        // lines stay under it.
        Gtk::Widget* page = nullptr;
        // The reception is held weakly, and make gives null both for a missing reception and for a
        // guest no longer connected. In each case the blank box below takes the place of the page.
        if (facts_.focusedGuest) page = ReceiveGuestPage::make(actions_.reception.lock(), *facts_.focusedGuest);
        if (!page) {
            page = Gtk::make_managed<Gtk::Box>();
            page->set_name("receive.blank");
            page->set_vexpand(true);
        }
        append(*page);
        appendLines();
        return;
    }
    if (facts_.focused)
        for (const auto& device : facts_.devices)
            if (device.id == *facts_.focused) {
                // The session is asked for only when the facts call the device connected inwards.
                // Otherwise null goes to the page, which then shows the device as disconnected and
                // without a toolbar.
                auto session = device.state.incomingConnected && actions_.incomingSession
                                   ? actions_.incomingSession(device.id)
                                   : nullptr;
                auto* page = Gtk::make_managed<ReceiveDevicePage>(device, session, actions_);
                // The page registers itself as a single row, so the lookups by device id find its
                // controls just as they do for the table. It sets no menu and no divider, and
                // applySearch is not connected in this shape.
                Row entry;
                entry.id = device.id;
                entry.widget = page;
                entry.services = page->services();
                if (entry.services) {
                    entry.picker = &entry.services->terminalPicker();
                    entry.imagePaste = &entry.services->imagePaste();
                }
                entry.notifications = page->notificationsSwitch();
                rows_.push_back(entry);
                append(*page);
                appendLines();
                return;
            }
    if (facts_.devices.empty() && facts_.guests.empty()) {
        auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
        // With horizontal scrolling off, the content is held to the window's width and its texts
        // wrap; only the height may scroll.
        scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
        scroller->set_vexpand(true);
        scroller->set_child(*makeEmptyState());
        append(*scroller);
        appendLines();
        return;
    }
    // The title bar with its count and search, then the table, padded by the layout's side padding.
    header_ = Gtk::make_managed<dashboard::views::MacDeviceListHeader>("permissions.title", "receive.device.search");
    header_->title().set_name("mac.detail.title");
    count_ = &header_->count();
    count_->set_name("receive.device.count");
    search_ = &header_->searchField();
    // The kept text is put back before the handler is connected. The other way round, restoring it
    // would count as typing and run applySearch before the table exists.
    if (actions_.search) search_->set_text(*actions_.search);
    search_->signal_changed().connect([this] {
        if (actions_.search) *actions_.search = search_->get_text();
        applySearch();
    });
    auto* section = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    section->set_name("receive.device.section");
    section->append(*header_);
    table_ = Gtk::make_managed<dashboard::views::MacDeviceTable>();
    table_->set_name("receive.device.table");
    section->append(*table_);
    append(*section);
    // buildTable ends with applySearch, so a restored search text already filters the rows when
    // they first appear.
    buildTable();
    appendLines();
    // GTK 4.8 has no width breakpoints: the table takes its shape from the width it was given.
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
        const int width = get_width();
        // The width is zero until the page has been given its size, and it stays the same on most
        // frames. Returning early keeps this per-frame callback cheap, and true keeps it
        // installed.
        if (width <= 0 || width == width_) return true;
        width_ = width;
        // The layout is compared, not the width: dragging the window within one layout rebuilds
        // nothing. A new layout with service panels needs new rows, because their column widths
        // and labels are fixed when they are made.
        if (receiveTableLayout(width) != layout_) {
            layout_ = receiveTableLayout(width);
            // Rows without the services panel keep their shape at every width: only the padding follows.
            if (actions_.layoutServices) {
                buildTable();
            } else {
                table_->set_margin_start(int(layout_.sidePadding));
                table_->set_margin_end(int(layout_.sidePadding));
            }
        }
        // Runs for each new width even if the layout stayed, because the header is also laid out
        // from `width_`.
        applySearch();
        return true;
    });
}

// The widget's tick callbacks go with it.
ReceivePermissionsPage::~ReceivePermissionsPage() = default;

// Runs once from the constructor and again whenever a row's shape changes. It fills `rows_` in the
// order of `facts_.devices` and `guestRows_` in the order of `facts_.guests`; applySearch and
// setExpanded find the facts of a row by its index, so no row may be skipped or reordered here.
void ReceivePermissionsPage::buildTable() {
    auto& rows = table_->rows();
    while (auto* child = rows.get_first_child()) rows.remove(*child);
    // The entries hold plain pointers into the widgets just removed, so they must go before
    // anything can look a device up again.
    rows_.clear();
    table_->set_margin_start(int(layout_.sidePadding));
    table_->set_margin_end(int(layout_.sidePadding));
    table_->set_margin_top(24);
    table_->set_margin_bottom(16);
    auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    head->set_name("receive.table.header");
    auto* device = Gtk::make_managed<Gtk::Label>(localized("device.title"));
    device->set_xalign(0);
    device->set_hexpand(true);
    head->append(*device);
    // The menu column is as wide as the widest row's menu button, so the titles stand over the services' columns.
    menuColumn_ = Gtk::SizeGroup::create(Gtk::SizeGroup::Mode::HORIZONTAL);
    // Each title as wide as its column in every row, where a service wider than the column widens it.
    serviceColumns_.clear();
    // A narrow table has only the device title here, because its rows label their own services.
    if (layout_.isWide) {
        for (const char* key : {"terminal.title", "screen.sharing.title", "files.sharing.title", "browser.title"}) {
            auto* column = Gtk::make_managed<Gtk::Label>(localized(key));
            serviceColumns_.push_back(Gtk::SizeGroup::create(Gtk::SizeGroup::Mode::HORIZONTAL));
            serviceColumns_.back()->add_widget(*column);
            column->set_name(std::string("receive.table.") + key);
            column->set_xalign(0);
            // This is only a lower bound. The size group can still widen the title when some row's
            // service needs more room than the column's set width.
            column->set_size_request(int(layout_.columnWidth), -1);
            head->append(*column);
        }
        auto* menuSpace = Gtk::make_managed<Gtk::Box>();
        // Matches the 26 wide menu button of makeMenu. The size group covers the case where a
        // theme or a larger font makes the button wider than that.
        menuSpace->set_size_request(26, 1);
        menuColumn_->add_widget(*menuSpace);
        head->append(*menuSpace);
    }
    table_->setHeader(*head);
    guestRows_.clear();
    // The old heading and divider went with the removed rows. Without guests nothing sets the
    // pointers again, and applySearch checks them for null.
    guestHeading_ = guestDivider_ = nullptr;
    if (!facts_.guests.empty()) {
        auto* heading = Gtk::make_managed<Gtk::Label>(localized("guest.connected.devices"));
        heading->set_name("receive.guest.heading");
        heading->set_xalign(0);
        heading->set_margin_top(10);
        // A static initialiser runs once per process, so the rule is added a single time however
        // often the table is rebuilt. The same pattern guards the other styles in the page.
        static const bool headingStyle = [] {
            ui::addStyles(".receive-guest-heading { font-weight: 600; }\n");
            return true;
        }();
        (void)headingStyle;
        heading->add_css_class("receive-guest-heading");
        heading->add_css_class("vexa-subheadline");
        heading->add_css_class("vexa-secondary-text");
        rows.append(*heading);
        guestHeading_ = heading;
        for (const auto& guest : facts_.guests) rows.append(*makeGuestRow(guest));
        // The guests end with a divider, rows below them or not.
        guestDivider_ = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
        rows.append(*guestDivider_);
    }
    for (const auto& device : facts_.devices) {
        const bool focused = facts_.focused && *facts_.focused == device.id;
        auto* widget = makeRow(device, focused);
        rows.append(*widget);
        auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
        rows.append(*divider);
        // makeRow has just appended this device's entry on either of its paths, so back() is the
        // right one. Widget and divider are filled in here because both are needed by applySearch,
        // which shows and hides them.
        rows_.back().widget = widget;
        rows_.back().divider = divider;
    }
    note_ = Gtk::make_managed<Gtk::Label>();
    note_->set_name("receive.device.note");
    note_->set_xalign(0);
    note_->set_margin_top(10);
    note_->set_margin_bottom(10);
    note_->add_css_class("vexa-secondary-text");
    rows.append(*note_);
    // Sets the visibility of the new rows, the header's count and the note's text, none of which
    // are final before this call.
    applySearch();
}

// Hides rows rather than removing them, so an expanded guest or an open menu button keeps its
// state while the user types. It can run as often as needed, since it works out everything afresh
// from the text and the facts.
void ReceivePermissionsPage::applySearch() {
    const std::string text = search_ ? std::string(search_->get_text()) : std::string();
    int matching = 0;
    // With rows A, B and C and a text that matches A and B, C is hidden with its divider, B
    // becomes the last row and loses its own, and only A keeps one.
    Row* last = nullptr;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto& device = facts_.devices[i];
        // A device can be found by its name, by the name of its person or by its id.
        // addReceiveStates is what fills in the person's name, so it has to run before the page is
        // built.
        const bool shown = receiveDeviceMatches(device.name, device.personName, device.id, text);
        rows_[i].widget->set_visible(shown);
        rows_[i].divider->set_visible(shown);
        if (shown) {
            ++matching;
            last = &rows_[i];
        }
    }
    // No divider below the last row.
    if (last) last->divider->set_visible(false);
    int guests = 0;
    for (std::size_t i = 0; i < guestRows_.size(); ++i) {
        // Guests are matched by name alone, and the index pairs each row with its facts.
        const bool shown = receiveGuestMatches(facts_.guests[i].name, text);
        guestRows_[i].second->set_visible(shown);
        guests += shown ? 1 : 0;
    }
    // The heading and the closing divider belong to the guests as a group: they disappear once no
    // guest matches, even though other rows remain.
    if (guestHeading_) guestHeading_->set_visible(guests > 0);
    if (guestDivider_) guestDivider_->set_visible(guests > 0);
    matching += guests;
    // The total counts devices and guests together, and so does `matching`. With three devices,
    // one guest and a text that fits one device and the guest, the header gets 4 and 2. Before the
    // first measured width, 640 stands in.
    if (header_) header_->update(int(rows_.size() + guestRows_.size()), matching, width_ > 0 ? width_ : 640);
    if (note_) {
        note_->set_visible(matching == 0);
        // A text of spaces alone trims to empty, so it gets the wording for an empty list and not
        // the one for a failed search.
        note_->set_text(localized(protocol::trimWhitespaceAndNewlines(text).empty() ? "device.list.empty"
                                                                                    : "device.search.no.matches"));
    }
}

// Settles a focus that receivePageFacts did not find among the devices. The guests must already be
// in `facts`: if they are added later, an open guest is taken for gone and the main area stays
// blank.
void focusReceivePage(ReceivePageFacts& facts, const std::optional<std::string>& focused) {
    if (!focused || facts.focused) return;
    for (const auto& guest : facts.guests)
        if (guest.id() == *focused) {
            facts.focusedGuest = guest.number;
            return;
        }
    // Neither a device nor a guest has this id any more. The flag keeps the page on a blank area
    // instead of falling back to the table.
    facts.focusGone = true;
}

// Makes the expander for one guest and records it in `guestRows_`. Its title is a row of glyph,
// name and badge, and its body exists only if guestControls supplies one.
Gtk::Widget* ReceivePermissionsPage::makeGuestRow(const ReceiveGuestFacts& guest) {
    auto* expander = Gtk::make_managed<Gtk::Expander>();
    // An expander whose title is a box is read by no name of its own.
    ui::identify(*expander, "receive.guest.row", guest.name);
    auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    label->set_name("receive.device.row");
    label->set_margin_top(4);
    label->set_margin_bottom(4);
    using Glyph = dashboard::views::ConnectionGlyph;
    label->append(*Gtk::make_managed<Glyph>(guest.icon, 32,
                                            Glyph::Colours{dashboard::palette::connectedGreen,
                                                           dashboard::palette::connectedGreen,
                                                           dashboard::palette::connectedGreen, 0.09, 0.17}));
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_valign(Gtk::Align::CENTER);
    texts->set_hexpand(true);
    auto* name = Gtk::make_managed<Gtk::Label>(guest.name);
    name->add_css_class("vexa-headline");
    name->set_xalign(0);
    // At most two lines, shortened in the middle: the label wraps, so that its height holds both.
    name->set_wrap(true);
    name->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    name->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    name->set_lines(2);
    const std::string id = guest.id();
    // With the action the name becomes a frameless button that opens the guest's page, while the
    // rest of the title still expands the row. Without it the name is plain text.
    if (actions_.openDevice) {
        auto* open = Gtk::make_managed<Gtk::Button>();
        open->set_has_frame(false);
        open->set_halign(Gtk::Align::START);
        open->set_child(*name);
        ui::accessibleLabel(*open, guest.name);
        auto action = actions_.openDevice;
        open->signal_clicked().connect([action, id] { action(id); });
        texts->append(*open);
    } else {
        texts->append(*name);
    }
    if (!guest.subtitle.empty()) {
        auto* subtitle = Gtk::make_managed<Gtk::Label>(guest.subtitle);
        subtitle->set_xalign(0);
        subtitle->add_css_class("vexa-caption");
        subtitle->add_css_class("vexa-secondary-text");
        texts->append(*subtitle);
    }
    label->append(*texts);
    // The incoming badge: the arrow and the word in the accent green on its tinted capsule, never squeezed.
    static const bool badgeStyle = [] {
        ui::addStyles(".receive-incoming-badge { color: @vexa_accent_text; background-color: @vexa_accent_soft_fill; "
                      "border-radius: 999px; padding: 4px 8px; font-weight: 600; }\n");
        return true;
    }();
    (void)badgeStyle;
    auto* badge = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    badge->set_name("receive.guest.badge");
    badge->add_css_class("vexa-caption");
    badge->add_css_class("receive-incoming-badge");
    auto* arrow = Gtk::make_managed<Gtk::Image>();
    arrow->set_from_icon_name(ui::iconForSymbol("arrow.down.left"));
    ui::hideFromAccessibility(*arrow);
    badge->append(*arrow);
    badge->append(*Gtk::make_managed<Gtk::Label>(localized("connection.incoming.mac.badge")));
    badge->set_valign(Gtk::Align::CENTER);
    badge->set_hexpand(false);
    label->append(*badge);
    expander->set_label_widget(*label);
    // guestControls returns null when the guest has no model left. The row then stays without a
    // body but can still be expanded, so the shared state behaves the same.
    if (auto* controls = actions_.guestControls ? actions_.guestControls(guest.number) : nullptr) {
        // The controls sit on the page colour in a card with rounded corners.
        static const bool cardStyle = [] {
            ui::addStyles(".receive-guest-controls { border-radius: 8px; }\n");
            return true;
        }();
        (void)cardStyle;
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
        box->add_css_class("vexa-window-background");
        box->add_css_class("receive-guest-controls");
        box->set_margin_top(4);
        box->set_margin_bottom(4);
        box->append(*controls);
        expander->set_child(*box);
    }
    // The remembered state is applied before the handler is connected, so that showing it does not
    // count as a click by the user.
    expander->set_expanded(actions_.expanded && *actions_.expanded == id);
    // One expanded row at a time: expanding one collapses the one before.
    expander->property_expanded().signal_changed().connect([this, expander, id] {
        const bool open = expander->get_expanded();
        const bool current = actions_.expanded && *actions_.expanded == id;
        // This check stops the handlers from calling each other without end. Say g1 is open and
        // the user expands g2: setExpanded stores g2 and then collapses g1, whose handler finds
        // itself closed and not current, so it returns.
        if (open == current) return;
        setExpanded(open ? std::optional(id) : std::nullopt);
    });
    guestRows_.emplace_back(guest.number, expander);
    return expander;
}

// Stores the choice first and adjusts the expanders second. The handlers triggered by the loop
// compare against the stored value, so the reverse order would make a collapsing row clear the
// choice just made.
void ReceivePermissionsPage::setExpanded(const std::optional<std::string>& id) {
    // Without a state shared from outside the page makes its own, so the rule of one open row
    // holds in that case too.
    if (!actions_.expanded) actions_.expanded = std::make_shared<std::optional<std::string>>();
    *actions_.expanded = id;
    // An empty `id` makes the condition false for each guest, which collapses them all.
    for (std::size_t i = 0; i < guestRows_.size(); ++i)
        guestRows_[i].second->set_expanded(id && *id == facts_.guests[i].id());
}

Gtk::Expander* ReceivePermissionsPage::guestRow(std::int64_t number) const {
    for (const auto& [n, row] : guestRows_)
        if (n == number) return row;
    return nullptr;
}

// Gives a guest a text id derived from its number, so that focus, expansion and openDevice can
// handle guests and devices with the same kind of value.
std::string ReceiveGuestFacts::id() const { return workspace::receivedGuestDeviceID(number); }

// Takes only the connected entries, in the reception's order, and copies what a row needs; a row
// therefore stays readable after its entry is removed.
std::vector<ReceiveGuestFacts> receiveGuestFacts(const guest::MacGuestReception& reception) {
    std::vector<ReceiveGuestFacts> guests;
    for (const auto& entry : reception.connectedEntries()) {
        ReceiveGuestFacts facts;
        facts.number = entry.id;
        facts.name = entry.displayName();
        // The method picks both subtitle and icon: qr gives "qrcode", code gives "ticket" and any
        // other method "doc.on.doc". An entry without a method keeps an empty subtitle, for which
        // makeGuestRow adds no line.
        if (entry.method) {
            facts.subtitle = localizedFormat("guest.named", {guest::title(*entry.method)});
            facts.icon = *entry.method == guest::GuestExchangeMethod::qr     ? "qrcode"
                         : *entry.method == guest::GuestExchangeMethod::code ? "ticket"
                                                                             : "doc.on.doc";
        } else {
            facts.icon = "person";
        }
        guests.push_back(std::move(facts));
    }
    return guests;
}

// Fills in two of the parts of a guest connection view, leaving the others as they were. The
// services use the same arguments as the guest page, so both places offer the same controls.
void addHostedGuestParts(guest::views::GuestConnectionParts& parts) {
    parts.makeServices = [](const std::shared_ptr<guest::GuestConnectionModel>& model) -> Gtk::Widget* {
        return Gtk::make_managed<settings::views::MacGuestServices>(model, true, true, guestTerminalConsent());
    };
    parts.makeDetails = [](const std::shared_ptr<guest::GuestConnectionModel>& model,
                           std::function<void()> dismiss) -> std::unique_ptr<Gtk::Widget> {
        // guestDetailsPage returns a builder that is called at once with `dismiss`. The guest's
        // name is read at this moment, so the details carry the name known when they are opened.
        return guestDetailsPage(model, model->peerDisplayName.get())(std::move(dismiss));
    };
}

// Builds the body of an expanded guest row. In contrast to ReceiveGuestPage::make it does not ask
// for the connected phase: a guest whose model still exists gets its controls in any phase.
Gtk::Widget* makeGuestControls(const std::shared_ptr<guest::MacGuestReception>& reception, std::int64_t number) {
    if (!reception) return nullptr;
    std::shared_ptr<guest::GuestConnectionModel> model;
    std::string name;
    for (const auto& entry : reception->entries())
        if (entry.id == number) {
            model = entry.model;
            name = entry.displayName();
        }
    // Covers both an unknown number and an entry without a model, since `model` stays null in
    // either case.
    if (!model) return nullptr;
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
    box->set_margin(12);
    box->append(*Gtk::make_managed<settings::views::MacGuestServices>(model, true, true, guestTerminalConsent()));
    // The details button and the disconnect handler get weak references only. They do nothing for
    // a model that has ended, and they do not prolong its life themselves.
    std::weak_ptr<guest::GuestConnectionModel> weakModel = model;
    auto* details = Gtk::make_managed<ui::ConnectionDetailsButton>(localized("connection.info"),
                                                                   guestDetailsPage(weakModel, name));
    details->set_halign(Gtk::Align::START);
    box->append(*details);
    box->append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL));
    auto* disconnect = Gtk::make_managed<Gtk::Button>();
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* bolt = Gtk::make_managed<Gtk::Image>();
    bolt->set_from_icon_name(ui::iconForSymbol("bolt.slash"));
    content->append(*bolt);
    content->append(*Gtk::make_managed<Gtk::Label>(localized("connection.force.disconnect")));
    disconnect->set_child(*content);
    // The button's child is a box of icon and label, so the button is given its name explicitly.
    ui::identify(*disconnect, "receive.guest.disconnect", localized("connection.force.disconnect"));
    ui::styleSecondary(*disconnect, true);
    // A small button: the row's last, least used control.
    static const bool smallStyle = [] {
        ui::addStyles("button.vexa-secondary-button.receive-small-button { padding: 2px 8px; min-height: 20px; "
                      "font-size: 11px; border-radius: 6px; }\n");
        return true;
    }();
    (void)smallStyle;
    disconnect->add_css_class("receive-small-button");
    disconnect->set_halign(Gtk::Align::START);
    std::weak_ptr<guest::MacGuestReception> weakReception = reception;
    // Stops the connection and drops the entry in one step; an ended connection is still removed.
    disconnect->signal_clicked().connect([weakModel, weakReception, number] {
        if (auto m = weakModel.lock()) m->stop();
        if (auto r = weakReception.lock()) r->remove(number);
    });
    box->append(*disconnect);
    return box;
}

// Reads each row's own visibility flag, so the answer reflects the search even while the page
// itself is not on screen. Guests are not included, as they are kept in `guestRows_`.
std::vector<std::string> ReceivePermissionsPage::shownIDs() const {
    std::vector<std::string> ids;
    for (const auto& row : rows_)
        if (row.widget && row.widget->get_visible()) ids.push_back(row.id);
    return ids;
}

// Lists the rows that still have a line below them. The last shown device is missing from it,
// because applySearch hides that divider.
std::vector<std::string> ReceivePermissionsPage::dividedIDs() const {
    std::vector<std::string> ids;
    for (const auto& row : rows_)
        if (row.divider && row.divider->get_visible()) ids.push_back(row.id);
    return ids;
}

// Appends to the end of the page, so it has to be called after the main content. Both lines are
// optional and independent, with the error first.
void ReceivePermissionsPage::appendLines() {
    if (facts_.error) {
        auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        line->set_margin_start(24);
        line->set_margin_end(24);
        auto* text = Gtk::make_managed<Gtk::Label>(facts_.error->text);
        text->set_name("receive.error");
        text->set_wrap(true);
        // One line while it fits, wrapping only short of room.
        text->set_natural_wrap_mode(Gtk::NaturalWrapMode::NONE);
        text->set_xalign(0);
        text->add_css_class("vexa-callout");
        text->add_css_class("vexa-danger-text");
        line->append(*text);
        // The reload button is offered only for errors marked as such. Its handler asks for the
        // action when pressed, so a page without one shows a button that does nothing.
        if (facts_.error->reload) {
            auto* reload = Gtk::make_managed<Gtk::Button>(localized("pairing.device.keys.reload"));
            ui::identify(*reload, "receive.identity.reload", localized("pairing.device.keys.reload"));
            reload->set_valign(Gtk::Align::CENTER);
            reload->signal_clicked().connect([this] {
                if (actions_.reloadIdentity) actions_.reloadIdentity();
            });
            line->append(*reload);
        }
        append(*line);
    }
    if (facts_.cloudStatus) {
        auto* cloud = Gtk::make_managed<Gtk::Label>(*facts_.cloudStatus);
        cloud->set_name("receive.cloud.status");
        cloud->set_xalign(0);
        cloud->set_margin_start(24);
        cloud->set_margin_end(24);
        cloud->add_css_class("vexa-callout");
        cloud->add_css_class("vexa-secondary-text");
        append(*cloud);
    }
    // The last child is one of these lines only if at least one was added. Without that check the
    // margin would land on the table or on another main part.
    if (auto* last = get_last_child(); last && (facts_.error || facts_.cloudStatus)) last->set_margin_bottom(12);
}

// Offers two arrangements of the same content, the wide one first, since the container prefers
// what was added first. Each piece comes from a small function that is called twice, because a
// widget can have only one parent.
Gtk::Widget* ReceivePermissionsPage::makeBanner() {
    auto* banner = Gtk::make_managed<ui::FirstThatFits>();
    banner->set_name("receive.notifications.off");
    banner->add_css_class("vexa-warning-banner");
    banner->set_margin_start(16);
    banner->set_margin_end(16);
    banner->set_margin_top(12);
    auto icon = [] {
        auto* image = Gtk::make_managed<Gtk::Image>();
        image->set_from_icon_name(ui::iconForSymbol("bell.slash.fill"));
        image->add_css_class("vexa-warning-text");
        ui::hideFromAccessibility(*image);
        return image;
    };
    // Only the stacked form lets its texts wrap. If the one-line form wrapped too, it could shrink
    // its texts instead of giving way to the stacked one.
    auto texts = [](bool wraps) {
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
        auto* title = Gtk::make_managed<Gtk::Label>(localized("notifications.off.title"));
        title->set_xalign(0);
        title->set_wrap(wraps);
        title->add_css_class("heading");
        box->append(*title);
        auto* detail = Gtk::make_managed<Gtk::Label>(localized("notifications.off.detail"));
        detail->set_xalign(0);
        detail->set_wrap(wraps);
        detail->add_css_class("vexa-secondary-text");
        box->append(*detail);
        return box;
    };
    auto action = actions_.openNotificationSettings;
    auto button = [action]() -> Gtk::Button* {
        // Without an action there is no button in either arrangement, as on a desktop where no
        // settings program was found and the opener is empty.
        if (!action) return nullptr;
        auto* open = Gtk::make_managed<Gtk::Button>(localized("settings.system.open"));
        ui::identify(*open, "receive.notifications.settings", localized("settings.system.open"));
        ui::styleSecondary(*open);
        open->set_halign(Gtk::Align::START);
        open->set_valign(Gtk::Align::CENTER);
        open->signal_clicked().connect([action] { action(); });
        return open;
    };
    // One line while it fits: icon, texts and the button at the end.
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* lineIcon = icon();
    lineIcon->set_valign(Gtk::Align::CENTER);
    line->append(*lineIcon);
    auto* lineTexts = texts(false);
    lineTexts->set_valign(Gtk::Align::CENTER);
    lineTexts->set_hexpand(true);
    line->append(*lineTexts);
    if (auto* open = button()) {
        open->set_margin_start(8);
        line->append(*open);
    }
    banner->add(*line);
    // Narrow: the texts wrap and the button goes under them.
    auto* stacked = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* stackedIcon = icon();
    stackedIcon->set_valign(Gtk::Align::START);
    stackedIcon->set_margin_top(1);
    stacked->append(*stackedIcon);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    column->set_hexpand(true);
    column->append(*texts(true));
    if (auto* open = button()) column->append(*open);
    stacked->append(*column);
    banner->add(*stacked);
    return banner;
}

// Shown when there is neither a device nor a guest. The text is followed by the buttons for adding
// a device, a reason if that is blocked, and a hint about the account, each only when its facts or
// action are present.
Gtk::Widget* ReceivePermissionsPage::makeEmptyState() {
    auto* empty = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(ui::iconForSymbol("laptopcomputer.and.iphone"));
    icon->set_pixel_size(42);
    icon->add_css_class("vexa-accent-text");
    icon->set_size_request(-1, 56);
    ui::hideFromAccessibility(*icon);
    empty->append(*icon);
    // The role is fixed when a widget is made.
    const auto titleText = localized("permissions.empty.title");
    // Glib::wrap gives a C++ wrapper for the label made by hand, and manage leaves its lifetime to
    // the box it is appended to.
    auto* title = Gtk::manage(Glib::wrap(GTK_LABEL(g_object_new(GTK_TYPE_LABEL, "label", titleText.c_str(),
                                                                "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING,
                                                                nullptr))));
    title->set_name("receive.empty.title");
    title->add_css_class("title-4");
    title->set_margin_top(8);
    title->set_justify(Gtk::Justification::CENTER);
    title->set_wrap(true);
    empty->append(*title);
    auto* detail = Gtk::make_managed<Gtk::Label>(localized("permissions.empty.detail"));
    detail->set_name("receive.empty.detail");
    detail->set_margin_top(4);
    detail->set_wrap(true);
    detail->set_justify(Gtk::Justification::CENTER);
    detail->add_css_class("vexa-secondary-text");
    empty->append(*detail);
    if (actions_.addDevice) {
        auto add = actions_.addDevice;
        // Captures by reference, which is fine because it is called only within this block. The
        // click handler lives on afterwards, so it takes its own copies of the action and the
        // kind.
        auto button = [&](Gtk::Box& into, const char* key, const char* name, const char* symbol,
                          workspace::MacRegistrationSheet::Kind kind, bool primary) {
            auto* b = Gtk::make_managed<Gtk::Button>();
            auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
            auto* image = Gtk::make_managed<Gtk::Image>();
            image->set_from_icon_name(ui::iconForSymbol(symbol));
            content->append(*image);
            content->append(*Gtk::make_managed<Gtk::Label>(localized(key)));
            b->set_child(*content);
            ui::identify(*b, name, localized(key));
            if (primary)
                ui::stylePrimary(*b, true);
            else
                ui::styleSecondary(*b);
            b->set_halign(Gtk::Align::CENTER);
            // A blocked registration leaves the buttons visible but insensitive; the text added
            // below them then says why.
            b->set_sensitive(!facts_.addBlocker);
            b->signal_clicked().connect([add, kind] { add(kind); });
            into.append(*b);
        };
        // Side by side when they fit, else one above the other.
        auto* buttons = Gtk::make_managed<ui::FirstThatFits>();
        buttons->set_margin_top(16);
        // The same pair of buttons is made twice, side by side and stacked, for the container to
        // choose from. Both sets carry the same names, so a search by name can find the one that
        // is not shown.
        for (auto orientation : {Gtk::Orientation::HORIZONTAL, Gtk::Orientation::VERTICAL}) {
            auto* line = Gtk::make_managed<Gtk::Box>(orientation, orientation == Gtk::Orientation::HORIZONTAL ? 10 : 8);
            line->set_halign(Gtk::Align::CENTER);
            button(*line, "permissions.empty.add.qr", "receive.empty.add.qr", "qrcode",
                   workspace::MacRegistrationSheet::Kind::share, true);
            button(*line, "invitation.code.issue", "receive.empty.add.code", "ticket",
                   workspace::MacRegistrationSheet::Kind::connect, false);
            buttons->add(*line);
        }
        empty->append(*buttons);
        if (facts_.addBlocker) {
            std::function<void()> settings;
            // Only the blocker for push being off gets an action, which leads to the connection
            // settings. For any other blocker the function stays empty and the reason is text
            // alone.
            if (*facts_.addBlocker == dashboard::MacRegistrationBlocker::pushOff) settings = actions_.openConnectionSettings;
            auto* reason = Gtk::make_managed<dashboard::views::MacDisabledReason>(
                localized(dashboard::registrationBlockerKey(*facts_.addBlocker)), true, settings);
            reason->set_name("receive.empty.blocked");
            reason->set_margin_top(10);
            empty->append(*reason);
        }
    }
    // Stands outside the block for addDevice, so the hint also appears on a page that offers no
    // way to add a device.
    if (facts_.accountHint) {
        auto* hint = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
        hint->set_name("receive.empty.account");
        hint->set_halign(Gtk::Align::CENTER);
        hint->set_margin_top(16);
        auto* image = Gtk::make_managed<Gtk::Image>();
        image->set_from_icon_name(ui::iconForSymbol("icloud"));
        hint->append(*image);
        auto* text = Gtk::make_managed<Gtk::Label>(localized("permissions.empty.account.hint"));
        text->add_css_class("caption");
        text->add_css_class("vexa-secondary-text");
        text->set_wrap(true);
        hint->append(*text);
        empty->append(*hint);
    }
    // The texts wrap at 420 points whatever their language, the padding around that.
    auto* capped = Gtk::make_managed<ui::WidthClamp>(*empty, 420);
    capped->set_name("receive.empty");
    capped->set_halign(Gtk::Align::CENTER);
    capped->set_valign(Gtk::Align::CENTER);
    capped->set_vexpand(true);
    capped->set_margin(24);
    return capped;
}

// Builds the left part of a row: glyph, name, status and an optional subtitle. It comes back as a
// plain box or, if the device can be opened, wrapped in a button; makeRow treats both as a widget
// and names them alike.
Gtk::Widget* ReceivePermissionsPage::makeIdentity(const ReceiveDeviceFacts& device) {
    const auto& state = device.state;
    const bool connected = state.incomingConnected || state.outgoingConnected;
    auto* block = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    using Glyph = dashboard::views::ConnectionGlyph;
    // The glyph is tinted for a connection in either direction. The dot below follows
    // receiveStatus instead, which also takes the failure and the stage into account, so a
    // connected device can still show a failure dot.
    block->append(*Gtk::make_managed<Glyph>(
        device.symbol, 32,
        connected ? Glyph::Colours{dashboard::palette::activeTint, dashboard::palette::activeFill,
                                   dashboard::palette::activeBorder}
                  : Glyph::Colours{dashboard::palette::mutedText, dashboard::palette::inactiveFill,
                                   dashboard::palette::cardBorder}));
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    auto* name = Gtk::make_managed<Gtk::Label>(device.name);
    name->set_name("receive.device.name");
    name->add_css_class("vexa-device-row-name");
    name->set_xalign(0);
    // At most two lines, shortened in the middle: the label wraps, so that its height holds both.
    name->set_wrap(true);
    name->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    name->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    name->set_lines(2);
    texts->append(*name);
    const auto status = receiveStatus(state.failure.has_value(), state.incomingConnected, state.outgoingConnected,
                                      state.stage);
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 5);
    // A live connection's dot is the status green, an idle one the secondary text at half strength.
    static const bool dotStyles = [] {
        ui::addStyles(".receive-dot-connected { color: @vexa_accent; }\n"
                      ".receive-dot-idle { color: alpha(@vexa_secondary_text, 0.5); }\n");
        return true;
    }();
    (void)dotStyles;
    auto* dot = Gtk::make_managed<Gtk::Label>("●");
    dot->set_name("receive.device.dot");
    dot->add_css_class("caption");
    dot->add_css_class(status.dot == ReceiveDot::failed      ? "vexa-danger-text"
                       : status.dot == ReceiveDot::connected ? "receive-dot-connected"
                                                             : "receive-dot-idle");
    ui::hideFromAccessibility(*dot);
    line->append(*dot);
    auto* statusText = Gtk::make_managed<Gtk::Label>(localized(status.key));
    statusText->set_name("receive.device.status");
    // Short of room, the identity gives way before the services' columns do.
    statusText->set_ellipsize(Pango::EllipsizeMode::END);
    statusText->add_css_class("caption");
    statusText->add_css_class("vexa-secondary-text");
    line->append(*statusText);
    texts->append(*line);
    if (device.subtitle) {
        auto* subtitle = Gtk::make_managed<Gtk::Label>(*device.subtitle);
        subtitle->set_name("receive.device.subtitle");
        subtitle->set_xalign(0);
        subtitle->set_ellipsize(Pango::EllipsizeMode::END);
        subtitle->add_css_class("vexa-caption-2");
        subtitle->add_css_class("vexa-secondary-text");
        texts->append(*subtitle);
    }
    block->append(*texts);
    // Without an action the box is returned bare, so the row does not look or behave like
    // something that can be pressed.
    if (!actions_.openDevice) return block;
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->set_has_frame(false);
    button->set_child(*block);
    auto open = actions_.openDevice;
    const std::string id = device.id;
    button->signal_clicked().connect([open, id] { open(id); });
    return button;
}

// Builds the menu in three steps: the actions behind it, the model that lists the entries, and
// real buttons for the entries that end something. Which entries appear is decided by
// `device.menu`; the actions are all installed regardless, and one without an entry is simply
// never called.
Gtk::MenuButton* ReceivePermissionsPage::makeMenu(const ReceiveDeviceFacts& device) {
    using Kind = ReceiveMenuEntry::Kind;
    auto* button = Gtk::make_managed<Gtk::MenuButton>();
    ui::identify(*button, "receive.device.menu", localizedFormat("device.manage.named", {device.name}));
    button->set_icon_name(ui::iconForSymbol("ellipsis"));
    button->set_has_frame(false);
    // The symbol centred in a frame of 26 by 24, without the theme's button padding around it, in the
    // secondary text colour.
    static const bool frameStyle = [] {
        ui::addStyles("menubutton.receive-manage-button > button { padding: 0; min-width: 0; min-height: 0; "
                      "color: @vexa_secondary_text; }\n");
        return true;
    }();
    (void)frameStyle;
    button->add_css_class("receive-manage-button");
    button->set_size_request(26, 24);
    button->set_valign(Gtk::Align::START);
    button->set_tooltip_text(localizedFormat("device.manage.named", {device.name}));
    auto group = Gio::SimpleActionGroup::create();
    const std::string id = device.id;
    const auto person = device.personID;
    const auto personName = device.personName;
    const auto name = device.name;
    const bool incoming = device.state.incomingConnected, outgoing = device.state.outgoingConnected;
    // A copy of the actions goes into each handler, so none of them reaches back to the page
    // through `this`.
    auto actions = actions_;
    // The dialogs stand over the window the menu was opened in.
    auto parentOf = [button]() { return dynamic_cast<Gtk::Window*>(button->get_root()); };
    group->add_action("rename", [actions, person, personName, parentOf] {
        // A rename needs the dialogs as well as the action, since the new name comes from the
        // dialog. The person's id is captured when the menu is made, so the answer goes to the
        // person the row showed.
        if (!actions.dialogs || !actions.rename) return;
        auto rename = actions.rename;
        actions.dialogs->beginRename(parentOf(), personName,
                                     [rename, person](const std::string& text) { rename(person, text); });
    });
    group->add_action_with_parameter("assign", Glib::VariantType("s"), [actions, id](const Glib::VariantBase& value) {
        const auto text = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
        // The target travels through the menu as text, because an action's parameter is a variant.
        // A text that is not a valid id is ignored.
        if (auto target = Uuid::parse(std::string(text)); target && actions.assign) actions.assign(id, *target);
    });
    group->add_action("separate", [actions, id] {
        // Separating is an assignment to nobody: the empty target goes through the same action as
        // a move to another person.
        if (actions.assign) actions.assign(id, std::nullopt);
    });
    for (const bool in : {true, false})
        group->add_action(in ? "details-incoming" : "details-outgoing", [actions, id, name, in, parentOf] {
            // The session is looked up when the entry is chosen, not when the menu is built. If it
            // ended in between, nothing opens.
            auto session = actions.detailSession ? actions.detailSession(id, in) : nullptr;
            if (session && actions.dialogs) actions.dialogs->beginDetails(parentOf(), session, name);
        });
    group->add_action("disconnect", [actions, id, incoming, outgoing] {
        // Passes the directions that were connected when the row was made. With only an incoming
        // session that is true and false, and the outgoing side is left out of the request.
        if (actions.forceDisconnect) actions.forceDisconnect(id, incoming, outgoing);
    });
    group->add_action("unpair", [actions, id, name, parentOf] {
        if (!actions.dialogs || !actions.unpair) return;
        auto unpair = actions.unpair;
        actions.dialogs->beginUnpair(parentOf(), name, id, [unpair, id] { unpair(id); });
    });
    // The group sits on this one button under the prefix "row", and the popover finds it through
    // its parent. Each row can therefore use the same action names for a different device.
    button->insert_action_group("row", group);
    // The entries that end something are the menu's own buttons: drawn in the danger colour and
    // identified for assistive technologies, which a model item cannot be.
    std::vector<std::pair<std::string, Gtk::Button*>> destructive;
    // Adds one entry in two halves that share the identifier: a placeholder in the model, marked
    // with the "custom" attribute, and a button kept aside. They are joined further down, when the
    // popover exists.
    auto destructiveItem = [&](Gio::Menu& into, const std::string& title, const char* action, const char* identifier) {
        auto item = Gio::MenuItem::create(title, "");
        item->set_attribute_value("custom", Glib::Variant<Glib::ustring>::create(identifier));
        into.append_item(item);
        auto* entry = Gtk::make_managed<Gtk::Button>();
        auto* text = Gtk::make_managed<Gtk::Label>(title);
        text->set_xalign(0);
        text->add_css_class("vexa-danger-text");
        entry->set_child(*text);
        entry->set_has_frame(false);
        entry->set_hexpand(true);
        entry->add_css_class("destructive");
        ui::identify(*entry, identifier, title);
        // The button triggers the same action group as the model's items, so it needs no handler
        // of its own for the work.
        entry->set_action_name(std::string("row.") + action);
        destructive.emplace_back(identifier, entry);
    };
    auto menu = Gio::Menu::create();
    auto section = Gio::Menu::create();
    auto assign = Gio::Menu::create();
    // The targets are gathered in a pass of their own because the submenu is attached at the
    // rename entry, which may come before them. An assign entry without a target is left out.
    for (const auto& entry : device.menu)
        if (entry.kind == Kind::assign && entry.target) {
            auto item = Gio::MenuItem::create(entry.title, "");
            item->set_action_and_target("row.assign", Glib::Variant<Glib::ustring>::create(entry.target->string()));
            assign->append_item(item);
        }
    for (const auto& entry : device.menu) {
        switch (entry.kind) {
            case Kind::rename:
                section->append(entry.title, "row.rename");
                // An empty submenu is not added. For entries rename, assign to A, assign to B,
                // divider and unpair, the first section holds the rename and a submenu with A and
                // B, and the second holds the unpair.
                if (assign->get_n_items() > 0) section->append_submenu(localized("person.assign.device"), assign);
                break;
            case Kind::assign:
                break;
            case Kind::separate:
                section->append(entry.title, "row.separate");
                break;
            case Kind::incomingDetails:
                section->append(entry.title, "row.details-incoming");
                break;
            case Kind::outgoingDetails:
                section->append(entry.title, "row.details-outgoing");
                break;
            case Kind::divider:
                // A divider has no item of its own: it closes the section gathered so far and
                // starts a new one, and the menu draws a line between sections.
                menu->append_section(section);
                section = Gio::Menu::create();
                break;
            case Kind::forceDisconnect:
                destructiveItem(*section, entry.title, "disconnect", "receive.device.disconnect");
                break;
            case Kind::unpair:
                destructiveItem(*section, entry.title, "unpair", "receive.device.unregister");
                break;
        }
    }
    // The entries after the last divider are still in an open section, which has to be appended
    // here or they would be lost.
    menu->append_section(section);
    button->set_menu_model(menu);
    // The popover is created by set_menu_model, and it accepts a child only for an identifier that
    // its model already contains. That is why the buttons are added last.
    if (auto* popover = dynamic_cast<Gtk::PopoverMenu*>(button->get_popover()))
        for (auto& [identifier, entry] : destructive) {
            popover->add_child(*entry, identifier);
            // A custom entry does not close the menu by itself.
            entry->signal_clicked().connect([popover] { popover->popdown(); });
        }
    return button;
}

// Puts a device's row together and appends its entry to `rows_` exactly once on either path;
// buildTable counts on that. With a services panel the row shows all services, without one it
// builds a small block for the terminal alone.
Gtk::Widget* ReceivePermissionsPage::makeRow(const ReceiveDeviceFacts& device, bool focused) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    row->set_name("receive.device.entry");
    if (focused) row->add_css_class("vexa-selected");
    row->set_margin_top(layout_.isWide ? 6 : 10);
    row->set_margin_bottom(layout_.isWide ? 6 : 10);
    row->set_size_request(-1, 56);

    auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    auto* identity = makeIdentity(device);
    identity->set_name("receive.device.row");
    identity->set_hexpand(true);
    identity->set_halign(Gtk::Align::START);
    top->append(*identity);
    auto* menu = makeMenu(device);
    auto* leading = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    leading->set_hexpand(true);
    leading->append(*top);
    const std::string id = device.id;
    Gtk::Widget* servicesSlot = nullptr;
    // layoutServices wins when both actions are set, as its panel can follow the table's width.
    // The constructor's width callback uses the same test to decide whether rows must be rebuilt.
    if (auto* services = actions_.layoutServices ? actions_.layoutServices(id, layout_)
                         : actions_.services    ? actions_.services(id, focused)
                                                : nullptr) {
        Row entry;
        entry.id = id;
        entry.menu = menu;
        entry.picker = &services->terminalPicker();
        entry.imagePaste = &services->imagePaste();
        entry.services = services;
        // Must run before the entry is pushed, because it writes the switch into `entry` and
        // `rows_` stores a copy.
        auto* toggle = makeNotificationSwitch(device, entry);
        leading->append(*toggle);
        if (layout_.isWide) {
            // The services' columns stand under the header's titles, the menu under its spacer.
            auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
            leading->set_margin_end(8);
            line->append(*leading);
            line->append(*services);
            // Joining the menu button to the header's spacer keeps both equally wide, so the
            // titles stay above the services.
            menuColumn_->add_widget(*menu);
            const auto& items = services->columns();
            // Bounded by both lists, as the panel may have more or fewer columns than there are
            // titles. Each column joins the group of its title, which keeps them aligned across
            // rows.
            for (std::size_t i = 0; i < items.size() && i < serviceColumns_.size(); ++i)
                serviceColumns_[i]->add_widget(*items[i]);
            line->append(*menu);
            row->append(*line);
        } else {
            // In a narrow table the menu moves up beside the name, and the panel gets the full
            // width below.
            top->append(*menu);
            row->append(*leading);
            row->append(*services);
        }
        servicesSlot = services;
        rows_.push_back(entry);
        if (focused)
            row->signal_map().connect([services] { services->terminalPicker().child_focus(Gtk::DirectionType::TAB_FORWARD); });
    } else {
        top->append(*menu);
        row->append(*leading);
    }
    const auto& state = device.state;
    // A stage is present only while a connection is being made, and the diagram is drawn just for
    // that time.
    if (state.stage) {
        const bool hotspot = state.route == settings::ConnectionRoute::hotspot;
        session::ConnectionProgress progress;
        progress.method = session::OutgoingSignalingMethod::local(hotspot ? session::LocalDirectRoute::hotspot
                                                                          : session::LocalDirectRoute::sameNetwork);
        progress.stage = *state.stage;
        auto* diagram = Gtk::make_managed<dashboard::views::ConnectionProgressDiagram>(
            progress, device.name, hotspot ? std::string("iphone") : device.symbol);
        diagram->set_name("receive.device.progress");
        row->append(*diagram);
    }
    // Failure and screen line are separate facts, so a row can show both. They go below everything
    // else, where their wrapped text does not disturb the columns.
    if (state.failure) {
        auto* failure = Gtk::make_managed<Gtk::Label>(*state.failure);
        failure->set_name("receive.device.failure");
        failure->set_xalign(0);
        failure->set_wrap(true);
        failure->add_css_class("vexa-caption");
        failure->add_css_class("vexa-danger-text");
        row->append(*failure);
    }
    if (state.screenLine) {
        auto* screen = Gtk::make_managed<Gtk::Label>(*state.screenLine);
        screen->set_name("receive.device.screen");
        screen->set_xalign(0);
        screen->set_wrap(true);
        screen->add_css_class("vexa-caption");
        screen->add_css_class(state.screenLineIsError ? "vexa-danger-text" : "vexa-secondary-text");
        row->append(*screen);
    }
    // With a services panel the terminal's controls are already part of it, and the entry is
    // already in `rows_`. Going on would add a second set and a second entry.
    if (servicesSlot) return row;
    // The terminal service: its level, and image paste, which needs input.
    auto* terminal = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 5);
    terminal->set_margin(12);
    terminal->set_margin_top(0);
    auto* caption = Gtk::make_managed<Gtk::Label>(localized("terminal.title"));
    caption->add_css_class("caption");
    caption->add_css_class("vexa-secondary-text");
    caption->set_xalign(0);
    terminal->append(*caption);
    auto* picker = Gtk::make_managed<settings::views::MacServicePicker>(
        localized("terminal.title"), localized("terminal.input.title"), [this, id](MacServiceLevel level) {
            // The level goes out through the action only. The image paste switch below keeps the
            // sensitivity it was made with, until the page is built again from new facts.
            if (actions_.setTerminalLevel) actions_.setTerminalLevel(id, level);
        });
    picker->set_name("receive.terminal");
    picker->setLevel(device.terminal);
    picker->set_tooltip_text(localized(levelHint(device.terminal)));
    picker->set_halign(Gtk::Align::START);
    terminal->append(*picker);
    auto* paste = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* toggle = Gtk::make_managed<Gtk::Switch>();
    toggle->set_name("receive.terminal.imagePaste");
    toggle->set_active(device.imagePaste);
    // Pasting an image is a form of input, so the switch can be used only at the interact level.
    // At view or off it still shows the stored value but cannot be changed.
    toggle->set_sensitive(device.terminal == MacServiceLevel::interact);
    toggle->set_valign(Gtk::Align::CENTER);
    toggle->set_tooltip_text(localized("terminal.image.paste.allow.hint"));
    // Connected after the initial value is set, so building the row does not write a permission
    // back to the model.
    toggle->property_active().signal_changed().connect([this, id, toggle] {
        if (actions_.setImagePaste) actions_.setImagePaste(id, toggle->get_active());
    });
    paste->append(*toggle);
    auto* pasteLabel = Gtk::make_managed<Gtk::Label>(localized("terminal.image.paste.allow"));
    ui::labelledBy(*toggle, *pasteLabel);
    pasteLabel->add_css_class("caption");
    paste->append(*pasteLabel);
    terminal->append(*paste);
    Row entry;
    entry.id = id;
    entry.menu = menu;
    entry.picker = picker;
    entry.imagePaste = toggle;
    // The switch has to be made before the push for the same reason as above: it fills in a field
    // of `entry`.
    terminal->append(*makeNotificationSwitch(device, entry));
    row->append(*terminal);
    rows_.push_back(entry);
    if (focused) row->signal_map().connect([picker] { picker->child_focus(Gtk::DirectionType::TAB_FORWARD); });
    return row;
}

// Prefers the toggle that follows the live models. When the action is missing, or returns null
// because the model is gone, it builds one from the facts instead, so a row or page always gets a
// toggle.
MacTerminalDeviceToggle* deviceToggleFor(const ReceiveDeviceFacts& device, const ReceivePermissionsPage::Actions& actions) {
    if (actions.deviceToggle)
        if (auto* toggle = dynamic_cast<MacTerminalDeviceToggle*>(actions.deviceToggle(device.id))) return toggle;
    MacTerminalDeviceToggle::Write write;
    // Without setNotifications `write` stays empty and the toggle is made from the stored state
    // alone. With it, each change is sent for this device and the resulting state is returned to
    // the toggle.
    if (auto save = actions.setNotifications) write = [save, id = device.id](bool enabled) { return save(id, enabled); };
    return Gtk::make_managed<MacTerminalDeviceToggle>(device.notifications, std::move(write));
}

// Returns the whole toggle for the layout but records the inner switch in the row, which is what
// notificationsSwitch hands out.
Gtk::Widget* ReceivePermissionsPage::makeNotificationSwitch(const ReceiveDeviceFacts& device, Row& row) {
    auto* toggle = deviceToggleFor(device, actions_);
    row.notifications = &toggle->toggle();
    return toggle;
}

// Finds the control by device id, or null if the device has no row here. The pointer belongs to
// the widget tree and is lost when buildTable runs, so it should be looked up again rather than
// kept.
Gtk::Widget* ReceivePermissionsPage::terminalPicker(const std::string& device) const {
    for (const auto& row : rows_)
        if (row.id == device) return row.picker;
    return nullptr;
}

Gtk::Switch* ReceivePermissionsPage::imagePasteSwitch(const std::string& device) const {
    for (const auto& row : rows_)
        if (row.id == device) return row.imagePaste;
    return nullptr;
}

// On rows that built their own terminal block no panel was recorded, so a caller has to expect
// null even for a listed device.
settings::views::MacReceiverServices* ReceivePermissionsPage::services(const std::string& device) const {
    for (const auto& row : rows_)
        if (row.id == device) return row.services;
    return nullptr;
}

Gtk::MenuButton* ReceivePermissionsPage::menu(const std::string& device) const {
    for (const auto& row : rows_)
        if (row.id == device) return row.menu;
    return nullptr;
}

// Answers for rows hidden by the search as well, since hiding leaves the entry in `rows_`. On a
// device's own page it gives that page.
Gtk::Widget* ReceivePermissionsPage::row(const std::string& device) const {
    for (const auto& row : rows_)
        if (row.id == device) return row.widget;
    return nullptr;
}

Gtk::Switch* ReceivePermissionsPage::notificationsSwitch(const std::string& device) const {
    for (const auto& row : rows_)
        if (row.id == device) return row.notifications;
    return nullptr;
}

// Binds the actions that need a model. Each captures weak references and locks them when called,
// so an action that outlives the models quietly does nothing. What belongs to the window, such as
// openDevice, dialogs, addDevice and the shared expansion state, is left for the caller to set.
ReceivePermissionsPage::Actions ReceivePermissionsPage::modelActions(std::weak_ptr<session::OwnDevice> own,
                                                                     std::weak_ptr<routes::OutgoingConnections> outgoing) {
    Actions actions;
    actions.setTerminalLevel = [own](const std::string& id, settings::views::MacServiceLevel level) {
        auto m = own.lock();
        if (!m) return;
        // The reverse of terminalLevel: off becomes false and false, view becomes true and false,
        // interact becomes true and true. The two must change together, or a level would come back
        // different after being saved.
        m->updateTerminalPeople(
            id, notifications::deviceChanges::terminalAccess(level != settings::views::MacServiceLevel::off,
                                                             level == settings::views::MacServiceLevel::interact));
    };
    actions.setImagePaste = [own](const std::string& id, bool allowed) {
        if (auto m = own.lock()) m->updateTerminalPeople(id, notifications::deviceChanges::imagePaste(allowed));
    };
    actions.setNotifications = [own](const std::string& id, bool enabled) {
        auto m = own.lock();
        // The state after the write is returned so that the toggle can show what was really
        // stored. A model that is gone gives the default state.
        return m ? notifications::writeDeviceToggle(*m, id, enabled) : notifications::DeviceToggleState{};
    };
    actions.services = [own](const std::string& id, bool detail) -> settings::views::MacReceiverServices* {
        auto m = own.lock();
        return m ? makeRowServices(m, id, detail) : nullptr;
    };
    // Set together with `services`: the table takes its panels from this one, while a device's own
    // page asks `services` for the detail form.
    actions.layoutServices = [own](const std::string& id,
                                   const ReceiveTableLayout& layout) -> settings::views::MacReceiverServices* {
        auto m = own.lock();
        return m ? makeRowServices(m, id, layout) : nullptr;
    };
    actions.rename = [own](const Uuid& person, const std::string& name) {
        if (auto m = own.lock()) renameReceivePerson(*m, person, name);
    };
    actions.assign = [own](const std::string& id, std::optional<Uuid> person) {
        if (auto m = own.lock()) assignReceiveDevice(*m, id, person);
    };
    actions.forceDisconnect = [own, outgoing](const std::string& id, bool in, bool out) {
        // The work runs on as a task after the click handler returned. It gets the weak references
        // themselves, so the running task decides how long it needs the models.
        spawn(forceDisconnectDevice(own, outgoing, id, in, out));
    };
    actions.unpair = [own, outgoing](const std::string& id) { spawn(unpairAndDisconnect(own, outgoing, id)); };
    actions.reloadIdentity = [own] {
        if (auto m = own.lock()) m->refreshIdentity();
    };
    actions.detailSession = [own, outgoing](const std::string& id, bool incoming) -> std::shared_ptr<session::LinkStatus> {
        // The two directions come from different owners: incoming sessions from this device's
        // model, outgoing ones from the list of connections, where a device without a link gives
        // null.
        if (incoming) return receiveIncomingSession(own.lock(), id);
        auto connections = outgoing.lock();
        auto link = connections ? connections->link(id) : std::nullopt;
        return link ? links::linkStatus(link->model) : nullptr;
    };
    actions.endIncoming = [own](const std::string& id) {
        if (auto m = own.lock()) spawn(m->endSessionsWith(id));
    };
    actions.incomingSession = [own](const std::string& id) -> std::shared_ptr<session::LinkStatus> {
        auto session = receiveIncomingSession(own.lock(), id);
        // The session must have authenticated as this very device before it is handed out. One
        // whose peer has another id, or is not yet known, gives null, so the page cannot show or
        // end a session under the wrong name.
        return session && session->authenticatedPeer() == id ? session : nullptr;
    };
    // The switch follows the device's incoming session as well as the model that stores it.
    actions.deviceToggle = [own](const std::string& id) -> Gtk::Widget* {
        auto m = own.lock();
        if (!m) return nullptr;
        auto session = receiveIncomingSession(m, id);
        // Without an incoming session the device model itself takes its place, so the toggle has a
        // status to follow in either case.
        return Gtk::make_managed<MacTerminalDeviceToggle>(m, session ? session : m, id);
    };
    return actions;
}

// Completes facts that receivePageFacts has already filled with devices; it adds no device of its
// own. Without a model it changes nothing, and the page then shows no banner, error or blocker
// from here.
void addReceiveStates(ReceivePageFacts& facts, const std::vector<dashboard::PermissionDevice>& devices,
                      const std::shared_ptr<session::OwnDevice>& model,
                      const std::shared_ptr<routes::OutgoingConnections>& outgoing, bool alertsDisabled) {
    if (!model) return;
    const auto& own = *model;
    const auto people = own.listedTerminalPeople();
    // Worked out once over the whole list, since whether a name is ambiguous depends on all the
    // devices. The subtitle uses it to decide how to tell them apart.
    const auto duplicates = duplicateNamedDevices(devices);
    for (auto& shown : facts.devices)
        for (const auto& device : devices) {
            // Matched by id rather than by position, so the two lists may differ in order or
            // length. A device in the facts with no counterpart keeps its default state.
            if (device.id() != shown.id) continue;
            shown.personName = device.person.displayName();
            shown.personID = device.person.id;
            shown.subtitle = receiveSubtitle(shown.personName, device.name, device.id(), duplicates.contains(device.id()));
            shown.state = receiveRowState(model, outgoing, device);
            shown.menu = receiveMenuEntries(device.person, people, shown.state.incomingConnected,
                                            shown.state.outgoingConnected);
            break;
        }
    const auto& preferences = own.cloudPreferences();
    // Missing preferences count as push being off, so they also suppress the banner and are passed
    // on as off to the registration check.
    const bool pushOn = preferences && settings::isEnabled(settings::ConnectionRoute::apns, *preferences);
    // The banner needs both: with push off, disabled alerts are no news to the user, and with
    // alerts on there is nothing to warn about.
    facts.banner = alertsDisabled && pushOn;
    facts.error = receiveErrorLine(own.identityProblem().get(), own.exchangeError());
    facts.cloudStatus = own.cloudExchange().statusText();
    facts.addBlocker = dashboard::registrationBlocker(pushOn, own.acceptsNewExchange());
    facts.accountHint = preferences && settings::isEnabled(settings::ConnectionRoute::icloud, *preferences);
}

// Both dialogs are top-level windows held by plain pointers, so nothing else deletes them. The
// details sheet is held by a smart pointer and goes with the members.
ReceiveDialogs::~ReceiveDialogs() {
    closeUnpair();
    closeRename();
}

void ReceiveDialogs::beginDetails(Gtk::Window* parent, std::shared_ptr<session::LinkStatus> session,
                                  std::optional<std::string> name) {
    // The old sheet is closed before its session is replaced, because the view inside it was built
    // from that session. A null session therefore closes the sheet and opens none.
    details_.reset();
    detailSession_ = std::move(session);
    if (!detailSession_) return;
    auto inputs = dashboard::views::ConnectionDetailsView::forRegisteredSession(
        *detailSession_, std::move(name), dashboard::ConnectionMetrics::forSession(*detailSession_));
    // Only works while this object is owned by a shared pointer. Otherwise the weak reference is
    // empty and closing would do nothing.
    std::weak_ptr<ReceiveDialogs> weak = weak_from_this();
    // Closed on a later turn: the view that asks is inside the sheet.
    auto close = [weak] {
        MainLoop::post([weak] {
            if (auto self = weak.lock()) {
                // The sheet goes first and the session second, so the view never outlasts the
                // session it reads.
                self->details_.reset();
                self->detailSession_.reset();
            }
        });
    };
    auto* view = Gtk::make_managed<dashboard::views::ConnectionDetailsView>(std::move(inputs), close);
    // The same `close` serves the view's own button and the sheet's window, so both ways of
    // closing end in the same place.
    details_ = std::make_unique<Sheet>(parent ? parent->gobj() : nullptr, GTK_WIDGET(view->gobj()), "receive.details", close);
    platform::input::protectWindow(details_->window());
}

Gtk::Window* ReceiveDialogs::detailsSheet() const {
    return details_ ? Glib::wrap(details_->window()) : nullptr;
}

void ReceiveDialogs::closeUnpair() {
    if (!unpair_) return;
    auto* dialog = unpair_;
    // Cleared before the delete, so that a handler running while the dialog is torn down finds no
    // dialog and cannot delete it a second time.
    unpair_ = nullptr;
    delete dialog;
}

void ReceiveDialogs::closeRename() {
    if (!rename_) return;
    auto* window = rename_;
    rename_ = nullptr;
    // The field and the save button are children of the window and die with it, so their pointers
    // are cleared along with it.
    field_ = nullptr;
    save_ = nullptr;
    delete window;
}

// Asks before a device is removed, and keeps one such dialog at a time: a new request replaces one
// still open. `parent` may be null, and the dialog then stands on its own.
void ReceiveDialogs::beginUnpair(Gtk::Window* parent, const std::string& name, const std::string& id,
                                 std::function<void()> confirm) {
    closeUnpair();
    unpair_ = new Gtk::MessageDialog(localizedFormat("pairing.unpair.named.prompt", {name}), false,
                                     Gtk::MessageType::WARNING, Gtk::ButtonsType::NONE, true);
    unpair_->set_name("receive.unpair");
    if (parent) unpair_->set_transient_for(*parent);
    unpair_->set_secondary_text(localizedFormat("pairing.unpair.fingerprint.warning", {idPrefix(id)}));
    auto* remove = unpair_->add_button(localized("pairing.unpair"), Gtk::ResponseType::ACCEPT);
    remove->add_css_class("destructive-action");
    ui::identify(*remove, "receive.unpair.confirm", localized("pairing.unpair"));
    auto* cancel = unpair_->add_button(localized("action.cancel"), Gtk::ResponseType::CANCEL);
    cancel->set_name("receive.unpair.cancel");
    // Pressing Enter cancels, so the device is removed only by choosing that button on purpose.
    unpair_->set_default_response(Gtk::ResponseType::CANCEL);
    // Closed at once; the removal runs on and the list follows the models.
    std::weak_ptr<ReceiveDialogs> weak = weak_from_this();
    unpair_->signal_response().connect([this, weak, confirm, dialog = unpair_](int response) {
        // The dialog is still emitting its signal here, so it is deleted on a later turn. By then
        // it may have been replaced; comparing the pointers keeps this callback from closing the
        // newer one.
        Glib::signal_idle().connect_once([weak, dialog] {
            if (auto self = weak.lock(); self && self->unpair_ == dialog) self->closeUnpair();
        });
        dialog->hide();
        // Closing the window or pressing Escape arrives as a different response and counts as a
        // refusal.
        if (response == Gtk::ResponseType::ACCEPT && confirm) confirm();
    });
    platform::input::protectWindow(GTK_WINDOW(unpair_->gobj()));
    unpair_->present();
}

// Opens a small window for the name and calls `save` with the text as typed, not with the cleaned
// form used for the check. Button, Enter, Escape and the window's close control all end in
// `finish`.
void ReceiveDialogs::beginRename(Gtk::Window* parent, const std::string& name,
                                 std::function<void(const std::string&)> save) {
    closeRename();
    rename_ = new Gtk::Window();
    rename_->set_name("receive.rename");
    rename_->set_modal(true);
    rename_->set_resizable(false);
    rename_->set_title(localized("person.connection.name"));
    if (parent) rename_->set_transient_for(*parent);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
    box->set_margin(20);
    box->set_size_request(300, -1);
    auto* title = Gtk::make_managed<Gtk::Label>(localized("person.connection.name"));
    title->set_xalign(0);
    title->add_css_class("vexa-headline");
    box->append(*title);
    field_ = Gtk::make_managed<Gtk::Entry>();
    // A placeholder names nothing to a screen reader.
    ui::identify(*field_, "receive.rename.name", localized("field.name"));
    field_->set_placeholder_text(localized("field.name"));
    field_->set_text(name);
    box->append(*field_);
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    buttons->set_halign(Gtk::Align::END);
    auto* cancel = Gtk::make_managed<Gtk::Button>(localized("action.cancel"));
    cancel->set_name("receive.rename.cancel");
    buttons->append(*cancel);
    save_ = Gtk::make_managed<Gtk::Button>(localized("action.save"));
    save_->set_name("receive.rename.save");
    save_->add_css_class("suggested-action");
    buttons->append(*save_);
    box->append(*buttons);
    rename_->set_child(*box);
    auto sensitivity = [this] {
        // A name that cleanName turns into nothing, such as an empty one, disables the save
        // button. The button's sensitivity is then the only record of validity that `commit`
        // consults.
        if (save_ && field_) save_->set_sensitive(notifications::TerminalPerson::cleanName(std::string(field_->get_text())).has_value());
    };
    // Called once by hand, since the initial text was set before the handler is connected.
    sensitivity();
    field_->signal_changed().connect(sensitivity);
    std::weak_ptr<ReceiveDialogs> weak = weak_from_this();
    auto finish = [weak, window = rename_] {
        window->hide();
        // Called from handlers of widgets inside this window, so deleting it right away would pull
        // them out from under their own signal. Hiding gives the immediate effect, and the pointer
        // check protects a window opened since.
        Glib::signal_idle().connect_once([weak, window] {
            if (auto self = weak.lock(); self && self->rename_ == window) self->closeRename();
        });
    };
    auto commit = [this, save, finish] {
        if (!save_ || !save_->get_sensitive()) return;  // a text that cleans to nothing is not saved
        // The text is read before `finish`, while the field is certain to exist. The check above
        // matters for Enter in the field, which does not go through the button and would ignore
        // that it is disabled.
        const std::string text = field_->get_text();
        finish();
        if (save) save(text);
    };
    save_->signal_clicked().connect(commit);
    field_->signal_activate().connect(commit);
    cancel->signal_clicked().connect(finish);
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [finish](guint key, guint, Gdk::ModifierType) {
            if (key != GDK_KEY_Escape) return false;
            finish();
            return true;
        },
        false);
    rename_->add_controller(keys);
    rename_->signal_close_request().connect(
        [finish] {
            finish();
            // Returning true stops GTK from destroying the window itself. closeRename stays the
            // one place that deletes it, and `rename_` is never left pointing at a destroyed
            // window.
            return true;
        },
        false);
    platform::input::protectWindow(GTK_WINDOW(rename_->gobj()));
    rename_->present();
}

}  // namespace vexa::app::views
