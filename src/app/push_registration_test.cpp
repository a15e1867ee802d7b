/*
 * Checks the text made for received pushes, the hex form of device tokens and the header of the
 * exported debug log. The push cases use hand-made hooks, so their expected strings do not depend
 * on the gateway or on real notices.
 */
#include "app/push_registration.h"

#include "app/debug_log_export.h"

#include <gtest/gtest.h>

namespace vexa::app {
namespace {

using nlohmann::json;

// Covers each kind the record can name, and the fields it leaves out when they are malformed.
TEST(PushRecordTest, KindSessionExchangeAndDestination) {
    const std::string session = "0a1b2c3d-0000-4000-8000-00000000abcd";
    const auto invite = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    const auto attempt = *Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
    PushServices services;
    services.keyExchangeNotice = [&](const json& payload) -> std::optional<KeyExchangeNoticeIDs> {
        // On a JSON array contains is simply false, so the array case falls through to the other
        // kind.
        if (payload.contains("exchange")) return KeyExchangeNoticeIDs{invite, attempt};
        return std::nullopt;
    };
    // Knows a single token and environment pair; changing the environment alone is enough to get
    // no destination.
    services.destinationID = [](const std::string& token,
                                const std::string& environment) -> std::optional<std::string> {
        if (token == "ab01" && environment == "sandbox") return "0123456789abcdef";
        return std::nullopt;
    };
    struct Case {
        json payload;
        std::string record;
    };
    // The nested braces of pairs become JSON objects. The "offer?" row shows that an unknown kind
    // is ignored and the string under "s" decides, while the number under "s" in the next row
    // gives other.
    const std::vector<Case> cases = {
        {{{"kind", "answer"}, {"session", session}},
         "push.notification.received kind=answer session=0A1B2C3D-0000-4000-8000-00000000ABCD"},
        {{{"kind", "answer"}, {"session", "not-a-uuid"}}, "push.notification.received kind=answer"},
        {{{"kind", "enrollment-reply"}}, "push.notification.received kind=enrollment-reply"},
        {{{"kind", "answer"}, {"session", 5}}, "push.notification.received kind=answer"},
        {{{"exchange", true}, {"s", "x"}},
         "push.notification.received kind=exchange invite=11111111-2222-4333-8444-555555555555 "
         "attempt=66666666-7777-4888-9999-AAAAAAAAAAAA"},
        {{{"kind", "offer?"}, {"s", "signal"}}, "push.notification.received kind=offer"},
        {{{"s", 3}}, "push.notification.received kind=other"},
        {json::array(), "push.notification.received kind=other"},
    };
    // Each payload runs three times: without a registration, with one that has a destination, and
    // with one that has none. The first and last must give the same text.
    for (const auto& c : cases) {
        EXPECT_EQ(pushNotificationRecord(c.payload, std::nullopt, services), c.record) << c.payload.dump();
        EXPECT_EQ(pushNotificationRecord(c.payload, PushRegistration{"ab01", "sandbox", "t"}, services),
                  c.record + " destination=0123456789ABCDEF");
        // A registration without a destination adds nothing.
        EXPECT_EQ(pushNotificationRecord(c.payload, PushRegistration{"ab01", "production", "t"}, services), c.record);
    }
}

TEST(PushRecordTest, TokensAreLowerCaseHex) {
    // The zero byte must keep both digits, and 0xAB must come out in lower case.
    EXPECT_EQ(pushTokenHexString({0x00, 0xAB, 0x7F}), "00ab7f");
    EXPECT_EQ(pushTokenHexString({}), "");
}

TEST(DebugLogExport, NamesThisBuildAndTheSystem) {
    // Offset zero and a fixed date keep the result independent of the computer's zone and clock:
    // 1741940813 is 08:26:53 UTC on 14 March 2025. The store has no entries, so the text ends
    // right after the header.
    DebugLogStore store(TimeZone::fixedOffset(0));
    const std::string text = debugLogExportText(Date(std::chrono::seconds(1741940813)), store);
    EXPECT_TRUE(text.starts_with("VEXA debug log\nApp: VEXA ")) << text;
    EXPECT_EQ(text.find("unknown"), std::string::npos) << "the build writes version and build number";
    EXPECT_NE(text.find("\nOS: "), std::string::npos);
    EXPECT_TRUE(text.ends_with("Exported: 2025-03-14T08:26:53Z\n\n"));
}

}  // namespace
}  // namespace vexa::app
