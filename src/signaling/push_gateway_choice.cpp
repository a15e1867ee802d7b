#include "signaling/push_gateway_choice.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "signaling/client.h"

namespace vexa::signaling {

std::optional<std::string> changePushGateway(UserDefaults& defaults, PushGateway& gateway,
                                             std::string_view address, const std::string& authorityFile,
                                             const std::filesystem::path& folder) {
    if (address.empty()) return localized("push.gateway.none");
    std::optional<std::string> pem;
    if (!authorityFile.empty()) {
        std::ifstream file(authorityFile, std::ios::binary);
        if (!file) return localizedFormat("push.gateway.authority.unreadable", {authorityFile});
        std::ostringstream text;
        text << file.rdbuf();
        pem = text.str();
    }
    auto settings = GatewaySettings::configure(defaults, address, pem, folder);
    if (!settings) return settings.error();
    gateway.setSettings(*settings);
    return std::nullopt;
}

void removePushGateway(UserDefaults& defaults, PushGateway& gateway, const std::filesystem::path& folder) {
    // A file elsewhere is the person's own: only the app's copy goes.
    if (auto copy = defaults.string("push.gateway.trustedAuthorities");
        copy && std::filesystem::path(*copy).parent_path() == folder)
        ::unlink(copy->c_str());
    for (const char* key : {"push.gateway.production", "push.gateway.development", "push.gateway.trustedAuthorities"})
        defaults.remove(key);
    gateway.setSettings(GatewaySettings::fromDefaults(defaults));
}

}  // namespace vexa::signaling
