#include "app/views/paired_mac_page.h"

#include "agent/mcp_service.h"
#include "agent/views/mcp_device_controls.h"
#include "app/links/session_links.h"
#include "app/links/workspace_link.h"
#include "app/views/guest_views_links.h"
#include "app/views/peer_files.h"
#include "app/views/peer_tools.h"
#include "base/strings.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/views/details_view.h"
#include "dashboard/views/disabled_reason.h"
#include "dashboard/views/progress_diagram.h"
#include "dashboard/views/status_sections.h"
#include "files/views/gatekeeper_check_toggle.h"
#include "files/session/file_viewer.h"
#include "files/views/presentation_preferences.h"
#include "guest/guest_connection_model.h"
#include "guest/views/guest_connection_view.h"
#include "platform/video/video_image.h"
#include "routes/outgoing_connections.h"
#include "screen/views/screen_stream_model.h"
#include "screen/views/screen_stream_view.h"
#include "screen/peer_screen_viewer.h"
#include "signaling/grants.h"
#include "ui/symbols.h"
#include "ui/widgets.h"
#include "ui/width_clamp.h"
#include "workspace/views/terminal_panes.h"

namespace vexa::app::views {

std::optional<AgentPeer> agentPeerFor(const std::string& peerID, const std::vector<AgentCandidate>& candidates,
                                      bool hasPairingIdentity) {
    // The agent service's own rule, so the page offers controls exactly for the peers agents may reach.
    for (const auto& peer : agent::candidatePeers(candidates, hasPairingIdentity))
        if (peer.id == peerID) return AgentPeer{peer.id, peer.registration, peer.name};
    return std::nullopt;
}

namespace {

// The names of the folders the peer shares with this side.
std::vector<std::string> sharedFolderNames(const std::shared_ptr<workspace::PeerSession>& peer) {
    std::vector<std::string> names;
    if (auto viewer = peerFileViewer(peer).lock())
        for (const auto& root : viewer->sharedFolders.get()) names.push_back(root.name);
    return names;
}

}  // namespace

PairedMacFacts readPairedMacFacts(routes::OutgoingConnections& connections, const std::string& peerID) {
    PairedMacFacts facts;
    for (const auto& target : connections.targets()) {
        if (target.id != peerID) continue;
        facts.target = PairedMacFacts::Target{target.id, target.name, target.registered, target.canConnectUsingCloud};
        break;
    }
    if (!facts.target) return facts;
    if (auto link = connections.link(peerID); link && link->model) {
        // A link's model is an own device too: its cloud and push exchanges run beside its phase.
        auto& model = links::ownDevice(*link->model);
        // The peer's terminal as the workspace reads it.
        const auto peer = links::WorkspaceLink::of(link->model);
        facts.link = PairedMacFacts::Link{model.linkPhase().get(),
                                          model.cloudExchange().busy().get(),
                                          model.pushExchange().busy().get(),
                                          model.exchangeError(),
                                          model.peerDisplayName().get(),
                                          peer->terminals().remoteTerminalAllowed().get(),
                                          peer->terminals().terminalChannelReady().get(),
                                          peer->isConnectedToPeer()};
        auto& live = *facts.link;
        live.progress = model.connectionProgress();
        live.rejected = model.connectionRejectionReason().has_value();
        const auto& routeStatus = model.registeredConnectionRoute() == settings::ConnectionRoute::apns
                                      ? model.pushExchange().status().get()
                                      : model.cloudExchange().status().get();
        live.statusText = routeStatus ? *routeStatus : model.statusTitle();
        for (const auto& tab : peer->terminals().remoteTerminalTabs().get())
            live.terminalTabs.push_back({std::to_string(tab.number), tab.title});
        using Kind = workspace::MacPeerToolTab::Kind;
        live.screenAvailable = workspace::TerminalWorkspace::toolAvailable(Kind::screen, *peer, nullptr);
        live.filesAvailable = workspace::TerminalWorkspace::toolAvailable(Kind::files, *peer, nullptr);
        live.browserAvailable = workspace::TerminalWorkspace::toolAvailable(Kind::browser, *peer, nullptr);
        live.sharedFolders = sharedFolderNames(peer);
    }
    facts.starting = connections.hasScheduledStart(peerID);
    facts.startingRoute = connections.scheduledStart(peerID);
    facts.connectable = connections.isConnectable(peerID);
    facts.canStartPersonalPairing = connections.canStartPersonalPairing();
    if (const auto own = links::ownDevice(connections.setup())) {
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

std::string joinedGuestName(const guest::OutgoingGuest& joined) {
    const auto name = joined.model ? joined.model->peerDisplayName.get() : std::nullopt;
    return name ? *name : localizedFormat("guest.number", {std::to_string(joined.number)});
}

PairedMacFacts guestPageFacts(const guest::OutgoingGuest& joined, const workspace::TerminalWorkspace& workspace) {
    PairedMacFacts facts;
    if (!joined.model) return facts;
    const auto terminal = joined.model->connection.terminalSession.get();
    if (!terminal) return facts;
    const std::string name = joinedGuestName(joined);
    facts.target = PairedMacFacts::Target{joined.id.string(), name, true, false};
    // The host's terminal as the workspace reads it.
    const auto peer = links::WorkspaceLink::of(terminal);
    facts.link = PairedMacFacts::Link{session::Phase::connected,
                                      false,
                                      false,
                                      std::nullopt,
                                      name,
                                      peer->terminals().remoteTerminalAllowed().get(),
                                      peer->terminals().terminalChannelReady().get(),
                                      peer->isConnectedToPeer()};
    auto& live = facts.link.value();
    for (const auto& tab : peer->terminals().remoteTerminalTabs().get())
        live.terminalTabs.push_back({std::to_string(tab.number), tab.title});
    using Kind = workspace::MacPeerToolTab::Kind;
    const auto* model = joined.model.get();
    live.screenAvailable = workspace::TerminalWorkspace::toolAvailable(Kind::screen, *peer, model);
    live.filesAvailable = workspace::TerminalWorkspace::toolAvailable(Kind::files, *peer, model);
    live.browserAvailable = workspace::TerminalWorkspace::toolAvailable(Kind::browser, *peer, model);
    live.sharedFolders = sharedFolderNames(peer);
    facts.terminalRoom = workspace.hasShellCapacity() || workspace.family()->group(peer.get());
    return facts;
}

PairedMacRouteActions pairedMacRouteActions(std::weak_ptr<routes::OutgoingConnections> connections,
                                            const std::string& peerID) {
    PairedMacRouteActions actions;
    actions.disconnect = [connections, peerID] { spawn(routes::OutgoingConnections::disconnect(connections, peerID)); };
    actions.connectOverRoute = [connections, peerID](bool overCloud) {
        auto outgoing = connections.lock();
        if (!outgoing || !outgoing->setup()) return;
        auto& own = links::ownDevice(*outgoing->setup());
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

dashboard::PeerToolFacts peerToolFacts(const PairedMacFacts& facts) {
    dashboard::PeerToolFacts tools;
    if (!facts.link) return tools;
    const auto& link = *facts.link;
    tools.remoteTerminalAllowed = link.remoteTerminalAllowed;
    tools.screenAvailable = link.screenAvailable;
    tools.filesOff = !link.filesAvailable;
    tools.sharedFolders = link.sharedFolders;
    tools.browserAllowed = link.browserAvailable;
    // The window's room already counts a peer whose tabs are open.
    tools.hasShellCapacity = facts.terminalRoom;
    tools.connectedToPeer = link.connectedToPeer;
    tools.terminalChannelReady = link.terminalChannelReady;
    return tools;
}

bool canRetryNow(const PairedMacFacts& facts) {
    if (!facts.link) return false;
    const auto& link = *facts.link;
    return dashboard::canRetryNow({true, link.error.has_value(), facts.starting,
                                   link.phase == session::Phase::idle || link.phase == session::Phase::ended,
                                   link.cloudBusy, link.pushBusy});
}

PairedMacProgress pairedMacProgress(const PairedMacFacts& facts) {
    if (facts.link && facts.link->error && !facts.starting) return PairedMacProgress::error;
    if ((!facts.link || !facts.link->progress) && !facts.startingRoute) return PairedMacProgress::spinner;
    return PairedMacProgress::diagram;
}

bool offersNATDiagnosis(const PairedMacFacts& facts) {
    return pairedMacProgress(facts) == PairedMacProgress::error && !facts.link->rejected && facts.connectable;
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
    return ui::hasIconForSymbol(symbol) ? ui::iconForSymbol(symbol) : "dialog-error-symbolic";
}

Gtk::Button* labelledButton(const std::string& key, const std::string& symbol, const std::string& identifier) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    row->set_halign(Gtk::Align::CENTER);
    if (!symbol.empty()) row->append(*Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(symbolIcon(symbol))));
    row->append(*Gtk::make_managed<Gtk::Label>(localized(key)));
    button->set_child(*row);
    // A button with a child of its own has no accessible name until it is given one.
    ui::identify(*button, identifier, localized(key));
    return button;
}

Gtk::Box* agentControls(const AgentPeer& agent, std::shared_ptr<agent::MCPSettings> settings,
                        std::shared_ptr<UserDefaults> preferences) {
    if (settings) {
        // What the device may show here, then its received-file check, below the agent block.
        std::vector<Gtk::Widget*> blocks;
        if (preferences) {
            blocks.push_back(
                Gtk::make_managed<files::views::PeerPresentationPreferences>(preferences, agent.registration));
            blocks.push_back(
                Gtk::make_managed<files::views::GatekeeperCheckToggle>(std::move(preferences), agent.registration, false));
        }
        return Gtk::make_managed<agent::views::MCPDeviceControls>(
            agent::MCPPeer{agent.id, agent.registration, agent.name}, std::move(settings), std::move(blocks));
    }
    // No application settings (a page shown on its own): the device's name alone.
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    box->set_name("mcp.device.controls");
    auto* label = Gtk::make_managed<Gtk::Label>(agent.name);
    label->set_xalign(0);
    box->append(*label);
    return box;
}
}  // namespace

PairedMacPage::PairedMacPage(const PairedMacFacts& facts, std::optional<AgentPeer> agent, Actions actions,
                             std::shared_ptr<agent::MCPSettings> agentSettings,
                             std::shared_ptr<UserDefaults> devicePreferences)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12), form_(pairedMacForm(facts)), actions_(std::move(actions)) {
    set_name("mac.device.page");
    set_halign(Gtk::Align::FILL);
    set_valign(Gtk::Align::START);
    set_margin(24);
    if (form_ == PairedMacForm::summary) buildSummary(facts);
    if (form_ == PairedMacForm::live) buildLive(facts);
    if (form_ != PairedMacForm::none && agent) append(*agentControls(*agent, std::move(agentSettings), std::move(devicePreferences)));
    if (connected_ && actions_.statusSections)
        if (auto* sections = actions_.statusSections()) {
            sections->set_name("peer.status.sections");
            append(*sections);
        }
}

namespace {
Gtk::Box* pageHeader(const std::string& name, const std::string& statusKey, bool live);
}  // namespace

// The computer while no connection to it is live or starting: its name and state over the connect or pair
// button, the second route and the status line, all in one card.
void PairedMacPage::buildSummary(const PairedMacFacts& facts) {
    const auto summary = pairedMacSummary(facts);
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    card->set_name("mac.peer.summary");
    card->add_css_class("vexa-card");
    card->append(*pageHeader(summary.name, summary.statusKey, false));
    auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);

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
    actions->append(*primary);
    if (summary.secondKey) {
        auto* second = labelledButton(*summary.secondKey, "", "peer.connect.route");
        second->set_has_frame(false);
        const bool overCloud = summary.secondOverCloud;
        second->signal_clicked().connect([this, overCloud] {
            if (actions_.connectOverRoute) actions_.connectOverRoute(overCloud);
        });
        actions->append(*second);
    }
    if (summary.line == PairedMacSummary::Line::error) {
        // The symbol and the text both in the error colour; the text can be copied.
        auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        line->set_name("peer.status.line");
        line->add_css_class("vexa-callout");
        line->add_css_class("vexa-danger-text");
        auto* icon = Gtk::make_managed<Gtk::Image>();
        icon->set_from_icon_name(ui::iconForSymbol("exclamationmark.circle"));
        icon->set_valign(Gtk::Align::START);
        line->append(*icon);
        auto* text = Gtk::make_managed<Gtk::Label>(summary.lineText);
        text->set_selectable(true);
        text->set_wrap(true);
        text->set_xalign(0);
        text->add_css_class("vexa-callout");
        text->add_css_class("vexa-danger-text");
        line->append(*text);
        actions->append(*line);
    } else if (summary.line == PairedMacSummary::Line::noRoute) {
        auto* text = Gtk::make_managed<Gtk::Label>(localized(summary.lineText));
        text->set_name("peer.status.line");
        text->set_xalign(0);
        text->set_wrap(true);
        text->add_css_class("vexa-callout");
        text->add_css_class("vexa-secondary-text");
        actions->append(*text);
    }
    card->append(*actions);
    append(*card);
}

