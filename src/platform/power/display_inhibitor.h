#pragma once
// Keeps the display from blanking while the user is idle: an org.freedesktop.ScreenSaver inhibition on
// the session bus, or, with no screen saver there, a logind "idle" block lock (a descriptor held open)
// on the system bus. Both end with this process, so a crash leaves nothing behind.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace vexa::platform::power {

class DisplayInhibitor {
public:
    struct Buses {
        std::string session;  // "" for the session bus
        std::string system;   // "" for the system bus
    };

    static constexpr const char* applicationName = "VEXA";
    static constexpr const char* reason = "VEXA: Keep the display awake";

    DisplayInhibitor() = default;
    explicit DisplayInhibitor(Buses buses) : buses_(std::move(buses)) {}
    ~DisplayInhibitor();
    DisplayInhibitor(const DisplayInhibitor&) = delete;
    DisplayInhibitor& operator=(const DisplayInhibitor&) = delete;

    // A new inhibition's identifier, or none after logging "host.display.keep-awake-failed code=<code>"
    // with the GLib error code of the failure.
    std::optional<std::uint32_t> acquire();
    // Ends the inhibition; an unknown identifier is ignored.
    void release(std::uint32_t identifier);

private:
    struct Cookie {
        std::uint32_t value;
    };
    struct Descriptor {
        int fd;
    };

    Buses buses_;
    std::uint32_t nextIdentifier_ = 1;
    std::map<std::uint32_t, std::variant<Cookie, Descriptor>> held_;
};

}  // namespace vexa::platform::power
