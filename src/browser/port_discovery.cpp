/*
 * Finds the other ports a loopback page uses by running two scripts in it and turning their
 * findings into port lists for a callback. The reporter script wraps the page's network calls and
 * passes ports on as document events, and the discovery script collects them together with those
 * it finds in the document itself. A change there posts a message that leads through signalled to
 * ask, which evaluates a query in the page and delivers the parsed answer. Every query carries a
 * revision number, and an answer whose number is no longer current is dropped.
 */
#include "browser/port_discovery.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace vexa::browser {
namespace {

// The rule both scripts share for the port of an address the page refers to.
constexpr const char* portRule = R"JS(
  const limit = 16;
  const secure = location.protocol === "https:";
  const defaultPort = secure ? 443 : 80;
  const own = location.port ? Number(location.port) : defaultPort;
  const portOf = (value) => {
    if (value === undefined || value === null) return null;
    const text = String(value);
    if (text === "") return null;
    let url;
    try { url = new URL(text, document.baseURI); } catch (e) { return null; }
    if (url.hostname !== location.hostname) return null;
    if (url.protocol !== location.protocol && url.protocol !== (secure ? "wss:" : "ws:")) return null;
    if (url.username !== "" || url.password !== "") return null;
    return url.port ? Number(url.port) : defaultPort;
  };
)JS";

// The bare return leaves the function that wrapped puts around the script, so on any other page
// nothing gets installed. The brackets belong to the list entry because location.hostname keeps
// them around an IPv6 address.
constexpr const char* loopbackTest = R"JS(
  if ((location.protocol !== "http:" && location.protocol !== "https:") ||
      !["localhost", "127.0.0.1", "[::1]"].includes(location.hostname)) return;
)JS";

// Ports resolve against the document: on a page at port 5173, "/a.js" yields 5173, the page's own
// port, and is ignored, while the same host with :8080 yields 8080 and is kept. The pending flag
// folds all ports added before the microtask runs into one message. That message carries no data,
// because the native side fetches the set through vexaLocalPorts. Event details come from the
// page's world, so add checks type and range itself. The buffered option also brings in resources
// loaded before the observer existed.
constexpr const char* discoveryBody = R"JS(
  const ports = new Set();
  let pending = false;
  const add = (port) => {
    if (!Number.isInteger(port) || port < 1 || port > 65535 || port === own || ports.has(port) ||
        ports.size >= limit) return;
    ports.add(port);
    if (pending) return;
    pending = true;
    queueMicrotask(() => {
      pending = false;
      try { window.webkit.messageHandlers.portsChanged.postMessage(null); } catch (e) {}
    });
  };
  const record = (value) => { if (ports.size < limit) add(portOf(value)); };
  globalThis.vexaLocalPorts = () => Array.from(ports);
  const attributes = ["src", "href", "action", "formaction", "poster", "srcset", "data"];
  const selector = attributes.map((name) => name === "data" ? "object[data]" : "[" + name + "]").join(",");
  const examine = (element) => {
    for (const name of attributes) {
      if (name === "data" && element.localName !== "object") continue;
      const value = element.getAttribute(name);
      if (value === null) continue;
      if (name === "srcset") {
        for (const entry of value.split(",")) record(entry.trim().split(/\s+/)[0]);
      } else {
        record(value);
      }
    }
  };
  const observer = new MutationObserver((mutations) => {
    if (ports.size >= limit) { observer.disconnect(); return; }
    for (const mutation of mutations) {
      if (ports.size >= limit) return;
      if (mutation.type === "attributes") {
        if (mutation.target.nodeType === Node.ELEMENT_NODE) examine(mutation.target);
        continue;
      }
      for (const node of mutation.addedNodes) {
        if (ports.size >= limit) return;
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        if (node.matches(selector)) examine(node);
        for (const child of node.querySelectorAll(selector)) {
          if (ports.size >= limit) return;
          examine(child);
        }
      }
    }
  });
  observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: attributes });
  document.addEventListener("vexaLocalPort", (event) => add(event.detail));
  if (typeof PerformanceObserver === "function") {
    try {
      new PerformanceObserver((list) => { for (const entry of list.getEntries()) record(entry.name); })
        .observe({ type: "resource", buffered: true });
    } catch (e) {}
  }
)JS";

// Each wrapper calls the real function first and reports afterwards, so the page gets the real
// result or exception, and report swallows its own errors. The event goes through the document
// because the two script worlds share the DOM but not their globals. Sharing the prototype keeps
// instanceof WebSocket true for the sockets made here, and the copied constants keep expressions
// such as WebSocket.OPEN working.
constexpr const char* reporterBody = R"JS(
  const reported = new Set();
  const report = (input) => {
    try {
      if (reported.size >= limit) return;
      let address;
      if (typeof input === "string") address = input;
      else if (input instanceof URL) address = input.href;
      else if (typeof Request === "function" && input instanceof Request) address = input.url;
      else return;
      const port = portOf(address);
      if (port === null || port === own || reported.has(port)) return;
      reported.add(port);
      document.dispatchEvent(new CustomEvent("vexaLocalPort", { detail: port }));
    } catch (e) {}
  };
  const realFetch = window.fetch;
  if (typeof realFetch === "function") {
    window.fetch = function (...args) {
      const result = realFetch.apply(this, args);
      report(args[0]);
      return result;
    };
  }
  const requestPrototype = window.XMLHttpRequest && window.XMLHttpRequest.prototype;
  if (requestPrototype) {
    const realOpen = requestPrototype.open;
    requestPrototype.open = function (...args) {
      const result = realOpen.apply(this, args);
      report(args[1]);
      return result;
    };
  }
  const RealSocket = window.WebSocket;
  if (typeof RealSocket === "function") {
    const Socket = function (...args) {
      const socket = new RealSocket(...args);
      report(socket.url);
      return socket;
    };
    Socket.prototype = RealSocket.prototype;
    for (const name of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) Socket[name] = RealSocket[name];
    window.WebSocket = Socket;
  }
)JS";

