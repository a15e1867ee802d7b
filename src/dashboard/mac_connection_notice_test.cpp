// How remote-notification payloads read as connection notices, the categories registered at launch, the
// notification settings command, and the memory that keeps one push from being routed twice.
#include "dashboard/mac_connection_notice.h"

#include <gtest/gtest.h>

namespace vexa::dashboard {
namespace {

using nlohmann::json;
using Kind = ConnectionNotice::Kind;
namespace N = MacConnectionNotice;
using keyexchange::KeyExchangeMode;

// A key-exchange reader that takes the mode and the answering flag from the envelope itself.
std::optional<N::KeyNotice> fakeKeyNotice(const json& payload) {
    // The const operator[] of nlohmann::json requires the key to exist, so this reader may only be
    // called for a payload that carries "x".
    const auto& x = payload["x"];
    if (!x.is_object() || !x.contains("mode")) return std::nullopt;
    // Any mode other than "guest" reads as registration, and a missing "answers" reads as false:
    // {"mode": "guest"} alone is a guest request, and adding "answers": true makes it a guest
    // answer.
    return N::KeyNotice{x["mode"] == "guest" ? KeyExchangeMode::guest : KeyExchangeMode::registration,
                        x.value("answers", false)};
}

// The nested braces make nlohmann::json build an object with one member rather than an array,
// because the inner list is a pair that starts with a string.
json aps(const char* category) { return {{"category", category}}; }

TEST(ConnectionNotices, PayloadsReadAsNoticesOrAsNone) {
    const std::string signal = "GTS1.abc";
    const std::string uuid = "5E2B4F0C-8D5A-4A31-9C1D-0A1B2C3D4E5F";
    // The prefix takes 5 bytes, so the text is exactly 4096 bytes long, the largest signal
    // accepted. The row that appends one more "a" has 4097 and must be refused.
    const std::string longest = "GTS1." + std::string(4096 - 5, 'a');
    struct Case {
        const char* name;
        json payload;
        // Empty when the payload must not read as a notice. Otherwise the whole notice is
        // compared, so a field filled in without need fails the row as well: only a connection
        // request carries its signal, and only a connection reply carries the session id. An
        // enrolment reply expects neither, although its payload has both.
        std::optional<ConnectionNotice> notice;
    };
    const std::vector<Case> cases = {
        {"request", {{"aps", aps(N::connectionRequest)}, {"s", signal}}, ConnectionNotice{Kind::connectionRequest, signal, {}}},
        {"request of 4096 bytes", {{"aps", aps(N::connectionRequest)}, {"s", longest}},
         ConnectionNotice{Kind::connectionRequest, longest, {}}},
        {"request of 4097 bytes", {{"aps", aps(N::connectionRequest)}, {"s", longest + "a"}}, std::nullopt},
        {"empty signal", {{"aps", aps(N::connectionRequest)}, {"s", ""}}, std::nullopt},
        {"request without the prefix", {{"aps", aps(N::connectionRequest)}, {"s", "abc"}}, std::nullopt},
        {"request with a kind", {{"aps", aps(N::connectionRequest)}, {"s", signal}, {"kind", "offer"}}, std::nullopt},
        {"no aps", {{"s", signal}}, std::nullopt},
        {"empty aps", {{"aps", json::object()}, {"s", signal}}, std::nullopt},
        {"aps not a dictionary", {{"aps", "x"}, {"s", signal}}, std::nullopt},
        {"category not text", {{"aps", {{"category", 3}}}, {"s", signal}}, std::nullopt},
        {"unknown category", {{"aps", aps("VEXA_OTHER")}, {"s", signal}}, std::nullopt},
        {"local terminal category", {{"aps", aps(N::localTerminal)}, {"s", signal}}, std::nullopt},
        {"reply", {{"aps", aps(N::connectionReply)}, {"s", signal}, {"kind", "answer"}, {"session", uuid}},
         ConnectionNotice{Kind::connectionReply, {}, Uuid::parse(uuid)}},
        {"reply of another kind", {{"aps", aps(N::connectionReply)}, {"s", signal}, {"kind", "offer"}, {"session", uuid}},
         std::nullopt},
        {"reply without a session id", {{"aps", aps(N::connectionReply)}, {"s", signal}, {"kind", "answer"}, {"session", "x"}},
         std::nullopt},
        {"reply without the prefix", {{"aps", aps(N::connectionReply)}, {"s", "x"}, {"kind", "answer"}, {"session", uuid}},
         std::nullopt},
        {"enrolment reply, any signal",
         {{"aps", aps(N::registrationReply)}, {"s", "anything"}, {"kind", "enrollment-reply"}, {"session", uuid}},
         ConnectionNotice{Kind::registrationReply, {}, {}}},
        {"enrolment reply of another kind",
         {{"aps", aps(N::registrationReply)}, {"s", "anything"}, {"kind", "answer"}, {"session", uuid}}, std::nullopt},
        {"signal under a guest category", {{"aps", aps(N::guestRequest)}, {"s", signal}}, std::nullopt},
        {"registration request", {{"aps", aps(N::registrationRequest)}, {"x", {{"mode", "registration"}}}},
         ConnectionNotice{Kind::registrationRequest, {}, {}}},
        {"registration answer as request",
         {{"aps", aps(N::registrationRequest)}, {"x", {{"mode", "registration"}, {"answers", true}}}}, std::nullopt},
        {"registration answer",
         {{"aps", aps(N::registrationReply)}, {"x", {{"mode", "registration"}, {"answers", true}}}},
         ConnectionNotice{Kind::registrationReply, {}, {}}},
        {"guest request", {{"aps", aps(N::guestRequest)}, {"x", {{"mode", "guest"}}}},
         ConnectionNotice{Kind::guestRequest, {}, {}}},
        {"guest answer", {{"aps", aps(N::guestReply)}, {"x", {{"mode", "guest"}, {"answers", true}}}},
         ConnectionNotice{Kind::guestReply, {}, {}}},
        {"guest notice under a registration category", {{"aps", aps(N::registrationRequest)}, {"x", {{"mode", "guest"}}}},
         std::nullopt},
        {"key notice under a connection category", {{"aps", aps(N::connectionRequest)}, {"x", {{"mode", "guest"}}}},
         std::nullopt},
        {"both x and s", {{"aps", aps(N::guestRequest)}, {"x", {{"mode", "guest"}}}, {"s", signal}}, std::nullopt},
        {"x with a kind", {{"aps", aps(N::guestRequest)}, {"x", {{"mode", "guest"}}}, {"kind", "answer"}}, std::nullopt},
        {"x that does not read", {{"aps", aps(N::guestRequest)}, {"x", json::object()}}, std::nullopt},
    };
    // All rows share this one expectation, so the row's name is what tells a failure apart.
    for (const auto& c : cases) EXPECT_EQ(N::classify(c.payload, fakeKeyNotice), c.notice) << c.name;
    // The real reader refuses an envelope without a signed body.
    EXPECT_EQ(N::classify({{"aps", aps(N::guestRequest)}, {"x", {{"mode", "guest"}}}}), std::nullopt);
}

// The identifiers are compared as an ordered list, so a changed order fails just as a missing
// category does. The checks on categories[0] at the end depend on the connection request coming
// first.
TEST(ConnectionNotices, SixCategoriesAndOnlyTheRequestCanBeDeclined) {
    const auto categories = N::categories();
    std::vector<std::string> ids;
    for (const auto& c : categories) ids.push_back(c.identifier);
    EXPECT_EQ(ids, (std::vector<std::string>{N::connectionRequest, N::connectionReply, N::registrationRequest,
                                             N::registrationReply, N::guestRequest, N::guestReply}));
    for (const auto& c : categories) {
        // An ASSERT rather than an EXPECT, because the next lines index the first action and must
        // not run on an empty list.
        ASSERT_FALSE(c.actions.empty());
        EXPECT_EQ(c.actions[0].identifier, N::reviewAction);
        // Compared for equality and not as a bit test: a review action that were also destructive
        // would have options 1 | 2 = 3 and fail here.
        EXPECT_EQ(c.actions[0].options, NotificationAction::foreground);
        EXPECT_EQ(c.actions.size(), c.identifier == N::connectionRequest ? 2u : 1u) << c.identifier;
    }
    EXPECT_EQ(categories[0].actions[1].identifier, N::rejectAction);
    // Only the destructive bit is tested, so the action may carry further options.
    EXPECT_TRUE(categories[0].actions[1].options & NotificationAction::destructive);
}

// The lookup is passed in, so the result does not depend on which programs the machine running the
// test has installed.
TEST(ConnectionNotices, SettingsOpenOnlyWhereTheDesktopHasThem) {
    EXPECT_EQ(notificationSettingsCommand([](const std::string&) { return false; }), std::nullopt);
    EXPECT_EQ(notificationSettingsCommand([](const std::string& p) { return p == "gnome-control-center"; }),
              (std::vector<std::string>{"gnome-control-center", "notifications"}));
}

TEST(RecentDeliveries, OnePushArrivingTwiceWithinTwoSecondsIsAdmittedOnce) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<TestClock>();
    RecentDeliveries recent(clock);
    const json visible = {{"aps", aps(N::connectionRequest)}, {"s", "GTS1.one"}};
    EXPECT_TRUE(recent.admit(visible));
    clock->advance(1900ms);
    // 1900 ms after the first delivery, which is inside the window of 2000 ms.
    EXPECT_FALSE(recent.admit(visible)) << "within two seconds";
    clock->advance(1100ms);
    // 1900 + 1100 = 3000 ms after the admitted delivery, but only 1100 ms after the refused one.
    // Passing here shows that a refused copy does not renew the window.
    EXPECT_TRUE(recent.admit(visible)) << "three seconds after the first";

