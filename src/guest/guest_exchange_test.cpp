// Both guest exchanges between two models on scripted transports: the manual one whose codes the test
// carries, and the invitation one over a pair of in-memory code channels.
#include <gtest/gtest.h>

#include "base/debug_log.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "guest/guest_connection_model.h"
#include "guest/mac_guest_reception.h"
#include "guest/outgoing_guests.h"
#include "keyexchange/stream.h"
#include "keyexchange/testing/test_support.h"
#include "settings/connection_routes.h"
#include "settings/settings_keys.h"
#include "transport/testing/scripted_link.h"

namespace vexa::guest {
namespace {

using namespace std::chrono_literals;
using Phase = GuestConnectionModel::Phase;
using Source = GuestConnectionModel::Source;
using Reply = transport::TransportPage::Reply;
using keyexchange::KeyExchangeInvite;
using keyexchange::KeyExchangeMode;
using keyexchange::KeyExchangeNotice;
using keyexchange::KeyRegistrationMethod;
using transport::testing::ScriptedLink;

// The name lands in the o= line, which makes the viewer's and the host's descriptions differ. A
// test can then tell by comparing the whole text whose description reached a transport.
std::string sdp(const char* who) {
    std::string text = std::string("v=0\r\no=") + who + " 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    text += "a=candidate:0 1 udp 2122260223 192.168.1.20 50000 typ host\r\n";
    return text;
}

// One end of an in-memory code channel; what one end sends the other reads.
struct MemoryChannel : GuestExchangeChannel {
    // What the peer sent and this end has not read yet. It is held by a shared pointer because a
    // pending nextMessage works on the stream itself, not on the channel.
    std::shared_ptr<keyexchange::ExchangeStream<std::string>> inbox =
        std::make_shared<keyexchange::ExchangeStream<std::string>>(8);
    // Weak because the two ends point at each other and shared pointers would keep both alive for
    // good. Resetting it cuts this direction: later sends are still recorded in sent but reach
    // nobody.
    std::weak_ptr<MemoryChannel> peer;
    std::vector<std::string> sent;
    bool closed = false;
    Task<void> send(std::string text) override {
        // Recorded before the peer is looked up, so sent lists each message in order whether or
        // not it was delivered.
        sent.push_back(text);
        if (auto p = peer.lock()) p->inbox->yield(text);
        co_return;
    }
    Task<std::string> nextMessage() override { return keyexchange::ExchangeStream<std::string>::next(inbox); }
    void close() override {
        closed = true;
        // Finishes this end's own inbox without an error. The peer's inbox is left as it is, so
        // the closed flags of the two ends are set independently.
        inbox->finish(nullptr);
    }
};

// Base for both kinds of exchange. The models of one test share its preferences and its clock, so
// switching a route or moving the time affects all of them at once. Their transports run on
// scripted pages that the test can look into afterwards.
class GuestExchangeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The last argument makes the value replace one already set in the environment.
        setenv("VEXA_SHARE_DIR", (::vexa::testing::sourceDir() + "/src/transport/testdata").c_str(), 1);
        // The tests pump the main loop themselves with drain, so the thread that runs them has to
        // be the main loop's thread.
        MainLoop::adoptCurrentThread();
    }
    // The log store is shared by the whole process. Remembering its size here lets logged skip
    // what earlier tests wrote, which would otherwise satisfy a check by accident.
    void SetUp() override { logStart = DebugLogStore::shared().entries().size(); }

    static std::shared_ptr<ScriptedLink> scriptedPage() {
        // Calls whose result the tests do not use are answered with an empty value. Only
        // createOffer and createAnswer return a description, and the two differ so that a mix-up
        // shows.
        auto page = std::make_shared<ScriptedLink>();
        for (const auto* method : {"close", "confirmManualGuestPeer", "sendDisplayName", "acceptAnswer",
                                   "releaseManualGuestCandidates", "setGuestScreenAvailable"})
            page->answers[method] = {Reply::ofValue("")};
        page->answers["createOffer"] = {Reply::ofValue(sdp("viewer"))};
        page->answers["createAnswer"] = {Reply::ofValue(sdp("host"))};
        return page;
    }
    std::shared_ptr<transport::Transport> loaded(const std::shared_ptr<ScriptedLink>& page) {
        // The transport is attached to the page before the page reports that it has loaded, so the
        // transport exists by the time loading ends.
        auto t = transport::Transport::create(page, clock);
        page->finishLoading();
        return t;
    }
    GuestConnectionModel::Environment environment(std::optional<GuestExchangeMethod> method) {
        GuestConnectionModel::Environment e;
        e.preferences = preferences;
        e.method = method;
        e.clock = clock;
        // Captures the fixture, so no model may call it after the test is over. Each call appends
        // one page, which makes the index in pages the order of creation and pages.size() the
        // number of transports made so far.
        e.makeTransport = [this] {
            pages.push_back(scriptedPage());
            return loaded(pages.back());
        };
        return e;
    }
    std::shared_ptr<GuestConnectionModel> model(GuestExchangeMethod method = GuestExchangeMethod::manual) {
        auto e = environment(method);
        // Called before the environment is moved into the model. This adds the model's first page;
        // the model keeps the factory and can ask it for a further transport later, as a host does
        // when it drops its invitation for a pasted offer.
        auto t = e.makeTransport();
        return GuestConnectionModel::create(std::move(t), std::move(e));
    }
    // Returns when the loop has nothing left to do, which is not the same as the task being
    // finished. A task that waits for a channel message stays suspended and goes on during a later
    // drain.
    void run(Task<void> task) {
        spawn(std::move(task));
        MainLoop::drain();
    }
    void setRoute(settings::ConnectionRoute route, bool on) {
        settings::setEnabled(route, on, *preferences);
        // Models react to a changed route through the main loop, so it is drained before the
        // caller looks at their phases.
        MainLoop::drain();
    }
    bool logged(std::string_view text) const {
        const auto entries = DebugLogStore::shared().entries();
        for (std::size_t i = logStart; i < entries.size(); ++i)
            if (entries[i].line.find(text) != std::string::npos) return true;
        return false;
    }

