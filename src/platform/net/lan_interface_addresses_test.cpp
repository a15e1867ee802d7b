/*
 * Checks the address rules mostly on fixed data: tables of literals, hand-built entries and
 * hand-built subnets go in, and exact lists come out. Parsing is covered first, since the
 * selection, subnet and snapshot tests rely on its canonical literals. Only the last test touches
 * the real system, so it asserts just what holds whatever interfaces the machine has.
 */
#include "platform/net/lan_interface_addresses.h"

#include <gtest/gtest.h>

namespace vexa::platform::net {
namespace {

using L = LANInterfaceAddresses;
using S = L::Scope;

// Rows sit on both sides of range borders, such as 172.16 against 172.32 and 2001:1ff against
// 2001:200. A nullopt pair means the text must be refused.
TEST(LANInterfaceAddresses, ParsesAndClassifiesLiterals) {
    struct Row {
        std::string text;
        std::optional<std::string> literal;
        std::optional<S> scope;
    };
    // At 39 + 1 + 15 = 55 bytes with a valid zone, this passes the length check, so the refusal
    // comes from the scope of ::1.
    const std::string notLinkLocal = "0000:0000:0000:0000:0000:0000:0000:0001%abcdefghijklmno";
    // The row with an embedded NUL passes its length, 9, explicitly; built from the bare literal,
    // the string would end before the NUL and parse as 10.0.0.1.
    const Row rows[] = {
        {"192.168.1.20", "192.168.1.20", S::privateIPv4},
        {"10.0.0.7", "10.0.0.7", S::privateIPv4},
        {"172.16.0.1", "172.16.0.1", S::privateIPv4},
        {"172.32.0.1", "172.32.0.1", S::globalIPv4},
        {"100.64.0.1", "100.64.0.1", S::privateIPv4},
        {"100.128.0.1", "100.128.0.1", S::globalIPv4},
        {"8.8.8.8", "8.8.8.8", S::globalIPv4},
        {"169.254.1.7", "169.254.1.7", S::linkLocalIPv4},
        {"169.254.0.7", std::nullopt, std::nullopt},
        {"169.254.255.7", std::nullopt, std::nullopt},
        {"127.0.0.1", std::nullopt, std::nullopt},
        {"0.0.0.0", std::nullopt, std::nullopt},
        {"224.0.0.1", std::nullopt, std::nullopt},
        {"192.0.2.5", std::nullopt, std::nullopt},
        {"192.0.0.9", std::nullopt, std::nullopt},
        {"192.88.99.1", std::nullopt, std::nullopt},
        {"198.19.0.1", std::nullopt, std::nullopt},
        {"198.51.100.3", std::nullopt, std::nullopt},
        {"203.0.113.9", std::nullopt, std::nullopt},
        {"FE80::1%en0", "fe80::1", S::linkLocalIPv6},
        {"fe80::1%", std::nullopt, std::nullopt},
        {"fe80::1%en0%x", std::nullopt, std::nullopt},
        {"fe80::1%abcdefghijklmnop", std::nullopt, std::nullopt},  // 16-character zone
        {"fe80::1%abcdefghijklmno", "fe80::1", S::linkLocalIPv6},
        {"fe80::1%e n", std::nullopt, std::nullopt},
        {"192.168.1.2%en0", std::nullopt, std::nullopt},
        {"2a00::1%en0", std::nullopt, std::nullopt},
        {"::1", std::nullopt, std::nullopt},
        {"::", std::nullopt, std::nullopt},
        {"ff02::1", std::nullopt, std::nullopt},
        {"::ffff:10.0.0.1", std::nullopt, std::nullopt},
        {"2001:db8::1", std::nullopt, std::nullopt},
        {"2001:1ff::1", std::nullopt, std::nullopt},
        {"2001:200::1", "2001:200::1", S::globalIPv6},
        {"2002::1", std::nullopt, std::nullopt},
        {"2620:4f:8000::1", std::nullopt, std::nullopt},
        {"3fff::1", std::nullopt, std::nullopt},
        {"3fff:1000::1", "3fff:1000::1", S::globalIPv6},
        {"fec0::1", std::nullopt, std::nullopt},
        {"fd12::1", "fd12::1", S::uniqueLocalIPv6},
        {"2a01::1", "2a01::1", S::globalIPv6},
        {"2001:4860:0:0::0:1", "2001:4860::1", S::globalIPv6},
        {"host.local", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::string("10.0.0.1\0", 9), std::nullopt, std::nullopt},
        {"fe80:0000:0000:0000:0000:0000:0000:0001%abcdefghijklmno", "fe80::1", S::linkLocalIPv6},  // 55 bytes
        {"fe80:0000:0000:0000:0000:0000:0000:0001%abcdefghijklmno" + std::string(8, 'x'), std::nullopt, std::nullopt},
        {notLinkLocal, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        auto parsed = L::parseAddress(row.text);
        // Literal and scope are compared as optionals, so a refused text and a wrong value both
        // show up as a mismatch without dereferencing an empty result.
        EXPECT_EQ(parsed ? std::optional(parsed->literal) : std::nullopt, row.literal) << row.text;
        EXPECT_EQ(parsed ? std::optional(parsed->scope) : std::nullopt, row.scope) << row.text;
    }
}

TEST(LANInterfaceAddresses, LongTextsAreRefusedBeforeParsing) {
    // The longest text the address parser takes: six full groups, a dotted quad and a 15-byte zone.
    const std::string longest = "fe80:0000:0000:0000:0000:0000:255.255.255.255%abcdefghijklmno";
    // 30 bytes of groups and colons, 15 of dotted quad, the '%' and a 15-byte zone make 61, just
    // inside the parser's limit of 62.
    ASSERT_EQ(longest.size(), 61u);
    EXPECT_EQ(L::parseAddress(longest)->literal, "fe80::ffff:ffff");
    // 63 bytes exceed the limit. 62 bytes pass it and are refused by the address parser instead,
    // so both stages are exercised.
    EXPECT_FALSE(L::parseAddress(std::string(63, '1')));
    EXPECT_FALSE(L::parseAddress(std::string(62, '1')));
}

TEST(LANInterfaceAddresses, GlobalAddressOnlyForGlobalScopes) {
    EXPECT_EQ(L::globalAddress(std::string_view("8.8.8.8")), "8.8.8.8");
    EXPECT_EQ(L::globalAddress(std::string_view("2A01::1")), "2a01::1");
    EXPECT_FALSE(L::globalAddress(std::string_view("10.0.0.1")));
    EXPECT_FALSE(L::globalAddress(std::string_view("fe80::1")));
    EXPECT_FALSE(L::globalAddress(std::nullopt));
}

TEST(LANInterfaceAddresses, InterfaceAddressesKeepPrivateOverGlobal) {
    struct Row {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    std::vector<std::string> eleven;
    // Inserted in descending order so the result depends on sorting. Text order puts .10 and .11
    // right after .1, and the limit of eight then drops .7, .8 and .9.
    for (int i = 11; i >= 1; --i) eleven.push_back("10.0.0." + std::to_string(i));
    // The first row loses its global address to a private one, while link-local survives. The
    // second has no private address and keeps the lowest global of each family. The fourth drops
    // junk and a duplicate.
    const Row rows[] = {
        {{"10.0.0.2", "2a01::5", "fe80::1%en0"}, {"10.0.0.2", "fe80::1"}},
        {{"2a01::6", "2a01::5", "fe80::1", "11.0.0.9", "11.0.0.3"}, {"11.0.0.3", "2a01::5", "fe80::1"}},
        {eleven, {"10.0.0.1", "10.0.0.10", "10.0.0.11", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}},
        {{"junk", "10.0.0.1", "10.0.0.1", "fd00::2", "169.254.3.3"}, {"10.0.0.1", "fd00::2", "169.254.3.3"}},
        {{}, {}},
    };
    for (const auto& row : rows) EXPECT_EQ(L::interfaceAddresses(row.in), row.out) << ::testing::PrintToString(row.in);
}

// The snapshot is filled by hand, so assignedLAN and subnets can disagree in ways the rows need.
TEST(LANInterfaceAddresses, SubnetsAreComparedUnderTheMask) {
    struct Row {
        std::string local, remote;
        bool shares;
    };
    L::Snapshot s;
    s.assignedLAN = {"192.168.1.20", "100.64.0.5", "fd00::1"};
    s.subnets = {L::Subnet("192.168.1.20", "255.255.255.0"), L::Subnet("100.64.0.5", "255.192.0.0"),
                 L::Subnet("fd00::1", "ffff:ffff:ffff:ffff::"), L::Subnet("192.168.9.9", "255.255.255.0")};
    const Row rows[] = {
        {"192.168.1.20", "192.168.1.99", true},    {"192.168.1.20", "192.168.2.99", false},
        {"192.168.1.21", "192.168.1.99", false},  // not ours
        {"192.168.9.9", "192.168.9.1", false},    // bytes would match, but not a shareable address
        {"100.64.0.5", "100.64.0.6", false},      // carrier-grade NAT never shares
        {"192.168.1.20", "fd00::2", false},       // another family
        {"fd00::1", "fd00::abcd", true},           {"fd00::1", "fd01::1", false},
        {"192.168.1.20", "not an address", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(s.sharesSubnet(row.local, row.remote), row.shares) << row.local << " " << row.remote;
}

// The entries mix shareable and other interfaces, and each expected list leaves out something
// different.
TEST(LANInterfaceAddresses, SnapshotSortsAndSeparatesShareableAddresses) {
    const std::vector<L::Entry> entries = {
        {"wlan0", "192.168.1.20", "255.255.255.0", true},
        {"wlan0", "fe80::1%wlan0", "ffff:ffff:ffff:ffff::", true},
        {"docker0", "172.17.0.1", "255.255.0.0", false},
        {"docker0", "fe80::42%docker0", std::nullopt, false},
        {"tun0", "2a01::9", std::nullopt, false},
        {"eth0", "10.0.0.3", "0.0.0.0", true},  // an all-zero mask gives no subnet
        {"eth0", "127.0.0.1", "255.0.0.0", true},
    };
    const auto s = L::snapshotOf(entries);
    // Private IPv4 comes first in text order, then global IPv6, then link-local. fe80::42 is
    // missing because docker0 is not shareable.
    EXPECT_EQ(s.onDevice, (std::vector<std::string>{"10.0.0.3", "172.17.0.1", "192.168.1.20", "2a01::9", "fe80::1"}));
    // The shareable side has private addresses and no global one. 2a01::9 is absent because tun0
    // is not shareable, not because a private address displaced it.
    EXPECT_EQ(s.shareableLAN, (std::vector<std::string>{"10.0.0.3", "192.168.1.20", "fe80::1"}));
    EXPECT_EQ(s.assignedLAN, (std::set<std::string>{"10.0.0.3", "192.168.1.20", "fe80::1"}));
    EXPECT_EQ(s.assignedAddresses,
              (std::set<std::string>{"10.0.0.3", "172.17.0.1", "192.168.1.20", "2a01::9", "fe80::1", "fe80::42"}));
    ASSERT_EQ(s.subnets.size(), 3u);  // 127.0.0.1 has bytes and a mask even though it never parses
    EXPECT_EQ(s.subnets[0], L::Subnet("192.168.1.20", "255.255.255.0"));
    EXPECT_TRUE(s.sharesSubnet("192.168.1.20", "192.168.1.1"));
    EXPECT_FALSE(s.sharesSubnet("172.17.0.1", "172.17.0.2"));

    // No entries must give an entirely empty snapshot rather than an error.
    const auto empty = L::snapshotOf({});
    EXPECT_TRUE(empty.onDevice.empty() && empty.shareableLAN.empty() && empty.assignedAddresses.empty() &&
                empty.assignedLAN.empty() && empty.subnets.empty());
}

// A machine without a usable interface passes too: the loop then has nothing to visit and the size
// is zero.
TEST(LANInterfaceAddresses, SystemSnapshotAndSourceAddress) {
    const auto snapshot = L::current();
    for (const auto& a : snapshot.onDevice) EXPECT_NE(a, "127.0.0.1");
    EXPECT_LE(snapshot.shareableLAN.size(), L::maximumShared);
    // These four calls are refused on their arguments alone, before any socket is opened, so the
    // results do not depend on the machine's routes.
    EXPECT_FALSE(L::sourceAddress("127.0.0.1", 9));  // loopback is nobody's LAN address
    EXPECT_FALSE(L::sourceAddress("192.168.1.1", 0));
    EXPECT_FALSE(L::sourceAddress("fe80::1", 9));
    EXPECT_FALSE(L::sourceAddress("169.254.1.1", 9));
    // On Linux, lo exists in sysfs but its type is not "1". "../lo" is refused for its slash
    // before any path is looked up, and the last name has no directory.
    EXPECT_EQ(interfaceKind("lo"), InterfaceKind::other);
    EXPECT_EQ(interfaceKind("../lo"), InterfaceKind::other);
    EXPECT_EQ(interfaceKind("no-such-interface0"), InterfaceKind::other);
}

}  // namespace
}  // namespace vexa::platform::net
