/*
 * Sends a prepared request to the gateway and turns what comes back into an accepted response or a
 * thrown error. post awaits send, which starts a chain of libsoup callbacks, onSent and then
 * onRead for each chunk, that ends by settling one resolver. The callbacks share an Exchange
 * holding the stream, the timer and the answer gathered so far. Transport failures arise as
 * GatewayNetworkError, answers that do not count as acceptance as APNSGatewayError, and post logs
 * either before passing it on. The session comes from PushGateway, which builds it when first
 * asked.
 */
#include "signaling/post.h"

#include <algorithm>
#include <cctype>

#include <libsoup/soup.h>

#include "base/debug_log.h"
#include "signaling/client.h"

namespace vexa::signaling {

using Case = APNSGatewayError::Case;

// --- GatewayNetworkError ---

GatewayNetworkError::GatewayNetworkError(std::string domain, int code, std::string message)
    : domain_(std::move(domain)), code_(code), message_(std::move(message)) {}

GatewayNetworkError GatewayNetworkError::fromGError(const GError* error) {
    if (error->domain == G_IO_ERROR) return GatewayNetworkError("io", error->code, error->message);
    // A lookup failure of whatever kind takes the I/O code for an unknown host, so the log shows
    // it as a plain number; the resolver's own code is dropped.
    if (error->domain == G_RESOLVER_ERROR) return GatewayNetworkError("io", G_IO_ERROR_HOST_NOT_FOUND, error->message);
    if (error->domain == G_TLS_ERROR) return GatewayNetworkError("tls", error->code, error->message);
    if (error->domain == SOUP_SESSION_ERROR) return GatewayNetworkError("http", error->code, error->message);
    return GatewayNetworkError(g_quark_to_string(error->domain), error->code, error->message);
}

GatewayNetworkError GatewayNetworkError::timedOut() {
    return GatewayNetworkError("io", G_IO_ERROR_TIMED_OUT, "the request timed out");
}

bool GatewayNetworkError::isTimeout() const { return domain_ == "io" && code_ == G_IO_ERROR_TIMED_OUT; }

// An I/O error with code 24 is written "24", a TLS error with code 2 "tls.2".
std::string GatewayNetworkError::logCode() const {
    return domain_ == "io" ? std::to_string(code_) : domain_ + "." + std::to_string(code_);
}

// Names match without regard to ASCII case, and the first match wins when a header is repeated.
// The view is copied into a string because the C comparison needs a terminating zero.
std::optional<std::string> HTTPResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    return std::nullopt;
}

// --- the session ---

GatewaySession::GatewaySession(std::shared_ptr<Clock> clock, std::optional<std::filesystem::path> trustedAuthorities)
    : session_(soup_session_new()), clock_(std::move(clock)) {
    if (trustedAuthorities) {
        GError* error = nullptr;
        GTlsDatabase* database = g_tls_file_database_new(trustedAuthorities->c_str(), &error);
        if (!database) {
            // The text is copied before g_clear_error frees it. The session is released by hand
            // here because a destructor does not run for an object whose constructor throws.
            const std::string message = error ? error->message : "unreadable";
            g_clear_error(&error);
            g_object_unref(session_);
            throw GatewayNetworkError("tls", 0, "trusted authorities: " + message);
        }
        soup_session_set_tls_database(session_, database);
        // The session holds its own reference to the database, so the one from the constructor
        // call is given up.
        g_object_unref(database);
    }
}

GatewaySession::~GatewaySession() {
    // Each Exchange owns a share of its session, so none is still running here; the abort closes
    // the idle connections that were kept for reuse.
    soup_session_abort(session_);
    g_object_unref(session_);
}

std::shared_ptr<GatewaySession> PushGateway::session() {
    if (!session_) {
        const auto& authorities = settings_.trustedAuthorities;
        // If the constructor throws, the assignment never happens and session_ stays empty, which
        // is what makes the next call try again.
        session_ = std::make_shared<GatewaySession>(
            Clock::system(), authorities ? std::optional<std::filesystem::path>(*authorities) : std::nullopt);
    }
    return session_;
}

// --- posting ---

namespace {

struct Raw {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    bool overLimit = false;
};

// One exchange on the session. The soup callbacks each hold a reference until they run.
struct Exchange {
    // Keeps the session alive for this request even if PushGateway::setSettings drops it
    // meanwhile.
    std::shared_ptr<GatewaySession> session;
    SoupMessage* message = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    GInputStream* stream = nullptr;
    std::optional<Resolver<Raw>> resolver;
    std::function<void()> cancelTimer;
    // The timer and the caller stop a request through the same cancellable, and GIO reports both
    // alike; this flag tells fail which of the two it was.
    bool timedOut = false;
    Raw raw;