void PairedMacPage::buildLive(const PairedMacFacts& facts) {
    if (facts.link && facts.link->phase == session::Phase::connected && !facts.starting) buildTools(facts);
    else buildConnecting(facts);
}

namespace {

// The page's head: the glyph, the name and the status line, beside or above the actions.
Gtk::Box* pageHeader(const std::string& name, const std::string& statusKey, bool live) {
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
    header->set_name("peer.card");
    // In the accent colours over a live connection, muted otherwise.
    header->append(*Gtk::make_managed<ui::ConnectionGlyph>(
        "desktopcomputer", 54, live ? ui::ConnectionGlyph::Tone::success : ui::ConnectionGlyph::Tone::neutral));
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
    auto* title = Gtk::make_managed<Gtk::Label>(name);
    title->set_name("peer.name");
    title->set_xalign(0);
    title->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    title->add_css_class("title-2");
    texts->append(*title);
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* dot = Gtk::make_managed<Gtk::Label>("\u25CF");
    dot->set_name("peer.phase.dot");
    dot->add_css_class(live ? "vexa-positive-text" : "vexa-secondary-text");
    gtk_accessible_update_state(GTK_ACCESSIBLE(dot->gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
    line->append(*dot);
    auto* status = Gtk::make_managed<Gtk::Label>(localized(statusKey));
    status->set_name("peer.phase");
    status->set_xalign(0);
    status->add_css_class("vexa-secondary-text");
    line->append(*status);
    texts->append(*line);
    header->append(*texts);
    return header;
}

std::string tileIcon(const std::string& symbol) {
    if (symbol == "terminal") return "utilities-terminal-symbolic";
    if (symbol == "display") return "video-display-symbolic";
    if (symbol == "folder") return "folder-symbolic";
    if (symbol == "globe") return "web-browser-symbolic";
    return "application-x-executable-symbolic";
}

}  // namespace

// The connection attempt: its state, what it is doing or why it failed, and the retry and close buttons.
void PairedMacPage::buildConnecting(const PairedMacFacts& facts) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    box->set_name("mac.registered.detail");
    box->add_css_class("vexa-card");
    const std::string name = facts.link && facts.link->peerName ? *facts.link->peerName : facts.target->name;
    box->append(*pageHeader(name, liveStatusKey(facts), false));

    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    const bool retryNow = canRetryNow(facts);
    if (retryNow) {
        auto* retry = labelledButton("connection.retry", "arrow.clockwise", "peer.retry");
        ui::stylePrimary(*retry, true);
        retry->set_sensitive(facts.connectable);
        retry->signal_clicked().connect([this] {
            if (actions_.connect) actions_.connect();
        });
        row->append(*retry);
    }
    auto* close = Gtk::make_managed<Gtk::Button>(localized("connection.close"));
    close->set_name("peer.close");
    ui::styleToolbar(*close);
    close->signal_clicked().connect([this] {
        if (actions_.disconnect) actions_.disconnect();
    });
    row->append(*close);
    box->append(*row);
    if (retryNow && !facts.connectable) {
        auto* reason = Gtk::make_managed<dashboard::views::MacDisabledReason>(localized("connection.route.none"), false,
                                                                              nullptr);
        reason->set_name("peer.route.none");
        box->append(*reason);
    }

    switch (pairedMacProgress(facts)) {
        case PairedMacProgress::error: {
            auto* error = Gtk::make_managed<Gtk::Label>(*facts.link->error);
            error->set_name("peer.connection.error");
            error->set_xalign(0);
            error->set_wrap(true);
            error->set_selectable(true);
            error->add_css_class("vexa-danger-text");
            box->append(*error);
            if (offersNATDiagnosis(facts) && actions_.natEnvironment) {
                auto* nat = Gtk::make_managed<diagnostics::views::NATDiagnosticButton>(false, actions_.natEnvironment);
                nat->set_halign(Gtk::Align::START);
                box->append(*nat);
            }
            break;
        }
        case PairedMacProgress::spinner: {
            auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
            line->set_name("peer.connection.spinner");
            auto* spinner = Gtk::make_managed<Gtk::Spinner>();
            spinner->start();
            line->append(*spinner);
            const std::string text = facts.link ? facts.link->statusText : localized("connection.state.connecting");
            auto* label = Gtk::make_managed<Gtk::Label>(text);
            label->add_css_class("vexa-secondary-text");
            line->append(*label);
            box->append(*line);
            break;
        }
        case PairedMacProgress::diagram: {
            const auto progress =
                facts.link && facts.link->progress
                    ? *facts.link->progress
                    : session::ConnectionProgress{session::OutgoingSignalingMethod::local(*facts.startingRoute), false,
                                                  std::nullopt, session::ConnectionProgress::Stage::discovering};
            auto* diagram = Gtk::make_managed<dashboard::views::ConnectionProgressDiagram>(progress, name);
            diagram->set_name("peer.connection.progress");
            // At most 620 wide, never wider than the page: a size request would push the window wider.
            box->append(*Gtk::make_managed<ui::WidthClamp>(*diagram, 620));
            break;
        }
    }
    append(*box);
}

// The connected peer: its tools as tiles, the disconnect button and a hint when no tile can help.
void PairedMacPage::buildTools(const PairedMacFacts& facts) {
    connected_ = true;
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 20);
    box->set_name("mac.peer.tools");
    const std::string name = facts.link->peerName ? *facts.link->peerName : facts.target->name;
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    card->add_css_class("vexa-card");
    card->append(*pageHeader(name, "connection.active", true));
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->set_valign(Gtk::Align::CENTER);
    if (actions_.details) {
        auto* details =
            Gtk::make_managed<ui::ConnectionDetailsButton>(localized("connection.details.title"), actions_.details);
        ui::identify(*details, "peer.details", localized("connection.details.title"));
        ui::styleToolbar(*details);
        row->append(*details);
    }
    auto* disconnect = Gtk::make_managed<Gtk::Button>(localized("connection.disconnect"));
    disconnect->set_name("peer.disconnect");
    ui::styleToolbar(*disconnect, true);
    disconnect->signal_clicked().connect([this] {
        if (actions_.disconnect) actions_.disconnect();
    });
    row->append(*disconnect);
    card->append(*row);
    box->append(*card);

