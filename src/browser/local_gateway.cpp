/*
 * Serves browser windows on loopback ports and carries their connections through a tunnel. Page
 * requests arrive on one listener per port and need a grant to admit them; other traffic comes
 * through a SOCKS proxy with a generated login. Tabs hold origins, origins hold a grant and share
 * a port's listener, and when the last tab leaves, all of that is taken down. Start-ups run once
 * and later callers await the same outcome. Coroutines keep the gateway by weak pointer and look
 * it up again after a wait, since it may have been stopped or destroyed meanwhile.
 */
#include "browser/local_gateway.h"

#include <algorithm>
#include <cerrno>

#include "base/main_loop.h"
#include "base/settled.h"
#include "base/strings.h"
#include "browser/socket_relay.h"
#include "browser/socks_handshake.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

// Takes the clock by value, so the coroutine's frame keeps it alive for the whole sleep.
Task<void> sleepStep(std::shared_ptr<Clock> clock, Duration duration) { co_await sleepFor(*clock, duration); }

// At most one gateway is listed for each registration. The weak pointers do not keep it alive, so
// a lookup has to expect an expired entry.
std::map<Uuid, std::weak_ptr<BrowserLocalGateway>>& sharedGateways() {
    static std::map<Uuid, std::weak_ptr<BrowserLocalGateway>> table;
    return table;
}

}  // namespace

std::string BrowserPortError::localizedDescription() const {
    return localizedFormat(key(), {std::to_string(port_)});
}

// Gives the two port failures a user can act on their own message and returns the others
// unchanged, null included. EACCES counts as privileged only below 1024: on port 80 it is
// translated, on port 8080 it stays the system error.
std::exception_ptr portFailure(std::exception_ptr error, std::uint16_t port) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const SystemError& e) {
        if (e.code() == EADDRINUSE) return std::make_exception_ptr(BrowserPortError("browser.port.in.use", port));
        if (e.code() == EACCES && port < 1024)
            return std::make_exception_ptr(BrowserPortError("browser.port.privileged", port));
    } catch (...) {}
    return error;
}

// The status text doubles as the body, so its size is the length: `403 Forbidden` gives a
// Content-Length of 13.
Bytes BrowserLocalGateway::answer(const std::string& status) {
    const std::string text = "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(status.size()) + "\r\n\r\n" + status;
    return Bytes(text.begin(), text.end());
}

// A start-up that every later caller awaits too, kept with its outcome after it finished.
struct BrowserLocalGateway::Startup {
    bool done = false;
    std::exception_ptr error;
    std::vector<Resolver<void>> waiters;
    ScopedTask task;

    // The outcome is stored before anyone is woken, so a caller that asks from then on gets it
    // directly. The waiters are moved out first, because one that resumes may reach this object
    // again while the loop runs.
    void finish(std::exception_ptr outcome) {
        done = true;
        error = outcome;
        auto waiting = std::move(waiters);
        for (const auto& waiter : waiting) outcome ? waiter.reject(outcome) : waiter.resolve();
    }
};

// A viewer's tunnel shares one gateway per registration; other tunnels get a gateway of their own
// that is not listed. If the listed one serves a different tunnel, it is stopped with a lost
// connection before the new one takes its place.
std::shared_ptr<BrowserLocalGateway> BrowserLocalGateway::forTunnel(std::shared_ptr<BrowserTunnelSession> tunnel,
                                                                    StoreFactory stores, std::shared_ptr<Clock> clock) {
    const auto registration = tunnel->isViewer() ? tunnel->viewerRegistration() : std::nullopt;
    if (!registration) {
        std::shared_ptr<BrowserLocalGateway> gateway(
            new BrowserLocalGateway(std::move(tunnel), std::nullopt, std::move(stores), std::move(clock)));
        // Called after the shared_ptr exists, because the observers need `weak_from_this`, which
        // is still empty in the constructor.
        gateway->observeAuthorities();
        return gateway;
    }
    if (auto existing = shared(*registration)) {
        if (existing->tunnel_ == tunnel) return existing;
        existing->stop(std::make_exception_ptr(URLError(URLErrorCode::networkConnectionLost)));
    }
    std::shared_ptr<BrowserLocalGateway> gateway(
        new BrowserLocalGateway(std::move(tunnel), registration, std::move(stores), std::move(clock)));
    sharedGateways()[*registration] = gateway;
    gateway->observeAuthorities();
    return gateway;
}

// Also clears away an expired entry it comes across, which is how entries of gateways destroyed
// without a stop disappear.
std::shared_ptr<BrowserLocalGateway> BrowserLocalGateway::shared(const Uuid& registration) {
    auto& table = sharedGateways();
    auto it = table.find(registration);
    if (it == table.end()) return nullptr;
    auto gateway = it->second.lock();
    if (!gateway) table.erase(it);
    return gateway;
}

