#pragma once
// One method call of a transport page, whichever engine runs it.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

// One method call: its token, its options and the completion (which always answers on a later turn).
struct PageCall {
    std::int64_t token;
    const TransportPage::Options& options;
    TransportPage::Completion reply;

    std::optional<std::string> option(const char* key) const {
        auto it = options.find(key);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    std::string text(const char* key = "text") const { return option(key).value_or(""); }
    void value(std::string v) { reply(TransportPage::Reply::ofValue(std::move(v))); }
    void error(std::string e) { reply(TransportPage::Reply::ofError(std::move(e))); }
};

}  // namespace vexa::platform::webrtc
