#include "platform/webrtc/native_transport_page.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <variant>

#include <glib.h>
#include <charconv>
#include "base/main_loop.h"

#include "platform/webrtc/native_connection.h"
#include "platform/webrtc/native_sdp.h"
#include "platform/webrtc/page_state.h"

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

}  // namespace

struct NativeTransportPage::State : PageState<NativeTransportPage::State, native::NativeConnection> {
    static const Methods& methods() {
        static const Methods table = withSharedMethods({});
        return table;
    }

    std::shared_ptr<native::NativeConnection> replaceConnection(PageCall& call, const requests::Describe& d,
                                                                bool offerer) {
        if (auto old = std::move(connection)) old->stop();
        registeredScreen.reset();
        native::NativeConnection::Settings settings;
        settings.localAddresses = configuration.localAddresses;
        settings.gatheringLimit = configuration.gatheringLimit;
        if (const auto& stun = d.stunURL; stun && !stun->empty()) {
            auto server = stunServerFrom(*stun);
            if (!server) {
                call.error("transport.stun.invalid (" + *stun + ")");
                return nullptr;
            }
            settings.stunHost = server->first;
            settings.stunPort = server->second;
        }
        startMapping(call, !settings.stunHost.empty());
        std::string error;
        connection = native::NativeConnection::start(call.token, offerer, std::move(settings), eventsOf(call.token), error);
        if (!connection) call.error(error);
        return connection;
    }

    void answerOffer(PageCall& call, const requests::Describe& d) {
        auto sdp = d.offer.value_or("");
        std::string why;
        auto offer = native::parseDescription(sdp, &why);
        // Refused before the connection is replaced: the one before stays as it was.
        if (!offer) return call.error("transport.sdp.invalid (" + why + ")");
        if (auto c = replaceConnection(call, d, false))
            c->createAnswer(std::move(*offer), std::move(sdp), described(call, d), holdsPeer(d));
    }

    void acceptAnswer(native::NativeConnection& c, PageCall& call, std::string sdp) {
        std::string why;
        auto answer = native::parseDescription(sdp, &why);
        if (!answer) return call.error("transport.sdp.invalid (" + why + ")");
        c.acceptAnswer(std::move(*answer), std::move(sdp), call.replied());
    }
};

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
    state_->dispatch(State::methods(), method, token, options, screenScope, State::worded(method, std::move(done)));
}

void NativeTransportPage::send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope,
                               Answered done) {
    state_->send(token, std::move(payload), screenScope, std::move(done));
}

void NativeTransportPage::request(std::int64_t token, const Request& request,
                                  const std::optional<std::string>& screenScope, Answered done) {
    state_->request(token, request, screenScope, std::move(done));
}

}  // namespace vexa::platform::webrtc
