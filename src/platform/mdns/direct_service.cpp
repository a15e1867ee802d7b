/*
 * Publishes and resolves single DNS-SD services through one Avahi client that runs on the GLib
 * main loop. Registrations and resolutions each hold a reference to the shared connection, and the
 * last one to go frees it. Avahi gets raw pointers to these objects for its callbacks, so each
 * frees its Avahi handle in its destructor, before its reference to the connection is dropped. A
 * registration reports through a posted callback, a resolution by resuming the waiting coroutine.
 */
#include "platform/mdns/direct_service.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-glib/glib-watch.h>

#include <array>

#include "base/main_loop.h"

namespace vexa::platform::mdns {

namespace {

// One Avahi client on the main loop, shared by every registration and resolution.
struct AvahiConnection {
    AvahiGLibPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // Filled in by avahi_client_new when it returns no client.
    int error = 0;
    AvahiConnection() {
        // The null context is GLib's default one, so Avahi's callbacks run wherever that context
        // is iterated.
        poll = avahi_glib_poll_new(nullptr, G_PRIORITY_DEFAULT);
        // With NO_FAIL a client is made even while the daemon is not running, so a non-null client
        // does not prove that a daemon is there.
        client = avahi_client_new(avahi_glib_poll_get(poll), AVAHI_CLIENT_NO_FAIL, nullptr, nullptr, &error);
    }
    ~AvahiConnection() {
        // The client goes first because it still uses the poll object for its watches and
        // timeouts.
        if (client) avahi_client_free(client);
        if (poll) avahi_glib_poll_free(poll);
    }
    static std::shared_ptr<AvahiConnection> shared() {
        // Weak, so that the cache does not keep the connection alive by itself; the next call
        // after the last user has gone makes a new one. Checking and storing are separate steps
        // without a lock, so calls must come from one thread.
        static std::weak_ptr<AvahiConnection> current;
        auto c = current.lock();
        if (!c) {
            c = std::make_shared<AvahiConnection>();
            current = c;
        }
        return c;
    }
};

class AvahiRegistration : public ServiceRegistration {
public:
    AvahiRegistration(std::shared_ptr<AvahiConnection> c, std::function<void(int)> f)
        : connection(std::move(c)), finished(std::make_shared<std::function<void(int)>>(std::move(f))) {}
    // Emptying the function silences a report that is already posted. The group is freed in the
    // body, while `connection` still holds the client, because freeing the client frees its groups
    // too.
    ~AvahiRegistration() override {
        *finished = nullptr;
        if (group) avahi_entry_group_free(group);
    }
    std::shared_ptr<AvahiConnection> connection;
    std::shared_ptr<std::function<void(int)>> finished;
    AvahiEntryGroup* group = nullptr;

    static void onState(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
        auto* self = static_cast<AvahiRegistration*>(data);
        // 1 means nothing to report yet, as in the uncommitted and registering states. It cannot
        // clash with a result, since success is 0 and Avahi's errors are negative.
        int code = 1;
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) code = 0;
        if (state == AVAHI_ENTRY_GROUP_COLLISION) code = AVAHI_ERR_COLLISION;
        if (state == AVAHI_ENTRY_GROUP_FAILURE) code = avahi_client_errno(avahi_entry_group_get_client(g));
        if (code == 1) return;
        // Report on the next turn: the owner may drop the registration in its handler.
        std::weak_ptr<std::function<void(int)>> weak = self->finished;
        // The post carries a weak reference instead of `self`: if the registration is gone by
        // then, the lock fails or the function is empty, and nothing is called.
        MainLoop::post([weak, code] {
            if (auto f = weak.lock(); f && *f) (*f)(code);
        });
    }
};

class AvahiRegistrar : public ServiceRegistrar {
public:
    Outcome registerService(unsigned interfaceIndex, const std::string& name, const std::string& type,
                            const std::string& domain, std::uint16_t port, std::function<void(int)> finished) override {
        auto connection = AvahiConnection::shared();
        if (!connection->client) return {nullptr, connection->error ? connection->error : AVAHI_ERR_NO_DAEMON};
        auto registration = std::make_unique<AvahiRegistration>(connection, std::move(finished));
        registration->group =
            avahi_entry_group_new(connection->client, &AvahiRegistration::onState, registration.get());
        // This and the later early returns destroy `registration`, which frees the group and drops
        // `finished`, so an immediate failure reaches the caller through the returned error.
        if (!registration->group) return {nullptr, avahi_client_errno(connection->client)};
        std::string bareDomain = domain;
        // Removes one trailing dot: "local." becomes "local", and "local" stays as it is.
        if (bareDomain.ends_with(".")) bareDomain.pop_back();
        // Unspecified protocol means both IP versions, and the null host stands for this machine's
        // own host name. Nothing is announced until the commit below.
        int error = avahi_entry_group_add_service(registration->group, static_cast<AvahiIfIndex>(interfaceIndex),
                                                  AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(), type.c_str(),
                                                  bareDomain.c_str(), nullptr, port, nullptr);
        if (error == 0) error = avahi_entry_group_commit(registration->group);
        if (error != 0) return {nullptr, error};
        return {std::move(registration), 0};
    }
};

// State of one resolution. The coroutine's reference keeps it alive while Avahi holds the raw
// pointer to it.
struct Resolution {
    std::shared_ptr<AvahiConnection> connection;
    AvahiServiceResolver* resolver = nullptr;
    std::optional<Resolver<ResolvedService>> continuation;
    unsigned interfaceIndex = 0;

