#include "transport/transport.h"

#include <cerrno>

#include "base/debug_log.h"
#include "base/display_name.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "base/wire.h"
#include "platform/webrtc/gst_transport_page.h"
#include "lan/hotspot_ice_addresses.h"
#include "transport/selected_ice_host_lookup.h"

namespace vexa::transport {

namespace {

using Reply = webrtc::TransportPage::Reply;
using L = platform::net::LANInterfaceAddresses;
using Weak = std::weak_ptr<Transport>;

constexpr auto interfaceSampleLifetime = std::chrono::seconds(3);
constexpr auto routeSampleLifetime = std::chrono::seconds(3);
constexpr auto hostLookupReuse = std::chrono::seconds(5);

const std::string* textOf(const webrtc::PageBody& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : std::get_if<std::string>(&it->second);
}

bool flagOf(const webrtc::PageBody& body, const char* key) {
    auto it = body.find(key);
    const bool* b = it == body.end() ? nullptr : std::get_if<bool>(&it->second);
    return b && *b;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

// Tasks that fail when awaited, like the coroutines they stand in for.
template <typename T, typename E>
Task<T> failing(E error) {
    throw error;
    co_return T{};
}
template <typename E>
Task<void> failingVoid(E error) {
    throw error;
    co_return;
}

Task<std::string> nothing() { co_return ""; }

}  // namespace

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
        if (valueEnd == std::string::npos) valueEnd = text.size();
        out.append(text, at, valueStart - at).append("<redacted>");
        at = valueEnd;
    }
    out.append(text, at, std::string::npos);
    return out;
}

// One lookup of one of our mDNS host names, shared by every caller within five seconds.
struct Transport::HostLookup {
    std::string host;
    Duration started{};
    TaskHandle task;
    bool done = false;
    std::optional<std::string> value;
    std::vector<Resolver<std::optional<std::string>>> waiters;
};

// The coroutines of the bridge: free of `this`, holding the transport weakly across suspensions.
struct Transport::Shared {
    static Task<std::string> callModule(Weak weak, std::string method, Options options,
                                        std::optional<std::string> scope) {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        const auto token = self->generation_;
        auto clock = self->clock_;
        const auto deadline = clock->continuousNow() + startLimit;
        while (!self->ready_) {
            if (self->loadError_) throw TransportError(*self->loadError_);
            if (self->generation_ != token) throw CancellationError();
            if (clock->continuousNow() >= deadline) throw TransportError(localized("transport.module.start.timeout"));
            self.reset();
            co_await sleepFor(*clock, startPoll);
            self = weak.lock();
            if (!self) throw CancellationError();
        }
        if (self->generation_ != token) throw CancellationError();
        co_await checkCancellation();

        auto page = self->page_;
        const auto id = self->nextCallID_++;
        self.reset();
        Reply reply;
        try {
            reply = co_await suspendWith<Reply>([&](Resolver<Reply> resolver) {
                if (auto t = weak.lock()) t->pendingCalls_.emplace(id, resolver);
                page->call(method, token, options, scope, [resolver](Reply r) { resolver.resolve(std::move(r)); });
            });
        } catch (...) {
            if (auto t = weak.lock()) t->pendingCalls_.erase(id);
            throw;
        }
        self = weak.lock();
        if (!self) throw CancellationError();
        self->pendingCalls_.erase(id);
        if (self->generation_ != token) throw CancellationError();
        if (reply.error) throw TransportError(localizedModuleError(*reply.error));
        if (reply.value) co_return *reply.value;
        throw TransportError(localized("transport.module.response.invalid"));
    }

    static Task<void> ignoringFailures(Task<std::string> call) {
        try {
            co_await std::move(call);
        } catch (...) {
        }
    }

    static Task<void> discard(Task<std::string> call) { co_await std::move(call); }

    static Task<void> acceptAnswer(Weak weak, std::string answer) {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        auto call = self->callModule("acceptAnswer", {{"sdp", self->scopeRemoteDescription(answer, "answer")}});
        self.reset();
        co_await std::move(call);
    }

