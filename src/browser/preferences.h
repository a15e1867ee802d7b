#pragma once
// The remote browser's one preference of its own, the user agent its web views announce: kept for the
// whole application in the user's settings and published on every change; the application has one, which
// its web tabs follow and its settings sheets change. Main thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/signal.h"
#include "base/user_defaults.h"

namespace vexa::browser {

enum class BrowserUserAgent { system, safari, mobileSafari };

std::string_view rawValue(BrowserUserAgent agent);
std::optional<BrowserUserAgent> userAgentFromRaw(std::string_view raw);
// The custom user agent a web view announces; none for the web view's own.
std::optional<std::string> customUserAgent(BrowserUserAgent agent);

class BrowserPreferences {
public:
    static constexpr const char* userAgentKey = "browser.userAgent";

    // Reads the stored choice and writes nothing; an unknown text counts as `system` and stays stored.
    explicit BrowserPreferences(std::shared_ptr<UserDefaults> defaults);

    const Published<BrowserUserAgent>& userAgent() const { return userAgent_; }
    // Announced first, then stored; an assignment of the value already held counts as one too.
    void setUserAgent(BrowserUserAgent agent);
    // The current choice now, then each new one.
    [[nodiscard]] Subscription follow(std::function<void(BrowserUserAgent)> apply);

private:
    std::shared_ptr<UserDefaults> defaults_;
    Published<BrowserUserAgent> userAgent_;
};

}  // namespace vexa::browser
