#pragma once
// Posting prepared requests to the push gateway over one shared HTTPS session (libsoup): no cache,
// no cookies, redirections never followed; the answer is read as a stream and abandoned after 512 bytes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "signaling/client.h"
#include "signaling/gateway.h"

typedef struct _SoupSession SoupSession;
typedef struct _GError GError;

namespace vexa::signaling {

// A failure of the network or TLS layer. `code` keeps the GIO error code of the failure (timed out,
// cancelled, host not found, connection refused...); other domains keep their own code.
class GatewayNetworkError : public std::exception {
public:
    GatewayNetworkError(std::string domain, int code, std::string message);
    static GatewayNetworkError fromGError(const GError* error);
    static GatewayNetworkError timedOut();
    const std::string& domain() const { return domain_; }  // "io", "tls", "http" or the GLib domain name
    int code() const { return code_; }
    bool isTimeout() const;
    // The code as the failure log writes it: the plain number for I/O errors, "<domain>.<code>" otherwise.
    std::string logCode() const;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string domain_;
    int code_;
    std::string message_;
};

struct HTTPResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    std::optional<std::string> header(std::string_view name) const;
};

class GatewaySession {
public:
    // `trustedAuthorities`: a PEM file whose certificates replace the system's trust (for a private gateway).
    explicit GatewaySession(std::shared_ptr<Clock> clock = Clock::system(),
                            std::optional<std::filesystem::path> trustedAuthorities = std::nullopt);
    ~GatewaySession();
    GatewaySession(const GatewaySession&) = delete;
    GatewaySession& operator=(const GatewaySession&) = delete;

    SoupSession* soup() const { return session_; }
    Clock& clock() const { return *clock_; }

private:
    SoupSession* session_;
    std::shared_ptr<Clock> clock_;
};

// The push gateway one application posts to: its settings, which the pairing sheets may replace, and
// the session, made on first use with the trusted authorities the settings name then, and kept.
class PushGateway {
public:
    explicit PushGateway(GatewaySettings settings = GatewaySettings::deployment()) : settings_(std::move(settings)) {}

    const GatewaySettings& settings() const { return settings_; }
    // The next request opens a new session, with the trusted authorities the new settings name.
    void setSettings(GatewaySettings settings) {
        settings_ = std::move(settings);
        session_.reset();
    }
    // Throws GatewayNetworkError when the trusted authorities cannot be read (and tries again next time).
    std::shared_ptr<GatewaySession> session();

private:
    GatewaySettings settings_;
    std::shared_ptr<GatewaySession> session_;
};

namespace APNSGateway {

constexpr std::size_t maximumResponseBytes = 512;

// The gateway's accepted response; throws APNSGatewayError, GatewayNetworkError or CancellationError.
Task<HTTPResponse> post(PreparedRequest request, std::shared_ptr<GatewaySession> session);
// The same through `gateway`'s session, the answer dropped: what the push senders post with by default.
Task<void> postThrough(std::shared_ptr<PushGateway> gateway, PreparedRequest request);
std::optional<std::string> diagnosticsHeader(const HTTPResponse& response, const PreparedRequest& request);
std::optional<std::string> gatewayReason(const std::optional<std::string>& error);

}  // namespace APNSGateway

}  // namespace vexa::signaling
