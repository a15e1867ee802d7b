// vexa-push-gateway: accepts signed push requests over HTTPS and publishes them to each device's topic
// on the MQTT broker, after checking every envelope, signature and link of the request.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "broker.h"
#include "broker_guard.h"
#include "checks.h"
#include "keyexchange/invite.h"
#include "listener.h"
#include "platform/crypto/crypto.h"
#include "setup.h"
#include "tls.h"

using namespace vexa;
using namespace vexa::pushgateway;

namespace {

constexpr std::size_t maximumBody = 16 * 1024;
// One client address holds at most `connectionsPerAddress` of them (a further one takes the place of its
// oldest pending one), `handshakesPerAddress` in their TLS handshake; `handshakesInAll` are in it at most.
constexpr std::size_t maximumConnections = 256;
constexpr guint longestConnectionSeconds = 30;
// After an early refusal: how much of what the client still sends is read and dropped before closing.
constexpr std::size_t lingerBytes = 1024 * 1024;
constexpr guint lingerMilliseconds = 2000;

struct Options {
    std::string listenAddress = "127.0.0.1";
    int port = 8443;
    std::string certificate;
    std::string key;
    std::string state;      // the accounts file
    std::string brokerURL;  // what the registration answer names, "mqtts://host:port"
    BrokerOptions broker;
    // The broker's own socket, which the gateway reaches it by; with a port, devices reach it through the
    // gateway there.
    std::string brokerSocket;
    std::string brokerListenAddress;
    int brokerListenPort = 0;
};

// Accounts: token → environment and a salted digest of the broker secret (never the secret itself).
// Kept in the file, one JSON object, and beside it in "<file>.journal", one JSON line per account added
// since the file was last written whole. An account costs one appended line, not a rewrite of every
// account: the file is written whole on start, on stop, and when the journal has grown as long as it.
// A line cut off by a crash is left out on the next start; the lines before it stand.
class Accounts {
public:
    explicit Accounts(std::string file) : file_(std::move(file)), journal_(file_ + ".journal") {
        std::ifstream in(file_);
        if (in) {
            auto json = nlohmann::json::parse(in, nullptr, false);
            if (json.is_object()) accounts_ = std::move(json);
        }
        inFile_ = accounts_.size();
        // Cut back to its last whole line, so that a line appended next does not run on from a part.
        const std::size_t whole = replayJournal();
        if (::truncate(journal_.c_str(), static_cast<off_t>(whole)) != 0 && errno != ENOENT) {
            std::cerr << "accounts: " << journal_ << ": " << std::strerror(errno) << "\n";
            fragment_ = true;
        }
        try {
            compact();
        } catch (const std::exception& error) {
            std::cerr << "accounts: " << error.what() << "\n";
        }
    }
    ~Accounts() {
        try {
            if (journaled_ > 0) compact();
        } catch (const std::exception& error) {
            std::cerr << "accounts: " << error.what() << "\n";
        }
        if (journalFD_ >= 0) ::close(journalFD_);
    }
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    const nlohmann::json* find(const std::string& token) const {
        auto it = accounts_.find(token);
        return it == accounts_.end() ? nullptr : &*it;
    }
    static std::string digest(const std::string& salt, const std::string& secret) {
        return hexEncode(platform::crypto::sha256(salt + secret));
    }
    bool matches(const std::string& token, const std::string& secret) const {
        const auto* account = find(token);
        return account && (*account)["digest"] == digest((*account)["salt"].get<std::string>(), secret);
    }
    // Throws std::system_error when the journal cannot be written; the account is then not added.
    void add(const std::string& token, const std::string& environment, const std::string& secret) {
        const std::string salt = hexEncode(randomBytes(16));
        nlohmann::json account{{"environment", environment}, {"salt", salt}, {"digest", digest(salt, secret)}};
        nlohmann::json line = account;
        line["token"] = token;
        append(line.dump() + "\n");
        accounts_[token] = std::move(account);
        ++journaled_;
        if (journaled_ < std::max<std::size_t>(longestJournal, inFile_)) return;
        try {
            compact();
        } catch (const std::exception& error) {
            // The journal holds the account; writing the file is tried again with the next one.
            std::cerr << "accounts: " << error.what() << "\n";
        }
    }

private:
    // The journal's length below which it is never folded into the file.
    static constexpr std::size_t longestJournal = 256;

