#include "browser/local_gateway.h"

#include "base/main_loop.h"
#include "base/settled.h"
#include "browser/socket_relay.h"
#include "browser/socks_handshake.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

std::map<Uuid, std::weak_ptr<BrowserLocalGateway>>& sharedGateways() {
    static std::map<Uuid, std::weak_ptr<BrowserLocalGateway>> table;
    return table;
}

}  // namespace

// A start-up that every later caller awaits too, kept with its outcome after it finished.
struct BrowserLocalGateway::Startup {
    bool done = false;
    std::exception_ptr error;
    std::vector<Resolver<void>> waiters;
    ScopedTask task;

    void finish(std::exception_ptr outcome) {
        done = true;
        error = outcome;
        auto waiting = std::move(waiters);
        for (const auto& waiter : waiting) outcome ? waiter.reject(outcome) : waiter.resolve();
    }
};

std::shared_ptr<BrowserLocalGateway> BrowserLocalGateway::forTunnel(std::shared_ptr<BrowserTunnelSession> tunnel,
                                                                    StoreFactory stores, std::shared_ptr<Clock> clock) {
    const auto registration = tunnel->isViewer() ? tunnel->viewerRegistration() : std::nullopt;
    if (!registration) {
        return std::shared_ptr<BrowserLocalGateway>(
            new BrowserLocalGateway(std::move(tunnel), std::nullopt, std::move(stores), std::move(clock)));
    }
    if (auto existing = shared(*registration)) {
        if (existing->tunnel_ == tunnel) return existing;
        existing->stop(std::make_exception_ptr(URLError(URLErrorCode::networkConnectionLost)));
    }
    std::shared_ptr<BrowserLocalGateway> gateway(
        new BrowserLocalGateway(std::move(tunnel), registration, std::move(stores), std::move(clock)));
    sharedGateways()[*registration] = gateway;
    return gateway;
}

std::shared_ptr<BrowserLocalGateway> BrowserLocalGateway::shared(const Uuid& registration) {
    auto& table = sharedGateways();
    auto it = table.find(registration);
    if (it == table.end()) return nullptr;
    auto gateway = it->second.lock();
    if (!gateway) table.erase(it);
    return gateway;
}

void BrowserLocalGateway::cancelAuthentications(const Uuid& registration) {
    if (auto gateway = shared(registration))
        gateway->stop(std::make_exception_ptr(URLError(URLErrorCode::userCancelledAuthentication)));
}

BrowserLocalGateway::BrowserLocalGateway(std::shared_ptr<BrowserTunnelSession> tunnel, std::optional<Uuid> registration,
                                         StoreFactory stores, std::shared_ptr<Clock> clock)
    : store_(stores(registration)),
      registration_(std::move(registration)),
      tunnel_(std::move(tunnel)),
      stores_(std::move(stores)),
      clock_(std::move(clock)),
      username_(Uuid::random().string()),
      password_(Uuid::random().string()) {}

BrowserLocalGateway::~BrowserLocalGateway() {
    if (proxyListener_) proxyListener_->stop();
    for (auto& [id, client] : active_) close(client);
}

std::optional<std::uint16_t> BrowserLocalGateway::proxyPort() const {
    if (!proxyListener_ || !proxyListener_->ready()) return std::nullopt;
    return proxyListener_->port();
}

std::optional<std::string> BrowserLocalGateway::proxyURI() const {
    const auto port = proxyPort();
    if (!port) return std::nullopt;
    return "socks5://" + username_ + ":" + password_ + "@127.0.0.1:" + std::to_string(*port);
}

void BrowserLocalGateway::addBrowser(const Uuid& browser, Failure onFailure) {
    browsers_[browser] = std::move(onFailure);
}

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

Task<void> BrowserLocalGateway::runProxyStart(std::weak_ptr<BrowserLocalGateway> weak,
                                              std::shared_ptr<BrowserLoopbackListener> listener,
                                              std::shared_ptr<Startup> startup) {
    std::exception_ptr failure;
    auto accept = [weak](std::shared_ptr<BrowserSocket> socket) {
        if (auto gateway = weak.lock()) gateway->accept(std::move(socket));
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

void BrowserLocalGateway::cleanUpProxy(const std::shared_ptr<BrowserLoopbackListener>& listener) {
    listener->stop();
    if (proxyListener_ != listener) return;
    proxyListener_.reset();
    proxyStartup_.reset();
}

void BrowserLocalGateway::accept(std::shared_ptr<BrowserSocket> socket) {
    if (stopped_ || active_.size() >= maximumClients) {
        socket->close();
        return;
    }
    const Uuid id = Uuid::random();
    auto& client = active_[id];
    client.socket = socket;
    client.task = spawn(serveProxyClient(weak_from_this(), id, std::move(socket)));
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
    const std::string user = self->username_, password = self->password_;
    auto clock = self->clock_;
    auto tunnel = std::weak_ptr<BrowserTunnelSession>(self->tunnel_);
    self.reset();

    auto handshake = socksHandshake(socket, user, password, clock);
    auto destination = co_await settled(std::move(handshake));
    std::shared_ptr<BrowserTunnelStream> stream;
    const bool cancelled = co_await isCancelled();
    if (destination && !cancelled) {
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
    if (it == active_.end()) return;
    // The task is ending by itself: posted so that dropping its handle does not cancel it mid-step.
    auto task = std::make_shared<ScopedTask>(std::move(it->second.task));
    active_.erase(it);
    MainLoop::post([task] {});
}

void BrowserLocalGateway::close(Client& client) {
    client.task.cancel();
    if (client.socket) client.socket->close();
    if (client.stream) client.stream->closeUnlessClean();
}

void BrowserLocalGateway::reset() {
    username_ = Uuid::random().string();
    if (proxyStartup_) proxyStartup_->task.cancel();
    proxyStartup_.reset();
    if (proxyListener_) proxyListener_->stop();
    proxyListener_.reset();
    auto clients = std::move(active_);
    active_.clear();
    for (auto& [id, client] : clients) close(client);
}

void BrowserLocalGateway::stop(std::exception_ptr error) {
    if (stopped_) return;
    stopped_ = true;
    if (registration_) {
        auto& table = sharedGateways();
        if (auto it = table.find(*registration_); it != table.end() && it->second.lock().get() == this) table.erase(it);
    }
    reset();
    if (!error) return;
    auto windows = std::move(browsers_);
    browsers_.clear();
    for (auto& [id, failure] : windows)
        if (failure) failure(error);
}

Task<bool> BrowserLocalGateway::clearWebsiteData(std::weak_ptr<BrowserLocalGateway> weak,
                                                 platform::webview::WebsiteDataKind kind) {
    auto self = weak.lock();
    if (!self) co_return false;
    std::vector<std::shared_ptr<platform::webview::WebsiteDataStore>> stores;
    if (auto tabStore = self->tunnel_->tabStore(); tabStore && self->registration_ == tabStore->registration) {
        for (const auto& id : BrowserWebsiteData::profileStores(tabStore->registration, *tabStore->defaults))
            stores.push_back(id == self->store_->identifier() ? self->store_ : self->stores_(id));
    } else {
        stores.push_back(self->store_);
    }
    self.reset();
    bool all = true;
    for (auto& store : stores) {
        const bool cleared = co_await platform::webview::WebsiteDataStore::clear(store, kind);
        all = all && cleared;
    }
    co_return all;
}

}  // namespace vexa::browser
