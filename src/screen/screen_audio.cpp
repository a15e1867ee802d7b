/*
 * Carries screen sound over the transport in whichever role setUp gave the object. On the viewer,
 * the switch spawns a request to the host, and arriving packets go to a player made on demand. On
 * the host, a single function works out which display, if there is one, the sender should record.
 * Both roles share transport_ and connection_, and finish clears them, which turns late calls into
 * no-ops. setUp runs finish first, so it can be called again on the same object.
 */
#include "screen/screen_audio.h"

#include "base/notification_center.h"
#include "base/strings.h"
#include "settings/settings_keys.h"

namespace vexa::screen {

namespace {

// The sender's view of the connection's transport, which it holds for the life of the sender.
class TransportAudioLink final : public audio::ScreenAudioLink {
public:
    TransportAudioLink(std::shared_ptr<transport::Transport> transport, std::optional<Uuid> screen)
        : transport_(std::move(transport)), screen_(screen) {}
    Task<void> sendPacket(std::vector<std::uint8_t> data, std::uint32_t advance) override {
        return transport_->media().sendScreenAudioPacket(std::move(data), advance, screen_);
    }
    Task<void> reportUnavailable() override { return transport_->media().reportScreenAudioUnavailable(screen_); }
    bool audioRequested() const override { return transport_->media().screenAudioRequested(); }

private:
    std::shared_ptr<transport::Transport> transport_;
    std::optional<Uuid> screen_;
};

}  // namespace

std::shared_ptr<ScreenAudio> ScreenAudio::create(Environment environment) {
    return std::shared_ptr<ScreenAudio>(new ScreenAudio(std::move(environment)));
}

void ScreenAudio::setUp(std::shared_ptr<transport::Transport> transport, std::optional<Uuid> screenID, bool host,
                        Connection connection) {
    finish();
    transport_ = std::move(transport);
    screenID_ = screenID;
    host_ = host;
    connection_ = std::move(connection);
    if (!transport_) return;
    transport_->channels().observe(shared_from_this());
    if (!host_) return;
    auto systemAudio = environment_.systemAudio ? environment_.systemAudio : platform::audio::makeSoundServerRecorder();
    // A strong capture in a factory handed to the sender this object owns could form a cycle that
    // keeps both alive.
    std::weak_ptr<ScreenAudio> weak = weak_from_this();
    sender_ = audio::ScreenAudioSender::create(
        std::make_shared<TransportAudioLink>(transport_, screenID_), [systemAudio, weak] {
            // True only while the id is the display shared now; a gone object, a missing callback
            // or an empty optional gives false.
            auto displayExists = [weak](std::uint32_t id) {
                auto a = weak.lock();
                return a && a->connection_.sharedDisplayID && a->connection_.sharedDisplayID() == id;
            };
            return audio::ScreenSystemAudioCapture::create({systemAudio, displayExists});
        });
    if (environment_.preferences)
        sharingSetting_ = environment_.preferences->notifications().observe(
            settings::notifications::screenAudioSharingDidChange, nullptr, [weak](const Notification&) {
                if (auto a = weak.lock()) a->updateHostScreenAudio();
            });
}

void ScreenAudio::finish() {
    audioRequest_ = ScopedTask();
    if (player_) {
        player_->stop();
        player_.reset();
    }
    screenAudioEnabled.setIfChanged(false);
    if (screenAudioMessage.get()) screenAudioMessage.set(std::nullopt);
    if (sender_) {
        // Starting with no display is how sending is stopped, before this object lets go of the
        // sender.
        sender_->start(std::nullopt);
        sender_.reset();
    }
    sharingSetting_.reset();
    isSendingScreenAudio.setIfChanged(false);
    transport_.reset();
    connection_ = Connection{};
}

// --- viewer

void ScreenAudio::setScreenAudioEnabled(bool enabled) {
    if (host_ || !transport_) return;
    // Only switching on needs the remote screen; switching off passes even when it can no longer
    // be shown.
    if (enabled && !(connection_.canShowRemoteScreen && connection_.canShowRemoteScreen())) return;
    // Cleared before the equality test, so switching off while already off dismisses the last
    // failure without a new request.
    screenAudioMessage.set(std::nullopt);
    if (enabled == screenAudioEnabled.get()) return;
    screenAudioEnabled.set(enabled);
    if (!enabled && player_) {
        player_->stop();
        player_.reset();
    }
    audioRequest_ = spawn(request(weak_from_this(), transport_, enabled, screenID_));
}

Task<void> ScreenAudio::request(std::weak_ptr<ScreenAudio> weak, std::shared_ptr<transport::Transport> transport,
                                bool enabled, std::optional<Uuid> screen) {
    if (co_await isCancelled()) co_return;
    bool failed = false;
    try {
        auto call = transport->media().requestScreenAudio(enabled, screen);
        // Dropped before the wait, so that this coroutine's own reference does not keep the
        // transport alive while the host has yet to answer.
        transport.reset();
        co_await std::move(call);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // co_await is not allowed inside a handler, so the failure is noted here and handled
        // below.
        failed = true;
    }
    // A failed request to switch off is of no interest.
    if (!failed || !enabled) co_return;
    const bool cancelled = co_await isCancelled();
    auto a = weak.lock();
    if (cancelled || !a || !a->screenAudioEnabled.get()) co_return;
    a->turnOffWith("screen.audio.unavailable");
}

// The message must be set second, since setScreenAudioEnabled clears it. Going through the switch
// also stops the player and sends the host a request to stop.
void ScreenAudio::turnOffWith(const char* messageKey) {
    setScreenAudioEnabled(false);
    screenAudioMessage.set(localized(messageKey));
}

void ScreenAudio::screenAudioUnavailable() {
    if (host_ || !screenAudioEnabled.get()) return;
    turnOffWith("screen.audio.unavailable");
}

void ScreenAudio::screenAudioPacket(std::uint32_t sequence, const std::vector<std::uint8_t>& data) {
    if (host_ || !screenAudioEnabled.get() || !connection_.canShowRemoteScreen || !connection_.canShowRemoteScreen())
        return;
    // A stopped engine is started again in the same player; a new player is made only when none
    // exists, as with the first packet after switching on.
    if (!player_ || !player_->engineRunning()) {
        if (!player_) {
            auto make = environment_.makeEngine ? environment_.makeEngine
                                                : [] { return platform::audio::makeSoundServerEngine(); };
            player_ = std::make_unique<audio::ScreenSystemAudioPlayer>(std::move(make));
        }
        try {
            player_->start();
        } catch (const std::exception&) {
            turnOffWith("screen.audio.playback.failed");
            return;
        }
    }
    player_->scheduler()->receive(sequence, data);
}

// --- host

void ScreenAudio::screenAudioRequested(bool) { updateHostScreenAudio(); }

// Works out the display afresh on each call, so it may follow a change of any input. If the viewer
// asks while the display is hidden, the sender gets no display and the viewer is told nothing; if
// the viewer asks while sharing is off, the sender gets no display and unavailability is reported.
void ScreenAudio::updateHostScreenAudio() {
    if (!host_ || !transport_) return;
    const bool requested = connection_.connected && connection_.connected() && transport_->media().screenAudioRequested();
    const bool allowed = !environment_.preferences || settings::sharesScreenAudio(*environment_.preferences);
    std::optional<std::uint32_t> display;
    if (allowed && requested && connection_.displayVisible && connection_.displayVisible() &&
        connection_.sharedDisplayID)
        display = connection_.sharedDisplayID();
    if (sender_) sender_->start(display);
    isSendingScreenAudio.setIfChanged(display.has_value() && sender_ != nullptr);
    if (requested && !allowed) spawn(reportUnavailable(transport_, screenID_));
}

// A failed report is dropped, while cancellation is passed on.
Task<void> ScreenAudio::reportUnavailable(std::shared_ptr<transport::Transport> transport, std::optional<Uuid> screen) {
    try {
        auto call = transport->media().reportScreenAudioUnavailable(screen);
        transport.reset();
        co_await std::move(call);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
}

}  // namespace vexa::screen
