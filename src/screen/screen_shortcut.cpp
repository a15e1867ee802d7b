#include "screen/screen_shortcut.h"

#include <array>

#include "base/wire.h"

namespace vexa::screen {

namespace {

using Modifier = MacScreenShortcut::Modifier;
using Action = protocol::ScreenSystemAction;

struct ModifierEntry {
    Modifier modifier;
    std::uint64_t flag;
    const char* symbol;
    const char* name;
};
// The display order.
constexpr std::array<ModifierEntry, 4> modifierTable = {{
    {Modifier::control, controlFlag, "⌃", "control"},
    {Modifier::option, optionFlag, "⌥", "option"},
    {Modifier::shift, shiftFlag, "⇧", "shift"},
    {Modifier::command, commandFlag, "⌘", "command"},
}};

bool contains(const std::vector<Modifier>& list, Modifier m) {
    for (auto x : list)
        if (x == m) return true;
    return false;
}

std::optional<MacScreenShortcut> decodeShortcut(const wire::Json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto code = json.find("keyCode");
    const auto modifiers = json.find("modifiers");
    const auto label = json.find("keyLabel");
    if (code == json.end() || modifiers == json.end() || label == json.end()) return std::nullopt;
    const auto number = wire::int64Of(*code);
    if (!number || *number < 0 || *number > 65535 || !modifiers->is_array() || !label->is_string()) return std::nullopt;
    MacScreenShortcut out{std::uint16_t(*number), {}, label->get<std::string>()};
    for (const auto& name : *modifiers) {
        if (!name.is_string()) return std::nullopt;
        const ModifierEntry* found = nullptr;
        for (const auto& entry : modifierTable)
            if (name.get_ref<const std::string&>() == entry.name) found = &entry;
        if (!found) return std::nullopt;
        out.modifiers.push_back(found->modifier);
    }
    return out;
}

}  // namespace

std::vector<Modifier> MacScreenShortcut::modifiersOfFlags(std::uint64_t flags) {
    std::vector<Modifier> out;
    for (const auto& entry : modifierTable)
        if (flags & entry.flag) out.push_back(entry.modifier);
    return out;
}

std::uint64_t MacScreenShortcut::modifierFlags() const {
    std::uint64_t flags = 0;
    for (const auto& entry : modifierTable)
        if (contains(modifiers, entry.modifier)) flags |= entry.flag;
    return flags;
}

std::string MacScreenShortcut::displayText() const {
    std::string out;
    for (const auto& entry : modifierTable)
        if (contains(modifiers, entry.modifier)) out += entry.symbol;
    return out + keyLabel;
}

std::string MacScreenShortcut::encoded() const {
    wire::Json names = wire::Json::array();
    for (auto m : modifiers)
        for (const auto& entry : modifierTable)
            if (entry.modifier == m) names.push_back(entry.name);
    return wire::dump(wire::Json{{"keyCode", keyCode}, {"modifiers", names}, {"keyLabel", keyLabel}});
}

std::string MacScreenShortcut::key(Action action) {
    return "mac.screen.shortcut." + std::string(protocol::wireName(action));
}

MacScreenShortcut MacScreenShortcut::builtIn(Action action) {
    switch (action) {
        case Action::missionControl:
            return {126, {Modifier::control}, "↑"};
        case Action::previousDesktop:
            return {123, {Modifier::control}, "←"};
        case Action::nextDesktop:
            break;
    }
    return {124, {Modifier::control}, "→"};
}

std::optional<MacScreenShortcut> MacScreenShortcut::resolve(Action action, const std::optional<Bytes>& data,
                                                            const std::optional<MacScreenShortcut>& absent) {
    if (!data) return absent ? absent : std::optional(builtIn(action));
    const auto json = wire::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!json || json->is_null()) return std::nullopt;
    return decodeShortcut(*json);
}

std::optional<MacScreenShortcut> MacScreenShortcut::stored(
    Action action, const UserDefaults& defaults,
    const std::function<std::optional<MacScreenShortcut>(Action)>& desktop) {
    const auto data = defaults.data(key(action));
    if (data) return resolve(action, data);
    return resolve(action, std::nullopt, desktop ? desktop(action) : std::nullopt);
}

}  // namespace vexa::screen
