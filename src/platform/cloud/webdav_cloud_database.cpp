/*
 * Keeps records as JSON resources in one WebDAV collection per container, with the server's ETag
 * as the change tag. The public methods hand a shared State to coroutine tasks, and each HTTP
 * request passes through send, which drives libsoup callbacks that collect the body up to a bound.
 * A save gets the password, locks the collection, writes each record with a conditional PUT and
 * unlocks. A fetch repeats its GET until the tag is strong and the body decodes. The password
 * lives in the Secret Service and is cached in State until the server answers 401.
 */
#include "platform/cloud/webdav_cloud_database.h"

#include <libsecret/secret.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/cloud/gio_task.h"
#include "platform/cloud/record_json.h"

namespace vexa::platform::cloud {

using namespace std::chrono_literals;

namespace {

// Another writer's lock on the collection is waited out for about three seconds, in steps of random
// length so that two writers do not keep meeting. A lock that its writer never released (a crash) ends
// on the server after ten seconds.
constexpr int kLockAttempts = 60;
// Sixty attempts have 59 waits between them, and at a mean of 50 ms that is about 2.95 seconds,
// not counting the requests themselves.
constexpr int kLockWaitLeastMs = 20;
constexpr int kLockWaitMostMs = 80;
constexpr const char* kLockTimeout = "Second-10";
// Apache keeps an ETag weak for a second after a write; a few short waits outlast that.
constexpr int kWeakTagFetches = 6;
// The sixth weak reply gives up, so at most five of these waits are made, 1.5 seconds in all.
constexpr auto kWeakTagWait = 300ms;
// Apache sizes a GET reply by the file it found before opening it: a record replaced in between is sent
// cut to the old length. Such a read is taken again; the wait grows by this step each time.
constexpr int kTornFetches = 4;
// The waits are 50, 100 and 150 ms; the fourth unreadable body is reported as an error.
constexpr auto kTornWaitStep = 50ms;

// Describes how passwords are filed: by the pair of url and user. The schema name and the
// attribute names are part of what a lookup matches, so changing either would leave passwords
// stored earlier unfound. The object is static because the pointer is handed to asynchronous
// calls.
const SecretSchema* passwordSchema() {
    static const SecretSchema schema = {"dev.quenmor.vexa.cloud.WebDAV",
                                        SECRET_SCHEMA_NONE,
                                        {{"url", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SecretSchemaAttributeType(0)}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Owns the error a GLib call may set, so that early returns and throws free it too. Use a fresh
// holder for each call, as GLib expects the pointer to be null on entry.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
};

// Sorts a transport failure into a CloudError. Cancellation is tested first so that it is not
// reported as a network fault, and a rejected certificate gets a code apart from the network ones.
// A null error yields networkFailure with the text "unknown error".
CloudError networkError(const GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return CloudError(CloudErrorCode::operationCancelled, text);
    if (error && error->domain == G_RESOLVER_ERROR)
        return CloudError(CloudErrorCode::networkUnavailable, "The WebDAV server cannot be found: " + text);
    if (error && error->domain == G_IO_ERROR &&
        (error->code == G_IO_ERROR_NETWORK_UNREACHABLE || error->code == G_IO_ERROR_HOST_UNREACHABLE))
        return CloudError(CloudErrorCode::networkUnavailable, "The WebDAV server cannot be reached: " + text);
    if (error && error->domain == G_TLS_ERROR)
        return CloudError(CloudErrorCode::serverRejectedRequest,
                          "The WebDAV server's certificate is not accepted: " + text);
    return CloudError(CloudErrorCode::networkFailure, "The WebDAV server cannot be reached: " + text);
}

// Reads both forms of the Retry-After header and returns seconds from now. "120" gives 120.0, an
// HTTP date gives the time left until it, and a date already past gives 0. A missing or unreadable
// header gives nothing.
std::optional<double> parseRetryAfter(const char* value) {
    if (!value) return std::nullopt;
    std::string text(value);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    // Only digits and dots reach the number parser, so "inf" or "1e5" is not taken as a count.
    // "1.2.3" gets this far, but parsing stops at the second dot and the end check refuses it.
    if (!text.empty() && text.find_first_not_of("0123456789.") == std::string::npos) {
        char* end = nullptr;
        double seconds = g_ascii_strtod(text.c_str(), &end);
        if (end && *end == '\0' && std::isfinite(seconds) && seconds >= 0) return seconds;
        return std::nullopt;
    }
    GDateTime* when = soup_date_time_new_from_http_string(text.c_str());
    if (!when) return std::nullopt;
    GDateTime* now = g_date_time_new_now_utc();
    // The difference is in microseconds, so 1,500,000 becomes 1.5 seconds.
    double seconds = double(g_date_time_difference(when, now)) / G_TIME_SPAN_SECOND;
    g_date_time_unref(now);
    g_date_time_unref(when);
    return seconds > 0 ? seconds : 0.0;
}

// What send keeps of a response. The optional members are empty when the server did not send the
// header, or, for retryAfter, when it could not be read.
struct Reply {
    guint status = 0;
    std::string reason;
    std::string body;
    std::optional<std::string> etag;
    std::optional<std::string> lockToken;
    std::optional<double> retryAfter;
};

// Turns an unexpected status into a CloudError whose text begins with the caller's description of
// the step. The server's Retry-After travels along, so a 503 asking for 5 seconds gives
// serviceUnavailable with 5.0.
CloudError httpError(const Reply& reply, const std::string& what) {
    const std::string text = what + ": the WebDAV server answered " + std::to_string(reply.status) +
                             (reply.reason.empty() ? "" : " " + reply.reason);
    auto code = [&] {
        switch (reply.status) {
            case 400:
                return CloudErrorCode::invalidArguments;
            case 401:
                return CloudErrorCode::notAuthenticated;
            case 403:
                return CloudErrorCode::permissionFailure;
            case 404:
                return CloudErrorCode::unknownItem;
            case 405:
            case 501:
                return CloudErrorCode::badDatabase;
            case 412:
                return CloudErrorCode::serverRecordChanged;
            case 413:
                return CloudErrorCode::limitExceeded;
            case 423:
                return CloudErrorCode::zoneBusy;
            case 429:
                return CloudErrorCode::requestRateLimited;
            case 502:
            case 503:
            case 504:
                return CloudErrorCode::serviceUnavailable;
            case 507:
                return CloudErrorCode::quotaExceeded;
            default:
                // Statuses not listed are split at 500: a 500 is internalError, while a 301 or 409
                // is serverRejectedRequest.
                return reply.status >= 500 ? CloudErrorCode::internalError : CloudErrorCode::serverRejectedRequest;
        }
    }();
    return CloudError(code, text, reply.retryAfter);
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    GInetAddress* address = g_inet_address_new_from_string(host.c_str());
    if (!address) return false;
    bool loopback = g_inet_address_get_is_loopback(address);
    g_object_unref(address);
    return loopback;
}

}  // namespace

// Shared by the database object and its running tasks. Each task holds its own reference, so the
// State outlives the database object while a request is still going on.
struct WebDavCloudDatabase::State {
    std::string container;
    std::string url;   // as configured: the key of the stored password
    std::string base;  // ends with "/"
    std::string user;
    std::string accountID;
    // Set by the constructor and thrown by the operations, so a bad address surfaces at the first
    // call and not at construction.
    std::optional<CloudError> addressProblem;
    std::shared_ptr<Clock> clock;
    SoupSession* session = nullptr;
    std::optional<std::string> password;  // looked up once, dropped when the server refuses it
    // Set after a successful GET, MKCOL or probe and not reset here. It saves a MKCOL before the
    // lock; a collection that vanished later is noticed by the 409 on a PUT.
    bool collectionExists = false;

    ~State() {
        if (session) g_object_unref(session);
    }
    std::string collectionURL() const {
        // With no extra characters allowed, a slash is escaped too: "a/b" becomes "a%2Fb" and
        // stays one path segment.
        gchar* escaped = g_uri_escape_string(container.c_str(), nullptr, FALSE);
        std::string out = base + escaped + "/";
        g_free(escaped);
        return out;
    }
    // The name goes into the URL unescaped, so callers must have passed it through
    // isValidRecordName first.
    std::string recordURL(const std::string& name) const { return collectionURL() + name + ".json"; }
};

namespace {

using StatePtr = std::shared_ptr<WebDavCloudDatabase::State>;

// Takes over the reference that soup_message_new returns. Copying is disabled because two owners
// would release that reference twice.
struct MessageRef {
    SoupMessage* message;
    explicit MessageRef(SoupMessage* m) : message(m) {}
    MessageRef(const MessageRef&) = delete;
    ~MessageRef() { g_object_unref(message); }
};

// A request as plain values, so that it can be copied and sent again. Without a body the
// contentType is not used.
struct Request {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::string contentType;
};

// No reply of the server is larger than the largest record: one is read only up to that bound, and a
// longer one is abandoned with its connection rather than held in memory.
constexpr std::size_t kMaxReplyBytes = kMaxRecordBytes;
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// One request and its body, read with a bound. Each soup callback holds a reference until it runs.
struct BoundedExchange {
    BoundedExchange(std::shared_ptr<SoupSession> s, std::shared_ptr<MessageRef> m)
        : session(std::move(s)), message(std::move(m)) {}
    BoundedExchange(const BoundedExchange&) = delete;
    ~BoundedExchange() {
        if (stream) g_object_unref(stream);
        g_object_unref(cancellable);
    }
    std::shared_ptr<SoupSession> session;
    std::shared_ptr<MessageRef> message;
    // Each exchange has its own cancellable, so stopping one request leaves the others on the same
    // session alone.
    GCancellable* cancellable = g_cancellable_new();
    GInputStream* stream = nullptr;
    // Filled by readBounded before the request starts; the callbacks rely on that and use it
    // unchecked.
    std::optional<Resolver<std::string>> resolver;
    std::string body;

    // Ends the exchange with limitExceeded. Callers must return right after it and start no
    // further read, since the resolver has then been used.
    void refuseOversized() {
        g_cancellable_cancel(cancellable);  // drops the connection with the rest of the reply
        resolver->fail(CloudError(CloudErrorCode::limitExceeded, "The WebDAV server's reply is larger than " +
                                                                     std::to_string(kMaxReplyBytes) + " bytes"));
    }
};

using ExchangeRef = std::shared_ptr<BoundedExchange>;

void readMoreBody(const ExchangeRef& exchange);

// One step of the read loop: an error fails the task, zero bytes mean the end and hand over the
// body, a body over the bound is refused, and otherwise the next read starts. The heap-allocated
// reference passed as data is taken over here and freed on each path.
void onBodyRead(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ExchangeRef> holder(static_cast<ExchangeRef*>(data));
    ExchangeRef exchange = *holder;
    GErrorHolder error;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error.error);
    if (!bytes) {
        // A cancelled read also arrives here, and networkError maps it to operationCancelled.
        exchange->resolver->fail(networkError(error.error));
        return;
    }
    gsize size = 0;
    const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size > 0) exchange->body.append(chunk, size);
    g_bytes_unref(bytes);
    if (size == 0) {
        exchange->resolver->resolve(std::move(exchange->body));
        return;
    }
    if (exchange->body.size() > kMaxReplyBytes) {
        exchange->refuseOversized();
        return;
    }
    readMoreBody(exchange);
}

void readMoreBody(const ExchangeRef& exchange) {
    // One byte beyond the bound may be requested, which tells a reply of exactly the maximum from
    // a longer one. With 1,048,576 bytes held, the next read asks for 1 byte: getting none
    // completes the body, getting one refuses it. The subtraction cannot wrap, because onBodyRead
    // stops as soon as the body exceeds the bound.
    const std::size_t want = std::min(kReadChunkBytes, kMaxReplyBytes + 1 - exchange->body.size());
    g_input_stream_read_bytes_async(exchange->stream, want, G_PRIORITY_DEFAULT, exchange->cancellable, onBodyRead,
                                    new ExchangeRef(exchange));
}

// Runs when the response headers are in and the body is still to be read. Like onBodyRead, it
// takes over and frees the reference passed as data.
void onReplyHead(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ExchangeRef> holder(static_cast<ExchangeRef*>(data));
    ExchangeRef exchange = *holder;
    GErrorHolder error;
    exchange->stream = soup_session_send_finish(exchange->session.get(), result, &error.error);
    if (!exchange->stream) {
        exchange->resolver->fail(networkError(error.error));
        return;
    }
    auto* headers = soup_message_get_response_headers(exchange->message->message);
    // A declared length over the bound is refused before any body is read. Chunked replies declare
    // none, so for them the check in onBodyRead decides.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        soup_message_headers_get_content_length(headers) > goffset(kMaxReplyBytes)) {
        exchange->refuseOversized();
        return;
    }
    readMoreBody(exchange);
}

// Starts the exchange and suspends the awaiting task until one of the callbacks resolves or fails
// it with the whole body.
SuspendWith<std::string> readBounded(ExchangeRef exchange) {
    return suspendWith<std::string>([exchange](Resolver<std::string> resolver) {
        exchange->resolver.emplace(resolver);
        // The exchange stores the resolver, so a strong reference in the resolver's cancel handler
        // could keep both alive in a cycle.
        std::weak_ptr<BoundedExchange> weak = exchange;
        resolver.setOnCancel([weak] {
            if (auto e = weak.lock()) g_cancellable_cancel(e->cancellable);
        });
        soup_session_send_async(exchange->session.get(), exchange->message->message, G_PRIORITY_DEFAULT,
                                exchange->cancellable, onReplyHead, new ExchangeRef(exchange));
    });
}

// (g++ 12 miscompiles string literals bound to parameters inside co_await expressions, so requests are
// built as values first.)
Task<Reply> send(StatePtr state, Request request, std::string password) {
    const auto& method = request.method;
    const auto& url = request.url;
    const auto& headers = request.headers;
    const auto& body = request.body;
    const auto& contentType = request.contentType;
    SoupMessage* raw = soup_message_new(method.c_str(), url.c_str());
    // libsoup returns null for a URL it cannot parse, which must be caught before the message is
    // wrapped and used.
    if (!raw) throw CloudError(CloudErrorCode::badContainer, "The WebDAV address is not valid");
    auto message = std::make_shared<MessageRef>(raw);
    // A redirect is handed back as an ordinary status instead of being followed, so a 301 to a GET
    // ends in httpError.
    soup_message_add_flags(raw, SOUP_MESSAGE_NO_REDIRECT);
    // libsoup keeps connections only for methods it knows to be idempotent; PROPFIND only reads, and
    // the listener's polls would otherwise pay a new TLS connection each.
    if (method == "PROPFIND") soup_message_add_flags(raw, SOUP_MESSAGE_IDEMPOTENT);
    auto* requestHeaders = soup_message_get_request_headers(raw);
    for (const auto& [name, value] : headers) soup_message_headers_replace(requestHeaders, name.c_str(), value.c_str());
    if (body) {
        // The bytes are a copy of the body, and the message takes its own reference to them; the
        // local one is released at once.
        GBytes* bytes = g_bytes_new(body->data(), body->size());
        soup_message_set_request_body_from_bytes(raw, contentType.c_str(), bytes);
        g_bytes_unref(bytes);
    }
    // Basic credentials go with every request (the address is https or loopback): no 401 round trip, and
    // no restart of a request whose body was already sent. A refused password ends in 401.
    {
        const std::string pair = state->user + ":" + password;
        const std::string authorization =
            "Basic " + base64Encode(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size());
        soup_message_headers_replace(requestHeaders, "Authorization", authorization.c_str());
    }
    // The callbacks may come after a cancelled task has dropped the state: the exchange keeps its own
    // session.
    std::shared_ptr<SoupSession> session(SOUP_SESSION(g_object_ref(state->session)),
                                         [](SoupSession* s) { g_object_unref(s); });
    auto exchange = std::make_shared<BoundedExchange>(std::move(session), message);
    // Status and headers are read from raw only after this await. That works because the local
    // message reference keeps it alive across the suspension.
    auto payload = co_await readBounded(exchange);
    Reply reply;
    reply.status = soup_message_get_status(raw);
    if (const char* reason = soup_message_get_reason_phrase(raw)) reply.reason = reason;
    reply.body = std::move(payload);
    auto* responseHeaders = soup_message_get_response_headers(raw);
    if (const char* etag = soup_message_headers_get_one(responseHeaders, "ETag")) reply.etag = etag;
    if (const char* token = soup_message_headers_get_one(responseHeaders, "Lock-Token")) reply.lockToken = token;
    reply.retryAfter = parseRetryAfter(soup_message_headers_get_one(responseHeaders, "Retry-After"));
    co_return reply;
}

// Weak tags look like W/"abc". HTTP compares If-Match strongly, so a weak tag never matches there
// and is of no use as a change tag.
bool isWeak(const std::string& etag) { return etag.starts_with("W/"); }

void requireAddress(const StatePtr& state) {
    if (state->addressProblem) throw *state->addressProblem;
}

// The stored password; nothing when none is stored. An unreachable keyring is a passing problem.
Task<std::optional<std::string>> password(StatePtr state) {
    if (state->password) co_return state->password;
    std::optional<std::string> found;
    try {
        found = co_await lookupWebDavPassword(state->url, state->user);
    } catch (const CancellationError&) {
        // Handled ahead of the general case so that a cancelled lookup stays a cancellation and is
        // not reported as a keyring problem.
        throw;
    } catch (const std::exception& e) {
        throw CloudError(CloudErrorCode::accountTemporarilyUnavailable,
                         std::string("The keyring cannot be read: ") + e.what(), 30.0);
    }
    // A missing password is not remembered: the empty optional looks like "not looked up", so the
    // next call asks the keyring again.
    state->password = found;
    co_return found;
}

// The address is checked before the keyring is touched, so fetches and saves to a refused address
// end here without any request.
Task<std::string> requirePassword(StatePtr state) {
    requireAddress(state);
    auto found = co_await password(state);
    if (!found) throw CloudError(CloudErrorCode::notAuthenticated, "No WebDAV password is stored for " + state->user);
    co_return *found;
}

// A refused password is looked up again next time: the user may have stored a new one.
void noteRefusal(const StatePtr& state, const Reply& reply) {
    // Only the cached copy is dropped. The request that was refused is not repeated here, and a
    // 403 keeps the password.
    if (reply.status == 401) state->password.reset();
}

// Finds the account status by asking the server for one property of the base collection. The
// address check stands outside the try block, so a bad address throws while an unreadable keyring
// gives couldNotDetermine.
Task<AccountStatus> statusTask(StatePtr state) {
    requireAddress(state);
    std::optional<std::string> found;
    try {
        found = co_await password(state);
    } catch (const CloudError&) {
        co_return AccountStatus::couldNotDetermine;
    }
    if (!found) co_return AccountStatus::noAccount;
    // Depth 0 limits the answer to the collection itself; its members would make the reply grow
    // with their number.
    Request request{"PROPFIND",
                    state->base,
                    {{"Depth", "0"}},
                    std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                                "<propfind xmlns=\"DAV:\"><prop><resourcetype/></prop></propfind>"),
                    "application/xml"};
    auto reply = co_await send(state, std::move(request), *found);
    noteRefusal(state, reply);
    switch (reply.status) {
        case 207:
        case 200:
            co_return AccountStatus::available;
        case 401:
            co_return AccountStatus::noAccount;
        case 403:
            co_return AccountStatus::restricted;
        case 404:
            // The base collection has to exist beforehand: makeCollection creates only the
            // container's collection below it.
            throw CloudError(CloudErrorCode::badContainer, "The WebDAV collection " + state->base + " does not exist");
        default:
            throw httpError(reply, "Checking the WebDAV account");
    }
}

