#pragma once
// The temporary peer connection of one key exchange, as its channel uses it. The production one is a
// fresh `transport::Transport` of its own, never a session's connection.
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "transport/transport.h"
#include "transport/transport_observer.h"

namespace vexa::keyexchange {

class KeyExchangeConnection {
public:
    virtual ~KeyExchangeConnection() = default;
    // Held weakly; replaces the previous observer, none removes it.
    virtual void setObserver(std::weak_ptr<transport::TransportObserver> observer) = 0;
    // This side's offer (no offer given) or its answer to `offer`.
    virtual Task<std::string> createKeyExchangeDescription(std::optional<std::string> offer,
                                                           std::optional<std::string> stunURL) = 0;
    virtual Task<void> acceptAnswer(std::string answer) = 0;
    virtual Task<void> sendExchange(std::string text) = 0;
    // Never fails.
    virtual Task<void> close() = 0;
};

// The connection over a transport; a fresh transport on the native engine when none is given.
std::shared_ptr<KeyExchangeConnection> transportConnection(std::shared_ptr<transport::Transport> transport = nullptr);

}  // namespace vexa::keyexchange