    // The viewer's offer and the host's answer, carried by hand.
    struct Manual {
        std::shared_ptr<GuestConnectionModel> viewer, host;
    };
    Manual carried() {
        // The viewer is created first and so has the earlier page. On return the viewer waits in
        // viewerOffer for the answer, and the host, which has read the offer, waits in
        // hostApproval with its answer code ready.
        Manual m{model(), model()};
        run(GuestConnectionModel::startManualOffer(m.viewer, std::nullopt));
        run(GuestConnectionModel::acceptManualOffer(m.host, m.viewer->exchange.outboundCode.get(), std::nullopt));
        return m;
    }

    std::size_t logStart = 0;
    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::vector<std::shared_ptr<ScriptedLink>> pages;
};

TEST_F(GuestExchangeTest, TheManualCodesLeadBothSidesToTheSameComparisonAndOnToTheTransport) {
    auto viewer = model();
    run(GuestConnectionModel::startManualOffer(viewer, "stun:stun.example.org"));
    // A reference, so the checks further down see the viewer's current exchange and not a copy
    // from this point.
    auto& x = viewer->exchange;
    ASSERT_EQ(viewer->phase.get(), Phase::viewerOffer);
    EXPECT_TRUE(x.outboundCode.get().starts_with("VMO1."));
    EXPECT_FALSE(x.comparisonCode.get()) << "known only once the answer is read";
    // A manual offer lasts 300 seconds from its creation. The test for a late answer below moves
    // the clock 301 seconds for this reason.
    EXPECT_EQ(viewer->expiresAt(), clock->now() + 300s);
    EXPECT_FALSE(viewer->isHost.get());

    auto host = model();
    // White space and line breaks, as copying between programs adds them, must not keep the offer
    // from being read.
    const auto offer = "\n " + x.outboundCode.get() + "\r\n";
    run(GuestConnectionModel::acceptManualOffer(host, offer, std::nullopt));
    ASSERT_EQ(host->phase.get(), Phase::hostApproval);
    EXPECT_TRUE(host->exchange.outboundCode.get().starts_with("VMA1."));
    ASSERT_TRUE(host->exchange.comparisonCode.get());
    // The host is the second model created, so its page is at index 1 and the viewer's is at index
    // 0.
    auto& hostPage = *pages[1];
    ASSERT_EQ(hostPage.calls.back().method, "createAnswer");
    // The host prepares its answer before its user has compared the codes, but holds the viewer's
    // candidates back. They are released once, on approval, which the count after approve checks.
    EXPECT_EQ(hostPage.calls.back().options.at("deferRemoteCandidates"), "1");

    viewer->acceptManualAnswer(host->exchange.outboundCode.get());
    ASSERT_EQ(viewer->phase.get(), Phase::viewerApproval);
    EXPECT_EQ(x.comparisonCode.get(), host->exchange.comparisonCode.get());
    // With the answer read there is nothing left for the viewer's user to carry, so the code on
    // offer is emptied.
    EXPECT_EQ(x.outboundCode.get(), "");
    // A second paste of the answer changes nothing.
    viewer->acceptManualAnswer(host->exchange.outboundCode.get());
    EXPECT_EQ(viewer->phase.get(), Phase::viewerApproval);

    run(GuestConnectionModel::approve(host, std::nullopt));
    EXPECT_EQ(host->phase.get(), Phase::hostAnswer);
    EXPECT_EQ(hostPage.count("releaseManualGuestCandidates"), 1u);
    run(GuestConnectionModel::approve(viewer, std::nullopt));
    EXPECT_EQ(viewer->phase.get(), Phase::connecting);
    ASSERT_EQ(pages[0]->calls.back().method, "acceptAnswer");
    // The description made by the host's page has come through the answer code unchanged and is
    // handed to the viewer's transport only after the viewer's own approval.
    EXPECT_EQ(pages[0]->calls.back().options.at("sdp"), sdp("host"));
}

