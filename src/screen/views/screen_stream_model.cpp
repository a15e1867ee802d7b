/*
 * Adapts a live screen session to the observable values and calls the screen views use. State
 * flows one way: observers on the session's media, control, connection, clipboard, audio and
 * microphone parts copy their values into this model, and `controlChanged` tells views to ask
 * again for what is computed on demand. Commands go the other way, straight to the session. The
 * session is held weakly, so a view keeping a model does not keep the session alive; once it is
 * gone, queries answer no or empty and commands do nothing. Views get their model from
 * `ScreenStreamModel::of`, which shares one per session.
 */
#include "screen/views/screen_stream_model.h"

#include "base/main_loop.h"
#include "screen/screen_session.h"
#include "platform/video/video_image.h"

namespace vexa::screen::views {

// The picture's pixels stay with the picture; the texture holds it.
Glib::RefPtr<Gdk::Texture> pictureTexture(const std::shared_ptr<const platform::video::VideoImage>& picture) {
    // The texture reads the buffer without copying, so a short one would be read past its end. A
    // 1920 by 1080 picture needs 8,294,400 bytes. The sizes are widened before multiplying so the
    // product can't overflow an int.
    if (!picture || picture->width <= 0 || picture->height <= 0 ||
        picture->bgra.size() < std::size_t(picture->width) * std::size_t(picture->height) * 4)
        return {};
    using Picture = std::shared_ptr<const platform::video::VideoImage>;
    // A heap copy of the shared pointer keeps the picture alive for as long as the bytes exist;
    // the free function deletes that copy.
    auto* owner = new Picture(picture);
    GBytes* bytes = g_bytes_new_with_free_func(
        picture->bgra.data(), picture->bgra.size(), [](gpointer p) { delete static_cast<Picture*>(p); }, owner);
    // Rows are tightly packed, with no padding: 1920 pixels make a stride of 7680 bytes.
    GdkTexture* texture = gdk_memory_texture_new(picture->width, picture->height, GDK_MEMORY_B8G8R8A8_PREMULTIPLIED,
                                                 bytes, std::size_t(picture->width) * 4);
    // The texture holds its own reference to the bytes, so this one can go; keeping it would leak
    // the picture.
    g_bytes_unref(bytes);
    // The wrapper takes over the reference from `gdk_memory_texture_new`, so no unref follows.
    return Glib::wrap(texture);
}

namespace {

using Picture = screen::GuestVideoSession::Picture;

class SessionStreamModel final : public ScreenStreamModel {
public:
    // The parameter keeps the session alive while the observers are connected; afterwards only the
    // weak pointer remains.
    explicit SessionStreamModel(std::shared_ptr<screen::ScreenSession> session) : session_(session) {
        using Phase = screen::ScreenSession::ConnectionPhase;
        auto& m = *session;
        const auto controls = [this](const auto&) { controlChanged.emit(); };
        subscriptions_.push_back(m.media.receivedImage.observeInitial([this](const Picture& picture) {
            // Read before `image` is replaced, to tell a picture appearing or vanishing from one
            // merely following another.
            const bool had = bool(image.get());
            image.set(pictureTexture(picture));
            // A grant is usable while a picture shows, whichever picture it is: announcing every frame
            // rebuilt the bar (closing its menus) many times a second.
            if (had != bool(image.get())) controlChanged.emit();
        }));
        // Shared by the two observers below, as the result depends on both mode and position. It
        // captures the session weakly, since a strong capture would be stored in this model and
        // keep the session alive.
        const auto cursor = [this, weak = session_](const auto&) {
            auto m = weak.lock();
            if (!m) return;
            const auto& position = m->media.remoteCursorPosition.get();
            std::optional<ViewPoint> shown;
            // A position is passed on only in local cursor mode. In other modes, or with no
            // position known, the value is empty.
            if (m->media.activeCursorMode.get() == protocol::GuestCursorMode::local && position)
                shown = ViewPoint{position->x, position->y};
            remoteCursor.setIfChanged(shown);
        };
        subscriptions_.push_back(m.media.activeCursorMode.observe(cursor));
        subscriptions_.push_back(m.media.remoteCursorPosition.observeInitial(cursor));
        subscriptions_.push_back(m.media.isRemoteDisplayAsleep.observeInitial([this](bool asleep) {
            isRemoteDisplayAsleep.setIfChanged(asleep);
            controlChanged.emit();
        }));
        subscriptions_.push_back(m.control.canSendRemoteControl.observeInitial([this](bool can) {
            canSendRemoteControl.setIfChanged(can);
            // The number itself means nothing; views only need to see it change. It also moves
            // when the session reports a new input target, below.
            inputTargetRevision.set(inputTargetRevision.get() + 1);
            controlChanged.emit();
        }));
        // Queued input thrown away unsent: the control surface starts over.
        subscriptions_.push_back(m.control.inputTargetRevision.observe(
            [this](const Uuid&) { inputTargetRevision.set(inputTargetRevision.get() + 1); }));
        // Which swipes the host takes directly, as its grant says.
        subscriptions_.push_back(m.control.directSwipeFingerCounts.observeInitial(
            [this](const std::set<int>& counts) { directSwipeFingerCounts.setIfChanged(counts); }));
        // The phase is reduced to two flags, so in any phase other than connected and ended both
        // are false. They are set before `controlChanged`, so its listeners read the new values.
        subscriptions_.push_back(m.connection.phase.observeInitial([this](Phase phase) {
            connected.setIfChanged(phase == Phase::connected);
            ended.setIfChanged(phase == Phase::ended);
            controlChanged.emit();
        }));
        subscriptions_.push_back(m.connection.errorMessage.observeInitial(
            [this](const std::optional<std::string>& message) { errorMessage.set(message); }));
        subscriptions_.push_back(m.connection.peerDisplayName.observeInitial(
            [this](const std::optional<std::string>& name) { peerDisplayName.set(name); }));
        subscriptions_.push_back(m.media.remoteScreenAvailable.observe(controls));
        subscriptions_.push_back(
            m.clipboard.clipboardEnabled.observeInitial([this](bool on) { clipboardEnabled.setIfChanged(on); }));
        subscriptions_.push_back(m.clipboard.clipboardMessage.observeInitial(
            [this](const std::optional<std::string>& message) { clipboardMessage.set(message); }));
        subscriptions_.push_back(
            m.screenAudio().screenAudioEnabled.observeInitial([this](bool on) { screenAudioEnabled.setIfChanged(on); }));
        subscriptions_.push_back(m.screenAudio().screenAudioMessage.observeInitial(
            [this](const std::optional<std::string>& message) { screenAudioMessage.set(message); }));
        using MicrophoneState = screen::ScreenMicrophoneSession::State;
        // Any state but off counts as on, while only active counts as sending. In a state between
        // the two, the switch is on but nothing is reported as sent yet.
        subscriptions_.push_back(m.microphone->state.observeInitial([this](const MicrophoneState& state) {
            microphoneSending.setIfChanged(state == MicrophoneState::active);
            microphoneOn.setIfChanged(state != MicrophoneState::off);
        }));
        subscriptions_.push_back(m.microphone->message.observeInitial(
            [this](const std::optional<std::string>& message) { microphoneMessage.set(message); }));
    }

