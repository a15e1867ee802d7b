#pragma once
// The transport page: the named-call form of a link over an engine (engine_link.h), for the hosts that
// speak the page's contract (its contract tests and the interop peers). The transport itself drives the
// link in types.
//
// A host calls methods by name, with text options and the connection's token, and learns what happens
// through event bodies and questions that carry the token back. A named call completes with a reply
// holding either a text value or an error text: a string-catalogue key, optionally followed by a blank
// and a parenthesised detail ("transport.sdp.invalid (no media)"). Each named call is read into the
// request or bytes it stands for (`method`), and its typed answer worded as the call answers (`replyOf`);
// the typed forms, `send` and `request`, answer typed or in the words of the call they stand for
// (`namedCall`). Answers always arrive after the call returns, as a script's promise would.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/webrtc/connection_requests.h"
#include "platform/webrtc/engine_choice.h"
#include "platform/webrtc/engine_configuration.h"

namespace vexa::transport {

class EngineLink;

// A value of an event or question body, as a script would post it.
using PageValue = std::variant<std::string, std::int64_t, bool, double>;
using PageBody = std::map<std::string, PageValue>;

class TransportPage {
public:
    using Request = platform::webrtc::Request;
    using Payload = platform::webrtc::Payload;
    using Result = platform::webrtc::Result;
    using Answered = platform::webrtc::Answered;
    // Text options. A list of texts ("texts" of "sendFile") is passed as its JSON array text.
    using Options = std::map<std::string, std::string>;

    struct Reply {
        std::optional<std::string> value;
        std::optional<std::string> error;
        static Reply ofValue(std::string v) { return {std::move(v), std::nullopt}; }
        static Reply ofError(std::string e) { return {std::nullopt, std::move(e)}; }
    };
    using Completion = std::function<void(Reply)>;

    // What the page reports to its host; every callback runs on the main context.
    struct Host {
        std::function<void()> loaded;  // the page is ready for calls
        std::function<void(std::string description)> failedToLoad;
        std::function<void(const PageBody&)> event;  // "peerEvents"
        // "scopedICE" and "gatewayMapping": the reply is a value or an error text.
        std::function<void(const std::string& handler, const PageBody&, Completion)> question;
    };

    // The page of `link`, which it owns from then on: its events and questions are the page's.
    static std::shared_ptr<TransportPage> create(std::shared_ptr<EngineLink> link);
    ~TransportPage();
    TransportPage(const TransportPage&) = delete;
    TransportPage& operator=(const TransportPage&) = delete;

    void attach(Host host);
    // Starts loading; `loaded` or `failedToLoad` follows on the main context, never inside this call.
    void load();
    // Calls one method. With a screen scope the page first checks that the call belongs to that
    // screen session and refuses it otherwise. `done` runs exactly once, on the main context.
    void call(const std::string& method, std::int64_t token, const Options& options,
              const std::optional<std::string>& screenScope, Completion done);
    // Bytes on the connection `token`, and one typed call on it: answered typed, or as the named call
    // they stand for answers.
    void send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope, Answered done);
    void request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                 Answered done);
    void send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope, Completion done);
    void request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                 Completion done);

    // A typed answer as the named call `method` words it, and a named call's reply read as its typed answer.
    static Reply replyOf(std::string_view method, Result result);
    static Result resultOf(std::string_view method, Reply reply);

    // The named call and options a payload or a request stands for.
    static std::pair<std::string, Options> namedCall(const Payload& payload);
    static std::pair<std::string, Options> namedCall(const Request& request);

    // A named call read back into what it stands for: a request, bytes, or the refusal of an option it
    // cannot read.
    using Read = std::variant<Request, Payload, platform::webrtc::Refusal>;
    struct Method {
        Read (*read)(const Options& options);
        bool needsConnection;  // all but the calls that start or end one
    };
    // The method of that name; nothing for a name the page does not know.
    static const Method* method(std::string_view name);

private:
    explicit TransportPage(std::shared_ptr<EngineLink> link);
    struct Bodies;
    std::shared_ptr<EngineLink> link_;
    std::shared_ptr<Host> host_;
};

// A page over a link of its own, on the engine given or on the one VEXA_WEBRTC_ENGINE names.
std::shared_ptr<TransportPage> createTransportPage(platform::webrtc::Engine engine,
                                                   platform::webrtc::EngineConfiguration configuration = {});
std::shared_ptr<TransportPage> createTransportPage(platform::webrtc::EngineConfiguration configuration = {});

}  // namespace vexa::transport
