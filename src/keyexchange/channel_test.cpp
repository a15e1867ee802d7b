/*
 * Runs the joining and the inviting end of a key exchange channel in one process, with scripted
 * connections, a test clock and a recorded gateway instead of a network. The joining side posts a
 * sealed offer and waits; the inviting side opens it and posts an answer; delivering that answer
 * and reporting both connections as up makes start and accept return. Nothing moves by itself: the
 * tests turn posted requests into notices, carry frames between connections, advance the clock and
 * drain the main loop before they look at a result. Forged notices, frames and descriptions then
 * show which step refuses them and whether the channel stays open.
 */
#include "keyexchange/channel.h"

#include <gtest/gtest.h>

#include "base/task_outcome.h"
#include "keyexchange/testing/scripted_connection.h"
#include "keyexchange/testing/test_support.h"
#include "protocol/signal_compaction.h"

namespace vexa::keyexchange {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using signaling::SigningPurpose;
using Kind = transport::TransportEvent::Kind;

// The payload the gateway delivers for a posted exchange request.
Json deliveredPayload(const signaling::PreparedRequest& request) {
    // The posted body and the push name the same thing differently: the proof travels as "proof"
    // in the request and as "x" in the payload. A body that lacks either field makes at() throw.
    const Json wire = Json::parse(request.body->begin(), request.body->end());
    return Json{{"aps", {{"content-available", 1}}}, {"frame", wire.at("frame")}, {"x", wire.at("proof")}};
}

// "none", "cancelled", "runtime:<text>" or the kinds of `outcome`.
std::string failureOf(const std::exception_ptr& error) {
    // outcome names the errors it knows and lets others through, which the handlers below turn
    // into text. A null pointer means the task ended without an error.
    if (!error) return "none";
    try {
        return outcome([&] { std::rethrow_exception(error); });
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const std::runtime_error& e) {
        return std::string("runtime:") + e.what();
    }
}

// Both sides share one invite, one set of services and one clock, so a test can let time pass or
// make the gateway fail for the two at once.
class KeyExchangeChannels : public ::testing::Test, protected ExchangeFixture {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }

    void SetUp() override {
        services.clock = clock;
        services.gateway = std::make_shared<signaling::PushGateway>(gateway);
        // The request is recorded before the failure is thrown, so a failed post still counts in
        // posted. postFailure is read at the time of the post, which lets a test send the offer
        // and then make the answer fail.
        services.post = [this](signaling::PreparedRequest request) -> Task<void> {
            posted.push_back(request);
            if (postFailure) throw std::runtime_error(*postFailure);
            co_return;
        };
        // With no registration of the app's own, start depends on the one its caller passes,
        // unless a test replaces this function.
        services.localPushRegistration = [] { return std::optional<KeyExchangeBridge::PushRegistration>(); };
        // Called when a side is given no connection. Keeping the connections in made lets a test
        // tell a refusal before this step from one after it.
        services.makeConnection = [this]() -> std::shared_ptr<KeyExchangeConnection> {
            made.push_back(std::make_shared<ScriptedConnection>());
            return made.back();
        };
    }
    void TearDown() override { reset(); }

    // A new attempt on new connections; a side left waiting ends.
    void reset() {
        // A task still waiting for an answer or a connection would outlive its attempt, so it is
        // cancelled and the drain below lets it unwind while its connection still exists.
        for (auto* side : {&joining, &inviting})
            if (*side && !(*side)->done) (*side)->handle.cancel();
        MainLoop::drain();
        // The outcomes hold the returned channels as well as joined and hosted do, so all four are
        // released.
        joining.reset();
        inviting.reset();
        joined.reset();
        hosted.reset();
        // Connections of closed channels wait a moment before they close.
        advance(KeyExchangeChannel::connectedCloseDelay);
        // Emptied last, so that posted[0] is the new attempt's offer and posted[1] its answer.
        posted.clear();
        joinConnection = std::make_shared<ScriptedConnection>();
        hostConnection = std::make_shared<ScriptedConnection>();
    }

    // Two times have to move together: time->now, from which the invites and their expiry are
    // reckoned, and the test clock that wakes the timers. The drain then runs what the clock has
    // woken.
    void advance(Duration by) {
        time->now += std::chrono::duration_cast<Date::duration>(by);
        clock->advance(by);
        MainLoop::drain();
    }

    // The joining side up to the posted offer.
    void startJoining(std::optional<KeyExchangeBridge::PushRegistration> registration) {
        joining = startTask(KeyExchangeChannel::start(invite, "stun:stun.example.test:3478", std::move(registration),
                                                      joinConnection, services));
        // The drain takes start as far as its wait for the answer, so the offer is posted by the
        // time this returns, unless start was refused or the post failed.
        MainLoop::drain();
    }
    void startJoining() { startJoining(joinerRegistration()); }

    // The inviting side, from the offer the joining side posted.
    void acceptOffer() {
        // A failed assertion here leaves this helper, not the calling test. The offer must be the
        // sole request so far, which is why a new attempt begins with reset.
        ASSERT_EQ(posted.size(), 1u);
        const auto notice = KeyExchangeNotice::fromPushPayload(deliveredPayload(posted[0]));
        ASSERT_TRUE(notice);
        inviting = startTask(KeyExchangeChannel::accept(invite, *notice, owner, "stun:stun.example.test:3478",
                                                        hostConnection, services));
        MainLoop::drain();
    }

