#pragma once
// The viewer's gateway of one registration and connection: what the remote-browser windows of that
// peer reach the host's loopback web servers through. It runs an authenticated SOCKS5 proxy on
// 127.0.0.1 whose credential exists only in memory and in its website data store's proxy settings,
// and turns each proxied connection into a plain stream of the tunnel.
//
// One gateway is shared by every window of one viewer registration on one tunnel (a process-wide weak
// table); a window of that registration on another tunnel replaces it. Main thread only; tasks hold
// the gateway weakly and re-check it after every suspension.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "browser/loopback_listener.h"
#include "browser/tunnel_session.h"
#include "browser/website_data.h"

namespace vexa::browser {

class BrowserLocalGateway : public std::enable_shared_from_this<BrowserLocalGateway> {
public:
    using StoreFactory = std::function<std::shared_ptr<platform::webview::WebsiteDataStore>(std::optional<Uuid>)>;
    using Failure = std::function<void(std::exception_ptr)>;

    // The live gateway of the tunnel's viewer registration when it serves this very tunnel; else a new
    // one, shared when the tunnel is the confirmed viewer of a registration (a gateway of that
    // registration on another tunnel is stopped with networkConnectionLost), private otherwise.
    static std::shared_ptr<BrowserLocalGateway> forTunnel(std::shared_ptr<BrowserTunnelSession> tunnel,
                                                          StoreFactory stores = BrowserWebsiteData::dataStore,
                                                          std::shared_ptr<Clock> clock = Clock::system());
    // The peer was removed: its shared gateway stops with userCancelledAuthentication.
    static void cancelAuthentications(const Uuid& registration);
    static std::shared_ptr<BrowserLocalGateway> shared(const Uuid& registration);

    ~BrowserLocalGateway();
    BrowserLocalGateway(const BrowserLocalGateway&) = delete;
    BrowserLocalGateway& operator=(const BrowserLocalGateway&) = delete;

    const std::optional<Uuid>& registration() const { return registration_; }
    const std::shared_ptr<BrowserTunnelSession>& tunnel() const { return tunnel_; }
    const std::shared_ptr<platform::webview::WebsiteDataStore>& store() const { return store_; }
    bool stopped() const { return stopped_; }
    // Once each time a change of the peer's trusted authorities moved the gateway to another store.
    Signal<>& trustChanged() { return trustChanged_; }
    std::size_t activeClients() const { return active_.size(); }

    // The proxy's credential: each a random UUID's text. A reset draws a new user name.
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // While the proxy listens: its port.
    std::optional<std::uint16_t> proxyPort() const;
    // "socks5://USER:PASS@127.0.0.1:PORT" while the proxy listens. Carries the credential: never log it.
    std::optional<std::string> proxyURI() const;

    // The windows that use the gateway, by browser id; each learns of a stop with an error.
    void addBrowser(const Uuid& browser, Failure onFailure);
    // The last window gone stops the gateway without calling anyone.
    void removeBrowser(const Uuid& browser);

    // Listens once and installs the proxy on the store; later calls share that start and its outcome.
    // CancellationError once stopped; the listener's error; cannotConnectToHost without a port.
    static Task<void> startProxy(std::weak_ptr<BrowserLocalGateway> weak);
    // Clears that kind from every store of the peer, one after another. False when any removal failed.
    static Task<bool> clearWebsiteData(std::weak_ptr<BrowserLocalGateway> weak,
                                       platform::webview::WebsiteDataKind kind);

    // Ends the proxy and every client, draws a new user name; the gateway works on afterwards.
    void reset();
    // Once: leaves the shared table, resets, and with an error hands it to every window.
    void stop(std::exception_ptr error = nullptr);

    static constexpr std::size_t maximumClients = 64;

private:
    struct Startup;
    struct Client {
        std::shared_ptr<BrowserSocket> socket;
        std::shared_ptr<BrowserTunnelStream> stream;
        ScopedTask task;
    };

    BrowserLocalGateway(std::shared_ptr<BrowserTunnelSession> tunnel, std::optional<Uuid> registration,
                        StoreFactory stores, std::shared_ptr<Clock> clock);
    static Task<void> runProxyStart(std::weak_ptr<BrowserLocalGateway> weak,
                                    std::shared_ptr<BrowserLoopbackListener> listener,
                                    std::shared_ptr<Startup> startup);
    static Task<void> awaitStartup(std::shared_ptr<Startup> startup);
    void cleanUpProxy(const std::shared_ptr<BrowserLoopbackListener>& listener);
    void accept(std::shared_ptr<BrowserSocket> socket);
    static Task<void> serveProxyClient(std::weak_ptr<BrowserLocalGateway> weak, Uuid id,
                                       std::shared_ptr<BrowserSocket> socket);
    void finishClient(const Uuid& id);
    static void close(Client& client);

    std::shared_ptr<platform::webview::WebsiteDataStore> store_;
    std::optional<Uuid> registration_;
    std::shared_ptr<BrowserTunnelSession> tunnel_;
    StoreFactory stores_;
    std::shared_ptr<Clock> clock_;
    std::string username_;
    std::string password_;
    std::shared_ptr<BrowserLoopbackListener> proxyListener_;
    std::shared_ptr<Startup> proxyStartup_;
    std::map<Uuid, Failure> browsers_;
    std::map<Uuid, Client> active_;
    bool stopped_ = false;
    Signal<> trustChanged_;
};

}  // namespace vexa::browser
