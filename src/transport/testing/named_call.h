#pragma once
// The page's named call on one connection, for tests that send what the transport's typed calls would
// refuse or never send (raw texts past the bridge's checks, options the bridge does not offer). The
// answer is read as the transport reads its own: the value, or TransportError with the page's error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/strings.h"
#include "base/task.h"
#include "platform/webrtc/transport_page.h"
#include "transport/page_client.h"
#include "transport/transport_errors.h"

namespace vexa::transport::testing {

inline Task<std::string> namedCall(std::shared_ptr<platform::webrtc::TransportPage> page, std::int64_t token,
                                   std::string method, platform::webrtc::TransportPage::Options options = {}) {
    using Reply = platform::webrtc::TransportPage::Reply;
    auto start = [&](Resolver<Reply> resolver) {
        page->call(method, token, options, std::nullopt, [resolver](Reply r) { resolver.resolve(std::move(r)); });
    };
    auto answered = suspendWith<Reply>(std::move(start));
    const Reply reply = co_await std::move(answered);
    if (reply.error) throw TransportError(PageClient::localizedModuleError(*reply.error));
    if (!reply.value) throw TransportError(localized("transport.module.response.invalid"));
    co_return *reply.value;
}

}  // namespace vexa::transport::testing
