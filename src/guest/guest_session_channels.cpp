/*
 * Wraps the device model's key-exchange services in callbacks for the guest connection model. The
 * callbacks hold the device weakly and lock it only when called, so keeping them does not keep the
 * device alive. Making and reading an invite finish within the call, while opening a channel
 * returns a task that drops its strong reference before it waits. A missing device is reported by
 * purpose: unpaired, invalidURL or cancellation.
 */
#include "guest/guest_session_channels.h"

#include "guest/guest_key_exchange_channel.h"
#include "pairing/errors.h"
#include "session/own_device.h"
#include "session/registration_exchange.h"

namespace vexa::guest {

using keyexchange::KeyExchangeInvite;
using keyexchange::KeyExchangeMode;
using keyexchange::KeyRegistrationMethod;

namespace {

std::shared_ptr<session::OwnDevice> lockOrUnpaired(const std::weak_ptr<session::OwnDevice>& weak) {
    auto m = weak.lock();
    // Checked once, at the moment of the call: acceptChannel passes the identity on without
    // testing it again.
    if (!m || !m->sessionIdentity() || !m->gateway())
        throw pairing::APNSGatewayError(pairing::APNSGatewayFailure::unpaired);
    return m;
}

Task<std::shared_ptr<GuestExchangeChannel>> acceptChannel(std::weak_ptr<session::OwnDevice> weak,
                                                          std::optional<std::string> stunURL, KeyExchangeInvite invite,
                                                          keyexchange::KeyExchangeNotice notice) {
    auto m = lockOrUnpaired(weak);
    auto identity = m->sessionIdentity();
    auto services = m->registrationExchange().keyExchangeServices();
    // Only the identity and the services are held past this point. Keeping the device across the
    // wait would extend its life for as long as the channel takes to open.
    m.reset();
    auto accepting = keyexchange::KeyExchangeChannel::accept(std::move(invite), std::move(notice), std::move(identity),
                                                             stunURL, nullptr, std::move(services));
    auto channel = co_await std::move(accepting);
    co_return std::make_shared<KeyExchangeGuestChannel>(std::move(channel));
}

Task<std::shared_ptr<GuestExchangeChannel>> startChannel(std::weak_ptr<session::OwnDevice> weak,
                                                         std::optional<std::string> stunURL, KeyExchangeInvite invite) {
    auto m = weak.lock();
    // This path uses neither identity nor gateway, so a vanished device is the only refusal made
    // here, and it ends as a cancellation, not as a pairing error.
    if (!m) throw CancellationError();
    auto services = m->registrationExchange().keyExchangeServices();
    m.reset();
    auto starting =
        keyexchange::KeyExchangeChannel::start(std::move(invite), stunURL, std::nullopt, nullptr, std::move(services));
    auto channel = co_await std::move(starting);
    co_return std::make_shared<KeyExchangeGuestChannel>(std::move(channel));
}

}  // namespace

GuestConnectionModel::MakeInvite sessionInviteMaker(std::weak_ptr<session::OwnDevice> setup,
                                                    KeyRegistrationMethod method) {
    return [setup, method](const std::string& code) {
        auto m = lockOrUnpaired(setup);
        return m->registrationExchange().makeInvite(KeyExchangeMode::guest, code, method, false);
    };
}

GuestConnectionModel::ParseInvite sessionInviteReader(std::weak_ptr<session::OwnDevice> setup) {
    return [setup](std::string_view text, bool isQRPayload) {
        auto m = setup.lock();
        // Parsing reads the gateway's settings and the device's clock but no identity, so the
        // identity is not required here.
        if (!m || !m->gateway()) throw pairing::APNSGatewayError(pairing::APNSGatewayFailure::invalidURL);
        const auto method = isQRPayload ? KeyRegistrationMethod::qr : KeyRegistrationMethod::code;
        return KeyExchangeInvite::parse(text, KeyExchangeMode::guest, method, m->clock()->now(),
                                        m->gateway()->settings());
    };
}

GuestConnectionModel::OpenHostChannel sessionHostChannel(std::weak_ptr<session::OwnDevice> setup,
                                                         std::optional<std::string> stunURL) {
    // The lambda is no coroutine itself: it copies its captures into acceptChannel's by-value
    // parameters, so the task stays valid if this callback is destroyed first.
    return [setup, stunURL](KeyExchangeInvite invite, keyexchange::KeyExchangeNotice notice) {
        return acceptChannel(setup, stunURL, std::move(invite), std::move(notice));
    };
}

GuestConnectionModel::OpenViewerChannel sessionViewerChannel(std::weak_ptr<session::OwnDevice> setup,
                                                             std::optional<std::string> stunURL) {
    return [setup, stunURL](KeyExchangeInvite invite) { return startChannel(setup, stunURL, std::move(invite)); };
}

}  // namespace vexa::guest
