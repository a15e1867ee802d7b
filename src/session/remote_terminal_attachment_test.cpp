// The viewer's attachment to one host tab on its own: its states and how it asks for a new grid, at once
// while it owns the tab's size alone, 0.4 s after the last change of its stable size while the size is
// shared, never without the right to resize.
#include "session/remote_terminal_attachment.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "session/testing/test_support.h"

namespace vexa::session {
namespace {

namespace frames = protocol::frames;
using protocol::TerminalFrame;
using Kind = protocol::TerminalState::Kind;
using std::chrono::milliseconds;

// Runs one attachment against a clock that moves only through advance(), with no host behind it.
// Frames the attachment sends are collected in sent, and the tests play the host by passing frames
// to handle() under the attachment's current id.
class AttachmentTest : public testing::SessionTest {
public:
    void SetUp() override {
        SessionTest::SetUp();
        model = makeModel(nullptr);
        // Both rights are granted up front, so a test that needs one missing takes it away itself.
        testing::sharingOf(*model).remoteTerminalInputAllowed().set(true);
        testing::sharingOf(*model).remoteTerminalAllowed().set(true);
        attachment = RemoteTerminalAttachment::create(
            model, [this](TerminalFrame frame) { sent.push_back(std::move(frame)); }, clock);
    }
    void TearDown() override {
        attachment.reset();
        model.reset();
        SessionTest::TearDown();
    }
    // Plays the host's answer to the opening, then empties sent so that the OpenTab frame does not
    // count in what follows.
    void openActive() {
        attachment->open(tab);
        ASSERT_TRUE(attachment->handle(frames::Opened{*attachment->id()}));
        ASSERT_EQ(attachment->state.get().kind, Kind::active);
        sent.clear();
    }
    void advance(Duration d) { clock->advance(d); }
    // Reads and empties: all frames collected so far are dropped, not just the Resize ones, so
    // each call reports what was sent since the one before.
    std::vector<std::pair<int, int>> resizesSent() {
        std::vector<std::pair<int, int>> out;
        for (const auto& f : sent)
            if (auto r = f.as<frames::Resize>()) out.emplace_back(int(r->columns), int(r->rows));
        sent.clear();
        return out;
    }