// Makes no request and needs no password; the ID was put together from the address and the user in
// the constructor.
Task<std::string> accountTask(StatePtr state) {
    requireAddress(state);
    co_return state->accountID;
}

Task<CloudRecord> fetchTask(StatePtr state, RecordID id) {
    if (!isValidRecordName(id.recordName)) throw CloudError(CloudErrorCode::invalidArguments, "Invalid record name");
    auto secret = co_await requirePassword(state);
    const auto url = state->recordURL(id.recordName);
    // Counts undecodable bodies only, while fetch counts every GET. A weak tag on the sixth or a
    // later GET therefore gives up, even if some earlier ones were torn reads.
    int torn = 0;
    for (int fetch = 1;; ++fetch) {
        Request request{"GET", url, {{"Cache-Control", "no-cache"}}, std::nullopt, {}};
        auto reply = co_await send(state, std::move(request), secret);
        noteRefusal(state, reply);
        if (reply.status == 404) throw CloudError(CloudErrorCode::unknownItem, "Record not found");
        if (reply.status != 200) throw httpError(reply, "Reading a record");
        // A record was found, so its collection exists and a later save can lock it without a
        // MKCOL.
        state->collectionExists = true;
        if (!reply.etag)
            throw CloudError(CloudErrorCode::badDatabase,
                             "The WebDAV server sends no ETag, so it cannot keep concurrent writers apart");
        // The tag will be sent back in If-Match by a save, so the record is read again until the
        // server gives a strong one.
        if (isWeak(*reply.etag)) {
            if (fetch >= kWeakTagFetches)
                throw CloudError(CloudErrorCode::serviceUnavailable,
                                 "The WebDAV server has not settled the record's version yet", 1.0);
            co_await sleepFor(*state->clock, kWeakTagWait);
            continue;
        }
        // A body cut short is no longer valid JSON, which is how a torn read shows up here. Damage
        // that lasts looks the same and is reported once the retries are used up.
        auto record = decodeRecord(reply.body, id.recordName, false);
        if (!record && ++torn < kTornFetches) {
            co_await sleepFor(*state->clock, kTornWaitStep * torn);
            continue;
        }
        if (!record) throw CloudError(CloudErrorCode::internalError, "The record " + id.recordName + " is unreadable");
        // The tag is kept exactly as received, quotes included, because saveTask puts it into
        // If-Match unchanged.
        record->setChangeTag(*reply.etag);
        co_return std::move(*record);
    }
}