    std::optional<Uuid> activeControlGrant() const override {
        auto m = session_.lock();
        return m ? m->activeControlGrant() : std::nullopt;
    }
    bool canShowRemoteScreen() const override {
        auto m = session_.lock();
        return m && m->canShowRemoteScreen();
    }
    void sendInput(const Frame& frame) override {
        if (auto m = session_.lock()) m->sendInput(frame);
    }
    void sendInputUnderGrant(const Frame& frame, const Uuid& grant) override {
        if (auto m = session_.lock()) m->sendInputUnderGrant(frame, grant);
    }
    void setScreenViewVisible(bool visible, const Uuid& view) override {
        if (auto m = session_.lock()) m->setScreenViewVisible(visible, view);
    }
    bool keepAliveForClipboard() override {
        auto m = session_.lock();
        return m && m->keepAliveForClipboard();
    }
    // The switch shows what the model accepted (a refused switch springs back).
    void setScreenAudioEnabled(bool enabled) override {
        if (auto m = session_.lock()) m->screenAudio().setScreenAudioEnabled(enabled);
        // Uses `set`, not `setIfChanged`: after a refusal the value here is still false, as
        // before, yet the switch already shows on and has to be told.
        if (auto m = session_.lock()) screenAudioEnabled.set(m->screenAudio().screenAudioEnabled.get());
    }
    // As with audio, a switch the session did not take springs back.
    void setMicrophoneEnabled(bool enabled) override {
        auto m = session_.lock();
        if (!m) return;
        m->microphone->setEnabled(enabled);
        // Reads the state back after the request, instead of trusting `enabled`, by the same test
        // as the state observer.
        microphoneOn.set(m->microphone->state.get() != screen::ScreenMicrophoneSession::State::off);
    }
    // Nothing is read back here; the flags follow when the session's microphone state changes.
    void stopMicrophone() override {
        if (auto m = session_.lock()) m->microphone->stop();
    }
    bool hasClipboardGrant() const override {
        auto m = session_.lock();
        return m && m->hasClipboardGrant();
    }
    void setClipboardEnabled(bool enabled) override {
        if (auto m = session_.lock()) m->setClipboardEnabled(enabled);
    }
    void requestKeyFrame() override {
        auto m = session_.lock();
        auto transport = m ? m->transport() : nullptr;
        // A transport can only come from a live session, so past this check `m` is not null
        // either.
        if (!transport) return;
        spawn(askKeyFrame(std::move(transport), m->registeredScreenID()));
    }

