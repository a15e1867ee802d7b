/*
 * Exercises the directory's reading, validating, normalizing, encoding and signing rules, mostly
 * through tables whose rows each differ from a valid case in one respect. Three fixed devices and
 * a fixed time are shared: phone usually acts as the source, mac as the target, and other as a
 * device that does not belong. failureOf turns a thrown directory error into a comparable value,
 * so a row can expect either success or one particular failure. Row names are printed with a
 * failed check, which identifies the row inside its loop.
 */
#include "directory/personal_device.h"

#include <gtest/gtest.h>

#include "directory/testing/directory_test_support.h"

namespace vexa::directory {
namespace {

using namespace std::chrono_literals;
using platform::cloud::CloudRecord;
using testing::TestDevice;
using Case = PersonalDeviceDirectoryFailure;

// None means the operation finished. Only directory errors are caught, so any other exception
// escapes and fails the test instead of passing for an expected refusal.
std::optional<Case> failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const PersonalDeviceDirectoryError& e) {
        return e.which();
    }
    return std::nullopt;
}

// Stores the text as bytes, the type the decoder asks for. A payload set as a string is refused
// whatever it contains.
CloudRecord rosterRecord(const std::string& payload) {
    CloudRecord record(records::kRosterType, records::rosterID());
    record.set(records::kPayload, bytesOf(payload));
    return record;
}

