#pragma once
// The web views' HTTP cookie store. Setting and deleting a cookie are awaited until the store has
// done them; they report no failure. The in-memory store beside the WebKit one serves tests that
// must steer when a store call completes.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"

typedef struct _WebKitNetworkSession WebKitNetworkSession;

namespace vexa::platform::webview {

struct HTTPCookie {
    enum class SameSite { none, lax, strict };
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    bool httpOnly = false;
    bool secure = false;
    SameSite sameSite = SameSite::none;
    bool operator==(const HTTPCookie&) const = default;
};

// The platform's cookie parser: one "Set-Cookie" value as received from `url`; nothing when it does
// not parse (the URL is then not a valid origin for it).
std::optional<HTTPCookie> parseSetCookie(std::string_view header, std::string_view url);

class CookieStore {
public:
    virtual ~CookieStore() = default;
    virtual Task<void> setCookie(HTTPCookie cookie) = 0;
    virtual Task<void> deleteCookie(HTTPCookie cookie) = 0;
    // The cookies a request to `url` would carry.
    virtual Task<std::vector<HTTPCookie>> cookies(std::string url) = 0;
};

// A store in memory whose calls complete on a later turn of the main loop.
class MemoryCookieStore : public CookieStore {
public:
    Task<void> setCookie(HTTPCookie cookie) override;
    Task<void> deleteCookie(HTTPCookie cookie) override;
    Task<std::vector<HTTPCookie>> cookies(std::string url) override;
    const std::vector<HTTPCookie>& all() const { return *cookies_; }

private:
    std::shared_ptr<std::vector<HTTPCookie>> cookies_ = std::make_shared<std::vector<HTTPCookie>>();
};

// The cookie manager of a WebKit network session (held for the store's life).
std::shared_ptr<CookieStore> makeWebKitCookieStore(WebKitNetworkSession* session);

}  // namespace vexa::platform::webview
