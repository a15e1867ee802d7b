/*
 * Exercises the stream table and its streams: opening, flow control, half-close, resets,
 * time-outs, cancellation and lifetime. Larger scenarios join two tables through Link, while
 * protocol breaches are fed straight into a single table as hand-made frames. The start helpers
 * launch a coroutine and give back a shared outcome plus a task handle; nothing moves until the
 * test turns the main loop. A test therefore calls runUntil to wait for one outcome, or drain to
 * let pending work settle before checking that something has not happened. Time-outs run on a test
 * clock that moves only when advanced.
 */
#include "browser/stream_table.h"

#include <gtest/gtest.h>

#include <variant>

#include "browser/testing/outcome.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using Frame = BrowserTunnelFrame;
using StreamPtr = std::shared_ptr<BrowserTunnelStream>;

using testing::start;
using testing::startVoid;

// A viewer table and a host table wired back to back: each sent frame is logged and delivered on a
// later turn of the main loop, as a data channel would.
class Link {
public:
    // With ignore, the host drops open requests without a reply, which keeps the viewer's open
    // pending for the time-out and cancellation tests.
    enum class HostAnswer { dial, ignore };

    // The send callbacks hold a raw pointer to this Link, so it has to stay at its address while
    // the tables can send. Both tables need begin before use, because opening without a channel
    // fails with cannotConnectToHost.
    Link() {
        clock = std::make_shared<TestClock>();
        viewer = BrowserStreamTable::create([this](Frame f) { return deliver(true, std::move(f)); }, clock);
        host = BrowserStreamTable::create([this](Frame f) { return deliver(false, std::move(f)); }, clock);
        grant = Uuid::random();
        viewer->begin();
        host->begin();
    }

    Task<void> deliver(bool fromViewer, Frame frame) {
        // The throw comes before the log, so a frame that fails to send is neither counted in
        // viewerSent nor delivered to the host.
        if (fromViewer && viewerSendsFail) throw URLError(URLErrorCode::networkConnectionLost);
        (fromViewer ? viewerSent : hostSent).push_back(frame);
        // Posting instead of calling keeps the receiving table from running inside the sender's
        // own call. The weak pointer is checked before anything else is touched, since the posted
        // work can outlive this Link.
        MainLoop::post([this, alive = std::weak_ptr<bool>(alive_), fromViewer, frame] {
            if (alive.expired()) return;  // the link of a finished test
            if (fromViewer) hostReceives(frame);
            else viewer->handleStreamFrame(frame, true);
        });
        co_return;
    }

    // Plain and secure opens are separate frame types that share one path through admit and differ
    // in the secure flag. Other frames concern existing streams and go straight to the host table.
    void hostReceives(const Frame& frame) {
        auto admit = [&](const auto& open, bool secure) {
            if (answer == HostAnswer::ignore) return;
            host->admit(
                open.id, open.host, open.port, secure,
                [this](std::string h, std::uint16_t p, StreamPtr, bool s) -> Task<void> {
                    // The dial is logged before it can fail, so a failing dial still counts as
                    // one. Entries look like "localhost:3000", or "localhost:8443 tls" for a
                    // secure open.
                    dialled.push_back(h + ":" + std::to_string(p) + (s ? " tls" : ""));
                    if (failDial) throw URLError(URLErrorCode::cannotConnectToHost);
                    co_return;
                },
                [] { return true; });
        };
        if (auto* open = std::get_if<Frame::Open>(&frame.value)) admit(*open, false);
        else if (auto* secure = std::get_if<Frame::OpenSecureLoopback>(&frame.value)) admit(*secure, true);
        else host->handleStreamFrame(frame, false);
    }

    // Opens a stream end to end; returns the viewer's and the host's end.
    std::pair<StreamPtr, StreamPtr> open(std::string hostName = "localhost", std::uint16_t port = 3000) {
        auto [out, handle] = start(BrowserStreamTable::open(viewer, grant, hostName, port, false));
        EXPECT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        // A failed open gives two null pointers, so callers assert on the pair before using either
        // end.
        if (!out->value) return {};
        auto v = *out->value;
        // Both ends carry the same id, which is how the host's end is found. The pointer is null
        // if the host table no longer holds that stream.
        return {v, host->stream(v->id())};
    }

