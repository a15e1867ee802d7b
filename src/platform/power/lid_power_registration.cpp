/*
 * Works out whether the daemon can be reached over the system bus and, at most once until the flag
 * is cleared, attempts a registration. Bus and file access sit behind the three functions of a
 * Backend, so the class itself holds only the decision, the logging and the last status seen. A
 * status read asks the bus first and looks at the shipped folder only when the bus gives no yes.
 * Registration reads the status before and after the attempt, so a change is logged on both sides
 * of it.
 */
#include "platform/power/lid_power_registration.h"

#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "platform/power/bus.h"

namespace vexa::platform::power {

namespace {

// One answer of the bus daemon's own interface, or false when the bus cannot be asked.
bool askBus(GDBusConnection* connection, const char* method, GVariant* parameters, const char* replyType,
            const std::function<bool(GVariant*)>& read) {
    // GLib reports a timeout (2000 ms), a refusal and a reply of another type than `replyType`
    // alike as a null reply, so callers see one plain false. `read` only borrows the reply, which
    // is released right after it.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE(replyType),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    const bool result = read(reply);
    g_variant_unref(reply);
    return result;
}

// A running daemon owns its name; one that is merely installed may not run yet, but the bus lists
// its name as one it can start. Either is enough, and the second question is skipped when the
// first says yes.
bool daemonReachable(GDBusConnection* connection) {
    const bool owned =
        askBus(connection, "NameHasOwner", g_variant_new("(s)", lidPowerBusName), "(b)", [](GVariant* v) {
            gboolean has = FALSE;
            g_variant_get(v, "(b)", &has);
            return has == TRUE;
        });
    if (owned) return true;
    return askBus(connection, "ListActivatableNames", nullptr, "(as)", [](GVariant* v) {
        GVariantIter* names = nullptr;
        g_variant_get(v, "(as)", &names);
        // "&s" lends a pointer into the reply instead of copying, so the name is compared before
        // the iterator and the reply are released.
        const char* name = nullptr;
        bool found = false;
        while (!found && g_variant_iter_next(names, "&s", &name)) found = std::string(name) == lidPowerBusName;
        g_variant_iter_free(names);
        return found;
    });
}

bool shipsFiles(const std::string& folder) {
    // With an error code, a folder that is absent or cannot be opened yields an empty iteration,
    // hence false. One readable regular file is enough for true.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_regular_file(ec) && access(entry.path().c_str(), R_OK) == 0) return true;
    }
    return false;
}

}  // namespace

MacLidPowerRegistration::MacLidPowerRegistration(Backend backend, SystemLog log)
    : backend_(std::move(backend)), log_(std::move(log)) {}

MacLidPowerRegistration::Backend MacLidPowerRegistration::systemBackend(std::function<std::string()> busAddress,
                                                                        std::string shippedFolder) {
    Backend backend;
    backend.hasBundledPlist = [shippedFolder] { return shipsFiles(shippedFolder); };
    // The address is asked for at each read, not once at construction, so a later read can follow
    // a changed bus.
    backend.readStatus = [busAddress = std::move(busAddress), shippedFolder]() -> long {
        GDBusConnection* connection = busConnection(busAddress());
        if (connection && daemonReachable(connection)) return 1;
        return shipsFiles(shippedFolder) ? 2 : 3;
    };
    // Installing the daemon takes an administrator; the attempt is only recorded.
    backend.registerDaemon = [] {};
    return backend;
}

std::shared_ptr<MacLidPowerRegistration> MacLidPowerRegistration::system() {
    return std::make_shared<MacLidPowerRegistration>(
        systemBackend([] { return std::string(); }, (resourceDirectory() / "lid-power").string()));
}

long MacLidPowerRegistration::currentStatus() {
    const long status = backend_.readStatus();
    // `previousStatus_` starts empty, so the first read is logged whatever it is. Reads of 2, 2, 1
    // write two lines.
    if (previousStatus_ == status) return status;
    previousStatus_ = status;
    log_(LogLevel::normal, "SMAppService status=" + std::to_string(status) +
                               " bundledPlist=" + (backend_.hasBundledPlist() ? "true" : "false"));
    return status;
}

long MacLidPowerRegistration::registerIfNeeded() {
    const long status = currentStatus();
    if (attempted) return status;
    // Status 3 goes on only when the files ship after all, 0 goes on directly, and others, such as
    // 1 and 2, return with `attempted` still false, so a later call may try.
    if (status == 3) {
        if (!backend_.hasBundledPlist()) return 3;
    } else if (status != 0) {
        return status;
    }
    // Set before the call, so a failed registration also uses up the attempt.
    attempted = true;
    try {
        backend_.registerDaemon();
        log_(LogLevel::normal, "Registered daemon from status=" + std::to_string(status));
    } catch (const RegistrationError& error) {
        log_(LogLevel::error, "Registration from status=" + std::to_string(status) + " failed " + error.domain + "/" +
                                  std::to_string(error.code));
    }
    return currentStatus();
}

}  // namespace vexa::platform::power
