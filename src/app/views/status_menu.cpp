#include "app/views/status_menu.h"

#include "app/app_delegate.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "guest/bundle_identity.h"
#include "guest/guest_connection_model.h"
#include "routes/outgoing_connections.h"
#include "session/session_model.h"
#include "settings/settings_keys.h"

namespace vexa::app::views {

using platform::statusitem::MenuEntry;

namespace {

// Actions the menu runs itself; any "app." action goes to the application.
constexpr const char* kDisconnectAction = "status.disconnect";
constexpr const char* kDisconnectAllAction = "status.disconnect-all";
constexpr const char* kScreenLockAction = "status.screen-lock";
constexpr const char* kClosedLidAction = "status.closed-lid";

constexpr const char* kComputerSymbol = "computer";

MenuEntry entry(std::string key, const std::string& titleKey, std::string action = {}) {
    MenuEntry e;
    e.key = std::move(key);
    e.label = localized(titleKey);
    e.action = std::move(action);
    return e;
}

MenuEntry separator(std::string key) {
    MenuEntry e = MenuEntry::separator();
    e.key = std::move(key);
    return e;
}

std::string sectionKey(const std::string& rest) { return std::string(kStatusConnectionsKey) + "/" + rest; }

MenuEntry connectionEntry(const StatusConnection& connection) {
    const std::string source = sourceText(connection.id);
    MenuEntry e;
    e.key = sectionKey(source);
    e.label = connection.title();
    e.iconName = connection.symbol;
    MenuEntry end = entry(sectionKey(source + "/disconnect"), "menu.status.disconnect.device", kDisconnectAction);
    end.target = source;
    e.children.push_back(std::move(end));
    return e;
}

std::vector<MenuEntry> connectionSection(const std::vector<StatusConnection>& connections) {
    std::vector<MenuEntry> section;
    if (connections.empty()) {
        MenuEntry none = entry(sectionKey("none"), "menu.status.none");
        none.enabled = false;
        section.push_back(std::move(none));
    } else {
        // Incoming first, then outgoing, each in the order of the list, under a header of its own.
        for (const bool incoming : {true, false}) {
            bool headed = false;
            for (const auto& connection : connections) {
                if (connection.incoming != incoming) continue;
                if (!headed) {
                    MenuEntry header =
                        entry(sectionKey(incoming ? "incoming" : "outgoing"),
                              incoming ? "connection.incoming.mac.badge" : "connection.outgoing.mac.badge");
                    header.enabled = false;
                    section.push_back(std::move(header));
                    headed = true;
                }
                section.push_back(connectionEntry(connection));
            }
        }
        section.push_back(entry(sectionKey("all"), "menu.status.disconnect.all", kDisconnectAllAction));
    }
    section.push_back(separator(sectionKey("separator")));
    return section;
}

// --- the delegate's connections ----------------------------------------------------------------------

std::string peerName(const session::SessionModel& model, const std::string& fallback) {
    if (const auto& name = model.peerDisplayName().get(); name && !name->empty()) return *name;
    return fallback;
}

// A peer known only by its key: the start of its fingerprint.
std::string fingerprintName(const std::string& fingerprint) { return fingerprint.substr(0, 8); }

bool connected(const std::shared_ptr<session::SessionModel>& model) {
    return model && model->phase.get() == session::SessionModel::Phase::connected;
}

bool connected(const std::shared_ptr<guest::GuestConnectionModel>& model) {
    return model && model->phase.get() == guest::GuestConnectionModel::Phase::connected;
}

class DelegateConnections final : public StatusConnections {
public:
    explicit DelegateConnections(std::weak_ptr<VEXAAppDelegate> delegate) : delegate_(std::move(delegate)) {}

