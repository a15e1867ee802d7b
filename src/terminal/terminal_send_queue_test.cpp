// The terminal outbox: merging, budgets, the output window and its deadline, the writer's outcomes and
// the pause band.
#include <algorithm>

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "base/strings.h"
#include "terminal/terminal_send_queue.h"

namespace vexa::terminal {
namespace {

using protocol::TerminalFrame;
namespace frames = protocol::frames;

// Stands for the one send error that isRecoverable below answers true to, so a test can tell
// congestion from every other failure.
struct Congested : std::runtime_error {
    Congested() : std::runtime_error("congested") {}
};

struct Fixture {
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::vector<TerminalFrame> sent;
    std::vector<Resolver<bool>> pending;
    std::vector<std::pair<std::string, bool>> failures;
    std::vector<std::pair<Uuid, std::string>> ended;
    std::vector<std::pair<Uuid, bool>> pauses;
    std::vector<Uuid> refusedCreations;
    std::set<Uuid> sharedTabs;
    std::shared_ptr<TerminalSendQueue> queue;

    // The frame is recorded before the task suspends, so `sent` also holds the frame that is still
    // in flight. The resolver goes to `pending`, where answer() takes the oldest first.
    static Task<bool> transportSend(Fixture* f, TerminalFrame frame) {
        f->sent.push_back(std::move(frame));
        std::function<void(Resolver<bool>)> hold = [f](Resolver<bool> r) { f->pending.push_back(r); };
        co_return co_await suspendWith<bool>(hold);
    }

    Fixture() {
        TerminalSendQueue::Hooks hooks;
        hooks.send = [this](TerminalFrame frame) { return transportSend(this, std::move(frame)); };
        hooks.isRecoverable = [](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const Congested&) {
                return true;
            } catch (...) {
                return false;
            }
        };
        hooks.describe = [](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
        };
        hooks.failChannel = [this](const std::string& message, bool recovery) {
            failures.emplace_back(message, recovery);
            // Plays the owner's part in the hook's contract: after a channel failure the queue is
            // emptied by its owner, which is what the later checks for an empty outbox rely on.
            queue->reset();
        };
        hooks.attachmentEnded = [this](const Uuid& id, const std::string& reason) { ended.emplace_back(id, reason); };
        hooks.outputPauseChanged = [this](const Uuid& id, bool paused) { pauses.emplace_back(id, paused); };
        hooks.sharesTabDetails = [this](const Uuid& tab) { return sharedTabs.contains(tab); };
        hooks.tabCreationRefused = [this](const Uuid& request) { refusedCreations.push_back(request); };
        queue = TerminalSendQueue::create(std::move(hooks), clock);
        // Without this every enqueue would be ignored, since a new queue starts out not ready.
        queue->setReady(true);
    }

    // A send still in flight at the end is abandoned, as a closing transport does, so no task is left waiting.
    ~Fixture() {
        for (auto& r : pending) r.fail(CancellationError());
        // What the failed sends wake must run here: the destructor's body comes before the members
        // are destroyed, and the hooks still reach them.
        MainLoop::drain();
    }

    // Puts one frame in flight so later frames stay in the outbox.
    void block() {
        // RequestTabs belongs to no attachment, so blocking the writer this way leaves the
        // counters of every attachment as they were.
        queue->enqueue(frames::RequestTabs{});
        MainLoop::drain();
    }
    void answer(bool taken) {
        // Expects a send that is already open, so tests that enqueue and answer at once rely on an
        // idle queue handing the frame over within enqueue.
        ASSERT_FALSE(pending.empty());
        auto r = pending.front();
        // The resolver is copied out and erased before it is resolved, because the drain can start
        // the next send, which appends to the same vector.
        pending.erase(pending.begin());
        r.resolve(taken);
        MainLoop::drain();
    }
    // Each answer can let the writer start another send, so this goes on until the outbox is empty
    // or flow control holds back everything left in it.
    void answerAll(bool taken) {
        while (!pending.empty()) answer(taken);
    }
    std::vector<std::size_t> outputSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& f : queue->outbox())
            if (auto o = f.as<frames::Output>()) sizes.push_back(o->bytes.size());
        return sizes;
    }
};