// Stops the whole gateway, so open pages of this registration end as well and each of its browsers
// is told of the cancellation.
void BrowserLocalGateway::cancelAuthentications(const Uuid& registration) {
    if (auto gateway = shared(registration))
        gateway->stop(std::make_exception_ptr(URLError(URLErrorCode::userCancelledAuthentication)));
}

// Members are initialised in the order of their declaration, so `store_` has to be declared before
// `registration_` and `stores_`, whose initialisers move away the parameters it reads.
BrowserLocalGateway::BrowserLocalGateway(std::shared_ptr<BrowserTunnelSession> tunnel, std::optional<Uuid> registration,
                                         StoreFactory stores, std::shared_ptr<Clock> clock)
    : store_(stores(registration)),
      registration_(std::move(registration)),
      tunnel_(std::move(tunnel)),
      stores_(std::move(stores)),
      clock_(std::move(clock)),
      username_(Uuid::random().string()),
      password_(Uuid::random().string()) {}

// Releases listeners, grants and clients without calling the browsers' failure handlers. The
// shared table needs no change, since its weak entry has expired by now.
BrowserLocalGateway::~BrowserLocalGateway() {
    if (proxyListener_) proxyListener_->stop();
    for (auto& [port, binding] : bindings_) binding->listener->stop();
    for (auto& [origin, forward] : forwards_) forward->grant->retire();
    for (auto& [id, client] : active_) close(client);
}

void BrowserLocalGateway::observeAuthorities() {
    auto peer = tunnel_->tabStore();
    // Authorities are followed only for a tab store of the same registration; without one the
    // gateway keeps the store it was built with.
    if (!peer || !registration_ || peer->registration != *registration_) return;
    std::weak_ptr<BrowserLocalGateway> weak = weak_from_this();
    const Uuid registration = *registration_;
    // Weak, because the gateway owns the object that holds this callback, and a strong pointer
    // would keep both alive for good. It holds true just while the gateway runs, the tunnel is
    // allowed and still serves the same registration as a viewer.
    authorities_ = BrowserAuthorities::create(registration, peer->defaults, [weak, registration] {
        auto gateway = weak.lock();
        if (!gateway || gateway->stopped_ || !gateway->tunnel_->allowed.get()) return false;
        const auto serving = gateway->tunnel_->isViewer() ? gateway->tunnel_->viewerRegistration() : std::nullopt;
        return serving == registration;
    });
    // Works on a copy of the peer, because the tunnel's tab store may have changed by the time
    // trust does.
    authorities_->onTrustChange = [weak, peer = *peer](const std::vector<std::string>& enabled) {
        if (auto gateway = weak.lock()) gateway->trustDidChange(peer, enabled);
    };
    std::weak_ptr<BrowserAuthorities> store = authorities_;
    authorityObserver_ = tunnel_->offeredAuthorities.observeInitial([store](const std::vector<BrowserAuthority>& offered) {
        if (auto authorities = store.lock()) authorities->update(offered);
    });
}

// The set of enabled authorities determines which website data store applies. If it comes out the
// same, open connections are left alone; otherwise everything running is taken down before the
// store is swapped, so no start-up carries on with the old one. Listeners of `trustChanged_` hear
// of it last, when the new store is in place.
void BrowserLocalGateway::trustDidChange(const BrowserTabStore& peer, const std::vector<std::string>& enabled) {
    if (stopped_) return;
    const Uuid next = BrowserWebsiteData::storeForPeer(peer, enabled);
    if (store_->identifier() == next) return;
    reset();
    store_ = stores_(next);
    trustChanged_.emit();
}

