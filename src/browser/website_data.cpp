/*
 * Chooses the website data store for a peer and its trusted authorities, and deletes the stores of
 * removed peers. storeForPeer finds or records an identifier in the defaults, and dataStore opens
 * it and remembers it weakly, which is how isOpen and deleteStore notice a store in use.
 * removePeer moves a peer's identifiers to the retired list, from which purgeRetiredStores starts
 * one purgeStore for each usable identifier not already in flight. The map of open stores and the
 * set of running purges are shared by the whole process without a lock, so calls belong on the
 * main thread.
 */
#include "browser/website_data.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "browser/local_gateway.h"
#include "pairing/peer_data_hooks.h"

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
        // One value that is not text discards the entries already collected too: {"A": "x", "B":
        // 7} gives an empty map, not {"A": "x"}.
        if (!value.is_string()) return {};
        out[name] = value.get<std::string>();
    }
    return out;
}

// Holds weak pointers so that remembering a store does not keep it open. An entry may therefore
// outlive its store and has to be checked for expiry.
std::map<Uuid, std::weak_ptr<platform::webview::WebsiteDataStore>>& openStores() {
    static std::map<Uuid, std::weak_ptr<platform::webview::WebsiteDataStore>> stores;
    return stores;
}

// Identifiers whose deletion is under way: purgeRetiredStores adds them and purgeStore takes them
// out as its last step.
std::set<Uuid>& purging() {
    static std::set<Uuid> inFlight;
    return inFlight;
}

// The retired list; anything but an array of texts counts as empty.
std::vector<std::string> retired(const UserDefaults& defaults) {
    std::vector<std::string> out;
    const auto stored = defaults.object(BrowserWebsiteData::retiredKey);
    if (!stored || !stored->is_array()) return out;
    for (const auto& entry : *stored) {
        if (!entry.is_string()) return {};
        out.push_back(entry.get<std::string>());
    }
    return out;
}

// Takes its arguments by value because the coroutine can outlive the call that spawned it. The
// text is the entry exactly as stored, so that the erase below matches it.
Task<void> purgeStore(std::shared_ptr<UserDefaults> defaults, std::string text, Uuid identifier) {
    bool deleted = false;
    try {
        // The call sits inside the try as well as the await, so a hook that throws at once also
        // counts as a failed deletion and the entry stays.
        auto deleting = BrowserWebsiteData::storeDeletion()(identifier);
        deleted = co_await std::move(deleting);
    } catch (...) {
        deleted = false;
    }
    if (deleted) {
        // The list is read again after the await because other purges or a peer removal may have
        // rewritten it meanwhile; writing back an earlier copy would undo their changes. The erase
        // removes every copy of the text.
        auto list = retired(*defaults);
        std::erase(list, text);
        if (list.empty()) defaults->remove(BrowserWebsiteData::retiredKey);
        else defaults->set(BrowserWebsiteData::retiredKey, Json(list));
    }
    // Done after failure as well, or a later purge would skip this store for as long as the
    // process runs.
    purging().erase(identifier);
}

}  // namespace

bool BrowserWebsiteData::isEphemeral(const std::optional<Uuid>& identifier) {
    return !identifier || *identifier == zero;
}

std::shared_ptr<platform::webview::WebsiteDataStore> BrowserWebsiteData::dataStore(
    const std::optional<Uuid>& identifier) {
    if (isEphemeral(identifier)) return platform::webview::WebsiteDataStore::open(std::nullopt);
    auto store = platform::webview::WebsiteDataStore::open(identifier);
    auto& stores = openStores();
    std::erase_if(stores, [](const auto& entry) { return entry.second.expired(); });
    stores[*identifier] = store;
    return store;
}

bool BrowserWebsiteData::isOpen(const Uuid& identifier) {
    auto it = openStores().find(identifier);
    return it != openStores().end() && !it->second.expired();
}

bool BrowserWebsiteData::isPurging(const Uuid& identifier) { return purging().contains(identifier); }

