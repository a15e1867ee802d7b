#pragma once
// What both engines' transport pages share: the named calls and event bodies of the page, over the
// typed connection (engine_connection.h). One method call with its options and completion, its dispatch
// to a handler, the handlers that read the options and pass the call on to the connection, the byte
// payloads that skip the options, and the connection's events as event bodies.
// Each engine's page derives its state from `PageState` and adds the methods that start, end or
// describe a connection (and any it alone offers) to its table.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glib.h>

#include "base/main_loop.h"
#include "platform/webrtc/channel_labels.h"
#include "platform/webrtc/connection_statistics.h"
#include "platform/webrtc/control_message.h"
#include "platform/webrtc/engine_connection.h"
#include "platform/webrtc/mapped_candidates.h"
#include "platform/webrtc/page_call.h"
#include "platform/webrtc/page_configuration.h"
#include "platform/webrtc/page_guest.h"
#include "platform/webrtc/text_list.h"
#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

template <class Derived, class Connection>
struct PageState : std::enable_shared_from_this<Derived> {
    PageConfiguration configuration;
    TransportPage::Host host;
    bool loaded = false;
    std::shared_ptr<Connection> connection;
    std::optional<std::int64_t> mappingToken;  // the connection that maps its port at the router

    // Methods that start or end a connection, and methods on the current connection.
    using PageMethod = void (Derived::*)(PageCall&);
    using ConnectionMethod = void (Derived::*)(Connection&, PageCall&);
    using Method = std::variant<PageMethod, ConnectionMethod>;
    using Methods = std::map<std::string_view, Method>;

    // The engine's own methods joined to the shared ones.
    static Methods withSharedMethods(Methods own) {
        const Methods shared = {
            {"createOffer", &PageState::createOffer},
            {"createAnswer", &PageState::createAnswer},
            {"close", &PageState::close},
            {"sendExchange", &PageState::sendExchange},
            {"sendTerminal", &PageState::sendTerminal},
            {"closeTerminalChannel", &PageState::closeTerminalChannel},
            {"reopenTerminalChannel", &PageState::reopenTerminalChannel},
            {"enableFiles", &PageState::enableFiles},
            {"enableBrowser", &PageState::enableBrowser},
            {"sendFile", &PageState::sendFile},
            {"sendBrowserFrame", &PageState::sendBrowserFrame},
            {"connectionStatistics", &PageState::connectionStatistics},
            {"requestLANAddresses", &PageState::requestLANAddresses},
            {"localLANSelection", &PageState::localLANSelection},
            {"replyLANAddresses", &PageState::replyLANAddresses},
            {"sendDisplayName", &PageState::sendDisplayName},
            {"sendGuestVideoPacket", &PageState::sendGuestVideoPacket},
            {"requestGuestVideoKeyframe", &PageState::requestGuestVideoKeyframe},
            {"resetGuestVideo", &PageState::resetGuestVideo},
            {"setGuestVideoViewerPaused", &PageState::setGuestVideoViewerPaused},
            {"setGuestVideoCodec", &PageState::setGuestVideoCodec},
            {"requestVideoQuality", &PageState::requestVideoQuality},
            {"requestVideoViewport", &PageState::requestVideoViewport},
            {"openRegisteredScreen", &PageState::openRegisteredScreen},
            {"acceptRegisteredScreen", &PageState::acceptRegisteredScreen},
            {"closeRegisteredScreen", &PageState::closeRegisteredScreen},
            {"setRegisteredScreenGrant", &PageState::setRegisteredScreenGrant},
            {"releaseManualGuestCandidates", &PageState::releaseManualGuestCandidates},
            {"acceptAnswer", &PageState::acceptAnswer},
        };
        own.insert(shared.begin(), shared.end());
        return own;
    }

    // Answers always arrive after the call returns, as a script's promise would.
    static TransportPage::Answered later(TransportPage::Answered done) {
        return [done = std::move(done)](Result r) mutable {
            MainLoop::post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
        };
    }

    // A named call's completion: its typed answer in the call's words.
    static TransportPage::Answered worded(const std::string& method, TransportPage::Completion done) {
        return [method, done = std::move(done)](Result r) { done(TransportPage::replyOf(method, std::move(r))); };
    }

    // The error that refuses a call before its handler runs, if any.
    std::optional<std::string> refusalOf(const std::optional<std::string>& screenScope) const {
        if (!loaded) return "transport.module.load.failed";
        // A call for a screen session must name the registered one.
        if (screenScope && !screenScope->empty() && !isRegisteredScreen(*screenScope))
            return "transport.screen.scope.invalid";
        return std::nullopt;
    }

