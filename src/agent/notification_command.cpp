/*
 * Answers the on, off and status command for either the tab it is typed in or one paired device.
 * handleNotificationCommand checks the action and then takes one of two paths: requireTrustedTab
 * finds the tab's session, or resolveRecipient finds the device and setNotifications saves its
 * switch. A device change, and a tab change that alters the value, passes approveCommand before
 * anything is written. Because that wait can be long, the service and the tab are held only weakly
 * across it and locked again afterwards. Refusals travel as exceptions, so code after a check runs
 * only when it passed.
 */
#include "agent/notification_command.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "agent/command_line.h"
#include "agent/mcp_service.h"
#include "base/strings.h"
#include "notifications/delivery/delivery_status.h"
#include "routes/outgoing_connections.h"
#include "session/own_device.h"
#include "session/session_state.h"
#include "terminal/local_terminal_session.h"
#include "workspace/trusted_terminals.h"

namespace vexa::agent {

using notifications::Delivery;
using notifications::DeliveryStatus;

namespace {

// Shared by all the tab checks, so the reply does not reveal which of them refused.
constexpr const char* untrustedTab = "Run this command from its original, approved VEXA terminal tab.";
constexpr const char* unsaved = "Unable to save notifications. Check this device in Access Permissions.";

// Control, format and separator characters written as escapes, so a name cannot break or fake a line.
std::string sanitizedText(const std::string& text) {
    std::string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // U8_NEXT works with signed 32-bit offsets, hence the narrowed length.
    const auto length = std::int32_t(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        // Moves i past one whole UTF-8 sequence and sets c to a negative value when the bytes are
        // malformed, so the loop advances even on broken input.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\\u{FFFD}";
            continue;
        }
        const auto type = u_charType(c);
        if (type != U_CONTROL_CHAR && type != U_FORMAT_CHAR && type != U_LINE_SEPARATOR &&
            type != U_PARAGRAPH_SEPARATOR) {
            // Copies the original bytes instead of encoding c again. For a two-byte letter at
            // offset 3, start is 3 and i is 5, so both bytes are taken.
            out.append(text, std::size_t(start), std::size_t(i - start));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%X}", unsigned(c));
            out += escaped;
        }
    }
    return out;
}

// The last eight characters of the id tell devices with equal names apart; a shorter id is shown
// whole. An id ending in 0123456789 contributes 23456789.
std::string deviceLabel(const MCPPeer& peer) {
    const std::string tail = peer.id.size() > 8 ? peer.id.substr(peer.id.size() - 8) : peer.id;
    return sanitizedText(peer.name) + " \u00B7 " + tail;
}

// Equal under the user's collation, ignoring case but not accents.
bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
    // ICU functions do nothing when handed a failing status, so it has to start as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    // The C and POSIX locales order by code point, case included; names want the root order there.
    std::string locale = uloc_getDefault();
    // An empty locale name opens ICU's root collation.
    if (locale == "en_US_POSIX" || locale == "c" || locale.starts_with("c_")) locale.clear();
    UCollator* collator = ucol_open(locale.c_str(), &status);
    // Without a collator only byte-identical names count as equal, which can match fewer devices
    // but never more.
    if (U_FAILURE(status) || !collator) return a == b;
    // Secondary strength compares base letters and accents and leaves out case, the third level:
    // "Desk" equals "desk", but "cafe" differs from "café".
    ucol_setStrength(collator, UCOL_SECONDARY);
    const auto order =
        ucol_strcollUTF8(collator, a.data(), std::int32_t(a.size()), b.data(), std::int32_t(b.size()), &status);
    ucol_close(collator);
    return U_SUCCESS(status) && order == UCOL_EQUAL;
}

std::string deviceReply(const std::string& label, const DeliveryStatus& status) {
    std::string reply = label + "  notifications: " + (status.enabled ? "on" : "off") +
                        "  delivery: " + std::string(notifications::deliveryText(status.delivery));
    // The preview key and the destinations are reported for push delivery only; replies for other
    // kinds end after the delivery text.
    if (status.delivery == Delivery::push) {
        reply += status.previewRegistered ? "  preview-key: registered" : "  preview-key: missing";
        reply += status.destinationsSupported ? "  destinations: supported" : "  destinations: terminal-only";
    }
    return reply;
}

