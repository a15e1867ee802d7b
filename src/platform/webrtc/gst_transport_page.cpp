#include "platform/webrtc/gst_transport_page.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <variant>

#include "base/main_loop.h"
#include "platform/webrtc/gst_connection.h"

namespace vexa::platform::webrtc {

namespace {

using json = nlohmann::json;
using Reply = TransportPage::Reply;

std::string stunServerFrom(const std::string& url) {
    // WebRTC writes "stun:host:port"; webrtcbin wants "stun://host:port".
    if (url.starts_with("stun://")) return url;
    if (url.starts_with("stun:")) return "stun://" + url.substr(5);
    return "";
}

DescriptionPtr parseDescription(const std::string& text, GstWebRTCSDPType type) {
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || !raw) return nullptr;
    std::unique_ptr<GstSDPMessage, FreeWith<gst_sdp_message_free>> sdp(raw);
    if (gst_sdp_message_medias_len(sdp.get()) == 0) return nullptr;
    return DescriptionPtr(gst_webrtc_session_description_new(type, sdp.release()));  // takes the message
}

bool isMediaMethod(const std::string& method) {
    static const std::set<std::string> media = {
        // screen video and registered screen
        "requestGuestVideoKeyframe", "requestVideoQuality", "setGuestVideoCodec", "setGuestVideoViewerPaused",
        "resetGuestVideo", "sendGuestVideoPacket", "sendGuestCursorPosition", "setGuestDisplayAsleep",
        "setGuestScreenAvailable", "closeRegisteredScreen", "setRegisteredScreenGrant", "openRegisteredScreen",
        "acceptRegisteredScreen",
        // screen audio, microphone, clipboard and control
        "requestScreenAudio", "sendScreenAudioPacket", "reportScreenAudioUnavailable", "requestScreenMicrophone",
        "sendScreenMicrophonePacket", "acceptScreenMicrophone", "openClipboard", "sendClipboardFrame", "closeClipboard",
        "setGuestControlGrant", "closeGuestControlChannel",
        // remote input and the manual guest steps
        "sendGuestInput", "releaseManualGuestCandidates", "confirmManualGuestPeer", "cancelGuestInput"};
    return media.contains(method);
}

}  // namespace

struct GstTransportPage::State : std::enable_shared_from_this<State> {
    Configuration configuration;
    Host host;
    bool loaded = false;
    std::shared_ptr<PeerConnection> connection;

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
    using ConnectionMethod = void (State::*)(PeerConnection&, Call&);
    using Method = std::variant<PageMethod, ConnectionMethod>;
    static const std::map<std::string_view, Method>& methods();

    std::shared_ptr<PeerConnection> replaceConnection(Call& call, bool offerer) {
        if (auto old = std::move(connection)) old->stop();
        PeerConnection::Settings settings{configuration.localAddresses, "", configuration.gatheringLimit};
        if (auto stun = call.option("stunURL"); stun && !stun->empty()) {
            settings.stunServer = stunServerFrom(*stun);
            if (settings.stunServer.empty()) {
                call.error("transport.stun.invalid (" + *stun + ")");
                return nullptr;
            }
        }
        auto emit = [weak = weak_from_this()](PageBody body) {
            if (auto s = weak.lock(); s && s->host.event) s->host.event(body);
        };
        std::string error;
        connection = PeerConnection::start(call.token, offerer, std::move(settings), std::move(emit), error);
        if (!connection) call.error(error);
        return connection;
    }

    void createOffer(Call& call) {
        if (auto c = replaceConnection(call, true)) c->createOffer(std::move(call.reply));
    }

    void createAnswer(Call& call) {
        auto sdp = call.text("sdp");
        auto offer = parseDescription(sdp, GST_WEBRTC_SDP_TYPE_OFFER);
        if (!offer) return call.error("transport.sdp.invalid");
        if (auto c = replaceConnection(call, false))
            c->createAnswer(std::move(offer), std::move(sdp), std::move(call.reply));
    }

    void close(Call& call) {
        auto c = std::move(connection);
        if (!c) return call.value("");
        c->close([reply = std::move(call.reply)] { reply(Reply::ofValue("")); });
    }