    template <class F>
    std::size_t count(const std::vector<Frame>& log) const {
        std::size_t n = 0;
        // The bool adds 0 or 1, so n ends as the number of frames of type F.
        for (const auto& f : log) n += std::holds_alternative<F>(f.value);
        return n;
    }
    // Payload sizes of the Data frames in sending order, skipping other frames, so a test can
    // check both the chunking and how many chunks have left.
    std::vector<std::size_t> dataSizes(const std::vector<Frame>& log) const {
        std::vector<std::size_t> sizes;
        for (const auto& f : log)
            if (auto* d = std::get_if<Frame::Data>(&f.value)) sizes.push_back(d->bytes.size());
        return sizes;
    }

    // This is the only strong reference, so it expires with the Link and turns deliveries still
    // queued in the main loop into no-ops.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<TestClock> clock;
    std::shared_ptr<BrowserStreamTable> viewer;
    std::shared_ptr<BrowserStreamTable> host;
    Uuid grant;
    HostAnswer answer = HostAnswer::dial;
    bool failDial = false;
    // Affects frames from the viewer only; the host can still send, which lets a test break one
    // direction. Set it after open, or the open request itself fails.
    bool viewerSendsFail = false;
    std::vector<Frame> viewerSent;
    std::vector<Frame> hostSent;
    std::vector<std::string> dialled;
};

class BrowserStreams : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    // Runs what a test left queued, so that it does not spill into the next test on the same loop.
    void TearDown() override { MainLoop::drain(); }
};

// Walks through a full exchange. Each side writes, finishes, and reads up to the other's end, and
// only then do both streams count as cleanly ended.
TEST_F(BrowserStreams, BytesFlowBothWaysAndAStreamThatEndsCleanlyClosesWithoutReset) {
    Link link;
    auto [v, h] = link.open();
    ASSERT_TRUE(v && h);
    EXPECT_TRUE(v->ready() && h->ready());
    EXPECT_EQ(link.dialled, std::vector<std::string>{"localhost:3000"});

    auto [up, upTask] = startVoid(v->write(bytesOf("GET / HTTP/1.1\r\n\r\n")));
    auto [got, gotTask] = start(h->read());
    ASSERT_TRUE(MainLoop::runUntil([&] { return up->done && got->done; }));
    ASSERT_TRUE(got->value && *got->value);
    EXPECT_EQ(textOf(**got->value), "GET / HTTP/1.1\r\n\r\n");

    auto [down, downTask] = startVoid(h->write(bytesOf("HTTP/1.1 200 OK\r\n\r\n")));
    auto [fin, finTask] = startVoid(h->finish());
    auto [back, backTask] = start(v->read());
    ASSERT_TRUE(MainLoop::runUntil([&] { return down->done && fin->done && back->done; }));
    EXPECT_EQ(textOf(**back->value), "HTTP/1.1 200 OK\r\n\r\n");
    auto [end, endTask] = start(v->read());
    ASSERT_TRUE(MainLoop::runUntil([&] { return end->done; }));
    ASSERT_TRUE(end->value);
    // The outcome has two layers: the outer value says that the read succeeded, and an empty inner
    // optional means end of stream.
    EXPECT_FALSE(*end->value) << "end of stream after the peer's finish";

    auto [vf, vfTask] = startVoid(v->finish());
    auto [hEnd, hEndTask] = start(h->read());
    ASSERT_TRUE(MainLoop::runUntil([&] { return vf->done && hEnd->done; }));
    EXPECT_TRUE(v->endedCleanly() && h->endedCleanly());
    // Both directions are finished and fully read by now, so these calls must drop the streams
    // from their tables without putting a reset on the wire.
    v->closeUnlessClean();
    h->closeUnlessClean();
    MainLoop::drain();
    EXPECT_EQ(link.count<Frame::Reset>(link.viewerSent) + link.count<Frame::Reset>(link.hostSent), 0u);
    EXPECT_EQ(link.viewer->count(), 0u);
    EXPECT_EQ(link.host->count(), 0u);
}