// Creates the container's collection and succeeds as well when it is already there, so concurrent
// first writers can all call it.
Task<void> makeCollection(StatePtr state, std::string secret) {
    Request request{"MKCOL", state->collectionURL(), {}, std::nullopt, {}};
    auto reply = co_await send(state, std::move(request), secret);
    noteRefusal(state, reply);
    // 405: it exists already. Another writer may have made and locked it meanwhile, which some servers
    // answer with 403 or 423: then it is there.
    if (reply.status != 201 && reply.status != 405) {
        Request probe{"PROPFIND", state->collectionURL(), {{"Depth", "0"}}, std::nullopt, {}};
        auto found = co_await send(state, std::move(probe), secret);
        noteRefusal(state, found);
        // The probe only decides whether the collection exists. When it does not, the error
        // describes the MKCOL reply, which tells why creating it failed.
        if (found.status != 207 && found.status != 200) throw httpError(reply, "Creating the WebDAV collection");
    }
    state->collectionExists = true;
}

// A server may check If-Match and write in two steps (Apache's mod_dav does), so two writers holding the
// same ETag could both succeed. An exclusive lock on the container's collection makes the check and the
// write one step for everyone who follows this protocol. The lock has depth 0: it already keeps others
// from adding records, and Apache's lock database breaks under the member locks of a deep one.
// Nothing when the server does not lock.
Task<std::optional<std::string>> lockCollection(StatePtr state, std::string secret) {
    // A lock on a missing collection would create an empty resource in its place.
    if (!state->collectionExists) co_await makeCollection(state, secret);
    for (int attempt = 1;; ++attempt) {
        Request request{"LOCK",
                        state->collectionURL(),
                        {{"Depth", "0"}, {"Timeout", kLockTimeout}},
                        std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><lockinfo xmlns=\"DAV:\">"
                                    "<lockscope><exclusive/></lockscope><locktype><write/></locktype>"
                                    "<owner>vexa</owner></lockinfo>"),
                        "application/xml"};
        auto reply = co_await send(state, std::move(request), secret);
        noteRefusal(state, reply);
        // A success without a Lock-Token header gives nothing to unlock with; it falls through to
        // the httpError below.
        if ((reply.status == 200 || reply.status == 201) && reply.lockToken) co_return reply.lockToken;
        // The server does not support LOCK. The save then goes on without a token and relies on
        // the conditional headers alone.
        if (reply.status == 405 || reply.status == 501) co_return std::nullopt;
        // A 207 is treated like 423, as a lock held by someone else, and leads to another attempt.
        if (reply.status != 423 && reply.status != 207) throw httpError(reply, "Locking the WebDAV collection");
        if (attempt >= kLockAttempts)
            throw CloudError(CloudErrorCode::zoneBusy, "Another writer keeps the record collection locked", 1.0);
        // The upper bound of g_random_int_range is exclusive, so the added 1 makes 80 ms a
        // possible wait.
        const auto wait = std::chrono::milliseconds(g_random_int_range(kLockWaitLeastMs, kLockWaitMostMs + 1));
        co_await sleepFor(*state->clock, wait);
    }
}