    struct Case {
        const char* name;
        json payload;
        // False means the payload skips the duplicate test, so a second copy is admitted too. It
        // does not mean that the payload is refused.
        bool tested;  // remembered, so a second copy is refused
    };
    const std::string big(4097, 'a'), limit(4096, 'a');
    const std::vector<Case> cases = {
        {"no category in aps", {{"aps", json::object()}, {"s", "GTS1.two"}}, false},
        {"no aps", {{"s", "GTS1.two"}}, false},
        {"4097 bytes", {{"aps", aps(N::connectionRequest)}, {"s", big}}, false},
        {"4096 bytes", {{"aps", aps(N::connectionRequest)}, {"s", limit}}, true},
        {"frame when there is no s", {{"aps", aps(N::guestRequest)}, {"frame", "frame-one"}}, true},
        {"s not text", {{"aps", aps(N::guestRequest)}, {"s", 5}, {"frame", "frame-two"}}, false},
    };
    // Each row gets a memory of its own, since two rows use the same signal and would otherwise
    // count as copies of each other.
    for (const auto& c : cases) {
        RecentDeliveries fresh(clock);
        EXPECT_TRUE(fresh.admit(c.payload)) << c.name;
        EXPECT_EQ(fresh.admit(c.payload), !c.tested) << c.name;
    }
}

TEST(RecentDeliveries, TheSixtyFifthEntryEvictsTheOldest) {
    auto clock = std::make_shared<TestClock>();
    RecentDeliveries recent(clock);
    // Each number gives a different signal and the clock stands still throughout, so an entry can
    // only leave because the memory is full, not because of its age.
    auto push = [](int i) { return json{{"aps", aps(N::connectionRequest)}, {"s", "GTS1." + std::to_string(i)}}; };
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(recent.admit(push(i)));
    EXPECT_EQ(recent.size(), 64u);
    // The 65th signal takes the place of push(0), so the size stays at 64.
    EXPECT_TRUE(recent.admit(push(64)));
    EXPECT_EQ(recent.size(), 64u);
    EXPECT_TRUE(recent.admit(push(0))) << "the oldest was forgotten";
    // Admitting push(0) again pushed out push(1), the oldest by then, so push(64) is still
    // remembered and its copy is refused.
    EXPECT_FALSE(recent.admit(push(64)));
}

TEST(RequestNoticeLimit, EachSenderHasItsOwnAllowanceThatComesBackAsItsNoticesAge) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<TestClock>();
    RequestNoticeLimit limit(clock);
    // The three notices are raised at 0, 10 and 20 s, and the clock stands at 30 s after the loop.
    for (std::size_t i = 0; i < RequestNoticeLimit::perSender; ++i) {
        EXPECT_TRUE(limit.admit("studio")) << i;
        clock->advance(10s);
    }
    EXPECT_FALSE(limit.admit("studio")) << "over the limit";
    EXPECT_TRUE(limit.admit("laptop")) << "another sender is not held back";
    // The first notice leaves the window at 60 s: one more, and only one.
    clock->advance(RequestNoticeLimit::window - 10s * RequestNoticeLimit::perSender);
    // At 60 s the notice of 0 s has aged out and those of 10 and 20 s remain, which leaves room
    // for one. Had the refused attempt at 30 s been counted, there would be three and this would
    // fail.
    EXPECT_TRUE(limit.admit("studio"));
    EXPECT_FALSE(limit.admit("studio"));
    clock->advance(RequestNoticeLimit::window);
    // At 120 s even the notice raised at 60 s is a full window old, so the whole allowance is
    // back.
    for (std::size_t i = 0; i < RequestNoticeLimit::perSender; ++i) EXPECT_TRUE(limit.admit("studio")) << i;
}

}  // namespace
}  // namespace vexa::dashboard
