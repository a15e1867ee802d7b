/*
 * Carries one peer connection at a time over a link client: it starts sessions, turns link events
 * into channel calls and observer events, and resets shared state between connections. Starting a
 * session, closing and losing the engine go through beginGeneration, which makes the tokens of
 * earlier events stale and clears the bridge state. Session requests then report the network,
 * which starts the gateway mapping, and ask the client for a description. Incoming events are
 * checked against the current generation and routed by label or message type to the file, browser,
 * video, media and guest channels or to observers. Coroutines that outlive a call hold the
 * transport weakly and check it again after waiting.
 */
#include "transport/transport.h"

#include "base/debug_log.h"
#include "base/display_name.h"
#include "base/strings.h"
#include "base/user_defaults.h"
#include "diagnostics/stun_port_observation.h"
#include "lan/hotspot_ice_addresses.h"
#include "platform/webrtc/channel_labels.h"
#include "transport/engine_link.h"
#include "transport/selected_ice_host_lookup.h"
#include "transport/transport_tasks.h"

namespace vexa::transport {

namespace {

using L = platform::net::LANInterfaceAddresses;
namespace requests = platform::webrtc::requests;

// The separator goes in once the output has text, so {"a", "b"} with a space gives "a b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

}  // namespace

// Keeps the marker and the line ending and replaces what lies between, so "a=ice-pwd:abc\r\n"
// becomes "a=ice-pwd:<redacted>\r\n". Here the value starts at 10 and ends at 13, and the copy
// resumes at 13.
std::string redactedICEPasswords(const std::string& text) {
    static constexpr std::string_view marker = "a=ice-pwd:";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        const auto found = text.find(marker, at);
        if (found == std::string::npos) break;
        const auto valueStart = found + marker.size();
        auto valueEnd = text.find_first_of("\r\n", valueStart);
        // A password on a last line without a line ending runs to the end of the text.
        if (valueEnd == std::string::npos) valueEnd = text.size();
        out.append(text, at, valueStart - at).append("<redacted>");
        at = valueEnd;
    }
    // Copies what follows the last password; with no marker found, at is still 0 and the whole
    // text is copied unchanged.
    out.append(text, at, std::string::npos);
    return out;
}

// --- the small tasks every channel builds its calls from ---------------------------------------------------

Task<void> calls::ignoringFailures(Task<calls::Answer> call) {
    // Cancellation is swallowed here too, unlike in ignoringAllButCancellation, so a caller that
    // must notice being cancelled cannot use this one.
    try {
        co_await std::move(call);
    } catch (...) {}
}

// Drops the answer but lets a failure reach whoever awaits the task.
Task<void> calls::discard(Task<calls::Answer> call) { co_await std::move(call); }

Task<void> calls::ignoringAllButCancellation(Task<calls::Answer> call) {
    try {
        co_await std::move(call);
    } catch (const CancellationError&) {
        // This handler stands before the general one so that cancellation gets through while other
        // standard exceptions end quietly.
        throw;
    } catch (const std::exception&) {}
}

// Stands in for a call when there is nothing to ask of the link, so close can return the same kind
// of task on both of its paths.
Task<calls::Answer> calls::nothing() { co_return calls::Answer(std::string()); }

Task<std::string> calls::text(Task<calls::Answer> call) {
    const auto answer = co_await std::move(call);
    co_return LinkClient::textOf(answer);
}

// --- the coroutines shared by both files ------------------------------------------------------------------

Task<void> Transport::Tasks::acceptAnswer(Weak weak, std::string answer) {
    // The transport may be gone by the time this runs; that counts as cancellation, not as a
    // transport error.
    auto self = weak.lock();
    if (!self) throw CancellationError();
    auto call = self->client_->request(requests::AcceptAnswer{self->scopeRemoteDescription(answer, "answer")});
    // The strong reference is let go before the wait, so an unanswered request does not keep the
    // transport alive.
    self.reset();
    co_await std::move(call);
}

