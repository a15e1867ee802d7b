#pragma once
// What names this application on this system: its reverse-DNS identifier, used for settings domains,
// keychain services, socket names and queue names.
#include <string>

namespace vexa {

// "dev.quenmor.vexa" unless $VEXA_BUNDLE_IDENTIFIER names a variant (".dev" builds, tests).
const std::string& bundleIdentifier();

}  // namespace vexa