    // Returns the length of its whole lines.
    std::size_t replayJournal() {
        std::ifstream in(journal_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            auto line = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                              text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            if (!line.is_object() || !line.contains("token") || !line["token"].is_string()) continue;
            const std::string token = line["token"].get<std::string>();
            line.erase("token");
            accounts_[token] = std::move(line);
            ++journaled_;
        }
        return start;
    }

    int journal() {
        if (journalFD_ < 0) {
            journalFD_ = ::open(journal_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (journalFD_ < 0) throw std::system_error(errno, std::generic_category(), journal_);
        }
        return journalFD_;
    }

    // A line and its fsync; on failure the journal is cut back to where it was, so that the next line
    // does not run on from a part of this one. Where that fails too, the next line starts on a line of its
    // own: the part before it is left out on a start, and the line stands.
    void append(const std::string& line) {
        const std::string text = fragment_ ? "\n" + line : line;
        const int fd = journal();
        const off_t before = ::lseek(fd, 0, SEEK_END);
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        const int error = written < text.size() ? (errno ? errno : EIO) : (::fdatasync(fd) != 0 ? errno : 0);
        if (!error) {
            fragment_ = false;
            return;
        }
        if (written > 0 && (before < 0 || ::ftruncate(fd, before) != 0)) {
            fragment_ = true;
            ::close(journalFD_);
            journalFD_ = -1;
        }
        throw std::system_error(error, std::generic_category(), journal_);
    }

    // Writes every account to a new file, readable by the gateway's user only from its creation, renames
    // it over the file once it and the rename are on disk, and only then empties the journal.
    void compact() {
        const std::string text = accounts_.dump();
        const std::string temporary = file_ + ".new";
        ::unlink(temporary.c_str());
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), temporary);
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        const int error = written < text.size() ? (errno ? errno : EIO) : (::fsync(fd) != 0 ? errno : 0);
        ::close(fd);
        if (error || ::rename(temporary.c_str(), file_.c_str()) != 0) {
            const int cause = error ? error : errno;
            ::unlink(temporary.c_str());
            throw std::system_error(cause, std::generic_category(), file_);
        }
        syncFolder();
        if (::truncate(journal_.c_str(), 0) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), journal_);
        inFile_ = accounts_.size();
        journaled_ = 0;
        fragment_ = false;
    }

    void syncFolder() const {
        const auto slash = file_.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file_.substr(0, slash);
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), folder);
        const int error = ::fsync(fd) != 0 ? errno : 0;
        ::close(fd);
        if (error) throw std::system_error(error, std::generic_category(), folder);
    }

    std::string file_;
    std::string journal_;
    int journalFD_ = -1;
    nlohmann::json accounts_ = nlohmann::json::object();
    std::size_t inFile_ = 0;     // accounts in the file when it was last written whole
    std::size_t journaled_ = 0;  // lines in the journal
    bool fragment_ = false;      // the journal may end in part of a line
};

void answer(SoupServerMessage* message, int status, const nlohmann::json& body) {
    const std::string text = body.dump();
    soup_server_message_set_status(message, static_cast<guint>(status), nullptr);
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, text.data(), text.size());
}

void refuse(SoupServerMessage* message, const Refusal& refusal) {
    answer(message, refusal.status, {{"error", refusal.reason}});
}

// The connections the gateway serves: at most `maximumConnections` at a time, each for at most
// `longestConnectionSeconds` and `handshakeSeconds` of it to finish the TLS handshake, then handed to the
// HTTP server.
class WebListener : public Listener {
public:
    WebListener(SoupServer* server, std::shared_ptr<TlsContext> tls)
        : Listener(std::move(tls), {maximumConnections, connectionsPerAddress, handshakesInAll, handshakesPerAddress,
                                    handshakeSeconds, longestConnectionSeconds}),
          server_(server) {}

