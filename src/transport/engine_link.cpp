/*
 * Guards one engine connection behind a token and carries requests, payloads and events between it
 * and the owner. A describe request replaces the connection, and its result may pass through two
 * questions to the owner, router mapping first and scoping second, before the caller is answered.
 * File batches go through a queue that is drained by a new send, by the channel's report of room
 * or by a deadline timer. Callbacks kept by the engine, the connection or the timer hold the link
 * weakly, so they can outlive it without keeping it alive.
 */
#include "transport/engine_link.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/overloaded.h"
#include "platform/webrtc/channel_labels.h"
#include "platform/webrtc/mapped_candidates.h"

namespace vexa::transport {

using namespace platform::webrtc;

// The constructor is private, so std::make_shared cannot reach it. The link has to be owned by a
// shared_ptr, because its callbacks are built on weak_from_this().
std::shared_ptr<EngineLink> EngineLink::create(std::shared_ptr<ConnectionEngine> engine) {
    return std::shared_ptr<EngineLink>(new EngineLink(std::move(engine)));
}

std::shared_ptr<EngineLink> createEngineLink(Engine engine, EngineConfiguration configuration) {
    return EngineLink::create(createEngine(engine, std::move(configuration)));
}

std::shared_ptr<EngineLink> createEngineLink(EngineConfiguration configuration) {
    return EngineLink::create(createEngine(std::move(configuration)));
}

EngineLink::~EngineLink() {
    // Batches still queued are answered here, since nothing would drain the queue later. Weak
    // references have already expired, so a callback set off by stop() finds no link.
    for (auto& waiting : waitingFileBatches_) waiting.done(Refusal{"transport.connection.changed"});
    if (connection_) connection_->stop();
}

void EngineLink::load(std::function<void(std::optional<std::string> error)> done) {
    // Cleared first, so calls made during a repeated load are refused until it succeeds.
    loaded_ = false;
    engine_->load([weak = weak_from_this(), done = std::move(done)](std::optional<std::string> error) {
        auto s = weak.lock();
        if (!s) return;
        // Set before done runs, so the caller can make requests from inside it.
        s->loaded_ = !error;
        if (done) done(std::move(error));
    });
}

// Returns a strong reference, so the connection survives a call that replaces connection_
// meanwhile. Null means the token is not the current one or its connection has ended.
std::shared_ptr<EngineConnection> EngineLink::connectionOf(std::int64_t token) const {
    auto c = connection_;
    if (!c || c->token() != token || c->ended()) return nullptr;
    return c;
}

bool EngineLink::isRegisteredScreen(const std::string& screen) const {
    return registeredScreen_ && peer::screenText(screen) == *registeredScreen_;
}

// The checks run in a fixed order and the first that applies names the refusal: loading, then
// screen, then connection. An empty screen scope counts as none.
std::optional<std::string> EngineLink::refusal(std::int64_t token, const std::optional<std::string>& screenScope,
                                             bool needsConnection) const {
    if (!loaded_) return "transport.module.load.failed";
    // A call for a screen session must name the registered one.
    if (screenScope && !screenScope->empty() && !isRegisteredScreen(*screenScope))
        return "transport.screen.scope.invalid";
    if (needsConnection && !connectionOf(token)) return "transport.connection.changed";
    return std::nullopt;
}

void EngineLink::request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                       Answered done) {
    // Asked without needing a connection, because a describe request creates it and a close
    // succeeds without one. The other requests look it up in their own branch below.
    if (auto refused = refusal(token, screenScope, false)) return done(Refusal{*refused});
    std::visit(Overloaded{
                   [&](const requests::Describe& d) { describe(token, d, std::move(done)); },
                   [&](const requests::Close&) { close(token, std::move(done)); },
                   [&](const auto&) {
                       auto c = connectionOf(token);  // held for the call: an answer may replace the connection
                       if (!c) return done(Refusal{"transport.connection.changed"});
                       c->request(request, tracked(request, std::move(done)));
                   },
               },
               request);
}

