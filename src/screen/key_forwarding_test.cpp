// The modifiers the viewer's keys carry to the host, caps lock's letter case, and the held set under
// captured shortcuts.
#include "screen/key_forwarding.h"

#include <gtest/gtest.h>

namespace vexa::screen {
namespace {

using Frame = protocol::GuestInputFrame;
using Key = Frame::Key;
using Mod = Frame::Modifier;
namespace f = key_flags;

TEST(KeyForwarding, FlagsBecomeModifiersInOneOrder) {
    EXPECT_EQ(modifiersOfFlags(f::command | f::shift | f::option | f::control),
              (Modifiers{Mod::control, Mod::option, Mod::shift, Mod::command}));
    EXPECT_EQ(modifiersOfFlags(f::capsLock | f::function), Modifiers{});
    EXPECT_EQ(modifiersOfFlags(f::shift | f::command), (Modifiers{Mod::shift, Mod::command}));
}

TEST(KeyForwarding, PlainKeysCarryTheCaseTheViewerSees) {
    struct Case {
        const char* name;
        Key key;
        std::uint32_t flags;
        std::optional<char32_t> character;
        Modifiers want;
    };
    const Case cases[] = {
        {"a", Key::a, 0, U'a', {}},
        {"shift-a", Key::a, f::shift, U'A', {Mod::shift}},
        {"command-c", Key::c, f::command, U'c', {Mod::command}},
        {"caps lock a", Key::a, f::capsLock, U'A', {Mod::shift}},
        {"caps lock shift-a", Key::a, f::capsLock | f::shift, U'a', {}},
        {"caps lock 1", Key::one, f::capsLock | f::shift, U'!', {Mod::shift}},
        {"caps lock with command", Key::a, f::capsLock | f::command, U'a', {Mod::command}},
        {"caps lock without a character", Key::a, f::capsLock, std::nullopt, {}},
        {"caps lock accented", Key::e, f::capsLock, U'É', {Mod::shift}},
    };
    for (const auto& c : cases) EXPECT_EQ(plainKeyModifiers(c.key, c.flags, c.character), c.want) << c.name;
}

TEST(KeyForwarding, CapturedKeysMoveTheHeldSetAroundTheKey) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> before;  // flag changes seen first
        Key key;
        std::uint32_t flags;
        std::optional<char32_t> character;
        std::vector<Frame> want;
    };
    const Case cases[] = {
        {"shift then a", {f::shift}, Key::a, f::shift, U'A', {Frame::pressed(Key::a, {Mod::shift})}},
        {"caps lock a",
         {},
         Key::a,
         f::capsLock,
         U'A',
         {Frame::holdingModifiers({Mod::shift}), Frame::pressed(Key::a, {Mod::shift}), Frame::holdingModifiers({})}},
        {"caps lock shift-a",
         {f::shift | f::capsLock},
         Key::a,
         f::shift | f::capsLock,
         U'a',
         {Frame::holdingModifiers({}), Frame::pressed(Key::a, {}), Frame::holdingModifiers({Mod::shift})}},
        {"alt-tab from the tap",
         {f::option},
         Key::tab,
         f::option,
         std::nullopt,
         {Frame::pressed(Key::tab, {Mod::option})}},
        {"a chord before its flags change",
         {},
         Key::tab,
         f::command,
         std::nullopt,
         {Frame::holdingModifiers({Mod::command}), Frame::pressed(Key::tab, {Mod::command})}},
    };
    for (const auto& c : cases) {
        HeldModifiers held;
        for (auto flags : c.before) held.update(flags);
        EXPECT_EQ(held.sendKey(c.key, c.flags, c.character), c.want) << c.name;
    }
}

TEST(KeyForwarding, TheHeldSetChangesOnceAndIsReleasedEmpty) {
    HeldModifiers held;
    EXPECT_EQ(held.update(f::shift), Frame::holdingModifiers({Mod::shift}));
    EXPECT_EQ(held.update(f::shift | f::capsLock), std::nullopt);  // the same modifiers: nothing
    EXPECT_EQ(held.update(f::command | f::shift), Frame::holdingModifiers({Mod::shift, Mod::command}));
    EXPECT_EQ(held.release(), Frame::holdingModifiers({}));
    EXPECT_EQ(held.release(), std::nullopt);
    EXPECT_TRUE(held.remote().empty());
}

TEST(KeyForwarding, KernelKeyCodesNameFrameKeys) {
    // Codes of the kernel's key table: a 30, tab 15, escape 1, F1 59, left shift 42, left alt 56.
    EXPECT_EQ(keyOfEvdev(30), Key::a);
    EXPECT_EQ(keyOfEvdev(15), Key::tab);
    EXPECT_EQ(keyOfEvdev(1), Key::escape);
    EXPECT_EQ(keyOfEvdev(59), Key::f1);
    EXPECT_EQ(keyOfEvdev(42), std::nullopt);
    EXPECT_EQ(keyOfEvdev(56), std::nullopt);
    EXPECT_EQ(keyOfEvdev(0), std::nullopt);
}

TEST(KeyForwarding, TheCaptureTakesOnlyChords) {
    EXPECT_TRUE(tapTakesKey(f::option));
    EXPECT_TRUE(tapTakesKey(f::control | f::shift));
    EXPECT_TRUE(tapTakesKey(f::command));
    EXPECT_TRUE(tapTakesKey(f::function));
    EXPECT_FALSE(tapTakesKey(f::shift));
    EXPECT_FALSE(tapTakesKey(f::capsLock));
    EXPECT_FALSE(tapTakesKey(0));
}

}  // namespace
}  // namespace vexa::screen
