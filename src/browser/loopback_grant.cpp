/*
 * Ties one loopback origin to a random cookie and a map of short-lived tickets, and decides from a
 * request head whether the request may be forwarded. The cookie reaches the store through plant,
 * which builds it and leaves the store call to restoreCookie; both check the retired flag again
 * once that call returns. admit takes one of two routes, cookie or ticket, and passes the proof to
 * BrowserForwardedRequest::make, whose URLError becomes a plain refusal.
 */
#include "browser/loopback_grant.h"

#include <vector>

#include "browser/url_error.h"

namespace vexa::browser {
namespace {

// A UUID text of 36 characters loses its 4 hyphens, which leaves 32 digits for the cookie name.
std::string withoutHyphens(std::string text) {
    std::erase(text, '-');
    return text;
}

// Takes both arguments by value, so the coroutine frame owns them and the deletion can finish
// after the grant is gone.
Task<void> deleteCookie(std::shared_ptr<platform::webview::CookieStore> store, platform::webview::HTTPCookie cookie) {
    co_await store->deleteCookie(std::move(cookie));
}

}  // namespace

BrowserLoopbackGrant::BrowserLoopbackGrant(BrowserLoopbackOrigin origin, std::shared_ptr<Clock> clock)
    : origin_(std::move(origin)),
      clock_(std::move(clock)),
      name_(cookiePrefix + withoutHyphens(Uuid::random().string())),
      token_(Uuid::random().string() + Uuid::random().string()) {}

std::shared_ptr<BrowserLoopbackGrant> BrowserLoopbackGrant::create(BrowserLoopbackOrigin origin,
                                                                   std::shared_ptr<Clock> clock) {
    return std::make_shared<BrowserLoopbackGrant>(std::move(origin), std::move(clock));
}

Task<void> BrowserLoopbackGrant::plant(std::weak_ptr<BrowserLoopbackGrant> weak, std::shared_ptr<CookieStore> store) {
    {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        std::string header = self->name_ + "=" + self->token_ + "; Path=/; HttpOnly; SameSite=Lax";
        if (self->origin_.secure) header += "; Secure";
        auto cookie = platform::webview::parseSetCookie(header, self->origin_.originString() + "/");
        if (!cookie || !cookie->httpOnly) throw URLError(URLErrorCode::cannotCreateFile);
        // Stored before the first suspension, so a retire during the store call already finds a
        // cookie to delete.
        self->store_ = std::move(store);
        self->cookie_ = std::move(*cookie);
    }
    co_await restoreCookie(weak);
    auto self = weak.lock();
    if (!self || self->retired_) throw CancellationError();
}

Task<void> BrowserLoopbackGrant::restoreCookie(std::weak_ptr<BrowserLoopbackGrant> weak) {
    auto self = weak.lock();
    if (!self || self->retired_ || !self->store_ || !self->cookie_) co_return;
    auto store = self->store_;
    auto cookie = *self->cookie_;
    // Lets the grant be destroyed while the store works; only the local copies are used until the
    // next lock.
    self.reset();
    co_await store->setCookie(cookie);
    self = weak.lock();
    // The deletion that retire started may have run before this set took effect, so it is repeated
    // here.
    if (!self || self->retired_) co_await store->deleteCookie(cookie);
}

void BrowserLoopbackGrant::retire() {
    retired_ = true;
    if (store_ && cookie_) spawn(deleteCookie(store_, *cookie_));
}

void BrowserLoopbackGrant::pruneTickets() {
    const auto now = clock_->continuousNow();
    std::erase_if(tickets_, [now](const auto& entry) { return !entry.second.isLive(now); });
}

void BrowserLoopbackGrant::dropTickets(const Uuid& holder) {
    std::erase_if(tickets_, [&](const auto& entry) { return entry.second.holder == holder; });
}

void BrowserLoopbackGrant::addTicket(BrowserPortTicket ticket) {
    // Pruning comes first so that expired tickets do not count towards the limit.
    pruneTickets();
    if (retired_ || tickets_.size() >= maximumTickets) return;
    tickets_.emplace(ticket.id, std::move(ticket));
}

std::optional<BrowserForwardedRequest> BrowserLoopbackGrant::admit(const Bytes& head,
                                                                   std::shared_ptr<BrowserHTTPReader> reader) {
    if (retired_) return std::nullopt;
    auto marker = BrowserPortTicket::parseMarker(head);
    try {
        if (!marker) return BrowserForwardedRequest::make(head, std::move(reader), origin_, name_, token_, nullptr);
        // A head with a marker stands or falls by its ticket: a miss here is refused without
        // trying the cookie.
        auto it = tickets_.find(marker->id);
        if (it == tickets_.end() || !it->second.isLive(clock_->continuousNow()) || it->second.path != marker->target)
            return std::nullopt;
        auto request = BrowserForwardedRequest::make(head, std::move(reader), origin_, name_, token_, &it->second);
        if (request.isPreflight) {
            if (it->second.usedPreflight) return std::nullopt;
            it->second.usedPreflight = true;
            return request;
        }
        // make reads the ticket through its pointer, so the erase has to follow it; if make
        // throws, the ticket stays usable.
        tickets_.erase(it);
        return request;
    } catch (const URLError&) {
        return std::nullopt;
    }
}

}  // namespace vexa::browser
