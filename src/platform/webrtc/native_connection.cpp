#include "platform/webrtc/native_connection.h"

#include <glib.h>

#include <limits>
#include <random>

#include "base/debug_log.h"
#include "platform/webrtc/native_dtls.h"
#include "platform/webrtc/stage_marks.h"

namespace vexa::platform::webrtc::native {

namespace {

using control::Feature;

Candidate candidateOf(const LinkCandidate& c) {
    Candidate out;
    out.address = c.address;
    out.port = c.port;
    out.protocolName = c.protocol;
    out.candidateType = c.type;
    return out;
}

}  // namespace

NativeConnection::NativeConnection(std::int64_t token, bool offerer, Settings settings, Emit emit)
    : ConnectionCore(token, offerer, std::move(emit)), settings_(std::move(settings)) {}

NativeConnection::~NativeConnection() { teardown(); }

std::shared_ptr<NativeConnection> NativeConnection::start(std::int64_t token, bool offerer, Settings settings,
                                                          Emit emit, std::string& error) {
    std::shared_ptr<NativeConnection> c(new NativeConnection(token, offerer, std::move(settings), std::move(emit)));
    if (!c->build(error)) return nullptr;
    return c;
}

Link::Events NativeConnection::linkEvents() {
    // Each event is one post to the main context.
    const Weak weak = weak_from_this();
    Link::Events events;
    events.gathered = [weak](std::string ufrag, std::string pwd, std::vector<std::string> candidates) {
        MainLoop::post([weak, ufrag = std::move(ufrag), pwd = std::move(pwd), candidates = std::move(candidates)] {
            if (auto c = weak.lock()) c->onGathered(ufrag, pwd, candidates);
        });
    };
    events.states = [weak](LinkStates states) {
        MainLoop::post([weak, states = std::move(states)] {
            if (auto c = weak.lock()) c->onStates(states);
        });
    };
    events.channelOpen = [weak](std::shared_ptr<LinkChannel> channel) {
        MainLoop::post([weak, channel = std::move(channel)] {
            if (auto c = weak.lock()) c->onChannelOpen(channel);
        });
    };
    events.channelClosed = [weak](std::uint32_t id, std::string error) {
        MainLoop::post([weak, id, error = std::move(error)] {
            if (auto c = weak.lock()) c->onChannelClosed(id, error);
        });
    };
    events.binary = [weak](std::uint32_t id, std::string data) {
        // Video fragments are joined on the main context without another copy.
        MainLoop::post([weak, id, data = std::move(data)]() mutable {
            if (auto c = weak.lock()) c->onBinary(id, std::move(data));
        });
    };
    events.message = [weak](std::uint32_t id, std::string text) {
        MainLoop::post([weak, id, text = std::move(text)]() mutable {
            stages::mark(stages::dispatched);
            if (auto c = weak.lock()) c->onMessage(id, std::move(text));
        });
    };
    return events;
}

bool NativeConnection::build(std::string& error) {
    identity_ = DtlsIdentity::generate();
    if (!identity_) {
        error = "transport.module.load.failed (certificate)";
        return false;
    }
    Link::Settings link{offerer_, settings_.localAddresses, settings_.stunHost, settings_.stunPort};
    link_ = Link::create(std::move(link), identity_, linkEvents());
    if (offerer_)
        for (const char* label : channelLabels) openChannel(label);
    tickTimer_.start(std::chrono::milliseconds(1000), true, [weak = weak_from_this()] {
        if (auto c = weak.lock()) c->tick();
    });
    return true;
}

// Descriptions.

void NativeConnection::failDescription(const std::string& error) {
    if (!describing_) return;
    auto done = std::move(describing_);
    describing_ = nullptr;
    done(Reply::ofError(error));
}

void NativeConnection::startGathering(Completion done) {
    describing_ = std::move(done);
    link_->gather();
    gatheringTimer_.start(settings_.gatheringLimit, false, [weak = weak_from_this()] {
        if (auto c = weak.lock(); c && c->link_) c->link_->describeNow();
    });
}

void NativeConnection::createOffer(Completion done) { startGathering(std::move(done)); }

namespace {

// 0 in a description: messages of any size.
std::uint64_t peerMaximum(const SessionDescription& d) {
    const auto size = d.maximumMessageSize.value_or(defaultMaximumMessageSize);
    return size == 0 ? std::numeric_limits<std::uint64_t>::max() : size;
}

}  // namespace

void NativeConnection::createAnswer(SessionDescription offer, std::string text, Completion done) {
    remoteSDP_ = std::move(text);
    // An offer's "actpass" leaves the choice to us: we connect, as webrtcbin's answers do.
    const bool client = offer.setup != "active";
    setup_ = client ? "active" : "passive";
    maximumMessageSize_ = peerMaximum(offer);
    answering_ = offer;
    startGathering(std::move(done));
    link_->connect(std::move(offer), client);
}

void NativeConnection::acceptAnswer(SessionDescription answer, std::string text, Completion done) {
    // Refused before anything is taken from it: the offer still waits for its answer.
    if (auto why = answerMismatch(answer)) return done(Reply::ofError("transport.sdp.invalid (" + *why + ")"));
    remoteSDP_ = std::move(text);
    maximumMessageSize_ = peerMaximum(answer);
    const bool client = answer.setup == "passive";
    link_->connect(std::move(answer), client);
    done(Reply::ofValue(""));
}

void NativeConnection::onGathered(std::string ufrag, std::string pwd, std::vector<std::string> candidates) {
    if (!describing_) return;
    gatheringTimer_.stop();
    LocalDescription d;
    d.iceUfrag = std::move(ufrag);
    d.icePwd = std::move(pwd);
    d.fingerprint = identity_->fingerprint();
    d.setup = setup_;
    d.candidates = std::move(candidates);
    static std::mt19937_64 random{std::random_device{}()};
    const auto session = random() >> 1;
    localSDP_ = answering_ ? writeAnswer(*answering_, d, session) : writeOffer(d, session);
    auto done = std::move(describing_);
    describing_ = nullptr;
    done(Reply::ofValue(localSDP_));
}

// Channels.

void NativeConnection::openChannel(const std::string& label) {
    registerChannel(link_->open(label, isUnorderedLabel(label)), false);
}

void NativeConnection::registerChannel(std::shared_ptr<LinkChannel> channel, bool open) {
    auto& entry = channels_[channel->label];
    if (entry.channel && entry.channel != channel) {
        for (auto& [text, done] : entry.waiting) done(Reply::ofValue("creationInterrupted"));
        entry.waiting.clear();
    }
    entry.channel = channel;
    entry.open = false;
    entry.closed = false;
    entry.closing = false;
    if (open) onChannelOpen(channel);
}

NativeConnection::Channel* NativeConnection::channelOf(std::uint32_t id, std::string* label) {
    for (auto& [l, entry] : channels_) {
        if (entry.channel && entry.channel->id == id) {
            if (label) *label = l;
            return &entry;
        }
    }
    return nullptr;
}

void NativeConnection::onChannelOpen(std::shared_ptr<LinkChannel> channel) {
    if (ended_) return;
    const auto& label = channel->label;
    auto it = channels_.find(label);
    if (it == channels_.end() || it->second.channel != channel) {
        if (!isChannelLabel(label) || channel->unordered != isUnorderedLabel(label)) {
            link_->close(channel);  // a channel we never asked for
            return;
        }
        // The peer opened it.
        registerChannel(channel, false);
        it = channels_.find(label);
    }
    if (it->second.open || it->second.closing) return;  // closing: the link's close follows
    it->second.open = true;
    if (label == controlLabel) {
        reportConnected();
    } else if (label == terminalLabel) {
        auto waiting = std::move(it->second.waiting);
        it->second.waiting.clear();
        emit("terminalReady");
        for (auto& [text, done] : waiting) done(Reply::ofValue(sendOn(terminalLabel, text) ? "sent" : "discarded"));
    } else if (label == videoLabel) {
        videoChannelChanged();
    } else if (label == guestLabel) {
        guestChannelChanged(true);
    } else if (label == fileLabel || label == browserLabel) {
        checkReady(label == fileLabel ? Feature::files : Feature::browser);
    }
}

void NativeConnection::onChannelClosed(std::uint32_t id, const std::string& error) {
    std::string label;
    auto* entry = channelOf(id, &label);
    if (!entry || entry->closed) return;
    if (!error.empty()) DebugLogStore::log("transport.channel.closed channel=" + label + " reason=" + error);
    const bool wasOpen = entry->open;
    for (auto& [text, done] : entry->waiting) done(Reply::ofValue("creationInterrupted"));
    entry->waiting.clear();
    entry->open = false;
    entry->closed = true;
    if (label == controlLabel) {
        if (connected_) end("disconnected");
    } else if (label == terminalLabel) {
        if (wasOpen) emit("terminalClosed");
    } else if (label == fileLabel) {
        if (files_.close()) emit("fileClosed");
    } else if (label == browserLabel) {
        if (browser_.close()) emit("browserClosed");
    } else if (label == videoLabel) {
        videoChannelChanged();
    } else if (label == guestLabel) {
        if (wasOpen) guestChannelChanged(false);
    }
}

bool NativeConnection::isOpen(const std::string& label) const {
    auto it = channels_.find(label);
    return it != channels_.end() && it->second.open;
}

std::uint64_t NativeConnection::buffered(const std::string& label) const {
    auto it = channels_.find(label);
    if (it == channels_.end() || !it->second.channel) return 0;
    return it->second.channel->buffered.load(std::memory_order_relaxed);
}

std::optional<std::string> NativeConnection::refusal(const std::string& text) const {
    // webrtcbin closes a channel on an empty message, so none is ever sent.
    if (text.empty()) return "transport.message.empty";
    if (maximumMessageSize_ && text.size() > maximumMessageSize_)
        return "transport.message.too.large (" + std::to_string(maximumMessageSize_) + ")";
    return std::nullopt;
}

bool NativeConnection::sendOn(const std::string& label, const std::string& text) {
    auto it = channels_.find(label);
    if (it == channels_.end() || !it->second.open || it->second.closing || refusal(text)) return false;
    link_->send(it->second.channel, text);
    sentBytes_ += text.size();
    return true;
}

bool NativeConnection::sendBinaryOn(const std::string& label, std::string data) {
    auto it = channels_.find(label);
    if (it == channels_.end() || !it->second.open || !link_) return false;
    link_->sendBinary(it->second.channel, std::move(data));
    return true;
}

void NativeConnection::onBinary(std::uint32_t id, std::string data) {
    if (ended_) return;
    std::string label;
    if (channelOf(id, &label)) receivedBinary(label, std::move(data));
}

void NativeConnection::sendTerminal(const std::string& text, std::uint64_t congestedBytes, Completion done) {
    auto it = channels_.find(terminalLabel);
    if (it == channels_.end() || !it->second.channel || it->second.closing || it->second.closed)
        return done(Reply::ofValue("discarded"));
    if (!it->second.open) {
        it->second.waiting.emplace_back(text, std::move(done));
        return;
    }
    if (refusal(text)) return done(Reply::ofValue("discarded"));
    if (buffered(terminalLabel) > congestedBytes) return done(Reply::ofValue("congested"));
    done(Reply::ofValue(sendOn(terminalLabel, text) ? "sent" : "discarded"));
}

void NativeConnection::closeTerminal(bool allowRecovery) {
    terminalRecoveryAllowed_ = allowRecovery;
    auto it = channels_.find(terminalLabel);
    if (it == channels_.end() || !it->second.channel || it->second.closed || it->second.closing) return;
    // The link closes it on the network thread; until then it must not take text that would be dropped there.
    it->second.closing = true;
    auto waiting = std::move(it->second.waiting);
    it->second.waiting.clear();
    for (auto& [text, done] : waiting) done(Reply::ofValue("creationInterrupted"));
    link_->close(it->second.channel);
}

std::string NativeConnection::reopenTerminal() {
    if (!connected_ || !terminalRecoveryAllowed_) return "refused";
    if (isOpen(terminalLabel)) return "open";
    openChannel(terminalLabel);
    return "requested";
}

std::string NativeConnection::connectedRoute() { return states_.local ? states_.local->type : std::string("direct"); }

void NativeConnection::onMessage(std::uint32_t id, std::string text) {
    if (ended_) return;
    std::string label;
    if (!channelOf(id, &label)) return;
    received(label, std::move(text));
}

void NativeConnection::onStates(LinkStates states) {
    states_ = std::move(states);
    connectionStateChanged(states_.connection);
}

SelectedPair NativeConnection::pair() const {
    SelectedPair p;
    if (states_.local) p.local = candidateOf(*states_.local);
    if (states_.remote) p.remote = candidateOf(*states_.remote);
    if (states_.connection != "new") p.iceRole = states_.controlling ? "controlling" : "controlled";
    return p;
}

void NativeConnection::tick() {
    if (ended_ || !connected_) return;
    endIfPeerSilent();
    if (ended_) return;
    sendControl(control::Ping{static_cast<double>(g_get_monotonic_time()) / 1000.0});
    const auto p = pair();
    sendControl(control::Report{p.local, p.remote});
}

std::string NativeConnection::statistics() {
    Statistics s;
    s.pair = pair();
    if (link_) {
        s.states.connectionState = states_.connection;
        s.states.iceState = states_.ice;
        if (states_.connection != "new") {
            s.states.sctpState = states_.sctp;
            s.states.dtlsState = states_.dtls;
            s.states.dtlsRole = states_.dtlsClient ? "client" : "server";
        }
    }
    describe(s);
    return statisticsText(s);
}

std::optional<std::string> NativeConnection::localLANSelection() const {
    if (states_.local) return states_.local->address;
    return std::nullopt;
}

void NativeConnection::closeChannels() {
    for (auto& [label, ch] : channels_) {
        ch.closing = true;
        for (auto& [text, done] : ch.waiting) done(Reply::ofValue("creationInterrupted"));
        ch.waiting.clear();
    }
    if (link_) link_->closeAll();
}

void NativeConnection::teardown() {
    gatheringTimer_.stop();
    tickTimer_.stop();
    for (auto& [label, ch] : channels_) {
        for (auto& [text, done] : ch.waiting) done(Reply::ofValue("creationInterrupted"));
        ch.waiting.clear();
    }
    channels_.clear();
    failDescription("transport.connection.changed");
    if (link_) {
        link_->stop();
        link_.reset();
    }
}

}  // namespace vexa::platform::webrtc::native
