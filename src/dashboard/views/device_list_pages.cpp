/*
 * Turns plain facts about devices, paired peers and guest methods into GTK widgets, and turns
 * clicks into calls on the callbacks given at construction. The two device lists store a reference
 * to each drawn row beside the value it was drawn from: an update reuses a row whose value is
 * equal, builds the others, and lets `placeRows` bring the box into the wanted order. In the
 * paired list new facts, search text and a relevant width change all end in the same `rebuild`.
 * The connect tab keeps no rows and is cleared and redrawn whole when its cards differ.
 */
#include "dashboard/views/device_list_pages.h"

#include "base/strings.h"
#include "dashboard/views/disabled_reason.h"
#include "protocol/text_rules.h"
#include "ui/symbols.h"
#include "ui/widgets.h"
#include "ui/width_clamp.h"

namespace vexa::dashboard::views {

namespace {

// Removing a child drops the box's reference, so a managed widget that nobody else holds is
// destroyed here, while a row kept through `held` survives. The first child is fetched anew each
// time because the previous one has just left the box.
void clear(Gtk::Box& box) {
    while (auto* child = box.get_first_child()) box.remove(*child);
}

// A device's glyph: in the accent colours while connected, muted otherwise.
Gtk::Widget* glyph(const std::string& symbol, int size, bool live) {
    return Gtk::make_managed<ui::ConnectionGlyph>(symbol, size,
                                                  live ? ui::ConnectionGlyph::Tone::success : ui::ConnectionGlyph::Tone::neutral);
}

// The label and the colour both come from `presentation`, so the chip cannot disagree with the
// other places that show a state. The colour name becomes part of a CSS class, so each
// `textColour` needs a matching `vexa-state-` rule in the style sheet.
Gtk::Label* stateChip(OutgoingDeviceState state) {
    const auto shown = presentation(state);
    auto* chip = Gtk::make_managed<Gtk::Label>(localized(shown.labelKey));
    chip->set_name("device.state");
    chip->add_css_class("vexa-state-chip");
    chip->add_css_class("vexa-state-" + shown.textColour);
    return chip;
}

// Either `text` or `symbol` may be empty, and that part is then left out. A button made without
// text gets an empty name here, so its caller has to set an accessible label afterwards, as the
// refresh button does.
Gtk::Button* toolbarButton(const std::string& text, const std::string& symbol, const std::string& identifier) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    if (!symbol.empty()) row->append(*Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(ui::iconForSymbol(symbol))));
    if (!text.empty()) row->append(*Gtk::make_managed<Gtk::Label>(text));
    button->set_child(*row);
    // A box as the child names nothing: the screen reader reads the text.
    ui::identify(*button, identifier, text);
    ui::styleToolbar(*button);
    return button;
}

// A row with the divider above it, which shows on every row but the first.
Gtk::Widget* withDivider(Gtk::Widget* row, int inset) {
    // The separator has to stay the first child, because `placeRows` looks for it there to show or
    // hide it. The box also takes over the row's name, so set the name on the row before wrapping
    // it.
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto* divider = Gtk::make_managed<Gtk::Separator>();
    divider->set_margin_start(inset);
    box->append(*divider);
    box->append(*row);
    box->set_name(row->get_name());
    return box;
}

