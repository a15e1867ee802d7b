// The page-event decoder at the edges of its checks: the shapes of ids, names and diagnostics. Dropped
// events of another generation or shape, and the file and browser channels' frame checks, are covered in
// transport_test.cpp.
#include "transport/page_events.h"

#include <gtest/gtest.h>

namespace vexa::transport {
namespace {

using Kind = PageEvent::Kind;

platform::webrtc::PageBody body(const std::string& event, const std::string& value, std::int64_t token = 3) {
    return {{"token", token}, {"event", event}, {"value", value}};
}

TEST(PageEvents, ChecksDecideWhichEventsAreKept) {
    const struct {
        const char* event;
        std::string value;
        std::optional<Kind> kind;
    } rows[] = {
        {"lanAddressesRequested", "7C1E8D2A-5B7F-4E3A-9C61-0F2B8A4D6E13", Kind::lanAddressesRequested},
        {"lanAddressesRequested", "not-an-id", std::nullopt},
        {"localICE", "direct.ice.candidate 192.168.1.2", Kind::localICE},
        {"localICE", "ice.candidate 192.168.1.2", std::nullopt},
        {"iceDiagnostic", "ice.state checking", Kind::iceDiagnostic},
        {"iceDiagnostic", "direct.ice.state", std::nullopt},
        {"peerDisplayName", "\t\n", std::nullopt},
        {"terminal", "garbage", Kind::unreadableTerminal},
        {"terminal", R"({"output":{"id":"0B3C6D7E-8F90-4A1B-8C2D-3E4F5A6B7C8D","bytes":"aGk="}})", Kind::terminal},
        {"terminal", R"({"grid":{"id":"0B3C6D7E-8F90-4A1B-8C2D-3E4F5A6B7C8D","columns":501,"rows":24}})",
         Kind::unreadableTerminal},
        {"terminal", R"({"requestTabs":{},"requestAlertTabs":{}})", Kind::unreadableTerminal},
        {"screenFrame", "{}", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto event = decodePageEvent(body(row.event, row.value), 3);
        EXPECT_EQ(event ? std::optional(event->kind) : std::nullopt, row.kind)
            << row.event << " " << row.value.substr(0, 40) << " (" << row.value.size() << " bytes)";
    }
}

TEST(PageEvents, WhatTheEventsCarry) {
    auto failed = body("failed", "transport.connection.failed (ice)");
    failed["networkInterrupted"] = true;
    const auto failure = decodePageEvent(failed, 3);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "transport.connection.failed (ice)");
    EXPECT_TRUE(failure->networkInterrupted);

    auto diagnostic = body("iceDiagnostic", "ice.pair selected");
    diagnostic["detail"] = std::string("a=candidate:1");
    EXPECT_EQ(decodePageEvent(diagnostic, 3)->detail, "a=candidate:1");
    EXPECT_FALSE(decodePageEvent(body("iceDiagnostic", "ice.pair selected"), 3)->detail);

    EXPECT_EQ(decodePageEvent(body("peerDisplayName", "  Desk\tTop \n"), 3)->text, "DeskTop");
    EXPECT_FALSE(decodePageEvent(body("connected", "host"), 4)) << "another generation";
}

}  // namespace
}  // namespace vexa::transport
