#include "app/views/paired_mac_page.h"

#include "agent/views/mcp_device_controls.h"
#include "base/strings.h"
#include "routes/outgoing_connections.h"
#include "session/session_model.h"
#include "signaling/grants.h"

namespace vexa::app::views {

std::optional<AgentPeer> agentPeerFor(const std::string& peerID, const std::vector<AgentCandidate>& candidates,
                                      bool hasPairingIdentity) {
    if (!hasPairingIdentity) return std::nullopt;
    for (const auto& candidate : candidates) {
        if (!candidate.registration) continue;
        if (candidate.id == peerID) return AgentPeer{candidate.id, *candidate.registration, candidate.name};
    }
    return std::nullopt;
}

PairedMacFacts readPairedMacFacts(routes::OutgoingConnections& connections, const std::string& peerID) {
    PairedMacFacts facts;
    for (const auto& target : connections.targets()) {
        if (target.id != peerID) continue;
        facts.target = PairedMacFacts::Target{target.id, target.name, target.registered, target.canConnectUsingCloud};
        break;
    }
    if (!facts.target) return facts;
    if (auto link = connections.link(peerID); link && link->model) {
        auto& model = *link->model;
        facts.link = PairedMacFacts::Link{model.phase.get(),
                                          model.cloudExchange().busy().get(),
                                          model.pushExchange().busy().get(),
                                          model.exchangeError(),
                                          model.peerDisplayName().get(),
                                          model.terminalSharing().remoteTerminalAllowed().get(),
                                          model.terminalSharing().terminalChannelReady().get(),
                                          model.isConnectedToPeer()};
    }
    facts.starting = connections.hasScheduledStart(peerID);
    facts.connectable = connections.isConnectable(peerID);
    facts.canStartPersonalPairing = connections.canStartPersonalPairing();
    if (const auto& own = connections.setup()) {
        try {
            facts.hasPushRoute = own->pushExchange().route(peerID, signaling::RouteDirection::outgoing).has_value();
        } catch (...) {
            facts.hasPushRoute = false;  // an unreadable route counts as none
        }
        const auto method = own->outgoingSignalingMethod(peerID);
        facts.cloudSignaling = method && method->kind == session::OutgoingSignalingMethod::Kind::cloud;
        facts.ownError = own->exchangeError();
    }
    return facts;
}

PairedMacRouteActions pairedMacRouteActions(std::weak_ptr<routes::OutgoingConnections> connections,
                                            const std::string& peerID) {
    PairedMacRouteActions actions;
    actions.disconnect = [connections, peerID] { spawn(routes::OutgoingConnections::disconnect(connections, peerID)); };
    actions.connectOverRoute = [connections, peerID](bool overCloud) {
        auto outgoing = connections.lock();
        if (!outgoing || !outgoing->setup()) return;
        auto& own = *outgoing->setup();
        if (overCloud) {
            if (!own.canSignalThroughCloud(peerID)) return;
            outgoing->startBackgroundLink(peerID, session::OutgoingSignalingMethod::cloud(), std::nullopt);
            return;
        }
        bool stored = false;
        try {
            stored = own.pushExchange().route(peerID, signaling::RouteDirection::outgoing).has_value();
        } catch (...) {}
        if (stored) outgoing->startBackgroundLink(peerID, session::OutgoingSignalingMethod::push(), std::nullopt);
    };
    return actions;
}

PairedMacForm pairedMacForm(const PairedMacFacts& facts) {
    if (!facts.target) return PairedMacForm::none;
    if (!facts.link) return PairedMacForm::summary;
    if (facts.starting) return PairedMacForm::live;
    const auto& link = *facts.link;
    if (link.phase == session::Phase::ended) return PairedMacForm::summary;
    if (link.phase == session::Phase::idle && !link.cloudBusy && !link.pushBusy && !link.error)
        return PairedMacForm::summary;
    return PairedMacForm::live;
}

std::string liveStatusKey(const PairedMacFacts& facts) {
    if (!facts.starting && facts.link && facts.link->phase == session::Phase::connected) return "connection.active";
    if (!facts.starting && facts.link && facts.link->error) return "connection.failed.status";
    return "connection.state.connecting";
}

PeerTerminalTile peerTerminalTile(const PairedMacFacts& facts) {
    if (!facts.link || facts.link->phase != session::Phase::connected || !facts.link->remoteTerminalAllowed) return {};
    return {true, facts.terminalRoom && facts.link->connectedToPeer && facts.link->terminalChannelReady};
}

PairedMacSummary pairedMacSummary(const PairedMacFacts& facts) {
    PairedMacSummary summary;
    if (!facts.target) return summary;
    const auto& target = *facts.target;
    summary.name = target.name;
    summary.statusKey = target.registered ? "connection.state.disconnected" : "connection.state.unregistered";
    if (target.registered) {
        summary.primaryKey = "connection.connect.mac";
        summary.primarySymbol = "link";
        summary.primaryIdentifier = "peer.connect";
        summary.primaryEnabled = facts.connectable;
        if (facts.hasPushRoute && target.canConnectUsingCloud) {
            summary.secondOverCloud = facts.cloudSignaling;
            summary.secondKey = facts.cloudSignaling ? "cloud.connect.action" : "connection.push.connect";
        }
    } else {
        summary.primaryKey = "pairing.confirm.action";
        summary.primarySymbol = "plus";
        summary.primaryIdentifier = "peer.pair";
        summary.primaryEnabled = facts.canStartPersonalPairing;
    }
    const auto error = facts.link && facts.link->error ? facts.link->error : facts.ownError;
    if (error) {
        summary.line = PairedMacSummary::Line::error;
        summary.lineText = *error;
    } else if (target.registered && !facts.connectable) {
        summary.line = PairedMacSummary::Line::noRoute;
        summary.lineText = "connection.route.none";
    }
    return summary;
}

namespace {
std::string symbolIcon(const std::string& symbol) {
    if (symbol == "link") return "insert-link-symbolic";
    if (symbol == "plus") return "list-add-symbolic";
    if (symbol == "desktopcomputer") return "computer-symbolic";
    return "dialog-error-symbolic";
}

Gtk::Button* labelledButton(const std::string& key, const std::string& symbol, const std::string& identifier) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    row->set_halign(Gtk::Align::CENTER);
    if (!symbol.empty()) row->append(*Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(symbolIcon(symbol))));
    row->append(*Gtk::make_managed<Gtk::Label>(localized(key)));
    button->set_child(*row);
    button->set_name(identifier);
    return button;
}

