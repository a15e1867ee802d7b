// The alert sender: hold-back with replacement per target, cancelling a tab, and the push pacing.
#include <gtest/gtest.h>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "notifications/terminal_alert_sender.h"

namespace vexa::notifications {
namespace {

using Status = protocol::TerminalProgramStatus;
using Target = TerminalAlertSender::Target;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Fixture {
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<TerminalAlertSender> sender = TerminalAlertSender::create(clock);
    std::vector<std::string> delivered;

    static Task<void> deliver(Fixture* f, std::string what) {
        f->delivered.push_back(std::move(what));
        co_return;
    }
    TerminalAlertSender::Operation operation(std::string what) {
        return [this, what] { return deliver(this, what); };
    }
    void advance(Duration d) {
        clock->advance(d);
        MainLoop::drain();
    }
};

TEST(TerminalAlertSender, ANewerAlertForTheSameTargetReplacesThePendingOne) {
    MainLoop::adoptCurrentThread();
    const Uuid tab = Uuid::random(), other = Uuid::random();
    Fixture f;
    f.sender->send({tab, std::nullopt}, Status::working, f.operation("first"));
    f.advance(milliseconds(400));
    f.sender->send({tab, std::nullopt}, Status::done, f.operation("second"));
    f.sender->send({other, std::nullopt}, Status::done, f.operation("other tab"));
    f.sender->send({tab, "PHONE"}, Status::done, f.operation("phone"));
    f.advance(milliseconds(649));
    EXPECT_TRUE(f.delivered.empty());
    f.advance(milliseconds(1));
    std::sort(f.delivered.begin(), f.delivered.end());
    EXPECT_EQ(f.delivered, (std::vector<std::string>{"other tab", "phone", "second"}));
    EXPECT_FALSE(f.sender->isPending({tab, std::nullopt}));
}

TEST(TerminalAlertSender, CancellingATabDropsItsQueuedAlertsOnly) {
    MainLoop::adoptCurrentThread();
    const Uuid tab = Uuid::random(), other = Uuid::random();
    Fixture f;
    f.sender->send({tab, std::nullopt}, Status::done, f.operation("mac"));
    f.sender->send({tab, "PHONE"}, Status::done, f.operation("phone"));
    f.sender->send({other, "PHONE"}, Status::done, f.operation("other"));
    f.sender->send({std::nullopt, "PHONE"}, Status::done, f.operation("no tab"));
    f.sender->cancelPending(tab);
    f.advance(seconds(1));
    std::sort(f.delivered.begin(), f.delivered.end());
    EXPECT_EQ(f.delivered, (std::vector<std::string>{"no tab", "other"}));
}

TEST(TerminalAlertSender, PushAlertsArePaced) {
    MainLoop::adoptCurrentThread();
    const Uuid a = Uuid::random(), b = Uuid::random();
    struct Sent {
        Target target;
        Status status;
        Duration ago;
    };
    const struct {
        const char* name;
        std::vector<Sent> sent;  // oldest first
        Target target;
        Status status;
        Duration delay;
    } cases[] = {
        {"nothing sent", {}, {a, "P"}, Status::done, Duration::zero()},
        {"same target and status 1 s ago", {{{a, "P"}, Status::done, seconds(1)}}, {a, "P"}, Status::done, seconds(3)},
        {"other status", {{{a, "P"}, Status::error, seconds(1)}}, {a, "P"}, Status::done, Duration::zero()},
        {"other tab", {{{b, "P"}, Status::done, seconds(1)}}, {a, "P"}, Status::done, Duration::zero()},
        {"three in the last 10 s",
         {{{b, "Q"}, Status::done, seconds(8)},
          {{b, "R"}, Status::done, seconds(2)},
          {{b, "S"}, Status::done, seconds(1)}},
         {a, "P"},
         Status::done,
         seconds(2)},
        {"seven to one device in a minute",
         {{{b, "P"}, Status::done, seconds(50)},
          {{b, "P"}, Status::error, seconds(45)},
          {{b, "P"}, Status::waiting, seconds(40)},
          {{b, "P"}, Status::question, seconds(35)},
          {{b, "P"}, Status::auth, seconds(30)},
          {{b, "P"}, Status::permission, seconds(25)},
          {{b, "P"}, Status::working, seconds(20)}},
         {a, "P"},
         Status::done,
         seconds(10)},
        {"a minute old is forgotten",
         {{{a, "P"}, Status::done, seconds(60)}},
         {a, "P"},
         Status::done,
         Duration::zero()},
    };
    for (const auto& c : cases) {
        Fixture f;
        Duration previous = seconds(70);  // how long before the question the clock stands
        for (const auto& s : c.sent) {
            f.clock->advance(previous - s.ago);
            previous = s.ago;
            f.sender->recordSent(s.target, s.status);
        }
        f.clock->advance(previous);
        EXPECT_EQ(f.sender->rateLimitDelay(c.target, c.status), c.delay) << c.name;
    }

    // A queued push alert waits out its delay; an explicit notification is refused instead.
    Fixture f;
    f.sender->recordSent({a, "P"}, Status::done);
    f.sender->send({a, "P"}, Status::done, f.operation("held"));
    f.advance(milliseconds(3990));
    EXPECT_TRUE(f.delivered.empty());
    EXPECT_FALSE(f.sender->admitNow({a, "P"}));
    f.advance(milliseconds(10));
    EXPECT_EQ(f.delivered, std::vector<std::string>{"held"});
    EXPECT_TRUE(f.sender->admitNow({b, "P"}));
}

TEST(TerminalAlertSender, APushDeliveryRecordsWhatItPostsAndPacesTheNext) {
    MainLoop::adoptCurrentThread();
    const Uuid tab = Uuid::random();
    const Target phone{tab, "P"};
    const struct {
        const char* name;
        bool built;      // the builder yields a request
        bool postFails;  // the posting throws
        bool recorded;   // the next done alert of the target waits 4 s
        std::vector<std::string> logged;
    } cases[] = {
        {"posted", true, false, true, {}},
        {"no request any more", false, false, false, {}},
        {"the gateway refuses", true, true, true, {"host.terminal.notification.failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto before = DebugLogStore::shared().entries();
        const std::uint64_t after = before.empty() ? 0 : before.back().id;
        int posted = 0;
        const bool built = c.built, fails = c.postFails;
        auto post = [&posted, fails]() -> Task<void> {
            ++posted;
            if (fails) throw std::runtime_error("refused");
            co_return;
        };
        std::weak_ptr<TerminalAlertSender> weak = f.sender;
        f.sender->send(phone, Status::done, [weak, built, post, phone] {
            TerminalAlertSender::RequestBuilder build = [built, post]() -> std::optional<TerminalAlertSender::Post> {
                if (!built) return std::nullopt;
                return TerminalAlertSender::Post(post);
            };
            return TerminalAlertSender::deliverRequest(weak, build, phone, Status::done);
        });
        f.advance(milliseconds(650));
        EXPECT_EQ(posted, c.built ? 1 : 0);
        EXPECT_EQ(f.sender->rateLimitDelay(phone, Status::done), c.recorded ? seconds(4) : Duration::zero());
        std::vector<std::string> logged;
        for (const auto& e : DebugLogStore::shared().entries())
            if (e.id > after) logged.push_back(e.line.substr(e.line.find(' ') + 1));
        EXPECT_EQ(logged, c.logged);
    }
}

}  // namespace
}  // namespace vexa::notifications
