// The session model's registration steps: the invite it makes, the STUN rule of its registration
// channel, the comparison of a typed-code registration between two models, the user's confirmation,
// and the cancel that returns every registration property to idle.
#include <gtest/gtest.h>

#include "keyexchange/comparison.h"
#include "keyexchange/enrollment.h"
#include "pairing/errors.h"
#include "session/testing/memory_registration_channel.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "signaling/testing/test_support.h"

namespace vexa::session::testing {
namespace {

using keyexchange::KeyExchangeInvite;
using keyexchange::KeyExchangeMode;
using keyexchange::KeyRegistrationMethod;
using keyexchange::RegistrationFingerprintCheck;
using pairing::APNSGatewayError;
using GatewayCase = APNSGatewayError::Case;

// A token that makeInvite accepts; the refusal test below uses "not hex" for the opposite.
constexpr const char* token = "00abcccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";

// Turns a bare resolver into a task. The task stays suspended until the resolver given to `start`
// is settled or the task is cancelled.
Task<void> awaitSettled(std::function<void(Resolver<void>)> start) { co_await suspendWith<void>(std::move(start)); }

template <typename T>
std::optional<GatewayCase> gatewayCase(const std::shared_ptr<Outcome<T>>& outcome) {
    // Rethrows the stored error to read its case. No error and an error of another type both give
    // nullopt, so a comparison with an expected case fails for either.
    try {
        if (outcome->error) std::rethrow_exception(outcome->error);
    } catch (const APNSGatewayError& e) {
        return e.which();
    } catch (...) {}
    return std::nullopt;
}

class RegistrationTest : public SessionTest {
protected:
    // Passing nullopt leaves the Mac without a push registration. Any other text is stored as
    // given, so a test can also set an unknown environment.
    std::shared_ptr<SessionModel> registeredMac(std::optional<std::string> environment = "sandbox") {
        auto m = makeModel(identityOn(clock));
        if (environment) m->pushExchange().setRegistration(PushRegistration{token, *environment});
        return m;
    }
    // The gateway settings must be in place before a test makes an invite, because makeInvite
    // takes its base address from them.
    RegistrationTest() { pushGateway->setSettings(signaling::testing::testSettings()); }
};

// --- the invite ---------------------------------------------------------------------------------------

TEST_F(RegistrationTest, InviteReadsBackAsTheDeviceThatMadeItAndExpiresInFiveMinutes) {
    struct Case {
        KeyExchangeMode mode;
        KeyRegistrationMethod method;
        std::optional<std::string> guestCode;
        // Expected for the QR registration alone, although every case passes true for
        // offersPushEnrollment.
        bool bilateralPush;
    };
    const Case cases[] = {
        {KeyExchangeMode::registration, KeyRegistrationMethod::qr, std::nullopt, true},
        {KeyExchangeMode::registration, KeyRegistrationMethod::code, std::nullopt, false},
        {KeyExchangeMode::guest, KeyRegistrationMethod::code, "GUEST-CODE", false},
    };
    // The clock stands 750 ms past a whole second, so the expiry check below also shows that the
    // fraction is dropped before the lifetime is added.
    clock->setDate(Date(std::chrono::milliseconds(1'800'000'000'750)));
    auto mac = registeredMac();
    for (const auto& c : cases) {
        const auto invite = mac->registrationExchange().makeInvite(c.mode, c.guestCode, c.method, true);
        // What the joining device reads from the text alone.
        const auto read = KeyExchangeInvite::parse(invite.qr, c.mode, c.method, clock->now(), pushGateway->settings());
        EXPECT_EQ(read.ownerCode, mac->identity->publicKeyText());
        EXPECT_EQ(read.id, invite.id);
        EXPECT_EQ(read.guestCode, c.guestCode);
        // 1800000000.750 is cut to 1800000000, and five minutes are added.
        EXPECT_EQ(read.expirySeconds(), 1'800'000'000 + 300);
        EXPECT_EQ(read.supportsBilateralPush, c.bilateralPush);
        // An invite offers one transport or the other: the QR registration uses push and the other
        // two use the direct channel.
        EXPECT_EQ(read.supportsDirectChannel, !c.bilateralPush);
        EXPECT_EQ(read.environment, "sandbox");
        // The sandbox environment selects the development address of the settings.
        EXPECT_EQ(read.gatewayURL, "https://sandbox.example.test/push");
        // A second invite is a new exchange.
        EXPECT_NE(mac->registrationExchange().makeInvite(c.mode, c.guestCode, c.method, true).id, invite.id);
    }
    // The same QR invite from a Mac registered for production takes the other address, so the
    // environment alone decides.
    const auto production =
        registeredMac("production")
            ->registrationExchange()
            .makeInvite(KeyExchangeMode::registration, std::nullopt, KeyRegistrationMethod::qr, true);
    EXPECT_EQ(production.gatewayURL, "https://push.example.test/push");
}

// Each case breaks one condition of makeInvite and meets those checked before it, so the expected
// error shows which check refused.
TEST_F(RegistrationTest, InviteIsRefusedWhereThisMacCannotInvite) {
    struct Case {
        const char* name;
        // A factory and not a model, so each case builds its own model when its turn comes.
        std::function<std::shared_ptr<SessionModel>()> model;
        KeyExchangeMode mode;
        std::optional<std::string> guestCode;
        GatewayCase expected;
    };
    // Has an identity and a valid push registration, which leaves the role as the only reason to
    // refuse.
    auto phone = [this] {
        auto m = makeModel(identityOn(clock), Role::phone);
        m->pushExchange().setRegistration(PushRegistration{token, "sandbox"});
        return m;
    };
    auto withoutIdentity = [this] {
        auto m = makeModel(nullptr);
        m->pushExchange().setRegistration(PushRegistration{token, "sandbox"});
        return m;
    };
    // The outgoing peer goes in through the configuration, because it has to be there when the
    // model is created.
    auto outgoing = [this] {
        auto c = configuration(identityOn(clock));
        c.outgoingPeerFingerprint = "00112233445566778899AABBCCDDEEFF";
        auto m = SessionModel::create(std::move(c));
        m->pushExchange().setRegistration(PushRegistration{token, "sandbox"});
        return m;
    };
    // The order follows the checks: first the state of the model, then the push registration and
    // its environment, and last the match of mode and guest code.
    const Case cases[] = {
        {"phone role", phone, KeyExchangeMode::registration, std::nullopt, GatewayCase::unpaired},
        {"no identity", withoutIdentity, KeyExchangeMode::registration, std::nullopt, GatewayCase::unpaired},
        {"outgoing link", outgoing, KeyExchangeMode::registration, std::nullopt, GatewayCase::unpaired},
        {"no push registration", [this] { return registeredMac(std::nullopt); }, KeyExchangeMode::registration,
         std::nullopt, GatewayCase::invalidToken},
        {"unknown environment", [this] { return registeredMac("staging"); }, KeyExchangeMode::registration,
         std::nullopt, GatewayCase::invalidToken},
        {"guest code on a registration", [this] { return registeredMac(); }, KeyExchangeMode::registration, "CODE",
         GatewayCase::invalidQR},
        {"guest exchange without a code", [this] { return registeredMac(); }, KeyExchangeMode::guest, std::nullopt,
         GatewayCase::invalidQR},
    };
    for (const auto& c : cases) {
        auto m = c.model();
        try {
            // Must throw. The line after it is reached only if an invite was made, and it then
            // names the failing case.
            m->registrationExchange().makeInvite(c.mode, c.guestCode, KeyRegistrationMethod::code, true);
            ADD_FAILURE() << c.name << ": made an invite";
        } catch (const APNSGatewayError& e) {
            EXPECT_EQ(e.which(), c.expected) << c.name;
        }
    }
    // Replaces a good registration with one whose environment is valid, so the token text is what
    // gets refused. Only the error type is checked here, not its case.
    auto badToken = registeredMac();
    badToken->pushExchange().setRegistration(PushRegistration{"not hex", "sandbox"});
    EXPECT_THROW(badToken->registrationExchange().makeInvite(KeyExchangeMode::registration, std::nullopt,
                                                             KeyRegistrationMethod::qr, true),
                 APNSGatewayError);
}

// --- the STUN address of a registration channel -------------------------------------------------------

TEST_F(RegistrationTest, RegistrationChannelTakesOnlyAUsableSTUNAddress) {
    struct Case {
        bool useSTUN;
        std::string address;
        std::optional<std::string> expected;  // none with `refused` false: no STUN address at all
        // True where SettingsError is expected; `expected` is then not reached by the comparison.
        bool refused;
    };
    // White space around an address is trimmed, including U+2028 and U+3000, but white space
    // inside it is refused, be it a space, a tab or U+00A0. An address with nothing after "stun:",
    // another scheme and empty text are refused too. The last row would be refused with STUN on
    // and passes because it is off.
    const Case cases[] = {
        {true, "  stun:turn.example.test:3478 \n", "stun:turn.example.test:3478", false},
        {true, "stun:example.test", "stun:example.test", false},
        {true, "stun:", std::nullopt, true},
        {true, "stun: example.test", std::nullopt, true},
        {true, "stun:exa\tmple.test", std::nullopt, true},
        {true, "stun:exa\u00A0mple.test", std::nullopt, true},
        {true, "\u2028stun:example.test\u3000", "stun:example.test", false},
        {true, "turn:example.test", std::nullopt, true},
        {true, "", std::nullopt, true},
        {false, "stun: not checked", std::nullopt, false},
    };
    // One model serves all cases, so each round sets both properties and does not depend on the
    // round before.
    auto m = makeModel(identityOn(clock));
    for (const auto& c : cases) {
        testing::exchangeState(*m).useSTUN.set(c.useSTUN);
        testing::exchangeState(*m).stunAddress.set(c.address);
        try {
            // If this throws, the line after it is skipped and the catch decides. If it returns,
            // the case must not be one marked as refused.
            EXPECT_EQ(RegistrationExchange::stunAddress(m), c.expected) << c.address;
            EXPECT_FALSE(c.refused) << c.address;
        } catch (const SettingsError&) {
            EXPECT_TRUE(c.refused) << c.address;
        }
    }
    // The model is released at the end of the block, so the lock fails and the result is nullopt.
    // The unusable address it held is not read and raises no error.
    std::weak_ptr<SessionModel> gone;
    {
        auto released = makeModel(identityOn(clock));
        testing::exchangeState(*released).stunAddress.set("stun:");
        gone = released;
    }
    EXPECT_EQ(RegistrationExchange::stunAddress(gone), std::nullopt);
}

// The invite is made first, since makeInvite does not read the STUN settings. The address is then
// made unusable before the channel is opened.
TEST_F(RegistrationTest, DefaultChannelRefusesAnInvalidSTUNAddressBeforeAnyConnection) {
    auto mac = registeredMac();
    const auto invite = mac->registrationExchange().makeInvite(KeyExchangeMode::registration, std::nullopt,
                                                               KeyRegistrationMethod::code, true);
    testing::exchangeState(*mac).useSTUN.set(true);
    testing::exchangeState(*mac).stunAddress.set("stun:");
    // A copy of the opener, called without a notice, as the inviting side would. openKeyExchange
    // is a coroutine, so its SettingsError shows up in the outcome of the task and not at the
    // call.
    auto open = mac->registrationExchange().opener();
    auto opened = start(open(invite, std::nullopt, mac->identity));
    ASSERT_TRUE(opened->waitFor());
    EXPECT_TRUE(opened->failedWith<SettingsError>());
}

// --- the comparison of a typed-code registration -------------------------------------------------------

struct CodeRegistration {
    std::shared_ptr<SessionModel> owner;
    std::shared_ptr<SessionModel> requester;
    KeyExchangeInvite invite;  // as the requester read it
    // Two connected ends: the owner's confirm() runs on one and the requester's on the other.
    std::shared_ptr<MemoryRegistrationChannel> ownerEnd;
    std::shared_ptr<MemoryRegistrationChannel> requesterEnd;
};

class ComparisonTest : public RegistrationTest {
protected:
    // Makes both devices and a typed-code invite, but starts nothing; each test decides which side
    // runs confirm() and when.
    CodeRegistration prepare() {
        CodeRegistration r;
        r.owner = registeredMac();
        r.requester = registeredMac();
        const auto shown = r.owner->registrationExchange().makeInvite(KeyExchangeMode::registration, std::nullopt,
                                                                      KeyRegistrationMethod::code, true);
        // The requester knows the invite from its text alone, so the test reads the text back in
        // place of sharing the owner's object.
        r.invite = KeyExchangeInvite::parse(shown.qr, KeyExchangeMode::registration, KeyRegistrationMethod::code,
                                            clock->now(), pushGateway->settings());
        std::tie(r.ownerEnd, r.requesterEnd) = MemoryRegistrationChannel::pair();
        return r;
    }
    std::shared_ptr<Outcome<bool>> confirm(const std::shared_ptr<SessionModel>& m,
                                           const std::shared_ptr<MemoryRegistrationChannel>& end,
                                           const CodeRegistration& r) {
        // Both sides pass the requester's key. confirm() compares it with its own identity to
        // learn which side it is, so this helper serves owner and requester alike.
        auto outcome =
            start(RegistrationExchange::confirm(m, end, r.invite, r.requester->identity->publicKeyText(), m->identity));
        // Lets the side run until it has shown its check and waits for its user, or has failed.
        MainLoop::drain();
        return outcome;
    }
    // The check as the requester would make it, and its signature.
    static std::string requesterSignature(const CodeRegistration& r) {
        // Uses the same invite, attempt and key as the requester's own confirm() would, so a test
        // can play the requester without running its side.
        const auto check = RegistrationFingerprintCheck::create(r.invite, r.requesterEnd->attempt(),
                                                                r.requester->identity->publicKeyText());
        return check.confirmationSignature(r.requester->identity->signing());
    }
};

// Runs both sides fully and stops between the two approvals, to show what each side has sent at
// each stage.
TEST_F(ComparisonTest, BothDevicesShowOneCodeAndSignOnlyAfterTheirUserApproves) {
    auto r = prepare();
    auto ownerSide = confirm(r.owner, r.ownerEnd, r);
    auto requesterSide = confirm(r.requester, r.requesterEnd, r);
    // References to the live properties, so they follow the check as it is approved and finally
    // withdrawn.
    const auto& ownerCheck = r.owner->registrationExchange().fingerprintCheck().get();
    const auto& requesterCheck = r.requester->registrationExchange().fingerprintCheck().get();
    ASSERT_TRUE(ownerCheck && requesterCheck);
    EXPECT_EQ(ownerCheck->comparisonCode, requesterCheck->comparisonCode);
    EXPECT_EQ(ownerCheck->comparisonCode.size(), 29u);
    // Both users see the code by now, but neither has approved, so no signature may have left
    // either device.
    EXPECT_TRUE(r.ownerEnd->sent.empty());
    EXPECT_TRUE(r.requesterEnd->sent.empty());

    // Approving on one device releases that device's signature only; the other side still waits
    // for its own user.
    r.owner->registrationExchange().confirmFingerprint(ownerCheck->id);
    MainLoop::drain();
    // One message and not two: the owner has sent its signature, but the confirmation word has to
    // wait until the requester's signature is verified.
    ASSERT_EQ(r.ownerEnd->sent.size(), 1u) << "the owner signs, and waits for the requester's signature";
    EXPECT_TRUE(r.requesterEnd->sent.empty());
    EXPECT_FALSE(ownerSide->done);

    // The second approval completes the exchange: the requester's signature lets the owner send
    // its word, and each side ends when it has read the other's word.
    r.requester->registrationExchange().confirmFingerprint(requesterCheck->id);
    ASSERT_TRUE(ownerSide->waitFor());
    ASSERT_TRUE(requesterSide->waitFor());
    EXPECT_FALSE(ownerSide->error);
    EXPECT_FALSE(requesterSide->error);
    for (const auto& end : {r.ownerEnd, r.requesterEnd}) {
        // Each side sends exactly two messages, and the order matters because the reader expects
        // the signature first and the word second.
        ASSERT_EQ(end->sent.size(), 2u);
        EXPECT_EQ(end->sent[0].size(), 86u);
        EXPECT_EQ(end->sent[1], "register.confirmation.seen");
    }
    // The check is withdrawn on success too, not only after a failure or a cancel.
    EXPECT_FALSE(r.owner->registrationExchange().fingerprintCheck().get());
    EXPECT_FALSE(r.requester->registrationExchange().fingerprintCheck().get());
}

TEST_F(ComparisonTest, APeerThatDoesNotProveItsKeyFailsTheConfirmation) {
    struct Case {
        const char* name;
        // Decides what the owner is waiting for when the failure arrives: the user's approval if
        // false, the peer's signature or word if true.
        bool approveFirst;
        std::function<std::vector<std::string>(const CodeRegistration&)> peerSays;
    };
    // The first text, "hello", has 5 characters and fails the length check before any signature is
    // verified.
    const Case cases[] = {
        {"not a signature", false, [](const CodeRegistration&) { return std::vector<std::string>{"hello"}; }},
        {"a signature of another key", false,
         [](const CodeRegistration& r) {
             // The right check signed with the wrong key, the owner's: the length fits, and it is
             // verification against the requester's key that fails.
             const auto check = RegistrationFingerprintCheck::create(r.invite, r.requesterEnd->attempt(),
                                                                     r.requester->identity->publicKeyText());
             return std::vector<std::string>{check.confirmationSignature(r.owner->identity->signing())};
         }},
        {"the owner's own signature sent back", true,
         [](const CodeRegistration& r) { return std::vector<std::string>{r.ownerEnd->sent.at(0)}; }},
        {"another word after the signature", true,
         [](const CodeRegistration& r) {
             // The signature is good, so `verified` succeeds and the owner sends its word. The
             // failure then comes through `seen`, the last wait of confirm().
             return std::vector<std::string>{requesterSignature(r), "register.accept"};
         }},
        {"another word before approval", false,
         [](const CodeRegistration& r) {
             // One added character is enough, as the word is compared exactly. The signature has
             // already passed, so it is the rejected approval that ends confirm(), before the
             // owner has signed.
             return std::vector<std::string>{requesterSignature(r), "register.confirmation.seen!"};
         }},
    };
    for (const auto& c : cases) {
        auto r = prepare();
        auto ownerSide = confirm(r.owner, r.ownerEnd, r);
        // The check must be on screen before the peer speaks; otherwise the later test that it is
        // gone would prove nothing.
        ASSERT_TRUE(r.owner->registrationExchange().fingerprintCheck().get()) << c.name;
        if (c.approveFirst) {
            r.owner->registrationExchange().confirmFingerprint(
                r.owner->registrationExchange().fingerprintCheck().get()->id);
            MainLoop::drain();
        }
        // The messages are built here, after the approval, because the case that sends the owner's
        // signature back reads it from what the owner has sent.
        for (const auto& text : c.peerSays(r)) r.ownerEnd->inject(text);
        ASSERT_TRUE(ownerSide->waitFor()) << c.name;
        // Whichever step failed, the caller sees the same error case.
        EXPECT_EQ(gatewayCase(ownerSide), GatewayCase::invalidResponse) << c.name;
        EXPECT_FALSE(r.owner->registrationExchange().fingerprintCheck().get()) << c.name;
        // A resolver left in the slot could be resolved by a later confirmation, so it must be
        // gone after each failure.
        EXPECT_FALSE(testing::registrationState(*r.owner).registrationApproval) << c.name;
        if (!c.approveFirst) {
            EXPECT_TRUE(r.ownerEnd->sent.empty()) << c.name << ": signed without approval";
        }
    }
}

TEST_F(ComparisonTest, ABadSignatureAlreadyWaitingFailsTheComparisonAtOnce) {
    auto r = prepare();
    // Read as soon as the comparison starts, before the user is asked.
    r.ownerEnd->inject(std::string(86, 'A'));
    // The injected text has the 86 characters of a signature, so it passes the length check and
    // fails in verification. Whether that happens before or after the approval is stored,
    // confirm() must end: awaitUser looks at `verified` first, and the reader rejects an approval
    // already stored.
    auto ownerSide = confirm(r.owner, r.ownerEnd, r);
    // No user approves in this test, so a failure that got lost would leave confirm() waiting; the
    // wait here is kept to a second.
    ASSERT_TRUE(ownerSide->waitFor(std::chrono::seconds(1)));
    EXPECT_EQ(gatewayCase(ownerSide), GatewayCase::invalidResponse);
    EXPECT_FALSE(testing::registrationState(*r.owner).registrationApproval);
    EXPECT_FALSE(r.owner->registrationExchange().fingerprintCheck().get());
    EXPECT_TRUE(r.ownerEnd->sent.empty());
}

TEST_F(ComparisonTest, CancelAtTheComparisonFailsItAsCancelledWithoutSigning) {
    auto r = prepare();
    auto ownerSide = confirm(r.owner, r.ownerEnd, r);
    // Shows that the side has reached the wait for its user, the point at which the cancel should
    // strike.
    ASSERT_TRUE(testing::registrationState(*r.owner).registrationApproval);
    r.owner->registrationExchange().cancel();
    ASSERT_TRUE(ownerSide->waitFor());
    // The cancel must arrive as CancellationError and not as a gateway error, so that it can be
    // told apart from a failed peer.
    EXPECT_TRUE(ownerSide->failedWith<CancellationError>());
    EXPECT_TRUE(r.ownerEnd->sent.empty());
    // confirm() leaves the check alone once the generation has changed, so after a cancel the
    // clearing has to come from cancel() itself.
    EXPECT_FALSE(r.owner->registrationExchange().fingerprintCheck().get());
}

TEST_F(ComparisonTest, ConfirmingAnOlderCheckOrTwiceChangesNothing) {
    auto r = prepare();
    auto ownerSide = confirm(r.owner, r.ownerEnd, r);
    // A copy and not a reference, because the approval replaces the value in the property and the
    // id is needed after that.
    const auto check = *r.owner->registrationExchange().fingerprintCheck().get();
    // An id that matches no shown check returns before the approval is touched: the check stays
    // unapproved and the resolver stays pending.
    r.owner->registrationExchange().confirmFingerprint(Uuid::random());
    MainLoop::drain();
    EXPECT_FALSE(r.owner->registrationExchange().fingerprintCheck().get()->approved);
    EXPECT_TRUE(testing::registrationState(*r.owner).registrationApproval);
    EXPECT_TRUE(r.ownerEnd->sent.empty());

    r.owner->registrationExchange().confirmFingerprint(check.id);
    // The id still matches, but the first call has emptied the approval slot, so this one returns
    // early and a single signature is sent.
    r.owner->registrationExchange().confirmFingerprint(check.id);
    MainLoop::drain();
    EXPECT_TRUE(r.owner->registrationExchange().fingerprintCheck().get()->approved);
    EXPECT_EQ(r.ownerEnd->sent.size(), 1u);
    // Approved, it waits for the peer's signature until the channel ends.
    r.ownerEnd->close(std::make_exception_ptr(APNSGatewayError(GatewayCase::expired)));
    ASSERT_TRUE(ownerSide->waitFor());
    // The error that closed the channel comes out of nextMessage(), goes through the `verified`
    // milestone and reaches the caller unchanged, not turned into invalidResponse.
    EXPECT_EQ(gatewayCase(ownerSide), GatewayCase::expired);
}

TEST_F(ComparisonTest, AQRInviteHasNoComparison) {
    auto r = prepare();
    const auto shown = r.owner->registrationExchange().makeInvite(KeyExchangeMode::registration, std::nullopt,
                                                                  KeyRegistrationMethod::qr, true);
    // Everything else stays as in a typed-code registration, so the method of the invite is the
    // one difference.
    r.invite = shown;
    auto ownerSide = confirm(r.owner, r.ownerEnd, r);
    // confirm() has to end without any approval: for a QR invite it fails before a check is shown.
    ASSERT_TRUE(ownerSide->waitFor());
    EXPECT_EQ(gatewayCase(ownerSide), GatewayCase::invalidQR);
    EXPECT_FALSE(r.owner->registrationExchange().fingerprintCheck().get());
}

// --- cancelling a registration ------------------------------------------------------------------------

TEST_F(RegistrationTest, CancelWithNothingUnderWayOnlyRenewsTheGeneration) {
    auto m = registeredMac();
    // A copy of the generation from before the cancel. Work begun under it can tell afterwards
    // that it is out of date.
    const auto before = m->registrationExchange().generation();
    m->registrationExchange().cancel();
    EXPECT_NE(m->registrationExchange().generation(), before);
    EXPECT_FALSE(m->registrationExchange().busy().get());
    EXPECT_FALSE(m->registrationExchange().complete().get());
    EXPECT_FALSE(m->registrationExchange().error().get());
}

// Fills each part of the registration state by hand, cancels once, and then checks that every part
// has ended and gone back to idle.
TEST_F(RegistrationTest, CancelEndsEveryPartOfARegistrationUnderWay) {
    auto m = registeredMac();
    // A reference to the live state, so the checks after the cancel read what cancel() left there.
    auto& reg = testing::registrationState(*m);
    const auto invite = m->registrationExchange().makeInvite(KeyExchangeMode::registration, std::nullopt,
                                                             KeyRegistrationMethod::qr, true);
    auto [channel, other] = MemoryRegistrationChannel::pair();
    auto stream = std::make_shared<EnrollmentReplyStream>();
    // Plays the enrolment that waits for a push: the reader is suspended on an empty stream.
    auto reply = start(EnrollmentReplyStream::next(stream));
    // Puts a real resolver into the approval slot, as confirm() does, so the test can see how the
    // cancel settles it.
    auto approval = start(awaitSettled([&reg](Resolver<void> r) { reg.registrationApproval = r; }));
    // This job and the expiry below ignore their resolvers and so do not finish by themselves;
    // only a cancel can end them.
    reg.registrationJob = spawn(awaitSettled([](Resolver<void>) {}));
    reg.registrationExpiry = spawn(awaitSettled([](Resolver<void>) {}));
    // The handles are copied so that both tasks can still be asked after cancel() has worked on
    // the state.
    const auto job = reg.registrationJob;
    const auto expiry = reg.registrationExpiry;
    reg.registrationInvite = invite;
    reg.registrationChannel = channel;
    reg.pendingPushEnrollment =
        PendingPushEnrollment{invite, Uuid::random(), *m->pushExchange().registration(), stream};
    reg.lastEnrollmentReply = EnrollmentReplyRecord{invite, {}, "PEER", {}};
    // From here on each property gets a value that differs from idle, so an empty or false value
    // afterwards shows that the cancel reset it.
    reg.joiningRegistration = true;
    reg.pushPairingQR.set(invite.qr);
    reg.registrationCode.set("code");
    reg.registrationDeadline.set(invite.expires);
    reg.registrationBusy.set(true);
    reg.registrationComplete.set(true);
    reg.registrationError.set("failed");
    // Gives the started tasks a chance to run, so that the reader and the approval are in place
    // before the cancel.
    MainLoop::drain();

    m->registrationExchange().cancel();
    ASSERT_TRUE(reply->waitFor());
    ASSERT_TRUE(approval->waitFor());
    EXPECT_FALSE(reply->error);
    // Two layers of optional: the outer one says that the task returned, the inner one that there
    // was no reply. A cancelled stream ends plainly, without an error.
    ASSERT_TRUE(reply->value);
    EXPECT_FALSE(*reply->value) << "the waiting enrolment ends without a reply";
    EXPECT_TRUE(approval->failedWith<CancellationError>());
    EXPECT_TRUE(job.isCancelled());
    EXPECT_TRUE(expiry.isCancelled());
    EXPECT_TRUE(channel->isClosed());
    // Rethrown to look at its type: whoever waits on the channel should see a cancel and not a
    // transport failure.
    try {
        std::rethrow_exception(channel->closeError());
    } catch (const CancellationError&) {
    } catch (...) {
        ADD_FAILURE() << "the channel closes as cancelled";
    }
    EXPECT_FALSE(reg.pendingPushEnrollment);
    EXPECT_FALSE(reg.lastEnrollmentReply);
    EXPECT_FALSE(reg.joiningRegistration);
    EXPECT_FALSE(reg.registrationApproval);
    EXPECT_FALSE(reg.registrationChannel);
    EXPECT_FALSE(reg.registrationInvite);
    EXPECT_FALSE(reg.pushPairingQR.get());
    EXPECT_FALSE(reg.registrationCode.get());
    EXPECT_FALSE(reg.registrationDeadline.get());
    EXPECT_FALSE(reg.registrationBusy.get());
    EXPECT_FALSE(reg.registrationComplete.get());
    EXPECT_FALSE(reg.registrationError.get());
}

// --- the enrolment reply of a push enrolment -----------------------------------------------------------

constexpr const char* requesterToken = "ff01dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd";

class EnrollmentReplyTest : public RegistrationTest {
protected:
    // Builds a whole enrolment up to the reply. The owner makes a QR invite, the requester answers
    // it, and the owner's enrolment of that answer gives the reply text that the tests deliver.
    void SetUp() override {
        RegistrationTest::SetUp();
        owner = registeredMac();
        requester = makeModel(identityOn(clock));
        // A token of its own, so the requester's registration differs from the owner's.
        requester->pushExchange().setRegistration(PushRegistration{requesterToken, "sandbox"});
        invite = owner->registrationExchange().makeInvite(KeyExchangeMode::registration, std::nullopt,
                                                          KeyRegistrationMethod::qr, true);
        stream = std::make_shared<EnrollmentReplyStream>();
        // The pending enrolment is written straight into the state and no job runs beside it, so
        // nothing but the tests and receiveEnrollmentReply changes it.
        testing::registrationState(*requester).pendingPushEnrollment =
            PendingPushEnrollment{invite, attempt, *requester->pushExchange().registration(), stream};
        // The requester's answer uses the same attempt, token and environment as the pending
        // enrolment; the reply is later checked against those.
        const std::string hello = keyexchange::APNSGateway::bilateralEnrollmentAnswer(
            *requester->identity, invite, attempt, std::string(requesterToken), "sandbox",
            signaling::APNSGateway::pushTopic(signaling::Role::mac), [] { return std::string("Requester"); });
        enrollment = keyexchange::APNSGateway::enroll(hello, *owner->identity, invite, attempt, token, "sandbox",
                                                      [] { return std::string("Owner"); });
    }
    // The reply text sealed to the requester, as the owner's push carries it.
    std::string seal(const std::string& reply) const {
        // The flag true gives the label that receiveEnrollmentReply opens with; one case below
        // seals with false to show the difference.
        return owner->identity->sealForKey(reply, requester->identity->publicKeyText(),
                                           invite.registrationPushLabel(attempt, true));
    }
    // A valid push. The refusal cases start from this and change one thing.
    signaling::Json payload(const std::string& reply) const {
        return {{"kind", "enrollment-reply"}, {"session", attempt.string()}, {"s", seal(reply)}};
    }
    // A task that ends with an error has no value and reads as false here, the same as a push that
    // was not taken.
    bool receive(signaling::Json message) {
        auto taken = start(RegistrationExchange::receiveEnrollmentReply(requester, std::move(message)));
        EXPECT_TRUE(taken->waitFor());
        return taken->value.value_or(false);
    }

    std::shared_ptr<SessionModel> owner;
    std::shared_ptr<SessionModel> requester;
    KeyExchangeInvite invite;
    // Set when the fixture is made, so the pending enrolment, the answer, the labels and the
    // payload all carry the same attempt.
    Uuid attempt = Uuid::random();
    std::shared_ptr<EnrollmentReplyStream> stream;
    keyexchange::APNSGateway::Enrollment enrollment;
};

TEST_F(EnrollmentReplyTest, OnlyThePendingEnrolmentsOwnReplyIsTaken) {
    struct Case {
        const char* name;
        std::function<signaling::Json()> message;
    };
    // Each lambda runs inside the loop and builds a new message, so a change made for one case
    // does not reach the next.
    const Case refused[] = {
        {"another attempt",
         [&] {
             auto m = payload(enrollment.replyText);
             // A well-formed id, but not the pending one, so it is the comparison of attempts that
             // refuses it.
             m["session"] = Uuid::random().string();
             return m;
         }},
        {"no session",
         [&] {
             auto m = payload(enrollment.replyText);
             m.erase("session");
             return m;
         }},
        {"another kind",
         [&] {
             auto m = payload(enrollment.replyText);
             m["kind"] = "answer";
             return m;
         }},
        {"no sealed reply",
         [&] {
             auto m = payload(enrollment.replyText);
             // The key is there but holds a number, which the text lookup treats as absent.
             m["s"] = 7;
             return m;
         }},
        {"sealed under the hello's label",
         [&] {
             auto m = payload(enrollment.replyText);
             // The reply itself is genuine and sealed to the right key; only the label differs, so
             // it does not open.
             m["s"] = owner->identity->sealForKey(enrollment.replyText, requester->identity->publicKeyText(),
                                                  invite.registrationPushLabel(attempt, false));
             return m;
         }},
        {"a reply signed by another key",
         [&] {
             // The record is left unchanged and signed again with the requester's key in place of
             // the owner's. It is sealed properly and opens, so the refusal comes from
             // acceptEnrollmentReply.
             auto [record, envelope] = signaling::APNSGateway::openEnvelope(enrollment.replyText);
             const auto forged = signaling::APNSGateway::signedEnvelope(record, signaling::SigningPurpose::registerMac,
                                                                        *requester->identity);
             return payload(signaling::APNSGateway::envelopeText(forged));
         }},
        {"not an object", [] { return signaling::Json::array(); }},
    };
    for (const auto& c : refused) {
        // A refused message must leave no trace: the enrolment is still pending and its stream
        // still open, so the genuine reply can be taken further down.
        EXPECT_FALSE(receive(c.message())) << c.name;
        EXPECT_TRUE(testing::registrationState(*requester).pendingPushEnrollment) << c.name;
        EXPECT_FALSE(stream->finished()) << c.name;
    }

    // The same genuine reply is refused while the push route is off and is taken once the route is
    // on again, so the setting alone makes the difference.
    settings::setEnabled(settings::ConnectionRoute::apns, false, *preferences);
    EXPECT_FALSE(receive(payload(enrollment.replyText))) << "the push route is off";
    EXPECT_FALSE(stream->finished());
    settings::setEnabled(settings::ConnectionRoute::apns, true, *preferences);

    // Marks the place in the log, so that only lines written by the next call count.
    const auto before = logMark();
    EXPECT_TRUE(receive(payload(enrollment.replyText)));
    EXPECT_TRUE(logged(before, "push.enrollment.reply.verified"));
    // The stream has already ended when this reads it, but the buffered reply is handed out first.
    auto reply = start(EnrollmentReplyStream::next(stream));
    ASSERT_TRUE(reply->waitFor());
    ASSERT_TRUE(reply->value && *reply->value);
    // The route must lead to the owner, whose identity signed the reply, and the name is the one
    // the owner gave when it enrolled the requester.
    EXPECT_EQ((*reply->value)->route.peerFingerprint, owner->identity->fingerprint());
    EXPECT_EQ((*reply->value)->name, "Owner");
    EXPECT_TRUE(stream->finished());
    EXPECT_TRUE(testing::registrationState(*requester).pendingPushEnrollment) << "the waiting enrolment clears it";
    // The pending enrolment is still there and the attempt still matches, so the message passes
    // every check and is refused by yield() on the ended stream.
    EXPECT_FALSE(receive(payload(enrollment.replyText))) << "a second reply finds the stream ended";
}

TEST_F(EnrollmentReplyTest, AReplyWithoutACommonVersionEndsTheWaitingEnrolment) {
    auto [record, envelope] = signaling::APNSGateway::openEnvelope(enrollment.replyText);
    // Only the version changes. The record is signed again by the owner, so the signature holds
    // and the version is left as the reason for the failure.
    record["protocolVersion"] = 9;
    const auto resigned =
        signaling::APNSGateway::signedEnvelope(record, signaling::SigningPurpose::registerMac, *owner->identity);
    // True although the enrolment failed: the push was meant for this enrolment and has ended it,
    // unlike the refused messages above.
    EXPECT_TRUE(receive(payload(signaling::APNSGateway::envelopeText(resigned))));
    auto reply = start(EnrollmentReplyStream::next(stream));
    ASSERT_TRUE(reply->waitFor());
    EXPECT_TRUE(reply->failedWith<protocol::VEXAProtocolVersion::Failure>());
}

TEST_F(EnrollmentReplyTest, WithoutAPendingEnrolmentNothingIsTaken) {
    // The fixture holds its own pointer to the stream, so the stream outlives the reset and can be
    // checked below.
    testing::registrationState(*requester).pendingPushEnrollment.reset();
    EXPECT_FALSE(receive(payload(enrollment.replyText)));
    EXPECT_FALSE(stream->finished());
}

// --- the reply stream ---------------------------------------------------------------------------------

TEST(EnrollmentReplyStreamTest, KeepsTheNewestReplyAndEndsOnce) {
    // This test uses no fixture, so it makes the current thread the main loop's thread itself
    // before starting tasks.
    MainLoop::adoptCurrentThread();
    auto route = [](const char* peer) {
        EnrolledRoute r;
        r.route.peerFingerprint = peer;
        return r;
    };
    auto stream = std::make_shared<EnrollmentReplyStream>();
    // B replaces A in the buffer, C comes after the end and is refused, and the late error is
    // ignored because the stream has already ended.
    EXPECT_TRUE(stream->yield(route("A")));
    EXPECT_TRUE(stream->yield(route("B")));
    stream->finish();
    EXPECT_FALSE(stream->yield(route("C")));
    stream->finish(std::make_exception_ptr(std::runtime_error("late")));
    // The stream ended before this first read, yet B is still delivered. The second read below
    // finds the buffer empty and gets the plain end.
    auto first = startTask(EnrollmentReplyStream::next(stream));
    ASSERT_TRUE(first->waitFor());
    ASSERT_TRUE(first->value && *first->value);
    EXPECT_EQ((*first->value)->route.peerFingerprint, "B");
    auto second = startTask(EnrollmentReplyStream::next(stream));
    ASSERT_TRUE(second->waitFor());
    EXPECT_FALSE(second->error) << "the later error does not replace the first end";
    ASSERT_TRUE(second->value);
    EXPECT_FALSE(*second->value);

    // The opposite order: the reader waits first and the end comes after. finish() must wake it,
    // and the loop in next() then finds the error and throws it.
    auto failing = std::make_shared<EnrollmentReplyStream>();
    auto waiting = startTask(EnrollmentReplyStream::next(failing));
    MainLoop::drain();
    EXPECT_FALSE(waiting->done);
    failing->finish(std::make_exception_ptr(APNSGatewayError(GatewayCase::invalidResponse)));
    ASSERT_TRUE(waiting->waitFor());
    EXPECT_TRUE(waiting->failedWith<APNSGatewayError>());
}

}  // namespace
}  // namespace vexa::session::testing
