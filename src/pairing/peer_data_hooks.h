#pragma once
// What forgetting or renewing a pairing does outside the registry: the browser keeps per-peer state in
// the user's defaults under the pairing's registration id and bookmarks under its fingerprint. An
// application gives its identities the browser's handlers; `keysOnly` removes the defaults keys themselves.
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/signal.h"
#include "base/user_defaults.h"

namespace vexa::pairing {

struct PeerDataHooks {
    // Removes the browser state kept under one pairing's registration id. The defaults are shared:
    // the browser's clean-up runs on after the call.
    std::function<void(const Uuid& registrationID, const std::shared_ptr<UserDefaults>& defaults)> removeBrowserState;
    // Purges website data stores retired earlier; called whenever an identity is built.
    std::function<void(const std::shared_ptr<UserDefaults>& defaults)> purgeRetiredStores;

    // What an identity does without the browser: removes the browser's keys, purges nothing.
    static PeerDataHooks keysOnly();
};

// Fingerprints of peers whose bookmarks were removed, for open bookmark lists to drop their contents.
Signal<std::string>& removedBookmarkPeers();

}  // namespace vexa::pairing
