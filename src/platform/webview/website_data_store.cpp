/*
 * Opens browsing sessions, either kept on disk under an identifier or held in memory, and clears
 * their data. A store owns one WebKit network session, and its cookies, proxy and clearing all act
 * on that session. WebKit's callback-style calls are wrapped as awaitables, so that clear() can
 * run them one after another as a coroutine.
 */
#include "platform/webview/website_data_store.h"

#include <webkit/webkit.h>

#include <system_error>

#include "base/private_folder.h"

namespace vexa::platform::webview {
namespace {

// Any kind other than all covers just the three caches, so cookies and site storage survive it.
WebKitWebsiteDataTypes typesOf(WebsiteDataKind kind) {
    if (kind == WebsiteDataKind::all) return WEBKIT_WEBSITE_DATA_ALL;
    return WebKitWebsiteDataTypes(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE |
                                  WEBKIT_WEBSITE_DATA_DOM_CACHE);
}

// The data and cache folders share this layout and differ in their base, so one identifier leads
// to both.
std::filesystem::path browserFolder(const char* base, const Uuid& identifier) {
    return std::filesystem::path(base) / "vexa" / "browser" / identifier.string();
}

// Turns the error code into an exception that names the path. open() calls this before it creates
// a session, so a failure leaves nothing to release.
void makeFolder(const std::filesystem::path& path) {
    std::error_code error;
    if (!createPrivateFolders(path, error)) throw std::system_error(error, path.string());
}

// Holds its own reference to the manager while clear() is suspended. Copying is disabled because a
// copy would release that one reference twice.
struct Held {
    WebKitWebsiteDataManager* manager;
    explicit Held(WebKitWebsiteDataManager* m) : manager(WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(m))) {}
    ~Held() { g_object_unref(manager); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// Carries the result without owning the list, so the receiver must free it. ok is kept apart
// because a null list is also GLib's valid empty list.
struct Records {
    GList* list = nullptr;
    bool ok = false;
};

struct RecordList {
    GList* list;
    ~RecordList() { g_list_free_full(list, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref)); }
};

// The resolver is copied to the heap to travel through the C callback's data pointer. The callback
// puts it in a unique_ptr, which frees it once the waiting coroutine has been resolved.
SuspendWith<Records> fetch(WebKitWebsiteDataManager* manager) {
    return suspendWith<Records>([manager](Resolver<Records> resolver) {
        webkit_website_data_manager_fetch(
            manager, WEBKIT_WEBSITE_DATA_ALL, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Resolver<Records>> r(static_cast<Resolver<Records>*>(data));
                GError* error = nullptr;
                Records records;
                records.list =
                    webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
                records.ok = !error;
                g_clear_error(&error);
                r->resolve(records);
            },
            new Resolver<Records>(resolver));
    });
}

// Shared end of the remove and clear calls. finish must be the function that belongs to the
// started operation, and data a heap-allocated resolver, which is freed here.
void finished(GObject* source, GAsyncResult* result, gpointer data,
              gboolean (*finish)(WebKitWebsiteDataManager*, GAsyncResult*, GError**)) {
    std::unique_ptr<Resolver<bool>> r(static_cast<Resolver<bool>*>(data));
    GError* error = nullptr;
    const bool ok = finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error) && !error;
    g_clear_error(&error);
    r->resolve(ok);
}

// The records are only lent: clear() keeps them in its RecordList until the wait is over.
SuspendWith<bool> removeFrom(WebKitWebsiteDataManager* manager, WebKitWebsiteDataTypes types, GList* records) {
    return suspendWith<bool>([manager, types, records](Resolver<bool> resolver) {
        webkit_website_data_manager_remove(
            manager, types, records, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                finished(source, result, data, webkit_website_data_manager_remove_finish);
            },
            new Resolver<bool>(resolver));
    });
}

SuspendWith<bool> clearAllTime(WebKitWebsiteDataManager* manager, WebKitWebsiteDataTypes types) {
    return suspendWith<bool>([manager, types](Resolver<bool> resolver) {
        // A time span of 0 means data of any age.
        webkit_website_data_manager_clear(
            manager, types, 0, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                finished(source, result, data, webkit_website_data_manager_clear_finish);
            },
            new Resolver<bool>(resolver));
    });
}

}  // namespace

std::filesystem::path WebsiteDataStore::dataFolder(const Uuid& identifier) {
    return browserFolder(g_get_user_data_dir(), identifier);
}
std::filesystem::path WebsiteDataStore::cacheFolder(const Uuid& identifier) {
    return browserFolder(g_get_user_cache_dir(), identifier);
}

// With an identifier the session lives in the two folders, which are created first, and a failure
// there throws std::system_error. Without one nothing is stored on disk.
std::shared_ptr<WebsiteDataStore> WebsiteDataStore::open(std::optional<Uuid> identifier) {
    WebKitNetworkSession* session = nullptr;
    if (identifier) {
        const auto data = dataFolder(*identifier), cache = cacheFolder(*identifier);
        makeFolder(data);
        makeFolder(cache);
        session = webkit_network_session_new(data.c_str(), cache.c_str());
    } else {
        session = webkit_network_session_new_ephemeral();
    }
    return std::shared_ptr<WebsiteDataStore>(new WebsiteDataStore(identifier, session));
}

// Takes over the reference that open() got from creating the session, hence no g_object_ref here.
// The destructor gives it back.
WebsiteDataStore::WebsiteDataStore(std::optional<Uuid> identifier, WebKitNetworkSession* session)
    : identifier_(std::move(identifier)), session_(session) {}

WebsiteDataStore::~WebsiteDataStore() { g_object_unref(session_); }

std::shared_ptr<CookieStore> WebsiteDataStore::cookies() const { return makeWebKitCookieStore(session_); }

const std::vector<std::string>& WebsiteDataStore::loopbackHosts() {
    static const std::vector<std::string> hosts{"localhost", "*.localhost", "127.0.0.0/8",
                                                "0.0.0.0",   "::1",         "::ffff:127.0.0.0/104"};
    return hosts;
}

// Loopback hosts bypass the proxy. The array holds bare pointers into the static host list, which
// outlives the call, and needs the closing null as its end mark.
void WebsiteDataStore::useProxy(const std::string& proxy) {
    std::vector<const char*> ignore;
    for (const auto& host : loopbackHosts()) ignore.push_back(host.c_str());
    ignore.push_back(nullptr);
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), ignore.data());
    webkit_network_session_set_proxy_settings(session_, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
}

// The store is taken by value so that the coroutine frame keeps the session alive across every
// wait.
Task<bool> WebsiteDataStore::clear(std::shared_ptr<WebsiteDataStore> store, WebsiteDataKind kind) {
    Held held(webkit_network_session_get_website_data_manager(store->session_));
    const auto types = typesOf(kind);
    auto fetching = fetch(held.manager);
    Records records = co_await fetching;
    const RecordList owned{records.list};
    bool ok = records.ok;
    // An empty list is null, so there is nothing to remove and the step is skipped.
    if (owned.list) {
        auto removing = removeFrom(held.manager, types, owned.list);
        const bool removed = co_await removing;
        ok = ok && removed;
    }
    // Runs even after a failed fetch or removal, so as much as possible is cleared. The earlier
    // failure still counts: a failed fetch followed by a successful clear returns false.
    auto clearing = clearAllTime(held.manager, types);
    const bool cleared = co_await clearing;
    co_return ok&& cleared;
}

}  // namespace vexa::platform::webview