// Validation takes the time as a parameter, so a fixed value makes the 360 s boundary exact and
// independent of the clock.
const Date now = Date(std::chrono::seconds(1'800'000'000));
const TestDevice mac, phone, other;

TEST(DeviceIdentifiers, AreThirtyTwoUpperCaseHexDigits) {
    const struct {
        std::string text;
        bool valid;
    } rows[] = {
        {mac.id(), true},
        {"0123456789ABCDEF0123456789ABCDEF", true},
        {"0123456789abcdef0123456789abcdef", false},
        {"0123456789ABCDEF0123456789ABCDE", false},
        {"0123456789ABCDEF0123456789ABCDEF0", false},
        {"0123456789ABCDEG0123456789ABCDEF", false},
        {"", false},
    };
    // The rows cover both length neighbours, 31 and 33, one letter just past F, and lower case, so
    // loosening either the length or the alphabet check fails here.
    for (const auto& row : rows) EXPECT_EQ(isValidDeviceID(row.text), row.valid) << row.text;
}

TEST(KeyTexts, MustBeTheExactKeyOfTheFingerprint) {
    const std::string good = mac.code();
    // Drops the five characters of "GTK1." so that rows can put other prefixes before the same
    // base64 text.
    const std::string body = good.substr(5);
    // Keys one byte too short and one too long are paired below with their own fingerprints. The
    // fingerprint comparison would therefore succeed, and only the size check can refuse them.
    Bytes short63 = mac.key();
    short63.pop_back();
    Bytes long65 = mac.key();
    long65.push_back(7);
    // The url-alphabet row computes its expectation: the two alphabets differ in just two
    // characters, and a key that uses neither gives the same text in both, which is then valid.
    // The 128-byte row fills up with "=" to land exactly on the first refused length.
    const struct {
        const char* name;
        std::string code;
        std::string fingerprint;
        bool valid;
    } rows[] = {
        {"the device's own", good, mac.id(), true},
        {"another device's fingerprint", good, other.id(), false},
        {"trailing line break", good + "\n", mac.id(), false},
        {"leading space", " " + good, mac.id(), false},
        {"prefix in lower case", "gtk1." + body, mac.id(), false},
        {"another prefix", "GTK2." + body, mac.id(), false},
        {"63 bytes", "GTK1." + base64Encode(short63), protocol::keyFingerprint(short63), false},
        {"65 bytes", "GTK1." + base64Encode(long65), protocol::keyFingerprint(long65), false},
        {"unpadded", "GTK1." + base64Encode(mac.key(), Base64Alphabet::standard, Base64Padding::unpadded), mac.id(),
         false},
        {"url alphabet", "GTK1." + base64Encode(mac.key(), Base64Alphabet::url), mac.id(),
         base64Encode(mac.key(), Base64Alphabet::url) == body},
        {"128 bytes", good + std::string(128 - good.size(), '='), mac.id(), false},
    };
    for (const auto& row : rows) {
        const auto failure = failureOf([&] { validateCode(row.code, row.fingerprint); });
        // Comparing against none as well as against the case means a valid row fails if any
        // directory error is thrown, and an invalid one fails if nothing or another case is
        // thrown.
        EXPECT_EQ(failure, row.valid ? std::nullopt : std::optional(Case::invalidExchange)) << row.name;
    }
}

TEST(RosterReading, OneBadEntryMakesTheWholeRosterUnreadable) {
    const std::string a = mac.id(), b = phone.id();
    // Builds the JSON by hand instead of through encodeRoster, so that rows can hold entries the
    // encoder would not produce. The extra text goes in before the closing brace and has to bring
    // its own leading comma.
    auto entry = [](const std::string& id, const std::string& name, const std::string& kind, std::string extra = "") {
        return R"({"id":")" + id + R"(","name":")" + name + R"(","kind":")" + kind + "\"" + extra + "}";
    };
    // The row with unknown keys also carries a signature that was never made by the device and
    // still expects one entry, because reading decodes signatures without verifying them. The
    // duplicate row uses two different names, so it is the id alone that clashes.
    const struct {
        const char* name;
        std::string payload;
        std::optional<std::size_t> entries;  // none: unreadable
    } rows[] = {
        {"empty array", "[]", 0},
        {"two entries", "[" + entry(a, "Desk", "mac") + "," + entry(b, "Pocket", "phone") + "]", 2},
        {"unknown keys ignored", "[" + entry(a, "Desk", "mac", R"(,"colour":"red","signature":"AAAA")") + "]", 1},
        {"null optional keys", "[" + entry(a, "Desk", "mac", R"(,"revokedPairings":null)") + "]", 1},
        {"duplicate id", "[" + entry(a, "Desk", "mac") + "," + entry(a, "Attic", "mac") + "]", std::nullopt},
        {"unknown kind", "[" + entry(a, "Desk", "watch") + "]", std::nullopt},
        {"untrimmed name", "[" + entry(a, " Desk", "mac") + "]", std::nullopt},
        {"empty name", "[" + entry(a, "", "mac") + "]", std::nullopt},
        {"lower-case id", "[" + entry("0123456789abcdef0123456789abcdef", "Desk", "mac") + "]", std::nullopt},
        {"missing name", R"([{"id":")" + a + R"(","kind":"mac"}])", std::nullopt},
        {"number as name", R"([{"id":")" + a + R"(","name":5,"kind":"mac"}])", std::nullopt},
        {"bad revision", "[" + entry(a, "Desk", "mac", R"(,"revokedPairings":{")" + b + R"(":"nope"})") + "]",
         std::nullopt},
        {"fractional version", "[" + entry(a, "Desk", "mac", R"(,"supportedProtocolVersions":[1.5])") + "]",
         std::nullopt},
        {"object instead of array", "{}", std::nullopt},
        {"not JSON", "[{", std::nullopt},
    };
    for (const auto& row : rows) {
        const CloudRecord record = rosterRecord(row.payload);
        // Stays none when decoding throws, so a row that should be readable fails the comparison
        // below instead of passing with a stale count.
        std::optional<std::size_t> count;
        const auto failure = failureOf([&] { count = decodeRoster(&record).size(); });
        if (row.entries) {
            EXPECT_EQ(count, row.entries) << row.name;
        } else {
            EXPECT_EQ(failure, Case::invalidDevice) << row.name;
        }
    }

    // No record and a record without payload are an empty roster; a payload of another type is not.
    EXPECT_TRUE(decodeRoster(nullptr).empty());
    // A record that exists but has no payload field behaves like no record at all.
    CloudRecord bare(records::kRosterType, records::rosterID());
    EXPECT_TRUE(decodeRoster(&bare).empty());
    // As bytes this text would be a readable empty roster, so the refusal can only come from the
    // type of the field.
    bare.set(records::kPayload, std::string("[]"));
    EXPECT_EQ(failureOf([&] { decodeRoster(&bare); }), Case::invalidDevice);
}

TEST(RosterReading, AcceptsExactlyTheSizeLimit) {
    const std::string entry = R"({"id":")" + mac.id() + R"(","name":"Desk","kind":"mac"})";
    std::string payload = "[" + entry + "]";
    // Spaces before the closing bracket are legal JSON whitespace, so the payload grows to exactly
    // the limit while its single entry stays the same.
    payload.insert(payload.size() - 1, records::kMaxRosterBytes - payload.size(), ' ');
    ASSERT_EQ(payload.size(), 524288u);
    const CloudRecord largest = rosterRecord(payload);
    EXPECT_EQ(decodeRoster(&largest).size(), 1u);
    // One more space makes 524289 bytes. The JSON is still valid, so the size alone causes the
    // refusal.
    payload.insert(payload.size() - 1, " ");
    const CloudRecord over = rosterRecord(payload);
    EXPECT_EQ(failureOf([&] { decodeRoster(&over); }), Case::invalidDevice);
}

TEST(RosterMerge, StoresTheNormalisedEntry) {
    // other is deliberately missing from the list, so a revocation of it has to disappear while
    // one of phone is kept.
    const std::vector<std::string> listed = {mac.id(), phone.id()};
    const Uuid revision = Uuid::random();
    // Expected entries that name only an id and a name rely on the defaults: kind mac and no
    // revocations, versions or signature. The row with revocations of the device itself and of an
    // unlisted one expects the map to be absent, not empty.
    const struct {
        const char* name;
        PersonalDevice device;
        std::optional<PersonalDevice> stored;  // none: invalidDevice
    } rows[] = {
        {"trimmed name", {mac.id(), "  Desk \n", PersonalDeviceKind::mac}, PersonalDevice{mac.id(), "Desk"}},
        {"phone without a name",
         {phone.id(), "\t", PersonalDeviceKind::phone},
         PersonalDevice{phone.id(), "iPhone", PersonalDeviceKind::phone}},
        {"mac without a name", {mac.id(), "", PersonalDeviceKind::mac}, PersonalDevice{mac.id(), "Mac"}},
        {"revocations of itself and unlisted devices",
         {mac.id(), "Desk", PersonalDeviceKind::mac,
          std::map<std::string, Uuid>{{mac.id(), revision}, {other.id(), revision}}},
         PersonalDevice{mac.id(), "Desk"}},
        {"revocation of a listed device kept",
         {mac.id(), "Desk", PersonalDeviceKind::mac,
          std::map<std::string, Uuid>{{phone.id(), revision}, {other.id(), revision}}, ProtocolVersionList{1}},
         PersonalDevice{mac.id(), "Desk", PersonalDeviceKind::mac, std::map<std::string, Uuid>{{phone.id(), revision}},
                        ProtocolVersionList{1}}},
        {"empty revocations stored as absent",
         {mac.id(), "Desk", PersonalDeviceKind::mac, std::map<std::string, Uuid>{}},
         PersonalDevice{mac.id(), "Desk"}},
        {"signature dropped",
         {mac.id(), "Desk", PersonalDeviceKind::mac, std::nullopt, std::nullopt, std::string("c2ln")},
         PersonalDevice{mac.id(), "Desk"}},
        {"lower-case id", {"0123456789abcdef0123456789abcdef", "Desk"}, std::nullopt},
    };
    for (const auto& row : rows) {
        std::optional<PersonalDevice> stored;
        const auto failure = failureOf([&] { stored = normalizedDevice(row.device, listed); });
        if (row.stored) {
            // Compares whole entries, so a field that normalizing should have dropped, such as the
            // signature, shows up as a difference.
            EXPECT_EQ(stored, row.stored) << row.name;
        } else {
            EXPECT_EQ(failure, Case::invalidDevice) << row.name;
        }
    }
}

TEST(RosterEntries, EncodeToTheWireFormAndBack) {
    // Parsed from lower case on purpose; the expected text below has it in upper case, which pins
    // the written form of a UUID.
    const Uuid revision = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    const PersonalDevice device{mac.id(), "Desk", PersonalDeviceKind::mac,
                                std::map<std::string, Uuid>{{phone.id(), revision}}, ProtocolVersionList{1}};
    const std::string text = textOf(encodeRoster({device}));
    // Keys appear in alphabetical order because the JSON library sorts them, not in the order
    // encodeDevice sets them. The absent signature leaves no key behind.
    EXPECT_EQ(text, R"([{"id":")" + mac.id() + R"(","kind":"mac","name":"Desk","revokedPairings":{")" + phone.id() +
                        R"(":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"},"supportedProtocolVersions":[1]}])");
    const CloudRecord record = rosterRecord(text);
    // Reading the text back must give an equal entry, which also shows that the encoded id and
    // name meet the roster's rules.
    EXPECT_EQ(decodeRoster(&record), std::vector<PersonalDevice>{device});
}