    std::vector<StatusConnection> activeConnections() override {
        std::vector<StatusConnection> list;
        auto delegate = delegate_.lock();
        if (!delegate) return list;
        auto& registered = *delegate->connections().registered();
        auto addIncoming = [&list](const session::SessionModel& model) {
            // A concurrent session is made for its peer; this Mac's own model learns the peer's key.
            const auto fingerprint =
                model.incomingPeerFingerprint ? model.incomingPeerFingerprint : model.peerFingerprint().get();
            if (!fingerprint) return;
            list.push_back({StatusConnection::Registered{*fingerprint},
                            true,
                            peerName(model, fingerprintName(*fingerprint)),
                            kComputerSymbol,
                            {}});
        };
        if (auto setup = registered.setup()) {
            if (connected(setup)) addIncoming(*setup);
            for (const auto& session : setup->incomingRegisteredSessions().get())
                if (connected(session)) addIncoming(*session);
        }
        for (const auto& entry : delegate->guestReception()->connectedEntries()) {
            list.push_back({StatusConnection::ReceivedGuest{entry.id},
                            true,
                            localizedFormat("menu.status.guest", {std::to_string(entry.id)}),
                            kComputerSymbol,
                            {}});
        }
        for (const auto& link : registered.links.get()) {
            if (!connected(link.model)) continue;
            list.push_back({StatusConnection::Link{link.id},
                            false,
                            peerName(*link.model, link.fallbackName),
                            kComputerSymbol,
                            {}});
        }
        for (const auto& guest : delegate->connections().guests()->sessions.get()) {
            if (!connected(guest.model)) continue;
            list.push_back({StatusConnection::JoinedGuest{guest.id},
                            false,
                            localizedFormat("menu.status.guest", {std::to_string(guest.number)}),
                            kComputerSymbol,
                            {}});
        }
        return list;
    }

    void disconnect(const StatusConnection::Source& source) override { spawn(end(delegate_, source)); }

    void disconnectAll() override {
        std::vector<StatusConnection::Source> sources;
        for (const auto& connection : activeConnections()) sources.push_back(connection.id);
        spawn(endAll(delegate_, std::move(sources)));
    }

private:
    static Task<void> end(std::weak_ptr<VEXAAppDelegate> weak, StatusConnection::Source source) {
        auto delegate = weak.lock();
        if (!delegate) co_return;
        if (const auto* registered = std::get_if<StatusConnection::Registered>(&source)) {
            std::weak_ptr<session::SessionModel> setup = delegate->connections().registered()->setup();
            delegate.reset();
            Task<void> ending = session::SessionModel::endPeerSessions(setup, registered->fingerprint);
            co_await std::move(ending);
        } else if (const auto* link = std::get_if<StatusConnection::Link>(&source)) {
            std::weak_ptr<routes::OutgoingConnections> links = delegate->connections().registered();
            delegate.reset();
            Task<void> ending = routes::OutgoingConnections::disconnect(links, link->peerID);
            co_await std::move(ending);
        } else if (const auto* received = std::get_if<StatusConnection::ReceivedGuest>(&source)) {
            for (const auto& entry : delegate->guestReception()->entries())
                if (entry.id == received->number && entry.model)
                    entry.model->phase.set(guest::GuestConnectionModel::Phase::ended);
        } else if (const auto* joined = std::get_if<StatusConnection::JoinedGuest>(&source)) {
            for (const auto& guest : delegate->connections().guests()->sessions.get())
                if (guest.id == joined->id && guest.model)
                    guest.model->phase.set(guest::GuestConnectionModel::Phase::ended);
        }
    }

    // One after another, each ending finished before the next starts.
    static Task<void> endAll(std::weak_ptr<VEXAAppDelegate> weak, std::vector<StatusConnection::Source> sources) {
        for (const auto& source : sources) {
            Task<void> ending = end(weak, source);
            co_await std::move(ending);
        }
    }

