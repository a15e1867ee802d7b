/*
 * Works out the values that rows of paired devices and guests show, and carries out the actions of
 * their menu. The functions down to receiveErrorLine compute from their arguments and localised
 * text alone, while receiveRowState, through receiveIncomingSession, reads the live session and
 * link objects. Its two connected flags and its stage are of the same types that receiveStatus and
 * receiveMenuEntries take, so a row can be read once and then described. Nothing is remembered
 * between calls, so a change in the models shows only after asking again. The last four functions
 * act on the host: two coroutines end connections, and two edit the people through DeviceTrust.
 */
#include "app/views/receive_rules.h"

#include <algorithm>
#include <map>

#include "app/links/session_links.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "dashboard/device_lists.h"
#include "protocol/text_rules.h"
#include "routes/outgoing_connections.h"
#include "screen/peer_screen_hosting.h"
#include "session/device_trust.h"
#include "session/own_device.h"
#include "session/session_state.h"

namespace vexa::app::views {

using Stage = session::ConnectionProgress::Stage;

ReceiveTableLayout receiveTableLayout(double width) {
    ReceiveTableLayout layout;
    // The step in padding makes the inner width drop as the page grows past 560: a width of 559
    // leaves 495, and 560 leaves 476. The inner width is therefore not a steady measure of the
    // page width.
    layout.sidePadding = width >= 560 ? 26 : 16;
    layout.innerWidth = width - 2 * (16 + layout.sidePadding);
    const double inner = layout.innerWidth;
    layout.columnCount = inner >= 616 ? 4 : inner >= 308 ? 2 : 1;
    layout.isWide = inner >= 772;
    // Each column threshold leaves at least 154 a column (308 / 2, 616 / 4, and 772 less the 156
    // set aside when wide, over 4), so the lower bound of 146 only acts on a single column. A page
    // of 900 has an inner width of 816 and columns of (816 - 156) / 4 = 165. The clamp limits the
    // column only; innerWidth itself can stay negative.
    layout.columnWidth = std::clamp((layout.isWide ? inner - 156 : inner) / layout.columnCount, 146.0, 196.0);
    return layout;
}

bool receiveDeviceMatches(const std::string& deviceName, const std::string& personName, const std::string& id,
                          const std::string& search) {
    const auto query = protocol::trimWhitespaceAndNewlines(search);
    return query.empty() || dashboard::searchMatches(deviceName, query) || dashboard::searchMatches(personName, query) ||
           dashboard::searchMatches(id, query);
}

std::string receivedGuestName(std::int64_t number, const std::optional<std::string>& peerName) {
    // Only a missing name falls back to the number; a name that is present is returned unchanged.
    if (peerName) return *peerName;
    return localizedFormat("guest.number", {std::to_string(number)});
}

bool receiveGuestMatches(const std::string& name, const std::string& search) {
    const auto query = protocol::trimWhitespaceAndNewlines(search);
    return query.empty() || dashboard::searchMatches(name, query);
}

std::set<std::string> duplicateNamedDevices(const std::vector<dashboard::PermissionDevice>& devices) {
    std::map<std::string, std::set<std::string>> idsByName;
    // Names are grouped by canonical form, so different encodings of one name fall together. The
    // ids go into a set, so a device listed twice under the same id counts once and is not its own
    // duplicate.
    for (const auto& device : devices) idsByName[canonicalForm(device.name)].insert(device.id());
    std::set<std::string> duplicates;
    for (const auto& [name, ids] : idsByName)
        if (ids.size() > 1) duplicates.insert(ids.begin(), ids.end());
    return duplicates;
}

std::string idPrefix(const std::string& id) {
    // Fingerprints are ASCII hexadecimal; the prefix never cuts a character of another id in two.
    std::size_t end = 0;
    // Counts characters while `end` counts bytes. For "é1234567x" the first round takes 0xC3 and
    // then its continuation byte 0xA9 (0xA9 & 0xC0 is 0x80), so eight characters end at byte 9 and
    // the result is "é1234567".
    for (int count = 0; end < id.size() && count < 8; ++count) {
        ++end;
        while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
    }
    return id.substr(0, end);
}

std::optional<std::string> receiveSubtitle(const std::string& personName, const std::string& deviceName,
                                           const std::string& id, bool duplicateName) {
    const auto prefix = idPrefix(id);
    // Built from this id's own prefix, so a match below means the name was derived from this very
    // device and already carries the prefix.
    const auto generated = localizedFormat("device.generated.name", {prefix});
    const bool deviceNameIsGenerated = canonicallyEqual(deviceName, generated);
    // Here the person's name adds nothing to the row, which leaves the prefix as the only possible
    // subtitle, and only for a shared device name that does not contain it already.
    if (canonicallyEqual(personName, deviceName) || canonicallyEqual(personName, generated)) {
        if (deviceNameIsGenerated) return std::nullopt;
        return duplicateName ? std::optional(prefix) : std::nullopt;
    }
    if (deviceNameIsGenerated) return personName;
    // A person with a distinct name gets the prefix whether or not the device name is shared;
    // duplicateName has no effect on this path.
    return personName + " · " + prefix;
}

// The order of the tests is the priority. The stage matters only when neither direction is
// connected, and then only whether there is one: gathering and connecting give the same status.
// The key is returned untranslated.
ReceiveStatus receiveStatus(bool failed, bool incomingConnected, bool outgoingConnected, std::optional<Stage> stage) {
    if (failed) return {ReceiveDot::failed, "connection.failed.status"};
    if (incomingConnected && outgoingConnected) return {ReceiveDot::connected, "connection.bidirectional"};
    if (incomingConnected) return {ReceiveDot::connected, "connection.incoming.mac.title"};
    if (outgoingConnected) return {ReceiveDot::connected, "connection.outgoing.mac.title"};
    if (!stage) return {ReceiveDot::idle, "connection.state.disconnected"};
    return {ReceiveDot::idle, "connection.state.connecting"};
}

std::optional<Stage> receiveSetUpStage(std::optional<settings::ConnectionRoute> route, session::Phase phase) {
    // An empty route differs from both values, so it also ends here.
    if (route != settings::ConnectionRoute::hotspot && route != settings::ConnectionRoute::lan) return std::nullopt;
    if (phase == session::Phase::preparingAnswer) return Stage::gathering;
    if (phase == session::Phase::connecting) return Stage::connecting;
    return std::nullopt;
}

std::vector<ReceiveMenuEntry> receiveMenuEntries(const notifications::TerminalPerson& person,
                                                 const notifications::TerminalPeople& people, bool incomingConnected,
                                                 bool outgoingConnected) {
    using Kind = ReceiveMenuEntry::Kind;
    std::vector<ReceiveMenuEntry> entries{{Kind::rename, localized("person.rename"), std::nullopt}};
    if (people.size() >= 2)
        for (const auto& other : people)
            if (other.id != person.id) entries.push_back({Kind::assign, other.displayName(), other.id});
    if (person.devices.size() >= 2) entries.push_back({Kind::separate, localized("person.move.separate"), std::nullopt});
    // The direction is named in the titles only when both details entries are present; a single
    // one gets the general title.
    const bool both = incomingConnected && outgoingConnected;
    if (incomingConnected)
        entries.push_back({Kind::incomingDetails, localized(both ? "connection.details.incoming" : "connection.info"),
                           std::nullopt});
    if (outgoingConnected)
        entries.push_back({Kind::outgoingDetails, localized(both ? "connection.details.outgoing" : "connection.info"),
                           std::nullopt});
    entries.push_back({Kind::divider, "", std::nullopt});
    if (incomingConnected || outgoingConnected)
        entries.push_back({Kind::forceDisconnect, localized("connection.force.disconnect"), std::nullopt});
    entries.push_back({Kind::unpair, localized("pairing.unpair"), std::nullopt});
    return entries;
}

std::optional<std::string> expandedAfterChange(const std::optional<std::string>& expanded,
                                               const std::vector<std::string>& pageIDs,
                                               const std::vector<std::string>& deviceIDs) {
    auto kept = expanded;
    // The stale row has to be dropped before the fallback below. With "b" expanded and only "a"
    // left, the reset is what lets "a" expand in the same call. A lone device also expands again
    // if nothing was expanded, so a collapsed one does not stay collapsed across this call.
    if (kept && std::find(pageIDs.begin(), pageIDs.end(), *kept) == pageIDs.end()) kept.reset();
    if (!kept && deviceIDs.size() == 1) kept = deviceIDs.front();
    return kept;
}

std::optional<ReceiveErrorLine> receiveErrorLine(const std::optional<std::string>& identityError,
                                                 const std::optional<std::string>& error) {
    if (identityError) return ReceiveErrorLine{*identityError, true};
    if (error) return ReceiveErrorLine{*error, false};
    return std::nullopt;
}

bool renamePerson(notifications::TerminalPeople& people, const Uuid& person, const std::string& text) {
    // Cleaning comes before the search, so a rejected text leaves the list untouched.
    const auto cleaned = notifications::TerminalPerson::cleanName(text);
    if (!cleaned) return false;
    for (auto& entry : people)
        if (entry.id == person) {
            entry.customName = *cleaned;
            return true;
        }
    return false;
}

std::shared_ptr<session::LinkStatus> receiveIncomingSession(const std::shared_ptr<session::OwnDevice>& own,
                                                            const std::string& id) {
    if (!own) return nullptr;
    // A session kept for this id wins over the own session. It may not be authenticated yet, which
    // is why receiveRowState compares the peer again before calling it connected.
    if (auto session = own->incomingSession(id)) return session;
    if (own->authenticatedPeer() == id) return own;
    return nullptr;
}

ReceiveRowState receiveRowState(const std::shared_ptr<session::OwnDevice>& own,
                                const std::shared_ptr<routes::OutgoingConnections>& outgoing,
                                const dashboard::PermissionDevice& device) {
    ReceiveRowState state;
    // Without the own device the row stays at its defaults, and the outgoing link is not looked at
    // either.
    if (!own) return state;
    const auto& id = device.id();
    const auto incoming = receiveIncomingSession(own, id);
    state.incomingConnected = incoming && incoming->authenticatedPeer() == id;
    if (outgoing)
        if (auto link = outgoing->link(id); link && link->model)
            state.outgoingConnected = links::linkStatus(*link->model).linkPhase().get() == session::Phase::connected;
    if (incoming) {
        // The route is filled for any incoming session, connected or not; the stage only for the
        // routes and phases receiveSetUpStage accepts.
        state.route = incoming->registeredConnectionRoute();
        state.stage = receiveSetUpStage(state.route, incoming->linkPhase().get());
    }
    // With no session for this device the own session is consulted, and what it reports may
    // concern another peer. The fingerprint and peer comparisons below keep that peer's failure
    // off this row.
    const session::LinkStatus& consulted = incoming ? *incoming : *own;
    if (!state.incomingConnected && consulted.registeredConnectionRoute() == settings::ConnectionRoute::apns &&
        consulted.exchangeError())
        if (const auto& exchange = consulted.incomingPushOffer(); exchange && exchange->peerFingerprint == id) {
            if (const auto* failed = std::get_if<signaling::IncomingPushExchange::Failed>(&exchange->answer))
                state.failure = failed->message;
            if (const auto* failed = std::get_if<signaling::IncomingPushExchange::PreparationFailed>(&exchange->answer))
                state.failure = failed->message;
        }
    // Runs after the push check, so a protocol issue replaces a push failure. It is not tied to
    // incomingConnected, so a connected row can carry a failure too.
    if (const auto& issue = consulted.incomingProtocolIssue().get(); issue && issue->peer == id)
        state.failure = issue->message;
    // incomingConnected implies a non-null `incoming`, so it can be dereferenced here. Hosting may
    // still be null: that counts as no error and no registered display, which gives the waiting
    // line if the device has a screenDisplayUUID. An error takes precedence over waiting.
    if (state.incomingConnected) {
        const auto hosting = links::screenHosting(*incoming);
        if (const auto error = hosting ? hosting->registeredScreenError().get() : std::nullopt) {
            state.screenLine = *error;
            state.screenLineIsError = true;
        } else if (device.device.screenDisplayUUID && !(hosting && hosting->registeredScreenDisplayID().get())) {
            state.screenLine = localized("screen.display.waiting");
        }
    }
    return state;
}

// The pointers and the id are taken by value because the coroutine can outlive its caller's
// variables. The two flags are those of the moment of the call and are not read again after the
// first wait.
Task<void> forceDisconnectDevice(std::weak_ptr<session::OwnDevice> own,
                                 std::weak_ptr<routes::OutgoingConnections> outgoing, std::string id, bool incoming,
                                 bool outgoingConnected) {
    if (incoming) {
        std::optional<Task<void>> ending;
        // `held` ends with this statement, so the coroutine does not keep the own device alive
        // while it waits. If the device is already gone, `ending` stays empty and the outgoing
        // part still runs.
        if (auto held = own.lock()) ending = held->endSessionsWith(id);  // it holds the session weakly
        if (ending) co_await std::move(*ending);
    }
    if (outgoingConnected) {
        Task<void> dropping = routes::OutgoingConnections::disconnect(outgoing, id);
        co_await std::move(dropping);
    }
}

Task<void> unpairAndDisconnect(std::weak_ptr<session::OwnDevice> own,
                               std::weak_ptr<routes::OutgoingConnections> outgoing, std::string id) {
    std::optional<Task<std::optional<std::string>>> removing;
    if (auto held = own.lock()) removing = held->unpair(id, true);  // it holds the session weakly
    if (removing) co_await std::move(*removing);
    // Reached even when the own device is gone, and without a flag for a live link, unlike in
    // forceDisconnectDevice.
    Task<void> dropping = routes::OutgoingConnections::disconnect(outgoing, id);
    co_await std::move(dropping);
}

void assignReceiveDevice(session::DeviceTrust& trust, const std::string& id, const std::optional<Uuid>& person) {
    // The lambda refers to this function's arguments, so it must run before the call returns. The
    // confirmed devices are read inside it, at the time of the update.
    trust.updateTerminalPeopleFromSettings([&](notifications::TerminalPeople& people) {
        notifications::moveDevice(people, id, person, trust.peopleState().confirmedOwnTerminalDevices);
    });
}

void renameReceivePerson(session::DeviceTrust& trust, const Uuid& person, const std::string& text) {
    trust.updateTerminalPeopleFromSettings(
        [&](notifications::TerminalPeople& people) { renamePerson(people, person, text); });
}

}  // namespace vexa::app::views