    const auto tools = peerToolFacts(facts);
    auto* grid = Gtk::make_managed<Gtk::FlowBox>();
    grid->set_name("peer.tiles");
    grid->set_selection_mode(Gtk::SelectionMode::NONE);
    grid->set_column_spacing(12);
    grid->set_row_spacing(12);
    grid->set_homogeneous(true);
    grid->set_min_children_per_line(1);
    grid->set_max_children_per_line(4);
    for (const auto& tile : dashboard::peerTiles(tools)) {
        auto* button = Gtk::make_managed<Gtk::Button>();
        button->set_name(tile.accessibilityID);
        // Its texts are labels inside it, which GTK does not make the button's own name.
        ui::accessibleLabel(*button, localized(tile.titleKey));
        button->add_css_class("vexa-tile");
        button->set_size_request(170, -1);
        button->set_sensitive(tile.enabled);
        auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        auto* preview = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 5);
        preview->set_name("peer.tile.preview");
        preview->add_css_class("vexa-tile-preview");
        preview->set_size_request(-1, 150);
        if (tile.kind == dashboard::PeerTile::Kind::terminal) {
            terminalPreview_ = preview;
            updateTerminalTabs(facts.link->terminalTabs);
        } else if (Gtk::Widget* screen = tile.kind == dashboard::PeerTile::Kind::screen && actions_.screenPreview
                                             ? actions_.screenPreview()
                                             : nullptr) {
            screen->set_vexpand(true);
            preview->append(*screen);
            preview->set_overflow(Gtk::Overflow::HIDDEN);
        } else {
            auto* glyph = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(tileIcon(tile.symbol)));
            glyph->set_pixel_size(32);
            glyph->set_vexpand(true);
            glyph->add_css_class("vexa-tile-glyph");
            preview->append(*glyph);
        }
        content->append(*preview);
        content->append(*Gtk::make_managed<Gtk::Separator>());
        auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 9);
        footer->add_css_class("vexa-tile-footer");
        footer->set_margin_start(13);
        footer->set_margin_end(13);
        footer->set_margin_top(12);
        footer->set_margin_bottom(12);
        auto* symbol = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(tileIcon(tile.symbol)));
        ui::hideFromAccessibility(*symbol);
        footer->append(*symbol);
        auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
        auto* title = Gtk::make_managed<Gtk::Label>(localized(tile.titleKey));
        title->set_xalign(0);
        title->add_css_class("vexa-tile-title");
        auto* subtitle = Gtk::make_managed<Gtk::Label>(tile.subtitle);
        subtitle->set_xalign(0);
        subtitle->add_css_class("vexa-tile-subtitle");
        texts->append(*title);
        texts->append(*subtitle);
        footer->append(*texts);
        content->append(*footer);
        button->set_child(*content);
        const auto kind = tile.kind;
        button->signal_clicked().connect([this, kind] {
            using Kind = workspace::MacPeerToolTab::Kind;
            switch (kind) {
                case dashboard::PeerTile::Kind::terminal:
                    if (actions_.openTerminal) actions_.openTerminal();
                    break;
                case dashboard::PeerTile::Kind::screen:
                    if (actions_.showTool) actions_.showTool(Kind::screen);
                    break;
                case dashboard::PeerTile::Kind::files:
                    if (actions_.showTool) actions_.showTool(Kind::files);
                    break;
                case dashboard::PeerTile::Kind::browser:
                    if (actions_.showTool) actions_.showTool(Kind::browser);
                    break;
            }
        });
        grid->append(*button);
    }
    box->append(*grid);
    switch (dashboard::peerHint(tools)) {
        case dashboard::PeerHint::shellLimit: {
            auto* hint = Gtk::make_managed<Gtk::Label>(
                localizedFormat("terminal.tab.limit.hint", {std::to_string(workspace::kFamilyShellPlaces)}));
            hint->set_name("peer.terminal.limit");
            hint->set_xalign(0);
            hint->set_wrap(true);
            hint->add_css_class("vexa-secondary-text");
            box->append(*hint);
            break;
        }
        case dashboard::PeerHint::permissionPending: {
            auto* hint = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
            hint->set_name("peer.permission.pending");
            hint->append(*Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(ui::iconForSymbol("clock"))));
            auto* text = Gtk::make_managed<Gtk::Label>(localized("connection.mac.permission.pending"));
            text->set_xalign(0);
            hint->append(*text);
            hint->add_css_class("vexa-secondary-text");
            box->append(*hint);
            break;
        }
        case dashboard::PeerHint::none:
            break;
    }
    append(*box);
}

