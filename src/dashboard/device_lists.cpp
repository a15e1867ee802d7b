#include "dashboard/device_lists.h"

#include <unicode/coll.h>
#include <unicode/unistr.h>
#include <unicode/usearch.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/strings.h"
#include "base/task.h"
#include "guest/guest_connection_model.h"
#include "guest/mac_guest_reception.h"
#include "protocol/text_rules.h"
#include "session/own_device.h"
#include "session/session_state.h"

namespace vexa::dashboard {

using workspace::MacDestination;

std::optional<MacRegistrationBlocker> registrationBlocker(bool pushRouteEnabled, bool acceptsNewExchange) {
    if (!pushRouteEnabled) return MacRegistrationBlocker::pushOff;
    if (!acceptsNewExchange) return MacRegistrationBlocker::busy;
    return std::nullopt;
}

std::string registrationBlockerKey(MacRegistrationBlocker blocker) {
    return blocker == MacRegistrationBlocker::pushOff ? "registration.blocked.push.off" : "registration.blocked.busy";
}

OutgoingDeviceState effectiveDeviceState(OutgoingDeviceState base, bool startScheduled, bool pushBusy) {
    if (base != OutgoingDeviceState::ready) return base;
    return startScheduled || pushBusy ? OutgoingDeviceState::working : OutgoingDeviceState::ready;
}

OutgoingDeviceState deviceState(const routes::OutgoingConnections& connections, const std::string& id, bool registered) {
    const auto link = connections.link(id);
    const session::OwnDevice* model = link ? routes::OutgoingConnections::deviceOf(*link) : nullptr;
    const auto base = routes::outgoingDeviceState(model, registered);
    return effectiveDeviceState(base, connections.hasScheduledStart(id),
                                model && model->pushExchange().busy().get());
}

StatePresentation presentation(OutgoingDeviceState state) {
    switch (state) {
        case OutgoingDeviceState::connected:
            return {"connection.state.connected", "accent", "accentFill", 1};
        case OutgoingDeviceState::working:
            return {"connection.state.connecting", "warning", "warning", 0.12};
        case OutgoingDeviceState::ready:
            return {"connection.state.disconnected", "muted", "control", 1};
        case OutgoingDeviceState::unregistered:
            return {"connection.state.unregistered", "muted", "control", 1};
    }
    return {"connection.state.disconnected", "muted", "control", 1};
}

std::vector<OutgoingDevice> orderOutgoingDevices(std::vector<OutgoingDevice> macs, std::vector<OutgoingDevice> guests) {
    macs.insert(macs.end(), std::make_move_iterator(guests.begin()), std::make_move_iterator(guests.end()));
    std::stable_sort(macs.begin(), macs.end(),
                     [](const OutgoingDevice& a, const OutgoingDevice& b) { return int(a.state) < int(b.state); });
    return macs;
}

OutgoingDevice joinedGuestRow(const Uuid& id, const std::string& method, const std::string& name) {
    OutgoingDevice row{MacDestination::guest(id), name, "doc.on.doc", OutgoingDeviceState::connected,
                       "manual.guest.connected"};
    if (method == "qr") {
        row.symbol = "qrcode";
        row.accessibilityID = "guest.connected";
    } else if (method == "code") {
        row.symbol = "ticket";
        row.accessibilityID = "guest.code.connected";
    }
    return row;
}

std::vector<OutgoingDevice> outgoingDevices(const routes::OutgoingConnections& connections,
                                            const guest::OutgoingGuests& guests) {
    std::vector<OutgoingDevice> macs, joined;
    for (const auto& entry : connections.deviceListEntries())
        macs.push_back({MacDestination::device(entry.id), entry.name, "laptopcomputer",
                        deviceState(connections, entry.id, entry.registered), "mac.connect.device"});
    for (const auto& session : guests.sessions.get()) {
        if (!session.model || session.model->phase.get() != guest::GuestConnectionModel::Phase::connected) continue;
        const auto& name = session.model->peerDisplayName.get();
        joined.push_back(joinedGuestRow(session.id, session.method,
                                        name ? *name : localizedFormat("guest.number", {std::to_string(session.number)})));
    }
    return orderOutgoingDevices(std::move(macs), std::move(joined));
}

std::optional<std::string> refreshBlockerKey(bool cloudRouteEnabled) {
    if (cloudRouteEnabled) return std::nullopt;
    return std::string("device.refresh.blocked.icloud.off");
}

std::vector<PairedPeer> pairedPeers(const std::vector<routes::OutgoingConnections::Target>& macs,
                                    const std::function<std::optional<Uuid>(const std::string& id)>& registration) {
    std::vector<PairedPeer> peers;
    if (!registration) return peers;
    for (const auto& mac : macs)
        if (auto id = registration(mac.id)) peers.push_back({mac.id, *id, mac.name});
    return peers;
}

bool searchMatches(const std::string& text, const std::string& query) {
    if (query.empty()) return true;
    if (text.empty()) return false;
    const auto pattern = icu::UnicodeString::fromUTF8(query);
    const auto target = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    // The POSIX locale (no language set) collates by code point, keeping case apart: the root rules do not.
    std::string locale = icu::Locale::getDefault().getName();
    if (locale.find("POSIX") != std::string::npos) locale.clear();
    UStringSearch* search = usearch_open(pattern.getBuffer(), pattern.length(), target.getBuffer(), target.length(),
                                         locale.c_str(), nullptr, &status);
    if (U_FAILURE(status) || !search) {
        if (search) usearch_close(search);
        return text.find(query) != std::string::npos;
    }
    // Primary strength: base letters only, so case and accents do not count.
    ucol_setStrength(usearch_getCollator(search), UCOL_PRIMARY);
    usearch_reset(search);
    const int32_t found = usearch_first(search, &status);
    usearch_close(search);
    return U_SUCCESS(status) && found != USEARCH_DONE;
}

std::vector<PairedPeer> shownPeers(const std::vector<PairedPeer>& peers, const std::string& search) {
    const auto query = protocol::trimWhitespaceAndNewlines(search);
    if (query.empty()) return peers;
    std::vector<PairedPeer> shown;
    for (const auto& peer : peers)
        if (searchMatches(peer.name, query) || searchMatches(peer.id, query)) shown.push_back(peer);
    return shown;
}

PairedListLayout pairedListLayout(double width) { return {width >= 490, width >= 560 ? 26 : 16}; }

DeviceListHeader deviceListHeader(int total, int matching, double width, const std::string& search) {
    DeviceListHeader header;
    const auto trimmed = protocol::trimWhitespaceAndNewlines(search);
    header.showsSearch = total > 0 || !search.empty();
    header.wide = width >= 540;
    header.searchWidth = std::min(0.3 * width, 190.0);
    header.countText = trimmed.empty()
                           ? (total == 1 ? localized("device.count.one")
                                         : localizedFormat("device.count", {std::to_string(total)}))
                           : localizedFormat("device.count.limit", {std::to_string(matching), std::to_string(total)});
    header.showsClear = !search.empty();
    return header;
}

std::string durationText(Duration elapsed) {
    const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::optional<BadgeLabel> badgeLabel(const std::vector<std::pair<std::string, std::string>>& devices) {
    if (devices.empty()) return std::nullopt;
    if (devices.size() == 1) return BadgeLabel{devices.front().first, devices.front().second};
    return BadgeLabel{localizedFormat("device.connected.count", {std::to_string(devices.size())}),
                      "rectangle.connected.to.line.below"};
}

std::optional<double> badgeScrollHeight(std::size_t devices) {
    if (devices < 2) return std::nullopt;
    return std::min(140.0 * double(devices), 372.0);
}

std::vector<BadgeDevice> badgeDevices(const std::shared_ptr<session::OwnDevice>& model,
                                      const guest::MacGuestReception& reception) {
    std::vector<BadgeDevice> devices;
    if (model) {
        std::vector<std::shared_ptr<session::LinkStatus>> sessions{model};
        for (auto& s : model->incomingSessions()) sessions.push_back(std::move(s));
        const session::OwnDevice& own = *model;
        const auto& roster = own.personalDirectory().devices().get();
        for (const auto& session : sessions) {
            if (!session || session->linkPhase().get() != session::Phase::connected) continue;
            // Not a guest terminal, a Mac's, connected in, not revoked and among the identity's paired keys.
            const auto fingerprint = session->authenticatedPeer();
            if (!fingerprint) continue;
            BadgeDevice device;
            device.id = *fingerprint;
            const auto listed = std::find_if(roster.begin(), roster.end(), [&](const auto& d) { return d.id == *fingerprint; });
            std::optional<std::string> personName;
            for (const auto& person : own.peopleState().terminalPeople.get()) {
                for (const auto& d : person.devices)
                    if (d.id == *fingerprint) {
                        personName = d.displayName();
                        break;
                    }
                if (personName) break;
            }
            if (const auto& name = session->peerDisplayName().get(); name && !name->empty()) device.name = *name;
            else if (listed != roster.end()) device.name = listed->name;
            else if (personName) device.name = *personName;
            else device.name = localizedFormat("device.generated.name", {fingerprint->substr(0, 8)});
            device.symbol = listed == roster.end() ? "display.2"
                            : listed->kind == directory::PersonalDeviceKind::phone ? "iphone"
                                                                                   : "laptopcomputer";
            device.session = session;
            device.connectedAt = session->connectedAt();
            devices.push_back(std::move(device));
        }
    }
    for (const auto& entry : reception.connectedEntries()) {
        if (!entry.model || !entry.model->isHost.get()) continue;
        BadgeDevice device;
        device.id = "guest-in-" + std::to_string(entry.id);
        const auto& name = entry.model->peerDisplayName.get();
        device.name = name ? *name : localizedFormat("guest.number", {std::to_string(entry.id)});
        device.symbol = "person";
        device.guest = entry.model;
        device.entry = entry.id;
        device.connectedAt = entry.model->connectedAt;
        devices.push_back(std::move(device));
    }
    return devices;
}

void disconnectBadgeDevice(const BadgeDevice& device, const std::shared_ptr<session::OwnDevice>& model,
                           guest::MacGuestReception& reception) {
    if (device.guest) {
        device.guest->stop();
        reception.remove(device.entry);
        return;
    }
    if (model) spawn(model->endSessionsWith(device.id));
}

std::vector<ConnectCard> connectCards(bool guestRoute, bool pushRoute, const std::vector<GuestSessionFacts>& sessions) {
    using Method = guest::GuestExchangeMethod;
    struct Row {
        Method method;
        bool needsPush;
        const char* symbol;
        const char* identifier;
        const char* countdown;
    };
    static constexpr Row rows[] = {
        {Method::qr, true, "qrcode", "offer.qr.create", "guest.remaining"},
        {Method::code, true, "ticket", "guest.code.join", "guest.code.remaining"},
        {Method::manual, false, "doc.on.doc", "offer.create", "offer.remaining"},
    };
    std::vector<ConnectCard> cards;
    if (!guestRoute) return cards;
    for (const auto& row : rows) {
        if (row.needsPush && !pushRoute) continue;
        ConnectCard card{row.method, row.symbol, row.identifier, row.countdown, false, std::nullopt, std::nullopt};
        const auto name = guest::methodName(row.method);
        for (const auto& session : sessions) {
            if (session.method != name || session.finished) continue;
            card.continues = true;
            card.expiresAt = session.expiresAt;
            card.existing = session.id;
            break;
        }
        cards.push_back(std::move(card));
    }
    return cards;
}

std::vector<PeerTile> peerTiles(const PeerToolFacts& facts) {
    using Kind = PeerTile::Kind;
    std::vector<PeerTile> tiles;
    if (facts.remoteTerminalAllowed) {
        const bool canOpen = facts.hasShellCapacity || facts.peerHasGroup;
        tiles.push_back({Kind::terminal, "terminal.title", localized("terminal.open.new.tab"), "terminal",
                         "peer.terminal.open", canOpen && facts.connectedToPeer && facts.terminalChannelReady});
    }
    if (facts.screenAvailable)
        tiles.push_back({Kind::screen, "screen.sharing.title", localized("terminal.open.new.tab"), "display",
                         "peer.screen.open", true});
    if (!facts.filesOff) {
        const std::string subtitle = facts.sharedFolders.size() >= 2 ? localized("files.folder.shared")
                                     : facts.sharedFolders.empty()    ? std::string()
                                                                      : facts.sharedFolders.front();
        tiles.push_back({Kind::files, "files.transfer.title", subtitle, "folder", "peer.files.open", true});
    }
    if (facts.browserAllowed)
        tiles.push_back({Kind::browser, "browser.title", localized("browser.via.connected.mac"), "globe",
                         "peer.browser.open", true});
    return tiles;
}

PeerHint peerHint(const PeerToolFacts& facts) {
    if (facts.remoteTerminalAllowed && !facts.hasShellCapacity && !facts.peerHasGroup) return PeerHint::shellLimit;
    if (!facts.remoteTerminalAllowed && !facts.screenAvailable && facts.filesOff && !facts.browserAllowed)
        return PeerHint::permissionPending;
    return PeerHint::none;
}

std::vector<std::string> terminalPreviewLines(std::vector<std::pair<std::string, std::string>> tabsByID) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < tabsByID.size() && i < 4; ++i)
        lines.push_back(tabsByID[i].first + "  " + tabsByID[i].second);
    return lines;
}

bool canRetryNow(const RetryFacts& facts) {
    return facts.hasRetry && facts.hasError && !facts.starting && facts.idleOrEnded && !facts.cloudBusy &&
           !facts.pushBusy;
}

}  // namespace vexa::dashboard