// A valid fresh offer from phone to mac: source code only, no approvals, and an expiry 300 s
// ahead, within the 360 s bound. Each call makes a new random id, so two offers are never expected
// to be equal.
Inbox offered(Date expires = now + 300s) {
    return Inbox{Uuid::random(),         phone.id(),  mac.id(), expires, phone.code(), std::nullopt, false, false,
                 ProtocolVersionList{1}, std::nullopt};
}

TEST(Inboxes, OnlyTheStatesOfAnExchangeAreValid) {
    // Starts each row from a new valid offer and changes it, so what a row sets is the whole
    // reason for its result.
    auto with = [](std::function<void(Inbox&)> change) {
        Inbox inbox = offered();
        change(inbox);
        return inbox;
    };
    // The row whose source is the target also switches the source code to mac's own. The key text
    // then matches its fingerprint, and only the rule that both ends differ can refuse it. The
    // long-expired row is valid because this check bounds the expiry only on the far side.
    const struct {
        const char* name;
        Inbox inbox;
        bool valid;
    } rows[] = {
        {"offered", offered(), true},
        {"answered", with([](Inbox& i) { i.targetCode = mac.code(); }), true},
        {"answered, source approved", with([](Inbox& i) { i.targetCode = mac.code(), i.sourceApproved = true; }), true},
        {"answered, both approved",
         with([](Inbox& i) { i.targetCode = mac.code(), i.sourceApproved = i.targetApproved = true; }), false},
        {"completed", with([](Inbox& i) { i.sourceCode.reset(), i.sourceApproved = i.targetApproved = true; }), true},
        {"completed with a target code", with([](Inbox& i) {
             // The code added is the target's genuine one, so the row shows that a completed inbox
             // may hold no code at all, not that this code is wrong.
             i.sourceCode.reset(), i.targetCode = mac.code(), i.sourceApproved = i.targetApproved = true;
         }),
         false},
        {"completed by one side", with([](Inbox& i) { i.sourceCode.reset(), i.sourceApproved = true; }), false},
        {"offered and approved", with([](Inbox& i) { i.sourceApproved = true; }), false},
        {"source is the target", with([](Inbox& i) { i.source = mac.id(), i.sourceCode = mac.code(); }), false},
        {"another fingerprint's key text", with([](Inbox& i) { i.sourceCode = other.code(); }), false},
        {"target code of another device", with([](Inbox& i) { i.targetCode = other.code(); }), false},
        {"another target", with([](Inbox& i) { i.target = other.id(); }), false},
        {"expired long ago", with([](Inbox& i) { i.expiresAt = now - 3600s; }), true},
        {"expiry 360 s ahead", with([](Inbox& i) { i.expiresAt = now + 360s; }), true},
        {"expiry 361 s ahead", with([](Inbox& i) { i.expiresAt = now + 361s; }), false},
    };
    for (const auto& row : rows) {
        // Every row is checked as mac's inbox, so the row with another target fails on that
        // comparison.
        const auto failure = failureOf([&] { validateInbox(row.inbox, mac.id(), now); });
        EXPECT_EQ(failure, row.valid ? std::nullopt : std::optional(Case::invalidExchange)) << row.name;
    }
}