    // Offer, answer and connection: both channels returned.
    void connectBoth() {
        reset();
        startJoining();
        acceptOffer();
        ASSERT_EQ(posted.size(), 2u);
        // deliver finds the joining channel by the attempt named in the payload, which works while
        // that channel is waiting for its answer.
        ASSERT_TRUE(KeyExchangeNotice::deliver(deliveredPayload(posted[1])));
        MainLoop::drain();
        // An exchanged answer is not enough: start and accept both hold back their channel until
        // their own connection reports that it is up.
        hostConnection->emit(Kind::connected, "host");
        joinConnection->emit(Kind::connected, "host");
        ASSERT_TRUE(joining->done && inviting->done);
        ASSERT_FALSE(joining->error) << failureOf(joining->error);
        ASSERT_FALSE(inviting->error) << failureOf(inviting->error);
        // These are second references; the outcomes keep theirs, so a test that wants a channel
        // destroyed has to reset both.
        joined = *joining->value;
        hosted = *inviting->value;
    }

    // Gives the next message, "waiting" when none has come and the channel is open, or "error:"
    // with the reason the channel ended. The prefix keeps an error apart from a message with the
    // same text.
    std::string take(const std::shared_ptr<KeyExchangeChannel>& channel) {
        auto next = startTask(channel->nextMessage());
        MainLoop::drain();
        if (!next->done) return "waiting";
        if (next->error) return "error:" + failureOf(next->error);
        return *next->value;
    }
    // Unlike take, it gives the error without a prefix, since a send has no text of its own to
    // confuse it with.
    std::string sendOutcome(const std::shared_ptr<KeyExchangeChannel>& channel, std::string text) {
        auto sending = startTask(channel->send(std::move(text)));
        MainLoop::drain();
        if (!sending->done) return "waiting";
        return sending->error ? failureOf(sending->error) : "ok";
    }

    // A frame of the answering side, sealed as that side seals it.
    std::string hostFrame(const KeyExchangeInvite& forInvite, const Uuid& forAttempt, const std::string& sdp,
                          const std::optional<Envelope>& reply, std::optional<ProtocolVersion> version) {
        // A third channel in the host role does the sealing, on a connection of its own, so
        // hostConnection records nothing. The attempt is a parameter because it goes into the
        // cipher: a frame for another attempt does not open in the waiting channel.
        auto sealer = KeyExchangeChannel::make(forInvite, forAttempt, true, std::nullopt,
                                               std::make_shared<ScriptedConnection>(), services);
        const auto frame = sealer->sealDescription(sdp, reply, version);
        sealer->close();
        return frame;
    }
    // Builds an answer that the waiting joining channel accepts, then lets change spoil one field
    // before signing. The signature therefore covers the spoiled value, and a refusal comes from
    // the check of that field and not from a broken signature. startJoining has to run first,
    // since the attempt and the reply are read from the waiting channel.
    KeyExchangeNotice answerNotice(const std::string& frame, const platform::crypto::Ed25519PrivateKey& key,
                                   SigningPurpose purpose, const std::function<void(ExchangeProof&)>& change = {}) {
        ExchangeProof proof;
        proof.id = pairing::lowercaseUuid(invite.id);
        proof.attempt = pairing::lowercaseUuid(joinerChannel()->attempt());
        proof.ticket = invite.ticket.signature;
        proof.mode = std::string(modeText(invite.mode));
        proof.role = std::string(roleMac);
        proof.op = std::string(opChannelAnswer);
        // The digest ties the proof to this one frame; a frame put in its place would need a newly
        // signed proof.
        proof.digest = frameDigest(frame);
        proof.reply = joinerChannel()->replySignature();
        if (change) change(proof);
        const Envelope envelope = signProof(proof, key, purpose);
        // The outer id, attempt and mode are read back from the proof after change, so they agree
        // with it. A test that wants them to differ edits the finished notice.
        return KeyExchangeNotice{*Uuid::parse(proof.id),
                                 *Uuid::parse(proof.attempt),
                                 modeFromText(proof.mode).value(),
                                 frame,
                                 envelope,
                                 proof};
    }
    // The joining channel while it waits for its answer.
    std::shared_ptr<KeyExchangeChannel> joinerChannel() {
        // The connection holds its observer weakly and a closed channel stops observing, so this
        // gives null before start and after the channel has ended.
        auto observer = joinConnection->observer.lock();
        return std::dynamic_pointer_cast<KeyExchangeChannel>(observer);
    }

    // Starts at the fixture's time; advance keeps the two in step from then on.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(time->now);
    KeyExchangeServices services;
    KeyExchangeInvite invite = channelInvite();
    std::vector<signaling::PreparedRequest> posted;
    std::optional<std::string> postFailure;
    std::vector<std::shared_ptr<ScriptedConnection>> made;
    std::shared_ptr<ScriptedConnection> joinConnection = std::make_shared<ScriptedConnection>();
    std::shared_ptr<ScriptedConnection> hostConnection = std::make_shared<ScriptedConnection>();
    // Null until the side has been started in this attempt; reset relies on that when it looks for
    // tasks to cancel.
    std::shared_ptr<TaskOutcome<std::shared_ptr<KeyExchangeChannel>>> joining, inviting;
    std::shared_ptr<KeyExchangeChannel> joined, hosted;
};

