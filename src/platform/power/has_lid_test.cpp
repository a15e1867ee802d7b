/*
 * Builds a small tree of input devices for each case and checks what readHasLid() makes of it,
 * then tries a directory that does not exist.
 */
#include "platform/power/has_lid.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace vexa::platform::power {
namespace {

TEST(HasLidTest, ReadsTheLidSwitchBitOfAnyInputDevice) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> switches;  // per device; none: no switch capabilities
        bool hasLid;
    };
    // Only bit 0 counts: "2" is binary 10 and gives false, "3" is 11 and gives true, and "2b" ends
    // in b, which is 11 in decimal and odd, so true.
    const Case cases[] = {
        {"no devices", {}, false},
        {"keyboard and mouse only", {std::nullopt, std::nullopt}, false},
        {"no switches", {"0"}, false},
        {"tablet-mode switch only", {"2"}, false},
        {"lid switch", {std::nullopt, "1"}, true},
        {"lid and tablet-mode switches", {"3"}, true},
        {"lid bit in the lowest word", {"10 1"}, true},
        {"bit in a higher word only", {"1 0"}, false},
        {"hexadecimal digit with the lowest bit", {"2b"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = std::filesystem::path(g_get_user_runtime_dir()) / ("vexa-input-" + std::to_string(getpid()));
        // Removed before use too, so that leftover devices cannot change the result.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        int index = 0;
        for (const auto& sw : c.switches) {
            const auto device = root / ("input" + std::to_string(index++));
            std::filesystem::create_directories(device / "capabilities");
            // Without a value the directory exists but the sw file does not, the case readHasLid()
            // skips.
            if (sw) std::ofstream(device / "capabilities" / "sw") << *sw << "\n";
        }
        EXPECT_EQ(readHasLid(root), c.hasLid);
        std::filesystem::remove_all(root);
    }
    EXPECT_FALSE(readHasLid("/nonexistent/input"));
}

}  // namespace
}  // namespace vexa::platform::power
