#pragma once
// The host's remote input on a session: the viewer's frames under the current control grant go to one
// `GuestScreenInput`; anything else is dropped without a word. Whoever grants control (the guest
// connection model) names the grant and its display, and ends it.
#include <functional>
#include <memory>
#include <optional>

#include "screen/screen_input.h"
#include "session/connection_feature.h"
#include "transport/channel_registry.h"

namespace vexa::screen {

class GuestInputEvents : public session::ConnectionFeature,
                         public transport::GuestChannelObserver,
                         public std::enable_shared_from_this<GuestInputEvents> {
public:
    using Result = GuestScreenInput::HandlingResult;
    // `makeInput` runs when the first grant starts.
    explicit GuestInputEvents(std::function<std::shared_ptr<GuestScreenInput>()> makeInput)
        : makeInput_(std::move(makeInput)) {}

    void attach(session::SessionCore& core) override { core.observeChannels(shared_from_this()); }
    // The connection ended: everything held is released and the grant is gone.
    void reset() override { endGrant(); }

    // Starts or moves the grant; false when control is not possible now.
    bool grant(const Uuid& grant, const GuestScreenDisplay& display);
    void endGrant();
    const std::optional<Uuid>& currentGrant() const { return grant_; }
    // Hears each result, a revoking one after the grant ended.
    std::function<void(const Result&)> onResult;

    void guestInput(const Uuid& grant, const protocol::GuestInputFrame& frame) override;
    // The viewer dropped input it had queued for the grant: what it held down is let go, the grant stays.
    void guestInputInterrupted(const Uuid& grant) override;

private:
    std::function<std::shared_ptr<GuestScreenInput>()> makeInput_;
    std::shared_ptr<GuestScreenInput> input_;
    std::optional<Uuid> grant_;
};

}  // namespace vexa::screen