// The token is sent back in the form the LOCK reply gave it. The status of the answer is not
// examined, so only a failed exchange throws.
Task<void> unlockCollection(StatePtr state, std::string secret, std::string token) {
    Request request{"UNLOCK", state->collectionURL(), {{"Lock-Token", token}}, std::nullopt, {}};
    co_await send(state, std::move(request), secret);
}

// After a failure or a cancellation the lock is released by a task of its own.
Task<void> releaseInBackground(StatePtr state, std::string secret, std::string token) {
    try {
        co_await unlockCollection(state, secret, token);
    } catch (const std::exception&) {
        // The lock times out on the server.
    }
}

// Sends the PUT and, if the collection turns out to be missing, creates it and sends once more.
// The request is passed to send as a copy for that reason. The second reply is returned whatever
// its status.
Task<Reply> conditionalPut(StatePtr state, std::string secret, Request put) {
    auto reply = co_await send(state, put, secret);
    // WebDAV answers 409 to a PUT whose parent collection is missing. A 404 is read that way only
    // while the collection has not been seen to exist.
    if (reply.status == 409 || (reply.status == 404 && !state->collectionExists)) {
        // The container's collection is missing: make it, then try once more.
        co_await makeCollection(state, secret);
        reply = co_await send(state, put, secret);
    }
    co_return reply;
}