    ~Exchange() {
        if (stream) g_object_unref(stream);
        if (message) g_object_unref(message);
        g_object_unref(cancellable);
    }
    void finish() {
        // The member is emptied before the call, so a second finish does nothing.
        if (cancelTimer) std::exchange(cancelTimer, nullptr)();
    }
    // Takes ownership of the error. Its text is copied into the GatewayNetworkError before it is
    // freed.
    void fail(GError* error) {
        finish();
        if (timedOut) resolver->fail(GatewayNetworkError::timedOut());
        else resolver->fail(GatewayNetworkError::fromGError(error));
        g_error_free(error);
    }
};

using ExchangeRef = std::shared_ptr<Exchange>;

void readMore(const ExchangeRef& exchange);

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the heap-allocated reference that was passed as callback data, so it is released
    // on every return path.
    std::unique_ptr<ExchangeRef> holder(static_cast<ExchangeRef*>(data));
    ExchangeRef exchange = *holder;
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!bytes) {
        exchange->fail(error);
        return;
    }
    gsize size = 0;
    const auto* chunk = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    exchange->raw.body.insert(exchange->raw.body.end(), chunk, chunk + size);
    g_bytes_unref(bytes);
    // An empty chunk is how GIO reports the end of the stream; a failed read gives null instead
    // and was handled above.
    if (size == 0) {
        exchange->finish();
        exchange->resolver->resolve(std::move(exchange->raw));
        return;
    }
    if (exchange->raw.body.size() > APNSGateway::maximumResponseBytes) {
        exchange->raw.overLimit = true;
        g_cancellable_cancel(exchange->cancellable);  // abandon the rest of the answer
        exchange->finish();
        exchange->resolver->resolve(std::move(exchange->raw));
        return;
    }
    readMore(exchange);
}

void readMore(const ExchangeRef& exchange) {
    // Asks for one byte beyond the limit so that an answer of exactly 512 bytes can be told from a
    // longer one. With 200 bytes held it asks for up to 313; with 512 held it asks for one, which
    // brings either the end or the 513th byte. It never asks for zero, which would look like the
    // end, because onRead stops at 513.
    const std::size_t want = APNSGateway::maximumResponseBytes + 1 - exchange->raw.body.size();
    g_input_stream_read_bytes_async(exchange->stream, want, G_PRIORITY_DEFAULT, exchange->cancellable, onRead,
                                    new ExchangeRef(exchange));
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ExchangeRef> holder(static_cast<ExchangeRef*>(data));
    ExchangeRef exchange = *holder;
    GError* error = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (!stream) {
        exchange->fail(error);
        return;
    }
    // The finish call hands over the stream, and the Exchange destructor releases it.
    exchange->stream = stream;
    exchange->raw.status = static_cast<int>(soup_message_get_status(exchange->message));
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_message_get_response_headers(exchange->message));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) exchange->raw.headers.emplace_back(name, value);
    readMore(exchange);
}

SuspendWith<Raw> send(const PreparedRequest& request, std::shared_ptr<GatewaySession> session) {
    return suspendWith<Raw>([request, session](Resolver<Raw> resolver) {
        auto exchange = std::make_shared<Exchange>();
        exchange->session = session;
        exchange->resolver.emplace(resolver);
        exchange->message = soup_message_new(request.method.c_str(), request.url.c_str());
        if (!exchange->message) {
            resolver.fail(GatewayNetworkError("io", G_IO_ERROR_INVALID_ARGUMENT, "unusable address " + request.url));
            return;
        }
        // Idempotent lets the session send on a kept connection; libsoup otherwise opens a new TLS
        // connection for every POST. The gateway's requests carry their own ids and the receivers drop
        // repeats, so a request resent after a dropped connection does no harm.
        soup_message_add_flags(exchange->message,
                               static_cast<SoupMessageFlags>(SOUP_MESSAGE_NO_REDIRECT | SOUP_MESSAGE_IDEMPOTENT));
        SoupMessageHeaders* headers = soup_message_get_request_headers(exchange->message);
        std::string contentType;
        for (const auto& [key, value] : request.headers) {
            // Content-Type is held back because libsoup sets it together with the body; without a
            // body it is set separately below.
            if (g_ascii_strcasecmp(key.c_str(), "Content-Type") == 0) contentType = value;
            else soup_message_headers_replace(headers, key.c_str(), value.c_str());
        }
        if (request.body) {
            GBytes* body = g_bytes_new(request.body->data(), request.body->size());
            soup_message_set_request_body_from_bytes(exchange->message,
                                                     contentType.empty() ? nullptr : contentType.c_str(), body);
            g_bytes_unref(body);
        } else if (!contentType.empty()) {
            soup_message_headers_replace(headers, "Content-Type", contentType.c_str());
        }
        // Weak references keep the timer and the cancel handler from prolonging the exchange; a
        // call that comes after its end finds nothing to do.
        std::weak_ptr<Exchange> weak = exchange;
        exchange->cancelTimer = session->clock().schedule(request.timeout, [weak] {
            if (auto e = weak.lock()) {
                // Set before cancelling, so that it is in place when the interrupted operation
                // reports back to fail.
                e->timedOut = true;
                g_cancellable_cancel(e->cancellable);
            }
        });
        resolver.setOnCancel([weak] {
            if (auto e = weak.lock()) g_cancellable_cancel(e->cancellable);
        });
        // The new reference belongs to onSent and keeps the exchange alive after this function
        // returns.
        soup_session_send_async(session->soup(), exchange->message, G_PRIORITY_DEFAULT, exchange->cancellable, onSent,
                                new ExchangeRef(exchange));
    });
}

