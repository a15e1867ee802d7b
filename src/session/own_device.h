#pragma once
// This device's own model as its pages read it: its identity, the exchange objects beside it, the
// route choice and the concurrent incoming sessions.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/cloud_exchange.h"
#include "session/device_trust.h"
#include "session/link_status.h"
#include "session/personal_directory.h"
#include "session/push_exchange.h"
#include "session/registration_exchange.h"
#include "signaling/post.h"

namespace vexa::terminal {
class TerminalProfileStore;
}

namespace vexa::session {

class DirectConnection;

class OwnDevice : public LinkStatus, public DeviceTrust {
public:
    // This device's code and fingerprint, why its identity did not load, and whether it is loading.
    virtual const Published<std::string>& code() const = 0;
    virtual const Published<std::string>& fingerprint() const = 0;
    virtual const Published<std::optional<std::string>>& identityProblem() const = 0;
    virtual const Published<bool>& identityBusy() const = 0;
    virtual void refreshIdentity() = 0;
    virtual CloudExchange& cloudExchange() const = 0;
    virtual PushExchange& pushExchange() = 0;
    virtual const PushExchange& pushExchange() const = 0;
    virtual RegistrationExchange& registrationExchange() = 0;
    virtual PersonalDirectory& personalDirectory() = 0;
    virtual const PersonalDirectory& personalDirectory() const = 0;
    virtual bool acceptsNewExchange() const = 0;
    // Joins another device's registration invite from its scanned or typed text; true when both ended paired.
    virtual Task<bool> joinRegistration(std::string code, keyexchange::KeyRegistrationMethod method) = 0;
    virtual std::optional<OutgoingSignalingMethod> outgoingSignalingMethod(const std::string& peer) = 0;
    virtual bool canSignalThroughCloud(const std::string& peer) const = 0;
    virtual bool usesSTUN() const = 0;
    virtual const std::string& stunAddress() const = 0;
    virtual void setUsesSTUN(bool use) = 0;
    virtual void setSTUNAddress(std::string address) = 0;
    virtual const std::shared_ptr<signaling::PushGateway>& gateway() const = 0;
    // The concurrent incoming sessions, as status.
    virtual std::vector<std::shared_ptr<LinkStatus>> incomingSessions() const = 0;
    virtual std::shared_ptr<LinkStatus> incomingSession(const std::string& fingerprint) const = 0;
    virtual bool isAnsweringPushOffer(std::string_view signal) const = 0;
    // Ends the sessions with that peer: its incoming session, else this one while it involves the peer.
    virtual Task<void> endSessionsWith(std::string fingerprint) = 0;
    // Runs the exchange with `peer` over an open direct connection, the session held weakly across it;
    // true when the link should stop here, false when it should fall back to the next route.
    virtual Task<bool> exchangeDirectly(std::string peer, std::optional<HotspotICEAddresses> addresses,
                                        LocalDirectRoute route, std::shared_ptr<DirectConnection> connection) = 0;
    // Stops the exchange under way; false (and nothing done) when already resetting. Follow it with closeLink.
    virtual bool cancelExchange() = 0;
    // Closes the connection and goes back to idle, the session held weakly across the wait.
    virtual Task<void> closeLink() = 0;

    // The incoming session answering the push offer `signal`; none when none does.
    virtual std::shared_ptr<LinkStatus> incomingSessionAnswering(std::string_view signal) const = 0;
    // Each later change of the incoming sessions' list.
    [[nodiscard]] virtual Subscription observeIncomingSessions(std::function<void()> handler) = 0;
    // Declines the push offer `signal`, or ends the connection it became; the session held weakly.
    virtual Task<void> respondToPushOffer(std::string signal) = 0;
    // Whether push signalling is preferred while both the cloud and the push route are on.
    virtual bool preferPush() const = 0;
    virtual void setPreferPush(bool value) = 0;
    // For the agent and the guest invitations: this device's own pairing identity (none before it
    // loaded) and the clock its exchanges' deadlines are read on.
    virtual const std::shared_ptr<pairing::PairingIdentity>& sessionIdentity() const = 0;
    virtual const std::shared_ptr<Clock>& clock() const = 0;
    // joinRegistration, told the generation of the registration it starts once it starts one.
    virtual Task<bool> joinRegistration(std::string code, keyexchange::KeyRegistrationMethod method,
                                        std::function<void(const Uuid&)> onGeneration) = 0;

    // The appearance this device's terminals show, which the sessions it starts share; none: each its own.
    virtual const std::shared_ptr<terminal::TerminalProfileStore>& terminalProfiles() const = 0;
};

}  // namespace vexa::session
