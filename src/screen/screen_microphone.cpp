/*
 * Runs one side of a shared microphone for a screen session, as either the sending viewer or the
 * receiving host. On the viewer, setEnabled() sends a request, accepted() starts the capture, and
 * its packets go out through sendPacket() once the state is active. On the host, requestReceived()
 * prepares a receiver and replies, after which packetReceived() feeds it. Both roles share one
 * state, one message and one operation_ slot for the current task, and reset() clears them all.
 * For that reason callers reset first and then spawn a reply or set a message. Tasks and callbacks
 * hold the session weakly and check again that it is still current after each wait.
 */
#include "screen/screen_microphone.h"

#include <system_error>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "platform/audio/sound_server_modules.h"
#include "screen/microphone/microphone_input.h"
#include "settings/settings_keys.h"
#include "transport/transport.h"

namespace vexa::screen {

namespace {

// Rethrows the stored exception so the catch clauses can pick a number by type; the result is
// meant for log lines. Types not listed give 0. The pointer must not be null, because
// std::rethrow_exception requires a real exception.
int errorCode(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MicrophoneCaptureError& e) {
        return e.code();
    } catch (const ScreenMicrophoneFailure& e) {
        return e.code();
    } catch (const std::system_error& e) {
        return e.code().value();
    } catch (...) {
        return 0;
    }
}

// Kept once a server answered; asked again after a failure.
bool soundServerSupported() {
    static bool answered = false;
    if (!answered) answered = platform::audio::soundServerAnswers();
    return answered;
}

}  // namespace

// The object has to be owned by a shared_ptr because tasks and callbacks take weak_from_this(),
// which yields an empty pointer until such an owner exists. The constructor therefore can't hand
// out references to itself.
std::shared_ptr<ScreenMicrophoneSession> ScreenMicrophoneSession::create(Environment environment) {
    return std::shared_ptr<ScreenMicrophoneSession>(new ScreenMicrophoneSession(std::move(environment)));
}

ScreenMicrophoneSession::ScreenMicrophoneSession(Environment environment) : environment_(std::move(environment)) {
    // The clock is filled in before makeInput, since the default factory copies the clock at the
    // moment the lambda is built.
    if (!environment_.clock) environment_.clock = Clock::system();
    if (!environment_.hostSupported) environment_.hostSupported = soundServerSupported;
    if (!environment_.makeInput)
        environment_.makeInput = [clock = environment_.clock] { return std::make_shared<SoundServerMicrophoneInput>(std::string(), clock); };
    defaults_ = environment_.defaults ? environment_.defaults : UserDefaults::inMemory();
    if (!environment_.hosts) environment_.hosts = std::make_shared<ScreenMicrophoneHostSlot>();
}

// Ends running work without going through reset(), so state and message are left alone and the
// peer is sent nothing.
ScreenMicrophoneSession::~ScreenMicrophoneSession() {
    if (operation_) operation_->cancel();
    if (source_) source_->stop();
    if (host_) host_->stop();
}

const char* ScreenMicrophoneSession::stateName(State state) {
    switch (state) {
        case State::off: return "off";
        case State::requesting: return "requesting";
        case State::active: return "active";
    }
    return "off";
}

// Maps a reason word from the peer or the receiver to a text key. A known word wins whatever the
// flag says: "busy" gives the host.busy key in both cases. A missing or unknown word falls back on
// the flag, so no reason with accepted true reads as a lost connection, and with false as
// unavailable.
const char* ScreenMicrophoneSession::refusalKey(const std::optional<std::string>& reason, bool accepted) {
    static const std::pair<const char*, const char*> keys[] = {
        {"disabled", "screen.microphone.host.disabled"}, {"screen", "screen.microphone.host.screen"},
        {"unsupported", "screen.microphone.os.required"}, {"busy", "screen.microphone.host.busy"},
        {"device", "screen.microphone.host.failed"},     {"permission", "screen.microphone.host.permission"},
        {"timeout", "screen.microphone.host.timeout"},   {"stopped", "screen.microphone.host.stopped"},
    };
    if (reason)
        for (const auto& [word, key] : keys)
            if (*reason == word) return key;
    return accepted ? "screen.microphone.connection.lost" : "screen.microphone.unavailable";
}