// A service that has gone away ends the command as cancelled. The caller must keep the returned
// pointer for as long as it uses references obtained through the service.
std::shared_ptr<MacMCPService> require(const std::weak_ptr<MacMCPService>& weak) {
    auto service = weak.lock();
    if (!service) throw CancellationError();
    return service;
}

// Whether the listed device's stored notification switch is `enabled`.
bool holdsSwitch(session::DeviceTrust& own, const std::string& device, bool enabled) {
    return std::ranges::any_of(own.peopleState().terminalPeople.get(), [&](const auto& person) {
        return std::ranges::any_of(person.devices, [&](const auto& d) {
            // A device that is unlisted, or has no stored value for either field, matches neither
            // true nor false.
            return d.id == device && d.isListed.has_value() && *d.isListed && d.terminalNotificationsEnabled.has_value() &&
                   *d.terminalNotificationsEnabled == enabled;
        });
    });
}

// Hands out a plain reference, so fetch it again after a suspension instead of keeping it across
// one.
session::OwnDevice& ownDevice(const MacMCPService& service) {
    auto own = service.peers() ? service.peers()->own() : nullptr;
    if (!own) throw MCPFailure(unsaved);
    return *own;
}

}  // namespace

MCPPeer resolveRecipient(const std::string& text, const MacMCPService& service) {
    const auto peers = service.connections() ? MCPPeer::list(*service.connections()) : std::vector<MCPPeer>{};
    // The id is tried before any name, so a device that is named like another device's id cannot
    // take its place.
    if (auto exact = std::ranges::find(peers, text, &MCPPeer::id); exact != peers.end()) return *exact;
    // Gathers every match instead of stopping at the first, so that an ambiguous name is noticed.
    std::vector<MCPPeer> named;
    for (const auto& peer : peers)
        if (sameNameIgnoringCase(peer.name, text)) named.push_back(peer);
    // No match and several matches are refused alike: with devices "Desk" and "desk", the text
    // "DESK" finds two and fails.
    if (named.size() != 1)
        throw MCPFailure("Choose one notification recipient by exact name or full peer ID from 'vexa list'.");
    return named.front();
}

std::shared_ptr<terminal::LocalTerminalSession> requireTrustedTab(const std::optional<std::string>& tab,
                                                                  const std::optional<Uuid>& clientTab,
                                                                  const MacMCPService& service) {
    // Text that is not a valid id becomes nullopt and is refused just like a missing one. The id
    // named in the arguments must also equal the tab the request came from.
    const auto named = tab ? Uuid::parse(*tab) : std::nullopt;
    if (!named || !clientTab || *named != *clientTab) throw MCPFailure(untrustedTab);
    const auto live = service.terminals().liveEntries();
    const auto entry = std::ranges::find(live, *clientTab, &workspace::TrustedTerminals::Entry::id);
    if (entry == live.end()) throw MCPFailure(untrustedTab);
    // The entry holds its session weakly, so a listed tab may already have lost it.
    auto session = entry->terminal.lock();
    if (!session || !session->hasTrustRegistry() ||
        session->state().get().kind != protocol::TerminalState::Kind::active)
        throw MCPFailure(untrustedTab);
    return session;
}

// The peer is taken by value because a coroutine parameter held by reference could dangle once the
// caller moves on.
Task<DeliveryStatus> setNotifications(MCPPeer peer, bool enabled, std::weak_ptr<MacMCPService> weak) {
    // This is the only suspension point in the function, so the registration check and the save
    // below run without another one between them.
    if (const bool cancelled = co_await isCancelled(); cancelled) throw CancellationError();
    auto service = require(weak);
    auto& own = ownDevice(*service);
    // The peer was looked up before the approval prompt. If the device's registration has changed
    // since then, the approval was for something else and nothing is saved.
    if (service->registrationOf(peer.id) != std::optional(peer.registration)) throw MCPFailure(unsaved);
    // The model answers false also when the switch already held the value: that is no failure to save.
    if (!own.setTerminalNotificationsEnabled(enabled, peer.id) && !holdsSwitch(own, peer.id, enabled))
        throw MCPFailure(unsaved);
    // Read after the save, so the reply shows what is stored and not what was asked for.
    co_return notifications::deliveryStatus(own, peer.id);
}

