/*
 * Gives one awaited interface to two cookie stores: WebKit's cookie manager and a plain vector in
 * memory. For WebKit, each call turns the cookie into a libsoup one, starts the asynchronous
 * request and resumes the awaiting frame from the callback. The memory store waits one turn of the
 * main loop first and then works on its vector. Calls of both kinds keep what they need in their
 * own frame, so they don't rely on the store object outliving them. A separate function parses a
 * received header with libsoup into the same cookie type.
 */
#include "platform/webview/cookie_store.h"

#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <algorithm>

namespace vexa::platform::webview {
namespace {

struct SoupCookieDeleter {
    void operator()(SoupCookie* c) const { soup_cookie_free(c); }
};
using SoupCookiePtr = std::unique_ptr<SoupCookie, SoupCookieDeleter>;

// Copies every string, so the result stays valid after the caller frees `c`, which it still owns.
// A missing domain or path becomes an empty string.
HTTPCookie fromSoup(SoupCookie* c) {
    HTTPCookie cookie;
    cookie.name = soup_cookie_get_name(c);
    cookie.value = soup_cookie_get_value(c);
    cookie.domain = soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "";
    cookie.path = soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "";
    cookie.httpOnly = soup_cookie_get_http_only(c);
    cookie.secure = soup_cookie_get_secure(c);
    switch (soup_cookie_get_same_site_policy(c)) {
        case SOUP_SAME_SITE_POLICY_LAX:
            cookie.sameSite = HTTPCookie::SameSite::lax;
            break;
        case SOUP_SAME_SITE_POLICY_STRICT:
            cookie.sameSite = HTTPCookie::SameSite::strict;
            break;
        default:
            cookie.sameSite = HTTPCookie::SameSite::none;
            break;
    }
    return cookie;
}

SoupCookiePtr toSoup(const HTTPCookie& cookie) {
    SoupCookiePtr c(
        soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(), cookie.path.c_str(), -1));
    soup_cookie_set_http_only(c.get(), cookie.httpOnly);
    soup_cookie_set_secure(c.get(), cookie.secure);
    switch (cookie.sameSite) {
        case HTTPCookie::SameSite::lax:
            soup_cookie_set_same_site_policy(c.get(), SOUP_SAME_SITE_POLICY_LAX);
            break;
        case HTTPCookie::SameSite::strict:
            soup_cookie_set_same_site_policy(c.get(), SOUP_SAME_SITE_POLICY_STRICT);
            break;
        case HTTPCookie::SameSite::none:
            soup_cookie_set_same_site_policy(c.get(), SOUP_SAME_SITE_POLICY_NONE);
            break;
    }
    return c;
}

bool domainMatches(const std::string& domain, const std::string& host) {
    return domain == host || (domain.starts_with(".") && host.ends_with(domain));
}

class WebKitCookieStore : public CookieStore {
public:
    // Takes a reference of its own on the session, given back in the destructor; the cookie
    // manager is borrowed from that session.
    explicit WebKitCookieStore(WebKitNetworkSession* session)
        : session_(WEBKIT_NETWORK_SESSION(g_object_ref(session))) {}
    ~WebKitCookieStore() override { g_object_unref(session_); }

    Task<void> setCookie(HTTPCookie cookie) override { return change(manager(), std::move(cookie), true); }
    Task<void> deleteCookie(HTTPCookie cookie) override { return change(manager(), std::move(cookie), false); }
    Task<std::vector<HTTPCookie>> cookies(std::string url) override { return list(manager(), std::move(url)); }

private:
    WebKitCookieManager* manager() const { return webkit_network_session_get_cookie_manager(session_); }

    // The manager is held by the awaiting frame, so a store dropped meanwhile leaves nothing dangling.
    static Task<void> change(WebKitCookieManager* raw, HTTPCookie cookie, bool add) {
        // Taken before the first suspension and given back on both ways out of the await.
        auto* manager = WEBKIT_COOKIE_MANAGER(g_object_ref(raw));
        // Must stay in the frame until the await is over: the request below only gets the bare
        // pointer.
        auto soup = toSoup(cookie);
        auto* soupCookie = soup.get();
        auto wait = suspendWith<void>([manager, soupCookie, add](Resolver<void> resolver) {
            // WebKit's callback carries a single pointer, so a copy of the resolver goes to the
            // heap. Just one of the two branches takes it, and that branch's callback frees it.
            auto* held = new Resolver<void>(resolver);
            // A failed store call reports nothing: the cookie simply is or is not there.
            if (add) {
                webkit_cookie_manager_add_cookie(
                    manager, soupCookie, nullptr,
                    +[](GObject* source, GAsyncResult* result, gpointer data) {
                        std::unique_ptr<Resolver<void>> r(static_cast<Resolver<void>*>(data));
                        webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
                        r->resolve();
                    },
                    held);
            } else {
                webkit_cookie_manager_delete_cookie(
                    manager, soupCookie, nullptr,
                    +[](GObject* source, GAsyncResult* result, gpointer data) {
                        std::unique_ptr<Resolver<void>> r(static_cast<Resolver<void>*>(data));
                        webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
                        r->resolve();
                    },
                    held);
            }
        });
        try {
            co_await wait;
        } catch (...) {
            // An exception from the await would otherwise skip the release below and leak the
            // manager.
            g_object_unref(manager);
            throw;
        }
        g_object_unref(manager);
    }