Uuid BrowserWebsiteData::storeForPeer(const BrowserTabStore& peer, std::vector<std::string> trustedIdentities) {
    if (trustedIdentities.empty()) return peer.registration;
    const std::string key = profilesPrefix + peer.registration.string();
    auto dictionary = profiles(*peer.defaults, key);
    // Sorting makes the key independent of the order given: {"BB:02", "AA:01"} and {"AA:01",
    // "BB:02"} both become "AA:01,BB:02".
    std::sort(trustedIdentities.begin(), trustedIdentities.end());
    std::string profile;
    for (const auto& identity : trustedIdentities) profile += (profile.empty() ? "" : ",") + identity;
    // An entry that does not parse, or is all zero and so would name an ephemeral store, falls
    // through and is replaced by a fresh identifier.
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

namespace vexa::browser {

Task<bool> BrowserWebsiteData::deleteStore(Uuid identifier) {
    using platform::webview::WebsiteDataStore;
    std::shared_ptr<WebsiteDataStore> store;
    if (auto it = openStores().find(identifier); it != openStores().end()) store = it->second.lock();
    const bool held = store != nullptr;
    if (!store) store = WebsiteDataStore::open(identifier);
    auto clearing = WebsiteDataStore::clear(store, platform::webview::WebsiteDataKind::all);
    co_await std::move(clearing);
    // Our own reference must go before the check below, or a remembered store would still look
    // open because of it. That check also catches a store opened through dataStore while the
    // clearing was awaited.
    store.reset();
    // A store a live session still uses cannot go; it stays retired for a later purge.
    if (held || isOpen(identifier)) co_return false;
    // Separate error codes let the cache folder be tried even when the data folder fails. A folder
    // that does not exist is no error for remove_all.
    std::error_code dataError, cacheError;
    std::filesystem::remove_all(WebsiteDataStore::dataFolder(identifier), dataError);
    std::filesystem::remove_all(WebsiteDataStore::cacheFolder(identifier), cacheError);
    co_return !dataError && !cacheError;
}

std::function<Task<bool>(Uuid)>& BrowserWebsiteData::storeDeletion() {
    static std::function<Task<bool>(Uuid)> deletion = &BrowserWebsiteData::deleteStore;
    return deletion;
}

void BrowserWebsiteData::purgeRetiredStores(const std::shared_ptr<UserDefaults>& defaults) {
    for (const auto& text : retired(*defaults)) {
        const auto identifier = Uuid::parse(text);
        if (!identifier || identifier->isNil() || purging().contains(*identifier)) continue;
        // Marked before the spawn, so that a second copy of the same identifier later in the list
        // is skipped and the mark is there for purgeStore to erase.
        purging().insert(*identifier);
        spawn(purgeStore(defaults, text, *identifier));
    }
}

void BrowserWebsiteData::removePeer(const Uuid& registration, const std::shared_ptr<UserDefaults>& defaults) {
    BrowserLocalGateway::cancelAuthentications(registration);
    const auto id = registration.string();
    defaults->remove("browser.authorities.v1." + id);
    defaults->remove("browser.tabs.v1." + id);
    // A set, so a store already on the retired list is not entered twice.
    std::set<std::string> list;
    for (auto& text : retired(*defaults)) list.insert(std::move(text));
    // The profiles must be read before their key is removed below, since that key is the record of
    // which extra stores the peer had.
    for (const auto& store : profileStores(registration, *defaults)) list.insert(store.string());
    defaults->remove(profilesPrefix + id);
    // Saved before the purge starts, because the purge takes its work from the defaults and a
    // failed deletion needs the entry for its next try.
    defaults->set(retiredKey, Json(std::vector<std::string>(list.begin(), list.end())));
    purgeRetiredStores(defaults);
}

pairing::PeerDataHooks BrowserWebsiteData::peerDataHooks() {
    return {[](const Uuid& registration, const std::shared_ptr<UserDefaults>& defaults) { removePeer(registration, defaults); },
            [](const std::shared_ptr<UserDefaults>& defaults) { purgeRetiredStores(defaults); }};
}

}  // namespace vexa::browser