// Saves a batch with two kinds of failure. Problems of one record, such as a bad name, excessive
// size or a conflict, go into the results and the rest continues. Anything else stops the batch
// and is thrown without results, while records already written stay on the server.
Task<SaveResults> saveTask(StatePtr state, std::vector<CloudRecord> records) {
    auto secret = co_await requirePassword(state);
    std::vector<std::pair<CloudRecord, std::string>> pending;
    SaveResults results;
    for (auto& record : records) {
        // A copy, because the record itself is moved into pending further down.
        const auto id = record.recordID();
        if (!isValidRecordName(id.recordName)) {
            results.insert_or_assign(id, CloudError(CloudErrorCode::invalidArguments, "Invalid record name"));
            continue;
        }
        auto body = encodeRecord(record, false);
        if (body.size() > kMaxRecordBytes) {
            results.insert_or_assign(id, CloudError(CloudErrorCode::limitExceeded, "The record is too large"));
            continue;
        }
        pending.emplace_back(std::move(record), std::move(body));
    }
    // With nothing left to send, the server is not contacted and no lock is taken.
    if (pending.empty()) co_return results;

    auto token = co_await lockCollection(state, secret);
    // C++ forbids co_await inside a catch handler, so the exception is kept here and dealt with
    // after the block.
    std::exception_ptr failure;
    try {
        for (auto& [record, body] : pending) {
            const auto id = record.recordID();
            Request put{"PUT", state->recordURL(id.recordName), {}, body, "application/json"};
            // A tagged record may only replace the version it was read from, and an untagged one
            // may only create a new resource. If either condition fails the server answers 412.
            if (record.changeTag()) put.headers.emplace_back("If-Match", *record.changeTag());
            else put.headers.emplace_back("If-None-Match", "*");
            // The If header shows the server that this writer holds the lock. It names the
            // collection because the lock was taken there and not on the record; the token brings
            // its own angle brackets.
            if (token) put.headers.emplace_back("If", "<" + state->collectionURL() + "> (" + *token + ")");
            auto reply = co_await conditionalPut(state, secret, std::move(put));
            noteRefusal(state, reply);
            if (reply.status == 412) {
                results.insert_or_assign(
                    id, CloudError(CloudErrorCode::serverRecordChanged, "The record was changed by another writer"));
                continue;
            }
            // The collection is locked against this request, so the remaining records would fare
            // no better and the whole batch ends with zoneBusy.
            if (reply.status == 423 || reply.status == 207)
                throw CloudError(CloudErrorCode::zoneBusy, "Another writer holds the record collection", 1.0);
            if (reply.status != 200 && reply.status != 201 && reply.status != 204)
                throw httpError(reply, "Saving a record");
            // Without a strong tag in the reply, the returned record has no tag at all. Saving it
            // again as it is would send If-None-Match and end in a conflict, so it has to be
            // fetched first.
            record.setChangeTag(reply.etag && !isWeak(*reply.etag) ? reply.etag : std::nullopt);
            results.insert_or_assign(id, std::move(record));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (token) {
        // This task may itself be cancelled, so the unlock gets its own task and the failure is
        // passed on without waiting for it.
        if (failure) spawn(releaseInBackground(state, secret, *token));
        else try {
                co_await unlockCollection(state, secret, *token);
            } catch (const CloudError&) {
                // The records are saved; the lock times out on the server.
            }
    }
    if (failure) std::rethrow_exception(failure);
    co_return results;
}

}  // namespace

// Checks the address without any network access. A problem is recorded in the State, and the first
// one found is the one reported.
WebDavCloudDatabase::WebDavCloudDatabase(std::string containerIdentifier, std::string url, std::string user,
                                         std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>()) {
    state_->container = std::move(containerIdentifier);
    state_->url = url;
    state_->user = std::move(user);
    state_->clock = std::move(clock);
    // The options are variadic, so the numbers carry the u suffix to match the unsigned
    // properties, and the list must end with nullptr.
    state_->session = soup_session_new_with_options("timeout", 30u, "idle-timeout", 60u, "user-agent", "vexa", nullptr);

    GErrorHolder error;
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, &error.error);
    if (!uri) {
        state_->addressProblem = CloudError(CloudErrorCode::badContainer, "The WebDAV address is not valid");
        // Leaves base and accountID empty. The tasks check addressProblem before they read either
        // of them.
        return;
    }
    // The strings belong to the GUri, so they are copied before it is released below.
    const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    const int port = g_uri_get_port(uri);
    const bool hasUserInfo = g_uri_get_userinfo(uri) != nullptr;
    g_uri_unref(uri);
    if (host.empty() || (scheme != "https" && scheme != "http")) {
        state_->addressProblem = CloudError(CloudErrorCode::badContainer, "The WebDAV address is not valid");
    } else if (scheme == "http" && !isLoopbackHost(host)) {
        // Basic authentication would send the password in the clear.
        state_->addressProblem = CloudError(CloudErrorCode::badContainer, "The WebDAV address must use https");
    } else if (hasUserInfo) {
        state_->addressProblem =
            CloudError(CloudErrorCode::badContainer, "The WebDAV address must not hold a user or password");
    }
    // collectionURL appends straight to the base, so the slash must be there. The url member stays
    // as typed, because it is the key of the stored password.
    state_->base = url.ends_with("/") ? url : url + "/";
    // g_uri_get_port returns -1 when the URL names no port, and then none is added; port 8443 ends
    // the ID with ":8443".
    state_->accountID = state_->user + "@" + host + (port > 0 ? ":" + std::to_string(port) : "");
}

