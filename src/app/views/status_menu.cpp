/*
 * Builds the tray menu as a list of MenuEntry values and reacts when one of them is clicked.
 * Connections come in through the StatusConnections interface, are turned into entries by
 * statusMenuEntries and reach the D-Bus menu by way of show(). A click comes back as the entry's
 * action text, with the connection it concerns encoded in the entry's target; sourceText and
 * sourceFromText are the two halves of that encoding and have to change together. The list last
 * shown is kept, so a flipped switch can redraw the menu without asking for the connections again.
 */
#include "app/views/status_menu.h"

#include "app/app_delegate.h"
#include "base/strings.h"
#include "base/task.h"
#include "guest/bundle_identity.h"
#include "settings/settings_keys.h"

namespace vexa::app::views {

using platform::statusitem::MenuEntry;

namespace {

// Actions the menu runs itself; any "app." action goes to the application.
constexpr const char* kDisconnectAction = "status.disconnect";
constexpr const char* kDisconnectAllAction = "status.disconnect-all";
constexpr const char* kScreenLockAction = "status.screen-lock";
constexpr const char* kClosedLidAction = "status.closed-lid";

// titleKey is a localization key, looked up here, and not display text. Without an action the
// entry's action stays empty, which matches no branch in menuEntryClicked.
MenuEntry entry(std::string key, const std::string& titleKey, std::string action = {}) {
    MenuEntry e;
    e.key = std::move(key);
    e.label = localized(titleKey);
    e.action = std::move(action);
    return e;
}

// The menu holds three separators; the key passed in tells them apart.
MenuEntry separator(std::string key) {
    MenuEntry e = MenuEntry::separator();
    e.key = std::move(key);
    return e;
}

// Puts an entry under the section's prefix: "all" becomes "status.connections/all".
std::string sectionKey(const std::string& rest) { return std::string(kStatusConnectionsKey) + "/" + rest; }

// The connection's own entry has no action; it is the parent of a single child that ends it. For a
// Link with peerID "BB" the parent's key is "status.connections/link:BB" and the child's is
// "status.connections/link:BB/disconnect".
MenuEntry connectionEntry(const StatusConnection& connection) {
    const std::string source = sourceText(connection.id);
    MenuEntry e;
    e.key = sectionKey(source);
    e.label = statusConnectionTitle(connection);
    e.iconName = statusConnectionIcon(connection.symbol);
    MenuEntry end = entry(sectionKey(source + "/disconnect"), "menu.status.disconnect.device", kDisconnectAction);
    // The disconnect children share one action, so the target is what tells menuEntryClicked which
    // connection to end.
    end.target = source;
    e.children.push_back(std::move(end));
    return e;
}

// The result is never empty. Without connections it is the disabled idle line and the separator;
// one connection in each direction gives six entries: header, connection, header, connection,
// disconnect all, separator.
std::vector<MenuEntry> connectionSection(const std::vector<StatusConnection>& connections) {
    std::vector<MenuEntry> section;
    if (connections.empty()) {
        MenuEntry none = entry(sectionKey("none"), "menu.status.none");
        none.enabled = false;
        section.push_back(std::move(none));
    } else {
        // Incoming first, then outgoing, each in the order of the list, under a header of its own.
        for (const bool incoming : {true, false}) {
            // The header is added at the first match, so a direction without connections gets
            // none.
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

class DelegateConnections final : public StatusConnections {
public:
    explicit DelegateConnections(std::weak_ptr<VEXAAppDelegate> delegate) : delegate_(std::move(delegate)) {}

    // The delegate is locked anew for each call. Once it is gone the list is empty, so the menu
    // falls back to its idle line, and the two disconnect calls do nothing.
    std::vector<StatusConnection> activeConnections() override {
        auto delegate = delegate_.lock();
        if (!delegate) return {};
        return delegate->connections().activeConnections(*delegate->guestReception());
    }

    void disconnect(const StatusConnection::Source& source) override {
        if (auto delegate = delegate_.lock())
            spawn(delegate->connections().disconnect(source, delegate->guestReception()));
    }

    void disconnectAll() override {
        if (auto delegate = delegate_.lock()) spawn(delegate->connections().disconnectAll(delegate->guestReception()));
    }

private:
    std::weak_ptr<VEXAAppDelegate> delegate_;
};

}  // namespace

// Without uses the dash is dropped too, so "Studio" stays "Studio".
std::string statusConnectionTitle(const StatusConnection& connection) {
    const std::string summary = connection.usesSummary();
    return summary.empty() ? connection.name : connection.name + " \u2014 " + summary;
}

// Symbols other than the two named here fall back to the computer icon, for example
// "laptopcomputer" and "display.2".
std::string statusConnectionIcon(const std::string& symbol) {
    if (symbol == "iphone") return "phone";
    if (symbol == "person") return "avatar-default";
    return "computer";
}

// Writes the kind, a colon and the value, as in "received-guest:42". std::visit needs an overload
// for each alternative, so a new kind of source does not compile until it has a text here;
// sourceFromText gives no such warning and has to be extended by hand.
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

// Splits at the first colon, so the value may contain more of them: "link:peer:x" gives the kind
// "link" and the value "peer:x".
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
        // Eighteen digits always fit in a long long, so std::stoll cannot throw for range. The
        // digit check refuses "-3" as well as "12x", which std::stoll alone would read as 12.
        if (value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return StatusConnection::ReceivedGuest{std::stoll(value)};
    }
    return std::nullopt;
}

std::shared_ptr<StatusConnections> delegateConnections(std::weak_ptr<VEXAAppDelegate> delegate) {
    return std::make_shared<DelegateConnections>(std::move(delegate));
}

// The connection section varies in length, so the fixed entries have no constant index. With no
// connections it takes two places, which puts the keep-awake switch at index 5 and the closed-lid
// one at 6.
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
        // The stored choice is masked, not changed: with awake false and closedLid true the entry
        // shows off, and its check mark returns once the display is kept awake again.
        lid.checked = awake && closedLid;
        lid.enabled = awake;
        entries.push_back(std::move(lid));
    }
    entries.push_back(entry("status.settings", "menu.settings", "app.settings"));
    entries.push_back(separator("status.separator.quit"));
    MenuEntry quit = entry("status.quit", "menu.quit.app", "app.quit");
    // This title takes the application's name as an argument, so the plain label set by entry() is
    // replaced.
    quit.label = localizedFormat("menu.quit.app", {guest::appDisplayName()});
    entries.push_back(std::move(quit));
    return entries;
}

// Takes a reference of its own on the action group, which the destructor gives back. preferences
// must not be null, since the first show() reads from it. menu_ is declared last, so the other
// members are ready before it receives *this as its observer.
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

// Keeps the list for later redraws. Callers may pass shown_ itself; assigning a vector to itself
// leaves it unchanged.
void StatusMenu::show(const std::vector<StatusConnection>& connections) {
    shown_ = connections;
    menu_.setEntries(statusMenuEntries(shown_, *preferences_, hasLid_));
}

void StatusMenu::rebuild() { show(connections_ ? connections_->activeConnections() : std::vector<StatusConnection>{}); }

// Id 0 is the root of the menu. Opening a submenu causes no rebuild, so the connection list is not
// replaced at that point.
void StatusMenu::menuAboutToShow(int parent) {
    if (parent == 0) rebuild();
}

void StatusMenu::menuEntryClicked(const MenuEntry& clicked) {
    namespace keys = settings::keys;
    const std::string& action = clicked.action;
    if (action == kDisconnectAction) {
        // A target that does not parse as a source is ignored.
        if (auto source = sourceFromText(clicked.target); source && connections_) connections_->disconnect(*source);
    } else if (action == kDisconnectAllAction) {
        if (connections_) connections_->disconnectAll();
    } else if (action == kScreenLockAction) {
        // The whole menu is redrawn after the flip because the closed-lid entry's check mark and
        // enablement depend on this switch too. The connections stay those of the last opening.
        settings::setDisplayAwakeEnabled(!keys::displayAwakeEnabled.get(*preferences_), *preferences_);
        show(shown_);
    } else if (action == kClosedLidAction) {
        // The entry is shown disabled in this state; this check keeps the stored choice unchanged
        // even if a click for it arrives.
        if (!keys::displayAwakeEnabled.get(*preferences_)) return;
        settings::setKeepAwakeWithLidClosed(!keys::keepAwakeWithLidClosed.get(*preferences_), *preferences_);
        show(shown_);
    } else if (action.rfind("app.", 0) == 0 && actions_) {
        // The action group knows its actions without the prefix: "app.home" is activated as
        // "home".
        const std::string name = action.substr(4);
        if (g_action_group_has_action(actions_, name.c_str()))
            g_action_group_activate_action(actions_, name.c_str(), nullptr);
        else g_debug("status menu: the application has no action %s", name.c_str());
    }
}

}  // namespace vexa::app::views