// Puts `rows` (made by `withDivider`) into `box` in this order, moving only what is out of place, and
// takes out whatever else the box holds.
void placeRows(Gtk::Box& box, const std::vector<Glib::RefPtr<Gtk::Widget>>& rows) {
    // The widgets to remove are collected first: removing one during the walk would cut it off
    // from its next sibling and end the loop early.
    std::vector<Gtk::Widget*> stale;
    for (auto* w = box.get_first_child(); w; w = w->get_next_sibling())
        if (std::none_of(rows.begin(), rows.end(), [&](const auto& r) { return r.get() == w; })) stale.push_back(w);
    for (auto* w : stale) box.remove(*w);
    // `previous` is the row placed last, so everything up to it is already in order. With A B C in
    // the box and C A B wanted, C is moved to the start, then A and B already follow the right
    // sibling and are not touched.
    Gtk::Widget* previous = nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Gtk::Widget* row = rows[i].get();
        // A row without this box as its parent is new and is inserted; one already inside is only
        // reordered, which keeps it parented and so keeps its state.
        if (row->get_parent() != &box) {
            if (previous) box.insert_child_after(*row, *previous);
            else box.prepend(*row);
        } else if (row->get_prev_sibling() != previous) {
            if (previous) box.reorder_child_after(*row, *previous);
            else box.reorder_child_at_start(*row);
        }
        // The type is checked because a list may also hold a plain widget, such as the paired
        // list's empty label, that has no divider. Visibility is set on every pass, since a kept
        // row can move into or out of first place.
        if (auto* divider = row->get_first_child(); divider && dynamic_cast<Gtk::Separator*>(divider))
            divider->set_visible(i > 0);
        previous = row;
    }
}

// A managed widget held by the page as well, so that it outlives its removal from a box.
Glib::RefPtr<Gtk::Widget> held(Gtk::Widget* widget) {
    // `make_refptr_for_instance` takes over a reference without adding one, so one is added first.
    // Without it the pointer and the parent box would share a single count, and the row would be
    // released once too often.
    widget->reference();
    return Glib::make_refptr_for_instance<Gtk::Widget>(widget);
}

}  // namespace

// --- the computers this Mac connects to --------------------------------------------------------------

MacOutgoingDeviceList::MacOutgoingDeviceList(Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), actions_(std::move(actions)) {
    // Only the fixed frame is built here: `header_` above a scrolling column with `card_` and
    // `below_`. These three stay empty until `update` fills them.
    set_name("mac.detail.connections");
    column_.set_margin_start(24);
    column_.set_margin_end(24);
    column_.set_margin_top(22);
    column_.set_margin_bottom(12);
    column_.set_hexpand(true);
    column_.append(header_);
    card_.set_name("mac.connect.devices");
    card_.add_css_class("vexa-device-table");
    card_.set_overflow(Gtk::Overflow::HIDDEN);
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    // With horizontal scrolling off, the content's minimum width counts towards the page's own, so
    // long names have to shorten rather than widen the list.
    scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroll->set_vexpand(true);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
    column->set_margin(1);
    column->append(card_);
    column->append(below_);
    scroll->set_child(*column);
    column_.append(*scroll);
    // At most 740 wide and centred in a wider page; the clamp counts the padding.
    auto* clamp = Gtk::make_managed<ui::WidthClamp>(column_, 740 + 2 * 24);
    clamp->set_vexpand(true);
    append(*clamp);
}

