#pragma once
// One WebKit network session: the website data (cookies, caches, storage) of the pages that use it,
// kept on disk under an identifier or only in memory, and the proxy its pages reach the network by.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/task.h"
#include "platform/webview/cookie_store.h"

typedef struct _WebKitNetworkSession WebKitNetworkSession;

namespace vexa::platform::webview {

enum class WebsiteDataKind { cache, all };

class WebsiteDataStore {
public:
    // $XDG_DATA_HOME/vexa/browser/<id> and $XDG_CACHE_HOME/vexa/browser/<id>, each 0700; none keeps
    // everything in memory. Throws std::system_error when a folder cannot be made.
    static std::shared_ptr<WebsiteDataStore> open(std::optional<Uuid> identifier);
    static std::filesystem::path dataFolder(const Uuid& identifier);
    static std::filesystem::path cacheFolder(const Uuid& identifier);

    ~WebsiteDataStore();
    WebsiteDataStore(const WebsiteDataStore&) = delete;
    WebsiteDataStore& operator=(const WebsiteDataStore&) = delete;

    const std::optional<Uuid>& identifier() const { return identifier_; }
    WebKitNetworkSession* session() const { return session_; }
    std::shared_ptr<CookieStore> cookies() const;

    // Every host goes through the SOCKS proxy at `proxy` except this machine's, whose pages use the
    // loopback listeners directly. The proxy's text carries its credential: never log it.
    void useProxy(const std::string& proxy);
    // The hosts that never take the proxy: each way of naming this machine.
    static const std::vector<std::string>& loopbackHosts();

    // Removes that kind of data (caches only, or everything): first from each record the store
    // holds, then whatever remains of it from any time. False when any removal failed.
    static Task<bool> clear(std::shared_ptr<WebsiteDataStore> store, WebsiteDataKind kind);

private:
    WebsiteDataStore(std::optional<Uuid> identifier, WebKitNetworkSession* session);

    std::optional<Uuid> identifier_;
    WebKitNetworkSession* session_;
};

}  // namespace vexa::platform::webview
