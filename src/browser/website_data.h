#pragma once
// Which website data store a peer's web views use: one base store per paired host while no authority
// is trusted, and one more for each set of authorities the user trusts for it, so that pages seen
// under one trust never share cookies or caches with pages seen under another. Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "browser/tab_store.h"
#include "pairing/peer_data_hooks.h"
#include "platform/webview/website_data_store.h"

namespace vexa::browser {

struct BrowserWebsiteData {
    enum class Kind { cache, all };

    static constexpr const char* profilesPrefix = "browser.ca.profiles.";
    static constexpr const char* retiredKey = "browser.retiredWebsiteStores.v1";

    // The all-zero identifier, like none, names the store that keeps nothing on disk.
    static bool isEphemeral(const std::optional<Uuid>& identifier);
    static std::shared_ptr<platform::webview::WebsiteDataStore> dataStore(const std::optional<Uuid>& identifier);
    // The registration itself with no trusted authority (nothing is written); else the profile's
    // store, made and recorded on first use.
    static Uuid storeForPeer(const BrowserTabStore& peer, std::vector<std::string> trustedIdentities);
    // The base store first, then every recorded profile store.
    static std::vector<Uuid> profileStores(const Uuid& registration, const UserDefaults& defaults);

    // A removed peer: its shared gateway stops, its authorities, tabs and profiles are forgotten, and
    // every store of it is retired, then purged.
    static void removePeer(const Uuid& registration, const std::shared_ptr<UserDefaults>& defaults);
    // Starts deleting each retired store not already being deleted; an entry goes only once its
    // store was deleted, so a failed deletion is tried again next time.
    static void purgeRetiredStores(const std::shared_ptr<UserDefaults>& defaults);
    // Clears every kind of data of the store, then removes its folders. False while a store of that
    // identifier is still open (its data is cleared all the same) or a folder cannot be removed.
    static Task<bool> deleteStore(Uuid identifier);
    // How one store is deleted; tests steer it.
    static std::function<Task<bool>(Uuid)>& storeDeletion();
    static bool isOpen(const Uuid& identifier);
    static bool isPurging(const Uuid& identifier);
    // What a pairing identity's peer removal and start-up do to reach the two operations above.
    static pairing::PeerDataHooks peerDataHooks();
};

}  // namespace vexa::browser