TEST_F(GuestExchangeTest, ABadAnswerOnlyShowsItsErrorAndALateOneEndsTheExchange) {
    auto m = carried();
    // The prefix is right and the rest cannot be read. The viewer stays in viewerOffer, so the
    // user can paste again, and the good answer that follows is still taken.
    m.viewer->acceptManualAnswer("VMA1.garbage");
    EXPECT_EQ(m.viewer->phase.get(), Phase::viewerOffer);
    EXPECT_TRUE(m.viewer->exchange.errorMessage.get());
    EXPECT_TRUE(logged("connection.guest.signal.failed"));
    m.viewer->acceptManualAnswer(m.host->exchange.outboundCode.get());
    EXPECT_EQ(m.viewer->phase.get(), Phase::viewerApproval);
    EXPECT_FALSE(m.viewer->exchange.errorMessage.get()) << "a good answer clears the last error";

    auto late = carried();
    // One second past the 300 the offer is good for. The answer itself is valid, so the expiry
    // alone ends the exchange.
    clock->setDate(clock->now() + 301s);
    late.viewer->acceptManualAnswer(late.host->exchange.outboundCode.get());
    EXPECT_EQ(late.viewer->phase.get(), Phase::ended);
    EXPECT_EQ(late.viewer->exchange.errorMessage.get(), localized("guest.invitation.check.expiration"));
}

TEST_F(GuestExchangeTest, TheRoutesDecideWhetherAManualExchangeStartsAndLasts) {
    setRoute(settings::ConnectionRoute::apns, false);
    auto m = carried();
    EXPECT_EQ(m.host->phase.get(), Phase::hostApproval) << "the push route is not needed";

    // Switching the guest route off ends exchanges under way. A viewer started afterwards does not
    // leave idle, so no code is produced for it.
    setRoute(settings::ConnectionRoute::guest, false);
    EXPECT_EQ(m.viewer->phase.get(), Phase::ended);
    EXPECT_EQ(m.host->phase.get(), Phase::ended);
    auto viewer = model();
    run(GuestConnectionModel::startManualOffer(viewer, std::nullopt));
    EXPECT_EQ(viewer->phase.get(), Phase::idle);
}

TEST_F(GuestExchangeTest, AnOfferPastedOnAHostEndsItsInvitationUnlessItCannotBeRead) {
    auto host = model(GuestExchangeMethod::qr);
    // The model chooses the guest code and passes it in. The invite handed back has to be in guest
    // mode and carry that same code, or it is refused, as the next test shows.
    const auto invite = [](const std::string& code) {
        KeyExchangeInvite i;
        i.mode = KeyExchangeMode::guest;
        i.guestCode = code;
        return i;
    };
    host->prepareKeyInvitation(invite);
    ASSERT_EQ(host->phase.get(), Phase::hostInvitation);
    EXPECT_TRUE(host->keyInvitation.get());

    // The offer has to be readable before the running invitation is given up. A wrong paste
    // therefore shows an error and leaves the invitation in place.
    run(GuestConnectionModel::acceptManualOffer(host, "VMO1.not-an-offer", std::nullopt));
    EXPECT_EQ(host->phase.get(), Phase::hostInvitation);
    EXPECT_TRUE(host->exchange.errorMessage.get());

    auto viewer = model();
    run(GuestConnectionModel::startManualOffer(viewer, std::nullopt));
    // Taken after the viewer was created, so its page is already counted and the one page added
    // later can only be the host's.
    const auto before = pages.size();
    run(GuestConnectionModel::acceptManualOffer(host, viewer->exchange.outboundCode.get(), std::nullopt));
    EXPECT_TRUE(logged("host.session.local-stop"));
    EXPECT_EQ(host->phase.get(), Phase::hostApproval);
    EXPECT_TRUE(host->isManualGuest.get());
    EXPECT_FALSE(host->keyInvitation.get());
    EXPECT_EQ(pages.size(), before + 1) << "a fresh transport";

    // Already answering: a further offer is ignored.
    const auto answer = host->exchange.outboundCode.get();
    run(GuestConnectionModel::acceptManualOffer(host, viewer->exchange.outboundCode.get(), std::nullopt));
    EXPECT_EQ(host->exchange.outboundCode.get(), answer);
}

