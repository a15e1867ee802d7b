#pragma once
// Which website data store a peer's web views use: one base store per paired host while no authority
// is trusted, and one more for each set of authorities the user trusts for it, so that pages seen
// under one trust never share cookies or caches with pages seen under another. Main thread.
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/user_defaults.h"
#include "browser/tab_store.h"
#include "platform/webview/website_data_store.h"

namespace vexa::browser {

struct BrowserWebsiteData {
    enum class Kind { cache, all };

    static constexpr const char* profilesPrefix = "browser.ca.profiles.";

    // The all-zero identifier, like none, names the store that keeps nothing on disk.
    static bool isEphemeral(const std::optional<Uuid>& identifier);
    static std::shared_ptr<platform::webview::WebsiteDataStore> dataStore(const std::optional<Uuid>& identifier);
    // The registration itself with no trusted authority (nothing is written); else the profile's
    // store, made and recorded on first use.
    static Uuid storeForPeer(const BrowserTabStore& peer, std::vector<std::string> trustedIdentities);
    // The base store first, then every recorded profile store.
    static std::vector<Uuid> profileStores(const Uuid& registration, const UserDefaults& defaults);
};

}  // namespace vexa::browser