// The content depends on the size alone, so two outputs of the same attachment and size compare
// equal; tests use that to recognise a sent frame.
TerminalFrame output(const Uuid& id, std::size_t size) { return frames::Output{id, Bytes(size, 'x')}; }

// The merge limit applies to the sum: 5000 + 4000 = 9000 exceeds 8192 and stays two frames, while
// 4000 + 4192 is exactly 8192 and becomes one. A frame of another attachment in between also stops
// the merge, which keeps the order of arrival.
TEST(TerminalSendQueue, MergesConsecutiveOutputOfOneAttachment) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    const struct {
        const char* name;
        std::vector<std::pair<int, std::size_t>> frames;  // 0: a, 1: b
        std::vector<std::size_t> queued;
    } cases[] = {
        {"over 8192 together: two frames", {{0, 5000}, {0, 4000}}, {5000, 4000}},
        {"exactly 8192: one frame", {{0, 4000}, {0, 4192}}, {8192}},
        {"another attachment between", {{0, 10}, {1, 10}, {0, 10}}, {10, 10, 10}},
        {"many small pieces", {{0, 100}, {0, 100}, {0, 100}, {1, 5}, {1, 5}}, {300, 10}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.queue->addAttachment(a, false);
        f.queue->addAttachment(b, false);
        f.block();
        for (const auto& [who, size] : c.frames) f.queue->enqueue(output(who == 0 ? a : b, size));
        EXPECT_EQ(f.outputSizes(), c.queued) << c.name;
        // Adds the sizes up afresh from the outbox, so a running total that drifts during merges
        // shows up here.
        std::int64_t total = 0;
        for (const auto& frame : f.queue->outbox()) total += frame.estimatedSize();
        EXPECT_EQ(f.queue->queuedBytes(), total) << c.name;
    }
    // A merge counts only the new bytes.
    Fixture f;
    f.queue->addAttachment(a, false);
    f.block();
    f.queue->enqueue(output(a, 100));
    // Copies the counters, as attachment() gives a pointer to the live ones, which the next
    // enqueue changes.
    const auto before = *f.queue->attachment(a);
    f.queue->enqueue(output(a, 100));
    EXPECT_EQ(f.queue->attachment(a)->queuedBytes, before.queuedBytes + 100);
    EXPECT_EQ(f.queue->attachment(a)->queuedFrames, before.queuedFrames);
}

