#include "app/views/status_item.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "guest/bundle_identity.h"

namespace vexa::app::views {
namespace {

struct Pixel {
    unsigned a, r, g, b;
    bool operator==(const Pixel&) const = default;
};

Pixel at(const platform::statusitem::IconPixmap& pixmap, int x, int y) {
    const auto i = std::size_t(y * pixmap.width + x) * 4;
    return {pixmap.argb[i], pixmap.argb[i + 1], pixmap.argb[i + 2], pixmap.argb[i + 3]};
}

TEST(StatusIconLooks, ConnectedMarkCarriesAGreenDotInAClearRingInEveryLook) {
    struct Case {
        bool dark;
        Pixel dot;
    };
    const Case cases[] = {{false, {255, 0x0D, 0x71, 0x37}}, {true, {255, 0x72, 0xEC, 0x7A}}};
    for (const auto& c : cases) {
        for (int side : {18, 36}) {
            const auto pixmap = statusIconPixmap(side, true, c.dark);
            ASSERT_EQ(pixmap.width, side);
            ASSERT_EQ(pixmap.argb.size(), std::size_t(side * side * 4));
            const double unit = side / 18.0;
            // The dot's centre (15.75, 15.75).
            EXPECT_EQ(at(pixmap, int(15.75 * unit), int(15.75 * unit)), c.dot) << side << " dark " << c.dark;
        }
        // Two pixels wide at double size, the ring (2.25 to 3.25 points from the dot's centre) is clear.
        const auto large = statusIconPixmap(36, true, c.dark);
        for (const auto& [x, y] : {std::pair{26, 31}, std::pair{31, 26}, std::pair{27, 27}})
            EXPECT_EQ(at(large, x, y).a, 0u) << x << "," << y;
    }
}

TEST(StatusIconLooks, IdleMarkIsPlainAndOnlyTheConnectedToolTipSaysSo) {
    for (const bool dark : {false, true}) {
        const auto pixmap = statusIconPixmap(18, false, dark);
        bool drawn = false;
        for (int y = 0; y < 18; ++y) {
            for (int x = 0; x < 18; ++x) {
                const Pixel p = at(pixmap, x, y);
                if (p.a == 0) continue;
                drawn = true;
                const unsigned plain = dark ? 255 : 0;
                EXPECT_EQ((Pixel{p.a, plain, plain, plain}), p) << x << "," << y;
            }
        }
        EXPECT_TRUE(drawn);
        EXPECT_EQ(at(pixmap, 15, 15).a, 0u) << "no status dot while idle";
    }
    EXPECT_EQ(statusToolTip(false), guest::appDisplayName());
    EXPECT_EQ(statusToolTip(true), guest::appDisplayName() + " \u2014 " + localized("connection.active"));
}

}  // namespace
}  // namespace vexa::app::views
