/*
 * Moves one window between its home, settings and terminal pages and picks the detail shown, by
 * setting the published values of a shared `MacWorkspaceNavigation`. User actions and menu
 * commands set them directly, while `watch` corrects them afterwards when a list entry or route
 * they depend on goes away. `deviceList` links the two: opening a device from a list records that
 * list, and `watch` returns there if the device disappears. The workspace is held weakly, so each
 * use locks it and handles its absence.
 */
#include "workspace/navigation.h"

#include <algorithm>

#include "base/error.h"

namespace vexa::workspace {

using Kind = MacDestination::Kind;
using guest::GuestExchangeMethod;

// Compares the payload that belongs to the kind and ignores the other fields, so two values of the
// same kind never differ by a leftover. A new kind with a payload needs its own case, or `default`
// would treat all its values as equal.
bool MacDestination::operator==(const MacDestination& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::permissionDevice:
        case Kind::incomingPush:
        case Kind::device:
            return text == o.text;
        case Kind::guestInvitation:
            return method == o.method;
        case Kind::guest:
            return guestID == o.guestID;
        default:
            return true;
    }
}

std::string receivedGuestDeviceID(std::int64_t entry) { return "guest-in-" + std::to_string(entry); }

void MacWorkspaceNavigation::openPreferences(ui::SettingsSection section) {
    // Skipped when settings already show, or closing them would lead back to settings instead of
    // the page they were opened from. It must run before `page` is set below.
    if (page.get() != MacWorkspacePage::settings) beforePreferences = page.get();
    preferences.set(section);
    page.set(MacWorkspacePage::settings);
}

MacWindowNavigation::MacWindowNavigation(std::shared_ptr<MacWorkspaceNavigation> navigation,
                                         std::weak_ptr<TerminalWorkspace> workspace)
    : navigation_(std::move(navigation)), workspace_(std::move(workspace)) {}

bool MacWindowNavigation::workspaceHasTabs() const {
    auto w = workspace_.lock();
    return w && !w->tabs->empty();
}

// --- the window's own views ------------------------------------------------------------------------------

void MacWindowNavigation::openHome() { navigation_->page.set(MacWorkspacePage::home); }
// Passing the current section back reopens settings where they were last left.
void MacWindowNavigation::openSettings() { navigation_->openPreferences(navigation_->preferences.get()); }
void MacWindowNavigation::openConnectionSettings() { navigation_->openPreferences(ui::SettingsSection::connection); }

void MacWindowNavigation::openTab(const Uuid& id) {
    auto w = workspace_.lock();
    if (!w || !navigation_) return;
    w->selectTab(id);
    navigation_->page.set(MacWorkspacePage::terminal);
}

void MacWindowNavigation::newTab(const std::filesystem::path& home) {
    auto w = workspace_.lock();
    if (!w || !navigation_) return;
    w->openShell(home);
    // The terminal page shows even when there was no capacity for a shell.
    navigation_->page.set(MacWorkspacePage::terminal);
}

void MacWindowNavigation::openPermissions() {
    navigation_->destination.set(MacDestination::of(Kind::permissions));
    navigation_->page.set(MacWorkspacePage::home);
}

void MacWindowNavigation::sidebarSelect(const MacDestination& destination) {
    // Remembered for `watch`, which shows this list if the device leaves the targets. Other kinds
    // leave the remembered list alone.
    if (destination.kind == Kind::device) deviceList.set(MacDestination::of(Kind::pairedMacs));
    navigation_->destination.set(destination);
}

void MacWindowNavigation::macsListOpen(const MacDestination& destination) {
    deviceList.set(MacDestination::of(Kind::macConnections));
    navigation_->destination.set(destination);
}

void MacWindowNavigation::pairedMacsOpen(const std::string& peerID) {
    deviceList.set(MacDestination::of(Kind::pairedMacs));
    navigation_->destination.set(MacDestination::device(peerID));
}

void MacWindowNavigation::receiveTabOpen(const std::string& deviceID) {
    navigation_->destination.set(MacDestination::permissionDevice(deviceID));
}

void MacWindowNavigation::showReceivedGuest(std::int64_t entry) {
    navigation_->destination.set(MacDestination::permissionDevice(receivedGuestDeviceID(entry)));
}

void MacWindowNavigation::backRow(const MacDestination& target) { navigation_->destination.set(target); }
void MacWindowNavigation::showWorkspace() { navigation_->page.set(MacWorkspacePage::terminal); }
void MacWindowNavigation::closeGuestPage() { navigation_->destination.set(MacDestination::of(Kind::macConnections)); }
void MacWindowNavigation::registerSheet(const MacRegistrationSheet& sheet) { registration.set(sheet); }