// The details page and status sections of a registered session, for its paired computer's page.
void addSessionStatus(PairedMacPage::Actions& actions, const std::shared_ptr<session::LinkStatus>& session,
                      std::string name) {
    std::weak_ptr<session::LinkStatus> weak = session;
    actions.details = [weak, name](std::function<void()> dismiss) -> std::unique_ptr<Gtk::Widget> {
        auto s = weak.lock();
        if (!s) return nullptr;
        return std::make_unique<dashboard::views::ConnectionDetailsView>(
            dashboard::views::ConnectionDetailsView::forRegisteredSession(*s, name,
                                                                          dashboard::ConnectionMetrics::forSession(*s)),
            std::move(dismiss));
    };
    actions.statusSections = [weak, name]() -> Gtk::Widget* {
        auto s = weak.lock();
        if (!s) return nullptr;
        return Gtk::make_managed<dashboard::views::ConnectionStatusSections>(
            dashboard::views::ConnectionStatusSections::forSession(*s, name, true, false));
    };
    actions.screenPreview = [weak]() -> Gtk::Widget* {
        auto s = weak.lock();
        auto feature = s ? links::screenViewer(*s) : nullptr;
        if (!feature) return nullptr;
        auto* preview = Gtk::make_managed<MacScreenPreview>();
        preview->followScreens(feature->registeredScreen);
        return preview;
    };
}

