#pragma once
// Whether the lid power daemon is installed. The application installs nothing privileged: the daemon's
// D-Bus and systemd files ship in share/vexa/lid-power/ and an administrator installs them. Statuses:
//   1  enabled: the daemon's name is activatable or owned on the system bus
//   2  requires approval: the files ship with the application but are not installed
//   3  not found: the files do not ship
// (0, not registered, comes only from a status reader that knows it.)
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/power/lid_power_log.h"

namespace vexa::platform::power {

inline constexpr const char* lidPowerBusName = "dev.quenmor.vexa.LidPower";
inline constexpr const char* lidPowerObjectPath = "/dev/quenmor/vexa/LidPower";
inline constexpr const char* lidPowerInterface = "dev.quenmor.vexa.LidPower1";

// What `register` throws: the failure's domain and code, as the log line shows them.
class RegistrationError : public std::runtime_error {
public:
    RegistrationError(std::string domain, long code)
        : std::runtime_error(domain + "/" + std::to_string(code)), domain(std::move(domain)), code(code) {}
    std::string domain;
    long code;
};

class MacLidPowerRegistration {
public:
    struct Backend {
        std::function<long()> readStatus;
        std::function<void()> registerDaemon;  // may throw RegistrationError
        std::function<bool()> hasBundledPlist;
    };

    explicit MacLidPowerRegistration(Backend backend, SystemLog log = journalLog());

    // A registration on the system bus and share/vexa/lid-power/; an application run keeps one.
    static std::shared_ptr<MacLidPowerRegistration> system();
    // The system-bus reader and the shipped-files test, for `system` and for tests with their own bus.
    static Backend systemBackend(std::function<std::string()> busAddress, std::string shippedFolder);

    // Reads the status; logs "SMAppService status=... bundledPlist=..." when it differs from the last read.
    long currentStatus();
    // Registers at most once per run (until `attempted` is cleared), only from status 0, or 3 with the
    // files shipped; returns the status after it.
    long registerIfNeeded();

    bool attempted = false;

private:
    Backend backend_;
    SystemLog log_;
    std::optional<long> previousStatus_;
};

}  // namespace vexa::platform::power