    static Task<std::vector<HTTPCookie>> list(WebKitCookieManager* raw, std::string url) {
        auto* manager = WEBKIT_COOKIE_MANAGER(g_object_ref(raw));
        auto wait = suspendWith<std::vector<HTTPCookie>>([manager, url](Resolver<std::vector<HTTPCookie>> resolver) {
            auto* held = new Resolver<std::vector<HTTPCookie>>(resolver);
            webkit_cookie_manager_get_cookies(
                manager, url.c_str(), nullptr,
                +[](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Resolver<std::vector<HTTPCookie>>> r(
                        static_cast<Resolver<std::vector<HTTPCookie>>*>(data));
                    // An empty GList is a null pointer, so no cookies and a failed call both end
                    // as an empty vector.
                    GList* list =
                        webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
                    std::vector<HTTPCookie> out;
                    for (GList* l = list; l; l = l->next) out.push_back(fromSoup(static_cast<SoupCookie*>(l->data)));
                    // Frees the list nodes and the cookies in them; `fromSoup` has copied what is
                    // kept.
                    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                    r->resolve(std::move(out));
                },
                held);
        });
        std::vector<HTTPCookie> result;
        try {
            result = co_await wait;
        } catch (...) {
            g_object_unref(manager);
            throw;
        }
        g_object_unref(manager);
        co_return std::move(result);
    }

    WebKitNetworkSession* session_;
};

// Every call of the memory store passes through here before it reads or changes the cookies, so a
// caller never sees the effect of a call at once.
Task<void> turn() {
    auto wait = yieldToMainLoop();
    co_await wait;
}

}  // namespace

std::optional<HTTPCookie> parseSetCookie(std::string_view header, std::string_view url) {
    // A view need not end in NUL, which the C parsers rely on, so both arguments are copied first.
    const std::string text(url);
    GUri* origin = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!origin) return std::nullopt;
    const std::string value(header);
    // The origin fills in what the header leaves out: "id=1" received from the host example.com
    // gets that host as its domain. A header whose domain does not fit the origin gives no cookie.
    SoupCookiePtr cookie(soup_cookie_parse(value.c_str(), origin));
    // Released before the check below, so that neither return has to do it.
    g_uri_unref(origin);
    if (!cookie) return std::nullopt;
    return fromSoup(cookie.get());
}

Task<void> MemoryCookieStore::setCookie(HTTPCookie cookie) {
    // Shares the vector with the frame. After the await only this copy is used, never `cookies_`,
    // so the store may be destroyed while the call waits.
    auto all = cookies_;
    co_await turn();
    // Name, domain and path together identify a cookie. Setting "id" twice for the same domain and
    // path leaves one entry with the second value, moved to the end; the same name under another
    // path stands beside it.
    std::erase_if(*all, [&](const HTTPCookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    all->push_back(std::move(cookie));
}

Task<void> MemoryCookieStore::deleteCookie(HTTPCookie cookie) {
    auto all = cookies_;
    co_await turn();
    // The value and the flags don't count here, so a cookie can be deleted without knowing its
    // present value. Deleting one that is not there changes nothing.
    std::erase_if(*all, [&](const HTTPCookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
}

Task<std::vector<HTTPCookie>> MemoryCookieStore::cookies(std::string url) {
    auto all = cookies_;
    co_await turn();
    // An address that does not parse or has no host gives an empty host, which only a cookie with
    // an empty domain matches.
    const std::string host = [&] {
        GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
        std::string h = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
        if (uri) g_uri_unref(uri);
        return h;
    }();
    std::vector<HTTPCookie> out;
    for (const auto& c : *all)
        if (domainMatches(c.domain, host)) out.push_back(c);
    co_return std::move(out);
}

std::shared_ptr<CookieStore> makeWebKitCookieStore(WebKitNetworkSession* session) {
    return std::make_shared<WebKitCookieStore>(session);
}

}  // namespace vexa::platform::webview