// Asks for a description and, in a hotspot session, rewrites its candidates for the address pair.
// The generation passed in is the one the caller began; if another has begun by the time the
// rewriting is due or done, the result is dropped as cancelled.
Task<std::string> Transport::Tasks::createSessionDescription(Weak weak, std::int64_t generation,
                                                             requests::Describe request) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    // The remote offer is scoped before the request is made, so an offer that fails the check
    // throws here and nothing is sent.
    if (request.offer) request.offer = self->scopeRemoteDescription(*request.offer, "offer");
    auto call = calls::text(self->client_->request(std::move(request)));
    self.reset();
    auto text = co_await std::move(call);
    // The transport was released during the wait and has to be locked again before its members are
    // read.
    self = weak.lock();
    if (!self) throw CancellationError();
    if (!self->hotspotAddresses_) co_return text;
    const bool cancelled = co_await isCancelled();
    // A newer session may have replaced the hotspot pair during the wait. Checking the generation
    // before reading the pair keeps this description from being rewritten with another session's
    // addresses.
    if (cancelled || self->generation() != generation) throw CancellationError();
    // Candidates that carry a multicast-DNS name instead of the address count when the name is ours.
    const lan::HotspotICEAddresses addresses{self->hotspotAddresses_->first, self->hotspotAddresses_->second};
    // The addresses are copied by now, so the name lookups below can run without holding the
    // transport.
    self.reset();
    lan::HotspotICEAddresses::Resolver resolver = [local = addresses.local](std::string name) {
        return SelectedICEHostLookup::confirm(std::move(name), local);
    };
    lan::HotspotICEAddresses::NameCheck nameOf = [](std::string_view host) { return mdnsCandidateName(host); };
    auto scoping = addresses.resolveAndRewrite(text, true, resolver, nameOf);
    std::string scoped;
    scoped = co_await std::move(scoping);
    // The lookups may take a while; a description finished after a newer session began must not be
    // handed out as current.
    self = weak.lock();
    if (!self || self->generation() != generation) throw CancellationError();
    co_return scoped;
}

// --- construction and the link ---------------------------------------------------------------------------

std::shared_ptr<Transport> Transport::create(std::shared_ptr<PeerLink> link, std::shared_ptr<Clock> clock,
                                             std::shared_ptr<UserDefaults> defaults) {
    // A missing link means the native engine, and missing defaults mean a store held in memory.
    if (!link) link = createEngineLink();
    if (!defaults) defaults = UserDefaults::inMemory();
    std::shared_ptr<Transport> transport(new Transport(std::move(link), std::move(clock), std::move(defaults)));
    // Attaching needs weak_from_this, which is empty inside the constructor, so it waits until a
    // shared_ptr owns the object. Loading comes last so that the handlers are in place before the
    // link starts.
    transport->attachLink();
    transport->client_->load();
    return transport;
}

// The initialisers read earlier members: context_ is built from client_ and clock_, and the
// channels from context_, so the members must stay declared in that order. The clock is copied
// into the client before it is moved into clock_.
Transport::Transport(std::shared_ptr<PeerLink> link, std::shared_ptr<Clock> clock,
                     std::shared_ptr<UserDefaults> defaults)
    : client_(LinkClient::create(std::move(link), clock)),
      clock_(std::move(clock)),
      defaults_(std::move(defaults)),
      context_(std::make_shared<ChannelContext>(ChannelContext{client_, clock_, {}, std::nullopt})),
      files_(std::make_unique<FileChannel>(context_)),
      browser_(std::make_unique<BrowserChannel>(context_)),
      video_(std::make_shared<ScreenVideoChannel>(context_)),
      media_(std::make_shared<ScreenMediaChannel>(context_)),
      guest_(std::make_shared<GuestChannel>(context_,
                                            [video = std::weak_ptr<ScreenVideoChannel>(video_)] {
                                                // The guest channel holds the video channel weakly,
                                                // so this callback does not prolong its life and
                                                // does nothing once it is gone.
                                                if (auto v = video.lock()) v->advanceVideoRevision();
                                            })),
      gatewayMapping_(GatewayMappingSession::createDefault(clock_)),
      addresses_(clock_) {}

Transport::~Transport() { gatewayMapping_->stop(); }

void Transport::attachLink() {
    // The client keeps these handlers and the transport keeps the client; a strong pointer here
    // would form a cycle and neither would be freed.
    std::weak_ptr<Transport> weak = weak_from_this();
    PeerLink::Events events;
    events.stateChanged = [weak](std::int64_t token, platform::webrtc::ConnectionState state,
                                 const std::string& detail, bool interrupted) {
        if (auto t = weak.lock()) t->stateChanged(token, state, detail, interrupted);
    };
    events.channelChanged = [weak](std::int64_t token, const std::string& label, bool usable) {
        if (auto t = weak.lock()) t->channelChanged(token, label, usable);
    };
    events.received = [weak](std::int64_t token, const std::string& label, std::string bytes) {
        if (auto t = weak.lock()) t->received(token, label, std::move(bytes));
    };
    events.videoPacket = [weak](std::int64_t token, std::string packet, bool keyFrame, const std::string& screen) {
        if (auto t = weak.lock()) t->videoPacketReceived(token, std::move(packet), keyFrame, screen);
    };
    events.message = [weak](std::int64_t token, platform::webrtc::PeerMessage message,
                            const std::optional<std::string>& screen) {
        if (auto t = weak.lock()) t->messageReceived(token, std::move(message), screen);
    };
    // Unlike the other handlers, this one passes the weak pointer on along with done, so a
    // question still reaches answerQuestion when the transport is gone.
    events.question = [weak](Question question, std::function<void(QuestionAnswer)> done) {
        answerQuestion(weak, std::move(question), std::move(done));
    };
    client_->attach(std::move(events));
}

