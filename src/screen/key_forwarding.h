#pragma once
// What the viewer's keyboard sends to the host: the modifier flags of a key event as frame modifiers,
// caps lock turned into the letter case the viewer sees, and the modifiers the host holds down for the
// viewer while shortcuts are captured. Plain values; the surface decides when they apply.
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/guest_input_frame.h"

namespace vexa::screen {

// Modifier flags of a key event; the bits are those the rules below test together.
namespace key_flags {
inline constexpr std::uint32_t capsLock = 0x10000;
inline constexpr std::uint32_t shift = 0x20000;
inline constexpr std::uint32_t control = 0x40000;
inline constexpr std::uint32_t option = 0x80000;
inline constexpr std::uint32_t command = 0x100000;
inline constexpr std::uint32_t function = 0x800000;
}  // namespace key_flags

using Modifiers = std::vector<protocol::GuestInputFrame::Modifier>;

// The set modifiers, always in the order control, option, shift, command.
Modifiers modifiersOfFlags(std::uint32_t flags);
// A key whose wire name is one letter.
bool isLetterKey(protocol::GuestInputFrame::Key key);
// Caps lock alone (no command, option or control) on a letter key typed as `character`.
bool capsLockApplies(std::uint32_t flags, protocol::GuestInputFrame::Key key, std::optional<char32_t> character);

// One key without captured shortcuts: the modifiers its frame carries.
Modifiers plainKeyModifiers(protocol::GuestInputFrame::Key key, std::uint32_t flags, std::optional<char32_t> character);

// The modifiers held on the host while shortcuts are captured.
class HeldModifiers {
public:
    using Frame = protocol::GuestInputFrame;

    const Modifiers& remote() const { return remote_; }
    // The `heldModifiers` frame when the held set changes.
    std::optional<Frame> update(std::uint32_t flags);
    // An empty `heldModifiers` when anything is held.
    std::optional<Frame> release();
    // The frames of one key under captured shortcuts: the held set as the key needs it (caps lock made
    // into the case seen), the key, then the held set as really held.
    std::vector<Frame> sendKey(Frame::Key key, std::uint32_t flags, std::optional<char32_t> character);

private:
    Modifiers remote_;
};

// The frame key of a kernel key code (an X keycode less 8); none for the modifier keys themselves and keys
// without one.
std::optional<protocol::GuestInputFrame::Key> keyOfEvdev(std::uint16_t evdev);

// A key-down that the shortcut capture takes from the desktop: one with control, option, command or
// function.
bool tapTakesKey(std::uint32_t flags);

}  // namespace vexa::screen