TEST_F(BrowserStreams, WritesSplitIntoChunksOf12288) {
    Link link;
    auto [v, h] = link.open();
    ASSERT_TRUE(v && h);
    // An empty write succeeds without sending a frame. It must not send an empty chunk, because
    // the receiving side treats that as a breach and resets the stream.
    auto [none, noneTask] = startVoid(v->write({}));
    ASSERT_TRUE(MainLoop::runUntil([&] { return none->done; }));
    EXPECT_TRUE(none->value);
    EXPECT_TRUE(link.dataSizes(link.viewerSent).empty());

    auto [w, wTask] = startVoid(v->write(Bytes(30000, 7)));
    ASSERT_TRUE(MainLoop::runUntil([&] { return w->done; }));
    // 30000 bytes make two full chunks, 24576 bytes together, and a last one with the remaining
    // 5424.
    EXPECT_EQ(link.dataSizes(link.viewerSent), (std::vector<std::size_t>{12288, 12288, 5424}));
}

TEST_F(BrowserStreams, SixFramesInFlightThenEachConsumedLetsOneMoreGo) {
    Link link;
    auto [v, h] = link.open();
    ASSERT_TRUE(v && h);
    // Eight full chunks against a window of six: six leave at once, and the write stays pending
    // with two still to send.
    auto [w, wTask] = startVoid(v->write(Bytes(8 * 12288, 1)));
    MainLoop::drain();
    EXPECT_EQ(link.dataSizes(link.viewerSent).size(), 6u);
    EXPECT_EQ(v->outstanding(), 6);
    EXPECT_EQ(h->bufferedChunks(), 6u);
    EXPECT_FALSE(w->done);

    // Reading one chunk makes the host send one Consumed frame, which frees one place in the
    // window. The seventh chunk goes out, while the eighth still holds the write open.
    auto [r, rTask] = start(h->read());
    ASSERT_TRUE(MainLoop::runUntil([&] { return r->done; }));
    MainLoop::drain();
    EXPECT_EQ(link.count<Frame::Consumed>(link.hostSent), 1u);
    EXPECT_EQ(link.dataSizes(link.viewerSent).size(), 7u);
    EXPECT_FALSE(w->done);
    EXPECT_FALSE(h->closed()) << "the 7th frame came after a consumed one, within the window";
}

// Each case plays a misbehaving peer against a fresh table. The stream must close, leave the
// table, and answer with a reset for its own id.
TEST_F(BrowserStreams, FlowControlBreachesAreAnsweredByReset) {
    struct Case {
        const char* name;
        std::function<void(BrowserStreamTable&, const Uuid&)> breach;
    };
    auto data = [](std::size_t size) {
        return [size](BrowserStreamTable& t, const Uuid& id) {
            t.handleStreamFrame({Frame::Data{id, Bytes(size, 1)}}, false);
        };
    };
    const Case cases[] = {
        {"consumed not owed",
         [](BrowserStreamTable& t, const Uuid& id) { t.handleStreamFrame({Frame::Consumed{id}}, false); }},
        {"empty chunk", data(0)},
        {"chunk of 12289 bytes", data(12289)},
        {"seventh unread chunk",
         [](BrowserStreamTable& t, const Uuid& id) {
             // Six unread chunks fill the window and the seventh breaks it. They hold 10 bytes
             // each, 70 in total, which shows that the limit counts chunks and not bytes.
             for (int i = 0; i < 7; ++i) t.handleStreamFrame({Frame::Data{id, Bytes(10, 1)}}, false);
         }},
        {"data after finish",
         [](BrowserStreamTable& t, const Uuid& id) {
             // A finish promises that no more data follows, so even a small chunk after it is a
             // breach.
             t.handleStreamFrame({Frame::Finish{id}}, false);
             t.handleStreamFrame({Frame::Data{id, Bytes(10, 1)}}, false);
         }},
    };
    for (const auto& c : cases) {
        std::vector<Frame> sent;
        auto clock = std::make_shared<TestClock>();
        auto table = BrowserStreamTable::create(
            [&sent](Frame f) -> Task<void> {
                sent.push_back(f);
                co_return;
            },
            clock);
        auto channel = table->begin();
        const auto id = Uuid::random();
        auto stream = table->makeStream(id, channel);
        // No open request was made here, so the stream is marked ready by hand.
        stream->markReady();
        c.breach(*table, id);
        MainLoop::drain();
        EXPECT_TRUE(stream->closed()) << c.name;
        EXPECT_EQ(table->count(), 0u) << c.name;
        ASSERT_FALSE(sent.empty()) << c.name;
        EXPECT_EQ(sent.back(), (Frame{Frame::Reset{id}})) << c.name;
    }
}

