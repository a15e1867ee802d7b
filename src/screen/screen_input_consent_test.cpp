// The live input on a session the desktop hands over once the person answered its consent dialog.
#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "screen/screen_input.h"
#include "screen/screen_input_live.h"

namespace vexa::screen {
namespace {

namespace x = platform::input;
using Input = GuestScreenInput;
using Rejection = Input::Rejection;

const GuestScreenDisplay display{7, Rect{0, 0, 1280, 720}};

// The desktop's session once granted: one output, every post taken.
class GrantedSession : public x::InputSession {
public:
    int posts = 0;
    bool isTrusted() const override { return true; }
    bool sessionIsActive() override { return true; }
    std::optional<Rect> outputBounds(std::uint32_t id) override {
        if (id != display.id) return std::nullopt;
        return display.bounds;
    }
    std::vector<Rect> activeOutputs() override { return {display.bounds}; }
    std::optional<Focus> activeWindow() override { return std::nullopt; }
    std::optional<Rect> frameOf(std::uint32_t) override { return std::nullopt; }
    std::optional<Point> cursor() override { return std::nullopt; }
    bool move(Point) override { return ++posts; }
    bool button(x::Button, bool) override { return ++posts; }
    bool scroll(std::int32_t, std::int32_t) override { return ++posts; }
    bool key(std::uint16_t, bool) override { return ++posts; }
    bool withModifiers(x::Modifiers, const std::function<bool()>& post) override { return post(); }
    bool type(const std::string&) override { return ++posts; }
};

// The opening, held as the dialog holds it until the test answers.
struct Dialog {
    std::optional<Resolver<std::shared_ptr<x::InputSession>>> answer;
    bool withdrawn = false;
};

Task<std::shared_ptr<x::InputSession>> held(std::shared_ptr<Dialog> dialog) {
    auto waiting = suspendWith<std::shared_ptr<x::InputSession>>(
        [dialog](Resolver<std::shared_ptr<x::InputSession>> resolver) {
            resolver.setOnCancel([dialog] { dialog->withdrawn = true; });
            dialog->answer = resolver;
        });
    auto session = co_await waiting;
    co_return std::move(session);
}

Task<void> awaitAnswer(Task<void> answered, std::shared_ptr<bool> done) {
    co_await std::move(answered);
    *done = true;
}

class ConsentedInputTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    std::shared_ptr<Dialog> dialog = std::make_shared<Dialog>();
    std::shared_ptr<Input> make() {
        auto slot = ConsentedSession::open([dialog = dialog] { return held(dialog); });
        return Input::create(liveEnvironment(std::move(slot), UserDefaults::inMemory()));
    }
};

TEST_F(ConsentedInputTest, nothingIsTrustedUntilTheAnswerWhichThoseWaitingHear) {
    const struct {
        const char* name;
        bool granted;
        std::optional<Rejection> readiness;
    } cases[] = {{"granted", true, std::nullopt}, {"refused", false, Rejection::accessibilityDenied}};
    for (const auto& c : cases) {
        dialog = std::make_shared<Dialog>();
        auto input = make();
        ASSERT_TRUE(dialog->answer.has_value()) << c.name;
        EXPECT_FALSE(input->isSessionAnswered()) << c.name;
        EXPECT_EQ(input->checkReadiness(display), Rejection::accessibilityDenied) << c.name;
        auto done = std::make_shared<bool>(false);
        ScopedTask waiter = spawn(awaitAnswer(input->untilSessionAnswered(), done));
        MainLoop::drain();
        EXPECT_FALSE(*done) << c.name;

        auto session = std::make_shared<GrantedSession>();
        std::exchange(dialog->answer, std::nullopt)->resolve(c.granted ? session : nullptr);
        ASSERT_TRUE(MainLoop::runUntil([&] { return *done; })) << c.name;
        EXPECT_TRUE(input->isSessionAnswered()) << c.name;
        EXPECT_EQ(input->checkReadiness(display), c.readiness) << c.name;
        if (c.granted) {
            ASSERT_TRUE(input->applyGrant(display));
            input->handle(Input::Frame::pointer(Input::Frame::Kind::movePointer, 0.5, 0.5));
            EXPECT_EQ(session->posts, 1);
        }
        // Answered: a later wait ends at once.
        auto again = std::make_shared<bool>(false);
        ScopedTask later = spawn(awaitAnswer(input->untilSessionAnswered(), again));
        MainLoop::drain();
        EXPECT_TRUE(*again) << c.name;
    }
}

TEST_F(ConsentedInputTest, anInputGoneWhileTheDialogIsUpWithdrawsItAndFreesThoseWaiting) {
    auto input = make();
    auto done = std::make_shared<bool>(false);
    ScopedTask waiter = spawn(awaitAnswer(input->untilSessionAnswered(), done));
    MainLoop::drain();
    ASSERT_FALSE(*done);
    input.reset();
    EXPECT_TRUE(dialog->withdrawn);
    ASSERT_TRUE(MainLoop::runUntil([&] { return *done; }));
}

}  // namespace
}  // namespace vexa::screen