    static Task<std::string> createSessionDescription(Weak weak, std::int64_t generation, std::string method,
                                                      Options options) {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        if (auto it = options.find("sdp"); it != options.end())
            it->second = self->scopeRemoteDescription(it->second, "offer");
        auto call = self->callModule(method, std::move(options));
        self.reset();
        auto text = co_await std::move(call);
        self = weak.lock();
        if (!self) throw CancellationError();
        if (!self->hotspotAddresses_) co_return text;
        if (co_await isCancelled() || self->generation_ != generation) throw CancellationError();
        const auto lines = lan::HotspotICEAddresses::hostCandidates(text);
        co_return lan::HotspotICEAddresses::rewrite(lines, self->hotspotAddresses_->first, {}, std::nullopt);
    }

    static Task<bool> sendTerminal(Task<std::string> call) {
        const auto answer = co_await std::move(call);
        if (answer == "congested") throw TerminalSendError();
        co_return answer != "creationInterrupted" && answer != "discarded";
    }

    static Task<bool> reopenTerminalChannel(Task<std::string> call) { co_return co_await std::move(call) == "requested"; }

    static Task<void> sendFileFrame(Weak weak, std::vector<protocol::FileTransferFrame> frames) {
        if (frames.empty() || frames.size() > maximumFileFrames)
            throw protocol::FileTransferError(protocol::FileTransferError::Case::invalidResponse);
        auto self = weak.lock();
        if (!self) throw CancellationError();
        const auto generation = self->generation_;
        auto clock = self->clock_;
        self.reset();
        const auto current = [&]() -> std::shared_ptr<Transport> {
            auto t = weak.lock();
            if (!t || t->generation_ != generation) throw CancellationError();
            return t;
        };
        for (std::size_t start = 0; start < frames.size(); start += fileFramesPerCall) {
            current();
            co_await checkCancellation();
            std::vector<std::string> texts;
            for (std::size_t i = start; i < std::min(frames.size(), start + fileFramesPerCall); ++i) {
                auto text = frames[i].encoded();
                if (text.size() > maximumFileFrameBytes)
                    throw protocol::FileTransferError(protocol::FileTransferError::Case::invalidResponse);
                texts.push_back(std::move(text));
            }
            Options options;
            if (texts.size() == 1) {
                options["text"] = texts.front();
            } else {
                options["texts"] = wire::dump(wire::Json(texts));
            }
            // A full channel answers "busy": try again shortly, as the clipboard does, until a deadline.
            const auto deadline = clock->continuousNow() + busyLimit;
            while (true) {
                auto call = current()->callModule("sendFile", options);
                if (co_await std::move(call) != "busy") break;
                current();
                co_await checkCancellation();
                if (clock->continuousNow() >= deadline)
                    throw protocol::FileTransferError(protocol::FileTransferError::Case::timedOut);
                co_await sleepFor(*clock, busyRetry);
                current();
            }
        }
    }