Answered EngineLink::tracked(const Request& request, Answered done) {
    // At most one of the two is set, and a request that sets neither returns done unwrapped. The
    // wrapper relies on this when it reads closed without a check.
    std::optional<std::string> opened, closed;
    if (const auto* open = std::get_if<requests::OpenRegisteredScreen>(&request)) opened = open->id;
    else if (const auto* accept = std::get_if<requests::AcceptRegisteredScreen>(&request)) opened = accept->id;
    else if (const auto* close = std::get_if<requests::CloseRegisteredScreen>(&request)) closed = close->id;
    else return done;
    // The ids are captured by value because the request is just a reference and may be gone when
    // the answer arrives.
    return [weak = weak_from_this(), opened, closed, done = std::move(done)](Result result) {
        auto s = weak.lock();
        // A refusal leaves the registered screen as it was. The state changes before done runs, so
        // the caller already sees the new one.
        if (s && std::holds_alternative<Answer>(result)) {
            // Closing a screen other than the registered one changes nothing here.
            if (opened) s->registeredScreen_ = peer::screenText(*opened);
            else if (s->isRegisteredScreen(*closed)) s->registeredScreen_.reset();
        }
        done(std::move(result));
    };
}

// --- the connection's events

ConnectionEvents EngineLink::eventsOf(std::int64_t token) {
    // The connection holds these callbacks and the link holds the connection, so a strong
    // reference would form a cycle that is never freed. The token is copied in, so an event keeps
    // naming the connection it came from.
    const auto weak = weak_from_this();
    ConnectionEvents events;
    events.stateChanged = [weak, token](ConnectionState state, const std::string& detail, bool interrupted) {
        auto s = weak.lock();
        if (!s) return;
        // The owner is told first. mappingToken_ is read afterwards, so if the owner closes or
        // replaces the connection in this callback, no mapping question follows for the old one.
        if (s->events_.stateChanged) s->events_.stateChanged(token, state, detail, interrupted);
        // A connection that maps its port at the router tells the owner when ICE connects.
        if (state == ConnectionState::connected && s->mappingToken_ == token)
            s->tell(questions::MappingConnected{token});
    };
    events.channelChanged = [weak, token](const std::string& label, bool usable) {
        auto s = weak.lock();
        if (s && s->events_.channelChanged) s->events_.channelChanged(token, label, usable);
    };
    events.received = [weak, token](const std::string& label, std::string bytes) {
        auto s = weak.lock();
        if (s && s->events_.received) s->events_.received(token, label, std::move(bytes));
    };
    // A screen-scoped event names the session this connection carries, and the end of that session ends
    // it here too.
    events.videoPacket = [weak, token](std::string packet, bool keyFrame) {
        auto s = weak.lock();
        if (s && s->events_.videoPacket)
            s->events_.videoPacket(token, std::move(packet), keyFrame, s->registeredScreen_.value_or(""));
    };
    events.message = [weak, token](PeerMessage message) {
        auto s = weak.lock();
        if (!s) return;
        std::optional<std::string> screen;
        // A scoped message gets a screen even when none is registered, then as an empty string.
        // For other messages screen stays unset.
        if (peer::isScreenScoped(message)) {
            screen = s->registeredScreen_.value_or("");
        } else if (const auto* media = std::get_if<control::Media>(&message);
                   media && peer::kindOf(*media) == peer::MediaKind::registeredScreenClosed &&
                   s->isRegisteredScreen(media->value)) {
            // Forgotten before the message is passed on, so calls the owner makes while handling
            // it no longer match the closed screen. A close that names another screen leaves the
            // registered one alone.
            s->registeredScreen_.reset();
        }
        if (s->events_.message) s->events_.message(token, std::move(message), screen);
    };
    return events;
}

// --- starting and ending a connection

