#pragma once
// The viewer's gateway of one registration and connection: what the remote-browser windows of that
// peer reach the host's loopback web servers through. It runs an authenticated SOCKS5 proxy on
// 127.0.0.1 whose credential exists only in memory and in its website data store's proxy settings,
// and turns each proxied connection into a plain stream of the tunnel.
//
// For each loopback origin a tab shows or may reach it keeps a forward (a grant whose cookie sits in
// the web views' cookie store, held by the tabs' holder ids), and for each port in use a binding: a
// listener on this machine's loopback interface on that same port, plain or TLS, where the web views'
// requests arrive. A request is carried to the host only when a grant of its binding admits it; all
// others get a fixed 403 answer, so another program on this machine cannot use the listeners.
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
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/error.h"
#include "browser/authorities.h"
#include "browser/loopback_grant.h"
#include "browser/loopback_listener.h"
#include "browser/loopback_origin.h"
#include "browser/loopback_tls.h"
#include "browser/port_ticket.h"
#include "browser/tunnel_session.h"
#include "browser/url_error.h"
#include "browser/website_data.h"

namespace vexa::browser {

// A port the gateway cannot listen on: taken on this machine ("browser.port.in.use") or, for a user
// without the right, below 1024 ("browser.port.privileged"); the text names the port.
class BrowserPortError : public KeyedError {
public:
    BrowserPortError(std::string key, std::uint16_t port) : KeyedError(std::move(key), std::to_string(port)), port_(port) {}
    std::uint16_t port() const { return port_; }
    URLErrorCode code() const { return URLErrorCode::cannotConnectToHost; }
    std::string localizedDescription() const override;

private:
    std::uint16_t port_;
};

// A listener's bind failure on `port` as the error a tab shows; any other error unchanged.
std::exception_ptr portFailure(std::exception_ptr error, std::uint16_t port);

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
    // Those whose connection a program of that user opened (none: the owner was not found).
    std::size_t activeClients(const std::optional<uid_t>& owner) const;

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

    // Lets `holder` reach `origin` (none: releases it). One forward per origin and one listener per
    // port, shared by every holder and started once. CancellationError once stopped or when the holder
    // moved meanwhile; unsupportedURL for a secure origin the host cannot serve; SystemError EADDRINUSE
    // for a port bound with the other security; the listener's, TLS identity's or cookie's error.
    static Task<void> forward(std::weak_ptr<BrowserLocalGateway> weak, std::optional<BrowserLoopbackOrigin> origin,
                              Uuid holder);
    void removeTab(const Uuid& holder);
    std::optional<BrowserLoopbackOrigin> origin(const Uuid& holder) const;
    bool hasForward(const BrowserLoopbackOrigin& origin) const { return forwards_.contains(origin); }
    std::shared_ptr<BrowserLoopbackGrant> grant(const BrowserLoopbackOrigin& origin) const;
    bool hasBinding(std::uint16_t port) const { return bindings_.contains(port); }
    // The certificate (DER) of the gateway's own listener for a secure origin it serves.
    std::optional<Bytes> certificate(const BrowserLoopbackOrigin& origin) const;
    // Hands the ticket to the grant of `origin` when the ticket's holder holds that origin.
    void issueTicket(BrowserPortTicket ticket, const BrowserLoopbackOrigin& origin);
    // The peer's trusted authorities, while the tunnel serves this gateway's registration.
    const std::shared_ptr<BrowserAuthorities>& authorities() const { return authorities_; }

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

    // Per connecting user, across the proxy and every binding: each local user can reach the listeners,
    // and one user's idle connections must not leave this user's web views without a slot.
    static constexpr std::size_t maximumClients = 64;
    static constexpr Duration clientDeadline = std::chrono::seconds(10);
    static constexpr Duration ticketWait = std::chrono::seconds(1);
    static constexpr Duration ticketPoll = std::chrono::milliseconds(10);
    // How long a refused client may go on sending before its connection closes.
    static constexpr Duration drainLimit = std::chrono::seconds(2);

