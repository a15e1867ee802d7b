#pragma once
// Registering a new device by its code, beside the session core: the invite this Mac shows (QR text or
// typed code) and its expiry, joining another device's invite, the comparison of a typed-code
// registration and the user's confirmation, the four enrolment roles over push or the registration
// channel, and the enrolment reply a push delivers.
//
// Owned by its model (made in `SessionModel::create`), main thread only. Its coroutines are static, hold
// the model weakly and reach the exchange through it, as the model's own do. Every deferred step checks
// that its registration is still the current one (`generation`), so an abandoned registration never
// writes into its successor.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "keyexchange/channel.h"
#include "keyexchange/comparison.h"
#include "keyexchange/invite.h"
#include "keyexchange/notice.h"
#include "pairing/pairing_identity.h"
#include "session/registration_channel.h"
#include "session/session_state.h"
#include "session/session_types.h"
#include "signaling/grants.h"

namespace vexa::session {

class SessionModel;

class RegistrationExchange {
public:
    // What the exchange keeps; only its own code and the session tests reach it.
    struct State {
        Published<bool> registrationBusy{false};
        Published<bool> registrationComplete{false};
        Published<std::optional<std::string>> registrationError;
        Published<std::optional<std::string>> registrationCode;
        Published<std::optional<std::string>> pushPairingQR;
        Published<std::optional<Date>> registrationDeadline;
        Uuid registrationGeneration = Uuid::random();
        Published<std::optional<keyexchange::RegistrationFingerprintCheck>> registrationFingerprintCheck;
        std::optional<keyexchange::KeyExchangeInvite> registrationInvite;
        TaskHandle registrationJob;
        TaskHandle registrationExpiry;
        std::shared_ptr<RegistrationChannel> registrationChannel;
        std::optional<PendingPushEnrollment> pendingPushEnrollment;
        std::optional<EnrollmentReplyRecord> lastEnrollmentReply;
        // The registration under way joins another device's invite (it was started without a notice).
        bool joiningRegistration = false;
        // Resumed when the user confirms the comparison code.
        std::optional<Resolver<void>> registrationApproval;
        SendRegistrationPush sendRegistrationPush;
        // Made on first use from the model's configuration.
        OpenRegistration openRegistration;
        std::optional<keyexchange::KeyExchangeServices> keyExchange;
    };

    // None for `send`: posted through the push gateway; none for `open`: a key-exchange channel over a
    // peer connection of its own, made when first needed. Its published properties announce themselves
    // on `signal`. `exchange` is the model's, which it writes.
    RegistrationExchange(SessionModel& model, ExchangeState& exchange, SendRegistrationPush send, OpenRegistration open,
                         ChangeSignal& signal, std::vector<Subscription>& announcements);
    RegistrationExchange(const RegistrationExchange&) = delete;
    RegistrationExchange& operator=(const RegistrationExchange&) = delete;

    // --- what it shows ------------------------------------------------------------------------------------
    const Published<bool>& busy() const { return state_.registrationBusy; }
    // The last run ended with both devices paired.
    const Published<bool>& complete() const { return state_.registrationComplete; }
    const Published<std::optional<std::string>>& error() const { return state_.registrationError; }
    // The invite shown as a typed code, or as QR text.
    const Published<std::optional<std::string>>& code() const { return state_.registrationCode; }
    const Published<std::optional<std::string>>& pairingQR() const { return state_.pushPairingQR; }
    const Published<std::optional<Date>>& deadline() const { return state_.registrationDeadline; }
    // The comparison both devices show while the user confirms it.
    const Published<std::optional<keyexchange::RegistrationFingerprintCheck>>& fingerprintCheck() const {
        return state_.registrationFingerprintCheck;
    }
    [[nodiscard]] Subscription observeFingerprintCheck(
        std::function<void(const std::optional<keyexchange::RegistrationFingerprintCheck>&)> handler) {
        return state_.registrationFingerprintCheck.observe(std::move(handler));
    }
    // Renewed whenever a registration is abandoned.
    const Uuid& generation() const { return state_.registrationGeneration; }
    // The invite this Mac shows and waits on; none once a run took it.
    const std::optional<keyexchange::KeyExchangeInvite>& invite() const { return state_.registrationInvite; }
    // The run under way joins another device's invite.
    bool isJoining() const { return state_.joiningRegistration; }
    // An invite is shown or a run is busy.
    bool isUnderWay() const { return state_.registrationInvite || state_.registrationBusy.get(); }
    bool hasEnrollmentReply() const { return state_.lastEnrollmentReply.has_value(); }

