/*
 * Pins the two pure rules behind the allowed-network section, without any widget or monitor. Each
 * test walks a table of cases, and the row's name is printed when an expectation fails. Both
 * tables include two spellings of one visible word, because names are compared by their bytes.
 */
#include <gtest/gtest.h>

#include "dashboard/views/lan_settings.h"

namespace vexa::dashboard::views {
namespace {

using Kind = NetworkStatus::Kind;

// The limit counts bytes, not characters: 30 letters plus a two-byte é make 32 and pass, 31 plus
// the same é make 33 and fail.
TEST(AllowedNetworkRules, ANameIsAddableExactlyAsTyped) {
    // Both read as Café, but the first takes 5 bytes and the second 6, so listing one leaves the
    // other addable.
    const std::string composed = "Caf\xC3\xA9", decomposed = "Cafe\xCC\x81";
    const struct {
        const char* name;
        std::string typed;
        std::vector<std::string> listed;
        bool addable;
    } cases[] = {
        {"32 bytes", std::string(30, 'a') + "\xC3\xA9", {}, true},
        {"33 bytes", std::string(31, 'a') + "\xC3\xA9", {}, false},
        {"empty", "", {}, false},
        {"a tab", "Home\tNet", {}, false},
        {"a format character", "Home\xE2\x80\x8B", {}, false},
        {"listed already, byte for byte", "Home", {"Home"}, false},
        {"precomposed against decomposed", composed, {decomposed}, true},
        {"a leading blank against the name without it", " Home", {"Home"}, true},
        {"another case is another name", "home", {"Home"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(isAddableNetworkName(c.typed, c.listed), c.addable) << c.name;
}

// The interface flag is decided before the names. With it set, Guest is passed over for the listed
// Home; with it clear, Home is passed over and Cafe, the first unlisted name, is reported ahead of
// Shop.
TEST(AllowedNetworkRules, TheStatusLineNamesTheNetworkItMatchedOrMissed) {
    const std::string composed = "Caf\xC3\xA9", decomposed = "Cafe\xCC\x81";
    const struct {
        const char* name;
        bool allowedInterface;
        std::vector<std::string> current;
        std::vector<std::string> listed;
        NetworkStatus status;
    } cases[] = {
        {"a listed name on an allowed interface", true, {"Guest", "Home"}, {"Home"}, {Kind::matchedWiFi, "Home"}},
        {"allowed by the gateway, no name listed", true, {"Guest"}, {"Home"}, {Kind::matchedNetwork, {}}},
        {"allowed by the gateway on a wired link", true, {}, {}, {Kind::matchedNetwork, {}}},
        {"the first unlisted name", false, {"Home", "Cafe", "Shop"}, {"Home"}, {Kind::unlistedWiFi, "Cafe"}},
        {"every name listed, nothing allowed", false, {"Home"}, {"Home"}, {Kind::unmatched, {}}},
        {"no network at all", false, {}, {"Home"}, {Kind::unmatched, {}}},
        {"another spelling is not listed", false, {decomposed}, {composed}, {Kind::unlistedWiFi, decomposed}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetworkStatus::of(c.allowedInterface, c.current, c.listed), c.status) << c.name;
}

}  // namespace
}  // namespace vexa::dashboard::views
