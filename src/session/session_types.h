#pragma once
// The value types of a session model: its role and phase, the set-up progress of an outgoing
// connection, messages, the direct route's addresses, and the errors the model raises itself.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "directory/personal_device.h"
#include "terminal/peer_tool_return_permission.h"

namespace vexa::session {

enum class Role { phone, mac };

enum class Phase { idle, preparingOffer, awaitingAnswer, preparingAnswer, connecting, connected, ended, resetting };
std::string_view phaseName(Phase phase);

// The direct routes; raw texts "hotspot" and "sameNetwork".
enum class LocalDirectRoute { hotspot, sameNetwork };
std::string_view rawValue(LocalDirectRoute route);

struct OutgoingSignalingMethod {
    enum class Kind { local, push, cloud };
    Kind kind = Kind::push;
    std::optional<LocalDirectRoute> localRoute;  // set for `local`

    static OutgoingSignalingMethod local(LocalDirectRoute route) { return {Kind::local, route}; }
    static OutgoingSignalingMethod push() { return {Kind::push, std::nullopt}; }
    static OutgoingSignalingMethod cloud() { return {Kind::cloud, std::nullopt}; }
    bool operator==(const OutgoingSignalingMethod&) const = default;
};

struct ConnectionProgress {
    // In this order; a shown stage only moves forward.
    enum class Stage {
        discovering,
        preparing,
        gathering,
        sendingOffer,
        waitingForAnswer,
        receivedAnswer,
        connecting,
        connected
    };

    OutgoingSignalingMethod method;
    bool usesSTUN = false;
    std::optional<LocalDirectRoute> fallbackFrom;
    Stage stage = Stage::discovering;
    bool operator==(const ConnectionProgress&) const = default;
};

struct Message {
    Uuid id;
    std::string text;
    bool outgoing = false;
    bool operator==(const Message&) const = default;
};

// Whether an incoming cloud exchange is bound to this Mac's cloud account.
enum class IncomingCloudAccount { unrelated, checking, bound, revoked };

// The addresses of a direct route, as the direct-route listener or link gives them.
struct HotspotICEAddresses {
    std::string local;
    std::string peer;
    bool operator==(const HotspotICEAddresses&) const = default;
};

struct PushRegistration {
    std::string token;  // lower-case hexadecimal
    std::string environment;
    bool operator==(const PushRegistration&) const = default;
};

// A protocol-version problem of an incoming peer, shown by the owner.
struct ProtocolIssue {
    std::string peer;
    std::string message;
    bool operator==(const ProtocolIssue&) const = default;
};

// A viewer's permission to return to a tool once the connection is up.
using PeerToolReturnPermission = terminal::PeerToolReturnPermission;

// The personal directory's pairing prompt, compared field by field.
struct PersonalPairingPrompt {
    std::string peerName;
    std::string comparisonCode;
    bool approved = false;
    bool isIncoming = false;
    bool operator==(const PersonalPairingPrompt&) const = default;
};

// An entry of the personal directory's roster of this person's devices.
using PersonalDevice = directory::PersonalDevice;

// A cloud signaling failure of the model, shown as it stands.
class CloudFailure : public std::exception {
public:
    explicit CloudFailure(std::optional<std::string> description) : description_(std::move(description)) {}
    const std::optional<std::string>& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_ ? description_->c_str() : "cloud failure"; }

private:
    std::optional<std::string> description_;
};

// A STUN address the model cannot use; the message is "transport.address.lookup.invalid".
enum class SettingsFailure { invalidSTUN };
class SettingsError : public CaseError<SettingsFailure> {
public:
    SettingsError() : CaseError(SettingsFailure::invalidSTUN, "transport.address.lookup.invalid") {}
};

// The peer's screen cannot be asked for now: not connected as its viewer, no grant, the peer unpaired,
// or the grant changed while the request was under way.
enum class RegisteredScreenFailure { unavailable };
class RegisteredScreenError : public CaseError<RegisteredScreenFailure> {
public:
    RegisteredScreenError() : CaseError(RegisteredScreenFailure::unavailable, "terminal.remote.screen.start.failed") {}
};

// What an error shows and logs: its domain and code (for the failure log line) and its localized text.
struct ErrorDescription {
    std::string domain;
    long code = 0;
    std::string text;
};
ErrorDescription describeError(std::exception_ptr error);

// SHA-256 of the signal text's UTF-8 bytes; names an offer without keeping its text.
Bytes computeSignalDigest(std::string_view signal);

// The longest signal text that push entry points take (UTF-8 bytes).
inline constexpr std::size_t maximumPushSignalBytes = 4096;

}  // namespace vexa::session