    std::weak_ptr<VEXAAppDelegate> delegate_;
};

}  // namespace

std::string StatusConnection::usesSummary() const {
    std::string summary;
    for (const auto& use : uses) {
        if (use.empty()) continue;
        if (!summary.empty()) summary += ", ";
        summary += use;
    }
    return summary;
}

std::string StatusConnection::title() const {
    const std::string summary = usesSummary();
    return summary.empty() ? name : name + " \u2014 " + summary;
}

std::string sourceText(const StatusConnection::Source& source) {
    struct Text {
        std::string operator()(const StatusConnection::Registered& s) const { return "registered:" + s.fingerprint; }
        std::string operator()(const StatusConnection::Link& s) const { return "link:" + s.peerID; }
        std::string operator()(const StatusConnection::ReceivedGuest& s) const {
            return "received-guest:" + std::to_string(s.number);
        }
        std::string operator()(const StatusConnection::JoinedGuest& s) const { return "joined-guest:" + s.id.string(); }
    };
    return std::visit(Text{}, source);
}

std::optional<StatusConnection::Source> sourceFromText(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string kind = text.substr(0, colon);
    const std::string value = text.substr(colon + 1);
    if (value.empty()) return std::nullopt;
    if (kind == "registered") return StatusConnection::Registered{value};
    if (kind == "link") return StatusConnection::Link{value};
    if (kind == "joined-guest") {
        auto id = Uuid::parse(value);
        if (!id) return std::nullopt;
        return StatusConnection::JoinedGuest{*id};
    }
    if (kind == "received-guest") {
        if (value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return StatusConnection::ReceivedGuest{std::stoll(value)};
    }
    return std::nullopt;
}

std::shared_ptr<StatusConnections> delegateConnections(std::weak_ptr<VEXAAppDelegate> delegate) {
    return std::make_shared<DelegateConnections>(std::move(delegate));
}

std::vector<MenuEntry> statusMenuEntries(const std::vector<StatusConnection>& connections,
                                         const UserDefaults& preferences, bool hasLid) {
    namespace keys = settings::keys;
    const bool awake = keys::displayAwakeEnabled.get(preferences);
    const bool closedLid = keys::keepAwakeWithLidClosed.get(preferences);

    std::vector<MenuEntry> entries = connectionSection(connections);
    entries.push_back(entry("status.open.app", "menu.open.app", "app.home"));
    entries.push_back(entry("status.terminal.open", "terminal.open", "app.terminal"));
    entries.push_back(separator("status.separator.windows"));
    MenuEntry screenLock = entry("status.screen.lock.prevent", "screen.lock.prevent", kScreenLockAction);
    screenLock.toggle = MenuEntry::Toggle::checkmark;
    screenLock.checked = awake;
    entries.push_back(std::move(screenLock));
    if (hasLid) {
        // Shown off and disabled while the display is not kept awake at all.
        MenuEntry lid = entry("status.screen.lock.closed.lid", "screen.lock.closed.lid", kClosedLidAction);
        lid.toggle = MenuEntry::Toggle::checkmark;
        lid.checked = awake && closedLid;
        lid.enabled = awake;
        entries.push_back(std::move(lid));
    }
    entries.push_back(entry("status.settings", "menu.settings", "app.settings"));
    entries.push_back(separator("status.separator.quit"));
    MenuEntry quit = entry("status.quit", "menu.quit.app", "app.quit");
    quit.label = localizedFormat("menu.quit.app", {guest::appDisplayName()});
    entries.push_back(std::move(quit));
    return entries;
}

StatusMenu::StatusMenu(GDBusConnection* connection, GActionGroup* actions,
                       std::shared_ptr<StatusConnections> connections, std::shared_ptr<UserDefaults> preferences,
                       bool hasLid)
    : actions_(actions ? G_ACTION_GROUP(g_object_ref(actions)) : nullptr),
      connections_(std::move(connections)),
      preferences_(std::move(preferences)),
      hasLid_(hasLid),
      menu_(connection, *this) {
    show({});
}

StatusMenu::~StatusMenu() {
    if (actions_) g_object_unref(actions_);
}

void StatusMenu::show(const std::vector<StatusConnection>& connections) {
    shown_ = connections;
    menu_.setEntries(statusMenuEntries(shown_, *preferences_, hasLid_));
}

void StatusMenu::rebuild() { show(connections_ ? connections_->activeConnections() : std::vector<StatusConnection>{}); }

void StatusMenu::menuAboutToShow(int parent) {
    if (parent == 0) rebuild();
}

void StatusMenu::menuEntryClicked(const MenuEntry& clicked) {
    namespace keys = settings::keys;
    const std::string& action = clicked.action;
    if (action == kDisconnectAction) {
        if (auto source = sourceFromText(clicked.target); source && connections_) connections_->disconnect(*source);
    } else if (action == kDisconnectAllAction) {
        if (connections_) connections_->disconnectAll();
    } else if (action == kScreenLockAction) {
        settings::setDisplayAwakeEnabled(!keys::displayAwakeEnabled.get(*preferences_), *preferences_);
        show(shown_);
    } else if (action == kClosedLidAction) {
        if (!keys::displayAwakeEnabled.get(*preferences_)) return;
        settings::setKeepAwakeWithLidClosed(!keys::keepAwakeWithLidClosed.get(*preferences_), *preferences_);
        show(shown_);
    } else if (action.rfind("app.", 0) == 0 && actions_) {
        const std::string name = action.substr(4);
        if (g_action_group_has_action(actions_, name.c_str()))
            g_action_group_activate_action(actions_, name.c_str(), nullptr);
        else g_debug("status menu: the application has no action %s", name.c_str());
    }
}

}  // namespace vexa::app::views