void MacOutgoingDeviceList::update(const Facts& facts) {
    // `built_` matters for the first call: an empty `facts` equals the default `facts_`, and
    // without the flag the title and the empty message would never be drawn.
    if (built_ && facts == facts_) return;
    built_ = true;
    facts_ = facts;
    clear(header_);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* title = Gtk::make_managed<Gtk::Label>(localized("connection.connect.other.mac"));
    title->add_css_class("vexa-title-2");
    title->add_css_class("vexa-bold");
    title->set_hexpand(true);
    title->set_xalign(0);
    row->append(*title);
    auto* refresh = toolbarButton("", "arrow.clockwise", "pair.personal.refresh");
    // The optional key serves twice: its presence disables the button, and its text replaces the
    // tooltip. The accessible label stays the plain action name in both cases.
    refresh->set_sensitive(!facts.refreshBlockerKey);
    refresh->set_tooltip_text(localized(facts.refreshBlockerKey ? *facts.refreshBlockerKey : "device.refresh"));
    ui::accessibleLabel(*refresh, localized("device.refresh"));
    refresh->signal_clicked().connect([this] {
        if (actions_.refresh) actions_.refresh();
    });
    row->append(*refresh);
    auto* add = toolbarButton(localized("pairing.add.mac"), "plus", "mac.connect.device.add");
    add->set_sensitive(!facts.addBlocker);
    add->signal_clicked().connect([this] {
        if (actions_.addMac) actions_.addMac();
    });
    row->append(*add);
    header_.append(*row);
    if (facts.addBlocker) {
        // Only `pushOff` gets a way to the settings; for the other blockers the function stays
        // empty and the reason is passed without an action.
        std::function<void()> settings;
        if (*facts.addBlocker == MacRegistrationBlocker::pushOff) settings = actions_.openConnectionSettings;
        auto* reason = Gtk::make_managed<MacDisabledReason>(localized(registrationBlockerKey(*facts.addBlocker)), false,
                                                            settings);
        reason->set_name("mac.connect.device.add.blocked");
        reason->set_halign(Gtk::Align::END);
        header_.append(*reason);
    }
    if (facts.refreshBlockerKey) {
        auto* reason = Gtk::make_managed<MacDisabledReason>(localized(*facts.refreshBlockerKey), false,
                                                            actions_.openConnectionSettings);
        reason->set_name("pair.personal.refresh.blocked");
        reason->set_halign(Gtk::Align::END);
        header_.append(*reason);
    }

    // Rows are matched by the whole device value, so a change in any compared field, such as the
    // state, gives a new row, while a device that only changed its position keeps its widget.
    std::vector<std::pair<OutgoingDevice, Glib::RefPtr<Gtk::Widget>>> rows;
    for (const auto& device : facts.devices) {
        auto kept = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.first == device; });
        // The divider inset of 62 equals the row's start margin of 14, the glyph's 36 and the gap
        // of 12, so the line begins where the device's name does.
        rows.push_back({device, kept != rows_.end() ? kept->second : held(withDivider(deviceRow(device), 62))});
    }
    // Rows that were not carried over lose the page's reference here, but `card_` still holds them
    // as children until they are cleared or `placeRows` removes them.
    rows_ = std::move(rows);
    if (facts.devices.empty()) {
        clear(card_);
        auto* empty = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        empty->set_name("connection.mac.list.empty");
        empty->set_halign(Gtk::Align::CENTER);
        empty->set_size_request(-1, 88);
        auto* icon = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(ui::iconForSymbol("laptopcomputer")));
        icon->add_css_class("vexa-secondary-text");
        empty->append(*icon);
        auto* text = Gtk::make_managed<Gtk::Label>(localized("connection.mac.list.empty"));
        text->add_css_class("vexa-callout");
        text->add_css_class("vexa-secondary-text");
        empty->append(*text);
        card_.append(*empty);
    } else {
        // The empty message is recognised by its widget name, so this string has to match the one
        // set when the message is built.
        if (auto* first = card_.get_first_child(); first && first->get_name() == "connection.mac.list.empty")
            card_.remove(*first);
        std::vector<Glib::RefPtr<Gtk::Widget>> ordered;
        for (const auto& r : rows_) ordered.push_back(r.second);
        placeRows(card_, ordered);
    }

    clear(below_);
    if (facts.guestRoute) {
        auto* join = toolbarButton(localized("guest.connect.action"), "person", "guest.connect.action");
        join->set_halign(Gtk::Align::START);
        join->signal_clicked().connect([this] {
            if (actions_.open) actions_.open(workspace::MacDestination::of(workspace::MacDestination::Kind::connectGuest));
        });
        below_.append(*join);
    }
}

