#pragma once
// One method call of a transport page, whichever engine runs it.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

// One method call: its token, its options and the typed completion (which always answers on a later
// turn); a named call's completion words the answer as that call does.
struct PageCall {
    std::int64_t token;
    const TransportPage::Options& options;
    TransportPage::Answered reply;

    std::optional<std::string> option(const char* key) const {
        auto it = options.find(key);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    std::string text(const char* key = "text") const { return option(key).value_or(""); }
    void value(std::string v) { reply(Answer(std::move(v))); }
    void answer(Answer a) { reply(std::move(a)); }
    void error(std::string e) { reply(Refusal{std::move(e)}); }
    // A completion for what answers a reply (an engine connection's description calls).
    TransportPage::Completion replied() {
        return [done = std::move(reply)](TransportPage::Reply r) {
            if (r.error) return done(Refusal{std::move(*r.error)});
            if (r.value) return done(Answer(std::move(*r.value)));
            done(Refusal{"transport.module.response.invalid"});
        };
    }
};

}  // namespace vexa::platform::webrtc