// Binds the session to a transport and a role. The transport is stored weakly, so the caller has
// to keep it alive; once it is gone, requests and replies quietly do nothing. Leaving out the
// authorization callback means every check is denied.
void ScreenMicrophoneSession::attach(std::shared_ptr<ScreenMicrophoneTransport> transport, std::optional<Uuid> screenID,
                                     bool isHost, std::shared_ptr<UserDefaults> defaults,
                                     std::function<bool()> authorized) {
    if (transport_.lock()) detach();
    isHost_ = isHost;
    transport_ = transport;
    screenID_ = screenID;
    authorized_ = authorized ? std::move(authorized) : [] { return false; };
    if (isHost) {
        if (defaults) defaults_ = std::move(defaults);
        // The subscription is a member of this session, so a strong capture in its handler could
        // keep the session alive through itself.
        std::weak_ptr<ScreenMicrophoneSession> weak = weak_from_this();
        preferenceChanges_ = defaults_->notifications().observe(
            settings::notifications::screenMicrophoneDidChange, nullptr, [weak](const Notification&) {
                auto self = weak.lock();
                if (!self) return;
                self->message.set(std::nullopt);
                // Turning the preference off ends a session in progress at once. The reset comes
                // before the reply, because reply() stores its task in operation_ and a later
                // reset would cancel it.
                if (!settings::keys::receiveMicrophone.get(*self->defaults_) && self->state.get() != State::off) {
                    self->reset();
                    self->reply("disabled");
                }
            });
    }
}

// Tears down locally and sends no withdrawal or refusal. Afterwards authorization is denied until
// the next attach().
void ScreenMicrophoneSession::detach() {
    reset();
    preferenceChanges_ = Subscription();
    transport_.reset();
    authorized_ = [] { return false; };
}

void ScreenMicrophoneSession::reset() {
    if (operation_) operation_->cancel();
    operation_.reset();
    // Moving the pointer out empties source_ before stop() runs, so a failure reported during the
    // stop no longer matches the current capture and is dropped.
    if (auto source = std::move(source_)) source->stop();
    source_.reset();
    if (auto host = std::move(host_)) host->stop();
    host_.reset();
    state.set(State::off);
    message.set(std::nullopt);
}

// The viewer's switch; a host ignores it. Enabling while already requesting or active clears the
// message and changes nothing else. Without authorization or a live transport the state simply
// stays off.
void ScreenMicrophoneSession::setEnabled(bool enabled) {
    if (isHost_) return;
    message.set(std::nullopt);
    if (!enabled) {
        stop();
        return;
    }
    if (state.get() != State::off) return;
    auto transport = transport_.lock();
    if (!authorized_() || !transport) return;
    // The state changes before the task is spawned because accepted() ignores an answer unless a
    // request is pending.
    state.set(State::requesting);
    // A withdrawal from an earlier stop() may still occupy the slot; it is cancelled before the
    // new request takes over.
    if (operation_) operation_->cancel();
    operation_ = spawn(requestTask(weak_from_this(), transport, screenID_));
}

// Sends the request and handles only its failure. Success leaves the state at requesting until the
// transport reports acceptance or unavailability. The inner block drops the strong reference
// before the wait, so a slow request doesn't prolong the session's life.
Task<void> ScreenMicrophoneSession::requestTask(std::weak_ptr<ScreenMicrophoneSession> weak,
                                                std::shared_ptr<ScreenMicrophoneTransport> transport,
                                                std::optional<Uuid> screen) {
    {
        auto self = weak.lock();
        if (!self) co_return;
        if (!self->authorized_()) {
            self->stop();
            co_return;
        }
    }
    std::exception_ptr error;
    try {
        co_await transport->requestScreenMicrophone(true, screen);
    } catch (...) {
        error = std::current_exception();
    }
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block. Cancellation is read before stop(), which may cancel this same task.
    const bool cancelled = co_await isCancelled();
    if (!error || cancelled) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    DebugLogStore::log("viewer.microphone.request.failed code=" + std::to_string(errorCode(error)));
    self->stop();
    // Set after stop(), whose reset clears the message.
    self->message.set(localized("screen.microphone.request.failed"));
}