// The same of a joined guest connection.
void addGuestStatus(PairedMacPage::Actions& actions, const std::shared_ptr<guest::GuestConnectionModel>& model,
                    std::string name) {
    std::weak_ptr<guest::GuestConnectionModel> weak = model;
    actions.details = guestDetailsPage(weak, name);
    actions.statusSections = [weak, name]() -> Gtk::Widget* {
        auto m = weak.lock();
        if (!m) return nullptr;
        return Gtk::make_managed<dashboard::views::ConnectionStatusSections>(
            dashboard::views::ConnectionStatusSections::forGuestConnection(*m, name));
    };
    actions.screenPreview = [weak]() -> Gtk::Widget* {
        auto m = weak.lock();
        if (!m) return nullptr;
        auto* preview = Gtk::make_managed<MacScreenPreview>();
        preview->follow(m->screen()->media.receivedImage);
        return preview;
    };
}

ui::ConnectionDetailsButton::Builder guestDetailsPage(std::weak_ptr<guest::GuestConnectionModel> model,
                                                      std::optional<std::string> name) {
    return [model = std::move(model),
            name = std::move(name)](std::function<void()> dismiss) -> std::unique_ptr<Gtk::Widget> {
        auto m = model.lock();
        if (!m) return nullptr;
        return std::make_unique<dashboard::views::ConnectionDetailsView>(
            dashboard::views::ConnectionDetailsView::forGuestConnection(*m, name), std::move(dismiss));
    };
}