void MacWindowNavigation::joinGuest(GuestExchangeMethod method,
                                    const std::function<guest::OutgoingGuest(GuestExchangeMethod)>& start) {
    try {
        // `start` runs before anything is set, so when it throws a `KeyedError` the destination
        // and any earlier joining session stay as they were. Other exceptions pass to the caller.
        auto session = start(method);
        navigation_->joiningGuest.set(session);
        navigation_->destination.set(MacDestination::of(Kind::connectGuest));
    } catch (const KeyedError& error) {
        guestError.set(error.localizedDescription());
    }
}

void MacWindowNavigation::openPermissionsForDevice(const std::string& deviceID,
                                                   const std::vector<std::string>& permissionDeviceIDs) {
    registration.set(std::nullopt);
    // An unlisted device opens the general permissions page, since `watch` would not correct the
    // destination until the list next changed.
    const bool listed =
        std::find(permissionDeviceIDs.begin(), permissionDeviceIDs.end(), deviceID) != permissionDeviceIDs.end();
    navigation_->destination.set(listed ? MacDestination::permissionDevice(deviceID)
                                        : MacDestination::of(Kind::permissions));
}

void MacWindowNavigation::cancelFingerprintConfirmation() { navigation_->commandPairing.set(std::nullopt); }

void MacWindowNavigation::joinedGuestConnected() {
    // A copy, so the session's id can still be read after the published value is cleared.
    auto joining = navigation_->joiningGuest.get();
    if (!joining) return;
    // The page stays: the guest's page waits on the home page for the person to go there.
    navigation_->joiningGuest.set(std::nullopt);
    navigation_->destination.set(MacDestination::guest(joining->id));
}

void MacWindowNavigation::joinedGuestEnded(bool guestRoute, bool pushRoute) {
    auto joining = navigation_->joiningGuest.get();
    if (!joining) return;
    // The ended session stays on show while its method could still be used: manual needs the guest
    // route alone, the others need the push route too. With the push route off, qr is cleared and
    // manual stays; with the guest route off, both are cleared.
    if (guestRoute && (joining->method == guest::methodName(GuestExchangeMethod::manual) || pushRoute)) return;
    navigation_->joiningGuest.set(std::nullopt);
}

void MacWindowNavigation::openTerminal(const std::shared_ptr<PeerSession>& session, const std::string& name) {
    auto w = workspace_.lock();
    if (!w) return;
    if (!w->openRemoteTab(session, name)) return;
    auto selected = w->selectedTab();
    // The page changes when the selected tab belongs to this very session; another peer's tab
    // staying selected leaves the page alone.
    if (selected && selected->isRemoteOf(session.get()) && navigation_)
        navigation_->page.set(MacWorkspacePage::terminal);
}

// --- reconciliation --------------------------------------------------------------------------------------

void MacWindowNavigation::watch(const MacWatchedValues& values) {
    if (!watched_) {
        watched_ = values;
        return;
    }
    // Copied before `watched_` is overwritten, since each rule below fires on a difference between
    // old and new. The rules run in order and re-read the destination, so a later one acts on what
    // an earlier one left.
    const MacWatchedValues before = *watched_;
    watched_ = values;
    auto& nav = *navigation_;
    // Being without tabs is not enough, they must just have gone: `newTab` may show an empty
    // terminal page, and that page stays.
    if (before.hasTabs != values.hasTabs && !values.hasTabs && nav.page.get() == MacWorkspacePage::terminal)
        nav.page.set(MacWorkspacePage::home);
    const auto& d = nav.destination.get();
    if (before.permissionDeviceIDs != values.permissionDeviceIDs && d.kind == Kind::permissionDevice &&
        std::find(values.permissionDeviceIDs.begin(), values.permissionDeviceIDs.end(), d.text) ==
            values.permissionDeviceIDs.end())
        nav.destination.set(MacDestination::of(Kind::permissions));
    if (before.targetIDs != values.targetIDs && nav.destination->kind == Kind::device &&
        std::find(values.targetIDs.begin(), values.targetIDs.end(), nav.destination->text) == values.targetIDs.end())
        nav.destination.set(deviceList.get());
    if (before.connectedGuestIDs != values.connectedGuestIDs && nav.destination->kind == Kind::guest &&
        std::find(values.connectedGuestIDs.begin(), values.connectedGuestIDs.end(), nav.destination->guestID) ==
            values.connectedGuestIDs.end())
        nav.destination.set(MacDestination::of(Kind::macConnections));
    // With the guest route off, pages of the inviting side go to permissions and those of the
    // joining side to the connections list.
    if (before.guestRoute != values.guestRoute && !values.guestRoute) {
        nav.joiningGuest.set(std::nullopt);
        const auto k = nav.destination->kind;
        if (k == Kind::guestInvitation || k == Kind::inviteGuest)
            nav.destination.set(MacDestination::of(Kind::permissions));
        else if (k == Kind::guest || k == Kind::connectGuest)
            nav.destination.set(MacDestination::of(Kind::macConnections));
    }
    // Runs after the guest rule, so when both routes go off together a qr invitation has already
    // become permissions and is not sent to the invite page.
    if (before.pushRoute != values.pushRoute && !values.pushRoute) {
        registration.set(std::nullopt);
        if (nav.destination->kind == Kind::guestInvitation && nav.destination->method != GuestExchangeMethod::manual)
            nav.destination.set(MacDestination::of(Kind::inviteGuest));
        // A manual session is kept, as in `joinedGuestEnded`, because it does not depend on the
        // push route.
        if (nav.joiningGuest.get() && nav.joiningGuest.get()->method != guest::methodName(GuestExchangeMethod::manual))
            nav.joiningGuest.set(std::nullopt);
        if (nav.destination->kind == Kind::incomingPush) nav.destination.set(MacDestination::of(Kind::permissions));
    }
}