Gtk::Box* agentControls(const AgentPeer& agent) {
    if (auto settings = agent::MCPSettings::shared())
        return Gtk::make_managed<agent::views::MCPDeviceControls>(
            agent::MCPPeer{agent.id, agent.registration, agent.name}, std::move(settings));
    // No application settings (a page shown on its own): the device's name alone.
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    box->set_name("mcp.device.controls");
    auto* label = Gtk::make_managed<Gtk::Label>(agent.name);
    label->set_xalign(0);
    box->append(*label);
    return box;
}
}  // namespace

PairedMacPage::PairedMacPage(const PairedMacFacts& facts, std::optional<AgentPeer> agent, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12), form_(pairedMacForm(facts)), actions_(std::move(actions)) {
    set_name("mac.device.page");
    set_halign(Gtk::Align::FILL);
    set_valign(Gtk::Align::START);
    set_margin(24);
    if (form_ == PairedMacForm::summary) buildSummary(facts);
    if (form_ == PairedMacForm::live) buildLive(facts);
    if (form_ != PairedMacForm::none && agent) append(*agentControls(*agent));
}

void PairedMacPage::buildSummary(const PairedMacFacts& facts) {
    const auto summary = pairedMacSummary(facts);
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    header->set_name("peer.card");
    auto* icon = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(symbolIcon("desktopcomputer")));
    icon->set_pixel_size(40);
    header->append(*icon);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    auto* name = Gtk::make_managed<Gtk::Label>(summary.name);
    name->set_name("peer.name");
    name->set_xalign(0);
    name->add_css_class("title-3");
    auto* status = Gtk::make_managed<Gtk::Label>(localized(summary.statusKey));
    status->set_name("peer.status");
    status->set_xalign(0);
    status->add_css_class("vexa-secondary-text");
    texts->append(*name);
    texts->append(*status);
    header->append(*texts);
    append(*header);

    auto* primary = labelledButton(summary.primaryKey, summary.primarySymbol, summary.primaryIdentifier);
    primary->add_css_class("vexa-primary-button");
    primary->set_size_request(-1, 38);
    primary->set_hexpand(true);
    primary->set_sensitive(summary.primaryEnabled);
    const bool registered = facts.target->registered;
    primary->signal_clicked().connect([this, registered] {
        auto action = registered ? actions_.connect : actions_.pair;
        if (action) action();
    });
    append(*primary);
    if (summary.secondKey) {
        auto* second = labelledButton(*summary.secondKey, "", "peer.connect.route");
        second->set_has_frame(false);
        const bool overCloud = summary.secondOverCloud;
        second->signal_clicked().connect([this, overCloud] {
            if (actions_.connectOverRoute) actions_.connectOverRoute(overCloud);
        });
        append(*second);
    }
    if (summary.line == PairedMacSummary::Line::error) {
        auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        line->set_name("peer.status.line");
        line->append(*Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create("dialog-error-symbolic")));
        auto* text = Gtk::make_managed<Gtk::Label>(summary.lineText);
        text->set_selectable(true);
        text->set_wrap(true);
        text->set_xalign(0);
        text->add_css_class("vexa-danger-text");
        line->append(*text);
        append(*line);
    } else if (summary.line == PairedMacSummary::Line::noRoute) {
        auto* text = Gtk::make_managed<Gtk::Label>(localized(summary.lineText));
        text->set_name("peer.status.line");
        text->set_xalign(0);
        text->set_wrap(true);
        text->add_css_class("vexa-secondary-text");
        append(*text);
    }
}

