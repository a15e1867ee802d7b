#pragma once
// For tests and their second processes: settings naming one cloud backend, "folder" (its path and the
// account signed in) or "webdav" (its URL and user).
#include <string>

#include "base/user_defaults.h"
#include "platform/cloud/cloud_database.h"

namespace vexa::testing {

inline void setCloudBackend(UserDefaults& defaults, const std::string& kind, const std::string& where,
                            const std::string& account) {
    platform::cloud::settings::backend.set(defaults, kind);
    if (kind == "webdav") {
        platform::cloud::settings::webdavURL.set(defaults, where);
        platform::cloud::settings::webdavUser.set(defaults, account);
    } else {
        platform::cloud::settings::folderPath.set(defaults, where);
        platform::cloud::settings::folderAccount.set(defaults, account);
    }
}

}  // namespace vexa::testing
