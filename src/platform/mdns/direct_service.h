#pragma once
// Registering and resolving one DNS-SD service on one interface through Avahi. A registration is never
// renamed: a name collision fails it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"

namespace vexa::platform::mdns {

// A service registration in force until the object is destroyed.
class ServiceRegistration {
public:
    virtual ~ServiceRegistration() = default;
};

class ServiceRegistrar {
public:
    virtual ~ServiceRegistrar() = default;
    // `finished` gets 0 once the service is established, else Avahi's (negative) error number. An
    // immediate failure is returned as the error number instead of a registration.
    struct Outcome {
        std::unique_ptr<ServiceRegistration> registration;
        int error = 0;
    };
    virtual Outcome registerService(unsigned interfaceIndex, const std::string& name, const std::string& type,
                                    const std::string& domain, std::uint16_t port,
                                    std::function<void(int)> finished) = 0;

    static std::shared_ptr<ServiceRegistrar> avahi();
};

struct ResolvedService {
    std::string address;  // numeric text
    std::uint16_t port = 0;
};

// Resolves `name` of `type` on one interface for one IP version (4 or 6). Fails with the error
// number (negative) as a std::system_error in the generic category when Avahi cannot resolve it.
Task<ResolvedService> resolveService(unsigned interfaceIndex, int ipVersion, std::string name, std::string type,
                                     std::string domain);

// Avahi's error number of a failed resolution.
class ResolveError : public std::exception {
public:
    explicit ResolveError(int code) : code_(code) {}
    int code() const { return code_; }
    const char* what() const noexcept override { return "service not resolved"; }

private:
    int code_;
};

}  // namespace vexa::platform::mdns