// A frame is accepted while its budget holds at most 2047 others: the 2048th finds 2047 and fits,
// the 2049th finds 2048 and does not. An attachment over its budget is ended alone, while the
// shared budget takes the channel with it.
TEST(TerminalSendQueue, BudgetsEndTheAttachmentOrFailTheChannel) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    const struct {
        const char* name;
        int framesOfA;  // unmergeable frames of `a` offered
        bool ended;
    } attachmentCases[] = {
        {"2048 frames fit", 2048, false},
        {"the 2049th ends it", 2049, true},
    };
    for (const auto& c : attachmentCases) {
        Fixture f;
        f.queue->addAttachment(a, false);
        f.queue->addAttachment(b, false);
        f.block();
        for (int i = 0; i < c.framesOfA; ++i) {
            f.queue->enqueue(output(a, 1));
            // The last round leaves out b's frame. With 2049 frames of a, b gets 2048, which its
            // own budget still takes, so b must survive.
            if (i + 1 < c.framesOfA) f.queue->enqueue(output(b, 1));  // keeps a's frames apart
        }
        EXPECT_EQ(!f.ended.empty(), c.ended) << c.name;
        EXPECT_TRUE(f.failures.empty()) << c.name;
        if (c.ended) {
            EXPECT_EQ(f.ended.front(), (std::pair{a, std::string("screen.sharing.backpressure")}));
            EXPECT_EQ(f.queue->attachment(a), nullptr);
            const TerminalFrame endedFrame = frames::Ended{a, "screen.sharing.backpressure"};
            EXPECT_EQ(std::count(f.queue->outbox().begin(), f.queue->outbox().end(), endedFrame), 1);
            // The `Ended` frame names a but does not count as one of its hosted frames, so it
            // passes this check while any leftover output of a would fail it.
            for (const auto& frame : f.queue->outbox()) EXPECT_NE(frame.hostedAttachmentID(), a);
            EXPECT_NE(f.queue->attachment(b), nullptr);
        }
    }

    const struct {
        const char* name;
        int frames;  // 1024 estimated bytes each
        bool failed;
    } sharedCases[] = {
        {"1 MiB fits", 1024, false},
        {"one more fails the channel", 1025, true},
    };
    for (const auto& c : sharedCases) {
        Fixture f;
        f.block();
        // 1024 frames of 1024 bytes are 1,048,576, the whole budget, and still fit. The blocking
        // frame in flight has left the outbox and does not count.
        for (int i = 0; i < c.frames; ++i) f.queue->enqueue(frames::Close{Uuid::random()});
        ASSERT_EQ(f.failures.size(), c.failed ? 1u : 0u) << c.name;
        if (c.failed) {
            EXPECT_EQ(f.failures[0], (std::pair{localized("screen.sharing.backpressure"), true}));
        }
    }

    // A refused tab-details frame goes without a word.
    Fixture f;
    f.block();
    // Fills the shared budget to its last byte, so the details frame has no room; it is dropped
    // and the channel lives on.
    for (int i = 0; i < 1024; ++i) f.queue->enqueue(frames::Close{Uuid::random()});
    f.queue->enqueue(frames::TabDetails{Uuid::random(), {"t", std::nullopt}});
    EXPECT_TRUE(f.failures.empty());
}

// The replacement goes to the end of the outbox and does not take over the old frame's place, so
// "other" now comes first.
TEST(TerminalSendQueue, ANewerTabDetailsFrameReplacesTheQueuedOne) {
    Fixture f;
    const Uuid tab = Uuid::random(), other = Uuid::random();
    f.sharedTabs = {tab, other};
    f.block();
    f.queue->enqueue(frames::TabDetails{tab, {"old", std::nullopt}});
    f.queue->enqueue(frames::TabDetails{other, {"other", std::nullopt}});
    f.queue->enqueue(frames::TabDetails{tab, {"new", std::nullopt}});
    ASSERT_EQ(f.queue->outbox().size(), 2u);
    EXPECT_EQ(f.queue->outbox()[0].as<frames::TabDetails>()->details.title, "other");
    EXPECT_EQ(f.queue->outbox()[1].as<frames::TabDetails>()->details.title, "new");
    // Details of a tab no longer shared are dropped when their turn comes.
    f.sharedTabs = {tab};
    f.answerAll(true);
    // The two are the blocking frame and "new". Whether a tab is shared is asked when its frame is
    // about to leave, so "other", shared when it was queued, is skipped.
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_EQ(f.sent[1].as<frames::TabDetails>()->details.title, "new");
    EXPECT_FALSE(f.queue->writerRunning());
}

