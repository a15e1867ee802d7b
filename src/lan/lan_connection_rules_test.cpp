/*
 * Pins the stored form and the editing rules of the same-network allow-list. JSON text written
 * under the key goes through load, and rules written by save are read back by load, both against
 * an in-memory store. Hardware addresses go through the normalizer alone, and the edits of names
 * and gateways run on plain rule values without a store.
 */
#include "lan/lan_connection_rules.h"

#include <gtest/gtest.h>

#include "base/notification_center.h"

namespace vexa::lan {
namespace {

using Json = nlohmann::json;

// Stores the text as the key's bytes without parsing it, so malformed text reaches load unchanged.
void storeJson(UserDefaults& d, const std::string& text) { kAllowedLANsKey.set(d, bytesOf(text)); }

TEST(LANConnectionRules, LoadTakesWhatIsReadableElseTheDefaults) {
    auto d = UserDefaults::inMemory();
    EXPECT_EQ(LANConnectionRules::load(*d), LANConnectionRules{});

    // One bad part spoils the whole text: a missing field, a number among the names or an identity
    // without a mac discards even a readable isEnabled of true, so damaged rules leave the route
    // off.
    for (const char* unreadable :
         {"not json", R"({"ssids":[]})", R"({"isEnabled":true})", R"({"isEnabled":true,"ssids":[1]})",
          R"({"isEnabled":true,"ssids":[],"gatewayIdentities":[{"ip":"10.0.0.1"}]})"}) {
        storeJson(*d, unreadable);
        EXPECT_EQ(LANConnectionRules::load(*d), LANConnectionRules{}) << unreadable;
    }
    // This object has both required fields and would switch the route on if it were decoded.
    d->set(kAllowedLANsKey.key, Json{{"isEnabled", true}, {"ssids", Json::array()}});  // not data
    EXPECT_FALSE(LANConnectionRules::load(*d).isEnabled);

    storeJson(*d, R"({"isEnabled":true,"ssids":["Home"],"gateways":["192.168.1.1","10.0.0.1"],
        "gatewayIdentities":[{"ip":" 192.168.1.1 ","mac":"AA-BB-CC-DD-EE-FF"},
                             {"ip":"192.168.1.1","mac":"aa:bb:cc:dd:ee:ff"},
                             {"ip":"10.9.9.9","mac":"01:00:5e:00:00:01"}],"extra":1})");
    const auto rules = LANConnectionRules::load(*d);
    EXPECT_TRUE(rules.isEnabled);
    EXPECT_FALSE(rules.gatewayAccessGranted);
    EXPECT_EQ(rules.ssids, std::vector<std::string>{"Home"});
    EXPECT_EQ(rules.gateways, (std::vector<LANGateway>{{"192.168.1.1", "aa:bb:cc:dd:ee:ff"}}));
    EXPECT_EQ(rules.legacyGatewayIPs, std::vector<std::string>{"10.0.0.1"});
}

TEST(LANGateway, NormalizesOrRefusesHardwareAddresses) {
    struct Case {
        const char* ip;
        const char* mac;
        const char* expectedMAC;  // null: refused
    };
    // "aa::bb:cc:dd:ee" splits into six groups with one empty, so counting groups is not enough.
    // 01:00:5e:00:00:01 has the lowest bit of its first octet set, which marks a group address.
    const Case cases[] = {
        {"192.168.1.1", "AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"},
        {"fe80::1", "00:11:22:33:44:55", "00:11:22:33:44:55"},
        {"192.168.1.1", "aa:bb:cc:dd:ee", nullptr},
        {"192.168.1.1", "aa:bb:cc:dd:ee:ff:00", nullptr},
        {"192.168.1.1", "a:bb:cc:dd:ee:ff", nullptr},
        {"192.168.1.1", "aaa:bb:cc:dd:ee:ff", nullptr},
        {"192.168.1.1", "aa::bb:cc:dd:ee", nullptr},
        {"192.168.1.1", "gg:bb:cc:dd:ee:ff", nullptr},
        {"192.168.1.1", "01:00:5e:00:00:01", nullptr},
        {"192.168.1.1", "00:00:00:00:00:00", nullptr},
        {"192.168.1.1", "02:00:00:00:00:00", nullptr},
        {"fe80::1%en0", "aa:bb:cc:dd:ee:ff", nullptr},
        {"router", "aa:bb:cc:dd:ee:ff", nullptr},
    };
    for (const auto& c : cases) {
        auto g = LANGateway::normalized(c.ip, c.mac);
        EXPECT_EQ(g.has_value(), c.expectedMAC != nullptr) << c.ip << " " << c.mac;
        // Testing both sides keeps a mismatch reported above from going on to read an empty
        // optional or compare with null.
        if (g && c.expectedMAC) {
            EXPECT_EQ(g->mac, c.expectedMAC);
        }
    }
}

TEST(LANConnectionRules, SaveRoundTripsAndAnnouncesOnlyASwitchChange) {
    auto d = UserDefaults::inMemory();
    int posts = 0;
    auto sub = d->notifications().observe("VEXA.connectionRoutesChanged", d.get(),
                                                           [&](const Notification&) { ++posts; });
    LANConnectionRules rules;
    rules.ssids = {"Caf\xC3\xA9"};
    // The hardware address is already in normalized form; load normalizes what it reads, so upper
    // case here would not come back equal.
    rules.gateways = {{"10.0.0.1", "aa:bb:cc:dd:ee:01"}};
    rules.save(*d);
    // An empty store counts as switched off, so this first save changes the lists but not the
    // switch.
    EXPECT_EQ(posts, 0);  // the switch stayed off
    EXPECT_EQ(LANConnectionRules::load(*d), rules);

    rules.isEnabled = true;
    rules.save(*d);
    // The count is read straight after save, so the notification must be delivered before save
    // returns.
    EXPECT_EQ(posts, 1);
    rules.legacyGatewayIPs = {"10.0.0.2"};
    rules.save(*d);
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(LANConnectionRules::load(*d), rules);

    // A name that is not UTF-8 cannot be encoded: nothing is written.
    auto broken = rules;
    // Flipping the switch as well makes a partial write or a stray post visible.
    broken.isEnabled = false;
    broken.ssids = {"\xFF"};
    broken.save(*d);
    EXPECT_EQ(LANConnectionRules::load(*d), rules);
    EXPECT_EQ(posts, 1);
}

TEST(LANConnectionRules, NetworkNamesAreEditedByteForByte) {
    const std::string composed = "Caf\xC3\xA9";     // U+00E9
    const std::string decomposed = "Cafe\xCC\x81";  // e + U+0301
    struct Row {
        std::string name;
        bool added;
    };
    // The rows build up one list, so their order matters: the last is refused because an earlier
    // row added the same bytes.
    const Row rows[] = {
        {std::string(32, 'n'), true},
        {std::string(33, 'n'), false},
        {"", false},
        {"tab\there", false},
        {"line\nend", false},
        {"soft\xC2\xADhyphen", false},  // U+00AD is a format character
        {" Home ", true},               // kept as typed, blanks and all
        {composed, true},
        {decomposed, true},  // another spelling is another network
        {composed, false},   // already listed
    };
    LANConnectionRules rules;
    for (const auto& row : rows) EXPECT_EQ(rules.addNetworkName(row.name), row.added) << row.name;
    EXPECT_EQ(rules.ssids, (std::vector<std::string>{std::string(32, 'n'), " Home ", composed, decomposed}));
    EXPECT_TRUE(containsMatching(composed, rules.ssids));
    // Differs from the listed decomposed spelling in the case of its first letter alone.
    EXPECT_FALSE(containsMatching("cafe\xCC\x81", rules.ssids));

    auto other = rules;
    // Unicode treats both spellings as equivalent, so a comparison that normalized names would
    // find these lists equal.
    other.ssids[2] = decomposed;
    other.ssids[3] = composed;
    EXPECT_NE(other, rules);  // same names in another spelling order

    rules.removeNetworkName(decomposed);
    EXPECT_EQ(rules.ssids, (std::vector<std::string>{std::string(32, 'n'), " Home ", composed}));
    // The listed name has a blank on each side, so this matches nothing and the count stays at
    // three.
    rules.removeNetworkName("Home");
    EXPECT_EQ(rules.ssids.size(), 3u);
}

TEST(LANConnectionRules, GatewayListsAreEditedByExactEntries) {
    LANConnectionRules rules;
    // Both neighbours share one field with the entry removed below, so matching by address or by
    // hardware address alone would remove too much.
    rules.gateways = {
        {"10.0.0.1", "aa:bb:cc:dd:ee:01"}, {"10.0.0.1", "aa:bb:cc:dd:ee:02"}, {"10.0.0.2", "aa:bb:cc:dd:ee:01"}};
    rules.legacyGatewayIPs = {"10.0.0.9", "10.0.0.8", "10.0.0.9"};
    auto reordered = rules;
    // Order is part of equality, even though the entries are the same.
    std::swap(reordered.gateways[0], reordered.gateways[1]);
    EXPECT_NE(reordered, rules);

    rules.removeMatchingGateways("10.0.0.1", "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(rules.gateways,
              (std::vector<LANGateway>{{"10.0.0.1", "aa:bb:cc:dd:ee:02"}, {"10.0.0.2", "aa:bb:cc:dd:ee:01"}}));
    // Removes both occurrences, not just the first.
    rules.removeLegacyGatewayIP("10.0.0.9");
    EXPECT_EQ(rules.legacyGatewayIPs, std::vector<std::string>{"10.0.0.8"});
    rules.removeLegacyGatewayIP("10.0.0.7");
    EXPECT_EQ(rules.legacyGatewayIPs, std::vector<std::string>{"10.0.0.8"});

    // Identities take the address parser's verdict: loopback and documentation routers are refused.
    EXPECT_FALSE(LANGateway::normalized("127.0.0.1", "aa:bb:cc:dd:ee:ff"));
    EXPECT_FALSE(LANGateway::normalized("192.0.2.1", "aa:bb:cc:dd:ee:ff"));
    // The leading bytes are U+2003, an em space, so trimming reaches beyond ASCII blanks, and the
    // address returns in its short lower-case form. The literal is split because the hex escape
    // would otherwise take in the F, E, 8 and 0 that follow.
    EXPECT_EQ(LANGateway::normalized("\xE2\x80\x83"
                                     "FE80::0:1\n",
                                     " aa:bb:cc:dd:ee:ff\t")
                  ->ip,
              "fe80::1");
}

}  // namespace
}  // namespace vexa::lan
