#pragma once
// A paired computer's screen session, on its session's already connected transport: it starts
// connected, with the session's connection figures, and hears only the screen's channels (the session
// keeps the transport's own events). It ends once, by the user's stop, the host's stop of its sharing
// or the capture's end, and hands that end back; the transport stays the session's. The viewer's and
// the host's screen features make them through the two factories. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "protocol/connection_keys.h"
#include "protocol/screen_video_preference.h"
#include "screen/peer_screen_viewer.h"
#include "screen/screen_session.h"
#include "transport/transport.h"

namespace vexa::screen {

class PairedScreen final : public HostedScreen, public std::enable_shared_from_this<PairedScreen> {
public:
    // What one screen session is made for.
    struct Session {
        std::shared_ptr<transport::Transport> transport;
        Uuid screenID;
        bool isHost = false;
        protocol::ScreenVideoPreference preference;
        std::optional<Date> connectedAt;
        std::optional<protocol::ConnectionSignaling> signalingKeys;
        // Called once when the screen ends.
        std::function<void()> onEnd;
        // Whether files received from the peer carry their origin (its per-device setting); none: they do.
        std::function<bool()> receivedFileCheck;
    };

    static std::shared_ptr<PairedScreen> create(Session session, ScreenSession::Environment environment);
    // The viewer's screen models of a session's screens, on the session's own transport; each hands the
    // session's screen slot back when it ends. None for a session on a transport of another kind.
    static RegisteredScreenFactory viewerFactory(ScreenSession::Environment environment);
    // The host's screen models of a session's accepted screens, on the session's own transport; each
    // captures on the live environment.
    static HostedScreenFactory hostFactory(ScreenSession::Environment environment);
    ~PairedScreen() override;
    PairedScreen(const PairedScreen&) = delete;
    PairedScreen& operator=(const PairedScreen&) = delete;

    const std::shared_ptr<ScreenSession>& screen() const { return screen_; }
    const std::optional<Date>& connectedAt() const { return connectedAt_; }
    const std::optional<protocol::ConnectionSignaling>& signalingKeys() const { return signalingKeys_; }
    // Ends the screen; `message` is the failure the user sees. The end is handed back the first time.
    void finish(std::optional<std::string> message = std::nullopt);

    std::shared_ptr<ScreenSession> session() const override { return screen_; }
    // The user's or an agent's request to end the screen; nothing once it ended.
    void stop() override;
    void observeQualitySettings() override { screen_->observeQualitySettings(); }
    void setControlRequested(bool requested) override { screen_->setRegisteredControlRequested(requested); }
    void startCapture(std::uint32_t display) override;
    std::optional<std::string> captureFailure() const override { return screen_->captureFailure(); }

private:
    PairedScreen(std::shared_ptr<transport::Transport> transport, bool isHost, ScreenSession::Environment environment);

    std::shared_ptr<transport::Transport> transport_;
    const bool isHost_;
    bool connected_ = false;
    // Renewed when the screen ends: its session's late work is dropped.
    std::int64_t generation_ = 0;
    std::optional<Date> connectedAt_;
    std::optional<protocol::ConnectionSignaling> signalingKeys_;
    std::function<void()> onEnd_;
    // Reads the fields above through `this`; the destructor detaches it.
    std::shared_ptr<ScreenSession> screen_;
};

}  // namespace vexa::screen
