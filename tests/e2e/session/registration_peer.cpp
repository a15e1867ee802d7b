// One Mac of a pairing registration, in its own process, driven as the application drives it: the owner
// shows an invite with the registration exchange's `start`, the joining Mac reads it and runs `join`, and
// every push that arrives goes where the application's handler sends it (key-exchange notices to the
// exchange, enrolment replies to `receiveEnrollmentReply`, a joining device's hello to
// `handleEnrollmentPush`). Identity, registry and push routes live in the keyring under the process's
// bundle identifier (VEXA_BUNDLE_IDENTIFIER); pushes come from the real broker through the real gateway;
// the registration channel runs on the WebRTC engine (loopback only).
//   registration_peer owner|requester code|qr <folder> <gateway URL> <authority file> [variant]
// The owner writes the invite's text into <folder>/invite. Variants:
//   refusals      (requester) before joining, tries its own code, a guest code and a mistyped code,
//                 printing "refused=<text>" and "kept registry=<n> routes=<n>" after each
//   bad-signature (requester) its confirmation signature goes out with one character changed
//   wrong-word    (requester) its "register.confirmation.seen" goes out misspelt
//   push-off      (owner) switches the push route off while the comparison waits for approval
//   token-change  (requester) its push token changes while the comparison waits for approval
//   lost-reply    (owner) the gateway's first post of its enrolment reply fails; (requester) its hello
//                 goes out again after two seconds, as the push service delivers a hello once more
// Output lines: "fingerprint=", "host=" (the name this device gives itself), "push-enrolment=<0|1>"
// (whether the owner's invite offers the enrolment over push, "push-v1"), "comparison=<code>", the
// channel's words as "sent=<word>" / "got=<word>" (only the register.* words: payloads are never
// printed), "approved" when the user approves and "sent=signature" when the signature goes out, then
// "result=paired|failed", "error=<the model's registration error>", and the stored state: "registry=<fingerprints>",
// "route incoming=<0|1> outgoing=<0|1>", "name=<stored device name>", "people=<device ids>", "listed=<device ids>",
// "selected=<peerFingerprint>", "published=<n>" (how often `peerFingerprint` was published). Exit status 0 when it ran
// to its end, 1 on a fault of the program.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/debug_log.h"
#include "base/display_name.h"
#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "common/keyring_peer.h"
#include "keyexchange/channel.h"
#include "keyexchange/notice.h"
#include "pairing/errors.h"
#include "pairing/pairing_identity.h"
#include "platform/keychain/keychain.h"
#include "platform/push/remote_notifications.h"
#include "session/session_model.h"
#include "session/transport_bridge.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "signaling/post.h"

using namespace vexa;
using namespace std::chrono_literals;
using keyexchange::KeyExchangeNotice;
using keyexchange::KeyRegistrationMethod;
using session::RegistrationExchange;
using session::SessionModel;
namespace Gateway = signaling::APNSGateway;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Peer {
    bool owner = false;
    KeyRegistrationMethod method = KeyRegistrationMethod::code;
    std::string variant;
    std::filesystem::path folder;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::shared_ptr<signaling::PushRouteStorage> routes;
    std::shared_ptr<SessionModel> model;
    std::unique_ptr<platform::push::RemoteNotifications> push;
    std::optional<std::string> token;
    int published = 0;
};
Peer peer;

bool isWord(const std::string& text) { return text.starts_with("register.") && text.size() < 40; }

// The registration channel as the model sees it, with the words that cross it printed, and the variant's
// one change to what this side sends.
class WatchedChannel final : public session::RegistrationChannel {
public:
    explicit WatchedChannel(std::shared_ptr<session::RegistrationChannel> inner) : inner_(std::move(inner)) {}
    Uuid attempt() const override { return inner_->attempt(); }
    Task<void> send(std::string text) override {
        if (peer.variant == "bad-signature" && text.size() == 86 && !isWord(text))
            text[40] = text[40] == 'A' ? 'B' : 'A';
        if (peer.variant == "wrong-word" && text == "register.confirmation.seen") text = "register.confirmation.seem";
        if (isWord(text)) say("sent=" + text);
        else if (text.size() == 86) say("sent=signature");
        auto sending = inner_->send(std::move(text));
        co_await std::move(sending);
    }
    Task<std::string> nextMessage() override {
        auto next = inner_->nextMessage();
        std::string text = co_await std::move(next);
        if (isWord(text)) say("got=" + text);
        co_return text;
    }
    void close(std::exception_ptr error) override { inner_->close(error); }

private:
    std::shared_ptr<session::RegistrationChannel> inner_;
};