TEST_F(GuestExchangeTest, TheHostsInvitationIsRefusedOrEndedWhenItCannotBeMade) {
    // One way for an invitation to fail, with the phase it leaves behind. An empty thrown means
    // that some message is expected but its wording is not checked.
    struct Case {
        const char* name;
        bool pushRoute;
        GuestConnectionModel::MakeInvite makeInvite;
        std::string thrown;
        Phase after;
    };
    const auto guestInvite = [](const std::string& code) {
        KeyExchangeInvite i;
        i.mode = KeyExchangeMode::guest;
        i.guestCode = code;
        return i;
    };
    // A disabled push route is refused before anything starts and leaves the host idle. The other
    // cases fail once the invitation has begun, either because the callback throws or because its
    // invite does not fit, and they end the host.
    const Case cases[] = {
        {"push route off", false, guestInvite, localized("connection.route.disabled"), Phase::idle},
        {"the invite fails", true,
         [](const std::string&) -> KeyExchangeInvite {
             throw pairing::APNSGatewayError(pairing::APNSGatewayFailure::invalidToken);
         },
         "", Phase::ended},
        {"an invite for another code", true,
         [&](const std::string&) { return guestInvite("VQI2.other"); }, localized("guest.invitation.unreadable"),
         Phase::ended},
        {"a registration invite", true,
         [](const std::string& code) {
             // Only the code is filled in and the mode keeps its default. A matching code is not
             // enough for the host to accept the invite.
             KeyExchangeInvite i;
             i.guestCode = code;
             return i;
         },
         localized("guest.invitation.unreadable"), Phase::ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preferences are shared by all cases, so the route is set anew each time and does not
        // carry over from the case before.
        setRoute(settings::ConnectionRoute::apns, c.pushRoute);
        auto host = model(GuestExchangeMethod::qr);
        std::string thrown;
        try {
            host->prepareKeyInvitation(c.makeInvite);
        } catch (const KeyedError& e) {
            thrown = e.localizedDescription();
        }
        EXPECT_FALSE(thrown.empty());
        if (!c.thrown.empty()) {
            EXPECT_EQ(thrown, c.thrown);
        }
        EXPECT_EQ(host->phase.get(), c.after);
        EXPECT_FALSE(host->keyInvitation.get());
    }
    setRoute(settings::ConnectionRoute::apns, true);
    auto host = model(GuestExchangeMethod::qr);
    host->prepareKeyInvitation(guestInvite);
    // A host holds one invitation at a time. A second call throws instead of replacing the first,
    // even though the callback would return a fitting invite.
    EXPECT_THROW(host->prepareKeyInvitation(guestInvite), identity::Failure) << "already inviting";
}

// The invitation exchange with a real invite and notice.
class GuestInvitationTest : public GuestExchangeTest, protected keyexchange::testing::ExchangeFixture {
protected:
    // Builds the invite as text and reads it back with the real parser, so the tests use an invite
    // that has passed the same checks as a received one.
    KeyExchangeInvite inviteFor(const std::string& code, KeyRegistrationMethod method) {
        auto d = draft(KeyExchangeMode::guest, method);
        d.record.guestCode = code;
        // Has to follow the change to the record, because the context is worked out from the
        // record's contents and would otherwise belong to the draft's former code.
        d.recomputeContext();
        return KeyExchangeInvite::parse(d.text(), KeyExchangeMode::guest, method, now(), gateway);
    }
    // A notice as a phone would cause it for this invite. The proof carries the invite's id and
    // ticket signature and is signed with the key made from the invite's seed, which ties the
    // notice to that one invitation.
    KeyExchangeNotice noticeFor(const KeyExchangeInvite& invite) {
        keyexchange::ExchangeProof p;
        p.id = pairing::lowercaseUuid(invite.id);
        // Random for each call, so two notices made for one invite are two different attempts.
        p.attempt = pairing::lowercaseUuid(Uuid::random());
        p.ticket = invite.ticket.signature;
        p.mode = "guest";
        p.role = "phone";
        p.op = "channel-offer";
        // The digest has to be taken over the same text that is passed to pushPayload below.
        // Changing one "frame" without the other breaks the match between proof and payload.
        p.digest = keyexchange::frameDigest("frame");
        const auto payload = keyexchange::testing::pushPayload(
            keyexchange::testing::signProof(p, platform::crypto::Ed25519PrivateKey(invite.seed),
                                            signaling::SigningPurpose::exchangePhone),
            "frame");
        return *KeyExchangeNotice::fromPushPayload(payload);
    }

    // Host and viewer joined over a pair of memory channels; the host's invite text as the viewer reads it.
    struct Exchange {
        std::shared_ptr<GuestConnectionModel> host, viewer;
        std::shared_ptr<MemoryChannel> hostEnd = std::make_shared<MemoryChannel>();
        std::shared_ptr<MemoryChannel> viewerEnd = std::make_shared<MemoryChannel>();
        KeyExchangeInvite invite;
        // Empty while the host's receive is still running. Afterwards it holds true for an
        // exchange that went through and false for one that was refused or failed.
        std::optional<bool> taken;
    };
    std::unique_ptr<Exchange> invited(KeyRegistrationMethod method) {
        // On the heap because suspended tasks keep a raw pointer to it, so its address must stay
        // the same when the result is returned to the test.
        auto e = std::make_unique<Exchange>();
        e->hostEnd->peer = e->viewerEnd;
        e->viewerEnd->peer = e->hostEnd;
        e->host = model(method == KeyRegistrationMethod::qr ? GuestExchangeMethod::qr : GuestExchangeMethod::code);
        e->viewer = model(method == KeyRegistrationMethod::qr ? GuestExchangeMethod::qr : GuestExchangeMethod::code);
        e->host->prepareKeyInvitation([&](const std::string& code) {
            // Keeps the invite that the host accepted. Both the notice and the viewer's reading
            // are made from it later, so the two sides speak of the same invitation.
            e->invite = inviteFor(code, method);
            return e->invite;
        });
        return e;
    }
    static Task<void> receive(Exchange* e, KeyExchangeNotice notice) {
        // The end is copied into the opener, so the channel lives as long as the opener does. The
        // exchange itself is passed as a raw pointer and has to outlive the task, which writes
        // taken at its end.
        auto end = e->hostEnd;
        GuestConnectionModel::OpenHostChannel open =
            [end](KeyExchangeInvite, KeyExchangeNotice) -> Task<std::shared_ptr<GuestExchangeChannel>> {
            co_return end;
        };
        auto receiving = GuestConnectionModel::receiveKeyNotice(e->host, notice, std::nullopt, std::move(open));
        // Written only when the whole receive has returned, which includes waiting for the
        // viewer's offer. After run(receive(...)) alone it is still empty.
        e->taken = co_await std::move(receiving);
    }
    void join(Exchange& e, Source source, std::optional<std::string> text = std::nullopt, bool qr = true) {
        auto end = e.viewerEnd;
        const auto invite = e.invite;
        // The invite text is padded with blanks and a line break by default. The reader given here
        // compares it exactly with the original, so a join that succeeds also proves that the
        // model trimmed the text first.
        run(GuestConnectionModel::joinKeyInvitation(
            e.viewer, text.value_or("  " + e.invite.qr + "\n"), source, std::nullopt, qr,
            [invite](std::string_view read, bool) {
                if (read != invite.qr) throw pairing::APNSGatewayError(pairing::APNSGatewayFailure::invalidQR);
                return invite;
            },
            [end](KeyExchangeInvite) -> Task<std::shared_ptr<GuestExchangeChannel>> { co_return end; }));
    }
};

TEST_F(GuestInvitationTest, ACameraReadQRConnectsWithoutComparisonAndTheHostClosesOnTheAcknowledgement) {
    auto e = invited(KeyRegistrationMethod::qr);
    ASSERT_EQ(e->host->phase.get(), Phase::hostInvitation);
    const auto notice = noticeFor(e->invite);
    // Leaves the host suspended, waiting for an offer on its end of the channel. The join further
    // down supplies the offer and drives both sides to the end in one drain.
    run(receive(e.get(), notice));
    EXPECT_FALSE(e->host->keyInvitation.get()) << "taken by the first notice";
    bool second = true;
    // The lambda captures nothing and takes all it needs as parameters, because a coroutine copies
    // its parameters into its own frame. Captures would stay in the temporary lambda, which is
    // gone when this statement ends.
    run([](std::shared_ptr<GuestConnectionModel> host, KeyExchangeNotice n, bool* out) -> Task<void> {
        // No opener is given. The notice has to be turned down before a channel is needed, since
        // the first notice has already used up the invitation.
        auto receiving = GuestConnectionModel::receiveKeyNotice(host, n, std::nullopt, nullptr);
        *out = co_await std::move(receiving);
    }(e->host, notice, &second));
    EXPECT_FALSE(second) << "a second notice for one invitation is refused";

    join(*e, Source::directCamera);
    EXPECT_EQ(e->taken, true);
    EXPECT_EQ(e->viewer->phase.get(), Phase::connecting) << "approved at once";
    EXPECT_EQ(e->host->phase.get(), Phase::hostAnswer);
    // The traffic is three messages: the viewer's offer, the host's answer, and the viewer's
    // acknowledgement, after which the host closes its end.
    ASSERT_EQ(e->viewerEnd->sent.size(), 2u);
    EXPECT_TRUE(e->viewerEnd->sent[0].starts_with("VQO2."));
    EXPECT_EQ(e->viewerEnd->sent[1], "guest-answer-received-v1");
    ASSERT_EQ(e->hostEnd->sent.size(), 1u);
    EXPECT_TRUE(e->hostEnd->sent[0].starts_with("VQA2."));
    EXPECT_TRUE(e->hostEnd->closed);
    EXPECT_TRUE(e->viewerEnd->closed);
}

TEST_F(GuestInvitationTest, ATypedOrTransferredInvitationWaitsForBothUsersToCompare) {
    // Direct connection needs both a QR invitation and a direct camera reading. Each case drops
    // one of the two: a code invitation with the camera source, and a QR invitation that was
    // transferred.
    const std::pair<KeyRegistrationMethod, Source> cases[] = {{KeyRegistrationMethod::code, Source::directCamera},
                                                              {KeyRegistrationMethod::qr, Source::transferred}};
    for (const auto& [method, source] : cases) {
        SCOPED_TRACE(method == KeyRegistrationMethod::code ? "typed" : "pasted QR");
        auto e = invited(method);
        run(receive(e.get(), noticeFor(e->invite)));
        join(*e, source);
        ASSERT_EQ(e->host->phase.get(), Phase::hostApproval);
        // The host holds its answer back until its user approves, so the viewer is still waiting.
        // Both sides can nevertheless show the same comparison code already.
        EXPECT_EQ(e->viewer->phase.get(), Phase::viewerOffer);
        EXPECT_EQ(e->host->exchange.comparisonCode.get(), e->viewer->exchange.comparisonCode.get());
        // Approval sends the answer. The viewer acknowledges it on arrival and moves to its own
        // approval, so the acknowledgement says that the answer was received, not that the
        // viewer's user agreed.
        run(GuestConnectionModel::approve(e->host, std::nullopt));
        EXPECT_EQ(e->viewer->phase.get(), Phase::viewerApproval);
        EXPECT_EQ(e->viewerEnd->sent.back(), "guest-answer-received-v1");
        run(GuestConnectionModel::approve(e->viewer, std::nullopt));
        EXPECT_EQ(e->viewer->phase.get(), Phase::connecting);
        EXPECT_EQ(e->host->phase.get(), Phase::hostAnswer);
        EXPECT_TRUE(e->hostEnd->closed);
    }
}

TEST_F(GuestInvitationTest, TheHostEndsOnAnyReplyButTheAcknowledgement) {
    auto e = invited(KeyRegistrationMethod::code);
    run(receive(e.get(), noticeFor(e->invite)));
    join(*e, Source::transferred);
    ASSERT_EQ(e->host->phase.get(), Phase::hostApproval);
    // The viewer still sends and records its acknowledgement, but with the link cut it does not
    // reach the host. The host's next message is then the one the test puts in its inbox.
    e->viewerEnd->peer.reset();  // the viewer's acknowledgement is lost; the test replies instead
    spawn(GuestConnectionModel::approve(e->host, std::nullopt));
    MainLoop::drain();
    // Differs from the expected reply in its last digit alone, so the comparison has to cover the
    // whole text and not just a prefix.
    e->hostEnd->inbox->yield("guest-answer-received-v2");
    MainLoop::drain();
    EXPECT_EQ(e->host->phase.get(), Phase::ended);
    EXPECT_EQ(e->host->exchange.errorMessage.get(), localized("guest.connection.details.invalid"));
}

// An opening of the key-exchange channel that has not come back yet; `cancelled` tells that it was stopped.
Task<std::shared_ptr<GuestExchangeChannel>> openingThatWaits(std::shared_ptr<bool> cancelled) {
    // Nothing ever resolves this wait, so the opening can end only by being cancelled.
    auto waiting = suspendWith<void>([cancelled](Resolver<void> resolver) {
        resolver.setOnCancel([cancelled] { *cancelled = true; });
    });
    co_await std::move(waiting);
    co_return nullptr;
}

// Stopping either side while its end of the channel still opens stops the opening; the exchange ends
// quietly.
TEST_F(GuestInvitationTest, StoppingWhileTheChannelOpensStopsTheOpening) {
    auto e = invited(KeyRegistrationMethod::qr);
    auto hostOpening = std::make_shared<bool>(false);
    std::optional<bool> taken;
    // As in the first test of this fixture, everything the coroutine uses comes in as a parameter
    // and not as a capture. The result goes to a local of the test through a pointer, so the task
    // has to finish before the test returns.
    spawn([](std::shared_ptr<GuestConnectionModel> host, KeyExchangeNotice notice, std::shared_ptr<bool> cancelled,
             std::optional<bool>* out) -> Task<void> {
        GuestConnectionModel::OpenHostChannel open = [cancelled](KeyExchangeInvite, KeyExchangeNotice) {
            return openingThatWaits(cancelled);
        };
        auto receiving = GuestConnectionModel::receiveKeyNotice(host, notice, std::nullopt, std::move(open));
        *out = co_await std::move(receiving);
    }(e->host, noticeFor(e->invite), hostOpening, &taken));
    MainLoop::drain();
    // An empty optional means that the receive has not returned. The check at the end compares
    // with false, which tells a stopped opening from one still hanging.
    ASSERT_FALSE(taken) << "still opening";

    auto viewerOpening = std::make_shared<bool>(false);
    bool joined = false;
    const auto invite = e->invite;
    spawn([](std::shared_ptr<GuestConnectionModel> viewer, KeyExchangeInvite invite, std::shared_ptr<bool> cancelled,
             bool* out) -> Task<void> {
        auto joining = GuestConnectionModel::joinKeyInvitation(
            viewer, invite.qr, Source::directCamera, std::nullopt, true,
            [invite](std::string_view, bool) { return invite; },
            [cancelled](KeyExchangeInvite) { return openingThatWaits(cancelled); });
        co_await std::move(joining);
        *out = true;
    }(e->viewer, invite, viewerOpening, &joined));
    MainLoop::drain();
    // The viewer enters viewerOffer before its channel is open, so stop has to deal with an
    // opening in progress as well as with an open channel.
    ASSERT_EQ(e->viewer->phase.get(), Phase::viewerOffer);
    ASSERT_FALSE(joined) << "still opening";

    e->viewer->stop();
    e->host->stop();
    // The stops are followed by a drain so that the waiting tasks can unwind. Only then have they
    // set joined and taken.
    MainLoop::drain();
    EXPECT_TRUE(*viewerOpening);
    EXPECT_TRUE(*hostOpening);
    EXPECT_TRUE(joined);
    EXPECT_EQ(taken, false);
    for (const auto& side : {e->viewer, e->host}) {
        EXPECT_EQ(side->phase.get(), Phase::ended);
        // Stopping is the user's own wish, so the cancelled opening must not surface as an error
        // message on either side.
        EXPECT_FALSE(side->exchange.errorMessage.get());
    }
}

TEST_F(GuestInvitationTest, AnUnusableOfferOverTheChannelIsLoggedAndEndsTheHost) {
    auto e = invited(KeyRegistrationMethod::qr);
    run(receive(e.get(), noticeFor(e->invite)));
    // Put straight into the host's inbox, with no viewer taking part. Unlike a bad manual paste,
    // which can be repeated, a bad offer on the channel ends the host.
    e->hostEnd->inbox->yield("VQO2.not-an-offer");
    MainLoop::drain();
    EXPECT_EQ(e->taken, false);
    EXPECT_TRUE(logged("connection.guest.signal.failed"));
    EXPECT_EQ(e->host->phase.get(), Phase::ended);
    EXPECT_EQ(e->host->exchange.errorMessage.get(), localized("guest.connection.details.invalid"));
}

TEST_F(GuestInvitationTest, AnInviteThatCannotBeReadShowsWhyAndChangesNothing) {
    // A reader's failure together with the text and the way it was entered, and the message the
    // viewer should show for them.
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool qr;
        std::string text;
        std::string shown;
    };
    using pairing::APNSGatewayError;
    using F = pairing::APNSGatewayFailure;
    // Stored as an exception pointer so that the table can hold the failures and the reader can
    // rethrow the one for its case.
    const auto err = [](F f) { return std::make_exception_ptr(APNSGatewayError(f)); };
    // The failure alone does not fix the message. With invalidQR, a text starting with VEXAC1. or
    // VXXR1. gets the hint about pairing codes, while "hello" gets the unreadable text, worded
    // differently for QR and typed entry. An expired invite also differs by entry, while a refused
    // gateway reads the same both ways.
    const Case cases[] = {
        {"refused gateway", err(F::invalidURL), true, "VEXA-GUEST1.x", localized("invitation.gateway.refused")},
        {"refused gateway, typed", err(F::invalidURL), false, "VXXG1.x", localized("invitation.gateway.refused")},
        {"expired QR", err(F::expired), true, "VEXA-GUEST1.x", localized("guest.code.expired")},
        {"expired typed code", err(F::expired), false, "VXXG1.x", APNSGatewayError(F::expired).localizedDescription()},
        {"pairing QR", err(F::invalidQR), true, "VEXAC1.abc", localized("pairing.code.paste.hint")},
        {"pairing QR, other prefix", err(F::invalidQR), true, "VXXR1.abc", localized("pairing.code.paste.hint")},
        {"pairing code typed", err(F::invalidQR), false, "VEXAC1.abc", localized("pairing.code.paste.hint")},
        {"pairing QR typed", err(F::invalidQR), false, "VXXR1.abc", localized("pairing.code.paste.hint")},
        {"unreadable QR", err(F::invalidQR), true, "hello", localized("guest.code.unreadable")},
        {"unreadable typed", err(F::invalidQR), false, "hello", APNSGatewayError(F::invalidQR).localizedDescription()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto viewer = model(GuestExchangeMethod::qr);
        // The channel opener is null here, so the failure has to stop the join before it gets as
        // far as opening a channel.
        run(GuestConnectionModel::joinKeyInvitation(
            viewer, c.text, Source::transferred, std::nullopt, c.qr,
            [f = c.failure](std::string_view, bool) -> KeyExchangeInvite { std::rethrow_exception(f); }, nullptr));
        // The viewer remains idle instead of ended.
        EXPECT_EQ(viewer->phase.get(), Phase::idle);
        EXPECT_EQ(viewer->exchange.errorMessage.get(), c.shown);
    }
}

// The host's real invite text read by the real reader on the test clock: what the viewer is told when it
// has expired, is a pairing code pasted in its place, names a gateway this build does not use, or is no invite at all;
// white space and line breaks of any kind pasted around it are no reason.
TEST_F(GuestInvitationTest, TheReaderRefusesAnExpiredForeignOrPairingInviteWithItsText) {
    struct Case {
        const char* name;
        std::function<std::string()> text;
        std::chrono::seconds later;
        std::string shown;
    };
    // The text of a host's invitation drafted now, on the gateway given.
    const auto guestText = [this](std::string_view gatewayURL) {
        auto host = model(GuestExchangeMethod::qr);
        std::string text;
        // The host serves only to supply a genuine guest code. The text kept for the test comes
        // from the draft with the given gateway, while the host is handed an invite on the
        // fixture's own gateway. It therefore accepts the invitation even when the text names a
        // gateway the reader will refuse.
        host->prepareKeyInvitation([&](const std::string& code) {
            auto d = draft(KeyExchangeMode::guest, KeyRegistrationMethod::qr);
            d.record.guestCode = code;
            d.record.gateway = std::string(gatewayURL);
            d.recomputeContext();
            text = d.text();
            return inviteFor(code, KeyRegistrationMethod::qr);
        });
        // The text is all that is needed from here on, so the invitation is ended and does not
        // linger through the remaining cases.
        host->stop();
        return text;
    };
    const auto ours = [&] { return guestText(keyexchange::testing::sandboxGateway); };
    // The texts are functions and not strings, so each invite is drafted when its case runs.
    // Drafted with the table, the later ones would age with every step of the time made by the
    // cases before them.
    const Case cases[] = {
        {"just inside its lifetime", ours, 299s, ""},
        {"a no-break space before it, a line separator after it", [&] { return "\u00A0" + ours() + "\u2028"; }, 0s, ""},
        {"ideographic spaces and line breaks around it", [&] { return "\u3000\r\n" + ours() + "\n\u3000"; }, 0s, ""},
        {"expired", ours, 301s, localized("guest.code.expired")},
        {"a pairing code pasted",
         [this] { return draft(KeyExchangeMode::registration, KeyRegistrationMethod::code).text(); }, 0s,
         localized("pairing.code.paste.hint")},
        {"another gateway", [&] { return guestText("https://elsewhere.example.test/push"); }, 0s,
         localized("invitation.gateway.refused")},
        {"no invite", [] { return std::string("hello"); }, 0s, localized("guest.code.unreadable")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = c.text();
        // Moved after the text was made, so the invite's age at reading is exactly c.later: 299
        // seconds is still accepted and 301 is expired. This is the time the reader is given
        // through now(); the models' own clock is not moved.
        time->now += c.later;
        auto viewer = model(GuestExchangeMethod::qr);
        bool opened = false;
        run(GuestConnectionModel::joinKeyInvitation(
            viewer, text, Source::directCamera, std::nullopt, true,
            [this](std::string_view read, bool) {
                return KeyExchangeInvite::parse(read, KeyExchangeMode::guest, KeyRegistrationMethod::qr, now(), gateway);
            },
            [&opened](KeyExchangeInvite) -> Task<std::shared_ptr<GuestExchangeChannel>> {
                opened = true;
                // The channel has no peer, so the viewer's offer goes nowhere and no answer comes.
                // Reaching this point is enough to show that the invite was read.
                co_return std::make_shared<MemoryChannel>();
            }));
        // An empty text marks the cases in which the invite is good. The channel must then be
        // opened and no error shown; in the others it must stay unopened.
        if (c.shown.empty()) {
            EXPECT_TRUE(opened);
            EXPECT_FALSE(viewer->exchange.errorMessage.get().has_value()) << viewer->exchange.errorMessage.get().value_or("");
        } else {
            EXPECT_FALSE(opened);
            EXPECT_EQ(viewer->phase.get(), Phase::idle);
            EXPECT_EQ(viewer->exchange.errorMessage.get().value_or(""), c.shown);
        }
        // A viewer that got past the reader is still waiting on its channel and is ended here,
        // before the next case starts.
        viewer->stop();
    }
}

TEST_F(GuestInvitationTest, TheReceptionHandsANoticeOnlyToTheEntryWhoseInviteItAnswers) {
    auto reception = std::make_shared<MacGuestReception>(preferences);
    // No method is set in the shared environment. Each addEntry call below names its own.
    reception->modelEnvironment = environment(std::nullopt);
    const MacGuestReception::Setup setup{false, ""};
    const auto qr = reception->addEntry(GuestExchangeMethod::qr, setup);
    const auto code = reception->addEntry(GuestExchangeMethod::code, setup);
    std::optional<KeyExchangeInvite> qrInvite, codeInvite;
    // The assignment yields the optional itself, so the invite is kept for signing notices later
    // and returned to the model in one expression.
    qr.model->prepareKeyInvitation([&](const std::string& c) { return *(qrInvite = inviteFor(c, KeyRegistrationMethod::qr)); });
    code.model->prepareKeyInvitation(
        [&](const std::string& c) { return *(codeInvite = inviteFor(c, KeyRegistrationMethod::code)); });

    std::vector<bool> results;
    int opened = 0;
    // Delivers one notice with a channel of its own and counts how often that channel is asked
    // for. A result is added only when the delivery has returned, so a notice that was taken and
    // now waits for an offer shows in the count and not in the results.
    auto deliver = [&](KeyExchangeNotice notice) {
        run([](std::weak_ptr<MacGuestReception> r, KeyExchangeNotice n, std::vector<bool>* out,
               int* count) -> Task<void> {
            auto end = std::make_shared<MemoryChannel>();
            GuestConnectionModel::OpenHostChannel open =
                [end, count](KeyExchangeInvite, KeyExchangeNotice) -> Task<std::shared_ptr<GuestExchangeChannel>> {
                ++*count;
                co_return end;
            };
            auto delivering = MacGuestReception::deliverKeyNotice(r, n, std::move(open));
            const bool taken = co_await std::move(delivering);
            out->push_back(taken);
        }(reception, std::move(notice), &results, &opened));
    };
    auto registration = noticeFor(*codeInvite);
    // Changed on a notice that otherwise fits the code entry, so the mode is the one reason for
    // the refusal.
    registration.mode = KeyExchangeMode::registration;
    deliver(registration);
    // Here the mode is right, but the invite was made apart from both entries, so neither of them
    // may take the notice.
    deliver(noticeFor(inviteFor("VQI2.none", KeyRegistrationMethod::qr)));
    EXPECT_EQ(results, (std::vector<bool>{false, false}));
    // Refused notices must not cost a channel: the entry is chosen first and the opener is called
    // only for a match.
    EXPECT_EQ(opened, 0);

    deliver(noticeFor(*codeInvite));
    EXPECT_EQ(opened, 1);
    // The matching entry gives up its invitation as soon as its notice is taken, before any offer
    // has arrived.
    EXPECT_FALSE(code.model->keyInvitation.get());
    EXPECT_TRUE(qr.model->keyInvitation.get()) << "the QR entry is not touched";
}

}  // namespace
}  // namespace vexa::guest