// The order matters: the loopback test must be able to return before anything else runs, and the
// bodies use limit, own and portOf, which portRule declares. The enclosing function keeps these
// names out of the global scope.
std::string wrapped(const char* body) {
    return std::string("(() => {") + loopbackTest + portRule + body + "})();";
}

}  // namespace

// install and ask rely on weak_from_this, which yields an empty pointer unless a shared_ptr owns
// the object; the private constructor leaves this as the way to get one.
std::shared_ptr<BrowserPortDiscovery> BrowserPortDiscovery::create(Changed changed) {
    return std::shared_ptr<BrowserPortDiscovery>(new BrowserPortDiscovery(std::move(changed)));
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::string& BrowserPortDiscovery::discoveryScript() {
    static const std::string script = wrapped(discoveryBody);
    return script;
}

const std::string& BrowserPortDiscovery::reporterScript() {
    static const std::string script = wrapped(reporterBody);
    return script;
}

void BrowserPortDiscovery::install(platform::webview::BrowsingView& view) {
    std::weak_ptr<BrowserPortDiscovery> weak = weak_from_this();
    // The pointer only identifies the sender: signalled compares it with the active view and never
    // dereferences it.
    platform::webview::BrowsingView* from = &view;
    view.addMessageHandler(handlerName, worldName, [weak, from](const std::string&) {
        if (auto self = weak.lock()) self->signalled(from);
    });
    // The query is evaluated in this same world, the only one where vexaLocalPorts is defined. The
    // reporter below has to share the page's world instead, or it would replace functions the page
    // never calls.
    view.addScript(discoveryScript(), worldName);
    view.addScript(reporterScript(), "");
}

bool BrowserPortDiscovery::isLoopbackPage(const std::string& address) {
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    // The getters return pointers into the parsed address, so both parts are copied before it is
    // released.
    std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    g_uri_unref(uri);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return (scheme == "http" || scheme == "https") &&
           (host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1");
}

// Checks every entry before using any, so one bad entry rejects the whole answer. For example,
// [9000, 70000, 8080.0] gives 8080 and 9000, [8080.5] and ["80"] give none, and [] gives an empty
// list, which is a valid answer. Text that isn't JSON parses to a discarded value, which fails the
// array test without throwing.
std::optional<std::vector<std::uint16_t>> BrowserPortDiscovery::portsOfAnswer(const std::string& json) {
    const auto answer = nlohmann::json::parse(json, nullptr, false);
    if (!answer.is_array()) return std::nullopt;
    std::vector<std::uint16_t> ports;
    for (const auto& entry : answer) {
        if (!entry.is_number_integer() && !entry.is_number_unsigned()) {
            // 8080.0 reads as a float in JSON but is an integer to the page.
            if (!entry.is_number_float()) return std::nullopt;
            const double value = entry.get<double>();
            if (!std::isfinite(value) || std::floor(value) != value) return std::nullopt;
        }
    }
    // The limit counts entries read, not ports accepted, so an out-of-range number uses up one of
    // the 16 places. The range is tested on the double because casting a value that doesn't fit
    // the 16-bit type is undefined.
    for (std::size_t i = 0; i < answer.size() && i < portLimit; ++i) {
        const double value = answer[i].get<double>();
        if (value >= 1 && value <= 65535) ports.push_back(static_cast<std::uint16_t>(value));
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

void BrowserPortDiscovery::detectedPorts(platform::webview::BrowsingView& view) {
    // Raised before the callback runs, so an answer still on its way for the previous page can't
    // follow the empty list. With the counter at 0, this makes it 1 and the query below goes out
    // as 2.
    ++revision_;
    // Stays null when the new page isn't a loopback page, which is what makes signalled ignore
    // messages from it.
    activeView_ = nullptr;
    if (changed_) changed_({});
    const auto address = view.url();
    if (!address || !isLoopbackPage(*address)) return;
    activeView_ = &view;
    ask(view, ++revision_);
}

// Must run before the view is destroyed, because activeView_ is a plain pointer that signalled
// dereferences. Raising the revision also drops the answers still outstanding.
void BrowserPortDiscovery::detach() {
    ++revision_;
    activeView_ = nullptr;
    if (changed_) changed_({});
}

// Unlike detectedPorts, this sends no empty list first, so the user of the callback keeps the
// previous ports until the new answer arrives.
void BrowserPortDiscovery::signalled(platform::webview::BrowsingView* from) {
    if (!activeView_ || activeView_ != from) return;
    ask(*activeView_, ++revision_);
}

void BrowserPortDiscovery::ask(platform::webview::BrowsingView& view, std::uint64_t revision) {
    std::weak_ptr<BrowserPortDiscovery> weak = weak_from_this();
    view.evaluate(query, worldName, [weak, revision](std::optional<std::string> json, std::string) {
        auto self = weak.lock();
        // An answer to query 2 that arrives after query 4 was sent fails the comparison here. A
        // failed evaluation has no value and leaves the last delivered list standing, as does an
        // answer that portsOfAnswer rejects.
        if (!self || self->revision_ != revision || !json) return;
        if (auto ports = portsOfAnswer(*json); ports && self->changed_) self->changed_(std::move(*ports));
    });
}

}  // namespace vexa::browser
