/*
 * Builds the three fixed lists of menu commands, each entry pairing the text a menu shows with the
 * key frame that is sent. Titles pass through localized(), except one that is the same everywhere
 * and so is built directly. Each list is a function-local static, so its construction is
 * thread-safe and the returned reference stays good for later calls.
 */
#include "screen/screen_commands.h"

#include "base/strings.h"

namespace vexa::screen {

namespace {

using Frame = protocol::GuestInputFrame;
using Key = Frame::Key;
using Mod = Frame::Modifier;

// The chord is display text and is never parsed, so it must be kept in step with the key and
// modifiers by hand: "⇧⌘Z" goes with Key::z and {shift, command}.
ScreenCommand command(std::string id, const std::string& titleKey, std::string chord, Key key,
                      std::vector<Mod> modifiers) {
    return {std::move(id), localized(titleKey), std::move(chord), Frame::pressed(key, std::move(modifiers))};
}

}  // namespace

const std::vector<ScreenCommand>& ScreenCommand::system() {
    static const std::vector<ScreenCommand> list{
        command("switchApp", "shortcut.switch.apps", "⌘Tab", Key::tab, {Mod::command}),
        // A product name, the same in every language.
        {"spotlight", "Spotlight", "⌘Space", Frame::pressed(Key::space, {Mod::command})},
    };
    return list;
}

const std::vector<ScreenCommand>& ScreenCommand::editing() {
    static const std::vector<ScreenCommand> list{
        command("copy", "action.copy", "⌘C", Key::c, {Mod::command}),
        command("paste", "action.paste", "⌘V", Key::v, {Mod::command}),
        command("cut", "action.cut", "⌘X", Key::x, {Mod::command}),
        command("undo", "action.undo", "⌘Z", Key::z, {Mod::command}),
        command("redo", "menu.edit.redo", "⇧⌘Z", Key::z, {Mod::shift, Mod::command}),
        command("selectAll", "action.select.all", "⌘A", Key::a, {Mod::command}),
    };
    return list;
}

const std::vector<ScreenCommand>& ScreenCommand::application() {
    static const std::vector<ScreenCommand> list{
        command("closeWindow", "menu.window.close", "⌘W", Key::w, {Mod::command}),
        command("quit", "shortcut.quit.app", "⌘Q", Key::q, {Mod::command}),
        command("forceQuit", "shortcut.force.quit", "⌥⌘Esc", Key::escape, {Mod::option, Mod::command}),
    };
    return list;
}

}  // namespace vexa::screen