    // The current connection when it is the one of `token` and still runs.
    std::shared_ptr<Connection> connectionOf(std::int64_t token) const {
        auto c = connection;
        if (!c || c->token() != token || c->ended()) return nullptr;
        return c;
    }

    // A manual guest's answer holds the peer's candidates until they are released.
    static bool holdsPeer(const requests::Describe& d) { return d.deferRemoteCandidates.value_or(false); }

    // The description call a named call stands for: its options as given.
    static requests::Describe describeOf(const PageCall& call, bool answering) {
        requests::Describe d;
        if (answering) d.offer = call.text("sdp");
        d.stunURL = call.option("stunURL");
        d.hotspotPeer = call.option("hotspotPeer");
        d.mode = call.option("mode");
        d.quality = call.option("quality");
        d.codec = call.option("codec");
        if (const auto hold = call.option("deferRemoteCandidates")) d.deferRemoteCandidates = *hold == "1";
        return d;
    }

    void dispatch(const Methods& methods, const std::string& method, std::int64_t token,
                  const TransportPage::Options& options, const std::optional<std::string>& screenScope,
                  TransportPage::Answered done) {
        PageCall call{token, options, later(std::move(done))};
        if (auto refused = refusalOf(screenScope)) return call.error(*refused);

        const auto entry = methods.find(method);
        if (entry == methods.end()) {
            const auto carried = guest::method(method);
            if (!carried) return call.error("transport.module.method.unknown (" + method + ")");
            auto c = connectionOf(token);
            if (!c) return call.error("transport.connection.changed");
            return carried(*c, call);
        }
        auto& self = static_cast<Derived&>(*this);
        if (const auto* page = std::get_if<PageMethod>(&entry->second)) return (self.*(*page))(call);

        auto c = connectionOf(token);  // held for the call: a handler may replace the connection
        if (!c) return call.error("transport.connection.changed");
        (self.*std::get<ConnectionMethod>(entry->second))(*c, call);
    }

    // The connection of a call that carries no options, unless the call is refused (and answered).
    std::shared_ptr<Connection> admitted(PageCall& call, const std::optional<std::string>& screenScope) const {
        if (auto refused = refusalOf(screenScope)) {
            call.error(*refused);
            return nullptr;
        }
        auto c = connectionOf(call.token);
        if (!c) call.error("transport.connection.changed");
        return c;
    }