// Finishing closes one direction only. What was written before it still arrives, and further reads
// keep reporting the end instead of failing or waiting.
TEST_F(BrowserStreams, HalfCloseDeliversTheRestThenEndRepeatedly) {
    Link link;
    auto [v, h] = link.open();
    ASSERT_TRUE(v && h);
    auto [w, wTask] = startVoid(h->write(bytesOf("abc")));
    auto [w2, w2Task] = startVoid(h->finish());
    ASSERT_TRUE(MainLoop::runUntil([&] { return w->done && w2->done; }));
    MainLoop::drain();
    auto [again, againTask] = startVoid(h->finish());
    ASSERT_TRUE(MainLoop::runUntil([&] { return again->done; }));
    EXPECT_EQ(link.count<Frame::Finish>(link.hostSent), 1u) << "finish twice sends one frame";
    // The stream itself is still open, yet its sending side is finished, so a late write fails
    // locally with its own error code.
    auto [late, lateTask] = startVoid(h->write(bytesOf("x")));
    ASSERT_TRUE(MainLoop::runUntil([&] { return late->done; }));
    EXPECT_EQ(late->code(), URLErrorCode::cannotWriteToFile);

    for (const char* expected : {"abc", "", ""}) {
        auto [r, rTask] = start(v->read());
        ASSERT_TRUE(MainLoop::runUntil([&] { return r->done; }));
        ASSERT_TRUE(r->value);
        // An ended read has an outer value with nothing inside and is shown as an empty string, so
        // the expected sequence is the data followed by the end twice.
        EXPECT_EQ(r->value->has_value() ? textOf(**r->value) : "", expected);
    }
}

TEST_F(BrowserStreams, AReceivedResetFailsTheWaitersAndIsNotEchoed) {
    Link link;
    auto [v, h] = link.open();
    ASSERT_TRUE(v && h);
    auto [fill, fillTask] = startVoid(v->write(Bytes(7 * 12288, 1)));  // the 7th chunk waits for space
    auto [r, rTask] = start(v->read());
    MainLoop::drain();
    // Only one read may wait at a time. The second fails at once with its own code, and the first
    // stays pending until the reset below.
    auto [second, secondTask] = start(v->read());
    ASSERT_TRUE(MainLoop::runUntil([&] { return second->done; }));
    EXPECT_EQ(second->code(), URLErrorCode::cannotDecodeContentData);

    // The reset must wake both the write blocked on window space and the pending read. The viewer
    // then closes without sending a reset back, so the two ends cannot bounce resets between them.
    h->close(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return fill->done && r->done; }));
    EXPECT_EQ(fill->code(), URLErrorCode::networkConnectionLost);
    EXPECT_EQ(r->code(), URLErrorCode::networkConnectionLost);
    MainLoop::drain();
    EXPECT_TRUE(v->closed());
    EXPECT_EQ(link.count<Frame::Reset>(link.hostSent), 1u);
    EXPECT_EQ(link.count<Frame::Reset>(link.viewerSent), 0u);
}

TEST_F(BrowserStreams, CleanlyEndedStreamSendsNoResetButOneWithUnreadDataDoes) {
    Link link;
    auto [v, h] = link.open();
    ASSERT_TRUE(v && h);
    auto [a, aTask] = startVoid(v->write(bytesOf("left unread")));
    auto [b, bTask] = startVoid(v->finish());
    auto [c, cTask] = startVoid(h->finish());
    ASSERT_TRUE(MainLoop::runUntil([&] { return a->done && b->done && c->done; }));
    MainLoop::drain();
    // Both sides have finished, but the host never read the viewer's bytes. Unread data alone
    // makes the end unclean, so closeUnlessClean has to send a reset.
    EXPECT_FALSE(h->endedCleanly());
    h->closeUnlessClean();
    MainLoop::drain();
    EXPECT_EQ(link.count<Frame::Reset>(link.hostSent), 1u);
}