TEST_F(KeyExchangeChannels, OfferAnswerAndMessagesBothWays) {
    joinConnection->description = "joining offer sdp";
    hostConnection->description = "inviting answer sdp";
    startJoining();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0].url.ends_with("/exchange/notify"));
    const auto channel = joinerChannel();
    ASSERT_TRUE(channel);
    // An attempt is listed as pending from the offer until the answer is taken or the wait ends.
    // This listing is how a pushed answer finds its channel.
    EXPECT_TRUE(hasPendingKeyExchangeChannel(channel->attempt()));
    ASSERT_EQ(joinConnection->descriptions.size(), 1u);
    // No offer was handed over, so this connection is asked to make one; the inviting side's
    // request below carries the joining side's description and asks for an answer to it.
    EXPECT_EQ(joinConnection->descriptions[0].offer, std::nullopt);
    EXPECT_EQ(joinConnection->descriptions[0].stunURL, "stun:stun.example.test:3478");

    acceptOffer();
    ASSERT_EQ(hostConnection->descriptions.size(), 1u);
    EXPECT_EQ(hostConnection->descriptions[0].offer, "joining offer sdp");
    ASSERT_EQ(posted.size(), 2u);
    // The answer is signed for the inviting side, whose role text is "mac".
    EXPECT_EQ(Json::parse(posted[1].body->begin(), posted[1].body->end()).at("role"), "mac");

    ASSERT_TRUE(KeyExchangeNotice::deliver(deliveredPayload(posted[1])));
    MainLoop::drain();
    // Taking the answer passes its description to the connection without finishing start.
    EXPECT_EQ(joinConnection->accepted, std::vector<std::string>{"inviting answer sdp"});
    EXPECT_FALSE(joining->done);  // not before the connection is up
    hostConnection->emit(Kind::connected, "host");
    joinConnection->emit(Kind::connected, "host");
    ASSERT_TRUE(joining->done && inviting->done);
    ASSERT_FALSE(joining->error) << failureOf(joining->error);
    ASSERT_FALSE(inviting->error) << failureOf(inviting->error);
    joined = *joining->value;
    hosted = *inviting->value;
    EXPECT_FALSE(hasPendingKeyExchangeChannel(joined->attempt()));
    EXPECT_EQ(joined->attempt(), hosted->attempt());
    EXPECT_FALSE(joined->host());
    EXPECT_TRUE(hosted->host());
    // The joining side put a return grant into its offer and keeps its signature, so that the
    // answer can be matched to it. The inviting side issued no grant and has none.
    EXPECT_TRUE(joined->replySignature());
    EXPECT_FALSE(hosted->replySignature());

    // Each direction in order, through the peer's connection.
    for (const std::string text : {"first", "second"}) ASSERT_EQ(sendOutcome(joined, text), "ok");
    ASSERT_EQ(joinConnection->sent.size(), 2u);
    // The two scripted connections are not joined, so the frames are carried across by hand, in
    // the order they were sent.
    for (const auto& frame : joinConnection->sent) hostConnection->emit(Kind::message, frame);
    EXPECT_EQ(take(hosted), "first");
    EXPECT_EQ(take(hosted), "second");
    EXPECT_EQ(take(hosted), "waiting");
    // Each direction has a counter of its own: the two frames already sent the other way do not
    // shift the first one here.
    ASSERT_EQ(sendOutcome(hosted, "back"), "ok");
    joinConnection->emit(Kind::message, hostConnection->sent.at(0));
    EXPECT_EQ(take(joined), "back");
    // received counts the messages taken in by a side and not those it sent, so two frames one way
    // and one back give 2 and 1.
    EXPECT_EQ(hosted->received(), 2u);
    EXPECT_EQ(joined->received(), 1u);
}

TEST_F(KeyExchangeChannels, CipherRolesFollowTheSide) {
    const auto sealedAs = [&](CipherRole role) {
        // A new cipher seals its first frame, which fits a channel that has received nothing. It
        // reads joined's attempt, so it has to be called after connectBoth.
        return KeyExchangeCipher(invite.seed, invite.ticket.signature, joined->attempt(), role).seal("text");
    };
    // The joining device sends as "phone" and reads "mac"; the inviting device the reverse.
    const struct {
        const char* name;
        bool toHost;
        CipherRole role;
        std::string expected;
    } cases[] = {
        {"phone to the inviting device", true, CipherRole::phone, "text"},
        {"mac to the joining device", false, CipherRole::mac, "text"},
        {"mac to the inviting device", true, CipherRole::mac, "error:crypto.authenticationFailure"},
        {"phone to the joining device", false, CipherRole::phone, "error:crypto.authenticationFailure"},
        {"bootstrap role to the inviting device", true, CipherRole::bootstrapInitiator,
         "error:crypto.authenticationFailure"},
    };
    for (const auto& c : cases) {
        // A frame that fails to open closes the channel, so a case cannot reuse the connection of
        // the one before.
        connectBoth();
        (c.toHost ? hostConnection : joinConnection)->emit(Kind::message, sealedAs(c.role));
        // The third and fourth cases give a side a frame sealed in the role it sends with itself.
        // They fail, so a frame sent back to its own sender is not taken for the peer's.
        EXPECT_EQ(take(c.toHost ? hosted : joined), c.expected) << c.name;
    }
}

// The receiver expects frames by their place in the sequence. Frames are emitted together before
// anything is read, so the cases also show what is left to read after a close.
TEST_F(KeyExchangeChannels, TamperedReplayedOrReorderedFramesCloseTheChannel) {
    const struct {
        const char* name;
        std::function<std::vector<std::string>(const std::vector<std::string>&)> arriving;
        std::vector<std::string> expected;
    } cases[] = {
        {"in order", [](const auto& s) { return s; }, {"one", "two"}},
        {"second first",
         [](const auto& s) {
             // The second frame comes where the first is due and fails to open. That closes the
             // channel, so the first frame after it is not taken either and just one result is
             // expected.
             return std::vector<std::string>{s[1], s[0]};
         },
         {"error:crypto.authenticationFailure"}},
        {"replayed",
         [](const auto& s) {
             // The first copy moves the counter on, so the same bytes no longer fit. "one" was
             // taken before the close and can still be read; the error follows it.
             return std::vector<std::string>{s[0], s[0]};
         },
         {"one", "error:crypto.authenticationFailure"}},
        {"a flipped character",
         [](const auto& s) {
             auto frame = s[0];
             // Picks a letter that differs from the one in place, so the frame changes whatever
             // the random parts of the seal are.
             frame[frame.size() / 2] = frame[frame.size() / 2] == 'A' ? 'B' : 'A';
             return std::vector<std::string>{frame};
         },
         {"error:crypto.authenticationFailure"}},
        {"not base64url", [](const auto&) { return std::vector<std::string>{"a=b"}; }, {"error:invalidQR"}},
    };
    for (const auto& c : cases) {
        connectBoth();
        ASSERT_EQ(sendOutcome(joined, "one"), "ok");
        ASSERT_EQ(sendOutcome(joined, "two"), "ok");
        const auto sent = std::vector<std::string>(joinConnection->sent.end() - 2, joinConnection->sent.end());
        for (const auto& frame : c.arriving(sent)) hostConnection->emit(Kind::message, frame);
        // Messages queued before the close are handed out first and the reason for the close comes
        // after them, as the order of expected shows.
        for (const auto& expected : c.expected) EXPECT_EQ(take(hosted), expected) << c.name;
        if (c.expected.back().starts_with("error:")) {
            EXPECT_TRUE(hosted->closed()) << c.name;
            // A closed channel refuses to send with "expired", whatever error closed it; the
            // reader is the one who learns the reason.
            EXPECT_EQ(sendOutcome(hosted, "late"), "expired") << c.name;
        }
    }
}