    // Answers `message` with 413 at once, from its headers, and takes its connection from the server so
    // that the body is never read.
    void refuseTooLarge(SoupServerMessage* message) {
        auto* connection = find(soup_server_message_get_remote_address(message));
        if (!connection || !connection->served) {
            answer413(message);
            return;
        }
        // Kept alive by these references until the close below is done.
        auto* closing = new Closing{G_IO_STREAM(g_object_ref(static_cast<GIOStream*>(connection->served))),
                                    G_SOCKET(g_object_ref(g_socket_connection_get_socket(connection->socket))),
                                    soup_server_message_steal_connection(message)};
        const std::string body = nlohmann::json{{"error", "TooLarge"}}.dump();
        closing->response =
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        g_output_stream_write_all_async(g_io_stream_get_output_stream(closing->tls), closing->response.data(),
                                        closing->response.size(), G_PRIORITY_DEFAULT, nullptr, onRefusalWritten,
                                        closing);
    }

    // The server finished a request on one of the connections: it is no longer pending.
    void answered(SoupServerMessage* message) {
        if (auto* connection = find(soup_server_message_get_remote_address(message))) connection->answered = true;
    }

protected:
    void serve(Connection& connection, std::unique_ptr<TlsSession> session, GSocketAddress* local,
               GSocketAddress* remote) override {
        GIOStream* stream = tlsStreamNew(connection.socket, std::move(session));
        // Set first: the server may read a request that is already there before it returns.
        connection.served = stream;
        if (!soup_server_accept_iostream(server_, stream, local, remote, nullptr)) {
            connection.served = nullptr;
            g_io_stream_close(stream, nullptr, nullptr);
        }
        g_object_unref(stream);
    }

    // Shut down, not closed: the server sees the end of the stream and lets go of it.
    void end(Connection& connection) override {
        g_socket_shutdown(g_socket_connection_get_socket(connection.socket), TRUE, TRUE, nullptr);
    }

private:
    // A refused connection on its way out: the answer, its TLS close, then what the client still sends
    // is read and dropped, so that closing does not reset the connection before the client read the
    // answer.
    struct Closing {
        GIOStream* tls;
        GSocket* socket;
        GIOStream* stolen;  // the server's hold on the connection, released at the end
        std::string response;
        std::size_t dropped = 0;
        GSource* reader = nullptr;
        guint timer = 0;
    };

    static void answer413(SoupServerMessage* message) {
        answer(message, 413, {{"error", "TooLarge"}});
        soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
    }

    static void onRefusalWritten(GObject* stream, GAsyncResult* result, gpointer data) {
        auto* closing = static_cast<Closing*>(data);
        if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr)) {
            finish(closing);
            return;
        }
        g_output_stream_close_async(G_OUTPUT_STREAM(stream), G_PRIORITY_DEFAULT, nullptr, onRefusalClosed, closing);
    }

    static void onRefusalClosed(GObject* stream, GAsyncResult* result, gpointer data) {
        auto* closing = static_cast<Closing*>(data);
        g_output_stream_close_finish(G_OUTPUT_STREAM(stream), result, nullptr);
        if (!g_socket_shutdown(closing->socket, FALSE, TRUE, nullptr)) {
            finish(closing);
            return;
        }
        closing->reader = g_socket_create_source(closing->socket, G_IO_IN, nullptr);
        g_source_set_callback(closing->reader, G_SOURCE_FUNC(+[](GSocket* socket, GIOCondition, gpointer data) {
                                  return drop(socket, static_cast<Closing*>(data));
                              }),
                              closing, nullptr);
        g_source_attach(closing->reader, nullptr);
        closing->timer = g_timeout_add(lingerMilliseconds, onLingerOver, closing);
    }

    static gboolean drop(GSocket* socket, Closing* closing) {
        char buffer[16 * 1024];
        GError* error = nullptr;
        const gssize n = g_socket_receive_with_blocking(socket, buffer, sizeof buffer, FALSE, nullptr, &error);
        const bool waiting = n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        g_clear_error(&error);
        if (n > 0) closing->dropped += static_cast<std::size_t>(n);
        if (waiting || (n > 0 && closing->dropped < lingerBytes)) return G_SOURCE_CONTINUE;
        finish(closing);
        return G_SOURCE_REMOVE;
    }

    static gboolean onLingerOver(gpointer data) {
        auto* closing = static_cast<Closing*>(data);
        closing->timer = 0;
        finish(closing);
        return G_SOURCE_REMOVE;
    }

    static void finish(Closing* closing) {
        if (closing->reader) {
            g_source_destroy(closing->reader);
            g_source_unref(closing->reader);
        }
        if (closing->timer) g_source_remove(closing->timer);
        g_socket_close(closing->socket, nullptr);
        g_object_unref(closing->socket);
        if (closing->stolen) g_object_unref(closing->stolen);
        g_object_unref(closing->tls);
        delete closing;
    }

    SoupServer* server_;
};