// --- the application's menus and notifications -----------------------------------------------------------

void MacWindowNavigation::menuOpenHome(bool sheetAttached) {
    if (!sheetAttached) navigation_->page.set(MacWorkspacePage::home);
}

void MacWindowNavigation::menuOpenSettings(bool sheetAttached) {
    if (sheetAttached || navigation_->page.get() == MacWorkspacePage::settings) return;
    auto w = workspace_.lock();
    const bool terminalShown = navigation_->page.get() == MacWorkspacePage::terminal && w && w->selectedDisplay();
    navigation_->openPreferences(terminalShown ? ui::SettingsSection::terminal : ui::SettingsSection::connection);
}

void MacWindowNavigation::menuOpenTerminalWindow(bool sheetAttached, const std::filesystem::path& home) {
    if (sheetAttached) return;
    if (auto w = workspace_.lock()) {
        auto selected = w->selectedTab();
        // Three choices in order: keep a selected tab that is not a tool tab, else select the
        // first such tab, else open a shell. Without the first step the command could switch away
        // from the person's current terminal.
        const bool keeps = selected && !selected->toolTab();
        if (!keeps) {
            const auto& list = w->tabs.get();
            auto it =
                std::find_if(list.begin(), list.end(), [](const TerminalWorkspace::Tab& t) { return !t.toolTab(); });
            if (it != list.end()) w->selectTab(it->id());
            else w->openShell(home);
        }
    }
    navigation_->page.set(MacWorkspacePage::terminal);
}

void MacWindowNavigation::menuNewTab(const std::filesystem::path& home) {
    auto w = workspace_.lock();
    if (!w) return;
    if (w->hasNewTabDestinations()) {
        w->showingNewTabDestinations.set(true);
        return;
    }
    // Unlike `newTab`, a full workspace leaves the page as it is.
    if (!w->hasShellCapacity()) return;
    w->openShell(home);
    navigation_->page.set(MacWorkspacePage::terminal);
}

void MacWindowNavigation::tabLanded() { navigation_->page.set(MacWorkspacePage::terminal); }

void MacWindowNavigation::lastTabClosedByConfirmation() {
    if (!workspaceHasTabs() && navigation_->page.get() == MacWorkspacePage::terminal)
        navigation_->page.set(MacWorkspacePage::home);
}

bool MacWindowNavigation::closeCommand(bool sheetAttached) {
    if (sheetAttached) return false;
    auto& nav = *navigation_;
    switch (nav.page.get()) {
        case MacWorkspacePage::home:
            // True here lets the window close; on the other pages the command steps back or closes
            // a tab instead.
            return true;
        case MacWorkspacePage::settings: {
            auto back = nav.beforePreferences;
            // The remembered page can be out of date: opened from the terminal page, settings may
            // outlive the last tab, and going back would show an empty page.
            if (back == MacWorkspacePage::terminal && !workspaceHasTabs()) back = MacWorkspacePage::home;
            nav.page.set(back);
            return false;
        }
        case MacWorkspacePage::terminal: {
            auto w = workspace_.lock();
            if (w && w->selectedTabID.get()) w->closeTab(*w->selectedTabID.get());
            else nav.page.set(MacWorkspacePage::home);
            return false;
        }
    }
    return false;
}

void MacWindowNavigation::presentPairing(const Uuid& generation) { navigation_->commandPairing.set(generation); }

void MacWindowNavigation::presentGuestInvitation(GuestExchangeMethod method) {
    navigation_->destination.set(MacDestination::guestInvitation(method));
    navigation_->page.set(MacWorkspacePage::home);
}

// Sets the session without moving the destination or page, unlike `joinGuest`, which also opens
// the connect page.
void MacWindowNavigation::presentJoiningGuest(const guest::OutgoingGuest& session) {
    navigation_->joiningGuest.set(session);
}

void MacWindowNavigation::openConnectionNotification(const MacDestination& destination) {
    navigation_->destination.set(destination);
    navigation_->page.set(MacWorkspacePage::home);
}

}  // namespace vexa::workspace