TEST_F(KeyExchangeChannels, TheTwentyFifthMessageClosesWithInvalidResponse) {
    connectBoth();
    KeyExchangeCipher sender(invite.seed, invite.ticket.signature, joined->attempt(), CipherRole::mac);
    // One cipher seals the whole run so that its counter advances with the receiver's. They arrive
    // before the first read: the 25th closes the channel while 24 are still waiting to be read.
    for (int i = 1; i <= 25; ++i) joinConnection->emit(Kind::message, sender.seal("message " + std::to_string(i)));
    for (int i = 1; i <= 24; ++i) EXPECT_EQ(take(joined), "message " + std::to_string(i));
    EXPECT_EQ(take(joined), "error:invalidResponse");
    EXPECT_TRUE(joined->closed());
    // The refused message is not counted.
    EXPECT_EQ(joined->received(), 24u);
}

TEST_F(KeyExchangeChannels, ConnectionLossClosesWithInvalidResponse) {
    // Both kinds end the channel in the same way; the text that comes with the event does not
    // reach the reader.
    for (const auto kind : {Kind::failed, Kind::disconnected}) {
        connectBoth();
        hostConnection->emit(Kind::connecting);  // not its business
        EXPECT_FALSE(hosted->closed());
        hostConnection->emit(kind, "gone");
        EXPECT_TRUE(hosted->closed());
        EXPECT_EQ(take(hosted), "error:invalidResponse");
        // The channel lets go of the connection as soon as it closes, before the delayed close of
        // the connection itself.
        EXPECT_FALSE(hostConnection->observed());
    }
}

TEST_F(KeyExchangeChannels, CloseIsOnceAndWaitsForAConnectedPeer) {
    connectBoth();
    // Taken as a base so that the assertions below count just the closes made after this point.
    const auto closesBefore = hostConnection->closes;
    hosted->close(std::make_exception_ptr(APNSGatewayError(APNSGatewayError::Case::expired)));
    // The first reason stands: the reader gets "expired", and the second call neither replaces it
    // nor starts another delayed close.
    hosted->close(std::make_exception_ptr(APNSGatewayError(APNSGatewayError::Case::invalidResponse)));
    EXPECT_FALSE(hostConnection->observed());
    EXPECT_EQ(take(hosted), "error:expired");
    EXPECT_EQ(sendOutcome(hosted, "late"), "expired");
    // The delay is 300 ms: nothing at 299, one close at 299 + 1, and still one after a further ten
    // seconds.
    advance(299ms);
    EXPECT_EQ(hostConnection->closes, closesBefore);
    advance(1ms);
    EXPECT_EQ(hostConnection->closes, closesBefore + 1);
    advance(10s);
    EXPECT_EQ(hostConnection->closes, closesBefore + 1);

    // Never connected: at once.
    auto idle = std::make_shared<ScriptedConnection>();
    auto channel = KeyExchangeChannel::make(invite, Uuid::random(), true, std::nullopt, idle, services);
    // close without an error gives the reader "cancelled". There is no connected peer that could
    // still be receiving, so the connection closes without the delay.
    channel->close();
    MainLoop::drain();
    EXPECT_EQ(idle->closes, 1);
    EXPECT_EQ(take(channel), "error:cancelled");
}

TEST_F(KeyExchangeChannels, ADroppedChannelStopsReacting) {
    connectBoth();
    // hosted and the outcome in inviting are the two owners. The weak pointer expires when they
    // go, which shows that neither the connection nor the timer for the expiry keeps the channel
    // alive.
    std::weak_ptr<KeyExchangeChannel> weak = hosted;
    hosted.reset();
    inviting.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(hostConnection->observed());
    // An event with no observer left has to pass without effect.
    hostConnection->emit(Kind::failed, "gone");
    advance(std::chrono::seconds(ticketLifetime + 1));  // the expiry watch finds nothing
}

TEST_F(KeyExchangeChannels, AReaderOfADroppedChannelIsReleased) {
    connectBoth();
    // The waiting reader must not own the channel. If it did, resetting the two owners would not
    // destroy it, and the reader would go on waiting until the expiry.
    auto reading = startTask(hosted->nextMessage());
    MainLoop::drain();
    EXPECT_FALSE(reading->done);
    hosted.reset();
    inviting.reset();
    MainLoop::drain();
    ASSERT_TRUE(reading->done);
    EXPECT_TRUE(reading->failedWith<CancellationError>());
}