// Running tasks keep their own references to the State, so the session is released only after the
// last of them has finished.
WebDavCloudDatabase::~WebDavCloudDatabase() = default;

const std::string& WebDavCloudDatabase::containerIdentifier() const { return state_->container; }
Task<AccountStatus> WebDavCloudDatabase::accountStatus() { return statusTask(state_); }
Task<std::string> WebDavCloudDatabase::userRecordID() { return accountTask(state_); }
Task<CloudRecord> WebDavCloudDatabase::fetchRecord(RecordID id) { return fetchTask(state_, std::move(id)); }
Task<SaveResults> WebDavCloudDatabase::saveRecords(std::vector<CloudRecord> records) {
    return saveTask(state_, std::move(records));
}

// --- the password in the Secret Service ----------------------------------------------------------------

namespace {
std::runtime_error secretError(const GError* error) {
    return std::runtime_error(std::string("Secret Service: ") + (error ? error->message : "unknown error"));
}
}  // namespace

// Files the password under the exact url and user, replacing one stored for the same pair. The url
// must be spelled as it is passed to WebDavCloudDatabase: with a trailing slash on only one side,
// the lookup finds nothing.
Task<void> storeWebDavPassword(std::string url, std::string user, std::string password) {
    const std::string label = std::string("VEXA WebDAV password for ") + user;
    GioStart start = [url, user, password, label](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        // The attributes are name and value pairs closed by nullptr, and their names must be those
        // in passwordSchema.
        secret_password_store(passwordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), cancellable,
                              done, data, "url", url.c_str(), "user", user.c_str(), nullptr);
    };
    std::function<void(GObject*, GAsyncResult*)> finish = [](GObject*, GAsyncResult* result) {
        GErrorHolder error;
        // An exception thrown in a finish function is caught by gioCall and raised in the awaiting
        // task.
        if (!secret_password_store_finish(result, &error.error)) throw secretError(error.error);
    };
    co_await gioCall<void>(std::move(start), std::move(finish));
}