std::optional<BrowserLoopbackOrigin> BrowserLocalGateway::origin(const Uuid& holder) const {
    auto it = origins_.find(holder);
    if (it == origins_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<BrowserLoopbackGrant> BrowserLocalGateway::grant(const BrowserLoopbackOrigin& origin) const {
    auto it = forwards_.find(origin);
    return it == forwards_.end() ? nullptr : it->second->grant;
}

// Points a tab at an origin, or at none, and finishes once that origin is being served. Tabs with
// the same origin share one Forward: the first creates it and runs its start-up, later ones await
// that outcome. An empty origin just releases what the tab held.
Task<void> BrowserLocalGateway::forward(std::weak_ptr<BrowserLocalGateway> weak,
                                        std::optional<BrowserLoopbackOrigin> origin, Uuid holder) {
    auto self = weak.lock();
    if (!self || self->stopped_) throw CancellationError();
    const auto held = self->origin(holder);
    if (!origin) {
        if (held) self->removeTab(holder);
        co_return;
    }
    // A tab holds at most one origin. Asking again for the same one keeps it, so its tickets
    // survive; a different one releases the old first, even if the new one then fails.
    if (held != origin) self->removeTab(holder);
    if (origin->secure && !self->tunnel_->supportsSecureLoopback()) throw URLError(URLErrorCode::unsupportedURL);

    std::shared_ptr<Forward> forward;
    bool made = false;
    if (auto it = self->forwards_.find(*origin); it != self->forwards_.end()) {
        forward = it->second;
    } else {
        forward = std::make_shared<Forward>();
        forward->grant = BrowserLoopbackGrant::create(*origin, self->clock_);
        self->forwards_[*origin] = forward;
        made = true;
    }
    // Recorded before the start-up runs and before the first wait, so that a second call for this
    // origin finds the entry and a removal meanwhile can find and cancel it.
    forward->tabs.insert(holder);
    self->origins_[holder] = *origin;
    if (made) {
        forward->startup = std::make_shared<Startup>();
        forward->startup->task = spawn(runForwardStartup(weak, forward, forward->startup));
    }
    auto startup = forward->startup;
    // The strong pointer must not last through the wait, or a slow start-up would keep an
    // abandoned gateway alive.
    self.reset();

    std::exception_ptr failure;
    if (startup) {
        auto waiting = awaitStartup(startup);
        auto waited = co_await settled(std::move(waiting));
        failure = waited.error;
    }
    self = weak.lock();
    if (!failure) {
        // The tab may have moved on or been closed while this waited. Success for an origin it no
        // longer holds is reported as cancellation.
        if (!self || self->stopped_ || self->origin(holder) != origin) throw CancellationError();
        co_return;
    }
    // Only the call that created the forward takes it down, and only if the table still holds that
    // very object; a newer forward for the same origin must not be hit. The other waiters just get
    // the same error.
    if (made && self) {
        if (auto it = self->forwards_.find(*origin); it != self->forwards_.end() && it->second == forward)
            self->stopForward(forward);
    }
    std::rethrow_exception(failure);
}

// The port is bound first and the cookie is planted after, so no cookie is left behind for an
// origin whose port was not available. Each outcome ends in `finish`; an exit without it would
// leave the waiters suspended.
Task<void> BrowserLocalGateway::runForwardStartup(std::weak_ptr<BrowserLocalGateway> weak,
                                                  std::shared_ptr<Forward> forward, std::shared_ptr<Startup> startup) {
    std::exception_ptr failure;
    try {
        co_await checkCancellation();
        auto binding = prepareBinding(weak, forward->grant);
        co_await std::move(binding);
        // Removing the last tab cancels this task, so it is checked again before the cookie goes
        // into the store.
        co_await checkCancellation();
        auto self = weak.lock();
        if (!self) throw CancellationError();
        auto cookies = self->store_->cookies();
        self.reset();
        auto planting = BrowserLoopbackGrant::plant(forward->grant, cookies);
        co_await std::move(planting);
    } catch (...) {
        failure = std::current_exception();
    }
    startup->finish(failure);
}

// Origins on the same port share one listener. It speaks either TLS or plain HTTP, so a secure
// origin on port 3000 fails with EADDRINUSE while a plain one is bound there, just as if another
// program held the port.
Task<void> BrowserLocalGateway::prepareBinding(std::weak_ptr<BrowserLocalGateway> weak,
                                               std::shared_ptr<BrowserLoopbackGrant> grant) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    const auto& origin = grant->origin();
    std::shared_ptr<Binding> binding;
    if (auto it = self->bindings_.find(origin.port); it != self->bindings_.end()) {
        binding = it->second;
        if (static_cast<bool>(binding->tls) != origin.secure) throw SystemError(EADDRINUSE, "bound with the other security");
        binding->grants[origin] = grant;
    } else {
        auto made = std::make_shared<Binding>();
        if (origin.secure) made->tls = BrowserLoopbackTLS::create();
        made->listener = BrowserLoopbackListener::create(std::nullopt, origin.port, made->tls);
        binding = made;
        self->bindings_[origin.port] = binding;
        // The grant is entered before the listener starts, so the first connection already finds
        // it.
        binding->grants[origin] = grant;
        binding->listener->onFailure = [weak](std::exception_ptr error) {
            if (auto gateway = weak.lock(); gateway && !gateway->stopped_) gateway->stop(error);
        };
        binding->startup = std::make_shared<Startup>();
        binding->startup->task = spawn(runBindingStart(weak, binding, binding->listener, binding->startup));
    }
    auto startup = binding->startup;
    self.reset();
    // While waiting, this coroutine keeps just the start-up; the binding belongs to the table and
    // can be dropped by `stopForward`.
    binding.reset();
    if (startup) co_await awaitStartup(startup);
}

// The listener comes as its own strong pointer beside the weak binding: it has to last through its
// start, while the binding may be removed at the same time.
Task<void> BrowserLocalGateway::runBindingStart(std::weak_ptr<BrowserLocalGateway> weak, std::weak_ptr<Binding> binding,
                                                std::shared_ptr<BrowserLoopbackListener> listener,
                                                std::shared_ptr<Startup> startup) {
    // A connection can still arrive when the gateway or binding is gone; it then has no owner and
    // is closed here.
    auto accept = [weak, binding](std::shared_ptr<BrowserSocket> socket, std::optional<uid_t> owner) {
        auto gateway = weak.lock();
        auto bound = binding.lock();
        if (gateway && bound) gateway->accept(std::move(socket), owner, std::move(bound));
        else socket->close();
    };
    std::exception_ptr failure;
    if (co_await isCancelled()) {
        failure = std::make_exception_ptr(CancellationError());
    } else {
        auto starting = BrowserLoopbackListener::start(listener, accept);
        auto started = co_await settled(std::move(starting));
        // Starting may succeed although the task was cancelled meanwhile; that still counts as
        // failure, because the binding is no longer wanted.
        if (!started) failure = started.error;
        else if (co_await isCancelled()) failure = std::make_exception_ptr(CancellationError());
    }
    startup->finish(failure);
}

// Safe to call for a tab without an origin, which changes nothing. The origin is copied before its
// entry is erased, since it is needed for finding the forward. The last tab to leave stops the
// forward.
void BrowserLocalGateway::removeTab(const Uuid& holder) {
    auto it = origins_.find(holder);
    if (it == origins_.end()) return;
    const auto origin = it->second;
    origins_.erase(it);
    auto found = forwards_.find(origin);
    if (found == forwards_.end()) return;
    auto forward = found->second;
    forward->grant->dropTickets(holder);
    forward->tabs.erase(holder);
    if (forward->tabs.empty()) stopForward(forward);
}

// Takes down an origin in an order that admits nothing new: the tables first, then the start-up
// and the grant, then the clients it had admitted, and the listener at the end. Each table entry
// is compared before it is erased, so one that has since been replaced stays.
void BrowserLocalGateway::stopForward(const std::shared_ptr<Forward>& forward) {
    const auto origin = forward->grant->origin();
    if (auto it = forwards_.find(origin); it != forwards_.end() && it->second == forward) forwards_.erase(it);
    for (const auto& holder : forward->tabs)
        if (auto it = origins_.find(holder); it != origins_.end() && it->second == origin) origins_.erase(it);
    if (forward->startup) forward->startup->task.cancel();
    forward->grant->retire();
    const auto grant = forward->grant;
    closeClients([&](const Client& client) { return client.grant == grant; });
    auto bound = bindings_.find(origin.port);
    if (bound == bindings_.end()) return;
    auto binding = bound->second;
    if (auto entry = binding->grants.find(origin); entry != binding->grants.end() && entry->second == grant)
        binding->grants.erase(entry);
    // Other origins still use this port, so its listener keeps running and their clients stay
    // connected.
    if (!binding->grants.empty()) return;
    bindings_.erase(bound);
    if (binding->startup) binding->startup->task.cancel();
    binding->listener->stop();
    // Clients that were not yet admitted have no grant and escaped the first pass, so they are
    // found by their binding.
    closeClients([&](const Client& client) { return client.binding == binding; });
}

// Closing cancels the client's task, which finishes the client on a later turn: the entries stay.
void BrowserLocalGateway::closeClients(const std::function<bool(const Client&)>& which) {
    for (auto& [id, client] : active_)
        if (which(client)) close(client);
}

// Empty for a plain origin, and for a secure one that no binding currently serves.
std::optional<Bytes> BrowserLocalGateway::certificate(const BrowserLoopbackOrigin& origin) const {
    if (!origin.secure) return std::nullopt;
    auto it = bindings_.find(origin.port);
    if (it == bindings_.end() || !it->second->grants.contains(origin) || !it->second->tls) return std::nullopt;
    return it->second->tls->certificate();
}

// A ticket is dropped silently when its tab has left the origin meanwhile; otherwise it would
// outlive the `dropTickets` call made at the tab's departure.
void BrowserLocalGateway::issueTicket(BrowserPortTicket ticket, const BrowserLoopbackOrigin& origin) {
    if (this->origin(ticket.holder) != origin) return;
    auto it = forwards_.find(origin);
    if (it == forwards_.end()) return;
    it->second->grant->addTicket(std::move(ticket));
}

std::optional<std::uint16_t> BrowserLocalGateway::proxyPort() const {
    if (!proxyListener_ || !proxyListener_->ready()) return std::nullopt;
    return proxyListener_->port();
}

// Empty until the listener is ready, because the port is chosen by the system and unknown before
// that.
std::optional<std::string> BrowserLocalGateway::proxyURI() const {
    const auto port = proxyPort();
    if (!port) return std::nullopt;
    return "socks5://" + username_ + ":" + password_ + "@127.0.0.1:" + std::to_string(*port);
}

void BrowserLocalGateway::addBrowser(const Uuid& browser, Failure onFailure) {
    browsers_[browser] = std::move(onFailure);
}

// When the last browser goes, the gateway stops for good and without an error, as there is nobody
// left to tell. The table entry is erased only if it still points here, since a newer gateway may
// have taken the registration.
void BrowserLocalGateway::removeBrowser(const Uuid& browser) {
    browsers_.erase(browser);
    if (!browsers_.empty() || stopped_) return;
    stopped_ = true;
    if (registration_) {
        auto& table = sharedGateways();
        if (auto it = table.find(*registration_); it != table.end() && it->second.lock().get() == this) table.erase(it);
    }
    reset();
}

// Returns at once for a finished start-up, with its error if it had one. The second test of `done`
// inside the suspension covers a start-up that finished before the waiter was entered, which would
// otherwise not be woken.
Task<void> BrowserLocalGateway::awaitStartup(std::shared_ptr<Startup> startup) {
    if (!startup->done) {
        auto waiting = suspendWith<void>([startup](Resolver<void> resolver) {
            if (startup->done) {
                startup->error ? resolver.reject(startup->error) : resolver.resolve();
                return;
            }
            startup->waiters.push_back(resolver);
        });
        co_await waiting;
        co_return;
    }
    if (startup->error) std::rethrow_exception(startup->error);
}

// Later calls share the first start-up, running or finished, as long as `proxyStartup_` is set.
// Port 0 lets the system choose a free one.
Task<void> BrowserLocalGateway::startProxy(std::weak_ptr<BrowserLocalGateway> weak) {
    auto self = weak.lock();
    if (!self || self->stopped_) throw CancellationError();
    if (auto running = self->proxyStartup_) {
        self.reset();
        co_await awaitStartup(running);
        co_return;
    }
    auto listener = BrowserLoopbackListener::create(std::string("127.0.0.1"), 0, nullptr);
    self->proxyListener_ = listener;
    listener->onFailure = [weak](std::exception_ptr error) {
        if (auto gateway = weak.lock(); gateway && !gateway->stopped_) gateway->stop(error);
    };
    auto startup = std::make_shared<Startup>();
    self->proxyStartup_ = startup;
    startup->task = spawn(runProxyStart(weak, listener, startup));
    self.reset();
    co_await awaitStartup(startup);
}

// Success needs a started listener with a real port, a living gateway and a task that was not
// cancelled. The store is given the proxy address before the waiters are released, so a page
// loaded by one of them already goes through the proxy.
Task<void> BrowserLocalGateway::runProxyStart(std::weak_ptr<BrowserLocalGateway> weak,
                                              std::shared_ptr<BrowserLoopbackListener> listener,
                                              std::shared_ptr<Startup> startup) {
    std::exception_ptr failure;
    auto accept = [weak](std::shared_ptr<BrowserSocket> socket, std::optional<uid_t> owner) {
        if (auto gateway = weak.lock()) gateway->accept(std::move(socket), owner, nullptr);
        else socket->close();
    };
    auto starting = BrowserLoopbackListener::start(listener, accept);
    const auto started = co_await settled(std::move(starting));
    auto self = weak.lock();
    const bool cancelled = co_await isCancelled();
    if (!started) failure = started.error;
    else if (!self || cancelled) failure = std::make_exception_ptr(CancellationError());
    else if (listener->port() == 0) failure = std::make_exception_ptr(URLError(URLErrorCode::cannotConnectToHost));
    if (failure) {
        if (self) self->cleanUpProxy(listener);
        else listener->stop();
        startup->finish(failure);
        co_return;
    }
    self->store_->useProxy(*self->proxyURI());
    startup->finish(nullptr);
}

// The members are cleared only if they still belong to this listener, as a reset may have put
// another there. Clearing `proxyStartup_` is what lets the next `startProxy` try again instead of
// repeating the old failure.
void BrowserLocalGateway::cleanUpProxy(const std::shared_ptr<BrowserLoopbackListener>& listener) {
    listener->stop();
    if (proxyListener_ != listener) return;
    proxyListener_.reset();
    proxyStartup_.reset();
}

// Counts per user, so one user's connections do not take another's share. Connections with an
// unknown owner count together.
std::size_t BrowserLocalGateway::activeClients(const std::optional<uid_t>& owner) const {
    return std::size_t(std::ranges::count_if(active_, [&](const auto& entry) { return entry.second.owner == owner; }));
}

// A refused connection is closed without an answer. A null `binding` marks a connection of the
// SOCKS proxy.
void BrowserLocalGateway::accept(std::shared_ptr<BrowserSocket> socket, std::optional<uid_t> owner,
                                 std::shared_ptr<Binding> binding) {
    if (stopped_ || activeClients(owner) >= maximumClients) {
        socket->close();
        return;
    }
    const Uuid id = Uuid::random();
    // The entry is filled in before the task is spawned, because that task looks itself up by `id`
    // to record its grant and stream.
    auto& client = active_[id];
    client.socket = socket;
    client.binding = binding;
    client.owner = owner;
    if (binding) client.task = spawn(serveHTTPClient(weak_from_this(), id, std::move(socket), binding));
    else client.task = spawn(serveProxyClient(weak_from_this(), id, std::move(socket)));
}

bool BrowserLocalGateway::hasTicket(const Binding& binding, const Uuid& ticket) {
    for (const auto& [origin, grant] : binding.grants)
        if (grant->tickets().contains(ticket)) return true;
    return false;
}

std::optional<std::pair<std::shared_ptr<BrowserLoopbackGrant>, BrowserForwardedRequest>>
BrowserLocalGateway::admitRequest(const Binding& binding, const Bytes& head,
                                  const std::shared_ptr<BrowserHTTPReader>& reader) {
    // The first grant that accepts the head wins. Several can share a port, so a refusal by one
    // says nothing yet about the others.
    for (const auto& [origin, grant] : binding.grants) {
        if (auto request = grant->admit(head, reader)) return std::make_pair(grant, std::move(*request));
    }
    return std::nullopt;
}

// One page request: admitted by a grant of the binding within the deadline, carried through one stream,
// then the connection ends. Before a stream exists every failure is answered (403, or 502 when the host
// cannot be reached); after, a failure only closes the connection.
Task<void> BrowserLocalGateway::serveHTTPClient(std::weak_ptr<BrowserLocalGateway> weak, Uuid id,
                                                std::shared_ptr<BrowserSocket> socket, std::weak_ptr<Binding> binding) {
    auto self = weak.lock();
    if (!self) {
        socket->close();
        co_return;
    }
    auto clock = self->clock_;
    auto tunnel = std::weak_ptr<BrowserTunnelSession>(self->tunnel_);
    self.reset();
    std::weak_ptr<BrowserSocket> weakSocket = socket;
    // Closing the socket is what ends a waiting read here, so a slow client fails through the
    // ordinary error path. The weak pointer keeps the timer from holding the socket.
    std::function<void()> cancelWatchdog = clock->schedule(clientDeadline, [weakSocket] {
        if (auto s = weakSocket.lock()) s->close();
    });
    std::shared_ptr<BrowserTunnelStream> stream;
    // Stays empty as long as nothing has to be answered; a later step runs only while it is empty.
    std::optional<std::string> status;

    auto starting = socket->start();
    auto started = co_await settled(std::move(starting));
    auto reader = std::make_shared<BrowserHTTPReader>();
    Bytes head;
    if (!started) {
        status = "403 Forbidden";
    } else {
        auto reading = BrowserHTTPReader::readThrough(reader, Bytes{'\r', '\n', '\r', '\n'}, BrowserHTTPReader::headLimit, socket);
        auto read = co_await settled(std::move(reading));
        if (!read) status = "403 Forbidden";
        else head = std::move(*read);
    }
    std::optional<BrowserForwardedRequest> request;
    if (!status && !(co_await isCancelled())) {
        if (auto marker = BrowserPortTicket::parseMarker(head)) {
            // The request can arrive before its ticket has been issued, so the gateway polls until
            // the ticket is there, the binding is gone or the time is up. Running out of time is
            // not itself a refusal: admission is tried below and decides.
            const auto deadline = clock->continuousNow() + ticketWait;
            for (;;) {
                auto bound = binding.lock();
                if (!bound || hasTicket(*bound, marker->id) || clock->continuousNow() >= deadline) break;
                // Released before the sleep, so that waiting does not keep a removed binding
                // alive.
                bound.reset();
                auto sleeping = sleepStep(clock, ticketPoll);
                auto slept = co_await settled(std::move(sleeping));
                if (!slept) {
                    status = "403 Forbidden";
                    break;
                }
            }
        }
        if (!status) {
            auto bound = binding.lock();
            auto admitted = bound ? admitRequest(*bound, head, reader) : std::nullopt;
            if (!admitted) {
                status = "403 Forbidden";
            } else {
                // The deadline covers the time up to admission; an admitted request may take as
                // long as it needs.
                cancelWatchdog();
                request = std::move(admitted->second);
                self = weak.lock();
                // From now on `stopForward` can find this client by its grant. The lookup is
                // needed because a reset may have removed the entry.
                if (self && self->active_.contains(id)) self->active_[id].grant = admitted->first;
                self.reset();
                const auto& origin = admitted->first->origin();
                auto opening = BrowserTunnelSession::open(tunnel, origin.host, origin.port, origin.secure);
                auto opened = co_await settled(std::move(opening));
                if (!opened) {
                    status = "502 Bad Gateway";
                } else {
                    stream = *opened;
                    self = weak.lock();
                    // Recorded so that `close` can end the stream together with the socket.
                    if (self && self->active_.contains(id)) self->active_[id].stream = stream;
                    self.reset();
                }
            }
        }
    }
    if (status && !stream && !(co_await isCancelled())) {
        auto sending = socket->send(answer(*status));
        if (co_await settled(std::move(sending))) {
            // Closing with the rest of the request unread would reset the connection, and the client
            // could lose the answer: end this direction and read on until the client closes, for at
            // most a megabyte and two seconds.
            std::function<void()> endDrain = clock->schedule(drainLimit, [weakSocket] {
                if (auto s = weakSocket.lock()) s->close();
            });
            auto finishing = socket->finishSending();
            co_await settled(std::move(finishing));
            // The total is tested before each read, so it can pass 1048576 bytes by at most one
            // read.
            for (std::size_t drained = 0; drained < (1u << 20);) {
                auto reading = socket->read(BrowserHTTPReader::socketReadBytes);
                auto read = co_await settled(std::move(reading));
                if (!read || !*read) break;
                drained += (*read)->size();
            }
            endDrain();
        }
    }
    // The rewritten head has to be written before the relay starts, as the server expects it ahead
    // of the body.
    if (stream && request && !(co_await isCancelled())) {
        auto writing = stream->write(request->headers);
        if (co_await settled(std::move(writing))) {
            // Read before the request is moved into the lambda's copy. A WebSocket gets no upload
            // step, because its bytes have no framed end.
            const bool webSocket = request->body == BrowserForwardedRequest::BodyKind::webSocket;
            auto body = std::move(*request);
            std::function<Task<void>()> upload;
            if (!webSocket) upload = [body, socket, stream]() { return BrowserForwardedRequest::relayBody(body, socket, stream); };
            auto relaying = relay(socket, stream, webSocket, upload);
            co_await settled(std::move(relaying));
        }
    }
    // Reached on success and failure alike, so timer, stream, socket and table entry are released
    // in one place.
    cancelWatchdog();
    if (stream) stream->closeUnlessClean();
    socket->close();
    if (auto gateway = weak.lock()) gateway->finishClient(id);
}

// The handshake's own time limit is the client's watchdog: it closes a client that has not finished
// its handshake in time. What follows is only bytes passing through.
Task<void> BrowserLocalGateway::serveProxyClient(std::weak_ptr<BrowserLocalGateway> weak, Uuid id,
                                                 std::shared_ptr<BrowserSocket> socket) {
    auto self = weak.lock();
    if (!self) {
        socket->close();
        co_return;
    }
    // Copied, because a reset can change the user name while this handshake is waiting.
    const std::string user = self->username_, password = self->password_;
    auto clock = self->clock_;
    auto tunnel = std::weak_ptr<BrowserTunnelSession>(self->tunnel_);
    self.reset();

    auto handshake = socksHandshake(socket, user, password, clock);
    auto destination = co_await settled(std::move(handshake));
    std::shared_ptr<BrowserTunnelStream> stream;
    const bool cancelled = co_await isCancelled();
    if (destination && !cancelled) {
        // Opened without TLS from the gateway: a client that wants TLS speaks it itself, and those
        // bytes pass through unchanged.
        auto opening = BrowserTunnelSession::open(tunnel, destination->host, destination->port, false);
        auto opened = co_await settled(std::move(opening));
        if (!opened) {
            auto refusing = sendSOCKSReply(socket, SOCKSReply::connectionRefused);
            co_await settled(std::move(refusing));
        } else {
            stream = *opened;
            self = weak.lock();
            if (self && self->active_.contains(id)) self->active_[id].stream = stream;
            self.reset();
            // The client hears of success only once the stream is open, because it may start
            // sending its data right after the reply.
            if (!(co_await isCancelled())) {
                auto replying = sendSOCKSReply(socket, SOCKSReply::succeeded);
                if (co_await settled(std::move(replying))) {
                    auto relaying = relay(socket, stream, true);
                    co_await settled(std::move(relaying));
                }
            }
        }
    }
    if (stream) stream->closeUnlessClean();
    socket->close();
    if (auto gateway = weak.lock()) gateway->finishClient(id);
}

void BrowserLocalGateway::finishClient(const Uuid& id) {
    auto it = active_.find(id);
    // A reset has already taken the entry out and closed the client, so nothing is left to do.
    if (it == active_.end()) return;
    // The task is ending by itself: posted so that dropping its handle does not cancel it mid-step.
    auto task = std::make_shared<ScopedTask>(std::move(it->second.task));
    active_.erase(it);
    MainLoop::post([task] {});
}

// Leaves the table entry in place, so it can be called while `active_` is being walked. The task
// is cancelled first, so that it finds itself cancelled when the closed socket wakes it.
void BrowserLocalGateway::close(Client& client) {
    client.task.cancel();
    if (client.socket) client.socket->close();
    if (client.stream) client.stream->closeUnlessClean();
}

// Ends all forwards, the proxy and the clients but leaves the gateway usable, as a trust change
// needs. The new user name means that a proxy URI handed out earlier no longer carries the current
// login.
void BrowserLocalGateway::reset() {
    username_ = Uuid::random().string();
    // Walks a copy, because `stopForward` erases from `forwards_` and would invalidate the
    // iterator.
    std::vector<std::shared_ptr<Forward>> forwards;
    for (const auto& [origin, forward] : forwards_) forwards.push_back(forward);
    for (const auto& forward : forwards) stopForward(forward);
    if (proxyStartup_) proxyStartup_->task.cancel();
    proxyStartup_.reset();
    if (proxyListener_) proxyListener_->stop();
    proxyListener_.reset();
    // Emptied before the clients are closed, so that a client's ending finds no entry and does not
    // change the map during the loop.
    auto clients = std::move(active_);
    active_.clear();
    for (auto& [id, client] : clients) close(client);
}

// The first call decides: later ones return at once, so each browser hears of at most one failure.
// Without an error the handlers are not called.
void BrowserLocalGateway::stop(std::exception_ptr error) {
    if (stopped_) return;
    stopped_ = true;
    if (registration_) {
        auto& table = sharedGateways();
        if (auto it = table.find(*registration_); it != table.end() && it->second.lock().get() == this) table.erase(it);
    }
    reset();
    if (!error) return;
    // Moved out first, because a handler may call `removeBrowser`, which would otherwise erase
    // from the map being walked.
    auto windows = std::move(browsers_);
    browsers_.clear();
    for (auto& [id, failure] : windows)
        if (failure) failure(error);
}

// Clears each profile store of the registration, or just the current store when there is no
// matching tab store. The result is true only if all succeeded; one failure does not keep the
// others from being cleared.
Task<bool> BrowserLocalGateway::clearWebsiteData(std::weak_ptr<BrowserLocalGateway> weak,
                                                 platform::webview::WebsiteDataKind kind) {
    auto self = weak.lock();
    if (!self) co_return false;
    std::vector<std::shared_ptr<platform::webview::WebsiteDataStore>> stores;
    if (auto tabStore = self->tunnel_->tabStore(); tabStore && self->registration_ == tabStore->registration) {
        // The store in use is passed as the same object; the others are opened by their
        // identifier.
        for (const auto& id : BrowserWebsiteData::profileStores(tabStore->registration, *tabStore->defaults))
            stores.push_back(id == self->store_->identifier() ? self->store_ : self->stores_(id));
    } else {
        stores.push_back(self->store_);
    }
    auto live = self->registration_ ? shared(*self->registration_) : nullptr;
    // The registration may be served by a newer gateway than this one, and it is that gateway's
    // open origins that need their cookies back.
    std::weak_ptr<BrowserLocalGateway> keeper = live ? live : self;
    self.reset();
    live.reset();
    bool all = true;
    for (auto& store : stores) {
        const bool cleared = co_await platform::webview::WebsiteDataStore::clear(store, kind);
        all = all && cleared;
    }
    // Cookies are put back only after clearing all kinds; for a narrower kind the work ends here.
    if (kind != platform::webview::WebsiteDataKind::all) co_return all;
    // The open origins keep working: their cookies go back in, one after another.
    std::vector<std::weak_ptr<BrowserLoopbackGrant>> grants;
    // The grants are collected weakly before the first wait, so forwards can come and go during
    // the loop without disturbing it.
    if (auto gateway = keeper.lock())
        for (const auto& [origin, forward] : gateway->forwards_) grants.push_back(forward->grant);
    for (const auto& grant : grants) {
        auto restoring = BrowserLoopbackGrant::restoreCookie(grant);
        co_await settled(std::move(restoring));
    }
    co_return all;
}

}  // namespace vexa::browser