// A host resets and tells the viewer why: "stopped", or "screen" when authorization has gone. A
// viewer resets and sends a withdrawal. Once the state is off nothing more is sent, so repeated
// calls produce one notice.
void ScreenMicrophoneSession::stop() {
    if (isHost_) {
        const bool authorized = authorized_();
        if (state.get() == State::off) return;
        reset();
        reply(authorized ? "stopped" : "screen");
        return;
    }
    if (state.get() == State::off) return;
    reset();
    if (auto transport = transport_.lock()) operation_ = spawn(withdrawTask(transport, screenID_));
}

Task<void> ScreenMicrophoneSession::withdrawTask(std::shared_ptr<ScreenMicrophoneTransport> transport,
                                                 std::optional<Uuid> screen) {
    try {
        co_await transport->requestScreenMicrophone(false, screen);
    } catch (...) {
        // a withdrawal that cannot be sent changes nothing here
    }
}

// Starts capturing after the host agrees. The state remains requesting while the input opens, so
// the source_ check is what keeps a duplicate acceptance from starting a second capture.
void ScreenMicrophoneSession::accepted() {
    auto transport = transport_.lock();
    if (isHost_ || state.get() != State::requesting || !transport || source_) return;
    if (!authorized_()) {
        stop();
        return;
    }
    DebugLogStore::log("viewer.microphone.accepted");
    source_ = ScreenMicrophoneCapture::create(environment_.makeInput(), environment_.clock);
    operation_ = spawn(captureTask(weak_from_this(), source_, transport, screenID_));
}

// Opens the capture and moves the session to active. The local strong pointer keeps the capture
// alive during start(), even if the session drops it meanwhile. The callbacks take it weakly,
// because a capture that stores them would otherwise own itself.
Task<void> ScreenMicrophoneSession::captureTask(std::weak_ptr<ScreenMicrophoneSession> weak,
                                                std::weak_ptr<ScreenMicrophoneCapture> weakCapture,
                                                std::shared_ptr<ScreenMicrophoneTransport> transport,
                                                std::optional<Uuid> screen) {
    auto capture = weakCapture.lock();
    if (!capture) co_return;
    ScreenMicrophoneCapture::Sender sender = [weak, weakCapture, transport, screen](
                                                 std::uint32_t sequence, std::vector<std::uint8_t> packet) -> Task<void> {
        // This lambda is not a coroutine: it passes its captures as by-value parameters into
        // sendPacket(), whose frame then owns them. The returned task doesn't depend on the lambda
        // still existing.
        return sendPacket(weak, weakCapture, transport, screen, sequence, std::move(packet));
    };
    auto failure = [weak, weakCapture](std::exception_ptr error) {
        auto self = weak.lock();
        auto c = weakCapture.lock();
        // The identity check discards a late failure from a capture that has been stopped or
        // replaced.
        if (self && c && self->source_ == c) self->handleCaptureFailure(error);
    };
    std::exception_ptr error;
    try {
        co_await capture->start(std::move(sender), std::move(failure));
    } catch (...) {
        error = std::current_exception();
    }
    const bool cancelled = co_await isCancelled();
    auto self = weak.lock();
    // If the user switched off while the input was opening, source_ no longer matches, and the
    // finished start must not turn the state back to active.
    if (cancelled || !self || self->source_ != capture) co_return;
    if (error) {
        self->handleCaptureFailure(error);
        co_return;
    }
    // Authorization may have been withdrawn during the wait, so it is asked again.
    if (self->authorized_()) {
        self->state.set(State::active);
        DebugLogStore::log("viewer.microphone.active");
    } else {
        self->stop();
    }
}

void ScreenMicrophoneSession::handleCaptureFailure(std::exception_ptr error) {
    const char* word = "unavailable";
    const char* key = "screen.microphone.capture.failed";
    try {
        std::rethrow_exception(error);
    } catch (const MicrophoneCaptureError& e) {
        switch (e.failure()) {
            case MicrophoneFailure::permissionDenied: word = "permission"; key = "screen.microphone.mac.denied"; break;
            case MicrophoneFailure::busy: word = "busy"; key = "screen.microphone.mac.busy"; break;
            case MicrophoneFailure::unsafeInput: word = "input"; key = "screen.microphone.mac.input"; break;
            case MicrophoneFailure::routeChanged: word = "route"; key = "screen.microphone.mac.changed"; break;
            case MicrophoneFailure::unavailable: break;
        }
    } catch (...) {
    }
    // Logged before stop(), which would turn the reported state into off.
    DebugLogStore::log(std::string("viewer.microphone.failed state=") + stateName(state.get()) + " reason=" + word +
                       " code=" + std::to_string(errorCode(error)));
    stop();
    message.set(localized(key));
}