    static Task<void> closeTerminalChannelIfCurrent(Weak weak, std::int64_t generation) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) co_return;
        auto task = self->closeTerminalChannel(false);
        self.reset();
        co_await std::move(task);
    }

    static Task<ConnectionStatistics> connectionStatistics(Weak weak, std::optional<ConnectionStatistics> previous,
                                                           bool detailed) {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        const auto session = self->statisticsSessionID_;
        auto call = self->callModule("connectionStatistics");
        self.reset();
        const auto text = co_await std::move(call);
        const auto current = [&]() -> std::shared_ptr<Transport> {
            auto t = weak.lock();
            if (!t || t->statisticsSessionID_ != session) throw CancellationError();
            return t;
        };
        co_await checkCancellation();
        current();
        auto sample = ConnectionStatistics::decode(text, session, previous);
        if (!detailed) co_return sample;

        using Candidate = ConnectionStatistics::Candidate;
        if (sample.bothDirectUDP() && sample.localCandidate->address && sample.localCandidate->candidateType == "host") {
            auto lookup = current()->resolveSelectedHost(*sample.localCandidate->address);
            if (auto resolved = co_await std::move(lookup)) sample.localCandidate->address = *resolved;
        }
        co_await checkCancellation();
        self = current();
        const auto snapshot = self->interfaceSnapshot();
        sample.updateSubnetRoute(snapshot.assignedLAN, snapshot.subnets);
        if (!(sample.localCandidate && sample.localCandidate->address &&
              isAddressLiteral(*sample.localCandidate->address))) {
            sample.localInterfaceAddresses = self->hotspotAddresses_
                                                 ? std::vector<std::string>{self->hotspotAddresses_->first}
                                                 : snapshot.onDevice;
            const auto& remote = sample.remoteCandidate;
            if (sample.bothDirectUDP() && sample.localCandidate->candidateType == "host" &&
                !sample.peerObservedLocalCandidate && remote->address && isAddressLiteral(*remote->address) &&
                remote->port) {
                const auto normal = Candidate{remote->address, {}, {}, {}, {}}.parsedAddress();
                if (!self->hotspotAddresses_ || (normal && *normal == self->hotspotAddresses_->second)) {
                    sample.estimatedLocalSource = self->routeSource(normal.value_or(*remote->address), *remote->port);
                }
            }
        }
        if (!(self->deviceNameChanges_ && sample.needsPeerLANAddresses())) co_return sample;
        auto ask = ignoringFailures(self->callModule("requestLANAddresses"));
        self.reset();
        co_await std::move(ask);
        co_await checkCancellation();
        current();
        co_return sample;
    }

    static Task<void> lookUp(std::shared_ptr<HostLookup> lookup) {
        auto task = SelectedICEHostLookup::resolve(lookup->host);
        auto value = co_await std::move(task);
        lookup->done = true;
        lookup->value = value;
        for (auto& waiter : std::exchange(lookup->waiters, {})) waiter.resolve(value);
    }

    static Task<std::optional<std::string>> resolveSelectedHost(Weak weak, std::string selection) {
        const auto name = mdnsCandidateName(selection);
        if (!name) co_return std::nullopt;
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        const auto now = self->clock_->continuousNow();
        auto lookup = self->iceHostLookup_;
        if (!lookup || lookup->host != *name || now - lookup->started >= hostLookupReuse) {
            if (lookup) lookup->task.cancel();
            lookup = std::make_shared<HostLookup>();
            lookup->host = *name;
            lookup->started = now;
            self->iceHostLookup_ = lookup;
            lookup->task = spawn(lookUp(lookup));
        }
        self.reset();
        if (lookup->done) co_return lookup->value;
        co_return co_await suspendWith<std::optional<std::string>>(
            [lookup](Resolver<std::optional<std::string>> r) { lookup->waiters.push_back(r); });
    }

    static Task<void> answerLANAddressRequest(Weak weak, std::string requestID, std::int64_t generation) {
        const auto live = [&]() -> std::shared_ptr<Transport> {
            auto t = weak.lock();
            return (t && t->generation_ == generation && t->deviceNameChanges_) ? t : nullptr;
        };
        auto self = live();
        if (!self) co_return;
        std::string selection;
        try {
            auto call = self->callModule("localLANSelection", {{"requestID", requestID}});
            self.reset();
            selection = co_await std::move(call);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
        }
        std::optional<std::string> selected;
        self = weak.lock();
        if (!selection.empty() && self && self->generation_ == generation) {
            if (mdnsCandidateName(selection)) {
                auto lookup = self->resolveSelectedHost(selection);
                self.reset();
                selected = co_await std::move(lookup);
            } else {
                selected = selection;
            }
        }
        self = live();
        if (!self) co_return;
        std::vector<std::string> addresses;
        if (self->hotspotAddresses_) {
            addresses = {self->hotspotAddresses_->first};
        } else {
            const auto snapshot = self->interfaceSnapshot();
            addresses = snapshot.shareableLAN;
            if (selected && snapshot.assignedLAN.contains(*selected) &&
                std::find(addresses.begin(), addresses.end(), *selected) == addresses.end()) {
                addresses = {*selected};
                for (std::size_t i = 0; i < std::min<std::size_t>(7, snapshot.shareableLAN.size()); ++i)
                    addresses.push_back(snapshot.shareableLAN[i]);
            }
        }
        Options options{{"requestID", requestID}, {"addresses", wire::Json(addresses).dump()}};
        if (!selection.empty() && selected && std::find(addresses.begin(), addresses.end(), *selected) != addresses.end()) {
            options["selectedHost"] = selection;
            options["selectedIP"] = *selected;
        }
        auto reply = ignoringFailures(self->callModule("replyLANAddresses", options));
        self.reset();
        co_await std::move(reply);
    }

    static Task<void> shareCurrentDisplayName(Weak weak, std::int64_t generation) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || !self->deviceNameChanges_) co_return;
        auto send = self->sendDisplayName(deviceDisplayName());
        self.reset();
        try {
            co_await std::move(send);
        } catch (...) {
        }
    }

    static Task<void> sendDisplayName(Task<std::string> call) { co_await std::move(call); }
};