TEST_F(KeyExchangeChannels, AnswerNoticesTheJoiningSideRefuses) {
    startJoining();
    const auto channel = joinerChannel();
    ASSERT_TRUE(channel);
    const auto& ownerKey = owner->signing();
    // A frame that is right in itself, so the cases that reuse it fail for their proof, their
    // signature or their outer fields and not for their contents.
    const auto good = hostFrame(invite, channel->attempt(), "answer sdp", std::nullopt, 1);
    const Envelope someGrant{"grant-body", std::string(86, 'g')};
    const struct {
        const char* name;
        std::function<KeyExchangeNotice()> notice;
    } refused[] = {
        {"another attempt",
         [&] {
             // The frame is sealed for the other attempt too, which makes the notice consistent
             // with itself; it just does not belong to this channel.
             const Uuid other = Uuid::random();
             return answerNotice(hostFrame(invite, other, "sdp", std::nullopt, 1), ownerKey,
                                 SigningPurpose::exchangeMac,
                                 [&](ExchangeProof& p) { p.attempt = pairing::lowercaseUuid(other); });
         }},
        {"another invite",
         [&] {
             return answerNotice(good, ownerKey, SigningPurpose::exchangeMac,
                                 [](ExchangeProof& p) { p.id = pairing::lowercaseUuid(Uuid::random()); });
         }},
        {"another ticket",
         [&] {
             return answerNotice(good, ownerKey, SigningPurpose::exchangeMac,
                                 [](ExchangeProof& p) { p.ticket = std::string(86, 't'); });
         }},
        {"no reply while one was offered",
         [&] {
             // The channel offered a return grant, so an answer has to name that grant's
             // signature; leaving it out is refused like naming a wrong one.
             return answerNotice(good, ownerKey, SigningPurpose::exchangeMac,
                                 [](ExchangeProof& p) { p.reply.reset(); });
         }},
        {"another reply",
         [&] {
             return answerNotice(good, ownerKey, SigningPurpose::exchangeMac,
                                 [](ExchangeProof& p) { p.reply = std::string(86, 'r'); });
         }},
        {"an offer operation",
         [&] {
             return answerNotice(good, ownerKey, SigningPurpose::exchangeMac,
                                 [](ExchangeProof& p) { p.op = std::string(opChannelOffer); });
         }},
        {"another mode",
         [&] {
             // Changed after signing, so the outer mode contradicts the proof, which still has the
             // invite's mode.
             auto n = answerNotice(good, ownerKey, SigningPurpose::exchangeMac);
             n.mode = KeyExchangeMode::guest;
             return n;
         }},
        {"signed by another device",
         [&] { return answerNotice(good, joiner->signing(), SigningPurpose::exchangeMac); }},
        {"signed for the other side", [&] { return answerNotice(good, ownerKey, SigningPurpose::exchangePhone); }},
        {"no frame",
         [&] {
             // The proof keeps the digest of the frame that is removed here.
             auto n = answerNotice(good, ownerKey, SigningPurpose::exchangeMac);
             n.frame.reset();
             return n;
         }},
        {"a frame that does not open", [&] { return answerNotice("AAAA", ownerKey, SigningPurpose::exchangeMac); }},
        {"a frame sealed by the joining side",
         [&] {
             // Sealed by the channel itself in the joining side's role, so it does not open as an
             // answer, although its digest and signature are right.
             return answerNotice(channel->sealDescription("sdp", std::nullopt, std::nullopt), ownerKey,
                                 SigningPurpose::exchangeMac);
         }},
        {"a frame holding an offer",
         [&] {
             // The seal opens, but the description carries a return grant, which belongs in an
             // offer.
             return answerNotice(hostFrame(invite, channel->attempt(), "sdp", someGrant, 1), ownerKey,
                                 SigningPurpose::exchangeMac);
         }},
    };
    for (const auto& c : refused) {
        // A refused notice returns false and changes nothing: the channel is still open and still
        // waiting, so a wrong push cannot use up the place of the real answer.
        EXPECT_FALSE(channel->deliverAnswer(c.notice())) << c.name;
        EXPECT_FALSE(channel->acceptedAnswer()) << c.name;
        EXPECT_FALSE(channel->closed()) << c.name;
    }
    MainLoop::drain();
    EXPECT_TRUE(joinConnection->accepted.empty());

    // The real one is taken once.
    const auto answer = answerNotice(good, ownerKey, SigningPurpose::exchangeMac);
    // Acceptance is settled inside the call, before the main loop runs; that is why the second
    // delivery is refused at once, while the connection gets the description after the drain.
    EXPECT_TRUE(channel->deliverAnswer(answer));
    EXPECT_FALSE(channel->deliverAnswer(answer));
    MainLoop::drain();
    EXPECT_EQ(joinConnection->accepted, std::vector<std::string>{"answer sdp"});
}

// An answer can be genuine and still name a version that cannot be used. start then fails before
// the connection sees the description.
TEST_F(KeyExchangeChannels, AnswerVersionsDecideBeforeTheConnection) {
    const struct {
        const char* name;
        std::optional<ProtocolVersion> claimed;
        ProtocolVersion negotiated;  // the invite's
        std::string expected;        // of start
    } cases[] = {
        {"version 1", 1, 1, "waiting"},
        {"no version counts as 1", std::nullopt, 1, "waiting"},
        {"a version this side lacks", 2, 1, "updateLocal"},
        {"not the invite's", 1, 2, "invalidNegotiation"},
    };
    for (const auto& c : cases) {
        invite = channelInvite();
        // The invite has to be changed before startJoining, which hands it to the channel.
        invite.negotiatedProtocolVersion = c.negotiated;
        reset();
        startJoining();
        const auto channel = joinerChannel();
        ASSERT_TRUE(channel) << c.name;
        const auto frame = hostFrame(invite, channel->attempt(), "answer sdp", std::nullopt, c.claimed);
        // True even for the versions that fail: deliverAnswer takes the notice, and the waiting
        // start judges the version afterwards.
        EXPECT_TRUE(channel->deliverAnswer(answerNotice(frame, owner->signing(), SigningPurpose::exchangeMac)))
            << c.name;
        MainLoop::drain();
        if (c.expected == "waiting") {
            EXPECT_FALSE(joining->done) << c.name;
            EXPECT_EQ(joinConnection->accepted, std::vector<std::string>{"answer sdp"}) << c.name;
            // The connection is not reported as up in this test, so the waiting start has to be
            // ended by hand.
            joining->handle.cancel();
            MainLoop::drain();
        } else {
            ASSERT_TRUE(joining->done) << c.name;
            EXPECT_EQ(failureOf(joining->error), c.expected) << c.name;
            EXPECT_TRUE(joinConnection->accepted.empty()) << c.name;
            EXPECT_TRUE(channel->closed()) << c.name;
        }
        // Once an answer has been taken the attempt is no longer pending, whether start went on or
        // failed.
        EXPECT_FALSE(hasPendingKeyExchangeChannel(channel->attempt())) << c.name;
    }
}

