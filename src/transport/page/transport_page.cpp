/*
 * Translates between named calls with text options and the typed link beneath them. A named call
 * is checked for token and screen scope, looked up, read into bytes or a request and handed to the
 * link; its typed answer is worded for that method and posted to the main loop. In the other
 * direction, `Bodies` turns the link's events into keyed bodies and its questions into a handler
 * name and body, then reads the host's reply back as a typed answer. The page and the link's
 * callbacks share one `Host`; the callbacks hold it weakly, so they go quiet once the page is
 * gone.
 */
#include "transport/page/transport_page.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

#include "base/main_loop.h"
#include "platform/webrtc/channel_labels.h"
#include "transport/engine_link.h"

namespace vexa::transport {

using namespace platform::webrtc;

namespace {

// Answers always arrive after the call returns, as a script's promise would.
TransportPage::Answered later(TransportPage::Answered done) {
    // Both lambdas are mutable because `done` and the result are moved onwards, which makes the
    // wrapper good for a single answer.
    return [done = std::move(done)](Result r) mutable {
        MainLoop::post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    };
}

// A typed answer in the words of the named call `method`.
TransportPage::Answered worded(const std::string& method, TransportPage::Completion done) {
    // `method` is captured by value: the answer may come long after the caller's string is gone.
    return [method, done = std::move(done)](Result r) { done(TransportPage::replyOf(method, std::move(r))); };
}

}  // namespace

// The connection's events and questions as the page's bodies, each event with its "token" and "event".
struct TransportPage::Bodies {
    static PeerLink::Events of(std::weak_ptr<Host> weak) {
        // The host is looked up at the moment of each event, so one attached later is still found;
        // with no host or no `event` callback the event is dropped. "token" and "event" are
        // written last and replace entries of the same name in the body.
        auto raise = [weak](std::int64_t token, const std::string& event, PageBody body) {
            body["token"] = token;
            body["event"] = event;
            if (auto host = weak.lock(); host && host->event) host->event(body);
        };
        PeerLink::Events events;
        events.stateChanged = [raise](std::int64_t token, ConnectionState state, const std::string& detail,
                                      bool interrupted) {
            switch (state) {
                case ConnectionState::connecting:
                    return raise(token, "connecting", {});
                case ConnectionState::connected:
                    return raise(token, "connected", {{"value", detail}});
                case ConnectionState::failed:
                    return raise(token, "failed", {{"value", detail}, {"networkInterrupted", interrupted}});
                case ConnectionState::disconnected:
                    return raise(token, "disconnected", {});
            }
        };
        events.channelChanged = [raise](std::int64_t token, const std::string& label, bool usable) {
            // The guest channel reports both changes as one event with "1" or "0". Other labels
            // become part of the event name: "file" gives "fileReady" or "fileClosed".
            if (label == guestLabel)
                return raise(token, "guestControlAvailable", {{"value", std::string(usable ? "1" : "0")}});
            raise(token, label + (usable ? "Ready" : "Closed"), {});
        };
        events.received = [raise](std::int64_t token, const std::string& label, std::string bytes) {
            // Moved in: a body built from a braced list would copy every frame's bytes.
            PageBody body;
            body.emplace("value", std::move(bytes));
            raise(token, label == terminalLabel ? "terminal" : label + "Frame", std::move(body));
        };
        // Screen-scoped events name the session the connection carries.
        events.videoPacket = [raise](std::int64_t token, std::string packet, bool keyFrame, const std::string& screen) {
            raise(token, "guestVideoPacket",
                  {{"value", std::move(packet)}, {"videoKeyFrame", keyFrame}, {"screenID", screen}});
        };
        events.message = [raise](std::int64_t token, PeerMessage message, const std::optional<std::string>& screen) {
            // "screenID" is added only when the link names a screen, so its absence means an
            // unscoped message.
            auto [event, body] = peer::eventOf(std::move(message));
            if (screen) body["screenID"] = *screen;
            raise(token, event, std::move(body));
        };
        events.question = [weak](Question question, std::function<void(QuestionAnswer)> answered) {
            auto host = weak.lock();
            // A question must get an answer even with nobody to ask, so it is refused here instead
            // of leaving the asker waiting.
            if (!host || !host->question) return answered(Refusal{"transport.connection.changed"});
            auto [handler, body] = bodyOf(question);
            // The question is copied into the callback because its kind decides how the reply text
            // is read.
            host->question(handler, body, [question, answered = std::move(answered)](Reply r) {
                answered(answerOf(question, std::move(r)));
            });
        };
        return events;
    }

