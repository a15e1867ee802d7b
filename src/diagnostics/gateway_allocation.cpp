/*
 * Turns one mapping plan into a lease, or into an unavailable or uncertain attempt. The blocking
 * router work runs as jobs on serial queues while the coroutines await the result. For the
 * datagram protocols a shared session holds queue and mapper together; the finished lease keeps it
 * through its renew and remove closures, so later requests reuse the same nonce and state.
 * Cancellation reaches running work from outside its queue, through a weak pointer to the session
 * or a shared flag. Only an unavailable datagram attempt goes on to UPnP.
 */
#include "diagnostics/gateway_allocation.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "base/main_loop.h"
#include "base/serial_queue.h"
#include "diagnostics/gateway_datagram_exchange.h"
#include "diagnostics/gateway_datagram_mapper.h"
#include "diagnostics/upnp_client.h"
#include "platform/crypto/crypto.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::diagnostics {

namespace {

// Both the lifetime asked for and the longest one the mapper accepts, in seconds: a datagram grant
// of 3600 is turned down and released.
constexpr std::uint32_t kLifetime = 120;

struct DatagramSession {
    template <typename... A>
    explicit DatagramSession(A&&... arguments) : mapper(std::forward<A>(arguments)...) {}
    SerialQueue queue{"dev.quenmor.vexa.gateway-datagram"};
    // Declared after the queue, so it is destroyed before it. Jobs on the queue use the mapper;
    // cancel() is called from outside.
    GatewayDatagramMapper mapper;
};

// Runs `work` on the session's queue. The queue's last owner is let go on the main thread: a queue never
// ends itself from its own thread.
template <typename F>
auto onSessionQueue(std::shared_ptr<DatagramSession> session, F work) {
    // Taken before the move below, which leaves `session` null.
    auto* queue = &session->queue;
    auto job = [session = std::move(session), work = std::move(work)]() mutable {
        auto result = work(session->mapper);
        // Moved, not copied: a copy would leave the job holding a reference of its own.
        MainLoop::post([last = std::move(session)] {});
        return result;
    };
    return queue->run(std::move(job));
}

// Asks again for the address and port first granted. The granted lifetime is the least a renewal
// may bring: after a grant of 90 seconds, one of 60 fails.
Task<bool> renewDatagram(std::shared_ptr<DatagramSession> session, GatewayDatagram::Granted granted) {
    auto work = [granted](GatewayDatagramMapper& mapper) {
        return mapper.renew(granted.address, granted.port, granted.lifetime);
    };
    co_return co_await onSessionQueue(std::move(session), std::move(work));
}

Task<void> removeDatagram(std::shared_ptr<DatagramSession> session) {
    auto work = [](GatewayDatagramMapper& mapper) {
        mapper.release();
        // onSessionQueue stores the result of the work in a variable, so the work can't return
        // void.
        return true;
    };
    co_await onSessionQueue(std::move(session), std::move(work));
}

// PCP or NAT-PMP; unavailable leaves the way open to UPnP.
Task<GatewayMappingAttempt> allocateDatagram(GatewayLANRoute route, std::uint16_t internalPort,
                                             GatewayMappingPlan plan) {
    const auto gateway = GatewayDatagramExchange::socketAddress(route.gateway, GatewayDatagram::port);
    const auto local = GatewayDatagramExchange::socketAddress(route.localAddress, 0);
    if (!gateway || !local || internalPort < 1024 || plan.externalPort == 0 ||
        plan.address.find(':') != std::string::npos ||
        platform::net::LANInterfaceAddresses::globalAddress(plan.address) != plan.address)
        co_return GatewayMappingAttempt::unavailable();
    GatewayDatagram::IPv4 localBytes;
    // sin_addr is in network byte order, so the bytes land in the order they are written.
    std::memcpy(localBytes.data(), &local->sin_addr, 4);
    GatewayDatagram::Nonce nonce;
    platform::crypto::fillSecureRandom(nonce);
    auto exchange = [route, gateway = *gateway, local = *local](const Bytes& request,
                                                                const std::vector<std::uint32_t>& timeouts) {
        return GatewayDatagramExchange::exchange(request, timeouts, route.localAddress, route.gateway, local, gateway);
    };
    auto session = std::make_shared<DatagramSession>(localBytes, internalPort, kLifetime, std::move(exchange), nonce);
    const auto cancel = co_await currentCancellation();
    // Calls the mapper directly: through the queue, the cancel would wait until map() had ended.
    // The weak pointer keeps the handler from extending the session's life.
    const auto handler = cancel ? cancel->onCancel([weak = std::weak_ptr(session)] {
        if (auto s = weak.lock()) s->mapper.cancel();
    })
                                : 0;
    auto work = [address = plan.address, port = plan.externalPort](GatewayDatagramMapper& mapper) {
        return mapper.map(port, address);
    };
    const auto outcome = co_await onSessionQueue(session, std::move(work));
    if (cancel) cancel->remove(handler);
    // The difference decides what follows: uncertain ends the allocation, unavailable lets UPnP
    // have its turn.
    if (const auto* failure = std::get_if<GatewayDatagramMapper::Failure>(&outcome))
        co_return *failure == GatewayDatagramMapper::Failure::uncertain ? GatewayMappingAttempt::uncertain()
                                                                         : GatewayMappingAttempt::unavailable();
    const auto& mapped = std::get<GatewayDatagramMapper::Mapped>(outcome);
    GatewayPortLease lease{mapped.granted.address, mapped.granted.port, mapped.granted.lifetime, mapped.method,
                           nullptr, nullptr};
    lease.renew = [session, granted = mapped.granted] { return renewDatagram(session, granted); };
    lease.remove = [session] { return removeDatagram(session); };
    co_return GatewayMappingAttempt::granted(std::move(lease));
}

Task<GatewayMappingAttempt> allocateUPnP(GatewayLANRoute route, std::uint16_t internalPort, GatewayMappingPlan plan) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const auto cancel = co_await currentCancellation();
    const auto handler = cancel ? cancel->onCancel([flag] { flag->store(true); }) : 0;
    auto work = [flag, route, internalPort, plan] {
        return UPnPClient::map(flag, route.gateway, route.localAddress, internalPort, plan.externalPort, kLifetime,
                               plan.address);
    };
    auto attempt = co_await UPnPClient::queue().run(std::move(work));
    if (cancel) cancel->remove(handler);
    co_return attempt;
}

}  // namespace

Task<GatewayMappingAttempt> defaultAllocate(GatewayLANRoute route, std::uint16_t internalPort, GatewayMappingPlan plan,
                                            std::function<bool()> isCurrent) {
    try {
        if (co_await isCancelled()) co_return GatewayMappingAttempt::unavailable();
        auto datagram = co_await allocateDatagram(route, internalPort, plan);
        // An uncertain attempt returns here too, as the router may already hold a mapping for this
        // port.
        if (!datagram.isUnavailable()) co_return datagram;
        const bool cancelled = co_await isCancelled();
        // Asked again because time has passed in the exchange. The order counts: a cancelled task
        // doesn't call `isCurrent`, while a low port is looked at after it.
        if (cancelled || !isCurrent() || internalPort < 1024 || plan.externalPort < 1024)
            co_return GatewayMappingAttempt::unavailable();
        co_return co_await allocateUPnP(std::move(route), internalPort, std::move(plan));
    } catch (const CancellationError&) {
        co_return GatewayMappingAttempt::unavailable();
    }
}

}  // namespace vexa::diagnostics