// --- construction and the page ---------------------------------------------------------------------------

std::shared_ptr<Transport> Transport::create(std::shared_ptr<webrtc::TransportPage> page, std::shared_ptr<Clock> clock) {
    if (!page) page = webrtc::GstTransportPage::create();
    std::shared_ptr<Transport> transport(new Transport(std::move(page), std::move(clock)));
    transport->attachPage();
    transport->loadPage();
    return transport;
}

Transport::Transport(std::shared_ptr<webrtc::TransportPage> page, std::shared_ptr<Clock> clock)
    : page_(std::move(page)),
      clock_(std::move(clock)),
      gatewayMapping_(std::make_unique<GatewayMappingSession>()) {}

Transport::~Transport() {
    gatewayMapping_->stop();
    if (iceHostLookup_) iceHostLookup_->task.cancel();
    failPendingCalls();
}

void Transport::attachPage() {
    Weak weak = weak_from_this();
    webrtc::TransportPage::Host host;
    host.loaded = [weak] {
        if (auto t = weak.lock()) t->ready_ = true;
    };
    host.failedToLoad = [weak](std::string description) {
        if (auto t = weak.lock()) {
            t->ready_ = false;
            t->loadError_ = localizedModuleError(description);
        }
    };
    host.terminated = [weak] {
        if (auto t = weak.lock()) t->pageTerminated();
    };
    host.event = [weak](const webrtc::PageBody& body) {
        if (auto t = weak.lock()) t->handlePageEvent(body);
    };
    // The page's questions about hotspot scoping and router mapping come with those features.
    host.question = [](const std::string&, const webrtc::PageBody&, webrtc::TransportPage::Completion done) {
        done(Reply::ofError("transport.connection.changed"));
    };
    page_->attach(std::move(host));
}

void Transport::loadPage() {
    ready_ = false;
    loadError_.reset();
    if (!page_) {
        loadError_ = localized("transport.module.load.failed");
        return;
    }
    page_->load();
}

std::string Transport::localizedModuleError(const std::string& text) {
    const auto split = text.find(" (");
    if (split == std::string::npos) return localized(text);
    return localized(text.substr(0, split)) + text.substr(split);
}

Task<std::string> Transport::callModule(std::string method, Options options, std::optional<std::string> screenScope) {
    return Shared::callModule(weak_from_this(), std::move(method), std::move(options), std::move(screenScope));
}

void Transport::failPendingCalls() {
    for (auto& [id, resolver] : std::exchange(pendingCalls_, {})) resolver.fail(CancellationError());
}

void Transport::beginGeneration() {
    ++generation_;
    failPendingCalls();
    resetBridgeState();
}

void Transport::resetBridgeState() {
    gatewayMapping_->stop();
    gatewayMapping_ = std::make_unique<GatewayMappingSession>();
    allowsGatewayMapping_ = false;
    hotspotAddresses_.reset();
    connectionWasEstablished_ = false;
    connectionWasInterrupted_ = false;
    statisticsSessionID_ = Uuid::random();
    interfaceSample_.reset();
    routeSample_.reset();
    if (iceHostLookup_) iceHostLookup_->task.cancel();
    iceHostLookup_.reset();
    deviceNameChanges_.reset();
}

