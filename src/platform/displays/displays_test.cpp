// Displays of the test X server (Xvfb, which has RandR).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/displays/displays.h"

namespace vexa::platform::displays {
namespace {

TEST(Displays, UUIDsAreNameBasedOnTheEDIDOrTheOutputName) {
    const Bytes edid{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC};
    const struct {
        Bytes edid;
        std::string name;
        Bytes otherEdid;
        std::string otherName;
        bool same;
    } cases[] = {
        {edid, "DP-1", edid, "HDMI-1", true},  // the monitor counts, not the port it is plugged into
        {edid, "DP-1", Bytes{1, 2, 3}, "DP-1", false},
        {{}, "screen", {}, "screen", true},
        {{}, "screen", {}, "DP-1", false},
    };
    for (const auto& c : cases) {
        const Uuid a = displayUUIDFor(c.edid, c.name), b = displayUUIDFor(c.otherEdid, c.otherName);
        EXPECT_EQ(a == b, c.same) << c.name << " " << c.otherName;
        EXPECT_EQ(a.string()[14], '5');  // version 5
        EXPECT_NE(std::string("89AB").find(a.string()[19]), std::string::npos);
    }
}

TEST(Displays, OnlineDisplaysAreFoundByTheirUUID) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under scripts/test-env";
    const auto displays = availableDisplays();
    ASSERT_FALSE(displays.empty());
    EXPECT_TRUE(displays.front().main);
    for (const auto& d : displays) {
        EXPECT_NE(d.id, 0u);
        EXPECT_EQ(displayUUID(d.id), d.uuid);
        EXPECT_EQ(onlineDisplayID(d.uuid.string()), d.id) << d.name;
    }
    EXPECT_EQ(availableDisplays(), displays);  // stable across connections

    const struct {
        const char* name;
        std::string text;
    } absent[] = {
        {"not a UUID", "display-1"},
        {"empty", ""},
        {"no such display", "00000000-0000-5000-8000-000000000000"},
    };
    for (const auto& c : absent) EXPECT_EQ(onlineDisplayID(c.text), std::nullopt) << c.name;
    EXPECT_EQ(displayUUID(0), std::nullopt);
}

}  // namespace
}  // namespace vexa::platform::displays