// Builds a whole-row button from one device. Nothing in it is updated later; a changed device gets
// a new row from `update`, so whatever is drawn here has to be part of the device's comparison.
Gtk::Widget* MacOutgoingDeviceList::deviceRow(const OutgoingDevice& device) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    ui::identify(*button, device.accessibilityID, device.name);
    button->set_has_frame(false);
    button->add_css_class("vexa-device-row");
    button->set_tooltip_text(device.name);
    ui::accessibleValue(*button, localized(presentation(device.state).labelKey));
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    line->set_margin_start(14);
    line->set_margin_end(14);
    line->set_size_request(-1, 56);
    line->append(*glyph(device.symbol, 36, device.state == OutgoingDeviceState::connected));
    auto* name = Gtk::make_managed<Gtk::Label>(device.name);
    name->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    name->set_hexpand(true);
    name->set_xalign(0);
    name->add_css_class("vexa-device-row-name");
    line->append(*name);
    auto* chip = stateChip(device.state);
    chip->set_valign(Gtk::Align::CENTER);
    line->append(*chip);
    auto* chevron = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(ui::iconForSymbol("chevron.right")));
    chevron->set_pixel_size(10);
    chevron->add_css_class("vexa-device-row-chevron");
    ui::hideFromAccessibility(*chevron);
    line->append(*chevron);
    button->set_child(*line);
    // The id is copied into the handler because `device` refers to the caller's facts, which may
    // be gone by the time of the click.
    const auto id = device.id;
    button->signal_clicked().connect([this, id] {
        if (actions_.open) actions_.open(id);
    });
    return button;
}

// --- the paired computers ------------------------------------------------------------------------------

MacPairedDeviceList::MacPairedDeviceList(Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), actions_(std::move(actions)) {
    set_name("mac.detail.paired");
    // Each edit of the search text filters again from the stored facts. The field belongs to
    // `header_`, which is never recreated here, so typing is not interrupted by the rebuild it
    // causes.
    header_.searchField().signal_changed().connect([this] { rebuild(); });
    append(header_);
    body_.set_margin_top(24);
    body_.set_margin_bottom(24);
    table_.set_name("paired.device.table");
    body_.append(table_);
    note_.set_text(localized("mcp.device.globaloff"));
    note_.set_name("mcp.device.globaloff");
    note_.set_xalign(0);
    note_.set_wrap(true);
    note_.add_css_class("vexa-callout");
    note_.add_css_class("vexa-secondary-text");
    body_.append(note_);
    append(body_);
}

void MacPairedDeviceList::update(const Facts& facts) {
    facts_ = facts;
    rebuild();
}

void MacPairedDeviceList::setWidth(double width) {
    // A width of zero or less is ignored, so the last usable width stays in force; until one
    // arrives the page is laid out for 600.
    if (width <= 0 || width == width_) return;
    // Read before anything changes, as the comparison below needs the header as it is drawn now.
    const bool headerWide = header_.shown().wide;
    width_ = width;
    // A rebuild is skipped when the new width would draw the same page: same list layout, same
    // header arrangement and, in the wide header, same search width. The zero counts and empty
    // text are placeholders, as only `wide` and `searchWidth` are read. `width_` is already
    // stored, so the next rebuild uses it anyway.
    if (pairedListLayout(width) == layout_ && deviceListHeader(0, 0, width, "").wide == headerWide &&
        (!headerWide || deviceListHeader(0, 0, width, "").searchWidth == header_.shown().searchWidth))
        return;
    rebuild();
}