// Registrations that could add an account, counted per client address: each address has a bucket of
// `registrationBurst`, refilled by one every `registrationRefill`. A device's repeat of its own account
// is not counted: only the device knows its secret.
class RegistrationLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double registrationBurst = 32;
    static constexpr std::chrono::seconds registrationRefill{10};

    // Zero when the address may register now (and it is counted); else the seconds until it may.
    std::int64_t take(const std::string& host, Clock::time_point now) {
        if (buckets_.size() >= forgetAbove) forgetFull(now);
        auto [it, fresh] = buckets_.try_emplace(host, Bucket{registrationBurst, now});
        Bucket& bucket = it->second;
        bucket.left = level(bucket, now);
        bucket.at = now;
        if (bucket.left >= 1) {
            bucket.left -= 1;
            return 0;
        }
        return static_cast<std::int64_t>(std::ceil((1 - bucket.left) * refillSeconds()));
    }

private:
    struct Bucket {
        double left;
        Clock::time_point at;
    };
    static constexpr std::size_t forgetAbove = 4096;

    static double refillSeconds() { return std::chrono::duration<double>(registrationRefill).count(); }
    static double level(const Bucket& bucket, Clock::time_point now) {
        return std::min(registrationBurst,
                        bucket.left + std::chrono::duration<double>(now - bucket.at).count() / refillSeconds());
    }
    // An address whose bucket is full again is as good as new.
    void forgetFull(Clock::time_point now) {
        std::erase_if(buckets_, [&](const auto& entry) { return level(entry.second, now) >= registrationBurst; });
    }

    std::map<std::string, Bucket> buckets_;
};

struct Gateway {
    Options options;
    RegistrationLimit registrationLimit;
    Accounts accounts;
    Broker broker;
    SoupServer* server = nullptr;
    std::unique_ptr<WebListener> connections;
    // Per token, the registrations waiting while one is in progress: one token's run one at a time.
    std::map<std::string, std::deque<std::function<void()>>> registrations;

    explicit Gateway(Options o) : options(std::move(o)), accounts(options.state), broker(options.broker) {}
};

