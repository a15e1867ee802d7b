#include "platform/webrtc/native_transport_page.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <variant>

#include <glib.h>
#include <charconv>
#include "base/main_loop.h"

#include "platform/webrtc/native_connection.h"
#include "platform/webrtc/native_sdp.h"
#include "platform/webrtc/text_list.h"

namespace vexa::platform::webrtc {

namespace {

using json = nlohmann::json;
using Reply = TransportPage::Reply;

// WebRTC writes "stun:host:port" (the port defaults to 3478); nothing for anything else.
std::optional<std::pair<std::string, std::uint16_t>> stunServerFrom(std::string url) {
    if (url.starts_with("stun://")) url.erase(0, 7);
    else if (url.starts_with("stun:")) url.erase(0, 5);
    else return std::nullopt;
    std::uint16_t port = 3478;
    std::string host = url;
    if (auto colon = url.rfind(':'); colon != std::string::npos && url.find(']', colon) == std::string::npos) {
        host = url.substr(0, colon);
        const auto text = url.substr(colon + 1);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (error != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
    }
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    return std::pair{host, port};
}

bool isMediaMethod(const std::string& method) {
    static const std::set<std::string> media = {
        // screen video and registered screen
        "sendGuestCursorPosition", "setGuestDisplayAsleep", "setGuestScreenAvailable", "closeRegisteredScreen",
        "setRegisteredScreenGrant", "openRegisteredScreen", "acceptRegisteredScreen",
        // screen audio, microphone, clipboard and control
        "requestScreenAudio", "sendScreenAudioPacket", "reportScreenAudioUnavailable", "requestScreenMicrophone",
        "sendScreenMicrophonePacket", "acceptScreenMicrophone", "openClipboard", "sendClipboardFrame", "closeClipboard",
        "setGuestControlGrant", "closeGuestControlChannel",
        // remote input and the manual guest steps
        "sendGuestInput", "releaseManualGuestCandidates", "confirmManualGuestPeer", "cancelGuestInput"};
    return media.contains(method);
}

}  // namespace

struct NativeTransportPage::State : std::enable_shared_from_this<State> {
    Configuration configuration;
    Host host;
    bool loaded = false;
    std::shared_ptr<native::NativeConnection> connection;
    std::optional<std::int64_t> mappingToken;  // the connection that maps its port at the router

    // One method call: its token, its options and the completion (which always answers on a later turn).
    struct Call {
        std::int64_t token;
        const Options& options;
        Completion reply;

        std::optional<std::string> option(const char* key) const {
            auto it = options.find(key);
            if (it == options.end()) return std::nullopt;
            return it->second;
        }
        std::string text(const char* key = "text") const { return option(key).value_or(""); }
        void value(std::string v) { reply(Reply::ofValue(std::move(v))); }
        void error(std::string e) { reply(Reply::ofError(std::move(e))); }
    };

    // Methods that start or end a connection, and methods on the current connection.
    using PageMethod = void (State::*)(Call&);
    using ConnectionMethod = void (State::*)(native::NativeConnection&, Call&);
    using Method = std::variant<PageMethod, ConnectionMethod>;
    static const std::map<std::string_view, Method>& methods();

    std::shared_ptr<native::NativeConnection> replaceConnection(Call& call, bool offerer) {
        if (auto old = std::move(connection)) old->stop();
        native::NativeConnection::Settings settings;
        settings.localAddresses = configuration.localAddresses;
        settings.gatheringLimit = configuration.gatheringLimit;
        if (auto stun = call.option("stunURL"); stun && !stun->empty()) {
            auto server = stunServerFrom(*stun);
            if (!server) {
                call.error("transport.stun.invalid (" + *stun + ")");
                return nullptr;
            }
            settings.stunHost = server->first;
            settings.stunPort = server->second;
        }
        mappingToken.reset();
        if (!settings.stunHost.empty()) mappingToken = call.token;
        auto emit = [weak = weak_from_this()](PageBody body) {
            auto s = weak.lock();
            if (!s) return;
            if (s->host.event) s->host.event(body);
            const auto event = body.find("event");
            const auto token = body.find("token");
            if (event == body.end() || token == body.end() || event->second != PageValue(std::string("connected")))
                return;
            const auto* value = std::get_if<std::int64_t>(&token->second);
            if (value && s->mappingToken == *value) s->askMapping(*value, "iceConnected");
        };
        std::string error;
        connection = native::NativeConnection::start(call.token, offerer, std::move(settings), std::move(emit), error);
        if (!connection) call.error(error);
        return connection;
    }