// Must come first in a new session: whatever is set before it, such as the hotspot pair or a
// started gateway mapping, is wiped by the reset.
void Transport::beginGeneration() {
    client_->beginGeneration();
    resetBridgeState();
}

void Transport::resetBridgeState() {
    gatewayMapping_->stop();
    // A stopped mapping session is replaced, not restarted, so the next connection begins with a
    // fresh one.
    gatewayMapping_ = GatewayMappingSession::createDefault(clock_);
    allowsGatewayMapping_ = false;
    hotspotAddresses_.reset();
    connectionWasEstablished_ = false;
    connectionWasInterrupted_ = false;
    // log writes this identifier into its messages, so a new one separates the lines of successive
    // connections.
    statisticsSessionID_ = Uuid::random();
    addresses_.reset();
    deviceNameChanges_.reset();
    resetScreenChannels();
    guest_->connectionReset();
}

void Transport::setRegisteredScreenID(std::optional<Uuid> id) {
    // Compared before the move below. Setting the same identifier again leaves the running screen
    // channels alone.
    const bool changed = id != context_->registeredScreenID;
    context_->registeredScreenID = std::move(id);
    if (changed) resetScreenChannels();
}

void Transport::resetScreenChannels() {
    video_->reset();
    media_->reset();
    guest_->reset();
}

void Transport::engineTerminated() {
    auto keep = shared_from_this();
    // Read before beginGeneration clears it; afterwards it would be false in every case.
    const bool wasEstablished = connectionWasEstablished_;
    log("connection.web-content.terminated");
    beginGeneration();
    // Set after the reset, so an observer told of the failure below can already find that an
    // established connection was cut off.
    connectionWasInterrupted_ = wasEstablished;
    deliver({TransportEvent::Kind::failed, localized("transport.process.stopped")});
    // The engine is loaded again after the failure is delivered; keep holds the transport even if
    // the observer lets go of it.
    client_->load();
}

// --- events ---------------------------------------------------------------------------------------------------

void Transport::deliver(TransportEvent event) {
    if (auto observer = observer_.lock()) observer->transportEvent(event);
}

// The link's typed events; those of an older connection are dropped.
void Transport::stateChanged(std::int64_t token, platform::webrtc::ConnectionState state,
                                 const std::string& detail, bool interrupted) {
    if (token != generation()) return;
    auto keep = shared_from_this();  // an observer may let go of the transport
    using State = platform::webrtc::ConnectionState;
    using Kind = TransportEvent::Kind;
    switch (state) {
        case State::connecting:
            deliver({Kind::connecting, {}});
            break;
        case State::connected:
            // Reaching the connected state is what counts as proof for the gateway mapping.
            gatewayMapping_->markVerified();
            connectionWasEstablished_ = true;
            connectionWasInterrupted_ = false;
            deliver({Kind::connected, detail});
            break;
        case State::disconnected:
            // The video of a connection that ended is stale.
            video_->advanceVideoRevision();
            gatewayMapping_->stop();
            // An orderly end is not an interruption, so both flags are cleared, while a failure
            // may set the second one.
            connectionWasEstablished_ = false;
            connectionWasInterrupted_ = false;
            deviceNameChanges_.reset();
            deliver({Kind::disconnected, {}});
            break;
        case State::failed:
            video_->advanceVideoRevision();
            gatewayMapping_->stop();
            // Worked out before the next line clears connectionWasEstablished_. A link reported as
            // interrupted after connecting gives true; the same report while still connecting
            // gives false.
            connectionWasInterrupted_ = connectionWasEstablished_ && interrupted;
            connectionWasEstablished_ = false;
            deviceNameChanges_.reset();
            deliver({Kind::failed, LinkClient::localizedModuleError(detail)});
            break;
    }
}

