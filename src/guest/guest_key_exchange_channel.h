/*
 * Passes sending, reading and closing straight to the channel underneath, whose ownership it
 * shares, and keeps no state of its own. It must be built with a channel, since each call goes
 * through that pointer.
 */
#pragma once
// The key-exchange channel as the guest exchange's code channel.
#include <memory>

#include "guest/guest_connection_model.h"
#include "keyexchange/channel.h"

namespace vexa::guest {

class KeyExchangeGuestChannel final : public GuestExchangeChannel {
public:
    explicit KeyExchangeGuestChannel(std::shared_ptr<keyexchange::KeyExchangeChannel> channel)
        : channel_(std::move(channel)) {}
    Task<void> send(std::string text) override { return channel_->send(std::move(text)); }
    Task<std::string> nextMessage() override { return channel_->nextMessage(); }
    void close() override { channel_->close(); }

private:
    std::shared_ptr<keyexchange::KeyExchangeChannel> channel_;
};

}  // namespace vexa::guest
