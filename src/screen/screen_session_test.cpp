#include "screen/screen_session.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexa::screen {
namespace {

// What the session asked of its owner.
struct OwnerLog {
    bool connected = true;
    bool host = true;
    int stops = 0;
    std::vector<std::optional<std::string>> errors;
};

ScreenSession::Owner ownerWriting(const std::shared_ptr<OwnerLog>& log) {
    return {.connected = [log] { return log->connected; },
            .isHost = [log] { return log->host; },
            .transport = [] { return std::shared_ptr<transport::Transport>(); },
            .generation = [] { return std::int64_t(1); },
            .showError = [log](std::optional<std::string> message) { log->errors.push_back(std::move(message)); },
            .finish = [](std::optional<std::string>) {},
            .stop = [log] { ++log->stops; }};
}

// A registered screen's host stop ends the owner's connection; once the owner is gone (a task may still
// hold the session), the same stop reaches nothing.
TEST(ScreenSessionOwner, ARegisteredHostsStopEndsTheOwnersConnectionOnlyWhileTheOwnerIsThere) {
    auto log = std::make_shared<OwnerLog>();
    auto session = ScreenSession::create({}, ownerWriting(log));
    session->setRegisteredScreen(Uuid::random(), {});
    session->stopSharing();
    EXPECT_EQ(log->stops, 1);

    session->detach();
    session->stopSharing();
    EXPECT_EQ(log->stops, 1);
    EXPECT_FALSE(session->canShowRemoteScreen());
    EXPECT_FALSE(session->microphoneAllowed());
}

// Blank preferences and clock are filled in, so owner and session can share them.
TEST(ScreenSessionOwner, BlankPreferencesAndClockAreFilledIn) {
    ScreenSession::Environment environment;
    environment.clock = nullptr;
    auto session = ScreenSession::create(std::move(environment), ownerWriting(std::make_shared<OwnerLog>()));
    EXPECT_NE(session->preferences(), nullptr);
    EXPECT_NE(session->clock(), nullptr);
    session->detach();
}

}  // namespace
}  // namespace vexa::screen
