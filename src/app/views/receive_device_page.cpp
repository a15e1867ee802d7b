/*
 * Builds the page of one paired device and the page of one connected guest, both on the same peer
 * page base. Each constructor hands the base a frame of plain facts and a builder for the toolbar,
 * then appends its own cards to the base's column. The builders and click handlers hold sessions,
 * models and the reception weakly, so a toolbar keeps no ended connection alive. Anything that
 * needs the live connection is looked up again at the moment of the click. A guest page is made
 * through ReceiveGuestPage::make, which first checks that the guest is still connected.
 */
#include <memory>

#include "app/links/session_links.h"
#include "app/views/receive_page.h"
#include "app/views/settings_links.h"
#include "base/strings.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/views/details_view.h"
#include "guest/guest_connection_model.h"
#include "guest/mac_guest_reception.h"
#include "pairing/views/pairing_forms.h"
#include "settings/views/guest_services.h"
#include "ui/widgets.h"

namespace vexa::app::views {

namespace {

using dashboard::views::ConnectionDetailsView;
using dashboard::views::ConnectionStatusSections;
using dashboard::views::MacPeerDetailPage;

// The session alone decides the status: with none the page reads as disconnected and has no
// transport, whatever the device's row state says.
MacPeerDetailPage::Frame deviceFrame(const ReceiveDeviceFacts& device,
                                     const std::shared_ptr<session::LinkStatus>& session) {
    MacPeerDetailPage::Frame frame;
    frame.name = device.name;
    frame.symbol = device.symbol;
    frame.status = session ? "connection.active" : "connection.state.disconnected";
    frame.transport = session ? session->connection() : nullptr;
    frame.contentWidth = 632;
    return frame;
}

Gtk::Button* toolbarButton(const char* key, const char* identifier, bool destructive) {
    auto* button = Gtk::make_managed<Gtk::Button>(localized(key));
    ui::identify(*button, identifier, localized(key));
    ui::styleToolbar(*button, destructive);
    return button;
}

Gtk::Box* toolbar() {
    auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    bar->set_valign(Gtk::Align::CENTER);
    return bar;
}

// The device's details and a Disconnect of its incoming session only; nothing while it is not connected inwards.
MacPeerDetailPage::Builder deviceActions(const ReceiveDeviceFacts& device,
                                         const std::shared_ptr<session::LinkStatus>& session,
                                         const ReceivePermissionsPage::Actions& actions) {
    // An empty builder means no toolbar actions at all, so a disconnected device offers neither
    // details nor Disconnect.
    if (!session) return nullptr;
    std::weak_ptr<session::LinkStatus> weak = session;
    // The builder runs after this function returned, so it takes copies of the name, the id and
    // the action rather than references to `device` and `actions`.
    return [weak, name = device.name, id = device.id, end = actions.endIncoming]() -> Gtk::Widget* {
        auto* bar = toolbar();
        auto* details = Gtk::make_managed<ui::ConnectionDetailsButton>(
            localized("connection.details.title"),
            [weak, name](std::function<void()> dismiss) -> std::unique_ptr<Gtk::Widget> {
                // The session may have ended between drawing the button and pressing it. A null
                // widget then says that there is nothing to show.
                auto s = weak.lock();
                if (!s) return nullptr;
                // The metrics of the session's transport, shared with every other view of it.
                return std::make_unique<ConnectionDetailsView>(
                    ConnectionDetailsView::forRegisteredSession(
                        *s, name, dashboard::ConnectionMetrics::forSession(*s)),
                    std::move(dismiss));
            });
        ui::identify(*details, "receive.device.details", localized("connection.details.title"));
        ui::styleToolbar(*details);
        bar->append(*details);
        auto* disconnect = toolbarButton("connection.disconnect", "receive.device.end", true);
        disconnect->signal_clicked().connect([end, id] {
            if (end) end(id);
        });
        bar->append(*disconnect);
        return bar;
    };
}

}  // namespace

// The base is initialised before `session_`, so the frame and the toolbar builder still see a full
// `session`; only afterwards is it moved away. The body must use `session_`, because the parameter
// is empty by then.
ReceiveDevicePage::ReceiveDevicePage(const ReceiveDeviceFacts& device, std::shared_ptr<session::LinkStatus> session,
                                     const ReceivePermissionsPage::Actions& actions)
    : MacPeerDetailPage(deviceFrame(device, session), deviceActions(device, session, actions), nullptr),
      session_(std::move(session)) {
    set_name("receive.device.page");
    const std::string id = device.id;
    auto* permissions = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    // A heading for assistive technologies as well.
    auto* heading = Glib::wrap(GTK_LABEL(g_object_new(GTK_TYPE_LABEL, "label", localized("permissions.title").c_str(),
                                                       "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING, nullptr)));
    Gtk::manage(heading);
    heading->set_name("receive.device.permissions");
    heading->set_xalign(0);
    heading->add_css_class("vexa-headline");
    heading->add_css_class("vexa-primary-text");
    permissions->append(*heading);
    auto* toggle = deviceToggleFor(device, actions);
    // Both `notifications_` and `services_` point into widgets that the column owns. The list page
    // copies them into its row entry, so its lookups work while this page stands in for the table.
    notifications_ = &toggle->toggle();
    permissions->append(*toggle);
    // The second argument asks for the detail layout. Without the action, or when it returns null
    // because the model is gone, the page simply has no services block and `services_` is left
    // alone.
    if (auto* services = actions.services ? actions.services(id, true) : nullptr) {
        services_ = services;
        permissions->append(*services);
        // Opened for this device: the keyboard starts at its terminal level.
        signal_map().connect([services] { services->terminalPicker().child_focus(Gtk::DirectionType::TAB_FORWARD); });
    }
    column().append(*permissions);
    // The connection sections need a live session to read from, so a disconnected device goes
    // straight from its permissions to its fingerprint.
    if (session_) {
        sections_ = Gtk::make_managed<ConnectionStatusSections>(
            ConnectionStatusSections::forSession(*session_, device.name, true, false));
        sections_->set_name("receive.device.sections");
        column().append(*sections_);
    }
    column().append(*Gtk::make_managed<pairing::views::Fingerprint>(localized("pairing.fingerprint.title"), id));
    auto* unpair = toolbarButton("pairing.unpair", "receive.device.unregister", true);
    unpair->set_halign(Gtk::Align::START);
    // Nothing is removed before the confirmation.
    unpair->signal_clicked().connect([actions, id, name = device.name, unpair] {
        // Both the dialogs and the unpair action are needed, and without either the click does
        // nothing. The window is looked up at the click, since the button has no root until the
        // page is placed in one.
        if (!actions.dialogs || !actions.unpair) return;
        auto remove = actions.unpair;
        actions.dialogs->beginUnpair(dynamic_cast<Gtk::Window*>(unpair->get_root()), name, id,
                                     [remove, id] { remove(id); });
    });
    column().append(*unpair);
}

namespace {

// A guest counts only with a model whose phase is connected; one that is still connecting or has
// ended gives null, like an unknown number. The pointer is meant for immediate use: make passes
// the entry straight to the constructor and nobody stores it.
const guest::MacGuestReception::Entry* connectedEntry(const guest::MacGuestReception& reception, std::int64_t number) {
    for (const auto& entry : reception.entries())
        if (entry.id == number && entry.model &&
            entry.model->phase.get() == guest::GuestConnectionModel::Phase::connected)
            return &entry;
    return nullptr;
}

// Reads the model without a check, so it relies on connectedEntry having refused entries that have
// none.
MacPeerDetailPage::Frame guestFrame(const guest::MacGuestReception::Entry& entry) {
    MacPeerDetailPage::Frame frame;
    frame.name = entry.displayName();
    frame.symbol = "person";
    frame.status = "connection.active";
    frame.transport = entry.model->transport.get();
    return frame;
}

// Its details, and a Disconnect that stops the connection and removes the entry in one step.
MacPeerDetailPage::Builder guestActions(const std::shared_ptr<guest::MacGuestReception>& reception,
                                        const guest::MacGuestReception::Entry& entry) {
    std::weak_ptr<guest::GuestConnectionModel> weakModel = entry.model;
    std::weak_ptr<guest::MacGuestReception> weakReception = reception;
    // The number and the name are copied out because the entry can be removed from the reception
    // while the toolbar is still on screen. Removal later goes by that number, not by a pointer to
    // the entry.
    return [weakModel, weakReception, number = entry.id, name = entry.displayName()]() -> Gtk::Widget* {
        auto* bar = toolbar();
        auto* details = Gtk::make_managed<ui::ConnectionDetailsButton>(
            localized("connection.details.title"),
            [weakModel, name](std::function<void()> dismiss) -> std::unique_ptr<Gtk::Widget> {
                auto m = weakModel.lock();
                if (!m) return nullptr;
                return std::make_unique<ConnectionDetailsView>(ConnectionDetailsView::forGuestConnection(*m, name),
                                                               std::move(dismiss));
            });
        ui::identify(*details, "receive.guest.details", localized("connection.details.title"));
        ui::styleToolbar(*details);
        bar->append(*details);
        auto* disconnect = toolbarButton("connection.disconnect", "receive.guest.end", true);
        disconnect->signal_clicked().connect([weakModel, weakReception, number] {
            // The two steps are independent: a model that is already gone does not keep the entry
            // from being removed. Stopping comes first, while the entry is still in the reception.
            if (auto m = weakModel.lock()) m->stop();
            if (auto r = weakReception.lock()) r->remove(number);
        });
        bar->append(*disconnect);
        return bar;
    };
}

}  // namespace

ReceiveGuestPage* ReceiveGuestPage::make(const std::shared_ptr<guest::MacGuestReception>& reception,
                                         std::int64_t number) {
    const auto* entry = reception ? connectedEntry(*reception, number) : nullptr;
    // Null tells the caller that the guest left or was never there; the list page then puts a
    // blank area in this place.
    return entry ? Gtk::make_managed<ReceiveGuestPage>(reception, *entry) : nullptr;
}

// Unlike the toolbar, the page itself holds the model strongly through `model_`, so the services
// card and the status sections keep a valid model for as long as the page exists, even after the
// guest is removed from the reception.
ReceiveGuestPage::ReceiveGuestPage(const std::shared_ptr<guest::MacGuestReception>& reception,
                                   const guest::MacGuestReception::Entry& entry)
    : MacPeerDetailPage(guestFrame(entry), guestActions(reception, entry), nullptr), model_(entry.model) {
    set_name("receive.guest.page");
    const std::string name = entry.displayName();
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    card->add_css_class("vexa-card");
    card->add_css_class("vexa-guest-card");
    card->append(*Gtk::make_managed<settings::views::MacGuestServices>(model_, true, true, guestTerminalConsent()));
    column().append(*card);
    auto* sections = Gtk::make_managed<ConnectionStatusSections>(ConnectionStatusSections::forGuestConnection(*model_, name));
    sections->set_name("receive.guest.sections");
    column().append(*sections);
}

}  // namespace vexa::app::views