TEST(TerminalSendQueue, TheOutputWindowHoldsBackOneAttachmentOnly) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    const struct {
        std::size_t next;
        bool sendable;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        Fixture f;
        f.queue->addAttachment(a, true);
        // 262,143 bytes sent and not confirmed.
        for (int i = 0; i < 32; ++i) {
            // 31 outputs of 8192 and one of 8191 make 262,143, one byte short of the window. One
            // more byte reaches 262,144 exactly and may leave; two would make 262,145 and are held
            // back. Answering each send before the next enqueue keeps them from merging.
            f.queue->enqueue(output(a, i < 31 ? 8192 : 8191));
            f.answer(true);
        }
        ASSERT_EQ(f.queue->attachment(a)->unconsumedOutput, 262'143);
        f.block();
        f.answer(true);  // nothing in flight, the outbox empty
        // Occupies the writer again, so the output stays at index 0 of the outbox and nextSendable
        // can be asked about it directly.
        f.block();
        f.queue->enqueue(output(a, c.next));
        const auto [index, wait] = f.queue->nextSendable();
        EXPECT_EQ(!wait, c.sendable) << c.next;
        EXPECT_EQ(index, 0u);
    }

    Fixture f;
    f.queue->addAttachment(a, true);
    f.queue->addAttachment(b, true);
    // 32 x 8192 = 262,144 fills a's window completely, so even a single further byte of a has to
    // wait.
    for (int i = 0; i < 32; ++i) {
        f.queue->enqueue(output(a, 8192));
        f.answer(true);
    }
    f.block();
    f.queue->enqueue(output(a, 10));
    f.queue->enqueue(frames::Grid{a, 100, 30});
    f.queue->enqueue(output(b, 10));
    f.queue->enqueue(frames::RequestTabs{});
    // Counted with the blocking frame already sent, so the two sends expected below are b's output
    // and the RequestTabs that was queued last.
    const std::size_t before = f.sent.size();
    f.answerAll(true);
    // Frames of others leave in order; the held-back attachment's grid waits behind its output.
    ASSERT_EQ(f.sent.size(), before + 2);
    EXPECT_EQ(f.sent[before].hostedAttachmentID(), b);
    EXPECT_TRUE(f.sent[before + 1].as<frames::RequestTabs>());
    EXPECT_EQ(f.queue->outbox().size(), 2u);
    EXPECT_TRUE(f.queue->writerRunning());  // sleeping until the window opens

    // A confirmation opens the window again.
    f.queue->outputConsumed(a, 8192);
    f.clock->advance(std::chrono::milliseconds(20));
    MainLoop::drain();
    ASSERT_EQ(f.sent.size(), before + 3);
    EXPECT_EQ(f.sent.back(), output(a, 10));
    f.answer(true);
    EXPECT_TRUE(f.sent.back().as<frames::Grid>());
    f.answer(true);
    EXPECT_TRUE(f.ended.empty());
}

// Each case fills a's window, lets the writer fall asleep on 10 more bytes and then causes one
// event with the clock standing still. What leaves must therefore have been set off by the event
// and not by the 20 ms timer.
TEST(TerminalSendQueue, AHeldBackWriterMovesOnWhenTheWindowOrTheQueueChangesWithoutWaitingForItsTimer) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    const struct {
        const char* name;
        std::function<void(Fixture&)> event;
        std::function<bool(const TerminalFrame&)> leaves;  // the frame sent next; none when null
        bool waiting = false;                              // the writer still waits afterwards
    } cases[] = {
        {"a confirmation opens the window", [&](Fixture& f) { f.queue->outputConsumed(a, 8192); },
         [&](const TerminalFrame& frame) { return frame == output(a, 10); }},
        {"a frame of no attachment", [](Fixture& f) { f.queue->enqueue(frames::RequestTabs{}); },
         [](const TerminalFrame& frame) { return frame.as<frames::RequestTabs>() != nullptr; }},
        {"output of an attachment with room", [&](Fixture& f) { f.queue->enqueue(output(b, 10)); },
         [&](const TerminalFrame& frame) { return frame == output(b, 10); }},
        {"the held-back attachment removed", [&](Fixture& f) { f.queue->removeAttachment(a); }, nullptr, false},
        {"more output of the held-back attachment", [&](Fixture& f) { f.queue->enqueue(output(a, 5)); }, nullptr, true},
        {"a confirmation that leaves it held back", [&](Fixture& f) { f.queue->outputConsumed(a, 5); }, nullptr, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The writer ends before the fixture goes: the test clock never fires its wait.
        struct EndWriter {
            Fixture& f;
            Uuid a, b;
            // endWriter is declared after f and so is destroyed before it. With both attachments
            // gone a held-back writer has nothing left to wait for, and the drain lets it finish.
            ~EndWriter() {
                f.queue->removeAttachment(a);
                f.queue->removeAttachment(b);
                MainLoop::drain();
            }
        } endWriter{f, a, b};
        f.queue->addAttachment(a, true);
        f.queue->addAttachment(b, true);
        for (int i = 0; i < 32; ++i) {
            f.queue->enqueue(output(a, 8192));
            f.answer(true);
        }
        f.queue->enqueue(output(a, 10));
        MainLoop::drain();
        const std::size_t before = f.sent.size();
        ASSERT_TRUE(f.queue->writerRunning()) << c.name;
        c.event(f);
        MainLoop::drain();  // the clock stays where it is
        // A null `leaves` expects no send. Confirming 5 bytes, for instance, leaves 262,139
        // outstanding, and with the 10 waiting that is 262,149, still over the window.
        if (!c.leaves) {
            EXPECT_EQ(f.sent.size(), before) << c.name;
            EXPECT_EQ(f.queue->writerRunning(), c.waiting) << c.name;  // a writer with nothing left has ended
            continue;
        }
        ASSERT_EQ(f.sent.size(), before + 1) << c.name;
        EXPECT_TRUE(c.leaves(f.sent.back())) << c.name;
    }
}

