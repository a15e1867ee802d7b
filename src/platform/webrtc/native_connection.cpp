/*
 * Turns link events into calls on the main context and keeps the tables that lead from a channel
 * label to its link channel. start() makes the identity, the link and, for the offerer, the
 * channels. A request for a description stores its callback and starts gathering, and onGathered
 * writes the text; the peer's description reaches the link through createAnswer,
 * releasePeerCandidates or acceptAnswer. A channel opened here stays in opening_ until its open
 * event, so that an earlier close can be put off. teardown() empties the tables and drops the
 * link.
 */
#include "platform/webrtc/native_connection.h"

#include <glib.h>

#include <limits>
#include <random>

#include "base/debug_log.h"
#include "platform/webrtc/native_dtls.h"
#include "platform/webrtc/stage_marks.h"

namespace vexa::platform::webrtc::native {

namespace {


Candidate candidateOf(const LinkCandidate& c) {
    Candidate out;
    out.address = c.address;
    out.port = c.port;
    out.protocolName = c.protocol;
    out.candidateType = c.type;
    return out;
}

}  // namespace

// The base is initialised before settings_, so the budgets are read before settings is moved from.
NativeConnection::NativeConnection(std::int64_t token, bool offerer, Settings settings, ConnectionEvents events)
    : ConnectionCore(token, offerer, settings.budgets, std::move(events)), settings_(std::move(settings)) {}

NativeConnection::~NativeConnection() { teardown(); }

std::shared_ptr<NativeConnection> NativeConnection::start(std::int64_t token, bool offerer, Settings settings,
                                                          ConnectionEvents events, std::string& error) {
    // Built in two steps: weak_from_this() in build() gives a usable pointer only once a
    // shared_ptr owns the object. The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<NativeConnection> c(new NativeConnection(token, offerer, std::move(settings), std::move(events)));
    if (!c->build(error)) return nullptr;
    return c;
}

// The callbacks hold the connection weakly, so neither the link nor a queued post keeps it alive.
// Values are moved into the post because the callback's own arguments are gone by the time it
// runs.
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
    events.bufferedLow = [weak](std::uint32_t id) {
        MainLoop::post([weak, id] {
            if (auto c = weak.lock()) {
                // The id is turned into a label here, inside the post, because handles_ belongs to
                // the main context. An id that is no longer registered is dropped.
                if (const auto* label = c->labelOf(id)) c->bufferedLow(*label);
            }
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
    // Needs link_, since openChannel returns false without it. The channels therefore exist before
    // the caller gets the connection and can ask for an offer.
    if (offerer_)
        for (const char* label : channelLabels)
            openChannel(label, isUnorderedLabel(label) ? Reliability::unreliable : Reliability::reliable);
    tickTimer_.start(std::chrono::milliseconds(1000), true, [weak = weak_from_this()] {
        if (auto c = weak.lock()) c->tick();
    });
    return true;
}

// Descriptions.

void NativeConnection::startGathering(Answered done) {
    // Stored before gathering starts, as onGathered drops a result that no request waits for.
    describing_ = std::move(done);
    link_->gather();
    gatheringTimer_.start(settings_.gatheringLimit, false, [weak = weak_from_this()] {
        if (auto c = weak.lock(); c && c->link_) c->link_->describeNow();
    });
}

void NativeConnection::createOffer(Answered done) { startGathering(std::move(done)); }

namespace {

// 0 in a description: messages of any size.
std::uint64_t peerMaximum(const SessionDescription& d) {
    // A description that names no size gets the default, 0 becomes the largest 64-bit number, and
    // another value such as 262144 is kept.
    const auto size = d.maximumMessageSize.value_or(defaultMaximumMessageSize);
    return size == 0 ? std::numeric_limits<std::uint64_t>::max() : size;
}

}  // namespace

void NativeConnection::createAnswer(std::string text, bool holdPeer, Answered done) {
    std::string why;
    auto parsed = parseDescription(text, &why);
    if (!parsed) return done(Refusal{"transport.sdp.invalid (" + why + ")"});
    auto offer = std::move(*parsed);
    // Moved only after the parse succeeded: a refused offer leaves the connection's state as it
    // was.
    remoteSDP_ = std::move(text);
    // An offer's "actpass" leaves the choice to us: we connect, as webrtcbin's answers do.
    const bool client = offer.setup != "active";
    // The opposite of the offer's role: "active" is answered with "passive", while "passive" and
    // "actpass" are answered with "active".
    setup_ = client ? "active" : "passive";
    maximumMessageSize_ = peerMaximum(offer);
    // A copy, since onGathered writes the answer from it later while the offer itself moves on to
    // the link or to heldPeer_.
    answering_ = offer;
    // Gathering starts for a held peer too, so the answer does not have to wait for the release.
    startGathering(std::move(done));
    // A held peer gets no checks from us, and its own wait until it is released.
    if (holdPeer) heldPeer_ = HeldPeer{std::move(offer), client};
    else link_->connect(std::move(offer), client);
}

void NativeConnection::releasePeerCandidates() {
    if (!heldPeer_ || !link_) return;
    auto held = std::move(*heldPeer_);
    // Emptied before the link is called, so a second release finds nothing and cannot connect
    // twice.
    heldPeer_.reset();
    link_->connect(std::move(held.offer), held.client);
}

void NativeConnection::acceptAnswer(std::string text, Answered done) {
    // Refused before anything is taken from it: the offer still waits for its answer.
    std::string unreadable;
    auto parsed = parseDescription(text, &unreadable);
    if (!parsed) return done(Refusal{"transport.sdp.invalid (" + unreadable + ")"});
    auto answer = std::move(*parsed);
    if (auto why = answerMismatch(answer)) return done(Refusal{"transport.sdp.invalid (" + *why + ")"});
    remoteSDP_ = std::move(text);
    maximumMessageSize_ = peerMaximum(answer);
    // The roles are complementary: a peer that answers "passive" waits for the DTLS handshake, so
    // this side starts it as the client.
    const bool client = answer.setup == "passive";
    link_->connect(std::move(answer), client);
    done(Answer(std::string()));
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
    // Dropping one bit keeps the number below 2^63, so it also fits a signed 64-bit integer.
    const auto session = random() >> 1;
    // Only createAnswer sets answering_, so its presence tells an answer from an offer.
    describe(answering_ ? writeAnswer(*answering_, d, session) : writeOffer(d, session));
}

// Channels.

bool NativeConnection::openChannel(const std::string& label, Reliability reliability) {
    if (!link_) return false;
    auto channel = link_->open(label, reliability == Reliability::unreliable);
    // false: no close is waiting. The key also keeps the channel known after a newer one takes
    // over its label in handles_, so its late open event is still recognised as our own.
    opening_[channel] = false;
    registerChannel(std::move(channel), false);
    return true;
}

void NativeConnection::registerChannel(std::shared_ptr<LinkChannel> channel, bool open) {
    auto& entry = handles_[channel->label];
    // Registering the same channel again does not count as a replacement; a different one under
    // the label does.
    const bool replaced = entry && entry != channel;
    entry = channel;
    channelRegistered(channel->label, replaced);
    if (open) onChannelOpen(channel);
}

// Points at the map's own key, so it is valid only while that entry stays in handles_. A channel
// that was replaced under its label is no longer found.
const std::string* NativeConnection::labelOf(std::uint32_t id) const {
    for (const auto& [label, channel] : handles_)
        if (channel && channel->id == id) return &label;
    return nullptr;
}

// Handles both our own channels, once the peer has taken them, and channels the peer opened. An
// event for one of ours ends its wait in opening_.
void NativeConnection::onChannelOpen(std::shared_ptr<LinkChannel> channel) {
    if (ended()) return;
    const auto& label = channel->label;
    auto it = handles_.find(label);
    // Compares the channel, not just the label. If A was opened and then B under the same label,
    // A's open event finds B here, so A is closed and B is left alone.
    const bool current = it != handles_.end() && it->second == channel;
    if (auto own = opening_.find(channel); own != opening_.end()) {
        const bool closeWanted = own->second;
        opening_.erase(own);
        // Ours, now taken by the peer: closed meanwhile, or replaced since by a newer channel of its label.
        if (closeWanted || !current) {
            link_->close(channel);
            return;
        }
        return channelOpened(label);
    }
    if (!current) {
        // A peer's channel must have a known label and the ordering that label calls for;
        // otherwise it is closed without being registered.
        if (!isChannelLabel(label) || channel->unordered != isUnorderedLabel(label)) {
            link_->close(channel);  // a channel we never asked for
            return;
        }
        // The peer opened it.
        registerChannel(channel, false);
    }
    channelOpened(label);
}

void NativeConnection::onChannelClosed(std::uint32_t id, const std::string& error) {
    // Comes before the label lookup, because a channel still waiting for its open may have lost
    // its label to a newer one.
    std::erase_if(opening_, [id](const auto& own) { return own.first->id == id; });
    const auto* found = labelOf(id);
    if (!found) return;
    // A copy, so the name stays valid whatever channelClosed does to the tables.
    const std::string label = *found;
    const auto* state = channelState(label);
    // A channel already marked closed is not logged or reported again.
    if (!state || state->closed) return;
    if (!error.empty()) DebugLogStore::log("transport.channel.closed channel=" + label + " reason=" + error);
    channelClosed(label);
}

std::uint64_t NativeConnection::buffered(const std::string& label) const {
    auto it = handles_.find(label);
    if (it == handles_.end() || !it->second) return 0;
    // Sequentially consistent: read after a threshold is set, it misses no fall left unreported.
    return it->second->buffered.load();
}

void NativeConnection::applyLowThreshold(const std::string& label, std::uint64_t threshold) {
    if (auto it = handles_.find(label); it != handles_.end() && it->second) it->second->lowThreshold = threshold;
}

// True means the text was handed to the link, not that it was sent or arrived. Unlike
// sendBinaryOn, this does not ask whether the channel is open.
bool NativeConnection::transmit(const std::string& label, const std::string& text) {
    auto it = handles_.find(label);
    if (it == handles_.end() || !link_) return false;
    link_->send(it->second, text);
    return true;
}

bool NativeConnection::sendBinaryOn(const std::string& label, std::string data) {
    auto it = handles_.find(label);
    if (it == handles_.end() || !isOpen(label) || !link_) return false;
    link_->sendBinary(it->second, std::move(data));
    return true;
}

void NativeConnection::onBinary(std::uint32_t id, std::string data) {
    if (ended()) return;
    if (const auto* label = labelOf(id)) receivedBinary(*label, std::move(data));
}

// Has two paths: a channel the peer has not taken yet is only marked, and onChannelOpen closes it
// later; any other goes to the link at once.
void NativeConnection::closeChannel(const std::string& label) {
    auto it = handles_.find(label);
    if (it == handles_.end() || !link_) return;
    if (auto own = opening_.find(it->second); own != opening_.end()) {
        own->second = true;  // closed once the peer took it
        return;
    }
    // The link closes it on the network thread.
    link_->close(it->second);
}

void NativeConnection::closeEveryChannel() {
    if (link_) link_->closeAll();
}

void NativeConnection::onMessage(std::uint32_t id, std::string text) {
    if (ended()) return;
    const auto* label = labelOf(id);
    if (!label) return;
    received(*label, std::move(text));
}

void NativeConnection::onStates(LinkStates states) {
    // Stored before the core is told, so that currentPair and currentStates already give the new
    // values if they are called from there.
    states_ = std::move(states);
    connectionStateChanged(states_.connection);
}

SelectedPair NativeConnection::currentPair() {
    SelectedPair p;
    if (states_.local) p.local = candidateOf(*states_.local);
    if (states_.remote) p.remote = candidateOf(*states_.remote);
    if (states_.connection != "new") p.iceRole = states_.controlling ? "controlling" : "controlled";
    return p;
}

TransportStates NativeConnection::currentStates() {
    TransportStates s;
    // After teardown there is no link, and the default states are returned instead of the last
    // ones stored.
    if (!link_) return s;
    s.connectionState = states_.connection;
    s.iceState = states_.ice;
    // While the connection is "new", the SCTP and DTLS fields keep their defaults; dtlsClient
    // false would otherwise be shown as "server".
    if (states_.connection != "new") {
        s.sctpState = states_.sctp;
        s.dtlsState = states_.dtls;
        s.dtlsRole = states_.dtlsClient ? "client" : "server";
    }
    return s;
}

// Can run twice, by a call and again from the destructor: link_ is reset, so the link is stopped
// once. From then on the null link_ makes openChannel, transmit, sendBinaryOn and the close calls
// do nothing.
void NativeConnection::teardown() {
    gatheringTimer_.stop();
    tickTimer_.stop();
    forgetChannels();
    handles_.clear();
    opening_.clear();
    failDescription("transport.connection.changed");
    if (link_) {
        link_->stop();
        link_.reset();
    }
}

}  // namespace vexa::platform::webrtc::native
