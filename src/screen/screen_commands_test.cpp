// The viewer's menu of key commands.
#include "screen/screen_commands.h"

#include <gtest/gtest.h>

namespace vexa::screen {
namespace {

using Frame = protocol::GuestInputFrame;
using Key = Frame::Key;
using Mod = Frame::Modifier;

TEST(ScreenCommand, ListsHoldTheirCommandsInOrder) {
    // The list is held by reference, which works because the lists are statics that outlive the
    // rows.
    struct Row {
        const std::vector<ScreenCommand>& list;
        std::size_t index;
        const char* id;
        const char* chord;
        Frame frame;
    };
    const Row rows[] = {
        {ScreenCommand::system(), 0, "switchApp", "⌘Tab", Frame::pressed(Key::tab, {Mod::command})},
        {ScreenCommand::system(), 1, "spotlight", "⌘Space", Frame::pressed(Key::space, {Mod::command})},
        {ScreenCommand::editing(), 0, "copy", "⌘C", Frame::pressed(Key::c, {Mod::command})},
        {ScreenCommand::editing(), 1, "paste", "⌘V", Frame::pressed(Key::v, {Mod::command})},
        {ScreenCommand::editing(), 2, "cut", "⌘X", Frame::pressed(Key::x, {Mod::command})},
        {ScreenCommand::editing(), 3, "undo", "⌘Z", Frame::pressed(Key::z, {Mod::command})},
        {ScreenCommand::editing(), 4, "redo", "⇧⌘Z", Frame::pressed(Key::z, {Mod::shift, Mod::command})},
        {ScreenCommand::editing(), 5, "selectAll", "⌘A", Frame::pressed(Key::a, {Mod::command})},
        {ScreenCommand::application(), 0, "closeWindow", "⌘W", Frame::pressed(Key::w, {Mod::command})},
        {ScreenCommand::application(), 1, "quit", "⌘Q", Frame::pressed(Key::q, {Mod::command})},
        {ScreenCommand::application(), 2, "forceQuit", "⌥⌘Esc",
         Frame::pressed(Key::escape, {Mod::option, Mod::command})},
    };
    // The rows look only at the indexes they name, so the sizes are checked too: a seventh editing
    // command would otherwise go unnoticed.
    EXPECT_EQ(ScreenCommand::system().size(), 2u);
    EXPECT_EQ(ScreenCommand::editing().size(), 6u);
    EXPECT_EQ(ScreenCommand::application().size(), 3u);
    for (const auto& r : rows) {
        // A missing entry makes at() throw, which fails the test instead of reading past the end.
        const auto& c = r.list.at(r.index);
        EXPECT_EQ(c.id, r.id);
        // An empty optional never equals a string, so this also proves that the chord is present.
        EXPECT_EQ(c.chord, r.chord) << r.id;
        EXPECT_EQ(c.frame, r.frame) << r.id;
        EXPECT_TRUE(c.frame.isValid()) << r.id;
        // The title comes from the entry itself, since its text depends on the language.
        EXPECT_EQ(c.menuLabel(), c.title + "  " + r.chord) << r.id;
    }
    EXPECT_EQ(ScreenCommand::system()[1].title, "Spotlight");
    // Equal addresses show that a second call returns the same list and does not rebuild it.
    EXPECT_EQ(&ScreenCommand::editing(), &ScreenCommand::editing());
    // Without a chord the label must end at the title, with no trailing spaces.
    EXPECT_EQ((ScreenCommand{"x", "Title", std::nullopt, Frame::pressed(Key::a)}).menuLabel(), "Title");
}

}  // namespace
}  // namespace vexa::screen