void ScreenMicrophoneSession::unavailable() {
    if (state.get() == State::off) return;
    auto transport = transport_.lock();
    auto reason = transport ? transport->screenMicrophoneFailureReason() : std::nullopt;
    // Read before stop() clears source_. It tells a connection lost after acceptance from a
    // request that was never taken up, and selects the fallback text.
    const bool captured = source_ != nullptr;
    DebugLogStore::log(std::string("viewer.microphone.peer-unavailable accepted=") + (captured ? "true" : "false") +
                       " reason=" + reason.value_or("unknown"));
    stop();
    message.set(localized(refusalKey(reason, captured)));
}

// Handles the viewer's request on the host. A withdrawal is not answered. A new request restarts
// from scratch even when one is active, releasing the old receiver before prepareHost() asks for
// another.
void ScreenMicrophoneSession::requestReceived(bool enabled) {
    if (!isHost_) return;
    if (!enabled) {
        if (state.get() != State::off) reset();
        return;
    }
    reset();
    auto reason = prepareHost();
    if (reason) message.set(localized(refusalKey(reason, false)));
    else state.set(State::requesting);
    reply(reason);
}

// Returns the refusal word, or nullopt when the receiver is ready. The first failing check
// decides: without authorization and with the preference off, the viewer is told "screen", not
// "disabled".
std::optional<std::string> ScreenMicrophoneSession::prepareHost() {
    if (!authorized_()) return "screen";
    if (!environment_.hostSupported()) return "unsupported";
    if (!settings::keys::receiveMicrophone.get(*defaults_)) return "disabled";
    std::weak_ptr<ScreenMicrophoneSession> weak = weak_from_this();
    host_ = ScreenMicrophoneHost::create(
        environment_.hosts,
        [weak] {
            if (auto self = weak.lock()) self->state.set(State::active);
        },
        [weak](const std::string& reason) {
            auto self = weak.lock();
            if (!self) return;
            // Skips the reply when the session is already off, so one ending isn't reported twice.
            // The message is set last because reset() clears it.
            if (self->state.get() != State::off) {
                self->reset();
                self->reply(reason);
            }
            self->message.set(localized(refusalKey(reason, true)));
        },
        environment_.output, environment_.clock, defaults_);
    if (!host_) return "busy";
    return std::nullopt;
}

// Sends an acceptance for nullopt and a refusal otherwise. The revision is read here, not inside
// the task, so the answer belongs to the request that was current when the decision was made.
void ScreenMicrophoneSession::reply(std::optional<std::string> reason) {
    auto transport = transport_.lock();
    if (!transport) return;
    const auto revision = transport->screenMicrophoneRequestRevision();
    DebugLogStore::log("host.microphone.reply revision=" + std::to_string(revision) + " reason=" +
                       reason.value_or("accepted"));
    operation_ = spawn(replyTask(weak_from_this(), transport, reason, revision, screenID_));
}

Task<void> ScreenMicrophoneSession::replyTask(std::weak_ptr<ScreenMicrophoneSession> weak,
                                              std::shared_ptr<ScreenMicrophoneTransport> transport,
                                              std::optional<std::string> reason, std::int64_t revision,
                                              std::optional<Uuid> screen) {
    bool failed = false;
    try {
        co_await transport->acceptScreenMicrophone(!reason, screen, revision, reason);
    } catch (...) {
        failed = true;
    }
    const bool cancelled = co_await isCancelled();
    // A refusal that fails to send needs no cleanup, as its callers have already shut down the
    // receiver. A failed acceptance does: the viewer may not know it can send, so the receiver is
    // released.
    if (!failed || cancelled || reason) co_return;
    if (auto self = weak.lock()) {
        self->reset();
        self->message.set(localized("screen.microphone.connection.lost"));
    }
}