TEST_F(KeyExchangeChannels, ExpiryEndsEveryWait) {
    startJoining();
    const auto channel = joinerChannel();
    ASSERT_TRUE(channel);
    // Built while the channel is waiting, because answerNotice reads the attempt through the
    // connection's observer, which is gone after the expiry.
    const auto answer = answerNotice(hostFrame(invite, channel->attempt(), "sdp", std::nullopt, 1), owner->signing(),
                                     SigningPurpose::exchangeMac);
    // Stops one millisecond short. The next step lands exactly on expires, and that instant
    // already counts as expired.
    advance(invite.expires - time->now - 1ms);
    EXPECT_FALSE(joining->done);
    advance(1ms);
    ASSERT_TRUE(joining->done);
    EXPECT_EQ(failureOf(joining->error), "expired");
    EXPECT_FALSE(hasPendingKeyExchangeChannel(channel->attempt()));
    // An answer that would have been good a moment earlier comes too late and is not recorded as
    // accepted.
    EXPECT_FALSE(channel->deliverAnswer(answer));
    EXPECT_FALSE(channel->acceptedAnswer());
    EXPECT_EQ(joinConnection->closes, 1);

    // A connected channel: its reader and sender see the same end.
    invite = channelInvite();
    connectBoth();
    auto reading = startTask(hosted->nextMessage());
    advance(invite.expires - time->now);
    ASSERT_TRUE(reading->done);
    EXPECT_EQ(failureOf(reading->error), "expired");
    // Nothing was carried from hosted to joined; the joining side reaches the expiry by its own
    // watch.
    EXPECT_EQ(sendOutcome(joined, "late"), "expired");
}

TEST_F(KeyExchangeChannels, SendChecksBeforeSealing) {
    connectBoth();
    hostConnection->failSend = "page gone";
    EXPECT_EQ(sendOutcome(hosted, "one"), "runtime:page gone");
    EXPECT_FALSE(hosted->closed());  // a failed send leaves the channel open
    // The frame was sealed before the connection refused it, so its number is used up although
    // nothing was sent. Going back would seal a second text under the same number.
    EXPECT_EQ(hosted->outbound().sequence(), 1u);
    hostConnection->failSend.reset();
    // One byte over the limit. The text is refused without closing the channel, so the send after
    // it goes through.
    EXPECT_EQ(sendOutcome(hosted, std::string(KeyExchangeCipher::maximumPlaintextBytes + 1, 'x')), "invalidSignal");
    EXPECT_EQ(sendOutcome(hosted, "two"), "ok");
}

TEST_F(KeyExchangeChannels, ACancelledReaderLeavesTheMessageToTheNext) {
    connectBoth();
    auto abandoned = startTask(hosted->nextMessage());
    // Cancelled before a message has come. If the abandoned reader kept its place in the queue, it
    // would swallow "kept" and the next reader would wait in vain.
    abandoned->handle.cancel();
    MainLoop::drain();
    EXPECT_TRUE(abandoned->failedWith<CancellationError>());
    EXPECT_FALSE(hosted->closed());
    ASSERT_EQ(sendOutcome(joined, "kept"), "ok");
    // connectBoth gave both sides new connections, so the first sent frame is "kept".
    hostConnection->emit(Kind::message, joinConnection->sent.at(0));
    EXPECT_EQ(take(hosted), "kept");
}

TEST_F(KeyExchangeChannels, StartRefusals) {
    // The first case has a good registration and the other two a good invite, so each is refused
    // for one reason.
    const struct {
        const char* name;
        KeyExchangeInvite invite;
        std::optional<KeyExchangeBridge::PushRegistration> registration;
        std::string expected;
    } cases[] = {
        {"invite without the direct channel", pushInvite(), joinerRegistration(), "invalidQR"},
        {"no push registration", channelInvite(), std::nullopt, "invalidToken"},
        {"registration of an unknown topic", channelInvite(), joinerRegistration("org.example.other"), "invalidToken"},
    };
    for (const auto& c : cases) {
        // The null connection makes start ask makeConnection for one. That made stays empty shows
        // these refusals come before that step and before the post.
        auto started = startTask(KeyExchangeChannel::start(c.invite, std::nullopt, c.registration, nullptr, services));
        MainLoop::drain();
        ASSERT_TRUE(started->done) << c.name;
        EXPECT_EQ(failureOf(started->error), c.expected) << c.name;
    }
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(posted.empty());

    // The app's registration stands in when the caller gives none; a fresh connection is made.
    services.localPushRegistration = [this] { return std::optional(joinerRegistration()); };
    auto started = startTask(KeyExchangeChannel::start(invite, std::nullopt, std::nullopt, nullptr, services));
    MainLoop::drain();
    EXPECT_FALSE(started->done);
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(posted.size(), 1u);
    started->handle.cancel();
    MainLoop::drain();
    EXPECT_TRUE(started->failedWith<CancellationError>());
    // Cancelling the task closes the connection it had been given, without delay, as it was never
    // up.
    EXPECT_EQ(made[0]->closes, 1);
}

