#pragma once
// Stand-ins for the signaling subsystem's push records, until it lands: the push progress store (its
// registration record) and the keychain store of push routes, which the session model only holds.
#include <functional>
#include <optional>
#include <string>

namespace vexa::session {

class PushProgressStore {
public:
    // Writes the registration record; the default writes "push.registration.<stage>" to the debug log.
    using RegistrationRecorder =
        std::function<void(const std::string& stage, const std::optional<std::string>& token)>;

    explicit PushProgressStore(RegistrationRecorder recorder = {});
    // `stage` is the stage's name ("requestingToken", "tokenRegistered", "failed.registration" ...).
    void recordRegistration(const std::string& stage, const std::optional<std::string>& token = std::nullopt);

private:
    RegistrationRecorder recorder_;
};

class APNSRouteStore {
public:
    explicit APNSRouteStore(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

}  // namespace vexa::session
