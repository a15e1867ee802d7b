// The session's features: taking them in, and passing the connection's own events on to each of them.
#include <stdexcept>

#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::session {

void SessionModel::attachFeatures(const std::vector<FeatureFactory>& factories) {
    featureFactories_ = factories;
    std::set<std::string> labels;
    for (const auto& make : factories) {
        auto made = make(*this);
        if (!made) continue;
        for (const auto& label : made->channelLabels())
            if (!labels.insert(label).second) throw std::logic_error("two features claim channel " + label);
        features_.push_back(made);
        // A feature's tool is announced on its own channel, often after every other change of the
        // connection; whatever follows this model must hear it as a change too.
        if (auto* tool = made->viewerTool())
            changeAnnouncements_.push_back(tool->observe([&signal = objectWillChange_](const bool&) { signal.emit(); }));
        made->attach(*this);
    }
}

template <class Hear>
void SessionModel::eachFeature(Hear&& hear) {
    const auto features = features_;
    for (const auto& feature : features) hear(*feature);
}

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
    eachFeature([&](ConnectionFeature& f) {
        if (&f != terminal) hear(f);
    });
}

void SessionModel::resetFeatures() {
    // Terminal sharing is reset at the teardown's own steps (`resetTerminalState`), whose order the
    // viewer's and host's observers see.
    const ConnectionFeature* terminal = TerminalSharing::of(*this);
    eachFeature([terminal](ConnectionFeature& f) {
        if (&f != terminal) f.reset();
    });
}

void SessionModel::transportEvent(const TransportEvent& event) {
    handleTransportEvent(event);
    eachFeature([&](ConnectionFeature& f) { f.transportEvent(event); });
}

void SessionModel::peerDisplayNameReceived(const std::string& name) {
    handlePeerDisplayName(name);
    eachFeature([&](ConnectionFeature& f) { f.peerDisplayNameReceived(name); });
}

}  // namespace vexa::session
