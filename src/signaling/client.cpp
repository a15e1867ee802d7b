#include "signaling/client.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/app_identity.h"
#include "base/debug_log.h"
#include "base/display_name.h"
#include "pairing/pairing_identity.h"
#include "pairing/text.h"
#include "protocol/text_rules.h"

namespace vexa::signaling {

using Case = APNSGatewayError::Case;

GatewaySettings GatewaySettings::deployment() { return {}; }

GatewaySettings GatewaySettings::fromDefaults(const UserDefaults& defaults) {
    GatewaySettings settings = deployment();
    if (auto v = defaults.string("push.gateway.production")) settings.production = *v;
    if (auto v = defaults.string("push.gateway.development")) settings.development = *v;
    if (auto v = defaults.string("push.gateway.hostedFallback")) settings.hostedFallback = *v;
    if (auto v = defaults.string("push.gateway.trustedAuthorities"); v && !v->empty()) settings.trustedAuthorities = *v;
    return settings;
}

std::filesystem::path GatewaySettings::authorityFolder() {
    return std::filesystem::path(g_get_user_data_dir()) / "vexa" / "push-gateway";
}

namespace {

// A folder for this user only: made 0700, or an existing one of this user's narrowed to 0700.
std::expected<void, std::string> privateFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("cannot make " + folder.string() + ": " + std::strerror(errno));
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::unexpected(folder.string() + " is not a folder");
    if (status.st_uid != ::geteuid()) return std::unexpected(folder.string() + " belongs to another user");
    if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected("cannot make " + folder.string() + " private: " + std::strerror(errno));
    return {};
}

// Written beside and renamed over, so a reader never sees half a file.
std::expected<void, std::string> writePrivateFile(const std::filesystem::path& file, const std::string& text) {
    const std::string temporary = file.string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected("cannot write " + temporary + ": " + std::strerror(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected("cannot write " + file.string());
    }
    return {};
}

bool holdsCertificates(const std::string& pem) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
    g_clear_error(&error);
    if (!certificate) return false;
    g_object_unref(certificate);
    return true;
}

}  // namespace

std::expected<GatewaySettings, std::string> GatewaySettings::configure(UserDefaults& defaults, std::string_view address,
                                                                       const std::optional<std::string>& authorityPEM,
                                                                       const std::filesystem::path& folder) {
    std::string push;
    try {
        push = APNSGateway::normalizedGatewayURL(address);
    } catch (const APNSGatewayError&) {
        return std::unexpected("\"" + std::string(address) +
                               "\" is not a gateway address: give https://HOST or https://HOST:PORT");
    }
    const std::string base = push.substr(0, push.size() - std::string_view("/push").size());
    std::optional<std::string> authorities;
    if (authorityPEM) {
        if (!holdsCertificates(*authorityPEM))
            return std::unexpected(std::string("the authority holds no certificate"));
        if (auto made = privateFolder(folder); !made) return std::unexpected(made.error());
        const auto file = folder / "authorities.pem";
        if (auto written = writePrivateFile(file, *authorityPEM); !written) return std::unexpected(written.error());
        authorities = file.string();
    }
    defaults.set("push.gateway.production", base);
    defaults.set("push.gateway.development", base);
    if (authorities) defaults.set("push.gateway.trustedAuthorities", *authorities);
    else defaults.remove("push.gateway.trustedAuthorities");
    return fromDefaults(defaults);
}

namespace APNSGateway {

std::string pushTopic(Role role) { return pushTopic(role, bundleIdentifier()); }

std::string pushTopic(Role role, const std::string& bundle) {
    const std::string base(role == Role::mac ? macBaseTopic : phoneBaseTopic);
    const bool development =
        bundle == std::string(phoneBaseTopic) + ".dev" || bundle == std::string(macBaseTopic) + ".dev";
    return development ? base + ".dev" : base;
}

bool isKnownGatewayURL(const GatewaySettings& s, std::string_view url) {
    if (url.empty()) return false;
    return url == s.productionPush() || url == s.developmentPush();
}

std::string normalizedGatewayURL(std::string_view address) {
    const std::string text = protocol::trimWhitespaceAndNewlines(address);
    if (text.size() > 255) throw APNSGatewayError(Case::invalidURL);
    GError* error = nullptr;
    GUri* uri =
        g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD), &error);
    if (!uri) {
        g_clear_error(&error);
        throw APNSGatewayError(Case::invalidURL);
    }
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    const std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
    const bool ok = scheme && g_ascii_strcasecmp(scheme, "https") == 0 && host && *host && !g_uri_get_user(uri) &&
                    !g_uri_get_password(uri) && !g_uri_get_query(uri) && !g_uri_get_fragment(uri) &&
                    (path.empty() || path == "/" || path == "/push");
    g_uri_unref(uri);
    if (!ok) throw APNSGatewayError(Case::invalidURL);
    // Keep the scheme and authority exactly as written; only the path is set.
    const auto authorityStart = text.find("://");
    if (authorityStart == std::string::npos) throw APNSGatewayError(Case::invalidURL);
    const auto authorityEnd = text.find('/', authorityStart + 3);
    const std::string prefix = text.substr(0, authorityEnd == std::string::npos ? text.size() : authorityEnd);
    if (prefix.find_first_of("?#@") != std::string::npos) throw APNSGatewayError(Case::invalidURL);
    return prefix + "/push";
}

std::string resolvedGatewayURL(const GatewaySettings& settings, std::string_view url, std::string_view environment) {
    const std::string normalized = normalizedGatewayURL(url);
    if (isKnownGatewayURL(settings, normalized)) return normalized;
    if (!settings.hostedFallback.empty() && normalized == settings.hostedFallback) {
        if (environment == "sandbox") return normalizedGatewayURL(settings.development);
        if (environment == "production") return normalizedGatewayURL(settings.production);
        throw APNSGatewayError(Case::invalidToken);
    }
    throw APNSGatewayError(Case::invalidURL);
}