    // The bridge answers the page's questions: "scopedICE" gives the gathered description of a direct
    // route scoped to it (empty: keep the gathered one), "gatewayMapping" maps the connection's port at
    // the router while a STUN server is in use.
    void ask(const std::string& handler, const PageBody& body, Completion answered) {
        if (!host.question) return answered(Reply::ofError("transport.connection.changed"));
        host.question(handler, body, std::move(answered));
    }

    void askMapping(std::int64_t token, const char* op) {
        ask("gatewayMapping", {{"token", token}, {"op", std::string(op)}}, [](Reply) {});
    }

    void prepareMapping(std::int64_t token, const std::string& description) {
        auto opened = [weak = weak_from_this(), token](Reply r) {
            auto s = weak.lock();
            if (!s || !r.value || s->mappingToken != token) return;
            const auto answer = json::parse(*r.value, nullptr, false);
            if (!answer.is_object() || !answer.contains("endpoints") || !answer["endpoints"].is_array()) return;
            const auto count = std::min<std::size_t>(answer["endpoints"].size(), 3);
            if (count == 0) return;
            s->ask("gatewayMapping", {{"token", token}, {"op", std::string("open")}, {"count", std::int64_t(count)}},
                   [](Reply) {});
        };
        ask("gatewayMapping", {{"token", token}, {"op", std::string("prepare")}, {"sdp", description}},
            std::move(opened));
    }

    Completion described(Call& call) {
        const bool direct = !call.text("hotspotPeer").empty();
        const bool mapping = mappingToken == call.token;
        if (!direct && !mapping) return std::move(call.reply);
        return [weak = weak_from_this(), token = call.token, direct, mapping, done = std::move(call.reply)](Reply r) {
            auto s = weak.lock();
            if (!s || !r.value) return done(std::move(r));
            if (mapping) s->prepareMapping(token, *r.value);
            if (!direct) return done(std::move(r));
            const std::string gathered = *r.value;
            auto scoped = [done, gathered](Reply answer) {
                if (answer.value && !answer.value->empty()) return done(Reply::ofValue(*answer.value));
                done(Reply::ofValue(gathered));
            };
            s->ask("scopedICE", {{"token", token}, {"sdp", gathered}, {"complete", true}}, std::move(scoped));
        };
    }

    void createOffer(Call& call) {
        if (auto c = replaceConnection(call, true)) c->createOffer(described(call));
    }

    void createAnswer(Call& call) {
        auto sdp = call.text("sdp");
        auto offer = native::parseDescription(sdp);
        if (!offer) return call.error("transport.sdp.invalid");
        if (auto c = replaceConnection(call, false))
            c->createAnswer(std::move(*offer), std::move(sdp), described(call));
    }

    void close(Call& call) {
        auto c = std::move(connection);
        if (mappingToken) askMapping(call.token, "stop");
        mappingToken.reset();
        if (!c) return call.value("");
        c->close([reply = std::move(call.reply)] { reply(Reply::ofValue("")); });
    }

    void acceptAnswer(native::NativeConnection& c, Call& call) {
        if (!c.offerer() || c.hasRemoteDescription()) return call.error("transport.sdp.unexpected");
        auto sdp = call.text("sdp");
        auto answer = native::parseDescription(sdp);
        if (!answer) return call.error("transport.sdp.invalid");
        c.acceptAnswer(std::move(*answer), std::move(sdp), std::move(call.reply));
    }

    void sendExchange(native::NativeConnection& c, Call& call) {
        if (!c.isOpen(controlLabel)) return call.error("transport.channel.unavailable (control)");
        if (auto why = c.refusal(call.option("text").value_or("x"))) return call.error(*why);
        c.sendControl(control::Exchange{call.text()});
        call.value("sent");
    }

    void sendTerminal(native::NativeConnection& c, Call& call) {
        c.sendTerminal(call.text(), configuration.congestedBytes, std::move(call.reply));
    }

