// The return permission allows only its own connection's answer, only once armed, up to its deadline.
#include <gtest/gtest.h>

#include "terminal/peer_tool_return_permission.h"

namespace vexa::terminal {
namespace {

using std::chrono::seconds;

// Each row arms a permission at the listed times, in order, and asks once. Arming at t and t + 5 s
// keeps the deadline at t + 12 s, so asking at t + 13 s is refused, although a renewed deadline of
// t + 17 s would allow it.
TEST(PeerToolReturnPermission, AllowsOnlyItsSourceWithinTwelveSecondsOfArming) {
    const Date source = Date(seconds(1'900'000'000));
    const Duration t = std::chrono::hours(5);
    const struct {
        const char* name;
        std::vector<Duration> arms;
        std::optional<Date> from;
        Duration at;
        bool allowed;
    } cases[] = {
        {"unarmed never allows", {}, source, t, false},
        {"unarmed, even long before", {}, source, Duration(0), false},
        {"armed, at once", {t}, source, t, true},
        {"armed, at the deadline exactly", {t}, source, t + seconds(12), true},
        {"armed, just after the deadline", {t}, source, t + seconds(12) + Duration(1), false},
        {"arming again keeps the first deadline", {t, t + seconds(5)}, source, t + seconds(13), false},
        {"arming again, still within the first", {t, t + seconds(5)}, source, t + seconds(12), true},
        {"another source", {t}, source + seconds(1), t, false},
        {"no source", {t}, std::nullopt, t, false},
    };
    for (const auto& c : cases) {
        // A new permission for each row, so no deadline carries over from the row before.
        PeerToolReturnPermission permission{source};
        for (auto at : c.arms) permission.arm(at);
        EXPECT_EQ(permission.allows(c.from, c.at), c.allowed) << c.name;
    }
}

TEST(PeerToolReturnPermission, EqualityComparesSourceAndDeadline) {
    const Date source = Date(seconds(1'900'000'000));
    PeerToolReturnPermission a{source}, b{source};
    EXPECT_EQ(a, b);
    a.arm(seconds(1));
    // Same source, but one deadline is 13 s and the other is not set.
    EXPECT_NE(a, b);
    b.arm(seconds(1));
    EXPECT_EQ(a, b);
    // The deadline is copied from a, which leaves the source as the only difference.
    EXPECT_NE(a, (PeerToolReturnPermission{source + seconds(1), a.deadline}));
}

}  // namespace
}  // namespace vexa::terminal