void EngineLink::describe(std::int64_t token, const requests::Describe& d, Answered done) {
    const bool holdPeer = d.deferRemoteCandidates.value_or(false);
    // Refused before the connection is replaced: the one before stays as it was.
    if (d.offer)
        if (auto why = engine_->offerRefusal(*d.offer, holdPeer)) return done(Refusal{*why});
    // Moving out empties connection_ before stop() runs, so whatever stop() sets off finds no
    // current connection. The screen and mapping token belonged to the old connection and go with
    // it.
    if (auto old = std::move(connection_)) old->stop();
    registeredScreen_.reset();
    mappingToken_.reset();
    const auto stunURL = d.stunURL.value_or("");
    std::string error;
    // Without an offer from the peer this side makes one, hence !d.offer. If no connection
    // results, error becomes the refusal, and the old connection is already gone.
    connection_ = engine_->connect(token, !d.offer, stunURL, eventsOf(token), error);
    if (!connection_) return done(Refusal{error});
    // A new connection maps its port only while it uses a STUN server.
    if (!stunURL.empty()) mappingToken_ = token;
    // Built after mappingToken_ is set, because described() reads it to decide whether mapping
    // applies.
    auto handOut = described(token, d, std::move(done));
    if (d.offer) connection_->createAnswer(*d.offer, holdPeer, std::move(handOut));
    else connection_->createOffer(std::move(handOut));
}

// Answered once the goodbye has left, so a caller about to exit does not cut it off.
void EngineLink::close(std::int64_t token, Answered done) {
    // Taken out first, so connection_ is already empty when the owner is asked to stop mapping and
    // while the goodbye is on its way.
    auto c = std::move(connection_);
    if (mappingToken_) tell(questions::StopMapping{token});
    mappingToken_.reset();
    // Closing when nothing runs is answered as a success with empty text.
    if (!c) return done(Answer(std::string()));
    c->close([done = std::move(done)] { done(Answer(std::string())); });
}

// --- the owner's questions while a description is made

void EngineLink::ask(Question question, std::function<void(QuestionAnswer)> answered) {
    // Without a handler the question is answered at once with a refusal. The callers in this class
    // treat that like an unusable answer and carry on with the description they have.
    if (!events_.question) return answered(Refusal{"transport.connection.changed"});
    events_.question(std::move(question), std::move(answered));
}

// A question whose answer changes nothing here.
void EngineLink::tell(Question question) {
    ask(std::move(question), [](QuestionAnswer) {});
}

// The owner plans router endpoints for the description; the description handed out carries them as
// server-reflexive candidates (mapped_candidates.h), and the owner is then asked, without waiting, to map
// one of them (their number, at most 3). Any other answer hands the description out as it was gathered,
// and nothing is opened.
void EngineLink::prepareMapping(std::int64_t token, const std::string& description,
                              std::function<void(std::string)> handOut) {
    auto prepared = [weak = weak_from_this(), token, description, handOut = std::move(handOut)](QuestionAnswer answer) {
        auto s = weak.lock();
        const auto* plan = std::get_if<MappingPlan>(&answer);
        // The token no longer matches if the connection was closed or replaced while the owner was
        // planning. The description is still handed out, since the request behind it waits for an
        // answer.
        if (!s || !plan || s->mappingToken_ != token) return handOut(description);
        // A plan of five endpoints is cut to its first three, and the count sent with OpenMapping
        // below is then 3 as well.
        const std::vector<std::string> endpoints(
            plan->endpoints.begin(), plan->endpoints.begin() + std::min<std::size_t>(plan->endpoints.size(), 3));
        const auto mapped = endpoints.empty() ? std::nullopt : withMappedCandidates(description, endpoints);
        if (!mapped) return handOut(description);
        // Handed out before the mapping is opened, so the answer does not wait for the router.
        handOut(*mapped);
        s->tell(questions::OpenMapping{token, std::int64_t(endpoints.size())});
    };
    ask(questions::PrepareMapping{token, description}, std::move(prepared));
}