    void acceptAnswer(PeerConnection& c, Call& call) {
        if (!c.offerer() || c.hasRemoteDescription()) return call.error("transport.sdp.unexpected");
        auto sdp = call.text("sdp");
        auto answer = parseDescription(sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
        if (!answer) return call.error("transport.sdp.invalid");
        c.acceptAnswer(std::move(answer), std::move(sdp), std::move(call.reply));
    }

    void sendExchange(PeerConnection& c, Call& call) {
        if (!c.isOpen(controlLabel)) return call.error("transport.channel.unavailable (control)");
        if (auto why = c.refusal(call.option("text").value_or("x"))) return call.error(*why);
        c.sendControl(control::Exchange{call.text()});
        call.value("sent");
    }

    void sendTerminal(PeerConnection& c, Call& call) {
        c.sendTerminal(call.text(), configuration.congestedBytes, std::move(call.reply));
    }

    void closeTerminalChannel(PeerConnection& c, Call& call) {
        c.closeTerminal(call.option("allowRecovery") == "1");
        call.value("");
    }

    void reopenTerminalChannel(PeerConnection& c, Call& call) { call.value(c.reopenTerminal()); }

    void enableFiles(PeerConnection& c, Call& call) {
        c.enable(control::Feature::files);
        call.value("");
    }

    void enableBrowser(PeerConnection& c, Call& call) {
        c.enable(control::Feature::browser);
        call.value("");
    }

    void sendFile(PeerConnection& c, Call& call) {
        if (!c.ready(control::Feature::files)) return call.error("transport.channel.unavailable (file)");
        std::vector<std::string> texts;
        if (auto one = call.option("text")) {
            texts.push_back(*one);
        } else if (auto many = call.option("texts")) {
            const auto list = json::parse(*many, nullptr, false);
            if (!list.is_array()) return call.error("transport.options.invalid (texts)");
            for (const auto& t : list) {
                if (!t.is_string()) return call.error("transport.options.invalid (texts)");
                texts.push_back(t.get<std::string>());
            }
        }
        for (const auto& t : texts)
            if (auto why = c.refusal(t)) return call.error(*why);
        if (c.buffered(fileLabel) > configuration.busyBytes) return call.value("busy");
        for (const auto& t : texts)
            if (!c.sendOn(fileLabel, t)) return call.error("transport.channel.unavailable (file)");
        call.value("sent");
    }

    void sendBrowserFrame(PeerConnection& c, Call& call) {
        if (!c.ready(control::Feature::browser)) return call.error("transport.channel.unavailable (browser)");
        const auto text = call.text();
        if (auto why = c.refusal(text)) return call.error(*why);
        if (!c.sendOn(browserLabel, text)) return call.error("transport.channel.unavailable (browser)");
        call.value("sent");
    }

    void connectionStatistics(PeerConnection& c, Call& call) { call.value(c.statistics()); }

    void requestLANAddresses(PeerConnection& c, Call& call) {
        const CharPtr raw(g_uuid_string_random());
        std::string id = raw.get();
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return std::toupper(ch); });
        c.sendControl(control::LANRequest{id});
        call.value("");
    }

    void localLANSelection(PeerConnection& c, Call& call) { call.value(c.localLANSelection().value_or("")); }

    void replyLANAddresses(PeerConnection& c, Call& call) {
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

    void sendDisplayName(PeerConnection& c, Call& call) {
        c.sendControl(control::DisplayName{call.text("name")});
        call.value("");
    }
};

const std::map<std::string_view, GstTransportPage::State::Method>& GstTransportPage::State::methods() {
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
    };
    return table;
}

std::shared_ptr<GstTransportPage> GstTransportPage::create() { return create(Configuration()); }

std::shared_ptr<GstTransportPage> GstTransportPage::create(Configuration configuration) {
    return std::shared_ptr<GstTransportPage>(new GstTransportPage(std::move(configuration)));
}

GstTransportPage::GstTransportPage(Configuration configuration) : state_(std::make_shared<State>()) {
    state_->configuration = std::move(configuration);
}

GstTransportPage::~GstTransportPage() {
    if (state_->connection) state_->connection->stop();
}

void GstTransportPage::attach(Host host) { state_->host = std::move(host); }

void GstTransportPage::load() {
    state_->loaded = false;
    MainLoop::post([weak = std::weak_ptr<State>(state_)] {
        auto s = weak.lock();
        if (!s) return;
        GError* raw = nullptr;
        if (!gst_init_check(nullptr, nullptr, &raw)) {
            const ErrorPtr error(raw);
            const std::string detail = error ? error->message : "gst_init";
            if (s->host.failedToLoad) s->host.failedToLoad("transport.module.load.failed (" + detail + ")");
            return;
        }
        for (const char* element : {"webrtcbin", "nicesrc", "dtlsenc", "sctpenc"}) {
            if (!GstRef<GstElementFactory>::adopt(gst_element_factory_find(element))) {
                if (s->host.failedToLoad)
                    s->host.failedToLoad(std::string("transport.module.load.failed (") + element + ")");
                return;
            }
        }
        s->loaded = true;
        if (s->host.loaded) s->host.loaded();
    });
}

void GstTransportPage::call(const std::string& method, std::int64_t token, const Options& options,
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