// The reasons that may appear in the log. Others still reach the caller in the error: a 500 with
// "Boom" is logged as "http=500" alone.
const char* const serviceReasons[] = {"BadDeviceToken",       "DeviceTokenNotForTopic", "Unregistered",
                                      "InvalidProviderToken", "ExpiredProviderToken",   "TooManyRequests",
                                      "APNsRejected",         "APNsUnreachable",        "GatewayConfiguration"};

bool isServiceReason(const std::string& reason) {
    return std::any_of(std::begin(serviceReasons), std::end(serviceReasons),
                       [&](const char* r) { return reason == r; });
}

bool isVisibleASCII(std::string_view text, std::size_t maximum) {
    if (text.empty() || text.size() > maximum) return false;
    // Blanks and control characters fail the range, and so do bytes above 126, whether char is
    // signed or not.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 33 && c <= 126; });
}

void logFailure(const std::string& id, const std::string& detail) {
    DebugLogStore::log("push.gateway.failed requestID=" + id + " " + detail);
}

}  // namespace

namespace APNSGateway {

// Accepts up to 48 letters or underscores. A text that breaks the rule is dropped whole, not
// shortened, and the error then carries only the status.
std::optional<std::string> gatewayReason(const std::optional<std::string>& error) {
    if (!error || error->size() > 48) return std::nullopt;
    for (unsigned char c : *error)
        if (!std::isalpha(c) && c != '_') return std::nullopt;
    return error;
}

// The identifier is given only if the request itself asked for diagnostics, even when the response
// carries the header.
std::optional<std::string> diagnosticsHeader(const HTTPResponse& response, const PreparedRequest& request) {
    if (request.header("X-VEXA-Diagnostics") != "apns-delivery-v1") return std::nullopt;
    auto id = response.header("apns-unique-id");
    if (!id || !isVisibleASCII(*id, 128)) return std::nullopt;
    return id;
}

Task<HTTPResponse> post(PreparedRequest request, std::shared_ptr<GatewaySession> session) {
    const std::string id = requestID(request);
    Raw raw;
    try {
        raw = co_await send(request, session);
    } catch (const GatewayNetworkError& e) {
        logFailure(id, "urlError=" + e.logCode());
        throw;
    } catch (const CancellationError&) {
        logFailure(id, "urlError=" + std::to_string(G_IO_ERROR_CANCELLED));
        throw;
    }

    // Logs the refusal and hands the error back, so each throw below leaves exactly one failure
    // line.
    auto refuse = [&](const APNSGatewayError& error) {
        std::string detail = "invalid-response";
        if (error.which() == Case::gateway) {
            detail = "http=" + std::to_string(error.httpStatus());
            if (error.reason() && isServiceReason(*error.reason())) detail += " reason=" + *error.reason();
        }
        logFailure(id, detail);
        return error;
    };
    // A cut body is not decoded. Status 429 is still reported as such, so the caller can recognise
    // rate limiting; an overlong answer with another status, 200 or 500 alike, becomes
    // invalidResponse.
    if (raw.overLimit) {
        if (raw.status == 429) throw refuse(APNSGatewayError::gateway(429, std::nullopt));
        throw refuse(APNSGatewayError(Case::invalidResponse));
    }
    const auto answer =
        GatewayResponse::decode(std::string_view(reinterpret_cast<const char*>(raw.body.data()), raw.body.size()));
    if (raw.status == 200) {
        // Status 200 is not enough: the body must decode and say accepted is true.
        if (!answer || answer->accepted != true) throw refuse(APNSGatewayError(Case::invalidResponse));
    } else {
        throw refuse(APNSGatewayError::gateway(raw.status, answer ? gatewayReason(answer->error) : std::nullopt));
    }

    HTTPResponse response{raw.status, std::move(raw.headers), std::move(raw.body)};
    std::string line = "push.gateway.accepted requestID=" + id + " http=" + std::to_string(response.status);
    // The value is logged only if it parses as a UUID, and in the form Uuid prints, not as
    // received.
    if (auto apnsID = response.header("apns-id"))
        if (auto uuid = Uuid::parse(*apnsID)) line += " apnsID=" + uuid->string();
    if (auto delivery = diagnosticsHeader(response, request)) line += " deliveryID=" + *delivery;
    DebugLogStore::shared().append(line, std::nullopt, std::chrono::system_clock::now());
    co_return response;
}

Task<void> postThrough(std::shared_ptr<PushGateway> gateway, PreparedRequest request) {
    // session() can throw here, before post has begun; in that case no failure line is logged.
    auto posting = post(std::move(request), gateway->session());
    co_await std::move(posting);
}

}  // namespace APNSGateway

}  // namespace vexa::signaling
