#include "protocol/protocol_version.h"

#include <gtest/gtest.h>

namespace vexa::protocol {
namespace {

using V = VEXAProtocolVersion;
using Case = V::Failure::Case;

const std::string offer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=sctp-port:5000\r\n";

const SessionID someID = *parseUUID("0f8fad5b-d9cb-469f-a165-70867728950e");

template <typename F>
std::optional<Case> failureOf(F&& f) {
    try {
        f();
    } catch (const V::Failure& failure) {
        return failure.which();
    }
    return std::nullopt;
}

TEST(ProtocolVersion, ReplacesAndSupportedLinesGoJustBeforeTheMediaSectionAndReadBack) {
    const auto withAttributes = V::insertReplacesAttribute(offer, {1}, someID);
    const auto media = withAttributes.find("m=application");
    const std::string expectedTail =
        "a=x-vexa-replaces:0F8FAD5B-D9CB-469F-A165-70867728950E\r\na=x-vexa-supported-protocol-versions:1\r\n";
    ASSERT_GE(media, expectedTail.size());
    EXPECT_EQ(withAttributes.substr(media - expectedTail.size(), expectedTail.size()), expectedTail);

    const auto read = V::offerAttributes(withAttributes);
    EXPECT_EQ(read.description, offer);
    EXPECT_EQ(read.versions, ProtocolVersionList{1});
    EXPECT_EQ(read.replaces, someID);

    const auto withoutID = V::insertReplacesAttribute(offer, {1}, std::nullopt);
    EXPECT_EQ(withoutID.find("a=x-vexa-replaces"), std::string::npos);
    EXPECT_NE(withoutID.find("a=x-vexa-supported-protocol-versions:1\r\nm="), std::string::npos);
}

TEST(ProtocolVersion, LineGoesFirstWithoutMediaSectionAndTwiceIsRefused) {
    EXPECT_EQ(V::insertVersionAttribute("v=0\r\n", 1), "a=x-vexa-protocol-version:1\r\nv=0\r\n");
    const auto offered = V::insertSupportedVersionsAttribute(offer, {1, 2});
    EXPECT_EQ(failureOf([&] { V::insertVersionAttribute(offered, 1); }), Case::invalidNegotiation);
    EXPECT_EQ(failureOf([&] { V::insertSupportedVersionsAttribute(offered, {1}); }), Case::invalidNegotiation);
    EXPECT_EQ(failureOf([&] { V::insertVersionAttribute("", 1); }), Case::invalidNegotiation);
}

TEST(ProtocolVersion, ReadingValuesChecksEveryPiece) {
    struct Row {
        std::string value;
        std::string_view name;
        bool ok;
    };
    const Row rows[] = {
        {"1", V::versionName, true},
        {"1,2", V::versionName, false},  // an answer carries exactly one
        {"01", V::versionName, false},
        {"+1", V::versionName, false},
        {" 1", V::versionName, false},
        {"-1", V::versionName, false},
        {"0", V::versionName, false},
        {"9007199254740991", V::versionName, true},
        {"9007199254740992", V::versionName, false},
        {"99999999999999999999999", V::versionName, false},
        {"1,2,3", V::supportedVersionsName, true},
        {"1,1", V::supportedVersionsName, false},
        {"1,,2", V::supportedVersionsName, false},
        {"1,", V::supportedVersionsName, false},
        {"", V::supportedVersionsName, false},
    };
    for (const auto& row : rows) {
        const auto text = "v=0\r\n" + std::string(row.name) + ":" + row.value + "\r\n" + offer.substr(5);
        const auto failure = failureOf([&] {
            const auto read = V::integerList(text, row.name);
            EXPECT_EQ(read.description, offer);
        });
        EXPECT_EQ(failure.has_value(), !row.ok) << row.value;
        if (failure) {
            EXPECT_EQ(*failure, Case::invalidNegotiation);
        }
    }
}

TEST(ProtocolVersion, ReadingTheWrongFamilyMemberOrADuplicateFails) {
    const auto answer = V::insertVersionAttribute(offer, 1);
    EXPECT_EQ(failureOf([&] { V::integerList(answer, V::supportedVersionsName); }), Case::invalidNegotiation);
    const auto both = "a=x-vexa-protocol-version:1\r\n" + V::insertSupportedVersionsAttribute(offer, {1});
    EXPECT_EQ(failureOf([&] { V::integerList(both, V::versionName); }), Case::invalidNegotiation);
    // A line of the family in a media section still counts.
    const auto inMedia = offer + "a=x-vexa-protocol-version:1\r\n";
    EXPECT_EQ(V::integerList(inMedia, V::versionName).description, offer);

    const auto plain = V::integerList(offer, V::versionName);
    EXPECT_EQ(plain.description, offer);
    EXPECT_FALSE(plain.versions.has_value());
}

// A valid supported-versions list whose value text has exactly `length` bytes.
ProtocolVersionList listOfLength(std::size_t length) {
    ProtocolVersionList list;
    ProtocolVersion next16 = 1'000'000'000'000'000;
    while (length > 0) {
        std::size_t digits = length <= 16 ? length : (length == 17 ? 15 : 16);
        if (digits == 16) {
            list.push_back(next16++);
        } else {
            ProtocolVersion v = 7;
            for (std::size_t d = 1; d < digits; ++d) v = v * 10;
            list.push_back(digits == 1 ? 7 : v + 7);
        }
        length -= digits;
        if (length > 0) --length;  // the comma
    }
    return list;
}

std::string supportedLine(const ProtocolVersionList& list) {
    std::string value;
    for (auto v : list) value += (value.empty() ? "" : ",") + std::to_string(v);
    return std::string(V::supportedVersionsName) + ":" + value;
}

TEST(ProtocolVersion, SizeLimitsOfDescriptionsAndLines) {
    std::string big = offer;
    big.resize(65'600, 'x');
    EXPECT_EQ(failureOf([&] { V::integerList(big, V::versionName); }), Case::invalidNegotiation);

    // 65,600 bytes holding a 100-byte line: the rest, 65,498 bytes, is within the limit.
    const auto line = supportedLine(listOfLength(100 - V::supportedVersionsName.size() - 1));
    ASSERT_EQ(line.size(), 100u);
    std::string description = line + "\r\n" + offer;
    description.resize(65'600, 'y');
    EXPECT_EQ(V::integerList(description, V::supportedVersionsName).description.size(), 65'498u);

    for (std::size_t lineBytes : {158u, 159u}) {
        const auto list = listOfLength(lineBytes - V::supportedVersionsName.size() - 1);
        ASSERT_TRUE(V::isValidList(list));
        ASSERT_EQ(supportedLine(list).size(), lineBytes);
        const bool fits = lineBytes == 158;
        EXPECT_EQ(!failureOf([&] { V::insertSupportedVersionsAttribute(offer, list); }), fits);
        EXPECT_EQ(!failureOf([&] { V::integerList(supportedLine(list) + "\r\n" + offer, V::supportedVersionsName); }),
                  fits);
    }
}

TEST(ProtocolVersion, ReplacesLineMustBeASessionLevelUUID) {
    const auto afterMedia =
        V::insertSupportedVersionsAttribute(offer, {1}) + "a=x-vexa-replaces:0F8FAD5B-D9CB-469F-A165-70867728950E\r\n";
    EXPECT_EQ(failureOf([&] { V::offerAttributes(afterMedia); }), Case::invalidNegotiation);
    const auto notUUID = "a=x-vexa-replaces:nope\r\n" + offer;
    EXPECT_EQ(failureOf([&] { V::offerAttributes(notUUID); }), Case::invalidNegotiation);
    const auto lowerCase = "a=x-vexa-replaces:0f8fad5b-d9cb-469f-a165-70867728950e\r\n" + offer;
    EXPECT_EQ(V::offerAttributes(lowerCase).replaces, someID);
}

TEST(ProtocolVersion, NegotiationTable) {
    struct Row {
        std::optional<ProtocolVersionList> peer;
        ProtocolVersionList local;
        std::optional<ProtocolVersion> agreed;
        std::optional<Case> failure;
    };
    const Row rows[] = {
        {ProtocolVersionList{2, 3}, {1}, std::nullopt, Case::updateLocal},
        {ProtocolVersionList{1}, {2}, std::nullopt, Case::updatePeer},
        {std::nullopt, {1}, 1, std::nullopt},
        {ProtocolVersionList{1, 2, 3}, {3, 2}, 3, std::nullopt},
        {ProtocolVersionList{1}, {}, std::nullopt, Case::invalidNegotiation},
        {ProtocolVersionList{}, {1}, std::nullopt, Case::invalidNegotiation},
        {ProtocolVersionList{1, 1}, {1}, std::nullopt, Case::invalidNegotiation},
        {ProtocolVersionList{0}, {1}, std::nullopt, Case::invalidNegotiation},
    };
    for (const auto& row : rows) {
        std::optional<ProtocolVersion> agreed;
        const auto failure = failureOf([&] { agreed = V::negotiate(row.peer, row.local); });
        EXPECT_EQ(agreed, row.agreed);
        EXPECT_EQ(failure, row.failure);
    }
}

TEST(ProtocolVersion, VerifyingTheClaimedVersion) {
    EXPECT_EQ(V::verifyNegotiated(std::nullopt, std::nullopt, {1}), 1);
    EXPECT_EQ(failureOf([] { V::verifyNegotiated(2, std::nullopt, {1}); }), Case::updateLocal);
    EXPECT_EQ(failureOf([] { V::verifyNegotiated(1, ProtocolVersionList{2}, {1}); }), Case::invalidNegotiation);
    EXPECT_EQ(V::verifyNegotiated(2, ProtocolVersionList{1, 2}, {1, 2}), 2);
}

TEST(ProtocolVersion, FailureKeys) {
    EXPECT_EQ(V::Failure(Case::updateLocal).key(), "connection.protocol.peer.newer");
    EXPECT_EQ(V::Failure(Case::updatePeer).key(), "connection.protocol.peer.older");
    EXPECT_EQ(V::Failure(Case::invalidNegotiation).key(), "connection.protocol.version.invalid");
}

TEST(ProtocolVersion, UnicodeLineEndsSplitLines) {
    // NEL ends the line before it, so the version line that follows is found and cut whole.
    const std::string text =
        "v=0\xC2\x85"
        "a=x-vexa-protocol-version:1\xE2\x80\xA8m=application 9\n";
    const auto read = V::integerList(text, V::versionName);
    EXPECT_EQ(read.description, "v=0\xC2\x85m=application 9\n");
}

}  // namespace
}  // namespace vexa::protocol
