#pragma once
// Which other loopback ports of its host a tab's page refers to, offered to the user as ports to
// allow. Two page scripts, top frame only: one in a world of its own keeps the set of ports it sees
// in the document's addresses and loaded resources, one in the page's world reports the addresses the
// page's fetch, XMLHttpRequest and WebSocket calls use. The tab asks after each committed navigation
// and again whenever the script signals a change; only the latest answer counts. Main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/browsing_view.h"

namespace vexa::browser {

class BrowserPortDiscovery : public std::enable_shared_from_this<BrowserPortDiscovery> {
public:
    using Changed = std::function<void(std::vector<std::uint16_t>)>;

    static constexpr const char* worldName = "VEXA.browser.portDiscovery";
    static constexpr const char* handlerName = "portsChanged";
    static constexpr const char* query = "globalThis.vexaLocalPorts?.() ?? []";
    static constexpr std::size_t portLimit = 16;

    static std::shared_ptr<BrowserPortDiscovery> create(Changed changed);

    // Once per view, before its first navigation.
    void install(platform::webview::BrowsingView& view);
    // A new query for the page the view shows now: an empty list at once, then its ports.
    void detectedPorts(platform::webview::BrowsingView& view);
    // The view goes away: nothing more is asked of it, and its page refers to no port any more.
    void detach();

    // http(s) on localhost, 127.0.0.1 or [::1].
    static bool isLoopbackPage(const std::string& address);
    // The page's answer as a port list: at most the first 16 entries, each 1 to 65535, ascending;
    // none for anything but an array of integers.
    static std::optional<std::vector<std::uint16_t>> portsOfAnswer(const std::string& json);
    static const std::string& discoveryScript();
    static const std::string& reporterScript();

private:
    explicit BrowserPortDiscovery(Changed changed) : changed_(std::move(changed)) {}
    void ask(platform::webview::BrowsingView& view, std::uint64_t revision);
    void signalled(platform::webview::BrowsingView* from);

    Changed changed_;
    platform::webview::BrowsingView* activeView_ = nullptr;
    std::uint64_t revision_ = 0;
};

}  // namespace vexa::browser
