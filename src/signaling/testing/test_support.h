#pragma once
// Fixtures of the signaling tests: this device and a paired peer, grants the peer signs for this device,
// and routes built on them.
#include <memory>

#include "base/debug_log.h"
#include "pairing/testing/test_support.h"
#include "pairing/text.h"
#include "signaling/client.h"
#include "signaling/grants.h"

namespace vexa::signaling::testing {

using pairing::testing::TestTime;

inline GatewaySettings testSettings() {
    return {"https://push.example.test", "https://sandbox.example.test", "https://fallback.example.test/push"};
}

struct GatewayPair {
    std::shared_ptr<TestTime> time = std::make_shared<TestTime>();
    std::shared_ptr<PairingIdentity> self = pairing::testing::makeIdentity(time);
    std::shared_ptr<PairingIdentity> peer = pairing::testing::makeIdentity(time);
    std::string token = "00ab" + std::string(60, 'c');
    GatewaySettings gateway = testSettings();

    GatewayPair() {
        self->registerPeer(peer->publicKeyText());
        peer->registerPeer(self->publicKeyText());
    }

    std::string peerKeyText() const { return APNSGateway::base64URL(peer->signing().publicKey().raw()); }
    std::string selfKeyText() const { return APNSGateway::base64URL(self->signing().publicKey().raw()); }

    // A grant by the peer (owner) for this device (sender).
    Grant grant(Role ownerApp, std::optional<std::string> purpose = std::nullopt,
                std::string environment = "sandbox") const {
        Grant g;
        g.owner = peerKeyText();
        g.sender = selfKeyText();
        g.token = token;
        g.topic = ownerApp == Role::mac ? "dev.quenmor.vexa-mac" : "dev.quenmor.vexa-ios";
        g.environment = std::move(environment);
        g.purpose = std::move(purpose);
        return g;
    }
    Envelope sign(const Grant& g, const PairingIdentity& by) const {
        return APNSGateway::signedEnvelope(g.toJson(), SigningPurpose::pushGrant, by);
    }
    Envelope sign(const Grant& g) const { return sign(g, *peer); }
    APNSRoute route(const Envelope& grant, std::optional<bool> bilateral = std::nullopt) const {
        return {peer->fingerprint(), gateway.developmentPush(), grant, std::nullopt, bilateral};
    }
    // A well-formed signed signal text ("GTS1." and 113 or more bytes).
    std::string signal(std::size_t bytes = 200) const { return "GTS1." + base64Encode(Bytes(bytes, 7)); }
};

// The messages a log received since the watch was made, without their date stamps.
class LogWatch {
public:
    explicit LogWatch(const DebugLogStore& log = DebugLogStore::shared()) : log_(log) { reset(); }
    void reset() {
        const auto entries = log_.entries();
        after_ = entries.empty() ? 0 : entries.back().id;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : log_.entries())
            if (e.id > after_) out.push_back(e.line.substr(e.line.find(' ') + 1));
        return out;
    }
    std::string last() const {
        const auto all = messages();
        return all.empty() ? std::string() : all.back();
    }

private:
    const DebugLogStore& log_;
    std::uint64_t after_ = 0;
};

}  // namespace vexa::signaling::testing
