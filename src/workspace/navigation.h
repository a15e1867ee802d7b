#pragma once
// A main window's page and detail destination, with every transition its views, its watched lists and
// the application's menus make. The watched values come in as plain inputs, so views only bind.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "guest/outgoing_guests.h"
#include "ui/settings_section.h"
#include "workspace/terminal_workspace.h"

namespace vexa::workspace {

struct MacDestination {
    enum class Kind {
        permissions,
        permissionDevice,
        incomingPush,
        macConnections,
        pairedMacs,
        device,
        inviteGuest,
        guestInvitation,
        connectGuest,
        guest
    };
    Kind kind = Kind::permissions;
    std::string text;                                                    // permissionDevice, incomingPush, device
    guest::GuestExchangeMethod method = guest::GuestExchangeMethod::qr;  // guestInvitation
    Uuid guestID;                                                        // guest

    static MacDestination of(Kind kind) { return {kind, {}, {}, {}}; }
    static MacDestination permissionDevice(std::string id) { return {Kind::permissionDevice, std::move(id), {}, {}}; }
    static MacDestination incomingPush(std::string id) { return {Kind::incomingPush, std::move(id), {}, {}}; }
    static MacDestination device(std::string id) { return {Kind::device, std::move(id), {}, {}}; }
    static MacDestination guestInvitation(guest::GuestExchangeMethod m) { return {Kind::guestInvitation, {}, m, {}}; }
    static MacDestination guest(Uuid id) { return {Kind::guest, {}, {}, id}; }
    bool operator==(const MacDestination& o) const;
};

// The id a received guest's reception entry is listed under.
std::string receivedGuestDeviceID(std::int64_t entry);

enum class KeyRegistrationMethod { qr, code };
struct MacRegistrationSheet {
    enum class Kind { share, connect };
    Kind kind = Kind::share;
    std::optional<KeyRegistrationMethod> method;
    bool operator==(const MacRegistrationSheet&) const = default;
};

class MacWorkspaceNavigation {
public:
    Published<MacWorkspacePage> page{MacWorkspacePage::home};
    Published<std::optional<Uuid>> commandPairing;
    Published<std::optional<guest::OutgoingGuest>> joiningGuest;
    Published<ui::SettingsSection> preferences{ui::SettingsSection::connection};
    Published<MacDestination> destination{MacDestination::of(MacDestination::Kind::permissions)};
    MacWorkspacePage beforePreferences = MacWorkspacePage::home;

    void openPreferences(ui::SettingsSection section);
};

// What the root view watches; the reconciliation rules run when one of them changes.
struct MacWatchedValues {
    bool hasTabs = false;
    std::vector<std::string> permissionDeviceIDs;  // listed devices, then "guest-in-<n>" of connected guests
    std::vector<std::string> targetIDs;
    std::vector<Uuid> connectedGuestIDs;
    bool guestRoute = true;
    bool pushRoute = true;
    bool operator==(const MacWatchedValues&) const = default;
};

// One window's navigation with the root view's own state and every transition.
class MacWindowNavigation {
public:
    MacWindowNavigation(std::shared_ptr<MacWorkspaceNavigation> navigation, std::weak_ptr<TerminalWorkspace> workspace);

    const std::shared_ptr<MacWorkspaceNavigation>& navigation() const { return navigation_; }
    Published<MacDestination> deviceList{MacDestination::of(MacDestination::Kind::macConnections)};
    Published<std::optional<MacRegistrationSheet>> registration;
    Published<std::optional<std::string>> guestError;

    // --- the window's own views ---
    void openHome();
    void openSettings();
    void openConnectionSettings();
    void openTab(const Uuid& id);
    void newTab(const std::filesystem::path& home);
    void openPermissions();
    void sidebarSelect(const MacDestination& destination);
    void macsListOpen(const MacDestination& destination);
    void pairedMacsOpen(const std::string& peerID);
    void receiveTabOpen(const std::string& deviceID);
    void showReceivedGuest(std::int64_t entry);
    void backRow(const MacDestination& target);
    void showWorkspace();
    void closeGuestPage();
    void registerSheet(const MacRegistrationSheet& sheet);
    // `start` is the outgoing guests' start with the window's session model; its failure shows as
    // `guestError` and changes nothing else.
    void joinGuest(guest::GuestExchangeMethod method,
                   const std::function<guest::OutgoingGuest(guest::GuestExchangeMethod)>& start);
    void openPermissionsForDevice(const std::string& deviceID, const std::vector<std::string>& permissionDeviceIDs);
    void cancelFingerprintConfirmation();
    void joinedGuestConnected();
    void joinedGuestEnded(bool guestRoute, bool pushRoute);
    void openTerminal(const std::shared_ptr<PeerSession>& session, const std::string& name);

    // --- the root view's watched values: the first call only records them ---
    void watch(const MacWatchedValues& values);

    // --- the application's menus and notifications ---
    void menuOpenHome(bool sheetAttached);
    void menuOpenSettings(bool sheetAttached);
    void menuOpenTerminalWindow(bool sheetAttached, const std::filesystem::path& home);
    void menuNewTab(const std::filesystem::path& home);
    void tabLanded();
    void lastTabClosedByConfirmation();
    // True when the window is to close.
    bool closeCommand(bool sheetAttached);
    void presentPairing(const Uuid& generation);
    void presentGuestInvitation(guest::GuestExchangeMethod method);
    void presentJoiningGuest(const guest::OutgoingGuest& session);
    void openConnectionNotification(const MacDestination& destination);

private:
    bool workspaceHasTabs() const;

    std::shared_ptr<MacWorkspaceNavigation> navigation_;
    std::weak_ptr<TerminalWorkspace> workspace_;
    std::optional<MacWatchedValues> watched_;
};

}  // namespace vexa::workspace