TEST(Inboxes, ReadingRefusesBadPayloadsAndPassesOverFarExpiries) {
    // Without a payload the record is left with the field missing, which must read as no inbox;
    // setting it to empty bytes would be a parse failure instead.
    auto record = [](std::optional<Bytes> payload) {
        CloudRecord r(records::kInboxType, records::inboxID(mac.id()));
        if (payload) r.set(records::kPayload, *payload);
        return r;
    };
    const Inbox inbox = offered();
    Bytes oversized = encodeInbox(inbox);
    // Pads with spaces before the closing brace, as legal JSON whitespace, so that the two sizes
    // fall on either side of the 4096-byte limit while the decoded inbox stays the same.
    oversized.insert(oversized.end() - 1, 4097 - oversized.size(), ' ');
    Bytes largest = encodeInbox(inbox);
    largest.insert(largest.end() - 1, 4096 - largest.size(), ' ');
    // Edits the JSON directly because such expiries lie outside what a Date holds, so an Inbox
    // could not carry them into encodeInbox.
    const auto expiringAt = [&](double seconds) {
        auto object = nlohmann::json::parse(textOf(encodeInbox(inbox)));
        object["expiresAt"] = seconds;
        return bytesOf(object.dump());
    };
    // A row that does not fail but expects no inbox is one that is passed over. The expiry 361 s
    // ahead is such a row here, although validateInbox refuses the same inbox when called
    // directly.
    const struct {
        const char* name;
        CloudRecord record;
        std::optional<Inbox> inbox;
        bool fails;
    } rows[] = {
        {"no payload: empty inbox", record(std::nullopt), std::nullopt, false},
        {"offered", record(encodeInbox(inbox)), inbox, false},
        {"4,096 bytes", record(largest), inbox, false},
        {"4,097 bytes", record(oversized), std::nullopt, true},
        {"not JSON", record(bytesOf("{nope")), std::nullopt, true},
        {"missing a flag", record(bytesOf(R"({"id":")" + inbox.id.string() + R"("})")), std::nullopt, true},
        {"another target's inbox",
         record(encodeInbox(Inbox{inbox.id, phone.id(), other.id(), inbox.expiresAt, phone.code()})), std::nullopt,
         true},
        {"expiry 361 s ahead: ignored", record(encodeInbox(offered(now + 361s))), std::nullopt, false},
        {"expiry past what a date holds: ignored", record(expiringAt(8245064837.0)), std::nullopt, false},
        {"expiry before what a date holds: ignored", record(expiringAt(-1.1e10)), std::nullopt, false},
    };
    for (const auto& row : rows) {
        std::optional<Inbox> read;
        const auto failure = failureOf([&] { read = decodeInbox(row.record, mac.id(), now); });
        EXPECT_EQ(failure, row.fails ? std::optional(Case::invalidExchange) : std::nullopt) << row.name;
        // For refused rows only the failure counts; for the others the whole inbox is compared, or
        // none where it is passed over.
        if (!row.fails) {
            EXPECT_EQ(read, row.inbox) << row.name;
        }
    }
    CloudRecord textPayload = record(std::nullopt);
    // The field is present but holds a string, so it is refused as a bad payload and not treated
    // like a missing one.
    textPayload.set(records::kPayload, std::string("{}"));
    EXPECT_EQ(failureOf([&] { decodeInbox(textPayload, mac.id(), now); }), Case::invalidExchange);
}

