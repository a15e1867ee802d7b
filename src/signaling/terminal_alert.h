#pragma once
// Terminal alerts that this computer pushes to a person's phone when a terminal tab needs attention:
// the phone's terminal-alert grant, the signed and sealed alert record, the optional notification
// preview sealed to the phone's preview key, and the prepared gateway request. Nothing is sent here.
#include <optional>
#include <string>
#include <utility>

#include "protocol/terminal_frame.h"
#include "signaling/client.h"
#include "signaling/gateway.h"
#include "signaling/grants.h"

namespace vexa::signaling {

namespace APNSGateway {

constexpr std::size_t maximumAlertSignalBytes = 3000;
constexpr std::size_t maximumPreviewBytes = 1400;
constexpr std::size_t maximumPreviewAndSignalBytes = 3800;
constexpr std::int64_t alertLifetimeSeconds = 300;

struct TerminalAlert {
    Uuid id;
    std::string sender;  // this device's key fingerprint
    Uuid subscription;
    std::optional<Uuid> tab;
    protocol::TerminalProgramStatus status = protocol::TerminalProgramStatus::done;
    std::optional<std::string> message;
    std::optional<protocol::NotificationDestination> action;

    bool operator==(const TerminalAlert&) const = default;
    Json toJson() const;
};

// "terminal-notice" for an alert with an action, else "terminal-" and the status word.
std::string alertKind(const TerminalAlert& alert);

// The phone's grant and the subscription it names. APNSGatewayError (unpaired for a phone that is not
// paired, invalidQR for a bad signature, wrongDevice for a grant of another kind, invalidToken,
// invalidSignal for a preview key that is not 32 bytes), DecodingError.
std::pair<Grant, Uuid> verifyTerminalAlert(const Envelope& grant, const PairingIdentity& identity,
                                           const std::string& phoneFingerprint);

// APNSGatewayError (invalidSignal for a notice that may not be sent or an alert too large, and the
// grant's errors), platform::crypto errors of sealing.
PreparedRequest terminalAlertRequest(const GatewaySettings& settings, const std::optional<Uuid>& tab,
                                     protocol::TerminalProgramStatus status, const std::string& phoneFingerprint,
                                     const Envelope& grant, const PairingIdentity& identity,
                                     const std::optional<std::string>& message,
                                     const std::optional<protocol::NotificationDestination>& action);

}  // namespace APNSGateway

// The notification text an alert carries for the phone, signed by this computer, tied to the alert's
// signal and sealed to the phone's preview key.
namespace TerminalNotificationPreview {

enum class Template { home, screen, files, browser };

// SHA-256 of the lower-case text of the subscription.
Bytes subscriptionDigest(const Uuid& subscription);
// The record's JSON: sorted keys, slashes unescaped, no white space.
std::string recordJSON(std::string_view message, std::int64_t expires, std::string_view signal,
                       std::optional<Template> preset);
// APNSGatewayError::invalidSignal for a message that may not be shown; crypto errors of the key and seal.
std::string seal(std::string_view message, std::int64_t expires, std::string_view signal, const Uuid& subscription,
                 const Bytes& recipientKey, std::optional<Template> preset, const PairingIdentity& identity);

}  // namespace TerminalNotificationPreview

// The localised title of a destination's open action.
std::string actionTitle(const protocol::NotificationDestination& destination);

}  // namespace vexa::signaling