    // The gateway's own answers: plain text, the status again as the body, then the connection closes.
    static Bytes answer(const std::string& status);

private:
    struct Startup;
    struct Forward {
        std::shared_ptr<BrowserLoopbackGrant> grant;
        std::set<Uuid> tabs;
        std::shared_ptr<Startup> startup;
    };
    struct Binding {
        std::shared_ptr<BrowserLoopbackListener> listener;
        std::shared_ptr<BrowserLoopbackTLS> tls;
        std::unordered_map<BrowserLoopbackOrigin, std::shared_ptr<BrowserLoopbackGrant>> grants;
        std::shared_ptr<Startup> startup;
    };
    struct Client {
        std::shared_ptr<BrowserSocket> socket;
        std::shared_ptr<Binding> binding;
        std::shared_ptr<BrowserLoopbackGrant> grant;
        std::shared_ptr<BrowserTunnelStream> stream;
        std::optional<uid_t> owner;
        ScopedTask task;
    };

    BrowserLocalGateway(std::shared_ptr<BrowserTunnelSession> tunnel, std::optional<Uuid> registration,
                        StoreFactory stores, std::shared_ptr<Clock> clock);
    static Task<void> runProxyStart(std::weak_ptr<BrowserLocalGateway> weak,
                                    std::shared_ptr<BrowserLoopbackListener> listener,
                                    std::shared_ptr<Startup> startup);
    static Task<void> awaitStartup(std::shared_ptr<Startup> startup);
    void cleanUpProxy(const std::shared_ptr<BrowserLoopbackListener>& listener);
    static Task<void> runForwardStartup(std::weak_ptr<BrowserLocalGateway> weak, std::shared_ptr<Forward> forward,
                                        std::shared_ptr<Startup> startup);
    static Task<void> prepareBinding(std::weak_ptr<BrowserLocalGateway> weak,
                                     std::shared_ptr<BrowserLoopbackGrant> grant);
    static Task<void> runBindingStart(std::weak_ptr<BrowserLocalGateway> weak, std::weak_ptr<Binding> binding,
                                      std::shared_ptr<BrowserLoopbackListener> listener,
                                      std::shared_ptr<Startup> startup);
    void stopForward(const std::shared_ptr<Forward>& forward);
    void closeClients(const std::function<bool(const Client&)>& which);
    void observeAuthorities();
    void trustDidChange(const BrowserTabStore& peer, const std::vector<std::string>& enabled);
    void accept(std::shared_ptr<BrowserSocket> socket, std::optional<uid_t> owner, std::shared_ptr<Binding> binding);
    static Task<void> serveProxyClient(std::weak_ptr<BrowserLocalGateway> weak, Uuid id,
                                       std::shared_ptr<BrowserSocket> socket);
    static Task<void> serveHTTPClient(std::weak_ptr<BrowserLocalGateway> weak, Uuid id,
                                      std::shared_ptr<BrowserSocket> socket, std::weak_ptr<Binding> binding);
    static bool hasTicket(const Binding& binding, const Uuid& ticket);
    // The first grant of the binding that admits the head, with the request as rewritten for it.
    static std::optional<std::pair<std::shared_ptr<BrowserLoopbackGrant>, BrowserForwardedRequest>> admitRequest(
        const Binding& binding, const Bytes& head, const std::shared_ptr<BrowserHTTPReader>& reader);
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
    std::map<std::uint16_t, std::shared_ptr<Binding>> bindings_;
    std::unordered_map<BrowserLoopbackOrigin, std::shared_ptr<Forward>> forwards_;
    std::map<Uuid, BrowserLoopbackOrigin> origins_;
    bool stopped_ = false;
    Signal<> trustChanged_;
    std::shared_ptr<BrowserAuthorities> authorities_;
    Subscription authorityObserver_;
};

}  // namespace vexa::browser