// Derives everything from `facts_`, `width_` and the search text, so any of them can change first
// and this can be called at any time. `layout_` has to be set before the rows are made, because
// `peerRow` reads it.
void MacPairedDeviceList::rebuild() {
    layout_ = pairedListLayout(width_);
    const std::string text = header_.searchField().get_text();
    std::vector<PairedPeer> peers;
    for (const auto& p : facts_.peers) peers.push_back(p.peer);
    const auto shown = shownPeers(peers, text);
    // The header gets the total first and the matches second: five peers of which two match give 5
    // and 2.
    header_.update(int(peers.size()), int(shown.size()), width_);
    body_.set_margin_start(layout_.horizontalPadding);
    body_.set_margin_end(layout_.horizontalPadding);

    shown_.clear();
    // The table's column titles, then the rows drawn for these facts (kept when they did not change).
    if (!table_.header() || headWide_ != layout_.wide) {
        auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
        auto* deviceTitle = Gtk::make_managed<Gtk::Label>(localized("device.title"));
        deviceTitle->set_hexpand(true);
        deviceTitle->set_xalign(0);
        head->append(*deviceTitle);
        if (layout_.wide) {
            auto* expose = Gtk::make_managed<Gtk::Label>(localized("mcp.list.expose"));
            // The minimum widths of 115 and 86 and the gaps of 12 are repeated in `peerRow`. Title
            // row and peer rows each reserve 12 + 115 + 12 + 86 = 225 at the end, which keeps the
            // columns aligned; change them together.
            expose->set_size_request(115, -1);
            head->append(*expose);
            auto* connect = Gtk::make_managed<Gtk::Label>(localized("connection.connect"));
            connect->set_size_request(86, -1);
            head->append(*connect);
        }
        table_.setHeader(*head);
        headWide_ = layout_.wide;
    }
    std::vector<Glib::RefPtr<Gtk::Widget>> ordered;
    // Search text of nothing but spaces counts as no search: with no peers, "  " still gives the
    // message that nothing is paired, while "abc" gives the one for no matches. The label is made
    // anew each time and the previous one leaves the table as stale.
    if (shown.empty()) {
        auto* empty = Gtk::make_managed<Gtk::Label>(localized(
            protocol::trimWhitespaceAndNewlines(text).empty() ? "pairing.no.paired.macs" : "device.search.no.matches"));
        empty->set_name("paired.device.empty");
        empty->set_xalign(0);
        empty->set_margin_top(12);
        empty->set_margin_bottom(12);
        empty->add_css_class("vexa-secondary-text");
        ordered.push_back(held(empty));
    }
    std::vector<std::pair<std::pair<Peer, bool>, Glib::RefPtr<Gtk::Widget>>> drawn;
    for (const auto& peer : shown) {
        // The result is used without a check, which relies on `shownPeers` returning only peers
        // out of the list it was given and on ids being unique within the facts.
        const auto& entry = *std::find_if(facts_.peers.begin(), facts_.peers.end(),
                                          [&](const Peer& p) { return p.peer.id == peer.id; });
        shown_.push_back(peer.id);
        // The arrangement is part of the key because `peerRow` builds it into the widgets.
        // Crossing between wide and narrow therefore redraws each row, even when no peer changed.
        const std::pair<Peer, bool> key{entry, layout_.wide};
        auto kept = std::find_if(drawn_.begin(), drawn_.end(), [&](const auto& d) { return d.first == key; });
        drawn.push_back({key, kept != drawn_.end() ? kept->second : held(withDivider(peerRow(entry), 0))});
        ordered.push_back(drawn.back().second);
    }
    // Only the rows shown now are remembered, so a peer that the search filters out gets a new row
    // when it comes back.
    drawn_ = std::move(drawn);
    placeRows(table_.rows(), ordered);
    // Decided by the full list and not by the matches, so the note does not come and go while
    // searching.
    note_.set_visible(!facts_.peers.empty() && !facts_.agentServiceOn);
}