std::optional<std::string> bodyOf(SoupServerMessage* message) {
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    if (!body || body->length > static_cast<goffset>(maximumBody)) return std::nullopt;
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

// Publishes and answers once the broker acknowledged; the message stays paused meanwhile.
void deliver(Gateway& gateway, SoupServerMessage* message, const Delivery& delivery) {
    soup_server_message_pause(message);
    g_object_ref(message);
    const auto left = static_cast<std::uint32_t>(std::max<std::int64_t>(1, delivery.expires - nowSeconds()));
    gateway.broker.publish(delivery.topic, delivery.payload, left, [message](bool accepted) {
        if (accepted) answer(message, 200, {{"accepted", true}});
        else answer(message, 503, {{"error", "BrokerUnavailable"}});
        soup_server_message_unpause(message);
        g_object_unref(message);
    });
}

// Answers a registration and starts the next one of its token.
void finishRegistration(Gateway& gateway, SoupServerMessage* message, const std::string& token, int status,
                        const nlohmann::json& body) {
    answer(message, status, body);
    soup_server_message_unpause(message);
    g_object_unref(message);
    auto waiting = gateway.registrations.find(token);
    if (waiting == gateway.registrations.end()) return;
    if (waiting->second.empty()) {
        gateway.registrations.erase(waiting);
        return;
    }
    auto next = std::move(waiting->second.front());
    waiting->second.pop_front();
    next();
}

// The broker account: a client named by the token, with a role that may subscribe to and receive its own
// topic only. Its password is set only by the request that creates it: a broker client the gateway has
// no account for (its accounts file was lost) is never taken over; an operator deletes it.
void registerDevice(Gateway& gateway, SoupServerMessage* message, const Registration& r) {
    const bool known = gateway.accounts.find(r.token) != nullptr;
    if (known && (!gateway.accounts.matches(r.token, r.secret) ||
                  (*gateway.accounts.find(r.token))["environment"] != r.environment))
        return finishRegistration(gateway, message, r.token, 409, {{"error", "TokenTaken"}});
    const std::string topic = "vexa/v1/" + r.environment + "/" + r.token;
    const std::string role = "device-" + r.token;
    nlohmann::json commands = nlohmann::json::array();
    commands.push_back({{"command", "createRole"}, {"rolename", role}});
    commands.push_back({{"command", "addRoleACL"},
                        {"rolename", role},
                        {"acltype", "subscribeLiteral"},
                        {"topic", topic},
                        {"allow", true}});
    commands.push_back({{"command", "addRoleACL"},
                        {"rolename", role},
                        {"acltype", "publishClientReceive"},
                        {"topic", topic},
                        {"allow", true}});
    commands.push_back({{"command", "createClient"},
                        {"username", r.token},
                        {"password", r.secret},
                        {"roles", nlohmann::json::array({{{"rolename", role}}})}});
    // Tells a client that already existed from a broker that failed.
    commands.push_back({{"command", "getClient"}, {"username", r.token}});
    auto* g = &gateway;
    gateway.broker.control(commands, [g, message, r, known](std::optional<nlohmann::json> responses) {
        auto succeeded = [&](const char* command) -> std::optional<bool> {
            if (responses)
                for (const auto& response : *responses)
                    if (response.is_object() && response.value("command", "") == command)
                        return !response.contains("error");
            return std::nullopt;
        };
        const auto created = succeeded("createClient");
        const auto exists = succeeded("getClient");
        const nlohmann::json registered{{"broker", g->options.brokerURL}};
        const nlohmann::json unavailable{{"error", "BrokerUnavailable"}};
        if (!created || !exists) return finishRegistration(*g, message, r.token, 503, unavailable);
        if (*created) {
            if (!known) {
                try {
                    g->accounts.add(r.token, r.environment, r.secret);
                } catch (const std::exception& error) {
                    std::cerr << "accounts: " << error.what() << "\n";
                    // Else the device's next attempt would find a client without an account.
                    g->broker.control(nlohmann::json::array({{{"command", "deleteClient"}, {"username", r.token}}}),
                                      [](std::optional<nlohmann::json>) {});
                    return finishRegistration(*g, message, r.token, 503, unavailable);
                }
            }
            return finishRegistration(*g, message, r.token, 200, registered);
        }
        if (!*exists) return finishRegistration(*g, message, r.token, 503, unavailable);
        if (known) return finishRegistration(*g, message, r.token, 200, registered);
        finishRegistration(*g, message, r.token, 409, {{"error", "TokenTaken"}});
    });
}

void handleRegister(Gateway& gateway, SoupServerMessage* message, const std::string& text) {
    auto request = parseRegistration(text);
    if (!request) return refuse(message, request.error());
    const auto* account = gateway.accounts.find(request->token);
    const bool repeat = account && (*account)["environment"] == request->environment &&
                        gateway.accounts.matches(request->token, request->secret);
    // Without the broker no registration can add an account: nothing to count.
    if (!gateway.broker.isConnected()) return refuse(message, {503, "BrokerUnavailable"});
    if (!repeat) {
        const auto wait = gateway.registrationLimit.take(addressGroup(soup_server_message_get_remote_address(message)),
                                                         RegistrationLimit::Clock::now());
        if (wait > 0) {
            refuse(message, {429, "TooManyRequests"});
            soup_message_headers_replace(soup_server_message_get_response_headers(message), "Retry-After",
                                         std::to_string(wait).c_str());
            return;
        }
    }
    soup_server_message_pause(message);
    g_object_ref(message);
    auto [waiting, first] = gateway.registrations.try_emplace(request->token);
    auto* g = &gateway;
    if (first) registerDevice(gateway, message, *request);
    else waiting->second.push_back([g, message, r = *request] { registerDevice(*g, message, r); });
}

void onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    auto& gateway = *static_cast<Gateway*>(data);
    const std::string route = path ? path : "";
    if (route != "/push" && route != "/exchange/notify" && route != "/device/register")
        return refuse(message, {404, "NotFound"});
    if (std::string(soup_server_message_get_method(message)) != "POST")
        return refuse(message, {405, "MethodNotAllowed"});
    const auto text = bodyOf(message);
    if (!text) return refuse(message, {413, "TooLarge"});
    if (route == "/device/register") return handleRegister(gateway, message, *text);
    auto delivery = route == "/push" ? checkPush(*text, nowSeconds()) : checkExchangeNotice(*text, nowSeconds());
    if (!delivery) return refuse(message, delivery.error());
    const auto* account = gateway.accounts.find(delivery->token);
    if (!account || (*account)["environment"] != delivery->environment) return refuse(message, {410, "Unregistered"});
    if (!gateway.broker.isConnected()) return refuse(message, {503, "BrokerUnavailable"});
    deliver(gateway, message, *delivery);
}