// Routes by label; a label that matches none of the four is ignored.
void Transport::channelChanged(std::int64_t token, const std::string& label, bool usable) {
    if (token != generation()) return;
    auto keep = shared_from_this();
    namespace labels = platform::webrtc;
    if (label == labels::guestLabel) return guest_->controlChannelChanged(usable);
    if (label == labels::fileLabel) return files_->channelChanged(usable);
    if (label == labels::browserLabel) return browser_->channelChanged(usable);
    if (label == labels::terminalLabel)
        tellChannelChanged(*context_, usable, &TerminalChannelObserver::terminalChannelOpened,
                           &TerminalChannelObserver::terminalChannelClosed);
}

void Transport::received(std::int64_t token, const std::string& label, std::string bytes) {
    if (token != generation()) return;
    auto keep = shared_from_this();
    namespace labels = platform::webrtc;
    if (label == labels::fileLabel) return files_->received(bytes);
    if (label == labels::browserLabel) return browser_->received(bytes);
    if (label != labels::terminalLabel) return;
    // A terminal text that the terminal rules refuse closes the channel.
    const auto frame = TerminalFrame::decode(bytes);
    if (!frame) {
        // Observers hear of the closing first, then the channel itself is closed; the refused text
        // is not passed to them.
        context_->observers.each<TerminalChannelObserver>(
            [](TerminalChannelObserver& o) { o.terminalChannelClosed(); });
        return closeTerminalChannelSoon();
    }
    context_->observers.each<TerminalChannelObserver>(
        [&](TerminalChannelObserver& o) { o.terminalFrameReceived(*frame); });
}

void Transport::videoPacketReceived(std::int64_t token, std::string packet, bool keyFrame, const std::string& screen) {
    if (token == generation()) video_->videoPacket(std::move(packet), keyFrame, screen);
}

void Transport::messageReceived(std::int64_t token, platform::webrtc::PeerMessage message,
                            const std::optional<std::string>& screen) {
    if (token != generation()) return;
    auto keep = shared_from_this();
    // The channels are asked in turn and the first to take the message ends the search. The
    // message is lent, not moved, so the branches below can still read it.
    if (video_->handle(message, screen) || media_->handle(message, screen) || guest_->handle(message, screen))
        return;
    namespace control = platform::webrtc::control;
    if (auto* exchange = std::get_if<control::Exchange>(&message)) {
        deliver({TransportEvent::Kind::message, std::move(exchange->text)});
    } else if (const auto* name = std::get_if<control::DisplayName>(&message)) {
        // The name comes from the peer, so it is cleaned first, and one with nothing usable left
        // is not reported.
        auto cleaned = sanitizedDisplayName(name->name);
        if (!cleaned) return;
        if (auto o = observer_.lock()) o->peerDisplayNameReceived(*cleaned);
    } else if (auto* request = std::get_if<control::LANRequest>(&message)) {
        // A request is answered when its id parses as a UUID and deviceNameChanges_ is set;
        // otherwise it is dropped without a reply.
        if (Uuid::parse(request->id) && deviceNameChanges_) answerLANAddressRequest(std::move(request->id));
    }
}

// --- signalling ---------------------------------------------------------------------------------------------------

Task<std::string> Transport::createOffer(std::optional<std::string> stunURL,
                                         protocol::ScreenVideoPreference preference) {
    // The reset has to precede reportICENetwork, which starts the gateway mapping; in the other
    // order the reset would stop the mapping just begun.
    beginGeneration();
    reportICENetwork(stunURL);
    requests::Describe offer;
    offer.stunURL = stunURL.value_or("");
    offer.mode = "guestScreen";
    offer.quality = preference.wireValue();
    // The codec asked for follows what this device can decode in hardware: HEVC if it can,
    // otherwise H.264.
    offer.codec = hardwareHEVCDecoding() ? "hevc" : "h264";
    return calls::text(client_->request(std::move(offer)));
}

Task<std::string> Transport::createAnswer(std::string offer, std::optional<std::string> stunURL,
                                          bool deferRemoteCandidates) {
    beginGeneration();
    reportICENetwork(stunURL);
    requests::Describe answer;
    // The offer goes out as received: the reset above has cleared the hotspot pair, so there is no
    // address to scope it to.
    answer.offer = std::move(offer);
    answer.stunURL = stunURL.value_or("");
    answer.mode = "guestScreen";
    answer.deferRemoteCandidates = deferRemoteCandidates;
    return calls::text(client_->request(std::move(answer)));
}

Task<void> Transport::acceptAnswer(std::string answer) {
    return Tasks::acceptAnswer(weak_from_this(), std::move(answer));
}

