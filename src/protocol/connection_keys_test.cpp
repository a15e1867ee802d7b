/*
 * Pins fingerprints to known SHA-256 digests, the grouping rule to a table of cases, and the offer
 * texts to the suite name.
 */
#include "protocol/connection_keys.h"

#include <gtest/gtest.h>

namespace vexa::protocol {
namespace {

TEST(Fingerprint, FirstHalfOfSHA256InUpperCaseHex) {
    EXPECT_EQ(keyFingerprint(bytesOf("abc")), "BA7816BF8F01CFEA414140DE5DAE2223");
    // Empty input has a digest of its own, so it yields a full fingerprint.
    EXPECT_EQ(keyFingerprint(Bytes{}), "E3B0C44298FC1C149AFBF4C8996FB924");
}

TEST(Fingerprint, GroupsOfFourOnlyForHexText) {
    struct Case {
        const char* text;
        const char* grouped;
    };
    // A dash or a blank is no hex digit, so text that is already grouped comes back unchanged.
    const Case cases[] = {
        {"BA7816BF8F01CFEA414140DE5DAE2223", "BA78 16BF 8F01 CFEA 4141 40DE 5DAE 2223"},
        {"ABCDEF", "ABCD EF"},
        {"abcd", "abcd"},
        {"", ""},
        {"ABCD-EF01", "ABCD-EF01"},
        {"ABCD EF01", "ABCD EF01"},
        {"12345", "1234 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(groupedFingerprint(c.text), c.grouped) << c.text;
}

TEST(ConnectionSignaling, DescribesTheSealingSuite) {
    EXPECT_EQ(ConnectionSignaling::hpkeSuite(), (HPKESuite{0x0020, 0x0001, 0x0003}));
    EXPECT_FALSE(ConnectionSignaling::suiteName().empty());
    // The wording is localized, so only the presence of the suite name is checked.
    EXPECT_NE(ConnectionSignaling::encryptedOfferDescription().find(ConnectionSignaling::suiteName()),
              std::string::npos);
    EXPECT_NE(ConnectionSignaling::plaintextOfferDescription().find(ConnectionSignaling::suiteName()),
              std::string::npos);
}

}  // namespace
}  // namespace vexa::protocol