// Builds one peer's row: a button with glyph, name and state that opens the peer, and the controls
// beside it when wide or below it when narrow. The switch and the action stay outside that button
// so that they take their own clicks.
Gtk::Widget* MacPairedDeviceList::peerRow(const Peer& entry) {
    const auto& peer = entry.peer;
    auto* row = Gtk::make_managed<Gtk::Box>(layout_.wide ? Gtk::Orientation::HORIZONTAL : Gtk::Orientation::VERTICAL,
                                           layout_.wide ? 12 : 10);
    row->set_name("paired.device." + peer.id);
    row->set_margin_top(11);
    row->set_margin_bottom(11);
    auto* info = Gtk::make_managed<Gtk::Button>();
    info->set_has_frame(false);
    info->set_hexpand(true);
    ui::accessibleLabel(*info, peer.name);
    ui::accessibleValue(*info, localized(presentation(entry.state).labelKey));
    auto* infoRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    infoRow->append(*glyph("laptopcomputer", 34, entry.state == OutgoingDeviceState::connected));
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
    // The name on at most two lines, shortened in the middle, and the chevron after it.
    auto* title = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 5);
    auto* name = Gtk::make_managed<Gtk::Label>(peer.name);
    name->set_name("paired.device.name");
    name->set_xalign(0);
    name->set_wrap(true);
    name->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    name->set_lines(2);
    name->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    name->add_css_class("vexa-headline");
    title->append(*name);
    auto* chevron = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(ui::iconForSymbol("chevron.forward")));
    chevron->set_name("paired.device.chevron");
    chevron->set_pixel_size(10);
    chevron->set_valign(Gtk::Align::CENTER);
    chevron->add_css_class("vexa-secondary-text");
    ui::hideFromAccessibility(*chevron);
    title->append(*chevron);
    texts->append(*title);
    // The state: a dot in the state's colour, then its label.
    const auto shown = presentation(entry.state);
    auto* state = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    state->set_name("paired.device.state");
    auto* dot = Gtk::make_managed<Gtk::Label>("\u25CF");
    dot->set_name("paired.device.state.dot");
    dot->add_css_class("caption");
    dot->add_css_class("vexa-state-" + shown.textColour);
    state->append(*dot);
    auto* stateText = Gtk::make_managed<Gtk::Label>(localized(shown.labelKey));
    stateText->set_xalign(0);
    stateText->add_css_class("vexa-caption");
    stateText->add_css_class("vexa-secondary-text");
    state->append(*stateText);
    texts->append(*state);
    infoRow->append(*texts);
    info->set_child(*infoRow);
    const std::string id = peer.id;
    info->signal_clicked().connect([this, id] {
        if (actions_.open) actions_.open(id);
    });
    row->append(*info);
    auto* controls = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* agent = Gtk::make_managed<Gtk::Switch>();
    agent->set_name("mcp.list.expose");
    // The initial state has to be set before the handler below is connected; otherwise merely
    // drawing a row with the agent enabled would call `setAgent`.
    agent->set_active(entry.agentEnabled);
    agent->set_valign(Gtk::Align::CENTER);
    ui::accessibleLabel(*agent, localized("mcp.list.expose"));
    const Uuid registration = peer.registration;
    // Fires on any change of the property, by pointer, keyboard or code. Capturing `agent` is fine
    // for lifetime, as the handler belongs to that switch; the registration is copied because
    // `entry` does not outlive the call.
    agent->property_active().signal_changed().connect([this, agent, registration] {
        if (actions_.setAgent) actions_.setAgent(registration, agent->get_active());
    });
    // When wide, the switch stands bare in a slot as broad as its column title. When narrow there
    // is no such column, so the title goes beside the switch and an expanding filler pushes the
    // action button to the far end.
    if (layout_.wide) {
        agent->set_size_request(-1, -1);
        auto* slot = Gtk::make_managed<Gtk::Box>();
        slot->set_size_request(115, -1);
        slot->append(*agent);
        controls->append(*slot);
    } else {
        auto* titled = Gtk::make_managed<Gtk::Label>(localized("mcp.list.expose"));
        titled->add_css_class("vexa-callout");
        controls->append(*titled);
        controls->append(*agent);
        auto* fill = Gtk::make_managed<Gtk::Box>();
        fill->set_hexpand(true);
        controls->append(*fill);
    }
    // The state chooses which button is shown, and `entry.connectable` only whether Connect can be
    // pressed. A ready peer with `connectable` false shows a greyed Connect; a connected peer
    // shows Open, which is not disabled.
    const bool connectable = entry.state == OutgoingDeviceState::ready || entry.state == OutgoingDeviceState::unregistered;
    Gtk::Button* action = connectable ? toolbarButton(localized("connection.connect"), "link", "paired.device.connect")
                                      : toolbarButton(localized("action.open"), "", "paired.device.open");
    if (connectable) {
        // `toolbarButton` has already applied the toolbar look, so its class is taken off before
        // the primary style goes on.
        action->remove_css_class("vexa-toolbar-button");
        ui::stylePrimary(*action, true);
        action->set_sensitive(entry.connectable);
    }
    if (layout_.wide) action->set_size_request(86, -1);
    // Connect and Open make the same call as the row's info button; what opening leads to is left
    // to the callback.
    action->signal_clicked().connect([this, id] {
        if (actions_.open) actions_.open(id);
    });
    controls->append(*action);
    row->append(*controls);
    return row;
}