TEST(Inboxes, ConvertToExchangesUnlessCompleted) {
    Inbox inbox = offered();
    // With both codes and a protocol version set, each optional field has a value to carry over,
    // so one lost or misplaced in the conversion would show.
    inbox.targetCode = mac.code();
    inbox.protocolVersion = 1;
    const auto exchange = inbox.exchange();
    ASSERT_TRUE(exchange);
    // The parentheses keep the macro from splitting the braced list at its commas. Source and
    // target differ, as do the two codes, so a swapped pair would be noticed.
    EXPECT_EQ(*exchange, (PersonalDeviceExchange{inbox.id, inbox.source, inbox.target, phone.code(), mac.code(),
                                                 inbox.expiresAt, false, false, ProtocolVersionList{1}, 1}));
    // Turns the same inbox into the completed state: codes gone and both approvals set.
    inbox.sourceCode.reset();
    inbox.targetCode.reset();
    inbox.sourceApproved = inbox.targetApproved = true;
    EXPECT_EQ(inbox.exchange(), std::nullopt);

    // Dates travel as seconds since 2001, UUIDs in upper case.
    const Inbox at{*Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
                   phone.id(),
                   mac.id(),
                   *dateFromReferenceSeconds(800000000.5),
                   std::nullopt,
                   std::nullopt,
                   true,
                   true};
    // The half second must survive, so the expiry is written as a fraction and not cut to whole
    // seconds. Absent codes and versions leave no key, while both approval flags are written.
    EXPECT_EQ(textOf(encodeInbox(at)), R"({"expiresAt":800000000.5,"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)"
                                       R"("source":")" +
                                           phone.id() + R"(","sourceApproved":true,"target":")" + mac.id() +
                                           R"(","targetApproved":true})");
}

