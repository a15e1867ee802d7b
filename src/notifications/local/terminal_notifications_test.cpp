// Local terminal notifications: their title and body, the remembered open actions, and the banner shown
// when the desktop does not take a notification.
#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "base/strings.h"
#include "notifications/local/terminal_notifications.h"
#include "signaling/terminal_alert.h"

namespace vexa::notifications {
namespace {

using Status = protocol::TerminalProgramStatus;
using Destination = protocol::NotificationDestination;

// Builds a notice for one of two shapes: with an open action and no tab, or with a random tab when
// there is no action.
protocol::TerminalNotice notice(Status status, std::optional<std::string> message = std::nullopt,
                                std::optional<Destination> action = std::nullopt) {
    protocol::TerminalNotice n;
    n.id = Uuid::random();
    n.status = status;
    n.message = std::move(message);
    n.action = std::move(action);
    if (!n.action) n.tab = Uuid::random();
    return n;
}

// Covers both choices in content. A title that is missing or only white space gives way to the
// local name, and the suffix goes with notices that have no action. The body is the message if
// there is one, else the action's title, else the status text.
TEST(TerminalNotifications, TheTitleAndBodyFollowTheNotice) {
    const std::string suffix = " \u00B7 " + localized("terminal.title");
    const struct {
        const char* name;
        protocol::TerminalNotice notice;
        std::optional<std::string> title;
        std::string expectedTitle;
        std::string expectedBody;
    } cases[] = {
        {"own tab, no title", notice(Status::question), std::nullopt, localized("terminal.bell.local") + suffix,
         localized("notification.terminal.question")},
        {"a blank title", notice(Status::error), " \n ", localized("terminal.bell.local") + suffix,
         localized("notification.terminal.error")},
        {"a host's title, trimmed", notice(Status::waiting), "  Studio ", "Studio" + suffix,
         localized("notification.terminal.waiting")},
        {"a message", notice(Status::done, "Build passed"), "Studio", "Studio" + suffix, "Build passed"},
        {"an open action", notice(Status::done, std::nullopt, Destination{Destination::Kind::screen, {}}), "Studio",
         "Studio", signaling::actionTitle(Destination{Destination::Kind::screen, {}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = TerminalNotifications::content(c.notice, c.title);
        EXPECT_EQ(request.title, c.expectedTitle);
        EXPECT_EQ(request.body, c.expectedBody);
        // Parsing and printing again must give the same text, so this checks the form of the id as
        // well as its validity. If parsing fails, the default Uuid is printed instead and does not
        // match the random id.
        EXPECT_EQ(Uuid::parse(request.id).value_or(Uuid()).string(), request.id);
    }
}

// Plays the desktop's part: it records each request and answers as `answer` says at that moment.
// The submit function points back to this object, so it has to outlive the notifications that use
// it, which is why the tests declare it first.
struct Desktop {
    enum class Answer { show, refuse, fail };
    Answer answer = Answer::show;
    std::vector<LocalNotificationRequest> submitted;

    TerminalNotifications::Submit submit() {
        return [this](LocalNotificationRequest request) -> Task<bool> {
            // Recorded before the answer, so refused and failed requests are counted too and their
            // ids can be read.
            submitted.push_back(request);
            if (answer == Answer::fail) throw std::runtime_error("no server");
            co_return answer == Answer::show;
        };
    }
};

// Follows the same object through invalid, shown, refused and failing posts. `opened` collects
// what the actions were called with, so it shows both which ones ran and how often.
TEST(TerminalNotifications, ARefusedNotificationBecomesABannerThatOpensAndGoes) {
    MainLoop::adoptCurrentThread();
    auto clock = std::make_shared<TestClock>();
    Desktop desktop;
    auto notices = TerminalNotifications::create(desktop.submit(), clock);
    std::vector<std::string> opened;
    auto post = [&](protocol::TerminalNotice n, std::string what) {
        spawn(TerminalNotifications::postLocal(notices, std::move(n), std::nullopt, [&opened, what] {
            opened.push_back(what);
        }));
        // Runs the spawned post to its end, so the last submitted request is the one just made and
        // its id can be returned.
        MainLoop::drain();
        return desktop.submitted.empty() ? std::string() : desktop.submitted.back().id;
    };

    // An invalid notice posts nothing and keeps no action.
    post(notice(Status::working), "invalid");
    // A `working` notice does not pass isValid, so postLocal returns before it builds a request or
    // stores an action.
    EXPECT_TRUE(desktop.submitted.empty());

    // Shown by the desktop: no banner; opening runs the action once.
    const auto shown = post(notice(Status::done), "shown");
    EXPECT_EQ(desktop.submitted.size(), 1u);
    EXPECT_FALSE(notices->fallback().get());
    // The first call runs the action and forgets it; the second finds the id gone and the third
    // never had one, so `opened` gets a single entry.
    notices->open(shown);
    notices->open(shown);
    notices->open("unknown");
    EXPECT_EQ(opened, std::vector<std::string>{"shown"});

    // Refused, or failing: the banner, with the notification's text; a newer one replaces it and drops the
    // older one's action.
    desktop.answer = Desktop::Answer::refuse;
    const auto first = post(notice(Status::question), "first");
    ASSERT_TRUE(notices->fallback().get());
    EXPECT_EQ(*notices->fallback().get(), (TerminalNotifications::Banner{first, desktop.submitted.back().title,
                                                                         desktop.submitted.back().body}));
    // The first banner is 5 seconds old when the second replaces it. Its own end would come at 8
    // seconds and the second's at 13. The check 7 seconds later, at 12, therefore fails if the old
    // timer could close the new banner, and one more second brings the second to its end.
    clock->advance(std::chrono::seconds(5));
    MainLoop::drain();
    desktop.answer = Desktop::Answer::fail;
    const auto second = post(notice(Status::error), "second");
    EXPECT_EQ(notices->fallback().get()->id, second);
    // The first action was dropped when its banner was replaced, so opening it changes nothing.
    notices->open(first);
    EXPECT_EQ(opened, std::vector<std::string>{"shown"});

    // The newer banner lives its own 8 seconds; then it and its action are gone.
    clock->advance(std::chrono::seconds(7));
    MainLoop::drain();
    EXPECT_TRUE(notices->fallback().get());
    clock->advance(std::chrono::seconds(1));
    MainLoop::drain();
    EXPECT_FALSE(notices->fallback().get());
    EXPECT_FALSE(notices->hasAction(second));

    // Clicking a banner opens it and closes it.
    const auto third = post(notice(Status::auth), "third");
    // The desktop still answers with a failure, so this post has a banner too, and opening its id
    // both runs the action and closes it.
    notices->open(third);
    EXPECT_FALSE(notices->fallback().get());
    EXPECT_EQ(opened, (std::vector<std::string>{"shown", "third"}));
}

// The loop runs from 0 through 256, which makes 257 posts. The last one finds 256 actions stored
// and pushes out the oldest, so the first id is gone and the second is now the oldest one kept.
TEST(TerminalNotifications, The257thNotificationDropsTheFirstsAction) {
    MainLoop::adoptCurrentThread();
    Desktop desktop;
    auto notices = TerminalNotifications::create(desktop.submit(), std::make_shared<TestClock>());
    for (std::size_t i = 0; i <= TerminalNotifications::maximumActions; ++i) {
        // The actions are empty functions, as hasAction looks only for the id. The desktop shows
        // every notification, so no banner removes an action and the limit alone can.
        spawn(TerminalNotifications::postLocal(notices, notice(Status::done), std::nullopt, [] {}));
        MainLoop::drain();
    }
    // Fatal on purpose: the checks below index into `submitted` and need all the requests to be
    // there.
    ASSERT_EQ(desktop.submitted.size(), TerminalNotifications::maximumActions + 1);
    EXPECT_FALSE(notices->hasAction(desktop.submitted.front().id));
    EXPECT_TRUE(notices->hasAction(desktop.submitted[1].id));
    EXPECT_TRUE(notices->hasAction(desktop.submitted.back().id));
}

}  // namespace
}  // namespace vexa::notifications