    void stop() override {
        if (auto m = session_.lock()) m->stop();
    }

private:
    // Static and with parameters by value: they live in the coroutine's frame, so the ask can
    // outlast both this model and the call that spawned it.
    static Task<void> askKeyFrame(std::shared_ptr<transport::Transport> transport, std::optional<Uuid> screen) {
        try {
            auto call = transport->video().requestGuestVideoKeyframe(screen);
            // Gives up this coroutine's share of the transport once the call is made, so waiting
            // for the answer does not hold it.
            transport.reset();
            co_await std::move(call);
        } catch (const CancellationError&) {
            // Caught ahead of the general handler so that a cancellation reaches the task
            // machinery instead of being dropped like a failed ask.
            throw;
        } catch (const std::exception&) {
            // A failed ask is dropped; the user may reload again.
        }
    }

    std::weak_ptr<screen::ScreenSession> session_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace

// Two views asking for the same session get the same model, so they share its values and its one
// set of observers. `session` must not be null, as the model's constructor dereferences it.
std::shared_ptr<ScreenStreamModel> ScreenStreamModel::of(const std::shared_ptr<screen::ScreenSession>& session) {
    struct Entry {
        // Both pointers are weak, so the list keeps neither alive. When the last view lets go of a
        // model its entry expires, and the next request builds a new one.
        std::weak_ptr<screen::ScreenSession> session;
        std::weak_ptr<ScreenStreamModel> stream;
    };
    static std::vector<Entry> made;
    // Dead entries are dropped on each call, which keeps the list from growing over many sessions
    // and leaves only live ones to compare.
    std::erase_if(made, [](const Entry& e) { return e.session.expired() || e.stream.expired(); });
    for (const auto& e : made)
        if (e.session.lock() == session)
            if (auto existing = e.stream.lock()) return existing;
    auto stream = std::make_shared<SessionStreamModel>(session);
    made.push_back({session, stream});
    return stream;
}

}  // namespace vexa::screen::views
