#pragma once
// Terminal sharing on one connection, as a connection feature: it takes the terminal channel's events
// (its frames, its opening and its closing) and drops the channel's state, host's and viewer's
// attachments included, when the channel or the connection ends.
// A session configured without it never opens the channel: it sends no terminal frame and takes none.
#include <memory>
#include <string>
#include <vector>

#include "session/connection_feature.h"
#include "session/session_transport.h"

namespace vexa::session {

class TerminalSharing final : public ConnectionFeature {
public:
    static constexpr std::string_view channelLabel = "terminal";

    static std::shared_ptr<TerminalSharing> create(SessionModel& model);
    // The feature a session model is configured with.
    static FeatureFactory factory();
    // The session's terminal sharing, none when it was configured without it.
    static TerminalSharing* of(const SessionModel& model);

    std::vector<std::string> channelLabels() const override { return {std::string(channelLabel)}; }
    void transportEvent(const TransportEvent& event) override;
    // Takes the session's terminal grant; a changed one goes to the viewer and to the hosted
    // attachments (a revoked access ends them, a revoked input makes them read-only).
    void inputPermissionChanged() override;
    // Called by the session's teardown at its own steps (`resetTerminalState`), not with the other
    // features at the phase change: the order of what each side observes is the teardown's.
    void reset() override;

private:
    struct Tag {};

public:
    TerminalSharing(Tag, SessionModel& model);

private:
    // The channel opened while connected (or its early opening is replayed once connected).
    void channelOpened(SessionModel& model);

    std::weak_ptr<SessionModel> model_;
};

}  // namespace vexa::session
