/*
 * Reads the identifier from the environment at the first call and keeps it; an empty variable
 * counts as unset.
 */
#include "base/app_identity.h"

#include <cstdlib>

namespace vexa {

const std::string& bundleIdentifier() {
    static const std::string identifier = [] {
        const char* value = std::getenv("VEXA_BUNDLE_IDENTIFIER");
        return std::string(value && *value ? value : "dev.quenmor.vexa");
    }();
    return identifier;
}

}  // namespace vexa
