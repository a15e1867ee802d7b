#pragma once
// The guest sessions this Mac joins as a viewer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>
#include <map>

#include "base/bytes.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "guest/guest_connection_model.h"

namespace vexa::guest {

enum class GuestExchangeMethod { qr, code, manual };
std::string methodName(GuestExchangeMethod method);
// "QR" as it is; the catalogue's texts for the code and the manual exchange.
std::string title(GuestExchangeMethod method);
// The host's, the viewer's start and the viewer's continue action.
std::string inviteActionTitle(GuestExchangeMethod method);
std::string startActionTitle(GuestExchangeMethod method);
std::string continueActionTitle(GuestExchangeMethod method);
// The method of exactly "qr", "code" or "manual".
std::optional<GuestExchangeMethod> methodNamed(std::string_view text);

// A guest connection whose route is switched off.
class GuestExchangeDisabled : public KeyedError {
public:
    GuestExchangeDisabled() : KeyedError("connection.route.disabled") {}
};

// The STUN address a new guest session uses: none for a manual exchange or with STUN off, else the
// address trimmed, which must be "stun:" and at least one more character with no blank inside;
// session::SettingsError otherwise.
std::optional<std::string> checkedSTUNURL(GuestExchangeMethod method, const std::optional<std::string>& address);
// "guest.number" with the session's number.
std::string guestNumberName(std::int64_t number);

struct OutgoingGuest {
    Uuid id;
    std::int64_t number = 0;
    std::string method;
    std::shared_ptr<GuestConnectionModel> model;
    std::optional<std::string> stunURL;
    bool operator==(const OutgoingGuest&) const = default;
    // The peer's name once known, else "guest.number" with the number.
    std::string displayName() const;
};

class OutgoingGuests {
public:
    // The route switches "connection.guest" and "connection.apns", and the session model's STUN address
    // (none while its STUN setting is off), read only for a new session that uses STUN.
    struct StartSettings {
        bool guestRoute = true;
        bool pushRoute = true;
        std::function<std::optional<std::string>()> stunURL;
        // Where the new connection reads the route switches; none: a store of its own, all on.
        std::shared_ptr<UserDefaults> preferences;
        // The new connection's transport; none: one on the native engine.
        std::function<std::shared_ptr<transport::Transport>()> makeTransport;
    };

    // `terminalProfiles`: the appearance the new sessions' terminals show; none: each a store of its own.
    explicit OutgoingGuests(std::shared_ptr<terminal::TerminalProfileStore> terminalProfiles = nullptr)
        : terminalProfiles_(std::move(terminalProfiles)) {}

    Published<std::vector<OutgoingGuest>> sessions;

    // A running session of that method (neither connected nor ended), else a new one with the next number;
    // with `reuseRunning` false always a new one. GuestExchangeDisabled, session::SettingsError.
    OutgoingGuest start(GuestExchangeMethod method, const StartSettings& settings, bool reuseRunning = true);
    void removeSession(const Uuid& id);
    // Drops the sessions whose connection is idle or ended.
    void removeFinished();
    // Told when a session's phase or peer name changes.
    ChangeSignal& sessionChanged() { return sessionChanged_; }
    std::int64_t nextNumber() const { return nextNumber_; }

private:
    // Numbers are never used twice within a run.
    std::int64_t nextNumber_ = 1;
    std::shared_ptr<terminal::TerminalProfileStore> terminalProfiles_;
    std::map<Uuid, std::vector<Subscription>> sessionChanges_;
    ChangeSignal sessionChanged_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::guest