TEST_F(KeyExchangeChannels, AFailedStepClosesTheChannel) {
    // Set before the start, so the offer itself fails to go out; the gateway's error comes back
    // from start unchanged.
    postFailure = "gateway down";
    startJoining();
    ASSERT_TRUE(joining->done);
    EXPECT_EQ(failureOf(joining->error), "runtime:gateway down");
    EXPECT_EQ(joinConnection->closes, 1);
    EXPECT_FALSE(joinConnection->observed());

    // The inviting side: its answer does not reach the gateway.
    postFailure.reset();
    reset();
    startJoining();
    // Set after the offer has been posted, so the failure meets the answer.
    postFailure = "gateway down";
    acceptOffer();
    ASSERT_TRUE(inviting->done);
    EXPECT_EQ(failureOf(inviting->error), "runtime:gateway down");
    EXPECT_EQ(hostConnection->closes, 1);

    // The connection fails before it is up.
    postFailure.reset();
    reset();
    startJoining();
    acceptOffer();
    // accept has posted its answer and waits for the connection. The loss closes the channel, and
    // the waiting accept ends with the channel's error.
    hostConnection->emit(Kind::failed, "no route");
    ASSERT_TRUE(inviting->done);
    EXPECT_EQ(failureOf(inviting->error), "invalidResponse");
}

TEST_F(KeyExchangeChannels, AcceptRefusals) {
    startJoining();
    ASSERT_EQ(posted.size(), 1u);
    const auto offer = *KeyExchangeNotice::fromPushPayload(deliveredPayload(posted[0]));
    const auto channel = joinerChannel();
    // The real joining channel does the sealing, so the frame opens in the inviting side and just
    // the return grant inside it is wrong.
    const auto offerFrame = [&](const std::optional<Envelope>& reply) {
        return channel->sealDescription("offer sdp", reply, std::nullopt);
    };
    const auto renotice = [&](const std::string& frame) {
        // A new frame needs a new digest and signature. The joining side signs with the key made
        // from the invite's seed, so the test can sign as that side does and the notice passes
        // until its frame is looked at.
        ExchangeProof proof = offer.proof;
        proof.digest = frameDigest(frame);
        const Envelope envelope =
            signProof(proof, platform::crypto::Ed25519PrivateKey(invite.seed), SigningPurpose::exchangePhone);
        return KeyExchangeNotice{offer.id, offer.attempt, offer.mode, frame, envelope, proof};
    };
    // A properly made grant for this invite and registration, but for a random attempt instead of
    // the offer's.
    const Envelope forgedGrant = KeyExchangeBridge::makeReturnGrant(invite, Uuid::random(), joinerRegistration());
    const struct {
        const char* name;
        KeyExchangeInvite invite;
        KeyExchangeNotice notice;
        std::string expected;
        // Separates the two stages: the invite and the notice are checked before a connection is
        // made, and the contents of the frame are opened after it.
        bool connectionMade;
    } cases[] = {
        {"invite without the direct channel", pushInvite(), offer, "invalidQR", false},
        {"notice of another invite", channelInvite(), offer, "invalidQR", false},
        {"notice without frame", invite,
         [&] {
             auto n = offer;
             n.frame.reset();
             return n;
         }(),
         "invalidQR", false},
        {"offer without return grant", invite, renotice(offerFrame(std::nullopt)), "invalidResponse", true},
        {"return grant of another attempt", invite, renotice(offerFrame(forgedGrant)), "invalidResponse", true},
        {"frame that does not open", invite, renotice("AAAA"), "crypto.invalidInput", true},
    };
    for (const auto& c : cases) {
        made.clear();
        auto accepted =
            startTask(KeyExchangeChannel::accept(c.invite, c.notice, owner, std::nullopt, nullptr, services));
        MainLoop::drain();
        ASSERT_TRUE(accepted->done) << c.name;
        EXPECT_EQ(failureOf(accepted->error), c.expected) << c.name;
        EXPECT_EQ(made.size(), c.connectionMade ? 1u : 0u) << c.name;
        if (c.connectionMade) {
            // The connection made for the refused offer is closed again, and it was not asked for
            // a description, so the refusal came before the answer was begun.
            EXPECT_EQ(made[0]->closes, 1) << c.name;
            EXPECT_TRUE(made[0]->descriptions.empty()) << c.name;
        }
    }
    EXPECT_EQ(posted.size(), 1u);  // only the offer
}

// The description seal of each side.
class KeyExchangeDescriptions : public KeyExchangeChannels {
protected:
    // Declared before the two channels because their initialisers use it; sharing it is what lets
    // one side open what the other seals.
    Uuid attempt = Uuid::random();
    // The initialisers run before SetUp fills in services. The tests below seal and open
    // descriptions with these channels and do not connect them.
    std::shared_ptr<KeyExchangeChannel> joiningSide = KeyExchangeChannel::make(
        invite, attempt, false, std::nullopt, std::make_shared<ScriptedConnection>(), services);
    std::shared_ptr<KeyExchangeChannel> invitingSide =
        KeyExchangeChannel::make(invite, attempt, true, std::nullopt, std::make_shared<ScriptedConnection>(), services);
    std::string offer =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";

    // The payload inside a sealed description frame.
    Bytes payloadOf(const std::string& frame, CipherRole role) const {
        // The role is the sender's, also for opening. The text inside the seal is base64url once
        // more; under it lies one flag byte and then the JSON, plain or compressed.
        KeyExchangeCipher cipher(invite.seed, invite.ticket.signature, attempt, role);
        return Gateway::decodeBase64URL(cipher.open(frame));
    }
    // A frame the joining side would send, around any payload.
    std::string frameAround(const Bytes& payload) const {
        // The seal is genuine whatever the payload is, so a refusal comes from reading the payload
        // and not from the cipher.
        KeyExchangeCipher cipher(invite.seed, invite.ticket.signature, attempt, CipherRole::bootstrapInitiator);
        return cipher.seal(Gateway::base64URL(payload));
    }
};