void Transport::pageTerminated() {
    auto keep = shared_from_this();
    const bool wasEstablished = connectionWasEstablished_;
    log("connection.web-content.terminated");
    ++generation_;
    failPendingCalls();
    resetBridgeState();
    connectionWasInterrupted_ = wasEstablished;
    if (onEvent) onEvent({TransportEvent::Kind::failed, localized("transport.process.stopped"), std::nullopt});
    loadPage();
}

// --- events ---------------------------------------------------------------------------------------------------

void Transport::handlePageEvent(const webrtc::PageBody& body) {
    auto tokenIt = body.find("token");
    if (tokenIt == body.end()) return;
    const auto* token = std::get_if<std::int64_t>(&tokenIt->second);
    if (!token || *token != generation_) return;
    const auto* eventName = textOf(body, "event");
    if (!eventName) return;
    const std::string& name = *eventName;
    const auto* valueText = textOf(body, "value");
    const std::string value = valueText ? *valueText : "";
    auto keep = shared_from_this();  // a callback may let go of the transport
    using Kind = TransportEvent::Kind;
    const auto deliver = [&](Kind kind, std::string text = {}, std::optional<TerminalFrame> frame = std::nullopt) {
        if (onEvent) onEvent({kind, std::move(text), std::move(frame)});
    };

    if (name == "connecting") {
        deliver(Kind::connecting);
    } else if (name == "connected") {
        gatewayMapping_->markVerified();
        connectionWasEstablished_ = true;
        connectionWasInterrupted_ = false;
        deliver(Kind::connected, value);
    } else if (name == "disconnected") {
        gatewayMapping_->stop();
        connectionWasEstablished_ = false;
        connectionWasInterrupted_ = false;
        deviceNameChanges_.reset();
        deliver(Kind::disconnected);
    } else if (name == "failed") {
        gatewayMapping_->stop();
        connectionWasInterrupted_ = connectionWasEstablished_ && flagOf(body, "networkInterrupted");
        connectionWasEstablished_ = false;
        deviceNameChanges_.reset();
        deliver(Kind::failed, localizedModuleError(value));
    } else if (name == "message") {
        deliver(Kind::message, value);
    } else if (name == "terminalReady") {
        deliver(Kind::terminalReady);
    } else if (name == "terminalClosed") {
        deliver(Kind::terminalClosed);
    } else if (name == "terminal") {
        if (auto frame = terminalRules.decode(value)) {
            deliver(Kind::terminal, {}, std::move(frame));
        } else {
            deliver(Kind::terminalClosed);
            const auto generation = generation_;
            MainLoop::post([weak = weak_from_this(), generation] {
                spawn(Shared::closeTerminalChannelIfCurrent(weak, generation));
            });
        }
    } else if (name == "fileReady") {
        if (onFileTransferReady) onFileTransferReady();
    } else if (name == "fileClosed") {
        if (onFileTransferClosed) onFileTransferClosed();
    } else if (name == "fileFrame") {
        if (value.size() > maximumFileFrameBytes) return;
        if (auto frame = protocol::FileTransferFrame::decode(value); frame && onFileTransferFrame) onFileTransferFrame(*frame);
    } else if (name == "browserReady") {
        if (onBrowserReady) onBrowserReady();
    } else if (name == "browserClosed") {
        if (onBrowserClosed) onBrowserClosed();
    } else if (name == "browserFrame") {
        if (value.size() > maximumBrowserFrameBytes) return;
        if (auto frame = protocol::BrowserTunnelFrame::decode(value); frame && onBrowserFrame) onBrowserFrame(*frame);
    } else if (name == "peerDisplayName") {
        if (auto cleaned = sanitizedDisplayName(value); cleaned && onPeerDisplayName) onPeerDisplayName(*cleaned);
    } else if (name == "lanAddressesRequested") {
        if (deviceNameChanges_ && Uuid::parse(value))
            spawn(Shared::answerLANAddressRequest(weak_from_this(), value, generation_));
    } else if (name == "localICE") {
        if (hotspotAddresses_ && value.starts_with("direct.ice.")) DebugLogStore::log(value);
    } else if (name == "iceDiagnostic") {
        if (!value.starts_with("ice.")) return;
        const auto* detail = textOf(body, "detail");
        log(value, detail ? std::optional<std::string>(*detail) : std::nullopt);
    } else if (name == "guestDiagnostic") {
        DebugLogStore::log(value);
    }
    // The screen, audio, clipboard and input events arrive with those features.
}

