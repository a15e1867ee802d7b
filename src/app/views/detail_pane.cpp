/*
 * Turns the window's current destination into a plan for one page and swaps the pane's widgets to
 * match. A change of destination or device list, or a call from outside, leads to refresh(), which
 * makes the plan, reads the page's facts and compares both with what was last shown. Equal ones
 * leave the widgets alone, a change in terminal tabs only is passed to the page in place, and
 * anything else removes the old row and page before building new ones. Navigation must be set; the
 * other inputs may be empty, and a plain page stands in where nothing supplies one.
 */
#include "app/views/detail_pane.h"

#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::app::views {

using workspace::MacDestination;
using Kind = workspace::MacDestination::Kind;

// Depends on its arguments alone. The identity is "-" where the destination brings nothing that
// should force a fresh page; otherwise it is the device, guest or method. Going from the
// permissions page to device "A" changes the identity from "-" to "A", so the page is built again
// with "A" in focus.
std::optional<DetailPlan> detailPlan(const MacDestination& destination, const MacDestination& deviceList,
                                     bool guestExists) {
    switch (destination.kind) {
        case Kind::permissions:
            return DetailPlan{DetailPage::receiveTab, std::nullopt, "-", std::nullopt, std::nullopt};
        case Kind::permissionDevice:
            return DetailPlan{DetailPage::receiveTab, MacDestination::of(Kind::permissions), destination.text,
                              destination.text, std::nullopt};
        case Kind::incomingPush:
            return DetailPlan{DetailPage::connectionRequestReview, std::nullopt, "-", destination.text, std::nullopt};
        case Kind::device:
            // Goes back to whichever list the caller passes, so the same device page can return to
            // different lists.
            return DetailPlan{DetailPage::pairedMac, deviceList, destination.text, std::nullopt, std::nullopt};
        case Kind::guestInvitation:
            // The method's name is the identity, so choosing another method replaces the page.
            return DetailPlan{DetailPage::guestReception, std::nullopt, guest::methodName(destination.method),
                              std::nullopt, destination.method};
        case Kind::inviteGuest:
            return DetailPlan{DetailPage::guestReception, std::nullopt, "-", std::nullopt, std::nullopt};
        case Kind::guest:
            // A guest that has gone gives no plan, which empties the pane instead of showing a
            // page without a subject.
            if (!guestExists) return std::nullopt;
            return DetailPlan{DetailPage::guestDetail, MacDestination::of(Kind::macConnections),
                              destination.guestID.string(), std::nullopt, std::nullopt};
        case Kind::macConnections:
            return DetailPlan{DetailPage::outgoingDeviceList, std::nullopt, "-", std::nullopt, std::nullopt};
        case Kind::pairedMacs:
            return DetailPlan{DetailPage::pairedDeviceList, std::nullopt, "-", std::nullopt, std::nullopt};
        case Kind::connectGuest:
            return DetailPlan{DetailPage::connectTab, MacDestination::of(Kind::macConnections), "-", std::nullopt,
                              std::nullopt};
    }
    return std::nullopt;
}

// Every kind other than the two named here gets the title of the outgoing connections list, so a
// new kind of back target needs its own line.
std::string backRowTitleKey(const MacDestination& target) {
    if (target.kind == Kind::permissions) return "permissions.title";
    if (target.kind == Kind::pairedMacs) return "pairing.paired";
    return "connection.connect.other.mac";
}

// Also the first part of the key refresh() compares, so two pages must not share an identifier:
// with equal identities and back targets, one would be taken for the other and not replaced.
std::string detailPageIdentifier(DetailPage page) {
    switch (page) {
        case DetailPage::receiveTab:
            return "mac.detail.permissions";
        case DetailPage::connectionRequestReview:
            return "mac.detail.request";
        case DetailPage::pairedMac:
            return "mac.device.page";
        case DetailPage::guestReception:
            return "mac.detail.guest.reception";
        case DetailPage::guestDetail:
            return "mac.detail.guest";
        case DetailPage::outgoingDeviceList:
            return "mac.detail.connections";
        case DetailPage::pairedDeviceList:
            return "mac.detail.paired";
        case DetailPage::connectTab:
            return "mac.detail.connect.guest";
    }
    // Reached only by a value outside the enum, as each page returns above.
    return "mac.detail";
}

std::string detailPageTitleKey(DetailPage page) {
    switch (page) {
        case DetailPage::receiveTab:
            return "permissions.title";
        case DetailPage::connectionRequestReview:
            return "connection.incoming.mac.badge";
        case DetailPage::pairedMac:
            return "terminal.mac.title";
        case DetailPage::guestReception:
            return "guest.invitation.title";
        case DetailPage::guestDetail:
            return "guest.connection.request";
        case DetailPage::outgoingDeviceList:
            return "connection.connect.other.mac";
        case DetailPage::pairedDeviceList:
            return "pairing.paired";
        case DetailPage::connectTab:
            return "guest.connection.reply";
    }
    return "home.title";
}