namespace {

// The host's primary terminal in a joined guest's tools; the pane goes with the widget.
class GuestTerminalPane : public Gtk::Box {
public:
    explicit GuestTerminalPane(const std::shared_ptr<session::SessionModel>& terminal)
        : Gtk::Box(Gtk::Orientation::VERTICAL, 0) {
        set_name("guest.tools.terminal");
        if (auto link = links::WorkspaceLink::of(terminal)) {
            pane_ =
                std::make_unique<workspace::views::RemoteTerminalPane>(link, link->terminals().primaryTerminal(), true);
            pane_->setSelected(true);
            GtkWidget* widget = pane_->widget();
            gtk_widget_set_hexpand(widget, TRUE);
            gtk_widget_set_vexpand(widget, TRUE);
            gtk_box_append(GTK_BOX(gobj()), widget);
        }
    }
    ~GuestTerminalPane() override {
        if (pane_ && gtk_widget_get_parent(pane_->widget()) == GTK_WIDGET(gobj()))
            gtk_box_remove(GTK_BOX(gobj()), pane_->widget());
    }

private:
    std::unique_ptr<workspace::views::RemoteTerminalPane> pane_;
};

}  // namespace

void addJoinedGuestParts(guest::views::GuestConnectionParts& parts, std::shared_ptr<UserDefaults> defaults) {
    parts.viewerPanes.makeScreen = [defaults](const std::shared_ptr<guest::GuestConnectionModel>& guest,
                                              std::function<void()> onReturn) -> Gtk::Widget* {
        screen::views::ScreenStreamView::Options options;
        options.onReturn = std::move(onReturn);
        options.openCaptureAccess = captureAccessOpener();
        return Gtk::make_managed<screen::views::ScreenStreamView>(screen::views::ScreenStreamModel::of(guest->screen()), defaults,
                                                                  std::move(options));
    };
    parts.viewerPanes.terminalOf = guestViewerTerminal;
    parts.viewerPanes.makeTerminal = [](const std::shared_ptr<session::SessionModel>& terminal) -> Gtk::Widget* {
        return Gtk::make_managed<GuestTerminalPane>(terminal);
    };
}

