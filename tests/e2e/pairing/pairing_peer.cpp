// One device of a pairing, in its own process: a Mac session model with its identity, registry and push
// routes in the keyring under its own bundle identifier (VEXA_BUNDLE_IDENTIFIER), push delivery from the
// real broker through the real gateway, and key-exchange channels on the WebRTC engine (loopback only).
//   pairing_peer owner <code|qr|qr-channel> <folder> <gateway URL> <authority file> [expired]
//   pairing_peer requester <code|qr|qr-channel> <folder> <gateway URL> <authority file> [mistype|cancel]
// The owner writes its invite into <folder>/invite and answers the requester's notice; the requester
// reads it and joins. Each side runs the session model's enrolment roles: the hello and reply through the
// gateway for a QR invite with push enrolment, else over the channel, with the comparison of a typed code
// between them. Output lines: "fingerprint=", "token=", "comparison=", "received=" (each
// push payload, one line of JSON), "refused=" (a payload that was turned away), and at the end
// "paired peer=<fingerprint>" or "failed=<reason>". A side lingers a few seconds after the end, so that
// payloads sent to it then are seen and refused. PAIRING_PEER_WAIT (seconds, 45) bounds the wait for
// the other side, PAIRING_PEER_LINGER (seconds, 3) the time after the end. Exit status 0 when paired, 3
// when the registration failed, 1 on a fault of the program.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "common/keyring_peer.h"
#include "keyexchange/channel.h"
#include "keyexchange/enrollment.h"
#include "keyexchange/push_request.h"
#include "pairing/pairing_identity.h"
#include "pairing/text.h"
#include "platform/keychain/keychain.h"
#include "platform/push/remote_notifications.h"
#include "session/session_model.h"
#include "session/transport_bridge.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "signaling/post.h"