    void closeTerminalChannel(native::NativeConnection& c, Call& call) {
        c.closeTerminal(call.option("allowRecovery") == "1");
        call.value("");
    }

    void reopenTerminalChannel(native::NativeConnection& c, Call& call) { call.value(c.reopenTerminal()); }

    void enableFiles(native::NativeConnection& c, Call& call) {
        c.enable(control::Feature::files);
        call.value("");
    }

    void enableBrowser(native::NativeConnection& c, Call& call) {
        c.enable(control::Feature::browser);
        call.value("");
    }

    void sendFile(native::NativeConnection& c, Call& call) {
        if (!c.ready(control::Feature::files)) return call.error("transport.channel.unavailable (file)");
        std::vector<std::string> texts;
        if (auto one = call.option("text")) {
            texts.push_back(*one);
        } else if (auto many = call.option("texts")) {
            auto list = decodeTextList(*many);
            if (!list) return call.error("transport.options.invalid (texts)");
            texts = std::move(*list);
        }
        for (const auto& t : texts)
            if (auto why = c.refusal(t)) return call.error(*why);
        if (c.buffered(fileLabel) > configuration.busyBytes) return call.value("busy");
        for (const auto& t : texts)
            if (!c.sendOn(fileLabel, t)) return call.error("transport.channel.unavailable (file)");
        call.value("sent");
    }

    void sendBrowserFrame(native::NativeConnection& c, Call& call) {
        if (!c.ready(control::Feature::browser)) return call.error("transport.channel.unavailable (browser)");
        const auto text = call.text();
        if (auto why = c.refusal(text)) return call.error(*why);
        if (!c.sendOn(browserLabel, text)) return call.error("transport.channel.unavailable (browser)");
        call.value("sent");
    }

    void connectionStatistics(native::NativeConnection& c, Call& call) { call.value(c.statistics()); }

    void requestLANAddresses(native::NativeConnection& c, Call& call) {
        gchar* raw = g_uuid_string_random();
        std::string id = raw;
        g_free(raw);
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return std::toupper(ch); });
        c.sendControl(control::LANRequest{id});
        call.value("");
    }

    void localLANSelection(native::NativeConnection& c, Call& call) { call.value(c.localLANSelection().value_or("")); }

    void replyLANAddresses(native::NativeConnection& c, Call& call) {
        const auto list = json::parse(call.text("addresses"), nullptr, false);
        if (!list.is_array()) return call.error("transport.options.invalid (addresses)");
        control::LANReply reply{call.text("requestID"), {}, call.option("selectedHost"), call.option("selectedIP")};
        for (const auto& a : list) {
            if (!a.is_string()) return call.error("transport.options.invalid (addresses)");
            reply.addresses.push_back(a.get<std::string>());
        }
        c.sendControl(reply);
        call.value("");
    }

    // Screen video: the packet's bytes as they are (the page is in process, so no base64).
    void sendGuestVideoPacket(native::NativeConnection& c, Call& call) {
        call.reply(c.sendVideo(call.text("packet"), call.option("keyFrame") == "1"));
    }
    void sendMediaRequest(native::NativeConnection& c, Call& call, const char* kind, std::string value) {
        if (!c.sendMedia(kind, value)) return call.error("transport.channel.unavailable (control)");
        call.value("");
    }
    void requestGuestVideoKeyframe(native::NativeConnection& c, Call& call) {
        sendMediaRequest(c, call, "guestVideoKeyframeRequested", "");
    }
    void resetGuestVideo(native::NativeConnection& c, Call& call) { sendMediaRequest(c, call, "guestVideoReset", ""); }
    void setGuestVideoViewerPaused(native::NativeConnection& c, Call& call) {
        const auto paused = call.text("paused");
        if (paused != "0" && paused != "1") return call.error("transport.options.invalid (paused)");
        sendMediaRequest(c, call, "guestVideoViewerPaused", paused);
    }
    void setGuestVideoCodec(native::NativeConnection& c, Call& call) {
        const auto codec = call.text("codec");
        if (codec != "h264" && codec != "hevc") return call.error("transport.options.invalid (codec)");
        sendMediaRequest(c, call, "guestVideoCodecRequested", codec);
    }
    void requestVideoQuality(native::NativeConnection& c, Call& call) {
        const auto quality = call.text("quality");
        if (quality.empty() || quality.size() > 64) return call.error("transport.options.invalid (quality)");
        sendMediaRequest(c, call, "guestVideoQualityRequested", quality);
    }
    void requestVideoViewport(native::NativeConnection& c, Call& call) {
        const auto viewport = call.text("viewport");
        if (viewport.empty() || viewport.size() > 9) return call.error("transport.options.invalid (viewport)");
        sendMediaRequest(c, call, "guestVideoViewportRequested", viewport);
    }