    // Bytes for the connection `token`: refused as the named call they stand for would be, then handed
    // to the connection as they are.
    void send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope,
              TransportPage::Answered done) {
        static const TransportPage::Options none;
        PageCall call{token, none, later(std::move(done))};
        auto c = admitted(call, screenScope);
        if (!c) return;
        if (auto* batch = std::get_if<FileBatch>(&payload))
            return sendFilesWithRoom(call, std::make_shared<std::vector<std::string>>(std::move(batch->texts)),
                                     g_get_monotonic_time() + configuration.fileRoomWait.count() * 1000);
        if (auto* video = std::get_if<VideoPacket>(&payload)) {
            const std::string_view bytes(reinterpret_cast<const char*>(video->bytes.data()), video->bytes.size());
            return answerVideo(call, c->sendVideo(bytes, video->keyFrame));
        }
        if (auto* audio = std::get_if<AudioPacket>(&payload)) return guest::sendScreenAudio(*c, call, *audio);
        guest::sendScreenMicrophone(*c, call, std::get<MicrophonePacket>(payload));
    }

    // A typed request on the connection `token`: refused as its named call would be, then handed to the
    // connection without options. The calls that start or end a connection need none running.
    void request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                 TransportPage::Answered done) {
        auto& self = static_cast<Derived&>(*this);
        std::visit(
            [&](const auto& typed) {
                static const TransportPage::Options none;
                PageCall call{token, none, later(std::move(done))};
                if constexpr (requires(PageCall & p) { self.start(p, typed); }) {
                    if (auto refused = refusalOf(screenScope)) return call.error(*refused);
                    self.start(call, typed);
                } else {
                    if (auto c = admitted(call, screenScope)) self.apply(*c, call, typed);
                }
            },
            request);
    }

    // A new connection that offers, or that answers the offer given; the engine's `replaceConnection`
    // makes it, and its `answerOffer` reads the offer.
    void createOffer(PageCall& call) { start(call, describeOf(call, false)); }
    void createAnswer(PageCall& call) { start(call, describeOf(call, true)); }
    void start(PageCall& call, const requests::Describe& d) {
        auto& self = static_cast<Derived&>(*this);
        if (d.offer) return self.answerOffer(call, d);
        if (auto c = self.replaceConnection(call, d, true)) c->createOffer(described(call, d));
    }

    // Answered once the goodbye has left, so a caller about to exit does not cut it off.
    void close(PageCall& call) { start(call, requests::Close{}); }
    void start(PageCall& call, const requests::Close&) {
        auto c = std::move(connection);
        if (mappingToken) tell(questions::StopMapping{call.token});
        mappingToken.reset();
        if (!c) return call.value("");
        c->close([reply = std::move(call.reply)] { reply(Answer(std::string())); });
    }

    // The registered screen session this connection carries (upper-case UUID text), kept for the scope
    // check and named by the screen's video packets.
    std::optional<std::string> registeredScreen;

    bool isRegisteredScreen(const std::string& screen) const {
        return registeredScreen && screenText(screen) == *registeredScreen;
    }
    // A UUID's text in upper case; none for anything else.
    static std::optional<std::string> screenText(const std::string& text) {
        if (text.size() != 36) return std::nullopt;
        std::string upper = text;
        for (std::size_t i = 0; i < upper.size(); ++i) {
            char& ch = upper[i];
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (ch == '-')) return std::nullopt;
            if (dash) continue;
            if (ch >= 'a' && ch <= 'f') ch = char(ch - 'a' + 'A');
            if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return std::nullopt;
        }
        return upper;
    }

    // The connection's events for the host: typed when it hears them so, else as the page's event bodies.
    ConnectionEvents eventsOf(std::int64_t token) {
        if (host.typed) return typedEventsOf(token);
        return bodyEventsOf(token);
    }

    // The typed events with the connection's token; a screen-scoped one names the session this page
    // carries, and the end of that session ends it here too.
    ConnectionEvents typedEventsOf(std::int64_t token) {
        const auto weak = this->weak_from_this();
        ConnectionEvents events;
        events.stateChanged = [weak, token](ConnectionState state, const std::string& detail, bool interrupted) {
            auto s = weak.lock();
            if (!s || !s->host.typed) return;
            if (s->host.typed->stateChanged) s->host.typed->stateChanged(token, state, detail, interrupted);
            if (state == ConnectionState::connected && s->mappingToken == token)
                s->tell(questions::MappingConnected{token});
        };
        events.channelChanged = [weak, token](const std::string& label, bool usable) {
            auto s = weak.lock();
            if (s && s->host.typed && s->host.typed->channelChanged) s->host.typed->channelChanged(token, label, usable);
        };
        events.received = [weak, token](const std::string& label, std::string bytes) {
            auto s = weak.lock();
            if (s && s->host.typed && s->host.typed->received) s->host.typed->received(token, label, std::move(bytes));
        };
        events.videoPacket = [weak, token](std::string packet, bool keyFrame) {
            auto s = weak.lock();
            if (s && s->host.typed && s->host.typed->videoPacket)
                s->host.typed->videoPacket(token, std::move(packet), keyFrame, s->registeredScreen.value_or(""));
        };
        events.message = [weak, token](PeerMessage message) {
            auto s = weak.lock();
            if (!s || !s->host.typed) return;
            std::optional<std::string> screen;
            if (peer::isScreenScoped(message)) {
                screen = s->registeredScreen.value_or("");
            } else if (const auto* media = std::get_if<control::Media>(&message);
                       media && peer::kindOf(*media) == peer::MediaKind::registeredScreenClosed &&
                       s->isRegisteredScreen(media->value)) {
                s->registeredScreen.reset();
            }
            if (s->host.typed->message) s->host.typed->message(token, std::move(message), screen);
        };
        return events;
    }

    // The connection's events as the page's event bodies, each with its "token" and "event". The
    // application's transport hears them typed; this serves the hosts that read the page's named-call
    // contract (transport_page_test, the interop test). `deliver` scopes screen events by their names
    // as `typedEventsOf` does by their types: a change to one of the two belongs in the other.
    ConnectionEvents bodyEventsOf(std::int64_t token) {
        const auto weak = this->weak_from_this();
        auto raise = [weak, token](const std::string& event, PageBody body) {
            body["token"] = token;
            body["event"] = event;
            if (auto s = weak.lock()) s->deliver(std::move(body));
        };
        ConnectionEvents events;
        events.stateChanged = [raise](ConnectionState state, const std::string& detail, bool interrupted) {
            switch (state) {
                case ConnectionState::connecting:
                    return raise("connecting", {});
                case ConnectionState::connected:
                    return raise("connected", {{"value", detail}});
                case ConnectionState::failed:
                    return raise("failed", {{"value", detail}, {"networkInterrupted", interrupted}});
                case ConnectionState::disconnected:
                    return raise("disconnected", {});
            }
        };
        events.channelChanged = [raise](const std::string& label, bool usable) {
            if (label == guestLabel) return raise("guestControlAvailable", {{"value", std::string(usable ? "1" : "0")}});
            raise(label + (usable ? "Ready" : "Closed"), {});
        };
        events.received = [raise](const std::string& label, std::string bytes) {
            // Moved in: a body built from a braced list would copy every frame's bytes.
            PageBody body;
            body.emplace("value", std::move(bytes));
            raise(label == terminalLabel ? "terminal" : label + "Frame", std::move(body));
        };
        events.videoPacket = [raise](std::string packet, bool keyFrame) {
            raise("guestVideoPacket", {{"value", std::move(packet)}, {"videoKeyFrame", keyFrame}});
        };
        events.message = [raise](PeerMessage message) {
            auto [event, fields] = peer::eventOf(std::move(message));
            raise(event, std::move(fields));
        };
        return events;
    }

    // An event of the connection for the host; a connection that maps its port at the router tells the
    // bridge when ICE connects.
    void deliver(PageBody body) {
        if (const auto event = body.find("event"); event != body.end()) {
            const auto* name = std::get_if<std::string>(&event->second);
            const auto value = body.find("value");
            const auto* text = value == body.end() ? nullptr : std::get_if<std::string>(&value->second);
            // Screen-scoped events name the session this page carries.
            if (name && (*name == "guestVideoPacket" || name->starts_with("guestScreenMicrophone") ||
                         name->starts_with("guestClipboard"))) {
                body["screenID"] = registeredScreen.value_or("");
            } else if (name && *name == "registeredScreenClosed" && text && isRegisteredScreen(*text)) {
                registeredScreen.reset();
            }
        }
        if (host.event) host.event(body);
        const auto event = body.find("event");
        const auto token = body.find("token");
        if (event == body.end() || token == body.end() || event->second != PageValue(std::string("connected"))) return;
        const auto* value = std::get_if<std::int64_t>(&token->second);
        if (value && mappingToken == *value) tell(questions::MappingConnected{*value});
    }

    // The bridge answers the page's questions (transport_page.h): typed when it hears them so, else as
    // question bodies.
    using Answering = std::function<void(QuestionAnswer)>;
    void ask(Question question, Answering answered) {
        if (host.typed) {
            if (!host.typed->question) return answered(Refusal{"transport.connection.changed"});
            return host.typed->question(std::move(question), std::move(answered));
        }
        if (!host.question) return answered(Refusal{"transport.connection.changed"});
        auto [handler, body] = bodyOf(question);
        host.question(handler, body, [question, answered = std::move(answered)](TransportPage::Reply r) {
            answered(answerOf(question, std::move(r)));
        });
    }
    // A question whose answer changes nothing here.
    void tell(Question question) {
        ask(std::move(question), [](QuestionAnswer) {});
    }

    // A question's handler and body, and its reply read back.
    static std::pair<std::string, PageBody> bodyOf(const Question& question) {
        if (const auto* scoped = std::get_if<questions::ScopedICE>(&question))
            return {"scopedICE", {{"token", scoped->token}, {"sdp", scoped->sdp}, {"complete", scoped->complete}}};
        if (const auto* prepare = std::get_if<questions::PrepareMapping>(&question))
            return {"gatewayMapping",
                    {{"token", prepare->token}, {"op", std::string("prepare")}, {"sdp", prepare->sdp}}};
        if (const auto* open = std::get_if<questions::OpenMapping>(&question))
            return {"gatewayMapping", {{"token", open->token}, {"op", std::string("open")}, {"count", open->count}}};
        if (const auto* connected = std::get_if<questions::MappingConnected>(&question))
            return {"gatewayMapping", {{"token", connected->token}, {"op", std::string("iceConnected")}}};
        return {"gatewayMapping",
                {{"token", std::get<questions::StopMapping>(question).token}, {"op", std::string("stop")}}};
    }
    static QuestionAnswer answerOf(const Question& question, TransportPage::Reply reply) {
        if (reply.error) return Refusal{std::move(*reply.error)};
        if (!reply.value) return Refusal{"transport.module.response.invalid"};
        if (std::holds_alternative<questions::ScopedICE>(question)) return std::move(*reply.value);
        if (std::holds_alternative<questions::OpenMapping>(question)) return *reply.value == "true";
        if (!std::holds_alternative<questions::PrepareMapping>(question)) return false;
        // {"endpoints": [...], "differentPorts": bool}; anything else plans nothing.
        const auto answer = nlohmann::json::parse(*reply.value, nullptr, false);
        if (!answer.is_object() || !answer.contains("endpoints") || !answer["endpoints"].is_array()) return false;
        MappingPlan plan;
        for (const auto& e : answer["endpoints"]) {
            if (!e.is_string()) return false;
            plan.endpoints.push_back(e.get<std::string>());
        }
        const auto different = answer.find("differentPorts");
        plan.differentPorts = different != answer.end() && different->is_boolean() && different->get<bool>();
        return plan;
    }

    // A new connection maps its port only while it uses a STUN server.
    void startMapping(const PageCall& call, bool stunInUse) {
        mappingToken.reset();
        if (stunInUse) mappingToken = call.token;
    }

    // The bridge plans router endpoints for the description ("prepare"); the description handed out
    // carries them as server-reflexive candidates (mapped_candidates.h), and the bridge is then asked,
    // without waiting, to map one of them ("open" with their number, at most 3). Any other answer hands
    // the description out as it was gathered, and nothing is opened.
    void prepareMapping(std::int64_t token, const std::string& description,
                        std::function<void(std::string)> handOut) {
        auto prepared = [weak = this->weak_from_this(), token, description,
                         handOut = std::move(handOut)](QuestionAnswer answer) {
            auto s = weak.lock();
            const auto* plan = std::get_if<MappingPlan>(&answer);
            if (!s || !plan || s->mappingToken != token) return handOut(description);
            const std::vector<std::string> endpoints(
                plan->endpoints.begin(), plan->endpoints.begin() + std::min<std::size_t>(plan->endpoints.size(), 3));
            const auto mapped = endpoints.empty() ? std::nullopt : withMappedCandidates(description, endpoints);
            if (!mapped) return handOut(description);
            handOut(*mapped);
            s->tell(questions::OpenMapping{token, std::int64_t(endpoints.size())});
        };
        ask(questions::PrepareMapping{token, description}, std::move(prepared));
    }

    // The completion of a description call: with a router mapping the description is prepared first,
    // and on a direct route the bridge may scope it.
    TransportPage::Completion described(PageCall& call, const requests::Describe& d) {
        const bool direct = !d.hotspotPeer.value_or("").empty();
        const bool mapping = mappingToken == call.token;
        if (!direct && !mapping) return call.replied();
        return [weak = this->weak_from_this(), token = call.token, direct, mapping,
                done = call.replied()](TransportPage::Reply r) {
            auto s = weak.lock();
            if (!s || !r.value) return done(std::move(r));
            auto handOut = [weak, token, direct, done](std::string description) {
                auto s = weak.lock();
                if (!s || !direct) return done(TransportPage::Reply::ofValue(std::move(description)));
                auto scoped = [done, description](QuestionAnswer answer) {
                    const auto* text = std::get_if<std::string>(&answer);
                    done(TransportPage::Reply::ofValue(text && !text->empty() ? *text : description));
                };
                s->ask(questions::ScopedICE{token, description, true}, std::move(scoped));
            };
            if (mapping) return s->prepareMapping(token, *r.value, std::move(handOut));
            handOut(*r.value);
        };
    }

    void sendExchange(Connection& c, PageCall& call) {
        if (!c.isOpen(controlLabel)) return call.error("transport.channel.unavailable (control)");
        // Without a text the call sends an empty one.
        if (auto why = c.refusal(call.option("text").value_or("x"))) return call.error(*why);
        c.sendControl(control::Exchange{call.text()});
        call.answer(SendResult::sent);
    }
    void apply(Connection& c, PageCall& call, const requests::SendExchange& request) {
        if (!c.isOpen(controlLabel)) return call.error("transport.channel.unavailable (control)");
        if (auto why = c.refusal(request.text)) return call.error(*why);
        c.sendControl(control::Exchange{request.text});
        call.answer(SendResult::sent);
    }

    // Sent, busy past the budget, interrupted when the channel went away before it opened, or another.
    void sendTerminal(Connection& c, PageCall& call) { apply(c, call, requests::SendTerminal{call.text()}); }
    void apply(Connection& c, PageCall& call, const requests::SendTerminal& request) {
        c.sendTerminal(request.text, configuration.congestedBytes,
                       [reply = std::move(call.reply)](SendResult r) { reply(Answer(r)); });
    }

    void closeTerminalChannel(Connection& c, PageCall& call) {
        apply(c, call, requests::CloseTerminal{call.option("allowRecovery") == "1"});
    }
    void apply(Connection& c, PageCall& call, const requests::CloseTerminal& request) {
        c.closeTerminal(request.allowRecovery);
        call.value("");
    }

    void reopenTerminalChannel(Connection& c, PageCall& call) { apply(c, call, requests::ReopenTerminal{}); }
    void apply(Connection& c, PageCall& call, const requests::ReopenTerminal&) { call.answer(c.reopenTerminal()); }

    void enableFiles(Connection& c, PageCall& call) { apply(c, call, requests::Enable{requests::Feature::files}); }
    void enableBrowser(Connection& c, PageCall& call) { apply(c, call, requests::Enable{requests::Feature::browser}); }
    void apply(Connection& c, PageCall& call, const requests::Enable& request) {
        c.enable(request.feature == requests::Feature::files ? control::Feature::files : control::Feature::browser);
        call.value("");
    }

    // The error text of a message the channel refused.
    static std::string refusalText(const Connection& c, SendResult result, const char* label) {
        switch (result) {
            case SendResult::empty:
                return "transport.message.empty";
            case SendResult::tooLarge:
                return "transport.message.too.large (" + std::to_string(c.messageLimit()) + ")";
            default:
                return std::string("transport.channel.unavailable (") + label + ")";
        }
    }

    void sendFile(Connection& c, PageCall& call) {
        if (!c.ready(control::Feature::files)) return call.error("transport.channel.unavailable (file)");
        std::vector<std::string> texts;
        if (auto one = call.option("text")) {
            texts.push_back(*one);
        } else if (auto many = call.option("texts")) {
            auto list = decodeTextList(*many);
            if (!list) return call.error("transport.options.invalid (texts)");
            texts = std::move(*list);
        }
        sendFiles(c, call, texts);
    }

    // Sent, or busy while the channel holds more than the budget; the batch goes whole or not at all.
    void sendFiles(Connection& c, PageCall& call, const std::vector<std::string>& texts) {
        if (!c.ready(control::Feature::files)) return call.error("transport.channel.unavailable (file)");
        const auto sent = c.sendBatch(fileLabel, texts, configuration.busyBytes);
        if (sent == SendResult::sent || sent == SendResult::busy) return call.answer(sent);
        call.error(refusalText(c, sent, fileLabel));
    }

    // Batches the file channel had no room for, first come first: they go out as the channel reports
    // room, each waiting until the configuration's `fileRoomWait` has passed, and one that comes while
    // others wait goes behind them, so the channel takes them in order.
    struct WaitingFileBatch {
        PageCall call;
        std::shared_ptr<std::vector<std::string>> texts;
        gint64 until;
    };
    std::deque<WaitingFileBatch> waitingFileBatches;
    MainTimer fileRoomTimer;                   // the first waiting batch's deadline
    std::weak_ptr<Connection> fileRoomWatched;  // the connection that reports room to us
    ~PageState() {
        for (auto& waiting : waitingFileBatches) waiting.call.error("transport.connection.changed");
    }

    void sendFilesWithRoom(PageCall call, std::shared_ptr<std::vector<std::string>> texts, gint64 until) {
        waitingFileBatches.push_back({call, std::move(texts), until});
        sendWaitingFiles();
    }
    void sendWaitingFiles() {
        while (!waitingFileBatches.empty()) {
            auto& first = waitingFileBatches.front();
            auto c = connectionOf(first.call.token);
            if (!c) {
                first.call.error("transport.connection.changed");
            } else if (c->ready(control::Feature::files) && c->buffered(fileLabel) > configuration.busyBytes &&
                       g_get_monotonic_time() < first.until) {
                if (fileRoomWatched.lock() == c) break;
                // Asked before the amount is read again, so a fall in between is reported.
                fileRoomWatched = c;
                c->reportBufferedLow(fileLabel, configuration.busyBytes, [weak = this->weak_from_this()] {
                    if (auto s = weak.lock()) s->sendWaitingFiles();
                });
                continue;
            } else {
                sendFiles(*c, first.call, *first.texts);
            }
            waitingFileBatches.pop_front();
        }
        if (waitingFileBatches.empty()) return fileRoomTimer.stop();
        if (fileRoomTimer.isRunning()) return;
        // Set for the first batch's deadline: when that batch went out earlier, it only sets it again.
        const auto left = (waitingFileBatches.front().until - g_get_monotonic_time() + 999) / 1000;
        fileRoomTimer.start(std::chrono::milliseconds(std::max<gint64>(left, 1)), false,
                            [weak = this->weak_from_this()] {
                                if (auto s = weak.lock()) s->sendWaitingFiles();
                            });
    }

    void sendBrowserFrame(Connection& c, PageCall& call) { apply(c, call, requests::SendBrowserFrame{call.text()}); }
    void apply(Connection& c, PageCall& call, const requests::SendBrowserFrame& request) {
        if (!c.ready(control::Feature::browser)) return call.error("transport.channel.unavailable (browser)");
        const auto sent = c.send(browserLabel, request.text);
        if (sent != SendResult::sent) return call.error(refusalText(c, sent, browserLabel));
        call.answer(sent);
    }

    void connectionStatistics(Connection& c, PageCall& call) { apply(c, call, requests::Statistics{}); }
    void apply(Connection& c, PageCall& call, const requests::Statistics&) {
        call.value(statisticsText(c.statistics()));
    }

    void requestLANAddresses(Connection& c, PageCall& call) { apply(c, call, requests::RequestLANAddresses{}); }
    void apply(Connection& c, PageCall& call, const requests::RequestLANAddresses&) {
        gchar* raw = g_uuid_string_random();
        std::string id = raw;
        g_free(raw);
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return std::toupper(ch); });
        c.sendControl(control::LANRequest{id});
        call.value("");
    }

    void localLANSelection(Connection& c, PageCall& call) { apply(c, call, requests::LocalLANSelection{}); }
    void apply(Connection& c, PageCall& call, const requests::LocalLANSelection&) {
        call.value(c.localLANSelection().value_or(""));
    }

    void replyLANAddresses(Connection& c, PageCall& call) {
        const auto list = nlohmann::json::parse(call.text("addresses"), nullptr, false);
        if (!list.is_array()) return call.error("transport.options.invalid (addresses)");
        requests::ReplyLANAddresses reply{
            call.text("requestID"), {}, call.option("selectedHost"), call.option("selectedIP")};
        for (const auto& a : list) {
            if (!a.is_string()) return call.error("transport.options.invalid (addresses)");
            reply.addresses.push_back(a.get<std::string>());
        }
        apply(c, call, reply);
    }
    void apply(Connection& c, PageCall& call, const requests::ReplyLANAddresses& request) {
        c.sendControl(
            control::LANReply{request.requestID, request.addresses, request.selectedHost, request.selectedIP});
        call.value("");
    }

    void sendDisplayName(Connection& c, PageCall& call) {
        apply(c, call, requests::SendDisplayName{call.text("name")});
    }
    void apply(Connection& c, PageCall& call, const requests::SendDisplayName& request) {
        c.sendControl(control::DisplayName{request.name});
        call.value("");
    }

    // Delivered, congested or waiting for a key frame; an error for a closed channel or a packet out of bounds.
    static void answerVideo(PageCall& call, VideoResult result) {
        switch (result) {
            case VideoResult::delivered:
            case VideoResult::congested:
            case VideoResult::waitingForKeyframe:
                return call.answer(result);
            case VideoResult::closed:
                return call.error("transport.channel.unavailable (video)");
            case VideoResult::outOfBounds:
                return call.error("transport.options.invalid (packet)");
        }
    }

    // Screen video: the packet's bytes as they are (the page is in process, so no base64).
    void sendGuestVideoPacket(Connection& c, PageCall& call) {
        const auto packet = call.text("packet");
        answerVideo(call, c.sendVideo(packet, call.option("keyFrame") == "1"));
    }
    void sendMediaRequest(Connection& c, PageCall& call, const char* kind, std::string value) {
        if (!c.sendMedia(kind, value)) return call.error("transport.channel.unavailable (control)");
        call.value("");
    }
    void requestGuestVideoKeyframe(Connection& c, PageCall& call) { apply(c, call, requests::RequestKeyframe{}); }
    void apply(Connection& c, PageCall& call, const requests::RequestKeyframe&) {
        sendMediaRequest(c, call, "guestVideoKeyframeRequested", "");
    }
    void resetGuestVideo(Connection& c, PageCall& call) { apply(c, call, requests::ResetVideo{}); }
    void apply(Connection& c, PageCall& call, const requests::ResetVideo&) {
        sendMediaRequest(c, call, "guestVideoReset", "");
    }
    void setGuestVideoViewerPaused(Connection& c, PageCall& call) {
        const auto paused = call.text("paused");
        if (paused != "0" && paused != "1") return call.error("transport.options.invalid (paused)");
        apply(c, call, requests::PauseVideo{paused == "1"});
    }
    void apply(Connection& c, PageCall& call, const requests::PauseVideo& request) {
        sendMediaRequest(c, call, "guestVideoViewerPaused", request.paused ? "1" : "0");
    }
    void setGuestVideoCodec(Connection& c, PageCall& call) {
        apply(c, call, requests::RequestCodec{call.text("codec")});
    }
    void apply(Connection& c, PageCall& call, const requests::RequestCodec& request) {
        if (request.codec != "h264" && request.codec != "hevc") return call.error("transport.options.invalid (codec)");
        sendMediaRequest(c, call, "guestVideoCodecRequested", request.codec);
    }
    void requestVideoQuality(Connection& c, PageCall& call) {
        apply(c, call, requests::RequestQuality{call.text("quality")});
    }
    void apply(Connection& c, PageCall& call, const requests::RequestQuality& request) {
        if (request.quality.empty() || request.quality.size() > 64)
            return call.error("transport.options.invalid (quality)");
        sendMediaRequest(c, call, "guestVideoQualityRequested", request.quality);
    }
    void requestVideoViewport(Connection& c, PageCall& call) {
        apply(c, call, requests::RequestViewport{call.text("viewport")});
    }
    void apply(Connection& c, PageCall& call, const requests::RequestViewport& request) {
        if (request.viewport.empty() || request.viewport.size() > 9)
            return call.error("transport.options.invalid (viewport)");
        sendMediaRequest(c, call, "guestVideoViewportRequested", request.viewport);
    }
    // Audio, microphone, clipboard, control and input (page_guest.h).
    template <typename R>
        requires requires(ConnectionCore& c, PageCall& call, const R& request) { guest::apply(c, call, request); }
    void apply(Connection& c, PageCall& call, const R& request) {
        guest::apply(c, call, request);
    }
    // The registered screen of a paired peer: the viewer opens it, the host accepts it, either closes it.
    void openRegisteredScreen(Connection& c, PageCall& call) {
        apply(c, call,
              requests::OpenRegisteredScreen{call.text("id"), call.text("grant"), call.text("quality"),
                                             call.text("codec")});
    }
    void apply(Connection& c, PageCall& call, const requests::OpenRegisteredScreen& request) {
        const auto id = screenText(request.id), grant = screenText(request.grant);
        const auto &quality = request.quality, &codec = request.codec;
        if (!id) return call.error("transport.options.invalid (id)");
        if (!grant) return call.error("transport.options.invalid (grant)");
        if (quality.empty() || quality.size() > 16) return call.error("transport.options.invalid (quality)");
        if (!codec.empty() && codec != "h264" && codec != "hevc")
            return call.error("transport.options.invalid (codec)");
        if (!c.sendMedia("registeredScreenRequested", *id + "/" + *grant + "/" + quality))
            return call.error("transport.channel.unavailable (control)");
        if (!codec.empty()) c.sendMedia("guestVideoCodecRequested", codec);
        registeredScreen = id;
        call.value("");
    }
    void acceptRegisteredScreen(Connection& c, PageCall& call) {
        apply(c, call, requests::AcceptRegisteredScreen{call.text("id"), call.text("grant"), call.text("quality")});
    }
    void apply(Connection&, PageCall& call, const requests::AcceptRegisteredScreen& request) {
        const auto id = screenText(request.id);
        if (!id) return call.error("transport.options.invalid (id)");
        registeredScreen = id;
        call.value("");
    }
    void closeRegisteredScreen(Connection& c, PageCall& call) {
        apply(c, call, requests::CloseRegisteredScreen{call.text("id")});
    }
    void apply(Connection& c, PageCall& call, const requests::CloseRegisteredScreen& request) {
        const auto id = screenText(request.id);
        if (!id) return call.error("transport.options.invalid (id)");
        if (isRegisteredScreen(*id)) registeredScreen.reset();
        c.sendMedia("registeredScreenClosed", *id);
        call.value("");
    }
    void setRegisteredScreenGrant(Connection& c, PageCall& call) {
        apply(c, call, requests::SetRegisteredScreenGrant{call.text("grant")});
    }
    void apply(Connection& c, PageCall& call, const requests::SetRegisteredScreenGrant& request) {
        const auto grant = screenText(request.grant);
        if (!request.grant.empty() && !grant) return call.error("transport.options.invalid (grant)");
        sendMediaRequest(c, call, "registeredScreenGrant", grant.value_or(""));
    }
    // A manual host lets the held peer candidates into ICE.
    void releaseManualGuestCandidates(Connection& c, PageCall& call) {
        apply(c, call, requests::ReleaseManualCandidates{});
    }
    void apply(Connection& c, PageCall& call, const requests::ReleaseManualCandidates&) {
        c.releasePeerCandidates();
        call.value("");
    }
    // An offerer takes the answer to its offer once.
    void acceptAnswer(Connection& c, PageCall& call) { apply(c, call, requests::AcceptAnswer{call.text("sdp")}); }
    void apply(Connection& c, PageCall& call, const requests::AcceptAnswer& request) {
        if (!c.offerer() || c.hasRemoteDescription()) return call.error("transport.sdp.unexpected");
        static_cast<Derived&>(*this).acceptAnswer(c, call, request.sdp);
    }
};

}  // namespace vexa::platform::webrtc