bool PairedMacPage::onlyTerminalTabsDiffer(const PairedMacFacts& shown, const PairedMacFacts& fresh) {
    auto connected = [](const PairedMacFacts& f) {
        return pairedMacForm(f) == PairedMacForm::live && f.link->phase == session::Phase::connected && !f.starting;
    };
    if (!connected(shown) || !connected(fresh)) return false;
    // Only the preview lists them; a first tab or the last one gone changes what the tile holds.
    if (shown.link->terminalTabs.empty() != fresh.link->terminalTabs.empty()) return false;
    auto same = fresh;
    same.link->terminalTabs = shown.link->terminalTabs;
    return same == shown;
}

void PairedMacPage::updateTerminalTabs(const std::vector<std::pair<std::string, std::string>>& tabs) {
    if (!terminalPreview_) return;
    while (auto* child = terminalPreview_->get_first_child()) terminalPreview_->remove(*child);
    if (tabs.empty()) {
        auto* glyph = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(tileIcon("terminal")));
        glyph->set_pixel_size(32);
        glyph->set_vexpand(true);
        terminalPreview_->append(*glyph);
        terminalPreview_->set_margin(0);
        return;
    }
    for (const auto& line : dashboard::terminalPreviewLines(tabs)) {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        auto* chevron = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(ui::iconForSymbol("chevron.right")));
        chevron->set_pixel_size(11);
        row->append(*chevron);
        auto* label = Gtk::make_managed<Gtk::Label>(line);
        label->set_xalign(0);
        label->set_ellipsize(Pango::EllipsizeMode::END);
        row->append(*label);
        terminalPreview_->append(*row);
    }
    terminalPreview_->set_margin(14);
}

