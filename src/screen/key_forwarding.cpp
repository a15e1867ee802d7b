#include "screen/key_forwarding.h"

#include <glib.h>

#include <map>

#include "platform/input/x_input.h"

namespace vexa::screen {

namespace {

using Mod = protocol::GuestInputFrame::Modifier;
constexpr std::uint32_t commandOptionControl = key_flags::command | key_flags::option | key_flags::control;

}  // namespace

Modifiers modifiersOfFlags(std::uint32_t flags) {
    Modifiers mods;
    if (flags & key_flags::control) mods.push_back(Mod::control);
    if (flags & key_flags::option) mods.push_back(Mod::option);
    if (flags & key_flags::shift) mods.push_back(Mod::shift);
    if (flags & key_flags::command) mods.push_back(Mod::command);
    return mods;
}

bool isLetterKey(protocol::GuestInputFrame::Key key) {
    const auto name = protocol::wireName(key);
    return name.size() == 1 && name[0] >= 'a' && name[0] <= 'z';
}

bool capsLockApplies(std::uint32_t flags, protocol::GuestInputFrame::Key key, std::optional<char32_t> character) {
    return (flags & (commandOptionControl | key_flags::capsLock)) == key_flags::capsLock && isLetterKey(key) &&
           character.has_value();
}

Modifiers plainKeyModifiers(protocol::GuestInputFrame::Key key, std::uint32_t flags,
                            std::optional<char32_t> character) {
    if (capsLockApplies(flags, key, character)) {
        if (g_unichar_isupper(*character)) return {Mod::shift};
        if (g_unichar_islower(*character)) return {};
    }
    return modifiersOfFlags(flags);
}

std::optional<HeldModifiers::Frame> HeldModifiers::update(std::uint32_t flags) {
    auto mods = modifiersOfFlags(flags);
    if (mods == remote_) return std::nullopt;
    remote_ = mods;
    return Frame::holdingModifiers(std::move(mods));
}

std::optional<HeldModifiers::Frame> HeldModifiers::release() {
    if (remote_.empty()) return std::nullopt;
    remote_.clear();
    return Frame::holdingModifiers({});
}

std::vector<HeldModifiers::Frame> HeldModifiers::sendKey(Frame::Key key, std::uint32_t flags,
                                                         std::optional<char32_t> character) {
    std::uint32_t effective = flags;
    if (capsLockApplies(flags, key, character)) {
        if (g_unichar_isupper(*character)) effective = flags | key_flags::shift;
        else if (g_unichar_islower(*character) && (flags & key_flags::shift))
            effective = flags & ~(key_flags::shift | commandOptionControl);
    }
    std::vector<Frame> frames;
    if (auto held = update(effective)) frames.push_back(*held);
    frames.push_back(Frame::pressed(key, remote_));
    if (effective != flags)
        if (auto held = update(flags)) frames.push_back(*held);
    return frames;
}

std::optional<protocol::GuestInputFrame::Key> keyOfEvdev(std::uint16_t evdev) {
    using Key = protocol::GuestInputFrame::Key;
    static const std::map<std::uint16_t, Key> table = [] {
        std::map<std::uint16_t, Key> t;
        for (auto k = static_cast<int>(Key::returnKey); k <= static_cast<int>(Key::f20); ++k) {
            const auto key = static_cast<Key>(k);
            if (key >= Key::shiftLeft && key <= Key::metaRight) continue;
            if (const auto code = platform::input::evdevOfMacKeyCode(protocol::macKeyCode(key))) t.emplace(*code, key);
        }
        return t;
    }();
    const auto it = table.find(evdev);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

bool tapTakesKey(std::uint32_t flags) { return (flags & (commandOptionControl | key_flags::function)) != 0; }

}  // namespace vexa::screen