// --- the connect tab ------------------------------------------------------------------------------------

MacConnectTab::MacConnectTab(std::function<void(guest::GuestExchangeMethod)> open, CountdownMaker makeCountdown)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 14), open_(std::move(open)), makeCountdown_(std::move(makeCountdown)) {
    set_name("mac.detail.connect.guest");
    set_margin(20);
}

// Redraws the tab as a whole, title included, so cards need no matching with earlier widgets; an
// unchanged list returns early and leaves running countdowns alone.
void MacConnectTab::update(const std::vector<ConnectCard>& cards) {
    // Only these four fields decide whether to redraw. A card field that starts to affect the
    // drawing on its own has to be added here, or its changes will not show.
    auto same = [](const ConnectCard& a, const ConnectCard& b) {
        return a.method == b.method && a.continues == b.continues && a.expiresAt == b.expiresAt && a.existing == b.existing;
    };
    // The sizes are compared first because this form of `std::equal` reads as many elements from
    // `cards_` as `cards` has. `built_` lets a first, empty list still draw the title.
    if (built_ && cards.size() == cards_.size() && std::equal(cards.begin(), cards.end(), cards_.begin(), same)) return;
    built_ = true;
    cards_ = cards;
    clear(*this);
    auto* title = Gtk::make_managed<Gtk::Label>(localized("guest.connect.action"));
    title->set_name("guest.connect.title");
    title->add_css_class("vexa-title-2");
    title->add_css_class("vexa-bold");
    title->set_xalign(0);
    append(*title);
    for (const auto& card : cards) {
        auto* button = Gtk::make_managed<Gtk::Button>();
        const auto cardTitle =
            card.continues ? guest::continueActionTitle(card.method) : guest::startActionTitle(card.method);
        ui::identify(*button, card.accessibilityID, cardTitle);
        button->add_css_class("vexa-connect-card");
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
        row->set_margin(14);
        row->append(*Gtk::make_managed<ui::ConnectionGlyph>(card.symbol, 32, ui::ConnectionGlyph::Tone::accent));
        auto* label = Gtk::make_managed<Gtk::Label>(cardTitle);
        label->set_name("guest.connect.card.title");
        label->add_css_class("vexa-connect-card-title");
        label->set_hexpand(true);
        label->set_xalign(0);
        row->append(*label);
        // A countdown appears only on a card that continues an exchange with a known end. The
        // maker may be empty or return null, and the card is then drawn without one.
        if (card.continues && card.expiresAt && makeCountdown_)
            if (auto* countdown = makeCountdown_(*card.expiresAt, "guest.connection.time.remaining", card.countdownID)) {
                countdown->set_valign(Gtk::Align::CENTER);
                row->append(*countdown);
            }
        auto* chevron = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(ui::iconForSymbol("chevron.right")));
        chevron->add_css_class("vexa-secondary-text");
        row->append(*chevron);
        button->set_child(*row);
        // Copied by value, since `card` refers to the caller's list and the click comes after this
        // call has returned.
        const auto chosen = card.method;
        button->signal_clicked().connect([this, chosen] {
            if (open_) open_(chosen);
        });
        append(*button);
    }
}

}  // namespace vexa::dashboard::views
