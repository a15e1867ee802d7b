/*
 * Provides the default clean-up, which deletes defaults keys by registration id, and the
 * process-wide signal for removed bookmarks.
 */
#include "pairing/peer_data_hooks.h"

namespace vexa::pairing {

PeerDataHooks PeerDataHooks::keysOnly() {
    return {
        [](const Uuid& id, const std::shared_ptr<UserDefaults>& defaults) {
            // Bookmarks are not in this list, as they are filed by fingerprint.
            for (const char* prefix : {"browser.authorities.v1.", "browser.tabs.v1.", "browser.ca.profiles."})
                defaults->remove(prefix + id.string());
        },
        [](const std::shared_ptr<UserDefaults>&) {},
    };
}

Signal<std::string>& removedBookmarkPeers() {
    static Signal<std::string> signal;
    return signal;
}

}  // namespace vexa::pairing