Answered EngineLink::described(std::int64_t token, const requests::Describe& d, Answered done) {
    const bool direct = !d.hotspotPeer.value_or("").empty();
    const bool mapping = mappingToken_ == token;
    // With neither step to do, the caller's completion is used directly.
    if (!direct && !mapping) return done;
    return [weak = weak_from_this(), token, direct, mapping, done = std::move(done)](Result result) {
        auto s = weak.lock();
        const auto* answer = std::get_if<Answer>(&result);
        const auto* text = answer ? std::get_if<std::string>(answer) : nullptr;
        // A refusal, or an answer that is not text, passes through unchanged.
        if (!s || !text) return done(std::move(result));
        auto handOut = [weak, token, direct, done](std::string description) {
            auto s = weak.lock();
            if (!s || !direct) return done(Answer(std::move(description)));
            auto scoped = [done, description](QuestionAnswer answer) {
                const auto* scopedText = std::get_if<std::string>(&answer);
                // An empty or non-text reply from the owner keeps the description as it stood
                // before scoping.
                done(Answer(scopedText && !scopedText->empty() ? *scopedText : description));
            };
            s->ask(questions::ScopedICE{token, description, true}, std::move(scoped));
        };
        // Mapping comes first, so the description the owner scopes already contains the mapped
        // candidates. Without a direct route, handOut answers straight away.
        if (mapping) return s->prepareMapping(token, *text, std::move(handOut));
        handOut(*text);
    };
}

// --- bytes, and file batches that wait for room

void EngineLink::send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope,
                    Answered done) {
    if (auto refused = refusal(token, screenScope, true)) return done(Refusal{*refused});
    if (auto* batch = std::get_if<FileBatch>(&payload)) {
        const auto wait = engine_->configuration().fileRoomWait;
        // Queued even when the channel has room, so a batch cannot overtake earlier ones. The
        // deadline is in microseconds of the monotonic clock: a wait of 200 ms adds 200 * 1000 =
        // 200,000.
        waitingFileBatches_.push_back(
            {token, std::move(done), std::move(batch->texts), g_get_monotonic_time() + wait.count() * 1000});
        return sendWaitingFiles();
    }
    // The refusal check above has just found this connection, and nothing in between can replace
    // it.
    connectionOf(token)->sendPayload(std::move(payload), std::move(done));
}

void EngineLink::sendWaitingFiles() {
    const auto budget = engine_->configuration().busyBytes;
    while (!waitingFileBatches_.empty()) {
        auto& first = waitingFileBatches_.front();
        auto c = connectionOf(first.token);
        if (!c) {
            first.done(Refusal{"transport.connection.changed"});
        } else if (c->ready(requests::Feature::files) && c->buffered(fileLabel) > budget &&
                   g_get_monotonic_time() < first.until) {
            // Room is already being watched on this connection, so the loop stops and leaves the
            // batch at the front.
            if (fileRoomWatched_.lock() == c) break;
            // Asked before the amount is read again, so a fall in between is reported.
            fileRoomWatched_ = c;
            c->reportBufferedLow(fileLabel, budget, [weak = weak_from_this()] {
                if (auto s = weak.lock()) s->sendWaitingFiles();
            });
            // Goes round for the same batch: it is sent if room appeared meanwhile, otherwise the
            // watch now in place ends the loop.
            continue;
        } else {
            // Reached when there is room, when the files feature is not ready or when the deadline
            // has passed. In the last two cases waiting longer is no use, and the connection's own
            // result goes to the caller.
            c->sendPayload(FileBatch{std::move(first.texts)}, std::move(first.done));
        }
        waitingFileBatches_.pop_front();
    }
    if (waitingFileBatches_.empty()) return fileRoomTimer_.stop();
    if (fileRoomTimer_.isRunning()) return;
    // Set for the first batch's deadline: when that batch went out earlier, it only sets it again.
    const auto left = (waitingFileBatches_.front().until - g_get_monotonic_time() + 999) / 1000;
    // The remainder is rounded up so the timer does not fire early: 1500 microseconds give (1500 +
    // 999) / 1000 = 2 ms. A deadline already reached still gets 1 ms.
    fileRoomTimer_.start(std::chrono::milliseconds(std::max<gint64>(left, 1)), false, [weak = weak_from_this()] {
        if (auto s = weak.lock()) s->sendWaitingFiles();
    });
}

}  // namespace vexa::transport
