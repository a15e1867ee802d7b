#pragma once
// The transport page: the engine that runs one peer connection at a time for a `Transport`.
// The bridge talks to it only through named method calls that carry the connection's token and text
// options, and learns what happens through event bodies and questions that carry the token back.
//
// A call completes with a reply holding either a text value or an error text: a string-catalogue key,
// optionally followed by a blank and a parenthesised detail ("transport.sdp.invalid (no media)").

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace vexa::platform::webrtc {

// A value of an event or question body, as a script would post it.
using PageValue = std::variant<std::string, std::int64_t, bool, double>;
using PageBody = std::map<std::string, PageValue>;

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

    // What the page reports to its host; every callback runs on the main context.
    struct Host {
        std::function<void()> loaded;  // the page is ready for calls
        std::function<void(std::string description)> failedToLoad;
        std::function<void()> terminated;            // the engine died; the host reloads it
        std::function<void(const PageBody&)> event;  // "peerEvents"
        // "scopedICE" and "gatewayMapping": the reply is a value or an error text.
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
};

}  // namespace vexa::platform::webrtc