// Returns nothing when no password matches and throws when the Secret Service fails; password()
// turns such a failure into a temporary account problem.
Task<std::optional<std::string>> lookupWebDavPassword(std::string url, std::string user) {
    GioStart start = [url, user](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_password_lookup(passwordSchema(), cancellable, done, data, "url", url.c_str(), "user", user.c_str(),
                               nullptr);
    };
    std::function<std::optional<std::string>(GObject*, GAsyncResult*)> finish = [](GObject*, GAsyncResult* result) {
        GErrorHolder error;
        gchar* found = secret_password_lookup_finish(result, &error.error);
        // A null result stands for both a failure and no match, so the error is examined first.
        if (error.error) throw secretError(error.error);
        if (!found) return std::optional<std::string>();
        std::string out(found);
        // The string came from libsecret and has to go back through secret_password_free, not
        // g_free, after it was copied.
        secret_password_free(found);
        return std::optional<std::string>(std::move(out));
    };
    co_return co_await gioCall<std::optional<std::string>>(std::move(start), std::move(finish));
}

// Removes the stored password only. A database that has already cached it goes on using its copy
// until the server answers 401.
Task<void> clearWebDavPassword(std::string url, std::string user) {
    GioStart start = [url, user](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_password_clear(passwordSchema(), cancellable, done, data, "url", url.c_str(), "user", user.c_str(),
                              nullptr);
    };
    std::function<void(GObject*, GAsyncResult*)> finish = [](GObject*, GAsyncResult* result) {
        GErrorHolder error;
        // The returned boolean only says whether something was removed, so it is ignored: clearing
        // a password that is not there counts as success.
        secret_password_clear_finish(result, &error.error);
        if (error.error) throw secretError(error.error);
    };
    co_await gioCall<void>(std::move(start), std::move(finish));
}

}  // namespace vexa::platform::cloud
