// The session's features: taking them in, and passing the connection's own events on to each of them.
#include <stdexcept>

#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::session {

// Features are created and attached in the order of the factories, which is also the order in
// which they are stored. A factory may return null to leave its feature out. A channel label or
// key claimed twice is a configuration error and throws.
void SessionModel::attachFeatures(const std::vector<FeatureFactory>& factories) {
    featureFactories_ = factories;
    std::set<std::string> labels;
    std::set<const FeatureKey*> keys;
    for (const auto& make : factories) {
        auto made = make(*this);
        if (!made) continue;
        for (const auto& label : made->channelLabels())
            if (!labels.insert(label).second) throw std::logic_error("two features claim channel " + label);
        // Keys are compared by address, and a feature without one is exempt from the check.
        if (const auto* key = made->key(); key && !keys.insert(key).second)
            throw std::logic_error(std::string("two features share the key ") + key->name);
        // Stored before attach runs, so find and featureFor already know this feature during its
        // own attach, but not those that come after it.
        features_.push_back(made);
        // A feature's tool is announced on its own channel, often after every other change of the
        // connection; whatever follows this model must hear it as a change too.
        if (auto* tool = made->viewerTool())
            changeAnnouncements_.push_back(tool->observe([&signal = objectWillChange_](const bool&) { signal.emit(); }));
        made->attach(*this);
    }
}


// Matches the key object's address, not its name: two keys with equal names are still different.
// Returns null when no feature carries the key.
ConnectionFeature* SessionModel::find(const FeatureKey& key) const {
    for (const auto& f : features_)
        if (f->key() == &key) return f.get();
    return nullptr;
}

namespace {

// The grant of a session configured without terminal sharing: nothing either way.
class NoTerminalGrant final : public TerminalGrantSource {
public:
    // The three published grants are the same constant false, which nothing here sets, so an
    // observer can subscribe as usual and hears no change.
    const Published<bool>& hostAllowsTerminal() const override { return none_; }
    bool hostAllowsTerminalInput() const override { return false; }
    const Published<bool>& viewerTerminalAllowed() const override { return none_; }
    const Published<bool>& viewerTerminalInputAllowed() const override { return none_; }

private:
    Published<bool> none_{false};
};

}  // namespace

// Callers always get a usable source and need no null check. The fallback has no state that
// changes, so one static object serves every session without terminal sharing.
const TerminalGrantSource& SessionModel::terminalGrant() const {
    if (const auto* sharing = TerminalSharing::of(*this)) return *sharing;
    static const NoTerminalGrant none;
    return none;
}

// A session with a living device list owner uses the owner's trust, otherwise its own. The
// reference does not keep the owner alive, so ask again for each use instead of storing it.
DeviceTrust& SessionModel::trust() {
    if (auto owner = deviceListOwner.lock()) return *owner;
    return *this;
}

// An owner that has no identity does not count, and this session's own identity is used, which may
// itself be null.
std::shared_ptr<pairing::PairingIdentity> SessionModel::peopleIdentity() const {
    if (auto owner = deviceListOwner.lock(); owner && owner->identity) return owner->identity;
    return identity;
}

std::shared_ptr<transport::Transport> SessionModel::connection() const {
    return transport_ ? transport_->connection() : nullptr;
}

std::vector<std::shared_ptr<LinkStatus>> SessionModel::incomingSessions() const {
    std::vector<std::shared_ptr<LinkStatus>> sessions;
    // The new pointer shares ownership with the session but points at its LinkStatus part, so
    // holding the status keeps the whole session alive.
    for (const auto& session : incoming.incomingRegisteredSessions.get())
        sessions.push_back(std::shared_ptr<LinkStatus>(session, session.get()));
    return sessions;
}

std::shared_ptr<LinkStatus> SessionModel::incomingSession(const std::string& fingerprint) const {
    auto session = incomingRegisteredSession(fingerprint);
    if (!session) return nullptr;
    return std::shared_ptr<LinkStatus>(session, session.get());
}

std::shared_ptr<LinkStatus> SessionModel::incomingSessionAnswering(std::string_view signal) const {
    auto session = incomingSessionAnsweringPushOffer(signal);
    if (!session) return nullptr;
    return std::shared_ptr<LinkStatus>(session, session.get());
}

std::vector<std::shared_ptr<FeatureHost>> SessionModel::incomingHosts() const {
    const auto& sessions = incoming.incomingRegisteredSessions.get();
    return {sessions.begin(), sessions.end()};
}

bool SessionModel::incomingAccountRevoked() const {
    return cloudExchange_->incomingAccount() == IncomingCloudAccount::revoked;
}

// The first match is the only one, since attachFeatures refuses a label claimed twice. Labels are
// asked for anew on each call, so a feature must keep returning the ones it had when it was
// attached.
ConnectionFeature* SessionModel::featureFor(std::string_view channel) const {
    for (const auto& f : features_)
        for (const auto& label : f->channelLabels())
            if (label == channel) return f.get();
    return nullptr;
}

void SessionModel::announceFeaturePermissions(bool inputOnly) {
    auto hear = [inputOnly](ConnectionFeature& f) {
        if (inputOnly) f.inputPermissionChanged();
        else f.permissionsChanged();
    };
    // Terminal sharing hears first: the other features read the terminal grant it takes.
    ConnectionFeature* terminal = TerminalSharing::of(*this);
    if (terminal) hear(*terminal);
    // Skips terminal sharing, which has already heard, so each feature is told once. Without
    // terminal sharing the pointer is null, equals no feature's address, and nobody is skipped.
    eachFeature([&](ConnectionFeature& f) {
        if (&f != terminal) hear(f);
    });
}

void SessionModel::resetFeatures() {
    // Terminal sharing is reset at the teardown's own steps (`resetTerminalState`), whose order the
    // viewer's and host's observers see.
    const ConnectionFeature* terminal = TerminalSharing::of(*this);
    // With no terminal sharing the comparison excludes nothing and every feature is reset.
    eachFeature([terminal](ConnectionFeature& f) {
        if (&f != terminal) f.reset();
    });
}

// The model handles the event first, so a feature that asks for the session's phase while handling
// it sees the state after the model's own reaction.
void SessionModel::transportEvent(const TransportEvent& event) {
    handleTransportEvent(event);
    eachFeature([&](ConnectionFeature& f) { f.transportEvent(event); });
}

// Same order as for transport events: the model takes the name in before the features hear it.
void SessionModel::peerDisplayNameReceived(const std::string& name) {
    handlePeerDisplayName(name);
    eachFeature([&](ConnectionFeature& f) { f.peerDisplayNameReceived(name); });
}

}  // namespace vexa::session
