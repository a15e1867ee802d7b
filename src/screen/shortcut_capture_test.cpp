// Capture of the desktop's shortcuts: when it runs, and which events it takes away.
#include "screen/shortcut_capture.h"

#include <gtest/gtest.h>

namespace vexa::screen {
namespace {

using Type = ScreenShortcutCapture::EventType;

// Answers as `grants` says and counts the calls, so a test can tell a hold that was asked for
// again from one that merely continued.
struct ScriptedInhibitor final : SystemShortcutInhibitor {
    bool grants = true;
    int inhibits = 0;
    int restores = 0;
    bool inhibit() override {
        ++inhibits;
        return grants;
    }
    void restore() override { ++restores; }
};

TEST(ScreenShortcutCapture, StartsOnceAndAnswersFalseWhenRefused) {
    auto desktop = std::make_shared<ScriptedInhibitor>();
    ScreenShortcutCapture capture(desktop);
    EXPECT_TRUE(capture.start());
    // Already running, the capture answers true without asking the desktop a second time.
    EXPECT_TRUE(capture.start());
    EXPECT_EQ(desktop->inhibits, 1);
    capture.stop();
    // Only the stop that ends a running capture gives the hold back.
    capture.stop();
    EXPECT_EQ(desktop->restores, 1);

    desktop->grants = false;
    // A refusal leaves the capture stopped, so the second attempt asks again and is refused in the
    // same way.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(capture.start());
        EXPECT_FALSE(capture.isRunning());
    }
    EXPECT_FALSE(ScreenShortcutCapture(nullptr).start());
}

TEST(ScreenShortcutCapture, TakesAForwardedPressWithItsRelease) {
    struct Step {
        Type type;
        std::uint16_t key;
        bool forwarded;  // what the surface answers
        bool fromThisProcess;
        bool wantTaken;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool stopBeforeLast;
    };
    // A release follows its own press, whatever the surface would answer: taken after a taken
    // press although `forwarded` is false, passed after a passed press although it is true. A
    // flags change is never remembered, so a later keyUp with its code passes.
    const Case cases[] = {
        {"a forwarded press and its release",
         {{Type::keyDown, 23, true, false, true}, {Type::keyUp, 23, false, false, true}},
         false},
        {"a release whose press passed",
         {{Type::keyDown, 23, false, false, false}, {Type::keyUp, 23, true, false, false}},
         false},
        {"a release after the capture stopped",
         {{Type::keyDown, 23, true, false, true}, {Type::keyUp, 23, false, false, false}},
         true},
        {"the application's own event", {{Type::keyDown, 23, true, true, false}}, false},
        {"a flags change taken",
         {{Type::flagsChanged, 64, true, false, true}, {Type::keyUp, 64, false, false, false}},
         false},
        {"a flags change observed", {{Type::flagsChanged, 64, false, false, false}}, false},
    };
    for (const auto& c : cases) {
        ScreenShortcutCapture capture(std::make_shared<ScriptedInhibitor>());
        ASSERT_TRUE(capture.start());
        bool answer = false;
        int asked = 0;
        capture.forward = [&](Type, std::uint16_t) {
            ++asked;
            return answer;
        };
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            if (c.stopBeforeLast && i + 1 == c.steps.size()) {
                // The stop forgets the owed release and the new start does not bring it back, so
                // the last keyUp passes.
                capture.stop();
                capture.start();
            }
            answer = s.forwarded;
            const int askedBefore = asked;
            EXPECT_EQ(capture.handle(s.type, s.key, s.fromThisProcess), s.wantTaken) << c.name << " step " << i;
            // Releases and the application's own events are decided without asking the surface.
            if (s.type == Type::keyUp || s.fromThisProcess) {
                EXPECT_EQ(asked, askedBefore) << c.name;
            }
        }
        // A case that ends with a release must owe nothing afterwards; the others are not held to
        // this.
        EXPECT_TRUE(capture.swallowedKeys().empty() || c.steps.back().type != Type::keyUp) << c.name;
    }
}

TEST(ScreenShortcutCapture, AnInterruptionForgetsOwedReleasesAndHoldsAgain) {
    auto desktop = std::make_shared<ScriptedInhibitor>();
    ScreenShortcutCapture capture(desktop);
    int interruptions = 0;
    capture.interrupted = [&] { ++interruptions; };
    capture.forward = [](Type, std::uint16_t) { return true; };
    ASSERT_TRUE(capture.start());
    EXPECT_TRUE(capture.handle(Type::keyDown, 15));
    capture.handleInterruption();
    EXPECT_EQ(interruptions, 1);
    // One request from start() and one from the interruption.
    EXPECT_EQ(desktop->inhibits, 2);
    // The surface would answer true, but a release is looked up in the set, which the interruption
    // emptied.
    EXPECT_FALSE(capture.handle(Type::keyUp, 15));
    EXPECT_TRUE(capture.isRunning());
}

}  // namespace
}  // namespace vexa::screen