MacScreenPreview::MacScreenPreview(std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      throttle_(std::move(clock), std::chrono::milliseconds(500), [this](const Picture& p) { show(p); }) {
    set_name("peer.screen.preview");
    glyph_.set_from_icon_name("video-display-symbolic");
    glyph_.set_pixel_size(32);
    glyph_.set_vexpand(true);
    picture_.set_content_fit(Gtk::ContentFit::COVER);
    picture_.set_can_shrink(true);
    picture_.set_hexpand(true);
    picture_.set_vexpand(true);
    picture_.set_visible(false);
    append(glyph_);
    append(picture_);
    gtk_accessible_update_state(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}

void MacScreenPreview::follow(Published<Picture>& pictures) {
    pictures_ = pictures.observeInitial([this](const Picture& p) { throttle_.offer(p); });
}

void MacScreenPreview::followScreens(Published<std::shared_ptr<screen::RegisteredScreen>>& screens) {
    screens_ = screens.observeInitial([this](const std::shared_ptr<screen::RegisteredScreen>& screen) {
        if (auto session = screen ? screen->session() : nullptr) {
            follow(session->media.receivedImage);
            return;
        }
        pictures_ = {};
        throttle_.offer(nullptr);
    });
}

void MacScreenPreview::show(const Picture& picture) {
    auto texture = screen::views::pictureTexture(picture);
    picture_.set_paintable(texture);
    picture_.set_visible(bool(texture));
    glyph_.set_visible(!texture);
}

}  // namespace vexa::app::views
