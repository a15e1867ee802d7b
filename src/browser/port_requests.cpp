/*
 * Lets a page's requests to allowed ports be recognized: an injected script tags each one with an
 * id and posts a matching ticket, which is checked here and passed to a callback. attach stores
 * the view and the callback and starts listening, and has to come before update, which throws a
 * cancellation when there is no view. update builds the script for one origin and port list,
 * installs it for later pages and runs it in the current one. Messages arrive in received, where
 * checkedTicket either produces a complete ticket or drops the message.
 */
#include "browser/port_requests.h"

#include <glib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vexa::browser {
namespace {

// Relies on the constants origin, name, ports and defaultPort that pageScript writes in front. On
// a page that already has the control function, a further run only hands it the new ports, so
// fetch is wrapped once, and an empty list stops the marking. With port 8080 allowed,
// "/api?a=1#top" there is sent as "/api?a=1&__vexa_port_request=" plus the id. Tickets are posted
// before the request starts; XMLHttpRequest waits for send, since open alone sends nothing. The
// plain address is shown only while the response's address equals the marked one, so redirected
// responses keep theirs.
constexpr const char* scriptBody = R"JS(
  if (location.origin !== origin) return;
  if (typeof window[name] === "function") { window[name](ports); return; }
  let allowed = new Set(ports);
  Object.defineProperty(window, name, {
    value: (list) => { allowed = new Set(list); },
    writable: false, enumerable: false, configurable: false,
  });
  const handler = window.webkit.messageHandlers[name];
  const post = (ticket) => handler.postMessage(ticket);
  const marker = "__vexa_port_request=";
  const newID = () => {
    if (crypto.randomUUID) return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40; b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
    return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" + h.slice(20);
  };
  const route = (address, method) => {
    let url;
    try { url = new URL(String(address), document.baseURI); } catch (e) { return null; }
    if (url.protocol !== location.protocol || url.hostname !== location.hostname) return null;
    if (url.username !== "" || url.password !== "") return null;
    const port = url.port ? Number(url.port) : defaultPort;
    if (!allowed.has(port)) return null;
    const id = newID();
    url.hash = "";
    const plain = url.href;
    const marked = plain + (plain.includes("?") ? "&" : "?") + marker + id;
    return { plain, marked, ticket: { id, url: plain, method } };
  };
  const normalized = (method) => {
    const text = String(method);
    const upper = text.toUpperCase();
    return ["DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"].includes(upper) ? upper : text;
  };
  const mask = (response, routing) => {
    if (response.redirected || response.url !== routing.marked) return response;
    const realClone = response.clone;
    Object.defineProperty(response, "url", { get: () => routing.plain, configurable: true });
    Object.defineProperty(response, "clone", {
      value: function () { return mask(realClone.call(this), routing); }, configurable: true,
    });
    return response;
  };
  const realFetch = window.fetch;
  window.fetch = function (input, init) {
    const isRequest = typeof Request === "function" && input instanceof Request;
    const method = init && init.method !== undefined ? init.method : isRequest ? input.method : "GET";
    const address = isRequest ? input.url : input;
    const routing = route(address, normalized(method));
    if (!routing) return realFetch.apply(this, arguments);
    if (isRequest) {
      const self = this;
      return (async () => {
        const request = new Request(input, init);
        const options = {
          method: request.method, headers: request.headers, credentials: request.credentials, mode: request.mode,
          cache: request.cache, redirect: request.redirect, referrer: request.referrer,
          referrerPolicy: request.referrerPolicy, integrity: request.integrity, keepalive: request.keepalive,
          signal: request.signal,
        };
        if (request.method !== "GET" && request.method !== "HEAD") options.body = await request.blob();
        if (request.signal && request.signal.aborted) throw new DOMException("The operation was aborted.", "AbortError");
        routing.ticket.method = request.method;
        post(routing.ticket);
        return mask(await realFetch.call(self, routing.marked, options), routing);
      })();
    }
    post(routing.ticket);
    return realFetch.call(this, routing.marked, init).then((response) => mask(response, routing));
  };
  const prototype = XMLHttpRequest.prototype;
  const realOpen = prototype.open;
  const realSend = prototype.send;
  const responseURL = Object.getOwnPropertyDescriptor(prototype, "responseURL");
  const routings = new WeakMap();
  const pending = new WeakMap();
  prototype.open = function (method, address, ...rest) {
    routings.delete(this);
    pending.delete(this);
    const routing = route(address, normalized(method));
    if (!routing) return realOpen.apply(this, arguments);
    const result = realOpen.call(this, method, routing.marked, ...rest);
    routings.set(this, routing);
    pending.set(this, routing.ticket);
    if (responseURL && !Object.prototype.hasOwnProperty.call(this, "responseURL")) {
      Object.defineProperty(this, "responseURL", {
        get() {
          const real = responseURL.get.call(this);
          const kept = routings.get(this);
          return kept && real === kept.marked ? kept.plain : real;
        },
        configurable: true,
      });
    }
    return result;
  };
  prototype.send = function () {
    const ticket = pending.get(this);
    if (ticket) {
      pending.delete(this);
      post(ticket);
    }
    return realSend.apply(this, arguments);
  };
)JS";

