#include "platform/net/lan_interface_addresses.h"

#include <gtest/gtest.h>

namespace vexa::platform::net {
namespace {

using L = LANInterfaceAddresses;

TEST(LANInterfaceAddresses, ParsesAndNormalisesUsableLiterals) {
    struct Row {
        const char* text;
        std::optional<std::string> literal;
    };
    const Row rows[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"10.0.0.7", "10.0.0.7"},
        {"100.64.1.1", "100.64.1.1"},
        {"8.8.8.8", "8.8.8.8"},
        {"FE80::1%en0", "fe80::1%en0"},
        {"2001:4860::0:1", "2001:4860::1"},
        {"fd00::2", "fd00::2"},
        {"127.0.0.1", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"::", std::nullopt},
        {"::1", std::nullopt},
        {"224.0.0.251", std::nullopt},
        {"192.0.2.1", std::nullopt},         // documentation
        {"2001:db8::1", std::nullopt},       // documentation
        {"2001:4860::1%en0", std::nullopt},  // a zone only on link-local
        {"host.local", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        auto parsed = L::parseAddress(row.text);
        EXPECT_EQ(parsed ? std::optional(parsed->literal) : std::nullopt, row.literal) << row.text;
    }
    EXPECT_EQ(L::globalAddress("8.8.8.8"), "8.8.8.8");
    EXPECT_FALSE(L::globalAddress("10.0.0.1"));
    EXPECT_EQ(L::interfaceAddresses({"10.0.0.1", "junk", "10.0.0.1", "fd00::2"}),
              (std::vector<std::string>{"10.0.0.1", "fd00::2"}));
}

TEST(LANInterfaceAddresses, SubnetsAreComparedUnderTheMask) {
    const std::set<std::string> lan = {"192.168.1.20", "100.64.0.5"};
    const std::vector<L::Subnet> subnets = {{"192.168.1.20", "255.255.255.0"}, {"100.64.0.5", "255.192.0.0"}};
    EXPECT_TRUE(L::Snapshot::sharesSubnet("192.168.1.20", "192.168.1.99", lan, subnets));
    EXPECT_FALSE(L::Snapshot::sharesSubnet("192.168.1.20", "192.168.2.99", lan, subnets));
    EXPECT_FALSE(L::Snapshot::sharesSubnet("192.168.1.21", "192.168.1.99", lan, subnets));
    EXPECT_FALSE(L::Snapshot::sharesSubnet("100.64.0.5", "100.64.0.6", lan, subnets));  // carrier-grade NAT
}

TEST(LANInterfaceAddresses, SnapshotHoldsNoLoopback) {
    const auto snapshot = L::current();
    for (const auto& a : snapshot.onDevice) EXPECT_NE(a, "127.0.0.1");
    EXPECT_LE(snapshot.shareableLAN.size(), L::maximumShared);
    EXPECT_FALSE(L::sourceAddress("127.0.0.1", 9));  // loopback is nobody's LAN address
}

}  // namespace
}  // namespace vexa::platform::net
