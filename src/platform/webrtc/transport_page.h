#pragma once
// The transport page: the engine that runs one peer connection at a time for a `Transport`.
// The bridge talks to it through method calls that carry the connection's token, and learns what
// happens through the connection's typed events (a host that sets `Host::typed`) or event bodies, and
// questions, that carry the token back.
//
// A named call completes with a reply holding either a text value or an error text: a string-catalogue
// key, optionally followed by a blank and a parenthesised detail ("transport.sdp.invalid (no media)").
//
// What carries bytes (file batches, screen video, audio and microphone packets) goes through `send` as
// it is, and the transport's other calls go through `request` as typed values, with the same checks as
// the named call each stands for; they answer typed (`Result`), or as the named call's words with a
// `Completion`. A page that only takes named calls gets that call, with the options it documents
// (`namedCall`), and its words are read back into the typed answer (`resultOf`).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/webrtc/connection_requests.h"
#include "platform/webrtc/peer_message.h"

namespace vexa::platform::webrtc {

// A value of an event or question body, as a script would post it.
using PageValue = std::variant<std::string, std::int64_t, bool, double>;
using PageBody = std::map<std::string, PageValue>;

// The page's questions to its host while a connection `token` gathers.
namespace questions {
// The gathered description of a direct route made fit for it ("scopedICE"): the scoped description, empty
// to keep the gathered one, or refused; `complete` once gathering ended.
struct ScopedICE {
    std::int64_t token = 0;
    std::string sdp;
    bool complete = false;
};
// The router mapping of the connection's port while a STUN server is in use ("gatewayMapping"): plan
// endpoints for the description (a MappingPlan, or false without a mapping), open one of the first
// `count` (1...3) planned (true once one opened), tell that ICE connected, or stop.
struct PrepareMapping {
    std::int64_t token = 0;
    std::string sdp;
};
struct OpenMapping {
    std::int64_t token = 0;
    std::int64_t count = 0;
};
struct MappingConnected {
    std::int64_t token = 0;
};
struct StopMapping {
    std::int64_t token = 0;
};
}  // namespace questions
using Question = std::variant<questions::ScopedICE, questions::PrepareMapping, questions::OpenMapping,
                              questions::MappingConnected, questions::StopMapping>;
// The router endpoints planned for a description, and whether the STUN servers saw differing ports.
struct MappingPlan {
    std::vector<std::string> endpoints;
    bool differentPorts = false;
    bool operator==(const MappingPlan&) const = default;
};
// What a question answered: a description, a plan or a yes or no; or the refusal.
using QuestionAnswer = std::variant<std::string, MappingPlan, bool, Refusal>;

class TransportPage {
public:
    // Text options. A list of texts ("texts" of "sendFile") is passed as its JSON array text.
    using Options = std::map<std::string, std::string>;

    struct Reply {
        std::optional<std::string> value;
        std::optional<std::string> error;
        static Reply ofValue(std::string v) { return {std::move(v), std::nullopt}; }
        static Reply ofError(std::string e) { return {std::nullopt, std::move(e)}; }
    };
    using Completion = std::function<void(Reply)>;
    using Answered = std::function<void(Result)>;

    // What the page reports to its host; every callback runs on the main context.
    struct Host {
        std::function<void()> loaded;  // the page is ready for calls
        std::function<void(std::string description)> failedToLoad;
        std::function<void()> terminated;            // the engine died; the host reloads it
        std::function<void(const PageBody&)> event;  // "peerEvents"
        // The connection `token`'s events as they are typed (engine_connection.h). A host that hears
        // messages typed hears all of them so and gets no event bodies. A screen-scoped message or video
        // packet carries the screen session the page holds (empty without one); any other, none.
        struct Typed {
            std::function<void(std::int64_t token, ConnectionState, const std::string& detail,
                               bool networkInterrupted)>
                stateChanged;
            std::function<void(std::int64_t token, const std::string& label, bool usable)> channelChanged;
            std::function<void(std::int64_t token, const std::string& label, std::string bytes)> received;
            std::function<void(std::int64_t token, std::string packet, bool keyFrame, const std::string& screen)>
                videoPacket;
            std::function<void(std::int64_t token, PeerMessage, const std::optional<std::string>& screen)> message;
            // The page's questions; unset, each is refused.
            std::function<void(Question, std::function<void(QuestionAnswer)>)> question;
        };
        std::optional<Typed> typed;
        // "scopedICE" and "gatewayMapping" for a host that does not hear them typed: the reply is a value
        // or an error text.
        std::function<void(const std::string& handler, const PageBody&, Completion)> question;
    };

    virtual ~TransportPage() = default;

    virtual void attach(Host host) = 0;
    // Starts loading; `loaded` or `failedToLoad` follows on the main context, never inside this call.
    virtual void load() = 0;
    // Calls one method. With a screen scope the page first checks that the call belongs to that
    // screen session and refuses it otherwise. `done` runs exactly once, on the main context.
    virtual void call(const std::string& method, std::int64_t token, const Options& options,
                      const std::optional<std::string>& screenScope, Completion done) = 0;
    // Sends bytes on the connection `token`, with the checks of the named call it stands for. The
    // engines take the bytes as they are; by default the page gets the named call.
    virtual void send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope,
                      Answered done) {
        auto [method, options] = namedCall(payload);
        call(method, token, options, screenScope,
             [method, done = std::move(done)](Reply r) { done(resultOf(method, std::move(r))); });
    }

    // One typed call on the connection `token`; by default the page gets the named call.
    virtual void request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                         Answered done) {
        auto [method, options] = namedCall(request);
        call(method, token, options, screenScope,
             [method, done = std::move(done)](Reply r) { done(resultOf(method, std::move(r))); });
    }

    // The same, answered as the named call they stand for answers.
    void send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope, Completion done) {
        auto method = namedCall(payload).first;
        send(token, std::move(payload), screenScope,
             Answered([method = std::move(method), done = std::move(done)](Result r) {
                 done(replyOf(method, std::move(r)));
             }));
    }
    void request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                 Completion done) {
        this->request(token, request, screenScope,
                      Answered([method = namedCall(request).first, done = std::move(done)](Result r) {
                          done(replyOf(method, std::move(r)));
                      }));
    }

    // A typed answer as the named call `method` words it, and a named call's reply read as its typed answer.
    static Reply replyOf(std::string_view method, Result result);
    static Result resultOf(std::string_view method, Reply reply);

    // The named call and options a payload or a request stands for.
    static std::pair<std::string, Options> namedCall(const Payload& payload);
    static std::pair<std::string, Options> namedCall(const Request& request);

    // A named call read back into what it stands for: a request, bytes, or the refusal of an option it
    // cannot read.
    using Read = std::variant<Request, Payload, Refusal>;
    struct Method {
        Read (*read)(const Options& options);
        bool needsConnection;  // all but the calls that start or end one
    };
    // The method of that name; nothing for a name the page does not know.
    static const Method* method(std::string_view name);
};

}  // namespace vexa::platform::webrtc