TEST_F(BrowserStreams, OpensRefusedBeforeAnythingIsSent) {
    Link link;
    for (std::size_t i = 0; i < BrowserStreamTable::maximumStreams; ++i) {
        auto [v, h] = link.open("localhost", static_cast<std::uint16_t>(3000 + i));
        ASSERT_TRUE(v) << i;
    }
    // Taken once the table is full. The same count at the end shows that none of the refused opens
    // put a frame on the wire.
    const auto sentBefore = link.viewerSent.size();
    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
        URLErrorCode code;
    };
    const Case full[] = {{"25th stream", "localhost", 4000, URLErrorCode::cannotConnectToHost}};
    for (const auto& c : full) {
        auto [out, task] = start(BrowserStreamTable::open(link.viewer, link.grant, c.host, c.port, false));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        EXPECT_EQ(out->code(), c.code) << c.name;
    }
    // Frees the slots, so the next cases are refused for their port or address and not because the
    // table is full.
    link.viewer->closeAll();
    const Case cases[] = {
        {"port 0", "localhost", 0, URLErrorCode::badURL},
        {"bracketed address", "[::1]", 80, URLErrorCode::badURL},
    };
    for (const auto& c : cases) {
        auto [out, task] = start(BrowserStreamTable::open(link.viewer, link.grant, c.host, c.port, false));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        EXPECT_EQ(out->code(), c.code) << c.name;
    }
    // With the channel ended, even a valid target is refused. This comes last because the earlier
    // cases need a live channel to reach their own checks.
    link.viewer->end();
    auto [out, task] = start(BrowserStreamTable::open(link.viewer, link.grant, "localhost", 80, false));
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    EXPECT_EQ(out->code(), URLErrorCode::cannotConnectToHost) << "no channel";
    EXPECT_EQ(link.viewerSent.size(), sentBefore);
}

// The viewer cannot tell why the host refused: each case ends in one reset and
// networkConnectionLost. The dials column separates targets refused before dialling, with 0, from
// a dial that was tried and threw, with 1.
TEST_F(BrowserStreams, HostRefusalsComeBackAsResets) {
    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
        bool secure;
        bool failDial;
        std::size_t dials;
    };
    const Case cases[] = {
        {"blocked port", "localhost", 22, false, false, 0},
        {"secure open to a name in capitals", "LOCALHOST", 8443, true, false, 0},
        {"secure open to another name", "my.lan", 8443, true, false, 0},
        {"dial fails", "localhost", 3000, false, true, 1},
    };
    for (const auto& c : cases) {
        Link link;
        link.failDial = c.failDial;
        auto [out, task] = start(BrowserStreamTable::open(link.viewer, link.grant, c.host, c.port, c.secure));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; })) << c.name;
        EXPECT_EQ(out->code(), URLErrorCode::networkConnectionLost) << c.name;
        EXPECT_EQ(link.dialled.size(), c.dials) << c.name;
        EXPECT_EQ(link.count<Frame::Reset>(link.hostSent), 1u) << c.name;
        EXPECT_EQ(link.host->count(), 0u) << c.name;
        MainLoop::drain();
    }
    // The counterpart to the refusals above: a secure open to lowercase localhost on the same port
    // 8443 is accepted and dialled with tls.
    Link secure;
    auto [out, task] = start(BrowserStreamTable::open(secure.viewer, secure.grant, "localhost", 8443, true));
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    EXPECT_TRUE(out->value);
    EXPECT_EQ(secure.dialled, std::vector<std::string>{"localhost:8443 tls"});
}

TEST_F(BrowserStreams, HostWithFullTableOrInvalidTargetResets) {
    Link link;
    // Fills the host table directly, without opens from the viewer, so the first case meets a
    // table with no room.
    for (std::size_t i = 0; i < BrowserStreamTable::maximumStreams; ++i)
        link.host->makeStream(Uuid::random(), *link.host->channelID());
    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
    };
    const Case cases[] = {{"25th stream", "localhost", 3000}, {"invalid target", "[::1]", 3000}};
    for (const auto& c : cases) {
        const auto id = Uuid::random();
        // The null callbacks are deliberate: both refusals must happen before the dialler or the
        // permission check would be called.
        link.host->admit(id, c.host, c.port, false, nullptr, nullptr);
        MainLoop::drain();
        ASSERT_FALSE(link.hostSent.empty()) << c.name;
        EXPECT_EQ(link.hostSent.back(), (Frame{Frame::Reset{id}})) << c.name;
        // Makes room again, so the second case can be refused only for its target.
        if (std::string(c.name) == "25th stream") link.host->closeAll();
    }
}