    void sendDisplayName(native::NativeConnection& c, Call& call) {
        c.sendControl(control::DisplayName{call.text("name")});
        call.value("");
    }
};

const std::map<std::string_view, NativeTransportPage::State::Method>& NativeTransportPage::State::methods() {
    static const std::map<std::string_view, Method> table = {
        {"createOffer", &State::createOffer},
        {"createAnswer", &State::createAnswer},
        {"close", &State::close},
        {"acceptAnswer", &State::acceptAnswer},
        {"sendExchange", &State::sendExchange},
        {"sendTerminal", &State::sendTerminal},
        {"closeTerminalChannel", &State::closeTerminalChannel},
        {"reopenTerminalChannel", &State::reopenTerminalChannel},
        {"enableFiles", &State::enableFiles},
        {"enableBrowser", &State::enableBrowser},
        {"sendFile", &State::sendFile},
        {"sendBrowserFrame", &State::sendBrowserFrame},
        {"connectionStatistics", &State::connectionStatistics},
        {"requestLANAddresses", &State::requestLANAddresses},
        {"localLANSelection", &State::localLANSelection},
        {"replyLANAddresses", &State::replyLANAddresses},
        {"sendDisplayName", &State::sendDisplayName},
        {"sendGuestVideoPacket", &State::sendGuestVideoPacket},
        {"requestGuestVideoKeyframe", &State::requestGuestVideoKeyframe},
        {"resetGuestVideo", &State::resetGuestVideo},
        {"setGuestVideoViewerPaused", &State::setGuestVideoViewerPaused},
        {"setGuestVideoCodec", &State::setGuestVideoCodec},
        {"requestVideoQuality", &State::requestVideoQuality},
        {"requestVideoViewport", &State::requestVideoViewport},
    };
    return table;
}

std::shared_ptr<NativeTransportPage> NativeTransportPage::create(Configuration configuration) {
    return std::shared_ptr<NativeTransportPage>(new NativeTransportPage(std::move(configuration)));
}

NativeTransportPage::NativeTransportPage(Configuration configuration) : state_(std::make_shared<State>()) {
    state_->configuration = std::move(configuration);
}

NativeTransportPage::~NativeTransportPage() {
    if (state_->connection) state_->connection->stop();
}

void NativeTransportPage::attach(Host host) { state_->host = std::move(host); }

void NativeTransportPage::load() {
    state_->loaded = false;
    MainLoop::post([weak = std::weak_ptr<State>(state_)] {
        auto s = weak.lock();
        if (!s) return;
        s->loaded = true;
        if (s->host.loaded) s->host.loaded();
    });
}

void NativeTransportPage::call(const std::string& method, std::int64_t token, const Options& options,
                               const std::optional<std::string>& screenScope, Completion done) {
    // Answers always arrive after the call returns, as a script's promise would.
    State::Call call{token, options, [done = std::move(done)](Reply r) mutable {
                         MainLoop::post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
                     }};
    auto& s = *state_;
    if (!s.loaded) return call.error("transport.module.load.failed");
    if (screenScope && !screenScope->empty()) return call.error("transport.screen.scope.invalid");
    if (isMediaMethod(method)) return call.error("transport.feature.unavailable (" + method + ")");

    const auto& table = State::methods();
    const auto entry = table.find(method);
    if (entry == table.end()) return call.error("transport.module.method.unknown (" + method + ")");
    if (const auto* page = std::get_if<State::PageMethod>(&entry->second)) return (s.*(*page))(call);

    auto c = s.connection;  // held for the call: a handler may replace the connection
    if (!c || c->token() != token || c->ended()) return call.error("transport.connection.changed");
    (s.*std::get<State::ConnectionMethod>(entry->second))(*c, call);
}

}  // namespace vexa::platform::webrtc
