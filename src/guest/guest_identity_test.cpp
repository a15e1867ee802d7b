/*
 * Plays host and viewer of both exchanges against each other and checks what each side ends up
 * with. Codes pass between them as text, so encoding, sealing and parsing are exercised along with
 * the identities' own state. Times are offsets from one fixed instant, and failureOf yields the
 * failure a call throws, or nullopt when it succeeds. The tampering tests for offers and answers
 * flip each decoded byte in turn, then use the intact code to show that the refusals changed
 * nothing.
 */
#include "guest/guest_identity.h"

#include <gtest/gtest.h>

#include <functional>

#include "guest/manual_guest_identity.h"
#include "guest/testing/failure_case.h"
#include "platform/crypto/crypto.h"

namespace vexa::guest::identity {
namespace {

namespace crypto = platform::crypto;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A whole second, because invitations carry whole seconds: with a fraction here, the exact
// comparisons with issuedAt and expiresAt would fail.
const Date issued(seconds(1'800'000'000));

// The name goes into the origin line, so a host text returned in place of a viewer text fails the
// comparison. Each of the six candidates gets its own port: index 3 gives 50003.
std::string sdp(const char* who) {
    std::string text = std::string("v=0\r\no=") + who + " 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    for (int i = 0; i < 6; ++i)
        text += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 192.168.1." + std::to_string(20 + i) +
                " 5000" + std::to_string(i) + " typ host\r\n";
    return text;
}

using testing::failureOf;

// Flips the lowest bit of a decoded byte and encodes again, so the text stays well formed and the
// refusal has to come from the content. The index must lie below the decoded size, which codeBytes
// gives.
std::string flipped(const std::string& code, std::string_view codePrefix, std::size_t i) {
    auto bytes = decodeSignalCode(code, codePrefix, 1 << 20);
    bytes[i] ^= 0x01;
    return encodeSignalCode(codePrefix, bytes);
}

// Counts decoded bytes, not characters, since flipped indexes the decoded form.
std::size_t codeBytes(const std::string& code, std::string_view codePrefix) {
    return decodeSignalCode(code, codePrefix, 1 << 20).size();
}

// Three groups of four from the 32 letters and digits that cannot be misread (no I, L, O or U).
void expectComparisonShape(const std::string& code) {
    // Spelled out here instead of using comparisonAlphabet, so an accidental change to that
    // constant makes the tests fail.
    constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    // Twelve letters or digits and two dashes make 14, with the dashes at indexes 4 and 9. The
    // loop stops at the first character that does not fit.
    bool shaped = code.size() == 14;
    for (std::size_t i = 0; shaped && i < code.size(); ++i)
        shaped = (i == 4 || i == 9) ? code[i] == '-' : alphabet.find(code[i]) != std::string_view::npos;
    EXPECT_TRUE(shaped) << code;
}

// The host must be declared before the viewer, whose initializer reads the host's token. The
// viewer gets its invitation by parsing that text five seconds after issue, not by copying the
// host's object.
struct InvitationExchange {
    Host host{issued};
    Viewer viewer{Invitation::parse(host.invitation().token, issued + seconds(5)), issued + seconds(5)};
};

TEST(GuestIdentity, BothSidesOfAnInvitationAgreeOnTheCodeAndTheKeys) {
    InvitationExchange e;
    // Five characters are the prefix; the 149 bytes are 1192 bits, which at six bits a character
    // round up to 199 more.
    EXPECT_EQ(e.host.invitation().token.size(), 204u);
    // The lifetime counts from the issue time, not from the moment the viewer parsed the token.
    EXPECT_EQ(e.host.invitation().expiresAt, issued + seconds(300));
    EXPECT_EQ(e.viewer.invitation().digest, e.host.invitation().digest);
    EXPECT_EQ(e.viewer.invitation().id, e.host.invitation().id);

    const auto offer = e.viewer.makeOffer(sdp("viewer"), false, issued + seconds(10));
    // An assertion and not an expectation, because the optional is dereferenced below.
    ASSERT_TRUE(e.viewer.comparisonCode());
    const auto accepted = e.host.acceptOffer(offer, issued + seconds(11));
    // Equality with the plain text also shows that the versions line makeOffer inserted has been
    // taken out again.
    EXPECT_EQ(accepted.description, sdp("viewer"));
    EXPECT_EQ(accepted.comparisonCode, *e.viewer.comparisonCode());
    EXPECT_FALSE(accepted.viewerRequiresComparison);
    expectComparisonShape(accepted.comparisonCode);
    EXPECT_EQ(e.host.phase(), Host::Phase::offered);

    // The host asks for a comparison while the viewer did not, so a flag that was ignored or taken
    // from the wrong side would show up.
    const auto answer = e.host.makeAnswer(sdp("host"), true, issued + seconds(12));
    EXPECT_EQ(e.host.phase(), Host::Phase::finished);
    EXPECT_EQ(e.viewer.acceptAnswer(answer, issued + seconds(13)), sdp("host"));
    EXPECT_TRUE(e.viewer.hostRequiresComparison());
    EXPECT_EQ(e.viewer.phase(), Viewer::Phase::finished);

    ASSERT_TRUE(e.host.signalingKeys() && e.viewer.signalingKeys());
    // The sides mirror each other: what one calls local the other calls peer. If both used the
    // same order, these two checks would fail.
    EXPECT_EQ(e.host.signalingKeys()->local, e.viewer.signalingKeys()->peer);
    EXPECT_EQ(e.host.signalingKeys()->peer, e.viewer.signalingKeys()->local);
    EXPECT_EQ(e.host.signalingKeys()->local.fingerprint.size(), 32u);
}

// The window starts 30 seconds before the issue time, inclusive, to allow for a viewer's clock
// that runs behind, and ends at 300 seconds, exclusive: 299.9 seconds still passes and 300 does
// not.
TEST(GuestIdentity, AnInvitationIsReadWithinItsWindowOnly) {
    const Host host(issued);
    struct Case {
        milliseconds after;
        std::optional<FailureCase> failure;
    };
    for (const auto& c : std::vector<Case>{{milliseconds(-30'000), std::nullopt},
                                           {milliseconds(-31'000), FailureCase::expired},
                                           {milliseconds(299'900), std::nullopt},
                                           {milliseconds(300'000), FailureCase::expired}})
        EXPECT_EQ(failureOf([&] { Invitation::parse(host.invitation().token, issued + c.after); }), c.failure)
            << c.after.count();
    // A host issued at a fraction of a second counts from the whole second below it.
    const Host late(issued + milliseconds(900));
    EXPECT_EQ(late.invitation().issuedAt, issued);
}

TEST(GuestIdentity, AnyChangeToAnInvitationMakesItUnreadable) {
    const Host host(issued);
    const auto& token = host.invitation().token;
    // The range takes in the timestamp at bytes 16 to 20. Those flips also give invalidInvitation,
    // not expired, because parse checks the signature before it reads the time.
    for (std::size_t i = 0; i < invitationBytes; ++i)
        EXPECT_EQ(failureOf([&] { Invitation::parse(flipped(token, prefix::invitation, i), issued); }),
                  FailureCase::invalidInvitation)
            << "byte " << i;
    auto bytes = decodeSignalCode(token, prefix::invitation, invitationBytes);
    // One byte less and one byte more than the required 149, to cover both sides of the length
    // check.
    const Bytes shorter(bytes.begin(), bytes.end() - 1);
    auto longer = bytes;
    longer.push_back(0);
    // Signed over another label by the same key is no invitation either.
    const auto keys = LocalKeys::generate();
    // The id and timestamp come from the valid invitation and the new keys sign the body
    // themselves, so length, time and key block are all in order and the label is the only reason
    // left to refuse.
    Bytes body(bytes.begin(), bytes.begin() + 21);
    const auto block = keys.publicKeys().block();
    body.insert(body.end(), block.begin(), block.end());
    auto relabelled = body;
    auto message = bytesOf("VEXA/guest/v2/offer");
    message.insert(message.end(), body.begin(), body.end());
    const auto signature = keys.signing.sign(message);
    relabelled.insert(relabelled.end(), signature.begin(), signature.end());
    for (const auto& other : {shorter, longer, relabelled})
        EXPECT_EQ(failureOf([&] { Invitation::parse(encodeSignalCode(prefix::invitation, other), issued); }),
                  FailureCase::invalidInvitation)
            << other.size();
    // Dropping the five prefix characters and putting the offer's prefix in front leaves the
    // payload intact, so this tests the prefix alone.
    EXPECT_EQ(failureOf([&] { Invitation::parse("VQO2." + token.substr(5), issued); }), FailureCase::invalidInvitation);
}

TEST(GuestIdentity, AnyChangeToAnOfferOrAnAnswerIsAnInvalidMessage) {
    InvitationExchange e;
    const auto offer = e.viewer.makeOffer(sdp("viewer"), true, issued + seconds(10));
    const auto size = codeBytes(offer, prefix::offer);
    // Flips in the leading key block change the keys that go into the context, and later ones
    // change the sealed bytes themselves; both must end in the same failure.
    for (std::size_t i = 0; i < size; ++i)
        EXPECT_EQ(failureOf([&] { e.host.acceptOffer(flipped(offer, prefix::offer, i), issued + seconds(11)); }),
                  FailureCase::invalidMessage)
            << "offer byte " << i;
    EXPECT_EQ(e.host.phase(), Host::Phase::waiting) << "refused offers leave the host waiting";
    // The same host still accepts the untouched offer, which works only if the refused ones left
    // its keys and phase alone.
    EXPECT_EQ(e.host.acceptOffer(offer, issued + seconds(11)).comparisonCode, *e.viewer.comparisonCode());

    const auto answer = e.host.makeAnswer(sdp("host"), false, issued + seconds(12));
    const auto answerSize = codeBytes(answer, prefix::answer);
    for (std::size_t i = 0; i < answerSize; ++i)
        EXPECT_EQ(failureOf([&] { e.viewer.acceptAnswer(flipped(answer, prefix::answer, i), issued + seconds(13)); }),
                  FailureCase::invalidMessage)
            << "answer byte " << i;
    // The viewer likewise keeps its keys through the refused answers and can still open the real
    // one.
    EXPECT_EQ(e.viewer.acceptAnswer(answer, issued + seconds(13)), sdp("host"));
}

// Both invitations carry the same issue time but differ in id and keys, and hence in digest. The
// offer is sealed to the other host's key, so this one cannot open it.
TEST(GuestIdentity, AnOfferMadeForAnotherInvitationIsRefused) {
    InvitationExchange mine;
    InvitationExchange other;
    const auto offer = other.viewer.makeOffer(sdp("viewer"), false, issued + seconds(10));
    EXPECT_EQ(failureOf([&] { mine.host.acceptOffer(offer, issued + seconds(10)); }), FailureCase::invalidMessage);
}

TEST(GuestIdentity, AnOfferWithoutItsVersionLineNegotiatesVersionOne) {
    InvitationExchange e;
    // Stands in for a viewer that does not announce versions: the offer is put together by hand as
    // makeOffer does it, without the step that inserts the versions line.
    const auto keys = LocalKeys::generate();
    const auto& invitation = e.viewer.invitation();
    Bytes code = keys.publicKeys().block();
    const auto sealed = sealDescription(keys, invitation.peer.agreement,
                                        offerContext(invitation.digest, keys.publicKeys(), invitation.peer),
                                        packDescription(sdp("viewer"), false));
    code.insert(code.end(), sealed.begin(), sealed.end());
    const auto accepted = e.host.acceptOffer(encodeSignalCode(prefix::offer, code), issued + seconds(10));
    EXPECT_EQ(accepted.description, sdp("viewer"));
    const auto answer = e.host.makeAnswer(sdp("host"), false, issued + seconds(10));
    // The answer is opened by hand because e.viewer made no offer and holds other keys. The
    // context needs the digest of the raw offer bytes, not of the encoded text. The decoded answer
    // is a temporary that lives until this statement ends, so its pointer must not be kept.
    const auto opened = openSealedDescription(
        decodeSignalCode(answer, prefix::answer, answerByteLimit).data(), codeBytes(answer, prefix::answer),
        invitation.peer, keys,
        answerContext(invitation.digest, crypto::sha256(code), invitation.peer, keys.publicKeys()));
    EXPECT_NE(opened.description.find("a=x-vexa-protocol-version:1\r\n"), std::string::npos);
}

TEST(GuestIdentity, StepsOutOfOrderAreTheWrongPhase) {
    // Lies inside the window, so a step taken at this time can fail only for its phase.
    const auto at = issued + seconds(10);
    struct Case {
        const char* name;
        // Runs outside failureOf, so a failure during preparation breaks the test instead of
        // passing for the expected one.
        std::function<void(InvitationExchange&)> before;
        std::function<void(InvitationExchange&)> step;
        FailureCase failure;
    };
    const auto offer = [&](InvitationExchange& e) { return e.viewer.makeOffer(sdp("viewer"), false, at); };
    // The answer text "VQA2.AAAA" is never decoded, since the phase is checked first. In the last
    // case both checks would refuse, as the viewer has already offered and 300 seconds is past the
    // window; expired wins because checkExpiry runs before the phase test.
    const std::vector<Case> cases = {
        {"a second offer", [&](auto& e) { offer(e); }, [&](auto& e) { offer(e); }, FailureCase::wrongPhase},
        {"an answer before an offer", [](auto&) {}, [&](auto& e) { e.host.makeAnswer(sdp("host"), false, at); },
         FailureCase::wrongPhase},
        {"a second offer at the host", [&](auto& e) { e.host.acceptOffer(offer(e), at); },
         [&](auto& e) { e.host.acceptOffer(offer(e), at); }, FailureCase::wrongPhase},
        {"reading an answer before offering", [](auto&) {},
         [&](auto& e) { e.viewer.acceptAnswer("VQA2.AAAA", at); }, FailureCase::wrongPhase},
        {"a second answer", [&](auto& e) { e.host.acceptOffer(offer(e), at); },
         [&](auto& e) {
             // The first acceptance is meant to succeed and finish the viewer; the repeated call
             // with the same answer is the one that throws.
             const auto answer = e.host.makeAnswer(sdp("host"), false, at);
             e.viewer.acceptAnswer(answer, at);
             e.viewer.acceptAnswer(answer, at);
         },
         FailureCase::wrongPhase},
        {"the window comes before the phase", [&](auto& e) { offer(e); },
         [&](auto& e) { e.viewer.makeOffer(sdp("viewer"), false, issued + seconds(300)); }, FailureCase::expired},
    };
    for (const auto& c : cases) {
        // A fresh exchange for each case, because a step leaves its phase behind.
        InvitationExchange e;
        c.before(e);
        EXPECT_EQ(failureOf([&] { c.step(e); }), c.failure) << c.name;
    }
}

TEST(GuestIdentity, ThePassedWindowEndsTheExchange) {
    InvitationExchange e;
    // Accepting the offer already gives the host signaling keys, so their absence further down
    // shows that expiry removed them.
    e.host.acceptOffer(e.viewer.makeOffer(sdp("viewer"), false, issued + seconds(10)), issued + seconds(10));
    ASSERT_TRUE(e.host.signalingKeys());
    EXPECT_EQ(failureOf([&] { e.host.makeAnswer(sdp("host"), false, issued + seconds(300)); }), FailureCase::expired);
    EXPECT_EQ(e.host.phase(), Host::Phase::finished);
    EXPECT_FALSE(e.host.signalingKeys());
    // A clock more than 30 seconds before the issue time ends the exchange just as a late one
    // does.
    EXPECT_EQ(failureOf([&] { e.viewer.checkExpiry(issued - seconds(31)); }), FailureCase::expired);
    EXPECT_EQ(e.viewer.phase(), Viewer::Phase::finished);
    // The viewer had a code since makeOffer, so this shows finish clearing it.
    EXPECT_FALSE(e.viewer.comparisonCode());
    // The invitation stays readable after the exchange has ended, but a new viewer cannot be built
    // from it once its window is over.
    EXPECT_EQ(failureOf([&] { Viewer(e.viewer.invitation(), issued + seconds(300)); }), FailureCase::expired);
}

TEST(GuestIdentity, ComparisonCodesSpellSixtyBitsInTheAlphabet) {
    const auto a = LocalKeys::generate();
    const auto b = LocalKeys::generate();
    for (int i = 0; i < 64; ++i) {
        // A different salt each round varies the derived bits while the keys stay the same, so 64
        // codes are checked for shape and for agreement between the two sides.
        const Bytes salt(32, std::uint8_t(i));
        const auto code = deriveComparisonCode(a, b.publicKeys(), salt, bytesOf("info"));
        expectComparisonShape(code);
        EXPECT_EQ(code, deriveComparisonCode(b, a.publicKeys(), salt, bytesOf("info")));
    }
    // Keys and salt are equal here, so only the info text can make the codes differ.
    EXPECT_NE(deriveComparisonCode(a, b.publicKeys(), {}, bytesOf("info")),
              deriveComparisonCode(a, b.publicKeys(), {}, bytesOf("other info")));
}

// --- manual exchange

struct ManualExchange {
    // Declared before offer, whose initializer calls makeOffer on it.
    ManualViewer viewer{issued};
    std::string offer = viewer.makeOffer(sdp("viewer"), issued + seconds(1));
};

TEST(ManualGuestIdentity, BothSidesAgreeOnTheCodeAndTheKeys) {
    ManualExchange e;
    // Counted from the viewer's construction, not from the offer a second later. The host reads
    // the same end out of the offer, although it joined at two seconds.
    EXPECT_EQ(e.viewer.expiresAt(), issued + seconds(300));
    ManualHost host(e.offer, issued + seconds(2));
    EXPECT_EQ(host.offerSDP(), sdp("viewer"));
    EXPECT_EQ(host.expiresAt(), issued + seconds(300));
    EXPECT_EQ(host.offerDigest(), *e.viewer.offerDigest());
    // The host has no code until it makes its answer, unlike the invitation exchange, where
    // acceptOffer returns one.
    EXPECT_FALSE(host.comparisonCode());
    const auto answer = host.makeAnswer(sdp("host"), issued + seconds(3));
    EXPECT_FALSE(host.holdsKeys());
    EXPECT_FALSE(e.viewer.comparisonCode()) << "the viewer learns its code from the answer";
    EXPECT_EQ(e.viewer.acceptAnswer(answer, issued + seconds(4)), sdp("host"));
    EXPECT_FALSE(e.viewer.holdsKeys());
    ASSERT_TRUE(host.comparisonCode() && e.viewer.comparisonCode());
    EXPECT_EQ(*host.comparisonCode(), *e.viewer.comparisonCode());
    expectComparisonShape(*host.comparisonCode());
    EXPECT_EQ(host.signalingKeys()->local, e.viewer.signalingKeys()->peer);
    EXPECT_EQ(host.signalingKeys()->peer, e.viewer.signalingKeys()->local);
    // Both repeated steps fall well inside the window, so the failure comes from the finished
    // phase and not from the time.
    EXPECT_EQ(failureOf([&] { e.viewer.acceptAnswer(answer, issued + seconds(5)); }), FailureCase::wrongPhase);
    EXPECT_EQ(failureOf([&] { host.makeAnswer(sdp("host"), issued + seconds(5)); }), FailureCase::wrongPhase);
}

TEST(ManualGuestIdentity, OffersAreReadWithinTheirWindow) {
    struct Case {
        seconds viewerAhead;  // the viewer's clock against the host's
        std::optional<FailureCase> failure;
    };
    // The host reads at the issue time, so a viewer 30 seconds ahead makes an offer stamped 30
    // seconds in the future, which is still accepted. At -299 the offer is 299 seconds old and
    // valid; at -300 its window has just closed.
    for (const auto& c : std::vector<Case>{{seconds(30), std::nullopt},
                                           {seconds(31), FailureCase::expired},
                                           {seconds(-299), std::nullopt},
                                           {seconds(-300), FailureCase::expired}}) {
        // The viewer is created and makes its offer by its own clock, so its own window check
        // passes and only the host's reading can fail.
        ManualViewer viewer(issued + c.viewerAhead);
        const auto offer = viewer.makeOffer(sdp("viewer"), issued + c.viewerAhead);
        EXPECT_EQ(failureOf([&] { ManualHost(offer, issued); }), c.failure) << c.viewerAhead.count();
    }
    // A time before the epoch is refused as soon as the viewer is constructed.
    EXPECT_EQ(failureOf([] { ManualViewer(Date(seconds(-1))); }), FailureCase::invalidInvitation);
}

TEST(ManualGuestIdentity, AnyChangeToAManualCodeIsAnInvalidMessage) {
    ManualExchange e;
    const auto size = codeBytes(e.offer, prefix::manualOffer);
    // The timestamp leads the code, and a flip there gives invalidMessage, not expired, because
    // the signature covers it.
    for (std::size_t i = 0; i < size; ++i)
        EXPECT_EQ(failureOf([&] { ManualHost(flipped(e.offer, prefix::manualOffer, i), issued); }),
                  FailureCase::invalidMessage)
            << "offer byte " << i;
    ManualHost host(e.offer, issued);
    const auto answer = host.makeAnswer(sdp("host"), issued);
    const auto answerSize = codeBytes(answer, prefix::manualAnswer);
    for (std::size_t i = 0; i < answerSize; ++i)
        EXPECT_EQ(failureOf([&] { e.viewer.acceptAnswer(flipped(answer, prefix::manualAnswer, i), issued); }),
                  FailureCase::invalidMessage)
            << "answer byte " << i;
    // The viewer still opens the intact answer after refusing a changed copy for each of its
    // bytes.
    EXPECT_EQ(e.viewer.acceptAnswer(answer, issued), sdp("host"));
}

TEST(ManualGuestIdentity, AnOfferWithoutTheComparisonFlagIsRefused) {
    const auto keys = LocalKeys::generate();
    const auto timestamp = timestampBytes(issued);
    Bytes code(timestamp.begin(), timestamp.end());
    const auto block = keys.publicKeys().block();
    code.insert(code.end(), block.begin(), block.end());
    // The false flag is the one departure from a proper manual offer. Timestamp, keys and
    // signature are valid, so the refusal must come from the flag.
    const auto packed = packDescription(sdp("viewer"), false);
    code.insert(code.end(), packed.begin(), packed.end());
    // The label is signed but not sent: it goes in front of the message, while the code gets only
    // the signature at its end.
    auto message = bytesOf(label::manualOffer);
    message.insert(message.end(), code.begin(), code.end());
    const auto signature = keys.signing.sign(message);
    code.insert(code.end(), signature.begin(), signature.end());
    EXPECT_EQ(failureOf([&] { ManualHost(encodeSignalCode(prefix::manualOffer, code), issued); }),
              FailureCase::invalidMessage);
}

// The answer is genuine and in time, but it is bound to the other viewer's offer and keys.
TEST(ManualGuestIdentity, AnAnswerForAnotherOfferIsRefused) {
    ManualExchange mine;
    ManualExchange other;
    ManualHost host(other.offer, issued);
    const auto answer = host.makeAnswer(sdp("host"), issued);
    EXPECT_EQ(failureOf([&] { mine.viewer.acceptAnswer(answer, issued); }), FailureCase::invalidMessage);
    EXPECT_TRUE(mine.viewer.holdsKeys()) << "a refused answer changes nothing";
}

TEST(ManualGuestIdentity, StepsOutsideTheWindowOrOutOfOrderFail) {
    {
        ManualExchange e;
        EXPECT_EQ(failureOf([&] { e.viewer.makeOffer(sdp("viewer"), issued + seconds(2)); }), FailureCase::wrongPhase);
        // The digest still belongs to the first offer, so the refused second call did not replace
        // it.
        EXPECT_EQ(*e.viewer.offerDigest(), crypto::sha256(decodeSignalCode(e.offer, prefix::manualOffer, 1 << 20)));
    }
    {
        ManualExchange e;
        // The offer is read in its last valid second, so the window closes between reading and
        // answering.
        ManualHost host(e.offer, issued + seconds(299));
        EXPECT_EQ(failureOf([&] { host.makeAnswer(sdp("host"), issued + seconds(300)); }), FailureCase::expired);
        EXPECT_FALSE(host.holdsKeys());
        EXPECT_FALSE(host.comparisonCode());
        EXPECT_FALSE(host.signalingKeys());
        // The window is checked before the phase, so a finished host still reports expired while
        // the time is outside it.
        EXPECT_EQ(failureOf([&] { host.makeAnswer(sdp("host"), issued + seconds(301)); }), FailureCase::expired);
        // With the time back inside the window the phase shows through: an exchange ended by
        // expiry does not start again.
        EXPECT_EQ(failureOf([&] { host.makeAnswer(sdp("host"), issued + seconds(10)); }), FailureCase::wrongPhase);
    }
    {
        ManualExchange e;
        ManualHost host(e.offer, issued);
        const auto answer = host.makeAnswer(sdp("host"), issued);
        EXPECT_EQ(failureOf([&] { e.viewer.acceptAnswer(answer, issued + seconds(300)); }), FailureCase::expired);
        EXPECT_FALSE(e.viewer.holdsKeys());
        // Expiry drops the viewer's offer digest together with its keys.
        EXPECT_FALSE(e.viewer.offerDigest());
        EXPECT_EQ(failureOf([&] { e.viewer.acceptAnswer(answer, issued); }), FailureCase::wrongPhase);
    }
    {
        ManualViewer viewer(issued);
        // Discarding before the first offer uses the viewer up, even though its window is still
        // open.
        viewer.discard();
        EXPECT_EQ(failureOf([&] { viewer.makeOffer(sdp("viewer"), issued); }), FailureCase::wrongPhase);
    }
}

}  // namespace
}  // namespace vexa::guest::identity