TEST_F(KeyExchangeDescriptions, OfferAndAnswerCrossInTheirRoles) {
    const Envelope reply{"grant-body", std::string(86, 'g')};
    // An offer names no version of its own; the sealing side adds the list of those it supports,
    // which the receiver finds as {1}.
    const std::string sealedOffer = joiningSide->sealDescription(offer, reply, std::nullopt);
    const auto received = invitingSide->openDescription(sealedOffer);
    EXPECT_EQ(received.sdp, offer);
    EXPECT_EQ(received.reply, reply);
    EXPECT_EQ(received.supportedProtocolVersions, ProtocolVersionList{1});
    EXPECT_EQ(received.protocolVersion, std::nullopt);

    // The answer is the reverse of the offer: it carries the one version given here and no list.
    const std::string sealedAnswer = invitingSide->sealDescription("answer sdp", std::nullopt, 1);
    const auto answer = joiningSide->openDescription(sealedAnswer);
    EXPECT_EQ(answer.sdp, "answer sdp");
    EXPECT_EQ(answer.reply, std::nullopt);
    EXPECT_EQ(answer.supportedProtocolVersions, std::nullopt);
    EXPECT_EQ(answer.protocolVersion, 1);

    // A side cannot open its own description, nor one of another attempt.
    EXPECT_EQ(outcome([&] { joiningSide->openDescription(sealedOffer); }), "crypto.authenticationFailure");
    // Same invite and same role as the inviting side. Just the attempt differs, and that is enough
    // for the seal not to open.
    const auto otherAttempt = KeyExchangeChannel::make(invite, Uuid::random(), true, std::nullopt,
                                                       std::make_shared<ScriptedConnection>(), services);
    EXPECT_EQ(outcome([&] { otherAttempt->openDescription(sealedOffer); }), "crypto.authenticationFailure");
}

TEST_F(KeyExchangeDescriptions, CompressedOnlyWhenSmaller) {
    // The first byte tells the receiver how to read the rest: 0x01 for compressed and 0x00 for
    // plain. The offer is long enough to shrink, so it is sent compressed.
    EXPECT_EQ(payloadOf(joiningSide->sealDescription(offer, std::nullopt, std::nullopt), CipherRole::bootstrapInitiator)
                  .at(0),
              0x01);
    // A record this short does not shrink.
    EXPECT_EQ(
        payloadOf(invitingSide->sealDescription("x", std::nullopt, std::nullopt), CipherRole::bootstrapHost).at(0),
        0x00);
    // The plain form is read back by the same call; the receiver goes by the flag and not by the
    // length.
    EXPECT_EQ(joiningSide->openDescription(invitingSide->sealDescription("x", std::nullopt, std::nullopt)).sdp, "x");
}

TEST_F(KeyExchangeDescriptions, PayloadsTheReceiverRefuses) {
    // Puts a chosen flag before a body that need not match it, which sealDescription would not
    // produce.
    const auto withFlag = [](std::uint8_t flag, const Bytes& body) {
        Bytes payload{flag};
        payload.insert(payload.end(), body.begin(), body.end());
        return payload;
    };
    const Bytes json = bytesOf(R"({"sdp":"v=0","protocolVersion":1})");
    // Its 70,000 letters compress to very little, so the frame is small and the size shows up
    // during inflation.
    const Bytes huge = bytesOf(R"({"sdp":")" + std::string(70'000, 'a') + R"("})");
    // The JSON around the letters takes 10 bytes, 8 before and 2 after, so the whole is 65,536
    // bytes, exactly the limit. Its case expects "ok", so the limit itself is still allowed.
    const Bytes justFits = bytesOf(R"({"sdp":")" + std::string(65'536 - 10, 'a') + R"("})");
    ASSERT_EQ(justFits.size(), 65'536u);
    const struct {
        const char* name;
        std::string frame;
        std::string expected;
    } cases[] = {
        {"plain JSON", frameAround(withFlag(0x00, json)), "ok"},
        {"compressed JSON", frameAround(withFlag(0x01, *protocol::compressSignal(justFits))), "ok"},
        {"inflates past the limit", frameAround(withFlag(0x01, *protocol::compressSignal(huge))), "invalidResponse"},
        {"compressed garbage", frameAround(withFlag(0x01, Bytes{1, 2, 3})), "invalidResponse"},
        {"unknown flag", frameAround(withFlag(0x02, json)), "invalidResponse"},
        {"flag alone", frameAround(Bytes{0x00}), "decoding"},
        {"no sdp", frameAround(withFlag(0x00, bytesOf(R"({"protocolVersion":1})"))), "decoding"},
        {"sdp not text", frameAround(withFlag(0x00, bytesOf(R"({"sdp":5})"))), "decoding"},
        {"reply not an envelope", frameAround(withFlag(0x00, bytesOf(R"({"sdp":"x","reply":{"body":1}})"))),
         "decoding"},
        {"versions not integers",
         frameAround(withFlag(0x00, bytesOf(R"({"sdp":"x","supportedProtocolVersions":[1.5]})"))), "decoding"},
        {"text not base64url",
         KeyExchangeCipher(invite.seed, invite.ticket.signature, attempt, CipherRole::bootstrapInitiator).seal("AA=="),
         "invalidQR"},
    };
    // A bad flag or failed inflation gives "invalidResponse"; a payload that gets past that step
    // but is not a valid description gives "decoding". One channel opens the whole row, though
    // each frame is the first of a new cipher, so openDescription must not carry a counter from
    // call to call.
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { invitingSide->openDescription(c.frame); }), c.expected) << c.name;
}

}  // namespace
}  // namespace vexa::keyexchange
