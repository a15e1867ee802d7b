#include "browser/website_data.h"

#include <algorithm>
#include <map>

namespace vexa::browser {
namespace {

using Json = UserDefaults::Json;

const Uuid zero = *Uuid::parse("00000000-0000-0000-0000-000000000000");

// A stored value that is not an object of texts counts as empty.
std::map<std::string, std::string> profiles(const UserDefaults& defaults, const std::string& key) {
    std::map<std::string, std::string> out;
    const auto stored = defaults.object(key);
    if (!stored || !stored->is_object()) return out;
    for (const auto& [name, value] : stored->items()) {
        if (!value.is_string()) return {};
        out[name] = value.get<std::string>();
    }
    return out;
}

}  // namespace

bool BrowserWebsiteData::isEphemeral(const std::optional<Uuid>& identifier) {
    return !identifier || *identifier == zero;
}

std::shared_ptr<platform::webview::WebsiteDataStore> BrowserWebsiteData::dataStore(
    const std::optional<Uuid>& identifier) {
    return platform::webview::WebsiteDataStore::open(isEphemeral(identifier) ? std::nullopt : identifier);
}

Uuid BrowserWebsiteData::storeForPeer(const BrowserTabStore& peer, std::vector<std::string> trustedIdentities) {
    if (trustedIdentities.empty()) return peer.registration;
    const std::string key = profilesPrefix + peer.registration.string();
    auto dictionary = profiles(*peer.defaults, key);
    std::sort(trustedIdentities.begin(), trustedIdentities.end());
    std::string profile;
    for (const auto& identity : trustedIdentities) profile += (profile.empty() ? "" : ",") + identity;
    if (auto it = dictionary.find(profile); it != dictionary.end())
        if (auto id = Uuid::parse(it->second); id && *id != zero) return *id;
    const Uuid fresh = Uuid::random();
    dictionary[profile] = fresh.string();
    peer.defaults->set(key, Json(dictionary));
    return fresh;
}

std::vector<Uuid> BrowserWebsiteData::profileStores(const Uuid& registration, const UserDefaults& defaults) {
    std::vector<Uuid> out{registration};
    for (const auto& [name, value] : profiles(defaults, profilesPrefix + registration.string()))
        if (auto id = Uuid::parse(value)) out.push_back(*id);
    return out;
}

}  // namespace vexa::browser
