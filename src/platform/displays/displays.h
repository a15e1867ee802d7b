#pragma once
// The displays of the X session as RandR outputs: an output's XID is its display id, and its UUID is
// derived from its EDID (or, without one, its output name), so a chosen display is found again after a
// restart. A display is online while it is connected and driven by a CRTC.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vexa::platform::displays {

struct Display {
    std::uint32_t id = 0;
    std::string name;
    bool main = false;  // the primary output
    Uuid uuid;
    bool operator==(const Display&) const = default;
};

// The online displays, the main one first, then by name; empty without an X server.
std::vector<Display> availableDisplays();
// The UUID of an online display.
std::optional<Uuid> displayUUID(std::uint32_t id);
// The id of the online display whose UUID the text names; none for a text that is no UUID or a display
// that is not online.
std::optional<std::uint32_t> onlineDisplayID(std::string_view uuidText);

// The name-based UUID of an output with this EDID (or, when empty, this output name).
Uuid displayUUIDFor(const Bytes& edid, std::string_view outputName);

}  // namespace vexa::platform::displays