// Checks authorization and preference for each packet, so revoking either takes effect mid-stream.
// The first packet after that resets and sends one refusal; the following ones stop at the empty
// host_.
void ScreenMicrophoneSession::packetReceived(std::uint32_t sequence, const std::vector<std::uint8_t>& packet) {
    if (!host_) return;
    std::optional<std::string> reason;
    if (!authorized_()) reason = "screen";
    else if (!settings::keys::receiveMicrophone.get(*defaults_)) reason = "disabled";
    if (!reason) {
        host_->receive(sequence, packet);
        return;
    }
    if (state.get() != State::off) {
        reset();
        reply(reason);
    }
}

Task<void> ScreenMicrophoneSession::sendPacket(std::weak_ptr<ScreenMicrophoneSession> weak,
                                              std::weak_ptr<ScreenMicrophoneCapture> weakCapture,
                                              std::shared_ptr<ScreenMicrophoneTransport> transport,
                                              std::optional<Uuid> screen, std::uint32_t sequence,
                                              std::vector<std::uint8_t> packet) {
    {
        auto self = weak.lock();
        auto capture = weakCapture.lock();
        // Packets produced before the session is active, or by a replaced capture, are dropped
        // without an error.
        if (!self || !capture || self->source_ != capture || self->state.get() != State::active) co_return;
        if (!self->authorized_()) {
            self->stop();
            co_return;
        }
    }
    // The strong references end with the block above, so a slow send holds the transport but not
    // the session. A send error passes on to whoever awaits this task.
    co_await transport->sendScreenMicrophonePacket(std::move(packet), sequence, screen);
}

namespace {

// Joins a session to a transport in both directions: outgoing calls return the media layer's task
// unchanged, and incoming events go to the session. It owns the transport but holds the session
// weakly, so events arriving after the session has ended are ignored.
class TransportLink : public ScreenMicrophoneTransport,
                      public transport::ScreenMediaObserver,
                      public std::enable_shared_from_this<TransportLink> {
public:
    TransportLink(std::shared_ptr<transport::Transport> transport, std::weak_ptr<ScreenMicrophoneSession> session)
        : transport_(std::move(transport)), session_(std::move(session)) {}

    Task<void> requestScreenMicrophone(bool enabled, std::optional<Uuid> screen) override {
        return transport_->media().requestScreenMicrophone(enabled, screen);
    }
    Task<void> sendScreenMicrophonePacket(std::vector<std::uint8_t> packet, std::uint32_t sequence,
                                          std::optional<Uuid> screen) override {
        return transport_->media().sendScreenMicrophonePacket(std::move(packet), sequence, screen);
    }
    Task<void> acceptScreenMicrophone(bool allowed, std::optional<Uuid> screen, std::int64_t revision,
                                      std::optional<std::string> reason) override {
        return transport_->media().acceptScreenMicrophone(allowed, screen, revision, std::move(reason));
    }
    std::int64_t screenMicrophoneRequestRevision() const override {
        return transport_->media().screenMicrophoneRequestRevision();
    }
    std::optional<std::string> screenMicrophoneFailureReason() const override {
        return transport_->media().screenMicrophoneFailureReason();
    }

    void screenMicrophoneRequest(bool enabled) override {
        if (auto s = session_.lock()) s->requestReceived(enabled);
    }
    void screenMicrophoneAccepted() override {
        if (auto s = session_.lock()) s->accepted();
    }
    void screenMicrophoneUnavailable() override {
        if (auto s = session_.lock()) s->unavailable();
    }
    void screenMicrophonePacket(std::uint32_t sequence, const std::vector<std::uint8_t>& packet) override {
        if (auto s = session_.lock()) s->packetReceived(sequence, packet);
    }

private:
    std::shared_ptr<transport::Transport> transport_;
    std::weak_ptr<ScreenMicrophoneSession> session_;
};

}  // namespace

// Registers the link for media events and returns it for use with attach(). The caller should hold
// on to the result, since the session keeps just a weak pointer to it.
std::shared_ptr<ScreenMicrophoneTransport> linkScreenMicrophone(std::shared_ptr<transport::Transport> transport,
                                                                std::weak_ptr<ScreenMicrophoneSession> session) {
    auto link = std::make_shared<TransportLink>(transport, std::move(session));
    transport->channels().observe(std::static_pointer_cast<transport::ScreenMediaObserver>(link));
    return link;
}

}  // namespace vexa::screen