// --- signalling ---------------------------------------------------------------------------------------------------

Task<std::string> Transport::createOffer(std::optional<std::string> stunURL, protocol::ScreenVideoPreference preference) {
    beginGeneration();
    reportICENetwork(stunURL);
    return callModule("createOffer", {{"stunURL", stunURL.value_or("")},
                                      {"mode", "guestScreen"},
                                      {"quality", preference.wireValue()},
                                      {"codec", hardwareHEVCDecoding() ? "hevc" : "h264"}});
}

Task<std::string> Transport::createAnswer(std::string offer, std::optional<std::string> stunURL,
                                          bool deferRemoteCandidates) {
    beginGeneration();
    reportICENetwork(stunURL);
    return callModule("createAnswer", {{"sdp", std::move(offer)},
                                       {"stunURL", stunURL.value_or("")},
                                       {"mode", "guestScreen"},
                                       {"deferRemoteCandidates", deferRemoteCandidates ? "1" : "0"}});
}

Task<void> Transport::acceptAnswer(std::string answer) { return Shared::acceptAnswer(weak_from_this(), std::move(answer)); }

Task<std::string> Transport::createKeyExchangeDescription(std::optional<std::string> offer,
                                                          std::optional<std::string> stunURL) {
    beginGeneration();
    reportICENetwork(stunURL);
    Options options{{"stunURL", stunURL.value_or("")}, {"mode", "keyExchange"}};
    if (offer) {
        options["sdp"] = *offer;
        return callModule("createAnswer", std::move(options));
    }
    return callModule("createOffer", std::move(options));
}

Task<void> Transport::sendExchange(std::string text) { return Shared::discard(callModule("sendExchange", {{"text", std::move(text)}})); }

Task<void> Transport::close() {
    const bool wasReady = ready_;
    beginGeneration();
    if (!wasReady) return Shared::ignoringFailures(nothing());
    return Shared::ignoringFailures(callModule("close"));
}

void Transport::log(const std::string& event, std::optional<std::string> detail) {
    const auto message = event + " connection=" + statisticsSessionID_.string();
    if (detail) {
        const auto redacted = redactedICEPasswords(*detail);
        DebugLogStore::shared().append(message, redacted, clock_->now());
    } else {
        DebugLogStore::shared().append(message, std::nullopt, clock_->now());
    }
}

void Transport::startSharingDisplayName() {
    if (deviceNameChanges_) return;
    const auto generation = generation_;
    Weak weak = weak_from_this();
    deviceNameChanges_ = NotificationCenter::defaultCenter().observe(
        kDeviceDisplayNameDidChange, nullptr,
        [weak, generation](const Notification&) { spawn(Shared::shareCurrentDisplayName(weak, generation)); });
    spawn(Shared::shareCurrentDisplayName(weak, generation));
}

// --- data-channel sends -------------------------------------------------------------------------------------------

Task<bool> Transport::sendTerminal(TerminalFrame frame) {
    if (!terminalRules.isValid(frame)) {
        return failing<bool>(TransportError(localized("terminal.data.invalid")));
    }
    return Shared::sendTerminal(callModule("sendTerminal", {{"text", encodeTerminalFrame(frame)}}));
}

Task<void> Transport::closeTerminalChannel(bool allowRecovery) {
    if (!ready_) return Shared::ignoringFailures(nothing());
    return Shared::ignoringFailures(callModule("closeTerminalChannel", {{"allowRecovery", allowRecovery ? "1" : "0"}}));
}

Task<bool> Transport::reopenTerminalChannel() { return Shared::reopenTerminalChannel(callModule("reopenTerminalChannel")); }