std::string environmentGatewayURL(const GatewaySettings& settings, std::string_view environment) {
    if (environment == "sandbox") return normalizedGatewayURL(settings.development);
    if (environment == "production") return normalizedGatewayURL(settings.production);
    throw APNSGatewayError(Case::invalidToken);
}

namespace {

// The gateway a request over a route goes to: the one of the grant's environment, once the route's own
// address has been accepted.
std::string requestGateway(const GatewaySettings& settings, const APNSRoute& route, const Grant& grant) {
    resolvedGatewayURL(settings, route.gatewayURL, grant.environment);
    return environmentGatewayURL(settings, grant.environment);
}

void checkSignalForm(std::string_view signal) {
    if (!signal.starts_with("GTS1.")) throw APNSGatewayError(Case::invalidSignal);
    const auto rest = signal.substr(5);
    auto bytes = base64Decode(rest);
    if (!bytes || bytes->size() < 113 || base64Encode(*bytes) != rest) throw APNSGatewayError(Case::invalidSignal);
}

PreparedRequest buildRequest(const std::string& url, const Envelope& grant, const PushRequest& request,
                             const PairingIdentity& identity) {
    const Envelope signedRequest = APNSGateway::signedEnvelope(request.toJson(), SigningPurpose::pushRequest, identity);
    const Json body{{"grant", grant.toJson()}, {"request", signedRequest.toJson()}};
    PreparedRequest prepared;
    prepared.url = url;
    prepared.headers = {{"Content-Type", "application/json"}};
    prepared.body = bytesOf(body.dump());
    return prepared;
}

void logPrepared(const PreparedRequest& request, const Grant& grant, std::string_view operation,
                 const std::optional<Uuid>& session) {
    if (!grant.token) return;
    const auto destination = destinationID(*grant.token, grant.environment);
    const std::string topic = grant.deliveryTopic ? *grant.deliveryTopic : grant.topic;
    if (!destination || !grantTarget(topic, grant.environment, std::nullopt)) return;
    std::string upper = *destination;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string line = "push.gateway.prepared operation=" + std::string(operation) +
                       " requestID=" + requestID(request) + " destination=" + upper + " topic=" + topic +
                       " environment=" + grant.environment;
    if (session) line += " session=" + session->string();
    DebugLogStore::log(line);
}

}  // namespace

PreparedRequest replyRequest(const GatewaySettings& settings, std::string_view signal, const Uuid& session, Date expiry,
                             const APNSRoute& route, const PairingIdentity& identity,
                             const std::optional<std::string>& peerKeyText, Date now) {
    if (route.bilateral != true) throw APNSGatewayError(Case::unpaired);
    std::optional<platform::crypto::Ed25519PublicKey> peerKey;
    if (peerKeyText) {
        const Bytes keys = pairing::parsePublicKeyText(*peerKeyText);
        if (pairing::keyFingerprint(keys) != route.peerFingerprint) throw APNSGatewayError(Case::wrongDevice);
        peerKey.emplace(platform::crypto::ByteView(keys).first(32));
    } else {
        const auto text = identity.verifierKeyText(route.peerFingerprint);
        if (!text) throw APNSGatewayError(Case::unpaired);
        peerKey.emplace(decodeBase64URL(*text));
    }
    const Grant grant =
        verifyBilateralGrant(route.grant.body, route.grant.signature, signingKeyText(identity), *peerKey);
    const std::string kind = peerKeyText ? "enrollment-reply" : "answer";
    const std::string sessionText = pairing::lowercaseUuid(session);

    if (signal.size() > 4096) throw APNSGatewayError(Case::tooLarge);
    const Json payload{{"aps", {{"content-available", 1}}}, {"kind", kind}, {"session", sessionText}, {"s", signal}};
    if (payload.dump().size() > 4096) throw APNSGatewayError(Case::tooLarge);
    if (peerKeyText) decodeBase64URL(signal);
    else checkSignalForm(signal);

    PushRequest request;
    request.grant = route.grant.signature;
    request.signal = std::string(signal);
    request.expires = requestExpiry(expiry, now);
    if (grantTarget(grant.topic, grant.environment, grant.deliveryTopic) == Role::mac)
        request.presentation = "mac-reply-alert-v1";
    request.kind = kind;
    request.session = sessionText;

    PreparedRequest prepared = buildRequest(requestGateway(settings, route, grant), route.grant, request, identity);
    logPrepared(prepared, grant, kind, session);
    return prepared;
}

PreparedRequest offerRequest(const GatewaySettings& settings, std::string_view signal, Date expiry,
                             const APNSRoute& route, const PairingIdentity& identity, Date now,
                             const std::optional<std::string>& deviceName) {
    const Grant grant = routeGrant(route, identity, ExpectedRole::any);
    PushRequest request;
    request.grant = route.grant.signature;
    request.signal = std::string(signal);
    request.expires = requestExpiry(expiry, now);
    if (verifyConnectionAlert(route, identity)) {
        request.presentation = "connection-alert-v1";
        auto name = deviceName ? vexa::sanitizedDisplayName(*deviceName) : std::nullopt;
        request.senderName = name.value_or("Mac");
    }
    if (signal.size() + 38 > 4096) throw APNSGatewayError(Case::tooLarge);
    checkSignalForm(signal);
    PreparedRequest prepared = buildRequest(requestGateway(settings, route, grant), route.grant, request, identity);
    logPrepared(prepared, grant, "offer", std::nullopt);
    return prepared;
}

}  // namespace APNSGateway

}  // namespace vexa::signaling
