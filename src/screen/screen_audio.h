#pragma once
// Screen audio of one screen connection, on both sides. The viewer asks for the host's sound and plays
// the packets that come while its switch is on and the remote screen can be shown; a refused or failed
// request turns the switch off with "screen.audio.unavailable", a player that cannot start with
// "screen.audio.playback.failed". The host sends while its user shares screen audio
// ("mac.screen.shareAudio"), the viewer asks for it and the shared display is visible, and tells a
// viewer that asks while sharing is off that audio is unavailable.
//
// The connection model owns one, sets it up with the connection's media and finishes it with the
// connection. Main thread only; tasks and callbacks hold it weakly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/screen_audio_scheduler.h"
#include "audio/screen_audio_sender.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "transport/transport.h"

namespace vexa::screen {

class ScreenAudio : public transport::ScreenMediaObserver, public std::enable_shared_from_this<ScreenAudio> {
public:
    struct Environment {
        std::shared_ptr<UserDefaults> preferences;
        // The viewer's playback engine; none: the sound server's.
        audio::ScreenSystemAudioPlayer::MakeEngine makeEngine;
        // The host's recording of what it plays; none: the sound server's.
        std::shared_ptr<platform::audio::SystemAudio> systemAudio;
    };
    // What it reads of its connection model.
    struct Connection {
        std::function<bool()> connected;
        std::function<bool()> canShowRemoteScreen;
        // Host: the display being shared, and whether it is visible.
        std::function<std::optional<std::uint32_t>()> sharedDisplayID;
        std::function<bool()> displayVisible;
    };

    static std::shared_ptr<ScreenAudio> create(Environment environment);

    // Viewer: the switch as accepted, and why audio stopped.
    Published<bool> screenAudioEnabled{false};
    Published<std::optional<std::string>> screenAudioMessage;
    // Host: audio is being sent now.
    Published<bool> isSendingScreenAudio{false};

    void setUp(std::shared_ptr<transport::Transport> transport, std::optional<Uuid> screenID, bool host,
               Connection connection);
    // Viewer: the user's switch; on only while the remote screen can be shown.
    void setScreenAudioEnabled(bool enabled);
    // Host: re-evaluates sending when the request, the setting, sharing or the display's visibility changed.
    void updateHostScreenAudio();
    // The connection ended: stops the player or the sender and forgets the transport.
    void finish();

    // What the transport reports of the current revision.
    void screenAudioRequested(bool) override;
    void screenAudioPacket(std::uint32_t sequence, const std::vector<std::uint8_t>& data) override;
    void screenAudioUnavailable() override;

private:
    explicit ScreenAudio(Environment environment) : environment_(std::move(environment)) {}
    void turnOffWith(const char* messageKey);
    static Task<void> request(std::weak_ptr<ScreenAudio> weak, std::shared_ptr<transport::Transport> transport,
                              bool enabled, std::optional<Uuid> screen);
    static Task<void> reportUnavailable(std::shared_ptr<transport::Transport> transport, std::optional<Uuid> screen);

    Environment environment_;
    std::shared_ptr<transport::Transport> transport_;
    std::optional<Uuid> screenID_;
    bool host_ = false;
    Connection connection_;
    std::unique_ptr<audio::ScreenSystemAudioPlayer> player_;
    ScopedTask audioRequest_;
    std::shared_ptr<audio::ScreenAudioSender> sender_;
    std::optional<Subscription> sharingSetting_;
};

}  // namespace vexa::screen