Task<void> Transport::sendFileFrame(std::vector<protocol::FileTransferFrame> frames) {
    return Shared::sendFileFrame(weak_from_this(), std::move(frames));
}

Task<void> Transport::sendBrowserFrame(protocol::BrowserTunnelFrame frame) {
    auto text = frame.encoded();
    if (text.size() > maximumBrowserFrameBytes) {
        return failingVoid(SystemError(EMSGSIZE, "browser frame"));
    }
    return Shared::discard(callModule("sendBrowserFrame", {{"text", std::move(text)}}));
}

Task<ConnectionStatistics> Transport::connectionStatistics(std::optional<ConnectionStatistics> previous, bool detailed) {
    return Shared::connectionStatistics(weak_from_this(), std::move(previous), detailed);
}

// --- addresses, direct routes and display name ------------------------------------------------------------------

Task<std::string> Transport::createSessionDescription(std::optional<std::string> offer,
                                                      std::optional<std::string> stunURL,
                                                      std::optional<HotspotAddresses> hotspot) {
    beginGeneration();
    const auto generation = generation_;
    hotspotAddresses_ = hotspot;
    Options options;
    if (hotspot) {
        reportICENetwork(std::nullopt);
        options["hotspotPeer"] = hotspot->second;
    } else {
        reportICENetwork(stunURL);
        options["stunURL"] = stunURL.value_or("");
    }
    std::string method = "createOffer";
    if (offer) {
        options["sdp"] = *offer;
        method = "createAnswer";
    }
    return Shared::createSessionDescription(weak_from_this(), generation, std::move(method), std::move(options));
}

void Transport::reportICENetwork(const std::optional<std::string>& stunURL) {
    allowsGatewayMapping_ = stunURL && !stunURL->empty();
    const auto snapshot = L::current();
    std::vector<std::string> lines = {"stun=" + stunURL.value_or(""),
                                      "interfaceAddresses=" + joined(snapshot.onDevice, " ")};
    if (hotspotAddresses_) {
        lines.push_back("local=" + hotspotAddresses_->first);
        lines.push_back("peer=" + hotspotAddresses_->second);
    }
    log("ice.network", joined(lines, "\n"));
    gatewayMapping_->begin(stunURL);
}

std::string Transport::scopeRemoteDescription(const std::string& description, const std::string& kind) {
    if (!hotspotAddresses_) return description;
    std::string scoped;
    try {
        const auto lines = lan::HotspotICEAddresses::hostCandidates(description);
        scoped = lan::HotspotICEAddresses::rewrite(lines, hotspotAddresses_->second, {}, std::nullopt);
    } catch (const KeyedError& error) {
        log("ice." + kind + ".scope-failed", error.localizedDescription() + "\n" + description);
        throw;
    }
    if (scoped != description) log("ice." + kind + ".before-scope", description);
    return scoped;
}

platform::net::LANInterfaceAddresses::Snapshot Transport::interfaceSnapshot() {
    const auto now = clock_->continuousNow();
    if (interfaceSample_ && now - interfaceSample_->first < interfaceSampleLifetime) return interfaceSample_->second;
    interfaceSample_ = std::make_pair(now, L::current());
    return interfaceSample_->second;
}

std::optional<std::string> Transport::routeSource(const std::string& host, std::uint16_t port) {
    const auto now = clock_->continuousNow();
    if (routeSample_ && routeSample_->host == host && routeSample_->port == port &&
        now - routeSample_->time < routeSampleLifetime)
        return routeSample_->result;
    routeSample_ = RouteSample{now, host, port, L::sourceAddress(host, port)};
    return routeSample_->result;
}

Task<std::optional<std::string>> Transport::resolveSelectedHost(std::string selection) {
    return Shared::resolveSelectedHost(weak_from_this(), std::move(selection));
}

Task<void> Transport::sendDisplayName(std::string name) {
    const auto cleaned = sanitizedDisplayName(name);
    if (!cleaned) return failingVoid(TransportError(localized("device.name.empty")));
    return Shared::sendDisplayName(callModule("sendDisplayName", {{"name", *cleaned}}));
}

}  // namespace vexa::transport