    // A question's handler and body, and its reply read back.
    static std::pair<std::string, PageBody> bodyOf(const Question& question) {
        if (const auto* scoped = std::get_if<questions::ScopedICE>(&question))
            return {"scopedICE", {{"token", scoped->token}, {"sdp", scoped->sdp}, {"complete", scoped->complete}}};
        if (const auto* prepare = std::get_if<questions::PrepareMapping>(&question))
            return {"gatewayMapping", {{"token", prepare->token}, {"op", std::string("prepare")}, {"sdp", prepare->sdp}}};
        if (const auto* open = std::get_if<questions::OpenMapping>(&question))
            return {"gatewayMapping", {{"token", open->token}, {"op", std::string("open")}, {"count", open->count}}};
        if (const auto* connected = std::get_if<questions::MappingConnected>(&question))
            return {"gatewayMapping", {{"token", connected->token}, {"op", std::string("iceConnected")}}};
        // Relies on StopMapping being the one kind left after the tests above; with any other kind
        // std::get would throw.
        return {"gatewayMapping",
                {{"token", std::get<questions::StopMapping>(question).token}, {"op", std::string("stop")}}};
    }
    static QuestionAnswer answerOf(const Question& question, Reply reply) {
        // An error wins over a value, and a reply with neither is a refusal too. Scoped text
        // passes through unchanged, and an opened mapping counts only for exactly "true".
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
            // One entry that is not text discards the whole plan; an empty array still yields a
            // plan, with no endpoints.
            if (!e.is_string()) return false;
            plan.endpoints.push_back(e.get<std::string>());
        }
        const auto different = answer.find("differentPorts");
        plan.differentPorts = different != answer.end() && different->is_boolean() && different->get<bool>();
        return plan;
    }
};

std::shared_ptr<TransportPage> TransportPage::create(std::shared_ptr<EngineLink> link) {
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<TransportPage>(new TransportPage(std::move(link)));
}

std::shared_ptr<TransportPage> createTransportPage(Engine engine, EngineConfiguration configuration) {
    return TransportPage::create(createEngineLink(engine, std::move(configuration)));
}

std::shared_ptr<TransportPage> createTransportPage(EngineConfiguration configuration) {
    return TransportPage::create(createEngineLink(std::move(configuration)));
}

TransportPage::TransportPage(std::shared_ptr<EngineLink> link) : link_(std::move(link)), host_(std::make_shared<Host>()) {
    // The link gets its callbacks before a host is attached; `host_` is an empty Host until then.
    // The shared pointer converts to a weak one, so the link does not keep the host alive.
    link_->attach(Bodies::of(host_));
}

TransportPage::~TransportPage() = default;

// Assigns into the shared object rather than replacing the pointer: the weak pointers already held
// by the link must keep leading to the current host.
void TransportPage::attach(Host host) { *host_ = std::move(host); }

void TransportPage::load() {
    link_->load([weak = std::weak_ptr<Host>(host_)](std::optional<std::string> error) {
        auto host = weak.lock();
        if (!host) return;
        if (!error) {
            if (host->loaded) host->loaded();
        } else if (host->failedToLoad) {
            host->failedToLoad(*error);
        }
    });
}

void TransportPage::call(const std::string& method, std::int64_t token, const Options& options,
                      const std::optional<std::string>& screenScope, Completion done) {
    auto answered = later(worded(method, std::move(done)));
    // The first check does not ask for a connection, so a wrong scope is reported first and an
    // unknown name is reported as unknown even when nothing is connected.
    if (auto refused = link_->refusal(token, screenScope, false)) return answered(Refusal{*refused});
    const auto* named = TransportPage::method(method);
    if (!named) return answered(Refusal{"transport.module.method.unknown (" + method + ")"});
    // A call on a connection is refused for want of one before its options are read.
    if (named->needsConnection)
        if (auto refused = link_->refusal(token, screenScope, true)) return answered(Refusal{*refused});
    // Reading yields a refusal, bytes or a request. The first two are tested for, so the final
    // std::get is left with a request.
    auto read = named->read(options);
    if (auto* refused = std::get_if<Refusal>(&read)) return answered(std::move(*refused));
    if (auto* payload = std::get_if<Payload>(&read))
        return link_->send(token, std::move(*payload), screenScope, std::move(answered));
    link_->request(token, std::get<Request>(read), screenScope, std::move(answered));
}

void TransportPage::send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope,
                      Answered done) {
    link_->send(token, std::move(payload), screenScope, later(std::move(done)));
}

void TransportPage::request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                         Answered done) {
    link_->request(token, request, screenScope, later(std::move(done)));
}

void TransportPage::send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope,
                         Completion done) {
    // The name is taken in a statement of its own: the next line moves `payload` away, and the
    // order in which arguments are evaluated is not fixed.
    auto method = namedCall(payload).first;
    // `worded` returns an Answered, which selects the typed overload; that one also puts the
    // answer off to the main loop.
    send(token, std::move(payload), screenScope, worded(method, std::move(done)));
}

void TransportPage::request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                            Completion done) {
    this->request(token, request, screenScope, worded(namedCall(request).first, std::move(done)));
}

}  // namespace vexa::transport