TEST(EntrySignatures, HoldOnlyForTheUnchangedEntryAndItsOwnKey) {
    // Revocations and versions are filled in so that the rows below have something to remove or
    // alter in each signed field.
    const PersonalDevice signedEntry =
        signedDevice(PersonalDevice{mac.id(), "Desk", PersonalDeviceKind::mac,
                                    std::map<std::string, Uuid>{{phone.id(), Uuid::random()}}, ProtocolVersionList{1}},
                     mac.signing);
    ASSERT_TRUE(signedEntry.signature);
    // Changes a copy and leaves the signature as it was, so the entry no longer matches the text
    // that was signed.
    auto changed = [&](std::function<void(PersonalDevice&)> change) {
        PersonalDevice copy = signedEntry;
        change(copy);
        return copy;
    };
    // Removing the revocations and emptying them are separate rows because the signed text holds
    // null for one and {} for the other, and neither equals the original map. In the last row the
    // entry still has mac's id but is signed with other's key, so mac's key text is accepted and
    // the signature check itself has to fail.
    const struct {
        const char* name;
        PersonalDevice entry;
        std::string keyText;
        bool valid;
    } rows[] = {
        {"as signed", signedEntry, mac.code(), true},
        {"another name", changed([](auto& d) { d.name = "Attic"; }), mac.code(), false},
        {"another kind", changed([](auto& d) { d.kind = PersonalDeviceKind::phone; }), mac.code(), false},
        {"revocations removed", changed([](auto& d) { d.revokedPairings.reset(); }), mac.code(), false},
        {"revocations emptied", changed([](auto& d) { d.revokedPairings.emplace(); }), mac.code(), false},
        {"another revision", changed([&](auto& d) { (*d.revokedPairings)[phone.id()] = Uuid::random(); }), mac.code(),
         false},
        {"versions removed", changed([](auto& d) { d.supportedProtocolVersions.reset(); }), mac.code(), false},
        {"no signature", changed([](auto& d) { d.signature.reset(); }), mac.code(), false},
        {"signature not base64", changed([](auto& d) { d.signature = "***"; }), mac.code(), false},
        {"checked against another key", signedEntry, other.code(), false},
        {"signed by another device", signedDevice(changed([](auto&) {}), other.signing), mac.code(), false},
    };
    // A key text of another device makes keyOfCode throw inside the check, yet the row expects
    // plain false; an escaping exception would fail the test.
    for (const auto& row : rows) EXPECT_EQ(hasValidSignature(row.entry, row.keyText), row.valid) << row.name;
}

}  // namespace
}  // namespace vexa::directory