    // Delivers the first outcome and ignores later ones, as a resolver goes on reporting until it
    // is freed. The continuation is taken out before it is used, so a nested or repeated call
    // finds none. `code` counts only when `found` is empty.
    void settle(std::optional<ResolvedService> found, int code) {
        if (!continuation) return;
        auto c = std::move(*continuation);
        continuation.reset();
        if (found) c.resolve(std::move(*found));
        else c.fail(ResolveError(code));
    }
    // Runs before the members are destroyed, so the client is still there when the resolver is
    // freed.
    ~Resolution() {
        if (resolver) avahi_service_resolver_free(resolver);
    }

    static void onResolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                           const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
                           AvahiStringList*, AvahiLookupResultFlags, void* data) {
        auto* self = static_cast<Resolution*>(data);
        if (event != AVAHI_RESOLVER_FOUND || !address) {
            // The error is read from the client at once, before another Avahi call can replace it.
            self->settle(std::nullopt, avahi_client_errno(avahi_service_resolver_get_client(r)));
            return;
        }
        std::array<char, AVAHI_ADDRESS_STR_MAX> text{};
        avahi_address_snprint(text.data(), text.size(), address);
        self->settle(ResolvedService{text.data(), port}, 0);
    }
};

}  // namespace

std::shared_ptr<ServiceRegistrar> ServiceRegistrar::avahi() { return std::make_shared<AvahiRegistrar>(); }

Task<ResolvedService> resolveService(unsigned interfaceIndex, int ipVersion, std::string name, std::string type,
                                     std::string domain) {
    auto resolution = std::make_shared<Resolution>();
    resolution->connection = AvahiConnection::shared();
    resolution->interfaceIndex = interfaceIndex;
    if (!resolution->connection->client) throw ResolveError(AVAHI_ERR_NO_DAEMON);
    if (domain.ends_with(".")) domain.pop_back();
    // Any version other than 6 is treated as IPv4.
    const AvahiProtocol protocol = ipVersion == 6 ? AVAHI_PROTO_INET6 : AVAHI_PROTO_INET;
    auto begin = [resolution, interfaceIndex, protocol, name, type, domain](Resolver<ResolvedService> r) {
        // Stored before the resolver is created, so that the failure path below has something to
        // settle.
        resolution->continuation.emplace(r);
        // The protocol goes in twice: first for the network the query runs over, then for the kind
        // of address wanted. With 6, both are IPv6.
        resolution->resolver = avahi_service_resolver_new(
            resolution->connection->client, static_cast<AvahiIfIndex>(interfaceIndex), protocol, name.c_str(),
            type.c_str(), domain.c_str(), protocol, AvahiLookupFlags(0), &Resolution::onResolved, resolution.get());
        if (!resolution->resolver) resolution->settle(std::nullopt, avahi_client_errno(resolution->connection->client));
    };
    auto resolving = suspendWith<ResolvedService>(begin);
    ResolvedService found;
    // A failed resolution surfaces here as a ResolveError thrown out of the await.
    found = co_await resolving;
    co_return found;
}

}  // namespace vexa::platform::mdns