using namespace vexa;
using namespace std::chrono_literals;
using keyexchange::KeyExchangeInvite;
using keyexchange::KeyExchangeMode;
using keyexchange::KeyExchangeNotice;
using keyexchange::KeyRegistrationMethod;
using pairing::APNSGatewayError;
using session::RegistrationExchange;
using session::SessionModel;
namespace Gateway = signaling::APNSGateway;
namespace Enrolment = keyexchange::APNSGateway;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const APNSGatewayError& e) {
        return "gateway." + std::to_string(int(e.which())) + " " + e.what();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A clock that runs behind the system's by a fixed amount: an invite it dates is already old.
class LaggingClock final : public Clock {
public:
    explicit LaggingClock(Duration lag) : lag_(lag) {}
    Duration continuousNow() const override { return system_->continuousNow(); }
    Duration uptimeNow() const override { return system_->uptimeNow(); }
    Date now() const override { return system_->now() - std::chrono::duration_cast<Date::duration>(lag_); }
    std::function<void()> schedule(Duration delay, std::function<void()> fire) override {
        return system_->schedule(delay, std::move(fire));
    }

private:
    std::shared_ptr<Clock> system_ = Clock::system();
    Duration lag_;
};

struct Peer {
    bool owner = false;
    std::string method;  // "code", "qr" (push enrolment) or "qr-channel"
    std::string variant;
    std::filesystem::path folder;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<SessionModel> model;
    std::unique_ptr<platform::push::RemoteNotifications> push;
    std::optional<std::string> token;
    // The owner's invite while it waits for the requester; spent once a run has started.
    std::optional<KeyExchangeInvite> invite;
    TaskHandle run;
    std::optional<bool> outcome;
    std::string failure;
};
Peer peer;

KeyRegistrationMethod methodOf(const std::string& method) {
    return method == "code" ? KeyRegistrationMethod::code : KeyRegistrationMethod::qr;
}

std::optional<keyexchange::KeyExchangeBridge::PushRegistration> localRegistration() {
    if (!peer.token) return std::nullopt;
    return keyexchange::KeyExchangeBridge::PushRegistration{*peer.token, "sandbox",
                                                            Gateway::pushTopic(signaling::Role::mac)};
}

// --- the run ------------------------------------------------------------------------------------------

// Runs one registration to its end; the result and the failure are kept in `peer`.
Task<void> runRegistration(std::weak_ptr<SessionModel> weak, KeyExchangeInvite invite,
                           std::optional<KeyExchangeNotice> notice) {
    std::shared_ptr<session::RegistrationChannel> channel;
    try {
        auto m = weak.lock();
        if (!m) co_return;
        auto identity = m->identity;
        m->registrationExchange().beginRunForTesting(!notice);
        const bool pushEnroll = notice && notice->proof.op == keyexchange::opEnroll && notice->frame;
        if (pushEnroll) {
            if (invite.method != KeyRegistrationMethod::qr) throw APNSGatewayError(APNSGatewayError::Case::invalidQR);
            m.reset();
            auto role = RegistrationExchange::answerPushEnrollment(weak, *notice->frame, *notice, invite, identity);
            co_await std::move(role);
        } else if (!notice && invite.method == KeyRegistrationMethod::qr && invite.supportsBilateralPush) {
            m.reset();
            auto role = RegistrationExchange::enrollThroughPush(weak, invite, identity);
            co_await std::move(role);
        } else {
            auto open = m->registrationExchange().opener();
            m.reset();
            channel = co_await open(invite, notice, identity);
            if (auto self = weak.lock()) self->registrationExchange().holdChannelForTesting(channel);
            auto role = notice ? RegistrationExchange::answerChannelRegistration(weak, channel, invite, identity)
                               : RegistrationExchange::joinChannelRegistration(weak, channel, invite, identity);
            co_await std::move(role);
            channel->close(std::make_exception_ptr(CancellationError()));
        }
        peer.outcome = true;
    } catch (...) {
        if (channel) channel->close(std::make_exception_ptr(CancellationError()));
        peer.failure = describe(std::current_exception());
        peer.outcome = false;
    }
    if (auto m = weak.lock()) m->registrationExchange().endRunForTesting(*peer.outcome);
}

// Every push payload, as the application's handler routes it.
void handlePush(const nlohmann::json& payload) {
    if (!settings::isEnabled(settings::ConnectionRoute::apns, *peer.defaults)) return;
    say("received=" + payload.dump());
    if (KeyExchangeNotice::deliver(payload)) return;
    if (payload.is_object() && payload.contains("kind")) {
        if (payload["kind"] == "enrollment-reply") {
            spawn([](nlohmann::json p) -> Task<void> {
                const bool taken = co_await RegistrationExchange::receiveEnrollmentReply(peer.model, p);
                if (!taken) say("refused=enrollment-reply");
            }(payload));
            return;
        }
        say("refused=kind");
        return;
    }
    const auto notice = KeyExchangeNotice::fromPushPayload(payload);
    if (!notice || !peer.owner) {
        say("refused=notice");
        return;
    }
    if (!peer.invite || !peer.invite->acceptsNotice(*notice, peer.model->clock()->now())) {
        say("refused=notice");
        return;
    }
    const KeyExchangeInvite invite = *peer.invite;
    peer.invite.reset();
    peer.run = spawn(runRegistration(peer.model, invite, *notice));
    peer.model->registrationExchange().setJobForTesting(peer.run);
}

// Approves every comparison, or cancels at it.
Subscription followComparison() {
    return peer.model->registrationExchange().observeFingerprintCheck([](const auto& check) {
        if (!check || check->approved) return;
        say("comparison=" + check->comparisonCode);
        const Uuid id = check->id;
        MainLoop::post([id] {
            if (peer.variant == "cancel") peer.model->registrationExchange().cancel();
            else peer.model->registrationExchange().confirmFingerprint(id);
        });
    });
}

Task<void> waitUntil(const std::function<bool()>& done, Duration limit) {
    const Duration end = Clock::system()->continuousNow() + limit;
    while (!done() && Clock::system()->continuousNow() < end) co_await sleepFor(50ms);
}

Task<int> runPeer(std::string gatewayURL, std::string authorities) {
    const auto device = e2e::loadKeyringDevice(gatewayURL, authorities, peer.defaults);
    const auto identity = device.identity;
    say("fingerprint=" + identity->fingerprint());

    auto c = e2e::keyringConfiguration(device, peer.defaults);
    if (peer.variant == "expired") c.clock = std::make_shared<LaggingClock>(std::chrono::seconds(301));
    // Through the gateway as the application posts; each accepted post is reported.
    c.sendRegistrationPush = [](signaling::PreparedRequest request) -> Task<void> {
        auto session = peer.model->gateway()->session();
        co_await Gateway::post(std::move(request), std::move(session));
        say(peer.owner ? "reply=posted" : "hello=posted");
    };
    peer.model = SessionModel::create(std::move(c));
    peer.model->setUsesSTUN(false);
    auto comparison = followComparison();

    e2e::useLoopbackKeyExchange(*peer.model, localRegistration);

    auto delegate = e2e::tokenDelegate(peer.token, peer.model, handlePush);
    peer.push = e2e::registerForPush(device, gatewayURL, authorities, std::move(delegate));
    std::function<bool()> registered = [] { return peer.token && peer.push->isSubscribed(); };
    co_await waitUntil(registered, 20s);
    if (!peer.token || !peer.push->isSubscribed()) throw std::runtime_error("no push registration");
    say("token=" + *peer.token);

    const char* waitText = std::getenv("PAIRING_PEER_WAIT");
    const Duration wait = std::chrono::seconds(waitText ? std::atoi(waitText) : 45);
    const auto method = methodOf(peer.method);
    std::function<bool()> ended = [] { return peer.outcome.has_value(); };
    const auto invitePath = peer.folder / "invite";
    if (peer.owner) {
        peer.invite = peer.model->registrationExchange().makeInvite(KeyExchangeMode::registration, std::nullopt, method,
                                                                    peer.method == "qr");
        peer.model->registrationExchange().showInviteForTesting(*peer.invite);
        const auto staged = peer.folder / "invite.part";
        std::ofstream(staged) << peer.invite->qr;
        std::filesystem::rename(staged, invitePath);
        co_await waitUntil(ended, wait);
    } else {
        std::function<bool()> published = [&] { return std::filesystem::exists(invitePath); };
        co_await waitUntil(published, 30s);
        std::ifstream in(invitePath);
        std::stringstream text;
        text << in.rdbuf();
        std::string payload = text.str();
        if (peer.variant == "mistype") {
            // One character typed wrong, inside the signed part.
            auto& c = payload[payload.size() / 2];
            c = c == 'A' ? 'B' : 'A';
        }
        try {
            const auto invite = KeyExchangeInvite::parse(payload, KeyExchangeMode::registration, method,
                                                         peer.model->clock()->now(), peer.model->gateway()->settings());
            peer.run = spawn(runRegistration(peer.model, invite, std::nullopt));
            peer.model->registrationExchange().setJobForTesting(peer.run);
        } catch (...) {
            peer.failure = describe(std::current_exception());
            peer.outcome = false;
        }
        co_await waitUntil(ended, wait);
    }
    if (!peer.outcome) {
        peer.run.cancel();
        peer.failure = "timed out";
        peer.outcome = false;
    }
    if (*peer.outcome) {
        const auto peers = identity->registeredFingerprints();
        say("paired peer=" + (peers.empty() ? std::string("none") : peers.front()));
    } else {
        say("failed=" + peer.failure);
    }
    say("lingering");
    const char* linger = std::getenv("PAIRING_PEER_LINGER");
    co_await sleepFor(std::chrono::seconds(linger ? std::atoi(linger) : 3));
    peer.push.reset();
    co_return *peer.outcome ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr,
                     "usage: pairing_peer owner|requester code|qr|qr-channel <folder> <gateway URL> <authority file> "
                     "[expired|mistype|cancel]\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    peer.owner = std::string(argv[1]) == "owner";
    peer.method = argv[2];
    peer.folder = argv[3];
    if (argc == 7) peer.variant = argv[6];
    try {
        const int status = runToCompletion(runPeer(argv[4], argv[5]), 120s);
        peer.model.reset();
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pairing_peer: %s\n", e.what());
        return 1;
    }
}
