// The exchange whose codes the users carry between the two computers themselves, and the approval
// that both exchanges end with.
#include "base/debug_log.h"
#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "guest/guest_exchange_text.h"
#include "settings/connection_routes.h"

namespace vexa::guest {

bool GuestConnectionModel::routesOn(bool manual) const {
    const auto& defaults = *environment_.preferences;
    return settings::isEnabled(settings::ConnectionRoute::guest, defaults) &&
           (manual || settings::isEnabled(settings::ConnectionRoute::apns, defaults));
}

void GuestConnectionModel::reportSignalFailure(const std::exception& error) {
    const auto text = errorText(error);
    if (const auto& t = transport.get()) t->log("connection.guest.signal.failed", errorDomainAndCode(error) + "\n" + text);
    if (const auto* version = dynamic_cast<const protocol::VEXAProtocolVersion::Failure*>(&error)) {
        using Case = protocol::VEXAProtocolVersion::Failure::Case;
        if (version->which() == Case::updateLocal || version->which() == Case::updatePeer) return finish(text);
    }
    exchange.errorMessage.set(text);
}

Task<void> GuestConnectionModel::startManualOffer(std::weak_ptr<GuestConnectionModel> weak,
                                                  std::optional<std::string> stunURL) {
    auto m = weak.lock();
    if (!m || m->registeredScreenID_ || !m->routesOn(true)) co_return;
    if (m->phase.get() != Phase::idle && m->phase.get() != Phase::ended) co_return;
    std::unique_ptr<identity::ManualViewer> viewer;
    try {
        viewer = std::make_unique<identity::ManualViewer>(m->environment_.clock->now());
    } catch (const std::exception& e) {
        m->exchange.errorMessage.set(errorText(e));
        co_return;
    }
    m->beginSession(false, viewer->expiresAt(), true);
    m->exchange.manualViewer = std::move(viewer);
    m->phase.set(Phase::preparing);
    const auto generation = m->generation_;
    const auto transport = m->transport.get();
    const auto preference = m->media.videoPreference.get();
    m.reset();
    std::optional<std::string> failure;
    try {
        auto offering = transport->createOffer(stunURL, preference);
        const auto offer = co_await std::move(offering);
        m = weak.lock();
        if (!m || m->generation_ != generation || !m->exchange.manualViewer) co_return;
        m->exchange.outboundCode.set(m->exchange.manualViewer->makeOffer(offer, m->environment_.clock->now()));
        m->phase.set(Phase::viewerOffer);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!failure) co_return;
    m = weak.lock();
    if (m && m->generation_ == generation) m->finish(*failure);
}

Task<void> GuestConnectionModel::acceptManualOffer(std::weak_ptr<GuestConnectionModel> weak, std::string text,
                                                   std::optional<std::string> stunURL) {
    auto m = weak.lock();
    if (!m || m->registeredScreenID_ || !m->routesOn(true)) co_return;
    const auto phase = m->phase.get();
    if (phase != Phase::idle && phase != Phase::ended && phase != Phase::hostInvitation) co_return;
    std::unique_ptr<identity::ManualHost> host;
    try {
        host = std::make_unique<identity::ManualHost>(trimmedCode(text), m->environment_.clock->now());
    } catch (const std::exception& e) {
        // A pending invitation stays as it was.
        m->exchange.errorMessage.set(errorText(e));
        co_return;
    }
    if (phase == Phase::hostInvitation) m->stop();
    m->beginSession(true, host->expiresAt(), true);
    const auto offer = host->offerSDP();
    m->exchange.manualHost = std::move(host);
    m->phase.set(Phase::preparing);
    const auto generation = m->generation_;
    const auto transport = m->transport.get();
    m.reset();
    std::optional<std::string> failure;
    try {
        // The viewer's candidates wait until the host's user approved.
        auto answering = transport->createAnswer(offer, stunURL, true);
        const auto answer = co_await std::move(answering);
        m = weak.lock();
        if (!m || m->generation_ != generation || !m->exchange.manualHost) co_return;
        auto& identity = *m->exchange.manualHost;
        m->exchange.outboundCode.set(identity.makeAnswer(answer, m->environment_.clock->now()));
        m->exchange.comparisonCode.set(identity.comparisonCode());
        m->phase.set(Phase::hostApproval);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!failure) co_return;
    m = weak.lock();
    if (m && m->generation_ == generation) m->finish(*failure);
}

void GuestConnectionModel::acceptManualAnswer(const std::string& text) {
    if (phase.get() != Phase::viewerOffer || !exchange.manualViewer) return;
    if (!isWithinExpiry()) return;
    std::string description;
    try {
        description = exchange.manualViewer->acceptAnswer(trimmedCode(text), environment_.clock->now());
    } catch (const std::exception& e) {
        return reportSignalFailure(e);
    }
    exchange.pendingSDP = std::move(description);
    exchange.comparisonCode.set(exchange.manualViewer->comparisonCode());
    exchange.outboundCode.set("");
    exchange.errorMessage.set(std::nullopt);
    phase.set(Phase::viewerApproval);
}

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
        co_return m->continueManualConnection();
    }
    if (phase == Phase::hostApproval) {
        // The invitation's host answers with its own description over the channel.
        if (!m->exchange.pendingSDP || !m->exchange.host || !m->isWithinExpiry()) co_return;
        const auto offer = *std::exchange(m->exchange.pendingSDP, std::nullopt);
        m->phase.set(Phase::preparing);
        const bool requiresComparison = m->exchange.requiresComparison.get();
        m.reset();
        std::string answer;
        try {
            auto answering = transport->createAnswer(offer, stunURL, false);
            answer = co_await std::move(answering);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        m = weak.lock();
        if (!m || m->generation_ != generation) co_return;
        if (failure) co_return m->finish(*failure);
        try {
            m->exchange.outboundCode.set(
                m->exchange.host->makeAnswer(answer, requiresComparison, m->environment_.clock->now()));
        } catch (const std::exception& e) {
            co_return m->finish(errorText(e));
        }
        m->phase.set(Phase::hostAnswer);
        auto channel = m->guestChannel_;
        if (!channel) co_return;
        const auto code = m->exchange.outboundCode.get();
        m.reset();
        try {
            auto sending = channel->send(code);
            co_await std::move(sending);
            auto reading = channel->nextMessage();
            const auto reply = co_await std::move(reading);
            if (reply != kGuestAnswerReceived) throw identity::Failure(identity::FailureCase::invalidMessage);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        m = weak.lock();
        if (!m || m->generation_ != generation) co_return;
        m->closeGuestChannel();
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
        if (!m || m->generation_ != generation || !failure) co_return;
        m->closeGuestChannel();
        if (m->phase.get() != Phase::connected) m->finish(*failure);
    }
}

}  // namespace vexa::guest
