#pragma once
// The string catalogue (share/vexa/strings/en.json: key -> English text with printf-style arguments)
// and the location of the app's shared resources.
#include <filesystem>
#include <string>
#include <vector>

namespace vexa {

// share/vexa of this installation or build tree ($VEXA_SHARE_DIR overrides).
std::filesystem::path resourceDirectory();
// The folder of the running executable (helpers such as vexa-shell live beside it).
std::filesystem::path executableDirectory();

// The catalogue's text for `key`, or the key itself when the catalogue lacks it.
std::string localized(const std::string& key);
// Substitutes the arguments, in order, for the conversions of the text (%@, %s, %d, %ld, %lld, %u, %f...,
// and positional %1$@); "%%" is a percent sign.
std::string localizedFormat(const std::string& key, const std::vector<std::string>& arguments);
std::string formatText(const std::string& format, const std::vector<std::string>& arguments);

}  // namespace vexa
