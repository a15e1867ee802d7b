#pragma once
// The page's named call on one connection of a link, for tests that send what the transport's typed
// calls would refuse or never send (raw texts past the bridge's checks, options the bridge does not
// offer). The call is read and answered as the page reads and words it (transport/page), and the answer
// read as the transport reads its own: the value, or TransportError with the link's error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/strings.h"
#include "base/task.h"
#include "transport/engine_link.h"
#include "transport/link_client.h"
#include "transport/page/transport_page.h"
#include "transport/transport_errors.h"

namespace vexa::transport::testing {

inline Task<std::string> namedCall(std::shared_ptr<EngineLink> link, std::int64_t token, std::string method,
                                   TransportPage::Options options = {}) {
    using Reply = TransportPage::Reply;
    auto start = [&](Resolver<Reply> resolver) {
        const auto* named = TransportPage::method(method);
        auto answer = [resolver, method](platform::webrtc::Result r) {
            resolver.resolve(TransportPage::replyOf(method, std::move(r)));
        };
        if (!named) return answer(platform::webrtc::Refusal{"transport.module.method.unknown (" + method + ")"});
        auto read = named->read(options);
        if (auto* refused = std::get_if<platform::webrtc::Refusal>(&read)) return answer(std::move(*refused));
        if (auto* payload = std::get_if<platform::webrtc::Payload>(&read))
            return link->send(token, std::move(*payload), std::nullopt, answer);
        link->request(token, std::get<platform::webrtc::Request>(read), std::nullopt, answer);
    };
    auto answered = suspendWith<Reply>(std::move(start));
    const Reply reply = co_await std::move(answered);
    if (reply.error) throw TransportError(LinkClient::localizedModuleError(*reply.error));
    if (!reply.value) throw TransportError(localized("transport.module.response.invalid"));
    co_return *reply.value;
}

}  // namespace vexa::transport::testing