// A confirmation larger than what is outstanding is ignored as a whole and not cut down to it:
// 8193 against 8192 leaves 8192. Zero and negative amounts change nothing either.
TEST(TerminalSendQueue, AConfirmationLowersOnlyWhatIsOutstanding) {
    const struct {
        std::int64_t confirmed;
        std::int64_t left;
    } cases[] = {{1, 8191}, {8192, 0}, {8193, 8192}, {0, 8192}, {-5, 8192}};
    for (const auto& c : cases) {
        const Uuid a = Uuid::random();
        Fixture f;
        f.queue->addAttachment(a, true);
        f.queue->enqueue(output(a, 8192));
        f.answer(true);
        ASSERT_EQ(f.queue->attachment(a)->unconsumedOutput, 8192);
        f.queue->outputConsumed(a, c.confirmed);
        EXPECT_EQ(f.queue->attachment(a)->unconsumedOutput, c.left) << c.confirmed;
    }
}

TEST(TerminalSendQueue, AViewerThatStopsConfirmingIsEndedAfterThirtySeconds) {
    const Uuid a = Uuid::random();
    Fixture f;
    f.queue->addAttachment(a, true);
    for (int i = 0; i < 32; ++i) {
        f.queue->enqueue(output(a, 8192));
        f.answer(true);
    }
    // One byte beyond the full window is enough to hold back the attachment. The test clock has
    // not moved yet, so 29,990 ms stays short of the 30 seconds and the further 20 ms pass them.
    f.queue->enqueue(output(a, 1));
    MainLoop::drain();
    f.clock->advance(std::chrono::milliseconds(29'990));
    MainLoop::drain();
    EXPECT_TRUE(f.ended.empty());
    f.clock->advance(std::chrono::milliseconds(20));
    MainLoop::drain();
    ASSERT_EQ(f.ended.size(), 1u);
    EXPECT_EQ(f.ended[0], (std::pair{a, std::string("terminal.remote.display.timeout")}));
    // The `Ended` frame leaves although the window was full, as the output window holds back
    // output of a live attachment and this one is gone.
    EXPECT_EQ(f.sent.back(), TerminalFrame(frames::Ended{a, "terminal.remote.display.timeout"}));
}

TEST(TerminalSendQueue, OutcomesOfTheTransport) {
    const Uuid a = Uuid::random();
    {
        // A frame the page did not take gives back its output to the window.
        Fixture f;
        f.queue->addAttachment(a, true);
        f.queue->enqueue(output(a, 500));
        // Output counts against the window as soon as the transport has it, before any answer; the
        // refusal below takes the 500 bytes off again.
        EXPECT_EQ(f.queue->attachment(a)->unconsumedOutput, 500);
        f.answer(false);
        EXPECT_EQ(f.queue->attachment(a)->unconsumedOutput, 0);
        EXPECT_TRUE(f.failures.empty());
    }
    {
        Fixture f;
        const Uuid request = Uuid::random();
        f.queue->enqueue(frames::CreateTab{request});
        f.answer(false);
        EXPECT_EQ(f.refusedCreations, std::vector{request});
    }
    const struct {
        const char* name;
        std::exception_ptr error;
        bool recovery;
    } errors[] = {
        {"congestion", std::make_exception_ptr(Congested()), true},
        {"anything else", std::make_exception_ptr(std::runtime_error("broken")), false},
    };
    for (const auto& c : errors) {
        Fixture f;
        f.block();
        f.queue->enqueue(frames::RequestTabs{});
        f.pending.front().reject(c.error);
        // The rejected resolver has been used up; clearing it here keeps the fixture's destructor
        // from failing it a second time.
        f.pending.clear();
        MainLoop::drain();
        ASSERT_EQ(f.failures.size(), 1u) << c.name;
        EXPECT_EQ(f.failures[0].second, c.recovery) << c.name;
        // The second RequestTabs was still queued when the first failed; the fixture's reset
        // removes it, so it is not sent afterwards.
        EXPECT_TRUE(f.queue->outbox().empty()) << c.name;
        EXPECT_EQ(f.sent.size(), 1u) << c.name;  // the writer stopped
    }
}

TEST(TerminalSendQueue, NothingIsQueuedWhileTheChannelIsClosedAndAResetStopsASleepingWriter) {
    const Uuid a = Uuid::random();
    Fixture f;
    f.queue->setReady(false);
    f.queue->enqueue(frames::RequestTabs{});
    EXPECT_TRUE(f.sent.empty());
    f.queue->setReady(true);
    // Output of an attachment that was not added is dropped without a failure, even while the
    // channel is ready.
    f.queue->enqueue(output(a, 1));  // no such attachment
    EXPECT_TRUE(f.sent.empty());

    f.queue->addAttachment(a, true);
    // 32 answered outputs fill the window; the 33rd is held back, so the writer is asleep when the
    // reset comes.
    for (int i = 0; i < 33; ++i) {
        f.queue->enqueue(output(a, 8192));
        if (i < 32) f.answer(true);
    }
    EXPECT_TRUE(f.queue->writerRunning());
    f.queue->reset();
    // Goes past the 30-second limit: a deadline that outlived the reset would report an ended
    // attachment here.
    f.clock->advance(std::chrono::seconds(40));
    MainLoop::drain();
    EXPECT_TRUE(f.ended.empty());
    EXPECT_TRUE(f.queue->outbox().empty());
    EXPECT_EQ(f.queue->queuedBytes(), 0);
}

// Pausing takes either limit, 655,360 bytes (640 KiB) or 1280 frames. Resuming takes both, fewer
// than 393,216 bytes (384 KiB) and at most 767 frames. In between the old state stays, so 500,000
// bytes leave a running attachment running and 400,000 leave a paused one paused.
TEST(TerminalSendQueue, ThePauseBand) {
    const struct {
        bool paused;
        std::int64_t bytes, frames;
        bool after;
    } cases[] = {
        {false, 655'359, 1279, false}, {false, 655'360, 0, true},    {false, 0, 1280, true},
        {true, 393'215, 768, true},    {true, 393'215, 767, false},  {true, 400'000, 0, true},
        {true, 393'216, 0, true},      {false, 500'000, 900, false}, {true, 0, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outputPausedAfter(c.paused, c.bytes, c.frames), c.after)
            << c.paused << " " << c.bytes << " " << c.frames;

    // The queue applies it as frames are queued and sent.
    const Uuid a = Uuid::random(), b = Uuid::random();
    Fixture f;
    f.queue->addAttachment(a, false);
    f.queue->addAttachment(b, false);
    f.block();
    // Alternating the attachments prevents merging, so each reaches 1280 frames, a one step before
    // b.
    for (int i = 0; i < 1280; ++i) {
        f.queue->enqueue(output(a, 1));
        f.queue->enqueue(output(b, 1));
    }
    EXPECT_EQ(f.pauses, (std::vector<std::pair<Uuid, bool>>{{a, true}, {b, true}}));
    f.answerAll(true);
    // One pause and one resume for each attachment, although 2560 frames went out: the hook hears
    // changes of state and not every frame.
    EXPECT_EQ(f.pauses.size(), 4u);
    EXPECT_EQ(f.pauses[2].second, false);
    EXPECT_EQ(f.pauses[3].second, false);
}

}  // namespace
}  // namespace vexa::terminal