// Refuses a body over the limit, or of a length it does not declare (chunked), from its headers: it is
// never read.
void onHeaders(SoupServerMessage* message, gpointer data) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    const bool fits = encoding == SOUP_ENCODING_NONE ||
                      (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
                       soup_message_headers_get_content_length(headers) <= static_cast<goffset>(maximumBody));
    if (!fits) static_cast<Gateway*>(data)->connections->refuseTooLarge(message);
}

void onRequestStarted(SoupServer*, SoupServerMessage* message, gpointer data) {
    g_signal_connect(message, "got-headers", G_CALLBACK(onHeaders), data);
}

std::optional<Options> parseOptions(int argc, char** argv) {
    Options o;
    std::optional<std::string> passwordFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--listen") o.listenAddress = value;
        else if (name == "--port") o.port = std::stoi(value);
        else if (name == "--certificate") o.certificate = value;
        else if (name == "--key") o.key = value;
        else if (name == "--state") o.state = value;
        else if (name == "--broker-url") o.brokerURL = value;
        else if (name == "--broker-host") o.broker.host = value;
        else if (name == "--broker-port") o.broker.port = std::stoi(value);
        else if (name == "--broker-authorities") o.broker.authorities = value;
        else if (name == "--broker-user") o.broker.username = value;
        else if (name == "--broker-password-file") passwordFile = value;
        else if (name == "--broker-socket") o.brokerSocket = value;
        else if (name == "--broker-listen") o.brokerListenAddress = value;
        else if (name == "--broker-listen-port") o.brokerListenPort = std::stoi(value);
        else return std::nullopt;
    }
    if (!o.brokerSocket.empty()) {
        o.broker.host = o.brokerSocket;
        o.broker.port = 0;
    }
    if (o.brokerListenAddress.empty()) o.brokerListenAddress = o.listenAddress;
    if (o.certificate.empty() || o.key.empty() || o.state.empty() || o.brokerURL.empty() || o.broker.host.empty() ||
        (o.broker.port <= 0 && o.brokerSocket.empty()) || o.broker.username.empty() || !passwordFile ||
        (o.brokerListenPort > 0 && o.brokerSocket.empty()))
        return std::nullopt;
    std::ifstream in(*passwordFile);
    std::getline(in, o.broker.password);
    if (o.broker.password.empty()) {
        std::cerr << "broker password: nothing read from " << *passwordFile << "\n";
        return std::nullopt;
    }
    return o;
}