// Taking each byte as unsigned char matters because toupper is undefined for negative values other
// than EOF.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

std::shared_ptr<BrowserPortRequests> BrowserPortRequests::create() {
    return std::shared_ptr<BrowserPortRequests>(new BrowserPortRequests());
}

// Without its four hyphens the 36-character id leaves 32 digits, and the name is a plain
// identifier. It is set once, because the handler registered in attach and every script built
// later must agree on it.
BrowserPortRequests::BrowserPortRequests() {
    std::string hex;
    for (char c : Uuid::random().string())
        if (c != '-') hex += c;
    name_ = "vexaPort" + hex;
}

// Keeps a plain pointer to the view, so detach must run before the view goes away. The handler
// holds only a weak reference, so a view that outlives this object doesn't keep it alive.
void BrowserPortRequests::attach(platform::webview::BrowsingView& view, Register callback) {
    view_ = &view;
    register_ = std::move(callback);
    std::weak_ptr<BrowserPortRequests> weak = weak_from_this();
    view.addMessageHandler(name_, "", [weak](const std::string& json) {
        if (auto self = weak.lock()) self->received(json);
    });
}

// Messages that still arrive are ignored by received, and update throws from now on. removeScript
// needs view_ to take the script out of the view, so it only has that effect before this call.
void BrowserPortRequests::detach() {
    view_ = nullptr;
    register_ = nullptr;
    userScript_.reset();
}

std::string BrowserPortRequests::pageScript(const BrowserLoopbackOrigin& origin,
                                            const std::vector<std::uint16_t>& ports, const std::string& name) {
    std::string list;
    for (auto port : ports) list += (list.empty() ? "" : ",") + std::to_string(port);
    // Dumping both as JSON adds the quotes and escapes that make them string literals in the
    // script. Ports 8080 and 9000 become [8080,9000], and no ports become an empty array.
    const nlohmann::json originText = origin.originString(), nameText = name;
    return "(() => {\n  const origin = " + originText.dump() + ";\n  const name = " + nameText.dump() +
           ";\n  const ports = [" + list + "];\n  const defaultPort = " + std::to_string(origin.defaultPort()) +
           ";\n" + scriptBody + "})();";
}

// Does nothing when no script is installed, so it can be called repeatedly.
void BrowserPortRequests::removeScript() {
    if (!userScript_) return;
    if (view_) view_->removeScript(userScript_);
    userScript_.reset();
}

