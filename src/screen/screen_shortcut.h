#pragma once
// This computer's shortcut for each desktop action a viewer may ask for: stored per action as JSON of an
// optional shortcut under "mac.screen.shortcut.<action>"; null removes it, and an absent key means the
// desktop's own binding, else control with an arrow key.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/user_defaults.h"
#include "protocol/guest_input_frame.h"

namespace vexa::screen {

struct MacScreenShortcut {
    using Modifier = protocol::GuestInputFrame::Modifier;
    std::uint16_t keyCode = 0;  // the viewer's (macOS) virtual key code
    std::vector<Modifier> modifiers;
    std::string keyLabel;
    bool operator==(const MacScreenShortcut&) const = default;

    // The modifiers in the order control, option, shift, command, from flags of those bits.
    static std::vector<Modifier> modifiersOfFlags(std::uint64_t flags);
    std::uint64_t modifierFlags() const;
    // The modifier symbols in that order, whatever the stored order, then the label: "⌃↑".
    std::string displayText() const;
    std::string encoded() const;

    static std::string key(protocol::ScreenSystemAction action);
    static MacScreenShortcut builtIn(protocol::ScreenSystemAction action);
    // No data: `absent`, else the built-in default; null or anything that does not decode: none.
    static std::optional<MacScreenShortcut> resolve(protocol::ScreenSystemAction action,
                                                    const std::optional<Bytes>& data,
                                                    const std::optional<MacScreenShortcut>& absent = std::nullopt);
    // Read afresh from `defaults`; `desktop` gives the session's own binding for an absent key.
    static std::optional<MacScreenShortcut> stored(
        protocol::ScreenSystemAction action, const UserDefaults& defaults,
        const std::function<std::optional<MacScreenShortcut>(protocol::ScreenSystemAction)>& desktop = {});
};

// Flags of the modifier table, as the stored form and the host's events use them.
inline constexpr std::uint64_t shiftFlag = 0x20000, controlFlag = 0x40000, optionFlag = 0x80000,
                               commandFlag = 0x100000;

}  // namespace vexa::screen