bool listenOn(Listener& listener, const std::string& host, int port) {
    GError* error = nullptr;
    GInetAddress* address = g_inet_address_new_from_string(host.c_str());
    GSocketAddress* socketAddress = address ? g_inet_socket_address_new(address, static_cast<guint16>(port)) : nullptr;
    const bool listening = socketAddress && listener.listen(socketAddress, &error);
    if (!listening)
        std::cerr << "listen: " << host << " port " << port << ": " << (error ? error->message : "bad address") << "\n";
    g_clear_error(&error);
    if (socketAddress) g_object_unref(socketAddress);
    if (address) g_object_unref(address);
    return listening;
}

// The broker's connections the gateway relays: each costs it two descriptors (the device's and the broker's),
// below the limit it has, beside its own connections. Its soft limit is raised to the hard one first.
std::size_t guardedConnections() {
    constexpr std::size_t most = 1024, reserved = maximumConnections + 64;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY) return most;
    const std::size_t descriptors = static_cast<std::size_t>(limit.rlim_cur);
    return descriptors < reserved + 2 * 16 ? 16 : std::min(most, (descriptors - reserved) / 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "setup") return runSetup(std::vector<std::string>(argv + 2, argv + argc));
    auto options = parseOptions(argc, argv);
    if (!options) {
        std::cerr
            << "usage: vexa-push-gateway setup --host NAME [--port N] [--state-dir DIR] [--enable]\n"
               "       vexa-push-gateway --certificate PEM --key PEM --state FILE --broker-url mqtts://HOST:PORT\n"
               "       (--broker-host HOST --broker-port PORT [--broker-authorities PEM] | --broker-socket PATH\n"
               "       [--broker-listen ADDRESS] [--broker-listen-port PORT]) --broker-user NAME\n"
               "       --broker-password-file FILE [--listen ADDRESS] [--port PORT]\n";
        return 2;
    }
    MainLoop::adoptCurrentThread();
    std::string problem;
    auto tls = TlsContext::load(options->certificate, options->key, problem);
    if (!tls) {
        std::cerr << "certificate: " << problem << "\n";
        return 1;
    }
    Gateway gateway(std::move(*options));
    gateway.server = soup_server_new(nullptr, nullptr);
    gateway.connections = std::make_unique<WebListener>(gateway.server, tls);
    soup_server_add_handler(gateway.server, nullptr, onRequest, &gateway, nullptr);
    g_signal_connect(gateway.server, "request-started", G_CALLBACK(onRequestStarted), &gateway);
    g_signal_connect(gateway.server, "request-finished",
                     G_CALLBACK(+[](SoupServer*, SoupServerMessage* message, gpointer data) {
                         static_cast<Gateway*>(data)->connections->answered(message);
                     }),
                     &gateway);
    if (!listenOn(*gateway.connections, gateway.options.listenAddress, gateway.options.port)) return 1;
    std::unique_ptr<BrokerGuard> guard;
    if (gateway.options.brokerListenPort > 0) {
        guard = std::make_unique<BrokerGuard>(tls, gateway.options.brokerSocket, guardedConnections());
        if (!listenOn(*guard, gateway.options.brokerListenAddress, gateway.options.brokerListenPort)) return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, false);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_unix_signal_add(
        SIGINT,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    guard.reset();
    gateway.connections.reset();
    g_object_unref(gateway.server);
    return 0;
}