DetailPane::DetailPane(Inputs inputs) : Gtk::Box(Gtk::Orientation::VERTICAL, 0), inputs_(std::move(inputs)) {
    ui::installStyles();
    set_name("mac.detail.pane");
    set_hexpand(true);
    set_vexpand(true);
    auto& navigation = *inputs_.navigation;
    // The callbacks capture this pane, so their subscriptions are kept with it. observations_ is
    // the last field declared and therefore the first destroyed, before the fields that refresh()
    // uses.
    observations_.push_back(navigation.navigation()->destination.observe([this](const auto&) { refresh(); }));
    observations_.push_back(navigation.deviceList.observe([this](const auto&) { refresh(); }));
    // Shows the starting destination. Should an observer have run already, this finds nothing
    // changed and returns.
    refresh();
}

Gtk::Widget* DetailPane::placeholder(const DetailPlan& plan) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    box->set_margin(24);
    auto* title = Gtk::make_managed<Gtk::Label>(localized(detailPageTitleKey(plan.page)));
    title->set_name("mac.detail.title");
    title->set_xalign(0);
    title->add_css_class("vexa-secondary-text");
    box->append(*title);
    std::string detail;
    if (plan.focusedID) detail = *plan.focusedID;
    // The method would win over the focused id, but no plan sets both.
    if (plan.initialMethod) detail = guest::methodName(*plan.initialMethod);
    if (!detail.empty()) {
        auto* label = Gtk::make_managed<Gtk::Label>(detail);
        label->set_name("mac.detail.focus");
        label->set_xalign(0);
        box->append(*label);
    }
    return box;
}