TEST_F(BrowserStreams, UnansweredOpenFailsAfterTwentySecondsWithReset) {
    Link link;
    link.answer = Link::HostAnswer::ignore;
    auto [out, task] = start(BrowserStreamTable::open(link.viewer, link.grant, "localhost", 3000, false));
    MainLoop::drain();
    // The time-out is 20 seconds. At 19 the open must still be pending, and one more second must
    // end it and tell the host with a reset.
    link.clock->advance(std::chrono::seconds(19));
    MainLoop::drain();
    EXPECT_FALSE(out->done);
    link.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    EXPECT_EQ(out->code(), URLErrorCode::networkConnectionLost);
    MainLoop::drain();
    EXPECT_EQ(link.count<Frame::Reset>(link.viewerSent), 1u);
    EXPECT_EQ(link.viewer->count(), 0u);

    Link answered;
    auto [v, h] = answered.open();
    ASSERT_TRUE(v);
    EXPECT_EQ(answered.clock->pendingTimers(), 0u) << "an answered open cancels its time-out";
}

TEST_F(BrowserStreams, CancellingAnOpenClosesTheStreamWithReset) {
    Link link;
    link.answer = Link::HostAnswer::ignore;
    auto [out, task] = start(BrowserStreamTable::open(link.viewer, link.grant, "localhost", 3000, false));
    MainLoop::drain();
    // The open has been sent and is waiting for an answer. Cancelling must also release the stream
    // and reset the host's side, or the slot would stay taken.
    task.cancel();
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    EXPECT_TRUE(out->error);
    MainLoop::drain();
    EXPECT_EQ(link.count<Frame::Reset>(link.viewerSent), 1u);
    EXPECT_EQ(link.viewer->count(), 0u);
}

TEST_F(BrowserStreams, OneWriterAtATimeAndFinishNeverInterleaves) {
    Link link;
    auto [v, h] = link.open();
    ASSERT_TRUE(v && h);
    auto [first, firstTask] = startVoid(v->write(Bytes(7 * 12288, 1)));  // waits for window space
    MainLoop::drain();
    ASSERT_FALSE(first->done);
    // The first write still has its seventh chunk to send. A second writer or a finish is refused,
    // not queued: a finish sent now would make that chunk data after finish, which the peer
    // answers with a reset.
    auto [second, secondTask] = startVoid(v->write(bytesOf("x")));
    auto [fin, finTask] = startVoid(v->finish());
    ASSERT_TRUE(MainLoop::runUntil([&] { return second->done && fin->done; }));
    EXPECT_EQ(second->code(), URLErrorCode::cannotWriteToFile);
    EXPECT_EQ(fin->code(), URLErrorCode::cannotWriteToFile);
    // The refused finish must leave no mark, since the sending side is still in use by the first
    // write.
    EXPECT_FALSE(v->localFinished());
}

TEST_F(BrowserStreams, CancellingAWaitingReadClosesTheStreamWithReset) {
    Link link;
    auto [v, h] = link.open();
    ASSERT_TRUE(v && h);
    auto [r, rTask] = start(v->read());
    MainLoop::drain();
    ASSERT_FALSE(r->done);
    // A cancelled read does not leave the stream usable: it closes the viewer's end, and the reset
    // then closes the host's end too.
    rTask.cancel();
    ASSERT_TRUE(MainLoop::runUntil([&] { return r->done; }));
    EXPECT_TRUE(r->cancelled());
    MainLoop::drain();
    EXPECT_TRUE(v->closed());
    EXPECT_EQ(link.count<Frame::Reset>(link.viewerSent), 1u);
    EXPECT_TRUE(h->closed()) << "the peer's end closes on the reset";
}