// Takes a weak reference so that a running update doesn't keep the object alive. The inner block
// copies what the evaluation needs and releases the strong reference before the coroutine
// suspends.
Task<void> BrowserPortRequests::update(std::weak_ptr<BrowserPortRequests> weak, BrowserLoopbackOrigin origin,
                                       std::vector<std::uint16_t> ports) {
    std::string script;
    platform::webview::BrowsingView* view = nullptr;
    {
        auto self = weak.lock();
        if (!self || !self->view_) throw CancellationError();
        // The old script goes first, so later pages never get two scripts with different port
        // lists.
        self->removeScript();
        script = pageScript(origin, ports, self->name_);
        // With no ports nothing is installed for later pages, but the script still runs below,
        // because the current page may have a control function that must receive the empty list.
        if (!ports.empty()) self->userScript_ = self->view_->addScript(script, "");
        view = self->view_;
    }
    auto evaluation = suspendWith<void>([view, script](Resolver<void> done) {
        view->evaluate(script, "", [done](std::optional<std::string> json, std::string error) {
            // Any value counts as success, since the script returns nothing of interest; only a
            // missing value is a failure, and it gets a general text when the engine gives none.
            if (json) done.resolve();
            else done.fail(std::runtime_error(error.empty() ? "evaluation failed" : error));
        });
    });
    co_await std::move(evaluation);
}

// Allows 1 to 64 letters and hyphens, so "get" and "M-SEARCH" pass while "GET /" does not. The
// refused names are compared in upper case, which catches "Trace" as well as "TRACE".
bool BrowserPortRequests::isAcceptableMethod(const std::string& method) {
    if (method.empty() || method.size() > methodLimit) return false;
    for (unsigned char c : method)
        if (!std::isalpha(c) && c != '-') return false;
    const auto named = upper(method);
    return named != "CONNECT" && named != "TRACE" && named != "TRACK";
}

// Each check ends in none rather than an exception, so a malformed message is simply dropped. The
// target comes from the message, while the source comes from pageAddress.
std::optional<BrowserPortRequests::Ticket> BrowserPortRequests::checkedTicket(
    const std::string& json, const std::optional<std::string>& pageAddress) {
    const auto body = nlohmann::json::parse(json, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    // Covers keys that aren't used too. Once all values are known to be strings, the
    // get<std::string>() calls below can't throw for a wrong type.
    for (const auto& [key, value] : body.items())
        if (!value.is_string()) return std::nullopt;
    if (!body.contains("id") || !body.contains("url") || !body.contains("method")) return std::nullopt;
    const auto id = Uuid::parse(body["id"].get<std::string>());
    if (!id) return std::nullopt;

    const std::string address = withDefaultPort(body["url"].get<std::string>());
    std::optional<BrowserLoopbackOrigin> target;
    try {
        target = BrowserLoopbackOrigin::fromURL(address);
    } catch (...) {
        return std::nullopt;
    }
    if (!target) return std::nullopt;
    // The path as the page sent it: the completed address may have decoded its escapes.
    const std::string sent = body["url"].get<std::string>();
    // The encoded flag keeps percent escapes as they were sent: "/a%2Fb" stays as it is, where
    // decoding would turn it into the different path "/a/b".
    GUri* uri = g_uri_parse(sent.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return std::nullopt;
    // Noted now but acted on only after the address is released, so a rejected ticket frees it
    // too.
    const bool credentials = g_uri_get_userinfo(uri) != nullptr;
    std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
    const char* query = g_uri_get_query(uri);
    // An address with a query but no path, such as one ending in ":8080?q=1", gives "/?q=1". A
    // fragment is left out.
    if (path.empty()) path = "/";
    if (query) path += std::string("?") + query;
    g_uri_unref(uri);
    if (credentials) return std::nullopt;

    const std::string method = body["method"].get<std::string>();
    if (!isAcceptableMethod(method)) return std::nullopt;

    // A view without an address offers no source to record, so the ticket is refused even if the
    // message itself is well formed.
    if (!pageAddress) return std::nullopt;
    std::optional<BrowserLoopbackOrigin> source;
    try {
        source = BrowserLoopbackOrigin::fromURL(withDefaultPort(*pageAddress));
    } catch (...) {
        return std::nullopt;
    }
    if (!source) return std::nullopt;
    return Ticket{*id, *source, *target, method, path};
}

// The view's address is read when the message arrives, not when the script was installed. After
// detach both members are empty and the message goes no further.
void BrowserPortRequests::received(const std::string& json) {
    if (!view_ || !register_) return;
    if (auto ticket = checkedTicket(json, view_->url())) register_(*ticket);
}

}  // namespace vexa::browser