// The order matters: plan, key and facts are worked out first, and the widgets are touched only
// once a difference is certain.
void DetailPane::refresh() {
    const auto& navigation = *inputs_.navigation;
    const auto destination = navigation.navigation()->destination.get();
    // True for other kinds of destination. For a guest, an unset callback counts as gone.
    const bool guestExists =
        destination.kind != Kind::guest || (inputs_.guestExists && inputs_.guestExists(destination.guestID));
    const auto plan = detailPlan(destination, navigation.deviceList.get(), guestExists);
    std::optional<std::string> key;
    if (plan) {
        key = detailPageIdentifier(plan->page) + "|" + plan->identity;
        // The back target is part of the key because the row is built together with the page.
        // Device "D" reached from the paired list gives "mac.device.page|D|pairing.paired" and the
        // kind's number; reached from another list it gives a different key and so a new row. The
        // number separates kinds that share a title.
        if (plan->backTo) key = *key + "|" + backRowTitleKey(*plan->backTo) + std::to_string(int(plan->backTo->kind));
    }
    // The paired computer's page keeps no state of its own: it is rebuilt whenever its facts change, and
    // only then, so that a control keeps the keyboard focus while nothing it shows changes.
    std::optional<PairedMacFacts> facts;
    if (plan && plan->page == DetailPage::pairedMac)
        facts = inputs_.pairedMac ? inputs_.pairedMac(plan->identity) : PairedMacFacts{};
    // May still give none, in which case the guest falls through to the later branches below.
    if (plan && plan->page == DetailPage::guestDetail && inputs_.guestPage)
        facts = inputs_.guestPage(destination.guestID);
    std::optional<ReceivePageFacts> receive;
    if (plan && plan->page == DetailPage::receiveTab && inputs_.receivePage)
        receive = inputs_.receivePage(plan->focusedID);
    // Pages without facts are judged by the key alone. On a first call without a plan both keys
    // are none, so the pane stays empty.
    if (key == shownKey_ && facts == shownFacts_ && receive == shownReceive_) return;
    // A host's tab titles change with each command its shells run: the connected page lists them in place,
    // so that its details sheet and status sections stay open.
    if (auto* shown = dynamic_cast<PairedMacPage*>(page_);
        shown && key == shownKey_ && receive == shownReceive_ && facts.has_value() && shownFacts_.has_value() &&
        PairedMacPage::onlyTerminalTabsDiffer(*shownFacts_, *facts)) {
        shown->updateTerminalTabs(facts->link->terminalTabs);
        // Stored so that the next call compares against the tabs now on the page. The key is
        // unchanged and built_ does not count this.
        shownFacts_ = facts;
        return;
    }
    // Recorded before building, because the returns below can leave the pane empty on purpose; the
    // same facts then do not start the work again.
    shownKey_ = key;
    shownFacts_ = facts;
    shownReceive_ = receive;
    if (row_) remove(*row_);
    if (page_) remove(*page_);
    // A managed widget goes away once the box lets go of it, and back_ lies inside the row, so
    // none of the three pointers may outlast the removal.
    row_ = nullptr;
    back_ = nullptr;
    page_ = nullptr;
    if (!plan) return;
    // The first branch that yields a page wins. A callback that returns null passes the page on to
    // the next branch, and dashboardPage is asked before the permissions page is built, so a page
    // from the window takes precedence.
    if (plan->page == DetailPage::pairedMac) {
        if (!facts->target) return;  // a computer no longer among the targets: nothing, no back row either
        auto agent = inputs_.agentPeer ? inputs_.agentPeer(plan->identity) : std::nullopt;
        auto actions = inputs_.pairedMacActions ? inputs_.pairedMacActions(plan->identity) : PairedMacPage::Actions{};
        auto settings = inputs_.agentSettings ? inputs_.agentSettings() : nullptr;
        auto preferences = inputs_.devicePreferences ? inputs_.devicePreferences() : nullptr;
        page_ = Gtk::make_managed<PairedMacPage>(*facts, agent, std::move(actions), std::move(settings),
                                                 std::move(preferences));
    } else if (plan->page == DetailPage::guestDetail && facts) {
        // A guest connection without a terminal session shows nothing.
        if (!facts->target) return;
        auto actions =
            inputs_.guestActions ? inputs_.guestActions(destination.guestID) : PairedMacPage::Actions{};
        // A guest has no agent peer, and the agent settings and device preferences are left out.
        page_ = Gtk::make_managed<PairedMacPage>(*facts, std::nullopt, std::move(actions));
        // The same class serves paired computers, so the guest's page is given its own name.
        page_->set_name("mac.detail.guest");
    } else if (Gtk::Widget* invitation = plan->page == DetailPage::guestReception && inputs_.guestReception
                                             ? inputs_.guestReception(plan->initialMethod)
                                             : nullptr) {
        page_ = invitation;
    } else if (Gtk::Widget* review = plan->page == DetailPage::connectionRequestReview && inputs_.requestReview
                                         ? inputs_.requestReview(plan->focusedID.value_or(""))
                                         : nullptr) {
        page_ = review;
    } else if (Gtk::Widget* kept = inputs_.dashboardPage ? inputs_.dashboardPage(plan->page) : nullptr) {
        page_ = kept;  // the window's own: removing it leaves it alive
    } else if (receive) {
        auto actions = inputs_.receiveActions ? inputs_.receiveActions() : ReceivePermissionsPage::Actions{};
        page_ = Gtk::make_managed<ReceivePermissionsPage>(*receive, std::move(actions));
    } else {
        page_ = placeholder(*plan);
        page_->set_name(detailPageIdentifier(plan->page));
    }
    // Counts pages put in place; the early returns that leave the pane empty do not reach it.
    ++built_;
    if (plan->backTo) {
        row_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
        row_->set_margin_start(24);
        row_->set_margin_end(24);
        row_->set_margin_top(12);
        back_ = Gtk::make_managed<Gtk::Button>();
        ui::identify(*back_, "mac.detail.back", localized(backRowTitleKey(*plan->backTo)));
        back_->set_has_frame(false);
        auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
        label->add_css_class("vexa-back-row-label");
        label->append(*Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(ui::iconForSymbol("chevron.left"))));
        label->append(*Gtk::make_managed<Gtk::Label>(localized(backRowTitleKey(*plan->backTo))));
        label->set_margin_top(6);
        label->set_margin_bottom(6);
        back_->set_child(*label);
        // Copies for the handlers, which run long after the local plan is gone.
        const auto target = *plan->backTo;
        auto navigation = inputs_.navigation;
        back_->signal_clicked().connect([navigation, target] { navigation->backRow(target); });
        // Escape anywhere in the window returns to the list, as the row's button does.
        auto controller = Gtk::ShortcutController::create();
        // Global scope catches the key wherever the focus is in the window. The controller belongs
        // to the row, so the shortcut goes when the row does, and pages without a back target have
        // none.
        controller->set_scope(Gtk::ShortcutScope::GLOBAL);
        controller->add_shortcut(Gtk::Shortcut::create(
            Gtk::KeyvalTrigger::create(GDK_KEY_Escape),
            Gtk::CallbackAction::create([navigation, target](Gtk::Widget&, const Glib::VariantBase&) {
                navigation->backRow(target);
                // Marks the key as handled, so it is not passed on to anything else.
                return true;
            })));
        row_->add_controller(controller);
        row_->append(*back_);
        append(*row_);
    }
    // Every branch that gets this far has set page_. It is appended after the row, which puts the
    // row on top.
    page_->set_vexpand(true);
    append(*page_);
}

}  // namespace vexa::app::views