Task<std::string> Transport::createKeyExchangeDescription(std::optional<std::string> offer,
                                                          std::optional<std::string> stunURL) {
    beginGeneration();
    reportICENetwork(stunURL);
    requests::Describe request;
    // An absent offer asks for a new one, and a present offer asks for the answer to it.
    request.offer = std::move(offer);
    request.stunURL = stunURL.value_or("");
    request.mode = "keyExchange";
    return calls::text(client_->request(std::move(request)));
}

Task<std::string> Transport::createSessionDescription(std::optional<std::string> offer,
                                                      std::optional<std::string> stunURL,
                                                      std::optional<HotspotAddresses> hotspot) {
    beginGeneration();
    // Taken after beginGeneration; the earlier value would make the coroutine treat its own
    // session as outdated.
    const auto generation = this->generation();
    // Set after the reset, which clears it, and before reportICENetwork, which logs the pair.
    hotspotAddresses_ = hotspot;
    requests::Describe request;
    request.offer = std::move(offer);
    if (hotspot) {
        // A hotspot session passes no STUN address, even if the caller gave one, which also leaves
        // allowsGatewayMapping_ false.
        reportICENetwork(std::nullopt);
        request.hotspotPeer = hotspot->second;
    } else {
        reportICENetwork(stunURL);
        request.stunURL = stunURL.value_or("");
    }
    return Tasks::createSessionDescription(weak_from_this(), generation, std::move(request));
}

Task<void> Transport::sendExchange(std::string text) {
    return calls::discard(client_->request(requests::SendExchange{std::move(text)}));
}

Task<void> Transport::close() {
    // Readiness is read before the new generation begins, so it describes the connection being
    // closed.
    const bool wasReady = ready();
    beginGeneration();
    // With nothing ready no request is sent, but the local state has still been reset.
    if (!wasReady) return calls::ignoringFailures(calls::nothing());
    return calls::ignoringFailures(client_->request(requests::Close{}));
}

void Transport::log(const std::string& event, std::optional<std::string> detail) {
    const auto message = event + " connection=" + statisticsSessionID_.string();
    if (detail) {
        // The detail may hold a whole session description, so its ICE passwords are removed before
        // it reaches the log. The event name is not filtered and must not carry any.
        const auto redacted = redactedICEPasswords(*detail);
        DebugLogStore::shared().append(message, redacted, clock_->now());
    } else {
        DebugLogStore::shared().append(message, std::nullopt, clock_->now());
    }
}

void Transport::reportICENetwork(const std::optional<std::string>& stunURL) {
    // Both a missing and an empty address turn gateway mapping off.
    allowsGatewayMapping_ = stunURL && !stunURL->empty();
    const auto snapshot = L::current();
    std::vector<std::string> lines = {"stun=" + stunURL.value_or(""),
                                      "interfaceAddresses=" + joined(snapshot.onDevice, " ")};
    if (hotspotAddresses_) {
        lines.push_back("local=" + hotspotAddresses_->first);
        lines.push_back("peer=" + hotspotAddresses_->second);
    }
    log("ice.network", joined(lines, "\n"));
    // The servers are read now and copied into the callback, which therefore needs no pointer to
    // the transport.
    auto servers = diagnostics::STUNPortObservation::Servers::of(*defaults_);
    gatewayMapping_->begin(stunURL, GatewayMappingSession::defaultSTUNHost(*defaults_), [servers] {
        return diagnostics::STUNPortObservation::differingPortsAddress(servers);
    });
}

// In a hotspot session, checks the remote description and rewrites it for the peer's address, the
// second of the pair. Without one it returns the text unchanged.
std::string Transport::scopeRemoteDescription(const std::string& description, const std::string& kind) {
    if (!hotspotAddresses_) return description;
    std::string scoped;
    try {
        const auto lines = lan::HotspotICEAddresses::checkedLines(description);
        scoped = lan::HotspotICEAddresses::rewrite(lines, hotspotAddresses_->second, {}, std::nullopt);
    } catch (const KeyedError& error) {
        // The kind becomes part of the event name, as in "ice.offer.scope-failed". The error is
        // then thrown on, so the caller's task fails instead of using an unscoped description.
        log("ice." + kind + ".scope-failed", error.localizedDescription() + "\n" + description);
        throw;
    }
    // The original is logged when rewriting changed it, so the log shows what the peer really
    // sent.
    if (scoped != description) log("ice." + kind + ".before-scope", description);
    return scoped;
}

}  // namespace vexa::transport
