#pragma once
// How a page reaches the further ports its tab allowed: a page script marks each fetch or
// XMLHttpRequest to an allowed port of the page's host with a fresh ticket id as the last query item,
// and posts {id, url, method} to a handler whose name only that script knows; the native side checks
// the message and hands a ticket to the tab, which records it at the gateway. The response reports the
// unmarked address. Main thread.
//
// The engine hands a script message over as its value alone, without frame or origin: the script is
// injected into the top frame only, and the source origin is the view's current page, never anything
// the message says.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/task.h"
#include "browser/loopback_origin.h"
#include "platform/webview/browsing_view.h"

namespace vexa::browser {

class BrowserPortRequests : public std::enable_shared_from_this<BrowserPortRequests> {
public:
    struct Ticket {
        Uuid id;
        BrowserLoopbackOrigin source;
        BrowserLoopbackOrigin target;
        std::string method;
        std::string path;
    };
    using Register = std::function<void(const Ticket&)>;

    static constexpr std::size_t methodLimit = 64;

    static std::shared_ptr<BrowserPortRequests> create();

    // "vexaPort" and 32 hexadecimal digits: the handler's and the page's control function's name.
    const std::string& name() const { return name_; }
    // Once per view: keeps the view and the callback, and listens for the page's tickets.
    void attach(platform::webview::BrowsingView& view, Register callback);
    // Installs the script for later pages of `origin` (none for no ports) and runs it in the current
    // page; throws the evaluation's failure.
    static Task<void> update(std::weak_ptr<BrowserPortRequests> weak, BrowserLoopbackOrigin origin,
                             std::vector<std::uint16_t> ports);
    // Whether later pages get the page script (some port is allowed).
    bool hasScript() const { return userScript_ != nullptr; }
    void removeScript();
    void detach();

    // The page script for that origin, ports and name.
    static std::string pageScript(const BrowserLoopbackOrigin& origin, const std::vector<std::uint16_t>& ports,
                                  const std::string& name);
    // A ticket message checked against the page it came from; none when anything is off.
    static std::optional<Ticket> checkedTicket(const std::string& json, const std::optional<std::string>& pageAddress);
    static bool isAcceptableMethod(const std::string& method);

private:
    BrowserPortRequests();
    void received(const std::string& json);

    std::string name_;
    std::shared_ptr<platform::webview::PageScript> userScript_;
    platform::webview::BrowsingView* view_ = nullptr;
    Register register_;
};

}  // namespace vexa::browser