    // --- senders --------------------------------------------------------------------------------------------
    // The senders of a registration; none: the defaults.
    void installHooks(SendRegistrationPush send, OpenRegistration open);
    const SendRegistrationPush& sendPush() const { return state_.sendRegistrationPush; }
    // Opens the channel of a registration through the model's opener, made on first use.
    OpenRegistration& opener();
    // What the default opener's key-exchange channels reach: posting to the model's gateway, no push
    // registration of this device's and a fresh transport until the caller changes them.
    keyexchange::KeyExchangeServices& keyExchangeServices();
    // The STUN address a registration channel uses: none without the model or with STUN off.
    // SettingsError for an address the page cannot use.
    static std::optional<std::string> stunAddress(const std::weak_ptr<SessionModel>& weak);

    // --- start, expiry, join ----------------------------------------------------------------------------------
    // The invite this Mac shows for a registration (no guest code) or a guest exchange (with one).
    // APNSGatewayError (unpaired, invalidToken, invalidQR, invalidURL).
    keyexchange::KeyExchangeInvite makeInvite(keyexchange::KeyExchangeMode mode, std::optional<std::string> guestCode,
                                              keyexchange::KeyRegistrationMethod method, bool offersPushEnrollment);
    // This Mac shows a new registration invite (QR text or typed code) and waits for the joining device.
    // Does nothing on a model that is not free or without the push route; failures are published.
    void start(keyexchange::KeyRegistrationMethod method, bool allowsPushDelivery);
    // Joins another device's registration from its scanned or typed text; true when both ended paired.
    static Task<bool> join(std::weak_ptr<SessionModel> weak, std::string code,
                           keyexchange::KeyRegistrationMethod method,
                           std::function<void(const Uuid&)> onGeneration = {});
    // One registration run, as owner (with the joining device's notice) or as the joining device.
    static Task<bool> run(std::weak_ptr<SessionModel> weak, keyexchange::KeyExchangeInvite invite,
                          std::shared_ptr<pairing::PairingIdentity> identity,
                          std::optional<keyexchange::KeyExchangeNotice> notice);
    // Abandons a registration in progress and listens again when it may.
    void cancel();
    // Cancels a registration when an invite, a busy run or a kept enrolment reply exists.
    void abandonPending();
    // Abandons a registration in progress: a new generation, no code, no deadline, not busy.
    void reset();

    // --- the comparison of a typed-code registration ---------------------------------------------------------
    // Both devices show the comparison code, sign it, check the other's signature and wait for the user.
    // `peerName`: the other side's device name as the exchange gave it, shown with the code.
    static Task<void> confirm(std::weak_ptr<SessionModel> weak, std::shared_ptr<RegistrationChannel> channel,
                              keyexchange::KeyExchangeInvite invite, std::string requesterKeyText,
                              std::shared_ptr<pairing::PairingIdentity> identity,
                              std::optional<std::string> peerName = std::nullopt);
    // The user confirmed the comparison with this id.
    void confirmFingerprint(const Uuid& check);