    Uuid tab = Uuid::random();
    std::shared_ptr<SessionModel> model;
    std::shared_ptr<RemoteTerminalAttachment> attachment;
    std::vector<TerminalFrame> sent;
};

TEST_F(AttachmentTest, StatesFollowTheHostsAnswers) {
    struct Case {
        const char* name;
        std::function<void(AttachmentTest&)> then;
        protocol::TerminalState state;
        bool attached;  // it still has an attachment id
    };
    const Case cases[] = {
        {"no answer yet", [](AttachmentTest&) {}, {Kind::opening, {}}, true},
        {"opened", [](AttachmentTest& t) { t.attachment->handle(frames::Opened{*t.attachment->id()}); },
         protocol::TerminalState::active(), true},
        {"opened for another attachment",
         [](AttachmentTest& t) { EXPECT_FALSE(t.attachment->handle(frames::Opened{Uuid::random()})); },
         {Kind::opening, {}},
         true},
        {"ended by the host",
         [](AttachmentTest& t) {
             // Opened comes first so that the end reaches an active attachment rather than one
             // still opening.
             t.attachment->handle(frames::Opened{*t.attachment->id()});
             t.attachment->handle(frames::Ended{*t.attachment->id(), "terminal.remote.closed"});
         },
         protocol::TerminalState::closed(localized("terminal.remote.closed")), false},
        {"no answer within 12 s", [](AttachmentTest& t) { t.advance(RemoteTerminalAttachment::openTimeout); },
         protocol::TerminalState::closed(localized("terminal.mac.response.timeout")), false},
        {"opened just before the time-out",
         [](AttachmentTest& t) {
             // At 11.999 s the answer is still in time. The last millisecond then passes the 12 s
             // mark, which shows that Opened cancelled the timer.
             t.advance(RemoteTerminalAttachment::openTimeout - milliseconds(1));
             t.attachment->handle(frames::Opened{*t.attachment->id()});
             t.advance(milliseconds(1));
         },
         protocol::TerminalState::active(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One attachment serves all cases. Detaching clears the id and the timer of the case
        // before, so open() starts afresh.
        attachment->detach(false);
        attachment->open(Uuid::random());
        ASSERT_TRUE(attachment->id().has_value());
        c.then(*this);
        // Compares the whole state, so the reason for a closure must match as well as its kind.
        EXPECT_EQ(attachment->state.get(), c.state);
        EXPECT_EQ(attachment->id().has_value(), c.attached);
    }
}

TEST_F(AttachmentTest, AGridRequestGoesAtOnceAloneAndAfterTheSharedDelayWhenShared) {
    using Control = std::optional<RemoteTerminalAttachment::SizeControl>;
    // One row is one word from the host on the size, plus the input right, and the requests
    // expected from the same two resizes.
    struct Case {
        const char* name;
        Control control;  // what the host said of the size, none when nothing
        bool inputAllowed;
        std::vector<std::pair<int, int>> atOnce;  // after resizing to 100x30, then to 120x40
        std::vector<std::pair<int, int>> later;   // 0.4 s after the last resize
    };
    // In the shared row that owns the size, 100 by 30 is never asked for: it either becomes the
    // baseline or is replaced while waiting, and 120 by 40 alone goes out after the delay.
    const Case cases[] = {
        {"no word from the host", std::nullopt, true, {{100, 30}, {120, 40}}, {}},
        {"the only viewer, owning the size", Control{{true, false}}, true, {{100, 30}, {120, 40}}, {}},
        {"shared, owning the size", Control{{true, true}}, true, {}, {{120, 40}}},
        {"shared, not owning it", Control{{false, true}}, true, {}, {}},
        {"another viewer owns it", Control{{false, false}}, true, {}, {}},
        {"without input", std::nullopt, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Granted again each round, because a row may have withdrawn it.
        testing::sharingOf(*model).remoteTerminalInputAllowed().set(true);
        attachment->detach(false);
        // detach() keeps the stable size. A 120 by 40 left from the row before could become the
        // baseline, and the shared row would then send nothing when it returns to that size.
        attachment->stableGrid.reset();
        openActive();
        if (c.control)
            attachment->handle(frames::SizeControl{*attachment->id(), c.control->canResize, c.control->shared});
        testing::sharingOf(*model).remoteTerminalInputAllowed().set(c.inputAllowed);
        attachment->resize(100, 30);
        attachment->resize(120, 40);
        EXPECT_EQ(resizesSent(), c.atOnce);
        // At 399 ms nothing may have gone yet; the next millisecond completes the delay.
        clock->advance(RemoteTerminalAttachment::sharedResizeDelay - milliseconds(1));
        EXPECT_EQ(resizesSent(), (std::vector<std::pair<int, int>>{}));
        clock->advance(milliseconds(1));
        EXPECT_EQ(resizesSent(), c.later);
        // No row may leave a timer behind, whether its request was sent, sent at once or refused.
        EXPECT_FALSE(attachment->isResizePending());
    }

    // Shared: every change within the delay starts it again, and only the last size is asked for.
    testing::sharingOf(*model).remoteTerminalInputAllowed().set(true);
    attachment->detach(false);
    attachment->stableGrid.reset();
    openActive();
    attachment->handle(frames::SizeControl{*attachment->id(), true, true});
    attachment->resize(100, 30);
    attachment->resize(110, 35);
    // 110 by 35 has waited 300 ms when 120 by 40 replaces it. After 300 ms more, 600 ms have
    // passed since the first change but only 300 since the last, so nothing is sent until another
    // 100 ms.
    clock->advance(milliseconds(300));
    attachment->resize(120, 40);
    clock->advance(milliseconds(300));
    EXPECT_TRUE(resizesSent().empty());
    clock->advance(milliseconds(100));
    EXPECT_EQ(resizesSent(), (std::vector<std::pair<int, int>>{{120, 40}}));
    // Losing the right to resize while a request waits drops it.
    attachment->resize(90, 20);
    // A changed SizeControl cancels the waiting request at once.
    attachment->handle(frames::SizeControl{*attachment->id(), false, true});
    // Waits the full delay, by which a timer still running would have fired.
    clock->advance(RemoteTerminalAttachment::sharedResizeDelay);
    EXPECT_TRUE(resizesSent().empty());
}

}  // namespace
}  // namespace vexa::session
