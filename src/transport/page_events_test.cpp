// The page-event decoder at the edges of its checks: the shapes of ids, names and diagnostics. Dropped
// events of another generation or shape, and the file and browser channels' frame checks, are covered in
// transport_test.cpp.
#include "transport/page_events.h"
#include "transport/registered_screen_events.h"

#include <gtest/gtest.h>

namespace vexa::transport {
namespace {

using Kind = PageEvent::Kind;

// The token defaults to 3, the generation most checks here decode with, so a test passes a token
// only when it wants to speak for another connection.
platform::webrtc::PageBody body(const std::string& event, const std::string& value, std::int64_t token = 3) {
    return {{"token", token}, {"event", event}, {"value", value}};
}

// Each row pairs a name and value with the kind that must come out. Dropped events and refused
// terminal texts are kept apart: a bad id gives no event, while a grid of 501 columns gives the
// unreadableTerminal event.
TEST(PageEvents, ChecksDecideWhichEventsAreKept) {
    const struct {
        const char* event;
        std::string value;
        // Empty when the decoder must return no event at all.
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
        // The body's default token equals this generation, so the token check passes and the
        // outcome rests on the row's name and value alone.
        const auto event = decodePageEvent(body(row.event, row.value), 3);
        // Comparing optionals lets one line catch both a wrongly dropped event and one kept under
        // the wrong kind. The message cuts the value to 40 characters but prints its full size.
        EXPECT_EQ(event ? std::optional(event->kind) : std::nullopt, row.kind)
            << row.event << " " << row.value.substr(0, 40) << " (" << row.value.size() << " bytes)";
    }
}

TEST(PageEvents, WhatTheEventsCarry) {
    auto failed = body("failed", "transport.connection.failed (ice)");
    // Stored as a real boolean, because the decoder reads a flag of another type as false.
    failed["networkInterrupted"] = true;
    const auto failure = decodePageEvent(failed, 3);
    // Stops the test here on a missing event, since the next lines dereference it.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "transport.connection.failed (ice)");
    EXPECT_TRUE(failure->networkInterrupted);

    auto diagnostic = body("iceDiagnostic", "ice.pair selected");
    // Wrapped in a string so that the body holds the type the decoder looks for.
    diagnostic["detail"] = std::string("a=candidate:1");
    EXPECT_EQ(decodePageEvent(diagnostic, 3)->detail, "a=candidate:1");
    // Without a detail field the event's detail stays unset, which differs from an empty text.
    EXPECT_FALSE(decodePageEvent(body("iceDiagnostic", "ice.pair selected"), 3)->detail);

    // The cleaning drops the inner tab without leaving a space, so "Desk" and "Top" join, and the
    // outer blanks go too.
    EXPECT_EQ(decodePageEvent(body("peerDisplayName", "  Desk\tTop \n"), 3)->text, "DeskTop");
    // The body still says token 3, so decoding for generation 4 must drop it.
    EXPECT_FALSE(decodePageEvent(body("connected", "host"), 4)) << "another generation";
}

// The registered screen's events carry what a peer wrote: only well-formed requests and closes of this
// connection count; a grant that is no UUID is a withdrawal.
TEST(RegisteredScreenEvents, MalformedIdsAndQualitiesAndOlderConnectionsAreDropped) {
    using Screen = RegisteredScreenEvent;
    const auto id = *Uuid::parse("0F8E4A52-3C1D-4B7E-9A6F-2D5C8B1E7A90");
    const auto grant = *Uuid::parse("5B2C9D14-7E3A-4F60-8C1B-9A0D2E4F6B37");
    // The first two of the three pieces of a request; rows append the quality, or leave it out to
    // fall one piece short.
    const std::string ids = id.string() + "/" + grant.string();
    // The parsed form of "medium:15". The rows with "high" expect a default preference instead, so
    // parsing "high" has to equal the default.
    const protocol::ScreenVideoPreference medium{protocol::GuestVideoQuality::medium, 15};
    // Events compare member by member, so a dropped one must also carry no id, no grant and the
    // default preference.
    const Screen dropped;
    const struct {
        const char* event;
        std::string value;
        std::int64_t token;
        // Unset means the name is none of the registered screen's events, as with
        // "guestVideoPacket"; `dropped` means the name is one of them but a check failed.
        std::optional<Screen> expected;
    } rows[] = {
        {"registeredScreenRequested", ids + "/high", 3, Screen{Screen::Kind::requested, id, grant, {}}},
        {"registeredScreenRequested", ids + "/medium:15", 3, Screen{Screen::Kind::requested, id, grant, medium}},
        {"registeredScreenRequested", "0f8e4a52-3c1d-4b7e-9a6f-2d5c8b1e7a90/" + grant.string() + "/high", 3,
         Screen{Screen::Kind::requested, id, grant, {}}},
        {"registeredScreenRequested", ids + "/ultra", 3, dropped},
        {"registeredScreenRequested", ids + "/high:10.0", 3, dropped},
        {"registeredScreenRequested", ids, 3, dropped},
        {"registeredScreenRequested", ids + "/high/extra", 3, dropped},
        {"registeredScreenRequested", "screen/" + grant.string() + "/high", 3, dropped},
        {"registeredScreenRequested", id.string() + "//high", 3, dropped},
        {"registeredScreenRequested", id.string() + "//" + grant.string() + "/high", 3,
         Screen{Screen::Kind::requested, id, grant, {}}},
        {"registeredScreenRequested", "/" + ids + "/high/", 3, Screen{Screen::Kind::requested, id, grant, {}}},
        {"registeredScreenRequested", ids + "/high", 2, dropped},
        {"registeredScreenGrant", grant.string(), 3, Screen{Screen::Kind::grant, std::nullopt, grant, {}}},
        {"registeredScreenGrant", "", 3, Screen{Screen::Kind::grant, std::nullopt, std::nullopt, {}}},
        {"registeredScreenGrant", "later", 3, Screen{Screen::Kind::grant, std::nullopt, std::nullopt, {}}},
        {"registeredScreenGrant", grant.string(), 4, dropped},
        {"registeredScreenClosed", id.string(), 3, Screen{Screen::Kind::closed, id, std::nullopt, {}}},
        {"registeredScreenClosed", "", 3, dropped},
        {"registeredScreenClosed", id.string() + " ", 3, dropped},
        {"guestVideoPacket", id.string(), 3, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(decodeRegisteredScreenEvent(body(row.event, row.value, row.token), 3), row.expected)
            << row.event << " " << row.value << " token " << row.token;
    // A grant event without a value withdraws the grant.
    EXPECT_EQ(decodeRegisteredScreenEvent({{"token", std::int64_t(3)}, {"event", std::string("registeredScreenGrant")}}, 3),
              (Screen{Screen::Kind::grant, std::nullopt, std::nullopt, {}}));
}

}  // namespace
}  // namespace vexa::transport