Task<std::string> handleNotificationCommand(std::map<std::string, std::string> arguments,
                                            CommandOrigin origin, std::weak_ptr<MacMCPService> weak) {
    const std::optional<Uuid> clientTab = origin.tab;
    const auto action = arguments.find("action");
    if (action == arguments.end() || (action->second != "on" && action->second != "off" && action->second != "status"))
        throw MCPFailure("Choose on, off or status.");
    // Three states: true and false ask for a change, nullopt only reports.
    const std::optional<bool> requested =
        action->second == "status" ? std::nullopt : std::optional(action->second == "on");
    const auto target = arguments.find("target");
    const auto tab = arguments.find("tab");

    // Without a target the command is about a tab, even if no tab was named; requireTrustedTab
    // then refuses it.
    if (target == arguments.end()) {
        auto service = require(weak);
        const std::optional<std::string> named =
            tab == arguments.end() ? std::nullopt : std::optional(tab->second);
        auto session = requireTrustedTab(named, clientTab, *service);
        // Released before the possible wait, so an open prompt does not keep the service alive.
        service.reset();
        if (requested && session->notificationsEnabled().get() != *requested) {
            // Asked only when the tab took input from a viewer or an agent.
            CommandApprovalRequest request;
            request.title = localized(*requested ? "command.notification.enable" : "command.notification.disable");
            request.rows.push_back({localized("command.field.terminal"), "Tab " + std::to_string(session->number())});
            request.rows.push_back(MacMCPService::cliApprovalRequest("vexa notifications"));
            std::weak_ptr<terminal::LocalTerminalSession> tabSession = session;
            // Only the weak pointer remains during the prompt, so the tab can be closed and
            // destroyed while the question is open.
            session.reset();
            Task<void> approving = approveCommand(weak, std::move(request), origin);
            co_await std::move(approving);
            // Reached only after approval, since a declined or failing prompt throws. A tab that
            // vanished meanwhile counts as untrusted.
            session = tabSession.lock();
            if (!session) throw MCPFailure(untrustedTab);
        }
        // Set even when unchanged: switching off again still drops the tab's queued alerts.
        if (requested) session->setNotificationsEnabled(*requested);
        co_return "Tab " + std::to_string(session->number()) +
            "  notifications: " + (session->notificationsEnabled().get() ? "on" : "off");
    }
    // A target was given, so a tab as well would leave it unclear which of the two to switch.
    if (tab != arguments.end()) throw MCPFailure("Specify either a device or the current tab.");

    MCPPeer peer;
    std::string label;
    DeliveryStatus status;
    {
        // The block ends the strong reference before the prompt; peer, label and status are values
        // that outlive it.
        auto service = require(weak);
        peer = resolveRecipient(target->second, *service);
        label = deviceLabel(peer);
        status = notifications::deliveryStatus(ownDevice(*service), peer.id);
    }
    // When the switch already has the requested value, nothing is asked or saved and the status
    // read above becomes the reply.
    if (requested && *requested != status.enabled) {
        CommandApprovalRequest request;
        request.title = localized(*requested ? "command.notification.enable" : "command.notification.disable");
        request.rows.push_back({localized("command.field.destination"), label});
        request.rows.push_back(MacMCPService::cliApprovalRequest("vexa notification device"));
        Task<void> approving = approveCommand(weak, std::move(request), origin);
        co_await std::move(approving);
        // Passes the peer found before the prompt, not a fresh lookup, so that a changed
        // registration is detected.
        Task<DeliveryStatus> saving = setNotifications(peer, *requested, weak);
        status = co_await std::move(saving);
    }
    // Judges the final status, for a plain query as well as after a change. A device can be
    // paired, and so be found by resolveRecipient, yet still be unavailable here.
    if (status.delivery == Delivery::unavailable) throw MCPFailure("Device not found in Access Permissions.");
    co_return deviceReply(label, status);
}

}  // namespace vexa::agent
