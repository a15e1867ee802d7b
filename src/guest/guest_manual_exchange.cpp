// The exchange whose codes the users carry between the two computers themselves, and the approval
// that both exchanges end with.
#include "base/debug_log.h"
#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "guest/guest_exchange_text.h"
#include "protocol/text_rules.h"
#include "settings/connection_routes.h"

namespace vexa::guest {

// The guest route is needed for both exchanges. The APNs route matters only when the app carries
// the codes itself, so with guest on and APNs off, routesOn(true) holds and routesOn(false) does
// not.
bool GuestConnectionModel::routesOn(bool manual) const {
    const auto& defaults = *environment_.preferences;
    return settings::isEnabled(settings::ConnectionRoute::guest, defaults) &&
           (manual || settings::isEnabled(settings::ConnectionRoute::apns, defaults));
}

// Decides whether a failed signal ends the session. A version failure that asks either side to
// update goes to finish. Any other error only sets the message and leaves the phase alone, so
// after a bad answer the viewer is still in viewerOffer and acceptManualAnswer can be called
// again.
void GuestConnectionModel::reportSignalFailure(const std::exception& error) {
    const auto text = errorText(error);
    if (const auto& t = transport.get()) t->log("connection.guest.signal.failed", errorDomainAndCode(error) + "\n" + text);
    if (const auto* version = dynamic_cast<const protocol::VEXAProtocolVersion::Failure*>(&error)) {
        using Case = protocol::VEXAProtocolVersion::Failure::Case;
        if (version->which() == Case::updateLocal || version->which() == Case::updatePeer) return finish(text);
    }
    exchange.errorMessage.set(text);
}

// Works from a weak pointer and takes a strong one only between awaits. After each await the model
// may be gone or in another session, which takeDescription checks for this method.
Task<void> GuestConnectionModel::startManualOffer(std::weak_ptr<GuestConnectionModel> weak,
                                                  std::optional<std::string> stunURL) {
    auto m = weak.lock();
    if (!m || !m->routesOn(true)) co_return;
    if (m->phase.get() != Phase::idle && m->phase.get() != Phase::ended) co_return;
    std::unique_ptr<identity::ManualViewer> viewer;
    try {
        // Built before beginSession, so a failure here reports its error without having started a
        // session or changed the phase.
        viewer = std::make_unique<identity::ManualViewer>(m->environment_.clock->now());
    } catch (const std::exception& e) {
        m->exchange.errorMessage.set(errorText(e));
        co_return;
    }
    m->beginSession(false, viewer->expiresAt(), true);
    m->exchange.manualViewer = std::move(viewer);
    m->phase.set(Phase::preparing);
    // Drops the strong reference so that the wait for the transport does not keep the model alive.
    m.reset();
    DescriptionUse use = [](GuestConnectionModel& model, const std::string& offer) {
        if (!model.exchange.manualViewer) return false;
        // The code is set before the phase, so whoever reacts to viewerOffer already finds it
        // there.
        model.exchange.outboundCode.set(model.exchange.manualViewer->makeOffer(offer, model.environment_.clock->now()));
        model.phase.set(Phase::viewerOffer);
        return true;
    };
    auto offering = takeOffer(weak, stunURL, std::move(use));
    co_await std::move(offering);
}

Task<void> GuestConnectionModel::acceptManualOffer(std::weak_ptr<GuestConnectionModel> weak, std::string text,
                                                   std::optional<std::string> stunURL) {
    auto m = weak.lock();
    if (!m || !m->routesOn(true)) co_return;
    const auto phase = m->phase.get();
    // hostInvitation is let through besides idle and ended: a host that is showing an invitation
    // may take a pasted offer instead. Every other phase is refused.
    if (phase != Phase::idle && phase != Phase::ended && phase != Phase::hostInvitation) co_return;
    std::unique_ptr<identity::ManualHost> host;
    try {
        host = std::make_unique<identity::ManualHost>(protocol::trimWhitespaceAndNewlines(text),
                                                      m->environment_.clock->now());
    } catch (const std::exception& e) {
        // A pending invitation stays as it was.
        m->exchange.errorMessage.set(errorText(e));
        co_return;
    }
    // The invitation is given up only now that the pasted offer has been read successfully.
    if (phase == Phase::hostInvitation) m->stop();
    m->beginSession(true, host->expiresAt(), true);
    // Has to be read before the move below, which leaves host empty.
    const auto offer = host->offerSDP();
    m->exchange.manualHost = std::move(host);
    m->phase.set(Phase::preparing);
    // Read after stop and beginSession, so that takeDescription compares against the session
    // opened here.
    const auto generation = m->generation_;
    const auto transport = m->transport.get();
    m.reset();
    // The viewer's candidates wait until the host's user approved.
    std::function<Task<std::string>()> describe = [transport, offer, stunURL] {
        // The true goes with releaseManualGuestCandidates in approve. The invitation path there
        // passes false and has no release step.
        return transport->createAnswer(offer, stunURL, true);
    };
    DescriptionUse use = [](GuestConnectionModel& model, const std::string& answer) {
        if (!model.exchange.manualHost) return false;
        auto& identity = *model.exchange.manualHost;
        model.exchange.outboundCode.set(identity.makeAnswer(answer, model.environment_.clock->now()));
        model.exchange.comparisonCode.set(identity.comparisonCode());
        // Comes last because approve, in this phase, returns without effect unless the comparison
        // code is set.
        model.phase.set(Phase::hostApproval);
        return true;
    };
    auto answering = takeDescription(weak, generation, std::move(describe), std::move(use));
    co_await std::move(answering);
}

// Reads the host's answer but does not hand it to the transport. The description waits in
// pendingSDP until the user has compared the codes and approve takes it.
void GuestConnectionModel::acceptManualAnswer(const std::string& text) {
    if (phase.get() != Phase::viewerOffer || !exchange.manualViewer) return;
    if (!isWithinExpiry()) return;
    std::string description;
    try {
        description =
            exchange.manualViewer->acceptAnswer(protocol::trimWhitespaceAndNewlines(text), environment_.clock->now());
    } catch (const std::exception& e) {
        // Nothing has been changed yet at this point, so unless the failure ends the session, the
        // offer code stays in place for another try.
        return reportSignalFailure(e);
    }
    exchange.pendingSDP = std::move(description);
    exchange.comparisonCode.set(exchange.manualViewer->comparisonCode());
    exchange.outboundCode.set("");
    // Removes the message that an earlier rejected answer may have left.
    exchange.errorMessage.set(std::nullopt);
    phase.set(Phase::viewerApproval);
}

// The shared wait for a local description. It returns true only if the session is still the one
// that asked and use accepted the result. An error from describe or from use ends the session
// through finish, but only while the generation still matches; a late result for an older session
// is dropped silently.
Task<bool> GuestConnectionModel::takeDescription(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                                                 std::function<Task<std::string>()> describe, DescriptionUse use) {
    std::optional<std::string> failure;
    try {
        auto describing = describe();
        const auto description = co_await std::move(describing);
        auto m = weak.lock();
        if (!m || m->generation_ != generation) co_return false;
        // No suspension lies between the generation check and this call, so use works on the
        // session that was checked.
        const bool taken = use(*m, description);
        co_return taken;
    } catch (const CancellationError&) {
        // Cancellation is no failure of the connection and must not reach finish, so it is passed
        // on ahead of the general handler.
        throw;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    auto m = weak.lock();
    if (m && m->generation_ == generation) m->finish(*failure);
    co_return false;
}

Task<bool> GuestConnectionModel::takeOffer(std::weak_ptr<GuestConnectionModel> weak, std::optional<std::string> stunURL,
                                           DescriptionUse use) {
    auto m = weak.lock();
    if (!m) co_return false;
    const auto generation = m->generation_;
    const auto transport = m->transport.get();
    // Read now, while the model is held. A preference changed during the wait is not part of this
    // offer.
    const auto preference = m->screen_->media.videoPreference.get();
    m.reset();
    std::function<Task<std::string>()> describe = [transport, stunURL, preference] {
        return transport->createOffer(stunURL, preference);
    };
    auto offering = takeDescription(weak, generation, std::move(describe), std::move(use));
    const bool taken = co_await std::move(offering);
    co_return taken;
}

// One entry for three approvals, told apart by phase and isManualGuest: the host of a manual
// exchange, the host of an invitation, and the viewer of either. In any other phase it does
// nothing. Each branch changes the phase before its first await, so a second call during the wait
// no longer matches and cannot approve twice.
Task<void> GuestConnectionModel::approve(std::weak_ptr<GuestConnectionModel> weak, std::optional<std::string> stunURL) {
    auto m = weak.lock();
    if (!m) co_return;
    const auto generation = m->generation_;
    const auto phase = m->phase.get();
    const auto transport = m->transport.get();
    std::optional<std::string> failure;
    if (m->isManualGuest.get() && phase == Phase::hostApproval) {
        if (!m->exchange.comparisonCode.get() || !m->isWithinExpiry()) co_return;
        m->phase.set(Phase::hostAnswer);
        m.reset();
        try {
            auto releasing = transport->guest().releaseManualGuestCandidates();
            co_await std::move(releasing);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        m = weak.lock();
        if (!m || m->generation_ != generation) co_return;
        if (failure) co_return m->finish(*failure);
        // Reached only once the candidates were released without error and the session is still
        // the same.
        co_return m->continueManualConnection();
    }
    if (phase == Phase::hostApproval) {
        // The invitation's host answers with its own description over the channel.
        if (!m->exchange.pendingSDP || !m->exchange.host || !m->isWithinExpiry()) co_return;
        // Takes the offer out and leaves pendingSDP empty, so it is answered once at most.
        const auto offer = *std::exchange(m->exchange.pendingSDP, std::nullopt);
        m->phase.set(Phase::preparing);
        const bool requiresComparison = m->exchange.requiresComparison.get();
        m.reset();
        std::function<Task<std::string>()> describe = [transport, offer, stunURL] {
            return transport->createAnswer(offer, stunURL, false);
        };
        DescriptionUse use = [requiresComparison](GuestConnectionModel& model, const std::string& answer) {
            model.exchange.outboundCode.set(
                model.exchange.host->makeAnswer(answer, requiresComparison, model.environment_.clock->now()));
            return true;
        };
        auto answering = takeDescription(weak, generation, std::move(describe), std::move(use));
        const bool answered = co_await std::move(answering);
        m = weak.lock();
        // A false result needs no handling here: takeDescription has already finished the session
        // if its own call failed.
        if (!answered || !m || m->generation_ != generation) co_return;
        m->phase.set(Phase::hostAnswer);
        // Keeps its own copy of the channel, since the model is released before the awaits below.
        auto channel = m->guestChannel_;
        if (!channel) co_return;
        const auto code = m->exchange.outboundCode.get();
        m.reset();
        try {
            auto sending = channel->send(code);
            co_await std::move(sending);
            auto reading = channel->nextMessage();
            const auto reply = co_await std::move(reading);
            // Any reply other than the expected acknowledgement is thrown, so it takes the same
            // path as a failed send or read.
            if (reply != kGuestAnswerReceived) throw identity::Failure(identity::FailureCase::invalidMessage);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        m = weak.lock();
        if (!m || m->generation_ != generation) co_return;
        m->closeGuestChannel();
        // If the connection came up while the acknowledgement was awaited, a failure of the
        // channel no longer matters: the channel is closed and the session goes on.
        if (failure && m->phase.get() != Phase::connected) m->finish(*failure);
        co_return;
    }
    if (phase == Phase::viewerApproval) {
        if (!m->exchange.pendingSDP || !m->isWithinExpiry()) co_return;
        const auto answer = *std::exchange(m->exchange.pendingSDP, std::nullopt);
        m->phase.set(Phase::connecting);
        m.reset();
        try {
            auto accepting = transport->acceptAnswer(answer);
            co_await std::move(accepting);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        m = weak.lock();
        // On success the method leaves the phase at connecting and the channel open; only a
        // failure is handled below.
        if (!m || m->generation_ != generation || !failure) co_return;
        m->closeGuestChannel();
        if (m->phase.get() != Phase::connected) m->finish(*failure);
    }
}

}  // namespace vexa::guest