// The user approves every comparison, after the variant's change.
Subscription followComparison() {
    return peer.model->registrationExchange().observeFingerprintCheck([](const auto& check) {
        if (!check || check->approved) return;
        say("comparison=" + check->comparisonCode);
        const Uuid id = check->id;
        MainLoop::post([id] {
            if (peer.variant == "push-off") {
                peer.defaults->set("connection.apns", false);
                peer.model->applyRouteSettings();
            }
            if (peer.variant == "token-change")
                peer.model->pushExchange().updateDeviceToken(Bytes(32, 0x5a), "sandbox");
            say("approved");
            peer.model->registrationExchange().confirmFingerprint(id);
        });
    });
}

Task<void> waitUntil(const std::function<bool()>& done, Duration limit) {
    const Duration end = Clock::system()->continuousNow() + limit;
    while (!done() && Clock::system()->continuousNow() < end) co_await sleepFor(50ms);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

std::size_t storedRoutes() {
    std::size_t count = 0;
    for (const auto& fingerprint : peer.identity->registeredFingerprints())
        for (auto direction : {signaling::RouteDirection::incoming, signaling::RouteDirection::outgoing})
            if (peer.routes->route(fingerprint, direction)) ++count;
    return count;
}

void sayKept() {
    say("kept registry=" + std::to_string(peer.identity->registeredFingerprints().size()) +
        " routes=" + std::to_string(storedRoutes()));
}

// Codes the joining Mac must refuse before anything is exchanged.
Task<void> tryRefusals(std::string invite) {
    peer.model->registrationExchange().start(KeyRegistrationMethod::code, false);
    const std::string own = peer.model->registrationExchange().code().get().value_or("");
    std::string mistyped = invite;
    auto& c = mistyped[mistyped.size() / 2];
    c = c == 'A' ? 'B' : 'A';
    const std::vector<std::string> codes = {own, "VEXA-GUEST1.AAAA", mistyped};
    for (const auto& code : codes) {
        auto joining = RegistrationExchange::join(peer.model, code, KeyRegistrationMethod::code);
        const bool joined = co_await std::move(joining);
        say(std::string("refused=") + (joined ? "no" : peer.model->registrationExchange().error().get().value_or("")));
        sayKept();
    }
    peer.model->registrationExchange().cancel();
}

void sayState() {
    say("error=" + peer.model->registrationExchange().error().get().value_or(""));
    const auto peers = peer.identity->registeredFingerprints();
    say("registry=" + joined(peers));
    const std::string other = peers.empty() ? "" : peers.front();
    const bool incoming = !other.empty() && peer.routes->route(other, signaling::RouteDirection::incoming);
    const bool outgoing = !other.empty() && peer.routes->route(other, signaling::RouteDirection::outgoing);
    say(std::string("route incoming=") + (incoming ? "1" : "0") + " outgoing=" + (outgoing ? "1" : "0"));
    say("name=" +
        peer.defaults->string(SessionModel::keyPrefix(session::Role::mac) + ".deviceName." + other).value_or(""));
    std::vector<std::string> people;
    for (const auto& person : peer.model->terminalAccess.terminalPeople.get())
        for (const auto& device : person.devices) people.push_back(device.id);
    say("people=" + joined(people));
    const auto listed = peer.model->listedTerminalDeviceIDs();
    say("listed=" + joined({listed.begin(), listed.end()}));
    say("selected=" + peer.model->peerFingerprint().get().value_or(""));
    say("published=" + std::to_string(peer.published));
    int resent = 0;
    for (const auto& entry : DebugLogStore::shared().entries())
        if (entry.line.ends_with(" push.enrollment.reply.resent")) ++resent;
    say("resent=" + std::to_string(resent));
}

Task<int> runPeer(std::string gatewayURL, std::string authorities) {
    const auto device = e2e::loadKeyringDevice(gatewayURL, authorities, peer.defaults);
    peer.identity = device.identity;
    say("fingerprint=" + peer.identity->fingerprint());
    say("host=" + localizedHostName().value_or(""));

    auto c = e2e::keyringConfiguration(device, peer.defaults);
    peer.routes = c.pushRouteStore;
    // Through the gateway as the application posts, with the variant's lost post.
    c.sendRegistrationPush = [](signaling::PreparedRequest request) -> Task<void> {
        static int posts = 0;
        if (peer.variant == "lost-reply" && peer.owner && posts++ == 0)
            throw pairing::APNSGatewayError(pairing::APNSGatewayError::Case::invalidResponse);
        if (peer.variant == "lost-reply" && !peer.owner && posts++ == 0) {
            spawn([](signaling::PreparedRequest again) -> Task<void> {
                co_await sleepFor(2s);
                auto posting = Gateway::post(std::move(again), peer.model->gateway()->session());
                co_await std::move(posting);
                say("hello=again");
            }(request));
        }
        auto posting = Gateway::post(std::move(request), peer.model->gateway()->session());
        co_await std::move(posting);
    };
    peer.model = SessionModel::create(std::move(c));
    peer.model->setUsesSTUN(false);
    peer.model->refreshIdentity();
    auto selection = peer.model->peerFingerprint().observe([](const auto&) { ++peer.published; });
    auto comparison = followComparison();
    auto& registration = peer.model->registrationExchange();
    auto inner = registration.opener();
    registration.installHooks(
        registration.sendPush(),
        [inner](keyexchange::KeyExchangeInvite invite, std::optional<KeyExchangeNotice> notice,
                std::shared_ptr<pairing::PairingIdentity> id) -> Task<std::shared_ptr<session::RegistrationChannel>> {
            auto opening = inner(std::move(invite), std::move(notice), std::move(id));
            auto channel = co_await std::move(opening);
            co_return std::make_shared<WatchedChannel>(std::move(channel));
        });

    e2e::useLoopbackKeyExchange(*peer.model, []() -> std::optional<keyexchange::KeyExchangeBridge::PushRegistration> {
        const auto& registration = peer.model->pushExchange().registration();
        if (!registration) return std::nullopt;
        return keyexchange::KeyExchangeBridge::PushRegistration{registration->token, registration->environment,
                                                                Gateway::pushTopic(signaling::Role::mac)};
    });

    auto delegate = e2e::tokenDelegate(peer.token, peer.model, [](const nlohmann::json& payload) {
        e2e::routeRegistrationPush(peer.model, *peer.defaults, payload);
    });
    peer.push = e2e::registerForPush(device, gatewayURL, authorities, std::move(delegate));
    std::function<bool()> registered = [] { return peer.token && peer.push->isSubscribed(); };
    co_await waitUntil(registered, 20s);
    if (!peer.token || !peer.push->isSubscribed()) throw std::runtime_error("no push registration");

    const auto invitePath = peer.folder / "invite";
    std::optional<bool> result;
    if (peer.owner) {
        peer.model->registrationExchange().start(peer.method, peer.method == KeyRegistrationMethod::qr);
        const auto& registration = peer.model->registrationExchange();
        const auto& shown = peer.method == KeyRegistrationMethod::code ? registration.code() : registration.pairingQR();
        if (!shown.get()) throw std::runtime_error("no invite shown");
        say(std::string("push-enrolment=") +
            (peer.model->registrationExchange().invite()->supportsBilateralPush ? "1" : "0"));
        const auto staged = peer.folder / "invite.part";
        std::ofstream(staged) << *shown.get();
        std::filesystem::rename(staged, invitePath);
        auto& reg = peer.model->registrationExchange();
        // With a lost reply the owner's run fails, and the kept reply goes out again for the next hello.
        std::function<bool()> ended = [&reg] {
            return ((reg.complete().get() || reg.error().get().has_value()) && peer.variant != "lost-reply") ||
                   std::filesystem::exists(peer.folder / "requester.done");
        };
        co_await waitUntil(ended, 60s);
        // The requester's end may come first: the owner's own run gets a moment to finish.
        std::function<bool()> settled = [&reg] { return reg.complete().get() || reg.error().get().has_value(); };
        co_await waitUntil(settled, 5s);
        result = reg.complete().get();
    } else {
        std::function<bool()> published = [&] { return std::filesystem::exists(invitePath); };
        co_await waitUntil(published, 30s);
        std::ifstream in(invitePath);
        std::stringstream text;
        text << in.rdbuf();
        if (peer.variant == "refusals") {
            auto refusing = tryRefusals(text.str());
            co_await std::move(refusing);
        }
        auto joining = RegistrationExchange::join(peer.model, text.str(), peer.method);
        result = co_await std::move(joining);
        std::ofstream(peer.folder / "requester.done") << "done";
    }
    say(std::string("result=") + (*result ? "paired" : "failed"));
    sayState();
    // Replies still on their way find a model that is done.
    co_await sleepFor(2s);
    peer.push.reset();
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr,
                     "usage: registration_peer owner|requester code|qr <folder> <gateway URL> <authority file> "
                     "[variant]\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    peer.owner = std::string(argv[1]) == "owner";
    peer.method = std::string(argv[2]) == "qr" ? KeyRegistrationMethod::qr : KeyRegistrationMethod::code;
    peer.folder = argv[3];
    if (argc == 7) peer.variant = argv[6];
    try {
        const int status = runToCompletion(runPeer(argv[4], argv[5]), 150s);
        peer.model.reset();
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "registration_peer: %s\n", e.what());
        return 1;
    }
}
