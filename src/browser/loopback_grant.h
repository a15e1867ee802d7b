#pragma once
// The proof, for one loopback origin, that a request comes from the remote browser's own web views:
// a random HttpOnly cookie planted into their cookie store, or a one-time port ticket that a page of
// an allowed origin obtained for a request here. Anything else on this machine that connects to the
// loopback listener is refused.
//
// Cookies are not scoped by port, so a request may carry the cookies of several grants of one host:
// each grant has its own cookie name and admits only its own name and token, and every gateway
// cookie is removed before a request leaves (BrowserForwardedRequest).
//
//   fresh --plant--> planted --retire--> retired (final: admits nothing, takes no tickets)
//
// Main thread only; `plant` and `restoreCookie` look at `retired` again after every store call, so a
// retire during a store call always ends with the cookie deleted.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "browser/forwarded_request.h"
#include "browser/loopback_origin.h"
#include "browser/port_ticket.h"
#include "platform/webview/cookie_store.h"

namespace vexa::browser {

class BrowserLoopbackGrant : public std::enable_shared_from_this<BrowserLoopbackGrant> {
public:
    using CookieStore = platform::webview::CookieStore;
    using HTTPCookie = platform::webview::HTTPCookie;

    static constexpr std::size_t maximumTickets = 1024;
    static constexpr const char* cookiePrefix = "__VEXALoopback_";

    static std::shared_ptr<BrowserLoopbackGrant> create(BrowserLoopbackOrigin origin, std::shared_ptr<Clock> clock);
    BrowserLoopbackGrant(BrowserLoopbackOrigin origin, std::shared_ptr<Clock> clock);

    const BrowserLoopbackOrigin& origin() const { return origin_; }
    const std::string& name() const { return name_; }    // "__VEXALoopback_" and 32 hexadecimal digits
    const std::string& token() const { return token_; }  // two UUID texts, 72 characters
    bool retired() const { return retired_; }
    const std::optional<HTTPCookie>& cookie() const { return cookie_; }
    const std::unordered_map<Uuid, BrowserPortTicket>& tickets() const { return tickets_; }

    // Makes the cookie (HttpOnly, SameSite=Lax, Path=/, Secure for https, no Domain, no expiry) and
    // sets it in `store`. URLError cannotCreateFile when the parser gives no HttpOnly cookie;
    // CancellationError when the grant was retired meanwhile (the cookie is then deleted again).
    static Task<void> plant(std::weak_ptr<BrowserLoopbackGrant> weak, std::shared_ptr<CookieStore> store);
    // Sets the planted cookie again (after the website data was cleared), unless retired.
    static Task<void> restoreCookie(std::weak_ptr<BrowserLoopbackGrant> weak);
    // Final; deletes the cookie in a task of its own that nobody waits for.
    void retire();

    // Drops the ticket when the grant is retired, holds 1024 tickets, or has one with its id.
    void addTicket(BrowserPortTicket ticket);
    void pruneTickets();
    void dropTickets(const Uuid& holder);

    // The rewritten request when this grant admits the head (by its cookie, or by the ticket the head
    // names, which admits one preflight and one actual request); nothing otherwise, never an error.
    std::optional<BrowserForwardedRequest> admit(const Bytes& head, std::shared_ptr<BrowserHTTPReader> reader);

private:
    BrowserLoopbackOrigin origin_;
    std::shared_ptr<Clock> clock_;
    std::string name_;
    std::string token_;
    std::shared_ptr<CookieStore> store_;
    std::optional<HTTPCookie> cookie_;
    bool retired_ = false;
    std::unordered_map<Uuid, BrowserPortTicket> tickets_;
};

}  // namespace vexa::browser