TEST_F(BrowserStreams, ADroppedStreamFailsItsWaiters) {
    std::shared_ptr<testing::Outcome<bool>> write;
    std::shared_ptr<testing::Outcome<std::optional<Bytes>>> read;
    {
        Link link;
        link.answer = Link::HostAnswer::ignore;
        auto table = link.viewer;
        auto stream = table->makeStream(Uuid::random(), *table->channelID());
        stream->markReady();
        // Only the outcomes are kept, so they can be checked after the block ends. Seven chunks
        // against a window of six leave the write waiting, and no data arrives for the read.
        write = startVoid(stream->write(Bytes(7 * 12288, 1))).first;
        read = start(stream->read()).first;
        MainLoop::drain();
        ASSERT_FALSE(write->done || read->done);
    }  // the table, and with it the stream, goes without a close
    ASSERT_TRUE(MainLoop::runUntil([&] { return write->done && read->done; }, std::chrono::seconds(2)));
    EXPECT_EQ(write->code(), URLErrorCode::networkConnectionLost);
    EXPECT_EQ(read->code(), URLErrorCode::networkConnectionLost);
}

TEST_F(BrowserStreams, SendsFailOnceTheChannelEnded) {
    Link link;
    auto [v, h] = link.open();
    ASSERT_TRUE(v);
    link.viewer->end();
    // Starting a new channel does not revive old streams. The table can send again, but this
    // stream belonged to the ended channel, so its write still fails.
    link.viewer->begin();
    auto [w, wTask] = startVoid(v->write(bytesOf("x")));
    ASSERT_TRUE(MainLoop::runUntil([&] { return w->done; }));
    EXPECT_EQ(w->code(), URLErrorCode::networkConnectionLost);
    EXPECT_TRUE(v->closed()) << "ending the channel closes its streams";
}

// Chunks and acknowledgements go out without waiting for the send's answer: one that fails still ends
// the stream, and whoever waits on it hears so.
TEST_F(BrowserStreams, AChunkOrAnAcknowledgementThatCannotBeSentClosesTheStream) {
    // The first run loses a data chunk and the second loses the acknowledgement that follows a
    // read. Either failed send must close the stream.
    for (const bool writing : {true, false}) {
        Link link;
        auto [v, h] = link.open();
        ASSERT_TRUE(v && h);
        bool socketClosed = false;
        v->onClose = [&] { socketClosed = true; };
        link.viewerSendsFail = true;
        std::shared_ptr<testing::Outcome<std::optional<Bytes>>> read;
        if (writing) {
            read = start(v->read()).first;
            startVoid(v->write(Bytes(100, 1)));
        } else {
            startVoid(h->write(Bytes(100, 1)));
            // The chunk has to be buffered before the read starts, so that the read takes it and
            // the failing acknowledgement comes after.
            ASSERT_TRUE(MainLoop::runUntil([&] { return v->bufferedChunks() == 1; })) << writing;
            read = start(v->read()).first;
        }
        ASSERT_TRUE(MainLoop::runUntil([&] { return v->closed(); })) << writing;
        EXPECT_TRUE(socketClosed) << writing;
        ASSERT_TRUE(MainLoop::runUntil([&] { return read->done; })) << writing;
        if (writing) EXPECT_EQ(read->code(), URLErrorCode::networkConnectionLost);
        else {
            ASSERT_TRUE(read->value.has_value() && read->value->has_value()) << "the chunk taken is still handed on";
            EXPECT_EQ(**read->value, Bytes(100, 1));
        }
    }
}

}  // namespace
}  // namespace vexa::browser

namespace vexa::browser {
namespace {

TEST(BrowserStreamTableLifetime, AnOpenOutlivingItsTableAndClockEndsWithoutTouchingThem) {
    // This test does not use the fixture, so it has to adopt the thread itself before posting
    // work.
    MainLoop::adoptCurrentThread();
    auto clock = std::make_shared<TestClock>();
    auto table = BrowserStreamTable::create([](BrowserTunnelFrame) -> Task<void> { co_return; }, clock);
    table->begin();
    auto [out, handle] = testing::start(BrowserStreamTable::open(table, Uuid::random(), "localhost", 3000, false));
    MainLoop::drain();
    ASSERT_FALSE(out->done);
    // Drops the test's own references while the open is still waiting, so the cancelled open must
    // cope with its table and clock possibly being gone.
    table.reset();
    clock.reset();
    handle.cancel();  // its end cancels the time-out on the clock it started it on
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    EXPECT_TRUE(out->error);
}

}  // namespace
}  // namespace vexa::browser
