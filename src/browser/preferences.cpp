#include "browser/preferences.h"

namespace vexa::browser {

std::string_view rawValue(BrowserUserAgent agent) {
    switch (agent) {
        case BrowserUserAgent::safari:
            return "safari";
        case BrowserUserAgent::mobileSafari:
            return "mobileSafari";
        case BrowserUserAgent::system:
            break;
    }
    return "system";
}

std::optional<BrowserUserAgent> userAgentFromRaw(std::string_view raw) {
    for (auto agent : {BrowserUserAgent::system, BrowserUserAgent::safari, BrowserUserAgent::mobileSafari})
        if (rawValue(agent) == raw) return agent;
    return std::nullopt;
}

std::optional<std::string> customUserAgent(BrowserUserAgent agent) {
    switch (agent) {
        case BrowserUserAgent::safari:
            return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                   "Version/26.0 Safari/605.1.15";
        case BrowserUserAgent::mobileSafari:
            return "Mozilla/5.0 (iPhone; CPU iPhone OS 18_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                   "Version/26.0 Mobile/15E148 Safari/604.1";
        case BrowserUserAgent::system:
            break;
    }
    return std::nullopt;
}

BrowserPreferences::BrowserPreferences(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)),
      userAgent_(userAgentFromRaw(defaults_->string(userAgentKey).value_or("")).value_or(BrowserUserAgent::system)) {}

void BrowserPreferences::setUserAgent(BrowserUserAgent agent) {
    userAgent_.set(agent);
    defaults_->set(userAgentKey, std::string(rawValue(agent)));
}

Subscription BrowserPreferences::follow(std::function<void(BrowserUserAgent)> apply) {
    return userAgent_.observeInitial([apply = std::move(apply)](const BrowserUserAgent& agent) { apply(agent); });
}

}  // namespace vexa::browser
