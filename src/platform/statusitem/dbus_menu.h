#pragma once
// A menu exported over com.canonical.dbusmenu (protocol version 3) at `DBusMenu::objectPath`, for the
// tray host that shows a status item's menu. The owner hands it whole trees of entries; the exporter
// gives each entry an id that stays the same while its key does, so a host that holds an id across a
// rebuild still reaches the same entry. Main thread only.
#include <gio/gio.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa::platform::statusitem {

struct MenuEntry {
    enum class Kind { standard, separator };
    enum class Toggle { none, checkmark };

    Kind kind = Kind::standard;
    // Names the entry across rebuilds; entries without a key get a fresh id on every rebuild.
    std::string key;
    std::string label;
    bool enabled = true;
    Toggle toggle = Toggle::none;
    bool checked = false;
    std::string iconName;
    // What the owner runs when the entry is clicked (opaque here), and its argument.
    std::string action;
    std::string target;
    std::vector<MenuEntry> children;  // a submenu when not empty

    static MenuEntry separator() {
        MenuEntry entry;
        entry.kind = Kind::separator;
        return entry;
    }
    bool operator==(const MenuEntry&) const = default;
};

class DBusMenuObserver {
public:
    virtual ~DBusMenuObserver() = default;
    // The host is about to show the submenu of `parent` (0 is the root). The observer may hand the
    // menu a new tree here; the host is told to fetch the layout again when it changed.
    virtual void menuAboutToShow(int parent) = 0;
    // An entry was clicked; runs after the host's call has been answered.
    virtual void menuEntryClicked(const MenuEntry& entry) = 0;
};

class DBusMenu {
public:
    static constexpr const char* objectPath = "/MenuBar";
    static constexpr const char* interfaceName = "com.canonical.dbusmenu";

    // Exports the menu on `connection` (borrowed; kept referenced); throws std::runtime_error when the
    // object path is taken. The observer must outlive the menu.
    DBusMenu(GDBusConnection* connection, DBusMenuObserver& observer);
    ~DBusMenu();
    DBusMenu(const DBusMenu&) = delete;
    DBusMenu& operator=(const DBusMenu&) = delete;

    // Replaces the root's entries. An identical tree changes nothing; any other raises the layout
    // revision and emits LayoutUpdated.
    void setEntries(std::vector<MenuEntry> entries);
    const std::vector<MenuEntry>& entries() const { return entries_; }
    std::uint32_t revision() const { return revision_; }
    // The entry with that id, or none (0 is the root, which is no entry).
    const MenuEntry* entry(int id) const;
    // The id the exporter gave an entry with that key in the current tree, or none.
    std::optional<int> idForKey(const std::string& key) const;

private:
    struct Node {
        int id = 0;
        const MenuEntry* entry = nullptr;  // null for the root
        std::vector<int> children;
    };
    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer self);
    void handleCall(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
    void index();
    void indexEntries(std::vector<MenuEntry>& entries, Node& parent, std::map<std::string, int>& used);
    GVariant* layout(int id, int depth, const std::vector<std::string>& names) const;
    GVariant* properties(int id, const std::vector<std::string>& names) const;
    bool aboutToShow(int id);
    bool clicked(int id, const std::string& event);

    GDBusConnection* connection_;
    DBusMenuObserver& observer_;
    unsigned registration_ = 0;
    std::vector<MenuEntry> entries_;
    std::map<int, Node> nodes_;
    std::map<std::string, int> keyIDs_;
    int nextID_ = 1;
    std::uint32_t revision_ = 1;
    // Clicks are handed on at the next turn; they are dropped once the menu is gone.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vexa::platform::statusitem