// The live connection page belongs to the device dashboard; until it is built this shows the peer and
// its phase with the disconnect, retry and workspace actions it is handed.
void PairedMacPage::buildLive(const PairedMacFacts& facts) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    box->set_name("mac.registered.detail");
    auto* name = Gtk::make_managed<Gtk::Label>(facts.target->name);
    name->set_name("peer.name");
    name->set_xalign(0);
    name->add_css_class("title-3");
    box->append(*name);
    auto* state = Gtk::make_managed<Gtk::Label>(localized(liveStatusKey(facts)));
    state->set_name("peer.phase");
    state->set_xalign(0);
    box->append(*state);
    // Why the attempt failed, as the link's model reports it.
    if (!facts.starting && facts.link && facts.link->error && facts.link->phase != session::Phase::connected) {
        auto* error = Gtk::make_managed<Gtk::Label>(*facts.link->error);
        error->set_name("peer.connection.error");
        error->set_xalign(0);
        error->set_wrap(true);
        error->set_selectable(true);
        error->add_css_class("vexa-danger-text");
        box->append(*error);
    }
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* disconnect = Gtk::make_managed<Gtk::Button>(localized("action.disconnect"));
    disconnect->set_name("peer.disconnect");
    disconnect->signal_clicked().connect([this] {
        if (actions_.disconnect) actions_.disconnect();
    });
    row->append(*disconnect);
    auto* retry = Gtk::make_managed<Gtk::Button>(localized("connection.connect.mac"));
    retry->set_name("peer.retry");
    retry->set_sensitive(facts.connectable && !facts.starting);
    retry->signal_clicked().connect([this] {
        if (actions_.connect) actions_.connect();
    });
    row->append(*retry);
    box->append(*row);
    if (const auto tile = peerTerminalTile(facts); tile.shown) {
        auto* open = Gtk::make_managed<Gtk::Button>();
        open->set_name("peer.terminal.open");
        open->add_css_class("vexa-primary-button");
        auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 9);
        content->append(*Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create("utilities-terminal-symbolic")));
        auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
        auto* title = Gtk::make_managed<Gtk::Label>(localized("terminal.title"));
        title->set_xalign(0);
        title->add_css_class("heading");
        auto* subtitle = Gtk::make_managed<Gtk::Label>(localized("terminal.open.new.tab"));
        subtitle->set_xalign(0);
        subtitle->add_css_class("vexa-secondary-text");
        texts->append(*title);
        texts->append(*subtitle);
        content->append(*texts);
        open->set_child(*content);
        open->set_tooltip_text(localized("terminal.open.new.tab"));
        open->set_sensitive(tile.enabled);
        open->signal_clicked().connect([this] {
            if (actions_.openTerminal) actions_.openTerminal();
        });
        box->append(*open);
    }
    append(*box);
}

}  // namespace vexa::app::views
