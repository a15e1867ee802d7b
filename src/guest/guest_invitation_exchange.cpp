// The exchange that starts from the host's invite (a QR code or a typed code): the viewer's offer, the
// host's answer and the viewer's acknowledgement travel over the key-exchange channel.
#include "base/debug_log.h"
#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "guest/guest_exchange_text.h"
#include "guest/outgoing_guests.h"
#include "pairing/errors.h"
#include "protocol/text_rules.h"

namespace vexa::guest {

using keyexchange::KeyExchangeInvite;
using keyexchange::KeyExchangeMode;
using keyexchange::KeyRegistrationMethod;
using Failure = identity::Failure;
using FailureCase = identity::FailureCase;

namespace {

// What the viewer sees when an invite cannot be read.
std::string inviteErrorText(const std::exception& error, std::string_view text, bool isQRPayload) {
    // Gateway failures get a text that depends on whether the invite was scanned or typed. Any
    // other exception falls through to its own error text.
    if (const auto* gateway = dynamic_cast<const pairing::APNSGatewayError*>(&error)) {
        using Case = pairing::APNSGatewayFailure;
        if (gateway->which() == Case::invalidURL) return localized("invitation.gateway.refused");
        if (isQRPayload && gateway->which() == Case::expired) return localized("guest.code.expired");
        // A pairing payload, QR or typed, in the guest form: the person is told where it belongs.
        const bool pairingPayload = text.starts_with("VEXAC1.") || text.starts_with("VXXR1.");
        // This test must come before the general unreadable one. A scanned "VEXAC1." text that
        // fails with invalidQR gets the paste hint; tested the other way round it would only be
        // called unreadable.
        if (gateway->which() == Case::invalidQR && pairingPayload) return localized("pairing.code.paste.hint");
        if (isQRPayload && gateway->which() == Case::invalidQR) return localized("guest.code.unreadable");
    }
    // A typed code that has expired also ends here, since the expired text above is for QR
    // payloads.
    return errorText(error);
}

}  // namespace

// Lets go of an opening still under way as well as a channel already stored. The member is emptied
// before close() runs, so calling this again finds nothing to close.
void GuestConnectionModel::closeGuestChannel() {
    openingGuestChannel_ = ScopedTask();
    if (auto channel = std::exchange(guestChannel_, nullptr)) channel->close();
}

// Waits for the channel in a task that the model holds, so closeGuestChannel can drop the opening
// while the caller still waits. The result is null when the model is gone or its generation has
// moved on, and callers must stop quietly then. Errors from the opening itself are thrown.
Task<GuestConnectionModel::OpenedChannel> GuestConnectionModel::openGuestChannel(std::weak_ptr<GuestConnectionModel> weak,
                                                                                 std::int64_t generation,
                                                                                 Task<OpenedChannel> opening) {
    // The lambda below is not mutable, so a task captured by value would be const there and could
    // not be moved out. The shared pointer gets round that.
    auto pending = std::make_shared<Task<OpenedChannel>>(std::move(opening));
    OpenedChannel channel;
    bool stopped = false;
    auto waiting = suspendWith<OpenedChannel>([weak, generation, pending](Resolver<OpenedChannel> resolver) {
        auto m = weak.lock();
        // If the session changed before the wait began, the opening is never started. The
        // cancellation error raised here is caught below and becomes a null result.
        if (!m || m->generation_ != generation) {
            resolver.fail(CancellationError());
            return;
        }
        const auto task = spawn(runGuestChannelOpening(std::move(*pending), resolver));
        // Ties the two lifetimes together: cancelling the wait cancels the opening too.
        resolver.setOnCancel([task] { task.cancel(); });
        m->openingGuestChannel_ = task;
    });
    try {
        channel = co_await waiting;
    } catch (const CancellationError&) {
        // C++ does not allow co_await inside a catch handler, so the handler sets a flag and the
        // cancellation check follows it.
        stopped = true;
    }
    // The caller's own cancellation goes on; the end of the session only means there is nothing to open.
    if (stopped) {
        co_await checkCancellation();
        co_return nullptr;
    }
    auto m = weak.lock();
    // The session may have ended while the channel was opening. Such a channel belongs to nobody
    // and is closed here, not stored in the session that came after.
    if (!channel || !m || m->generation_ != generation) {
        if (channel) channel->close();
        co_return nullptr;
    }
    // The model and the caller both hold the channel from here, so closeGuestChannel can close it
    // while the caller is still reading.
    m->guestChannel_ = channel;
    co_return std::move(channel);
}

// Carries the outcome of the opening to the waiter, errors and cancellation included. When resolve
// returns false the wait is already over, and the channel just opened is closed here.
Task<void> GuestConnectionModel::runGuestChannelOpening(Task<OpenedChannel> opening, Resolver<OpenedChannel> resolver) {
    OpenedChannel channel;
    std::exception_ptr failure;
    try {
        channel = co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        resolver.reject(failure);
        co_return;
    }
    // Nobody waits for it any more.
    if (!resolver.resolve(channel) && channel) channel->close();
}

// Does nothing unless the model is idle or ended, so an exchange under way is never replaced. A
// failure is shown in errorMessage and not thrown.
void GuestConnectionModel::startHostInvitation() {
    if (!routesOn(false)) return;
    if (phase.get() != Phase::idle && phase.get() != Phase::ended) return;
    std::unique_ptr<identity::Host> host;
    try {
        // The host is made before beginSession because its constructor can throw. On failure the
        // phase stays as it was and no session has begun.
        host = std::make_unique<identity::Host>(environment_.clock->now());
    } catch (const std::exception& e) {
        exchange.errorMessage.set(errorText(e));
        return;
    }
    beginSession(true, host->invitation().expiresAt, false);
    exchange.outboundCode.set(host->invitation().token);
    exchange.host = std::move(host);
    // The phase is set last, so whoever reacts to it finds the code and the host in place.
    phase.set(Phase::hostInvitation);
}

// Unlike startHostInvitation, this throws when it cannot start. Once the session has begun, a
// failing makeInvite or an invite that does not match also ends it, so no invitation stays open
// without its key invite.
void GuestConnectionModel::prepareKeyInvitation(const MakeInvite& makeInvite) {
    if (!routesOn(false)) throw GuestExchangeDisabled();
    if (phase.get() != Phase::idle && phase.get() != Phase::ended) throw Failure(FailureCase::wrongPhase);
    startHostInvitation();
    // startHostInvitation returns nothing, so the phase is the one sign that it worked.
    if (phase.get() != Phase::hostInvitation) throw Failure(FailureCase::invalidInvitation);
    const auto code = exchange.outboundCode.get();
    std::optional<KeyExchangeInvite> invite;
    try {
        invite = makeInvite(code);
    } catch (const std::exception& e) {
        finish(errorText(e));
        throw;
    }
    // The invite must carry the very code this host made. With another code the viewer would
    // answer an invitation the host does not hold.
    if (invite->mode != KeyExchangeMode::guest || invite->guestCode != code) {
        const Failure failure(FailureCase::invalidInvitation);
        finish(failure.localizedDescription());
        throw failure;
    }
    // applyGuestSignal reads this later: the code method makes the comparison compulsory. It is
    // read from the invite before the next line moves the invite away.
    guestKeyMethod = invite->method;
    keyInvitation.set(std::move(invite));
}

// The host's side: opens the channel, reads one message, the viewer's offer, and applies it. True
// means the offer was taken and the session has not ended. False covers a notice that does not
// fit, a session replaced meanwhile and a failure, which also ends the session unless it is
// connected.
Task<bool> GuestConnectionModel::receiveKeyNotice(std::weak_ptr<GuestConnectionModel> weak,
                                                  keyexchange::KeyExchangeNotice notice,
                                                  std::optional<std::string> stunURL, OpenHostChannel openChannel) {
    auto m = weak.lock();
    if (!m || !m->routesOn(false) || m->phase.get() != Phase::hostInvitation) co_return false;
    const auto& current = m->keyInvitation.get();
    if (!current || current->mode != KeyExchangeMode::guest ||
        !current->acceptsNotice(notice, m->environment_.clock->now()))
        co_return false;
    // A second notice for the same invite finds none.
    const auto invite = *current;
    // Emptying the property ends the use of the reference held above, which is why the invite was
    // copied first.
    m->keyInvitation.set(std::nullopt);
    const auto generation = m->generation_;
    // The strong reference is dropped before each wait, so a suspended exchange does not keep the
    // model alive. After the wait the model is locked again and its generation compared.
    m.reset();
    std::optional<std::string> failure;
    try {
        auto open = openChannel(invite, notice);
        auto opening = openGuestChannel(weak, generation, std::move(open));
        const auto channel = co_await std::move(opening);
        if (!channel) co_return false;
        auto reading = channel->nextMessage();
        const auto message = co_await std::move(reading);
        m = weak.lock();
        if (!m || m->generation_ != generation) co_return false;
        m.reset();
        auto applying = applyGuestSignal(weak, message, Source::authenticatedExchange, stunURL);
        co_await std::move(applying);
        m = weak.lock();
        if (!m || m->generation_ != generation) co_return false;
        // applyGuestSignal reports a bad offer to the model and does not throw. A phase that has
        // not moved is how the refusal shows here.
        if (m->phase.get() == Phase::hostInvitation) throw Failure(FailureCase::invalidMessage);
        co_return m->phase.get() != Phase::ended;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    m = weak.lock();
    // Only the last handler leads here, so failure holds a text. A connected session is left
    // running.
    if (m && m->generation_ == generation && m->phase.get() != Phase::connected) m->finish(*failure);
    co_return false;
}

// The viewer's side: reads the invite, makes the offer, sends it, applies the host's answer and
// acknowledges it. Until the session has begun, failures go to errorMessage; once the channel
// stage is reached they finish the session.
Task<void> GuestConnectionModel::joinKeyInvitation(std::weak_ptr<GuestConnectionModel> weak, std::string text,
                                                   Source source, std::optional<std::string> stunURL,
                                                   bool isQRPayload, ParseInvite parseInvite,
                                                   OpenViewerChannel openChannel) {
    auto m = weak.lock();
    if (!m || !m->routesOn(false)) co_return;
    if (m->phase.get() != Phase::idle && m->phase.get() != Phase::ended) co_return;
    // The generation this join expects once its own session has begun. With generation_ at 4 it
    // goes on only while it finds 5, so a session started by someone else in between stops it.
    const auto generation = m->generation_ + 1;
    const auto trimmed = protocol::trimWhitespaceAndNewlines(text);
    std::optional<KeyExchangeInvite> invite;
    try {
        invite = parseInvite(trimmed, isQRPayload);
        // An invite can be well formed and still carry no guest code; it is refused here.
        if (!invite->guestCode) throw Failure(FailureCase::invalidInvitation);
    } catch (const std::exception& e) {
        m->exchange.errorMessage.set(inviteErrorText(e, trimmed, isQRPayload));
        co_return;
    }
    m.reset();
    std::optional<std::string> readFailure;
    try {
        auto beginning = beginViewerInvitation(weak, *invite->guestCode, source, invite->method, stunURL);
        co_await std::move(beginning);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        readFailure = inviteErrorText(e, trimmed, isQRPayload);
    }
    m = weak.lock();
    if (!m) co_return;
    if (readFailure) {
        m->exchange.errorMessage.set(*readFailure);
        co_return;
    }
    // Goes on only if the session is still this one and its offer is ready, which the viewerOffer
    // phase shows.
    if (m->generation_ != generation || m->phase.get() != Phase::viewerOffer) co_return;
    m.reset();
    std::optional<std::string> failure;
    try {
        // Thrown inside the try block so that a missing opener ends the session like any other
        // channel failure.
        if (!openChannel) throw Failure(FailureCase::invalidInvitation);
        auto open = openChannel(*invite);
        auto opening = openGuestChannel(weak, generation, std::move(open));
        const auto channel = co_await std::move(opening);
        if (!channel) co_return;
        m = weak.lock();
        if (!m) co_return;
        const auto offer = m->exchange.outboundCode.get();
        m.reset();
        auto sending = channel->send(offer);
        co_await std::move(sending);
        auto reading = channel->nextMessage();
        const auto answer = co_await std::move(reading);
        m = weak.lock();
        if (!m || m->generation_ != generation) co_return;
        m.reset();
        auto applying = applyGuestSignal(weak, answer, Source::authenticatedExchange, stunURL);
        co_await std::move(applying);
        m = weak.lock();
        if (!m || m->generation_ != generation) co_return;
        const auto phase = m->phase.get();
        // The answer was taken if the phase is viewerApproval, where the person still has to
        // compare codes, or a later one, reached when approval ran at once. Any other phase means
        // it was refused.
        if (phase != Phase::viewerApproval && phase != Phase::connecting && phase != Phase::connected)
            throw Failure(FailureCase::invalidMessage);
        m.reset();
        const std::string acknowledgement(kGuestAnswerReceived);
        // Sent only after the answer has been applied, so the host is not told of an answer that
        // was refused.
        auto acknowledging = channel->send(acknowledgement);
        co_await std::move(acknowledging);
        m = weak.lock();
        if (m && m->generation_ == generation) m->closeGuestChannel();
        co_return;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    m = weak.lock();
    if (!m || m->generation_ != generation) co_return;
    m->closeGuestChannel();
    // The acknowledgement can fail after the connection is up. That closes the channel but does
    // not end the session.
    if (m->phase.get() != Phase::connected) m->finish(*failure);
}

Task<void> GuestConnectionModel::beginViewerInvitation(std::weak_ptr<GuestConnectionModel> weak, std::string code,
                                                       Source source, KeyRegistrationMethod method,
                                                       std::optional<std::string> stunURL) {
    auto m = weak.lock();
    if (!m) co_return;
    const auto now = m->environment_.clock->now();
    // A failure to read the invitation is the caller's to show.
    const auto invitation = identity::Invitation::parse(code, now);
    // Parsing and making the viewer can both throw, so they come before beginSession. A bad code
    // leaves the model's session untouched.
    auto viewer = std::make_unique<identity::Viewer>(invitation, now);
    m->beginSession(false, invitation.expiresAt, false);
    m->exchange.viewer = std::move(viewer);
    m->guestKeyMethod = method;
    // A transferred code or the code method calls for the comparison at once. A QR invite from
    // another source starts without it, and the answer may still turn it on.
    m->exchange.requiresComparison.set(source == Source::transferred || method == KeyRegistrationMethod::code);
    m->phase.set(Phase::preparing);
    m.reset();
    // Runs when the local description is ready. It returns false if the viewer is gone by then,
    // and otherwise publishes the offer before the phase that announces it.
    DescriptionUse use = [](GuestConnectionModel& model, const std::string& offer) {
        if (!model.exchange.viewer) return false;
        auto& identity = *model.exchange.viewer;
        model.exchange.outboundCode.set(
            identity.makeOffer(offer, model.exchange.requiresComparison.get(), model.environment_.clock->now()));
        model.exchange.comparisonCode.set(identity.comparisonCode());
        model.phase.set(Phase::viewerOffer);
        return true;
    };
    auto offering = takeOffer(weak, stunURL, std::move(use));
    co_await std::move(offering);
}

// The phase decides what the text is taken for: an invitation when idle or ended, an offer in
// hostInvitation, an answer in viewerOffer. In other phases it only clears the old error. Failures
// to read it are reported to the model, so callers must look at the phase afterwards.
Task<void> GuestConnectionModel::applyGuestSignal(std::weak_ptr<GuestConnectionModel> weak, std::string text,
                                                  Source source, std::optional<std::string> stunURL) {
    auto m = weak.lock();
    if (!m || !m->routesOn(false)) co_return;
    const auto code = protocol::trimWhitespaceAndNewlines(text);
    m->exchange.errorMessage.set(std::nullopt);
    const auto phase = m->phase.get();
    bool approveNow = false;
    try {
        if (phase == Phase::idle || phase == Phase::ended) {
            m.reset();
            auto beginning = beginViewerInvitation(weak, code, source, KeyRegistrationMethod::qr, stunURL);
            co_await std::move(beginning);
            co_return;
        }
        if (phase == Phase::hostInvitation && m->exchange.host) {
            const auto accepted = m->exchange.host->acceptOffer(code, m->environment_.clock->now());
            m->exchange.pendingSDP = accepted.description;
            m->exchange.comparisonCode.set(accepted.comparisonCode);
            // One reason is enough. An authenticated exchange with the qr method and no demand
            // from the viewer gives false, and the host approves without asking.
            m->exchange.requiresComparison.set(source == Source::transferred ||
                                               m->guestKeyMethod == KeyRegistrationMethod::code ||
                                               accepted.viewerRequiresComparison);
            m->exchange.outboundCode.set("");
            m->phase.set(Phase::hostApproval);
            approveNow = !m->exchange.requiresComparison.get();
        } else if (phase == Phase::viewerOffer && m->exchange.viewer) {
            auto description = m->exchange.viewer->acceptAnswer(code, m->environment_.clock->now());
            m->exchange.pendingSDP = std::move(description);
            m->exchange.outboundCode.set("");
            // The answer can add the comparison but never remove it: a demand made with the offer
            // stands.
            if (!m->exchange.requiresComparison.get())
                m->exchange.requiresComparison.set(source == Source::transferred ||
                                                   m->exchange.viewer->hostRequiresComparison());
            m->phase.set(Phase::viewerApproval);
            approveNow = !m->exchange.requiresComparison.get();
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        // The model is locked afresh because m was already released if the invitation branch
        // failed.
        if (auto model = weak.lock()) model->reportSignalFailure(e);
        co_return;
    }
    m.reset();
    if (!approveNow) co_return;
    // Approval starts outside the try block, so an error it throws goes to the caller and not to
    // reportSignalFailure.
    auto approving = approve(weak, stunURL);
    co_await std::move(approving);
}

}  // namespace vexa::guest