    // --- enrolment -------------------------------------------------------------------------------------------
    // The four enrolment roles: joining device and owner, over push and over the registration channel.
    static Task<void> enrollThroughPush(std::weak_ptr<SessionModel> weak, keyexchange::KeyExchangeInvite invite,
                                        std::shared_ptr<pairing::PairingIdentity> identity);
    static Task<void> answerPushEnrollment(std::weak_ptr<SessionModel> weak, std::string frame,
                                           keyexchange::KeyExchangeNotice notice, keyexchange::KeyExchangeInvite invite,
                                           std::shared_ptr<pairing::PairingIdentity> identity);
    static Task<void> answerChannelRegistration(std::weak_ptr<SessionModel> weak,
                                                std::shared_ptr<RegistrationChannel> channel,
                                                keyexchange::KeyExchangeInvite invite,
                                                std::shared_ptr<pairing::PairingIdentity> identity);
    static Task<void> joinChannelRegistration(std::weak_ptr<SessionModel> weak,
                                              std::shared_ptr<RegistrationChannel> channel,
                                              keyexchange::KeyExchangeInvite invite,
                                              std::shared_ptr<pairing::PairingIdentity> identity);
    // Stores the route to a newly paired peer and registers it; a failed registry write undoes the route.
    // APNSGatewayError (wrongDevice when the route is not the key's, expired), CancellationError with the
    // push route off, and the route store's and registry's errors.
    void storeEnrolledPeer(const signaling::APNSRoute& route, const std::string& peerKeyText,
                           pairing::PairingIdentity& identity, Date expires, const std::optional<std::string>& name);
    // A key-exchange notice of registration mode that came by push: the joining device's hello for this
    // Mac's invite, or a repeated hello whose reply was lost.
    static Task<void> handleEnrollmentPush(std::weak_ptr<SessionModel> weak, keyexchange::KeyExchangeNotice notice);
    // True when the payload was this model's enrolment reply and has been handled.
    static Task<bool> receiveEnrollmentReply(std::weak_ptr<SessionModel> weak, signaling::Json payload);

    // --- test-visible ------------------------------------------------------------------------------------------
    // Stand in for a run that a test drives through the enrolment roles itself.
    void showInviteForTesting(keyexchange::KeyExchangeInvite invite);
    void showPairingQRForTesting(std::string text) { state_.pushPairingQR.set(std::move(text)); }
    void showFingerprintCheckForTesting(keyexchange::RegistrationFingerprintCheck check) {
        state_.registrationFingerprintCheck.set(std::move(check));
    }
    void beginRunForTesting(bool joining);
    void setJobForTesting(TaskHandle job) { state_.registrationJob = std::move(job); }
    void holdChannelForTesting(std::shared_ptr<RegistrationChannel> channel) {
        state_.registrationChannel = std::move(channel);
    }
    void endRunForTesting(bool complete);

private:
    friend struct RegistrationExchangeAccess;  // the session tests' view of the state

    struct JobOutcome;
    struct Milestone;

    static State& stateOf(SessionModel& model);
    static OpenRegistration defaultOpener(std::weak_ptr<SessionModel> weak);
    // The run's job: chooses the enrolment role and turns its outcome into the run's result.
    static Task<void> runJob(std::weak_ptr<SessionModel> weak, keyexchange::KeyExchangeInvite invite,
                             std::shared_ptr<pairing::PairingIdentity> identity,
                             std::optional<keyexchange::KeyExchangeNotice> notice, Uuid generation,
                             std::shared_ptr<JobOutcome> outcome);
    static Task<void> runExpiry(std::weak_ptr<SessionModel> weak, std::shared_ptr<Clock> clock, Date expires,
                                keyexchange::KeyRegistrationMethod method, Uuid generation);
    // What the peer sends: its signature over the transcript, then its word that it saw ours. A failure
    // fails the approval the user has not given yet.
    static Task<void> readPeerConfirmation(std::weak_ptr<SessionModel> weak,
                                           std::shared_ptr<RegistrationChannel> channel,
                                           keyexchange::RegistrationFingerprintCheck check, std::string peerKey,
                                           Uuid generation, std::shared_ptr<Milestone> verified,
                                           std::shared_ptr<Milestone> seen);
    // Ends the registration of this invite at its deadline, unless another one replaced it meanwhile.
    void scheduleExpiry(const keyexchange::KeyExchangeInvite& invite);
    // Ends the reply stream; drops the pending push enrolment only when it is this attempt's.
    void finishPendingEnrollment(const std::shared_ptr<EnrollmentReplyStream>& reply,
                                 const std::optional<Uuid>& attempt);
    bool pushRouteIsOn() const;

    SessionModel& model_;
    ExchangeState& exchangeState_;
    State state_;
};

}  // namespace vexa::session
