// The push gateway as a device meets it: a registered device, signed requests posted over HTTPS, and
// what reaches the device's topic.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/testing/veth_pair.h"
#include "keyexchange/push_request.h"
#include "keyexchange/testing/test_support.h"
#include "platform/crypto/crypto.h"
#include "platform/keychain/keychain.h"
#include "platform/push/remote_notifications.h"
#include "platform/push/testing/push_services.h"
#include "signaling/testing/test_support.h"

namespace vexa {
namespace {

using platform::push::testing::PushServices;
using signaling::Envelope;
using signaling::Grant;
using signaling::Json;
using signaling::PushRequest;
using signaling::Role;
using signaling::SigningPurpose;
namespace Gateway = signaling::APNSGateway;

// A `status` of 0 means that no HTTP answer was read. `body` is a discarded value when the answer
// was no JSON, so comparing it with an expected object fails instead of throwing. `retryAfter` is
// filled by `post` alone.
struct Answer {
    int status = 0;
    Json body;
    std::string retryAfter;
};

// Loopback addresses other than 127.0.0.1 stand for other clients: the gateway listens on 127.0.0.1, and
// a client bound to 127.0.0.N reaches it from that address.
GSocketAddress* loopbackAddress(const std::string& host) {
    // Port 0 leaves the port to the kernel, so many clients can share one address. The caller owns
    // the returned reference.
    GInetAddress* address = g_inet_address_new_from_string(host.c_str());
    GSocketAddress* socketAddress = g_inet_socket_address_new(address, 0);
    g_object_unref(address);
    return socketAddress;
}

Answer post(const PushServices& services, const std::string& path, const std::string& body,
            const std::string& from = "127.0.0.1") {
    // A new session for each call means a new connection and a new handshake from the given
    // address, with nothing kept open between requests that would count against that address
    // later. The call blocks its thread; tests that look at what was published collect it
    // afterwards with `settle`. Calls share no session, so several threads may post at once.
    GSocketAddress* local = loopbackAddress(from);
    // The timeout is in seconds: a gateway that does not answer leaves `status` at 0 instead of
    // hanging the test.
    SoupSession* session = soup_session_new_with_options("timeout", 20, "local-address", local, nullptr);
    g_object_unref(local);
    GError* error = nullptr;
    GTlsDatabase* database = g_tls_file_database_new(services.authorityFile().c_str(), &error);
    // Only the test services' own authority is trusted here, not the system's store, so a request
    // also fails if the gateway shows a certificate from elsewhere.
    soup_session_set_tls_database(session, database);
    g_object_unref(database);
    SoupMessage* message = soup_message_new("POST", (services.gatewayURL() + path).c_str());
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    g_bytes_unref(bytes);
    GBytes* reply = soup_session_send_and_read(session, message, nullptr, &error);
    Answer answer;
    if (reply) {
        answer.status = static_cast<int>(soup_message_get_status(message));
        if (const char* retry = soup_message_headers_get_one(soup_message_get_response_headers(message), "Retry-After"))
            answer.retryAfter = retry;
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(reply, &size));
        answer.body = Json::parse(data, data + size, nullptr, false);
        g_bytes_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(message);
    g_object_unref(session);
    return answer;
}

// The gateway's peak resident memory so far, in KiB.
long peakMemory(pid_t process) {
    // VmHWM is a high-water mark: it does not fall when memory is freed, so the difference between
    // two readings shows growth past the earlier peak and nothing else. The label is six
    // characters long; `stol` skips the blanks after it and stops at the unit. The result is -1
    // when the process is gone.
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// A TLS connection to the gateway that writes and reads at once, as a client that does not wait for an
// answer before it sends its body.
class RawClient {
public:
    // To the gateway, or to another of the services' ports.
    explicit RawClient(const PushServices& services, const std::string& from = "127.0.0.1", int port = 0) {
        // Any step that fails leaves `connection_` null. The other methods use it without a test
        // of their own, so callers look at `connected()` first.
        GSocketClient* client = g_socket_client_new();
        GSocketAddress* local = loopbackAddress(from);
        g_socket_client_set_local_address(client, local);
        g_object_unref(local);
        g_socket_client_set_timeout(client, 20);
        const auto to = static_cast<guint16>(port ? port : services.gatewayPort());
        GSocketConnection* plain = g_socket_client_connect_to_host(client, "localhost", to, nullptr, nullptr);
        g_object_unref(client);
        if (!plain) return;
        // The authorities are given as the connection is made: one made with the system's would read the
        // whole system store first, for every connection.
        GTlsDatabase* database = g_tls_file_database_new(services.authorityFile().c_str(), nullptr);
        GSocketConnectable* identity = g_network_address_new("localhost", to);
        auto* tls = static_cast<GIOStream*>(
            g_initable_new(g_tls_backend_get_client_connection_type(g_tls_backend_get_default()), nullptr, nullptr,
                           "base-io-stream", plain, "server-identity", identity, "database", database, nullptr));
        g_object_unref(identity);
        if (database) g_object_unref(database);
        // The wrapper reads and writes through TLS but still gives out the plain socket, which
        // `closedByPeer` needs to look beneath the encryption. It is made only after a finished
        // handshake, and holds its own references to both, so the local ones can go.
        if (tls && g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, nullptr))
            connection_ = g_tcp_wrapper_connection_new(tls, g_socket_connection_get_socket(plain));
        if (tls) g_object_unref(tls);
        g_object_unref(plain);
    }
    ~RawClient() {
        if (connection_) {
            g_io_stream_close(G_IO_STREAM(connection_), nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connection_ != nullptr; }
    // Writes all of `text` (a few bytes: the socket takes them at once).
    bool write(const std::string& text) {
        return g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection_)), text.data(),
                                         text.size(), nullptr, nullptr, nullptr);
    }
    // Whether the peer has ended the connection, read through TLS (what it still sent is dropped).
    bool ended() {
        // Three outcomes: data is dropped and the loop goes on, "would block" means the connection
        // is still open, and end of stream or any other error means it is over. As it eats what
        // arrived, a test that wants the answer's text uses `send` and `answer` instead.
        auto* in = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(G_IO_STREAM(connection_)));
        char buffer[4096];
        for (;;) {
            GError* error = nullptr;
            const gssize n = g_pollable_input_stream_read_nonblocking(in, buffer, sizeof buffer, nullptr, &error);
            const bool waiting = n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            g_clear_error(&error);
            if (n > 0) continue;
            return !waiting;
        }
    }
    // Whether the peer has closed, seen without reading past anything it sent.
    bool closedByPeer() const {
        // Peeks at the socket under TLS, so the TLS stream loses nothing. Bytes waiting unread
        // make it say false, even with a close behind them; a `send` beforehand reads in what the
        // handshake left there.
        const int fd = g_socket_get_fd(g_socket_connection_get_socket(connection_));
        pollfd p{fd, POLLIN, 0};
        char c = 0;
        return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
    }
    // Whether the last send ended because the peer closed.
    bool closed() const { return closed_; }

    // Sends `head`, then `body` repeated up to `total` bytes, reading meanwhile; stops once the peer closed
    // or stopped reading for `patience`. Returns the bytes of the body the peer took.
    std::size_t send(const std::string& head, const std::string& body, std::size_t total,
                     std::chrono::seconds patience) {
        // Neither direction may block the other: a peer that answers early and stops reading would
        // leave a plain blocking write stuck with the answer unread. So both streams are tried
        // without blocking in each round, and the loop sleeps only when neither moved.
        auto* out = G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(G_IO_STREAM(connection_)));
        auto* in = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(G_IO_STREAM(connection_)));
        std::string pending = head;
        std::size_t sent = 0;
        bool headSent = false, writable = true, readable = true;
        auto lastProgress = std::chrono::steady_clock::now();
        char buffer[65536];
        while ((writable || readable) && std::chrono::steady_clock::now() - lastProgress < patience) {
            bool progress = false;
            // The body goes out in whole copies. With `total` 0 nothing follows the head, and with
            // an empty head as well the call only reads.
            if (writable && pending.empty() && sent < total) pending = body;
            if (writable && !pending.empty()) {
                GError* error = nullptr;
                const gssize n =
                    g_pollable_output_stream_write_nonblocking(out, pending.data(), pending.size(), nullptr, &error);
                if (n > 0) {
                    pending.erase(0, static_cast<std::size_t>(n));
                    if (pending.empty()) {
                        // Counted once a whole copy has left: with a body of 65,536 bytes, two and
                        // a half copies written count as 131,072. The result can therefore fall
                        // short of what the peer took by less than one copy, and can pass `total`
                        // by less than one.
                        if (headSent) sent += body.size();
                        headSent = true;
                    }
                    progress = true;
                } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
                    // A failed write ends the writing, not the reading: a peer that refused the
                    // body may have sent its answer before it closed.
                    writable = false;
                }
                g_clear_error(&error);
            }
            if (readable) {
                GError* error = nullptr;
                const gssize n = g_pollable_input_stream_read_nonblocking(in, buffer, sizeof buffer, nullptr, &error);
                if (n > 0) {
                    received.append(buffer, static_cast<std::size_t>(n));
                    progress = true;
                } else if (n == 0 || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
                    readable = false;
                }
                g_clear_error(&error);
            }
            // Set on end of stream and on a read error alike; it stays set for later calls.
            if (!readable) closed_ = true;
            if (!readable && pending.empty() && sent >= total) break;
            // Nothing more can be sent and nothing has been received: give up now instead of
            // waiting out `patience`.
            if (!writable && sent < total && received.empty()) break;
            // Progress either way renews the time, so `patience` bounds the silence and not the
            // whole transfer. A call that sends a head to a peer that stays quiet returns after
            // about `patience`.
            if (progress) lastProgress = std::chrono::steady_clock::now();
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return sent;
    }

    // What the peer answered: status and body.
    Answer answer() const {
        // "HTTP/1.1 " is nine characters, so the three digits of the status start at index 9. The
        // body is whatever follows the blank line, taken as it is without undoing any chunking. An
        // incomplete head leaves the status at 0.
        Answer answer;
        const auto end = received.find("\r\n\r\n");
        if (!received.starts_with("HTTP/1.1 ") || end == std::string::npos) return answer;
        answer.status = std::stoi(received.substr(9, 3));
        answer.body = Json::parse(received.substr(end + 4), nullptr, false);
        return answer;
    }

    // Adds up over several calls of `send`, so a later call can show that still nothing has come.
    std::string received;

private:
    GSocketConnection* connection_ = nullptr;
    bool closed_ = false;
};

// A plain TCP connection from `from` to `to` (of the same family), that sends nothing.
int connectFrom(const std::string& from, const std::string& to, int port) {
    // The colon in `from` decides the family for both addresses. One loop fills both, with the
    // port left at 0 in each; only the target gets one afterwards, so the kernel picks the
    // source's. Returns -1 if an address does not parse or the connection fails; otherwise the
    // caller closes the descriptor.
    sockaddr_storage source{}, target{};
    socklen_t length = 0;
    const int family = from.find(':') == std::string::npos ? AF_INET : AF_INET6;
    for (auto [address, text] : {std::pair(&source, &from), std::pair(&target, &to)}) {
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(address);
            v4->sin_family = AF_INET;
            if (inet_pton(AF_INET, text->c_str(), &v4->sin_addr) != 1) return -1;
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
            v6->sin6_family = AF_INET6;
            if (inet_pton(AF_INET6, text->c_str(), &v6->sin6_addr) != 1) return -1;
            length = sizeof *v6;
        }
    }
    const auto networkPort = htons(static_cast<std::uint16_t>(port));
    if (family == AF_INET) reinterpret_cast<sockaddr_in*>(&target)->sin_port = networkPort;
    else reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = networkPort;
    const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding before connecting is what makes the peer see `from` as the client. The connection
    // stands as soon as the kernel has queued it, possibly before the gateway accepted it, so the
    // tests wait a moment before they judge what the gateway kept.
    if (bind(s, reinterpret_cast<sockaddr*>(&source), length) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&target), length) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A plain TCP connection to a port on 127.0.0.1, from `from`, that sends nothing.
int idleConnection(int port, const char* from = "127.0.0.1") { return connectFrom(from, "127.0.0.1", port); }

// A TLS client's first record: its ClientHello, taken from a handshake with no server behind it.
std::string clientHello() {
    // A real client starts its handshake on one end of a socket pair, and its first bytes are read
    // from the other. The tests can then send those bytes from plain sockets, as often as they
    // like, without ever going on with a handshake. An empty or short result means it failed,
    // which callers check by size.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
    GSocket* socket = g_socket_new_from_fd(ends[0], nullptr);
    GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
    GIOStream* tls = g_tls_client_connection_new(G_IO_STREAM(connection), nullptr, nullptr);
    GCancellable* cancel = g_cancellable_new();
    g_tls_connection_handshake_async(G_TLS_CONNECTION(tls), G_PRIORITY_DEFAULT, cancel, nullptr, nullptr);
    std::string record;
    char buffer[4096];
    pollfd p{ends[1], POLLIN, 0};
    while (poll(&p, 1, 5000) == 1) {
        const ssize_t n = recv(ends[1], buffer, sizeof buffer, 0);
        if (n <= 0) break;
        record.append(buffer, static_cast<std::size_t>(n));
        // A TLS record starts with five bytes, the last two its length, high byte first: 02 00
        // means 512, so the record is whole at 517 bytes. Reading goes on until then, as it may
        // arrive in pieces.
        if (record.size() >= 5 &&
            record.size() >= 5 + (std::size_t(std::uint8_t(record[3])) << 8 | std::uint8_t(record[4])))
            break;
    }
    // No server will ever answer, so the handshake is called off before its objects are let go.
    g_cancellable_cancel(cancel);
    close(ends[1]);
    g_object_unref(cancel);
    g_object_unref(tls);
    g_object_unref(connection);
    g_object_unref(socket);
    return record;
}

// Whether the peer closed a connection that sent nothing (end of stream or reset).
bool closedByPeer(int s) {
    // A timeout of 0 makes this a look, not a wait. Waiting data gives false and costs one byte of
    // it, so a connection the gateway may have answered is asked with `endedByPeer` instead.
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char c = 0;
    return recv(s, &c, 1, MSG_DONTWAIT) <= 0;
}

// Whether the peer closed a connection, past what it sent (dropped unread).
bool endedByPeer(int s) {
    // For connections that sent part of a handshake: the gateway may have sent its own part or an
    // alert before closing, and the close shows only once those bytes are read away.
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

Answer registerToken(const PushServices& services, const std::string& token, const std::string& secret,
                     const std::string& from = "127.0.0.1") {
    return post(services, "/device/register",
                Json{{"token", token}, {"environment", "sandbox"}, {"secret", secret}}.dump(), from);
}

// The bytes the process has handed to write() and its kin so far.
long bytesWritten(pid_t process) {
    // `wchar` counts what was passed to write calls, whether or not it has reached the disk, so a
    // rewrite of a whole file shows at once. Being a running total, it is used as a difference of
    // two readings.
    std::ifstream io("/proc/" + std::to_string(process) + "/io");
    std::string line;
    while (std::getline(io, line))
        if (line.starts_with("wchar:")) return std::stol(line.substr(6));
    return -1;
}

// Whether the broker lets this account in.
bool brokerAccepts(PushServices& services, const std::string& token, const std::string& secret) {
    // Logs in with the account's own name and secret and publishes to its own topic. Any result
    // code counts as being let in; only the absence of one means the login failed.
    return services.publish(token, secret, platform::push::deviceTopic("sandbox", token), "{}").has_value();
}

// The accounts the gateway keeps on disk: its accounts file, and the lines of its journal after it.
Json storedAccounts(const PushServices& services) {
    // The file comes first and the journal's lines on top, in order, so the last line for a token
    // wins. A line that does not parse, such as one cut off in the middle, is skipped. The token
    // moves from inside the record to its key, which gives both sources the same shape. A missing
    // file counts as empty.
    std::ifstream in(services.accountsFile());
    auto accounts = Json::parse(in, nullptr, false);
    if (!accounts.is_object()) accounts = Json::object();
    std::ifstream journal(services.accountsFile() + ".journal");
    for (std::string line; std::getline(journal, line);) {
        auto record = Json::parse(line, nullptr, false);
        if (!record.is_object() || !record.contains("token")) continue;
        const std::string token = record["token"];
        record.erase("token");
        accounts[token] = record;
    }
    return accounts;
}

// Whether the gateway's stored accounts hold this secret for the token.
bool fileHolds(const PushServices& services, const std::string& token, const std::string& secret) {
    // The digest is over the salt's text followed by the secret's text; neither is decoded from
    // hex first.
    const auto accounts = storedAccounts(services);
    if (!accounts.contains(token)) return false;
    const auto& account = accounts[token];
    return account["digest"] == hexEncode(platform::crypto::sha256(account["salt"].get<std::string>() + secret));
}

std::int64_t realNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The services and the device are shared by all tests of the suite, and so are the gateway's
// accounts and its limits for each address. Tests that fill an address's share or spend its
// registrations therefore use loopback addresses of their own, and new accounts get random tokens.
// A test that stops the gateway has to start it again: `SetUp` sees only to the broker.
class PushGatewayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MainLoop::adoptCurrentThread();
        services = new PushServices();
        keychain = std::make_shared<platform::keychain::MemoryKeychain>();
        platform::push::Configuration configuration;
        configuration.environment = "sandbox";
        configuration.registrationURL = services->registrationURL();
        configuration.keychainService = "dev.quenmor.vexa.gateway-test.pushRegistration.v1";
        configuration.trustedAuthorities = services->authorityFile();
        configuration.keychain = keychain;
        configuration.firstRetry = std::chrono::milliseconds(200);
        configuration.longestRetry = std::chrono::milliseconds(1000);
        platform::push::Delegate delegate;
        delegate.didRegister = [](const Bytes& t) { token = hexEncode(t); };
        delegate.didReceive = [](const Json& message) { received.push_back(message); };
        device = new platform::push::RemoteNotifications(configuration, delegate);
        device->registerForRemoteNotifications();
        // The outcome is not checked here. If the device never registered, `token` stays empty and
        // `SetUp` fails every test on it.
        MainLoop::runUntil([] { return device->isSubscribed() && !token.empty(); }, std::chrono::seconds(20));
    }
    static void TearDownTestSuite() {
        // The device goes first, while the broker and gateway it talks to are still there.
        delete device;
        delete services;
    }
    void SetUp() override {
        ASSERT_FALSE(token.empty());
        // An earlier test may have left the broker stopped, or restarted it. Only when the device
        // is subscribed again can a missing message be blamed on the gateway, and `received` is
        // emptied after that, so late arrivals of an earlier test do not count.
        services->startBroker();
        ASSERT_TRUE(MainLoop::runUntil([] { return device->isSubscribed(); }, std::chrono::seconds(20)));
        received.clear();
    }

    // Waits a moment for anything the gateway might still publish.
    static std::vector<Json> settle(std::size_t expected) {
        // First up to three seconds for the expected number, then 300 ms more in which a message
        // too many would show. Called with 1 where none is expected, it waits the full time and
        // proves the silence. It returns everything since `received` was last cleared, not only
        // what is new.
        MainLoop::runUntil([&] { return received.size() >= expected; }, std::chrono::seconds(3));
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
        return received;
    }

    static PushServices* services;
    static std::shared_ptr<platform::keychain::MemoryKeychain> keychain;
    static platform::push::RemoteNotifications* device;
    static std::string token;
    static std::vector<Json> received;
};

PushServices* PushGatewayTest::services = nullptr;
std::shared_ptr<platform::keychain::MemoryKeychain> PushGatewayTest::keychain;
platform::push::RemoteNotifications* PushGatewayTest::device = nullptr;
std::string PushGatewayTest::token;
std::vector<Json> PushGatewayTest::received;

// A push request from this device (the sender) to the peer (the owner of the device's token).
struct Push {
    // Starts out as a request the gateway accepts; a test then spoils or changes one thing. The
    // grant is signed at once, and the request refers to it by that signature.
    signaling::testing::GatewayPair pair;
    Grant grant;
    Envelope grantEnvelope;
    PushRequest request;

    explicit Push(const std::string& token) {
        pair.token = token;
        grant = pair.grant(Role::mac);
        grantEnvelope = pair.sign(grant);
        request.grant = grantEnvelope.signature;
        request.signal = pair.signal();
        // The gateway allows at most 330 seconds ahead, so 300 leaves room for clock ticks and is
        // long enough to post the same request again later in a test.
        request.expires = realNow() + 300;
    }
    // Needed after any change to `grant`: the old envelope still holds the old text, and the
    // request has to name the new signature.
    void resign() {
        grantEnvelope = pair.sign(grant);
        request.grant = grantEnvelope.signature;
    }
    std::string body(const pairing::PairingIdentity* requestSigner = nullptr) const {
        // The request is signed here, at each call, so changes to `request` need no step of their
        // own. Another signer can be given to get a well-formed request under the wrong key.
        const auto envelope = Gateway::signedEnvelope(request.toJson(), SigningPurpose::pushRequest,
                                                      requestSigner ? *requestSigner : *pair.self);
        return Json{{"grant", grantEnvelope.toJson()}, {"request", envelope.toJson()}}.dump();
    }
};

TEST_F(PushGatewayTest, AnOfferAndAnAnswerArriveAsTheDeviceReadsThem) {
    Push offer(token);
    const auto accepted = post(*services, "/push", offer.body());
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, (Json{{"accepted", true}}));

    Push answer(token);
    // An answer travels under a grant whose purpose allows replies, here owned by a phone.
    answer.grant = answer.pair.grant(Role::phone, "bilateral-answer");
    answer.resign();
    answer.request.kind = "answer";
    answer.request.session = "6f1c1a8e-3b9d-4c55-9f3e-2a7d8b9c0d1e";
    EXPECT_EQ(post(*services, "/push", answer.body()).status, 200);

    const auto messages = settle(2);
    ASSERT_EQ(messages.size(), 2u);
    // The whole message is compared, so an extra member would fail too. The order is that of the
    // two posts, as the second went out only after the first was answered.
    EXPECT_EQ(messages[0], (Json{{"aps", {{"content-available", 1}}}, {"s", offer.request.signal}}));
    EXPECT_EQ(messages[1], (Json{{"aps", {{"content-available", 1}}},
                                 {"kind", "answer"},
                                 {"session", "6f1c1a8e-3b9d-4c55-9f3e-2a7d8b9c0d1e"},
                                 {"s", answer.request.signal}}));
}

TEST_F(PushGatewayTest, ARequestPresentedToAMacCarriesItsCategoryAndAnyOtherStaysSilent) {
    const std::string session = "6f1c1a8e-3b9d-4c55-9f3e-2a7d8b9c0d1e";
    // `signalBytes` is the signal's full length, or 0 to keep the ordinary short one. `aps` is
    // what must arrive, compared in full: "silent" cases must have neither category nor alert.
    struct Case {
        const char* name;
        Role owner;
        std::optional<std::string> purpose, presentation, kind, senderName;
        std::size_t signalBytes;
        Json aps;
    };
    const Json silent{{"content-available", 1}};
    const std::vector<Case> cases = {
        {"an offer with an alert", Role::mac, std::nullopt, "connection-alert-v1", std::nullopt, "Studio", 0,
         Json{{"content-available", 1}, {"category", "VEXA_CONNECTION_REQUEST"}, {"alert", {{"title", "Studio"}}}}},
        {"an offer with an alert and no name", Role::mac, std::nullopt, "connection-alert-v1", std::nullopt,
         std::nullopt, 0, Json{{"content-available", 1}, {"category", "VEXA_CONNECTION_REQUEST"}}},
        {"an answer to a Mac", Role::mac, std::nullopt, "mac-reply-alert-v1", "answer", std::nullopt, 0,
         Json{{"content-available", 1}, {"category", "VEXA_CONNECTION_REPLY"}}},
        {"an enrolment reply to a Mac", Role::mac, "bilateral-answer", "mac-reply-alert-v1", "enrollment-reply",
         std::nullopt, 0, Json{{"content-available", 1}, {"category", "VEXA_REGISTRATION_REPLY"}}},
        {"an offer without a presentation", Role::mac, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0,
         silent},
        {"an alert to a phone", Role::phone, std::nullopt, "connection-alert-v1", std::nullopt, "Studio", 0, silent},
        {"an unknown presentation", Role::mac, std::nullopt, "banner-v9", std::nullopt, std::nullopt, 0, silent},
        {"a reply presented as an offer", Role::mac, std::nullopt, "connection-alert-v1", "answer", std::nullopt, 0,
         silent},
        // The sender checks only the silent payload's size: an offer near the limit still arrives.
        {"an offer too large to present", Role::mac, std::nullopt, "connection-alert-v1", std::nullopt, "Studio",
         4096 - 40, silent},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that `settle(1)` returns this case's message alone.
        received.clear();
        Push push(token);
        push.grant = push.pair.grant(c.owner, c.purpose);
        push.resign();
        push.request.presentation = c.presentation;
        push.request.senderName = c.senderName;
        push.request.kind = c.kind;
        // The kinds used in this table are both replies, which the gateway refuses without a
        // session.
        if (c.kind) push.request.session = session;
        // The prefix has five characters, so the signal is exactly `signalBytes` long. For the
        // large case that is 4056; wrapped as a silent push it makes 4094 bytes, just under 4096.
        // The category alone would add 37 more, so the gateway has to fall back to the silent
        // form.
        if (c.signalBytes) push.request.signal = "GTS1." + std::string(c.signalBytes - 5, 'a');
        ASSERT_EQ(post(*services, "/push", push.body()).status, 200) << c.name;
        const auto messages = settle(1);
        ASSERT_EQ(messages.size(), 1u) << c.name;
        EXPECT_EQ(messages[0]["aps"], c.aps) << c.name;
        EXPECT_EQ(messages[0]["s"], push.request.signal) << c.name;
    }
}

TEST_F(PushGatewayTest, RefusedRequestsGetTheirStatusAndReasonAndNothingIsPublished) {
    // An identity that is no part of the pair: its signature is a real one, but under a key that
    // the grant does not name.
    const auto stranger = pairing::testing::makeIdentity(std::make_shared<pairing::testing::TestTime>());
    // `body` may change the push it is given before it builds the text. Where a case alters the
    // grant it signs it again, so that the refusal comes from the check the case is about and not
    // from a stale signature.
    struct Case {
        const char* name;
        std::function<std::string(Push&)> body;
        int status;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"not JSON", [](Push&) { return std::string("{grant"); }, 400, "MalformedRequest"},
        {"over 16 KiB", [](Push& p) { return p.body() + std::string(16 * 1024, ' '); }, 413, "TooLarge"},
        {"no request",
         [](Push& p) {
             // One member instead of two: refused by the count before any envelope is read.
             return Json{{"grant", p.grantEnvelope.toJson()}}.dump();
         },
         400, "MalformedRequest"},
        {"extra member",
         [](Push& p) {
             auto json = Json::parse(p.body());
             json["more"] = 1;
             return json.dump();
         },
         400, "MalformedRequest"},
        {"grant body not base64url",
         [](Push& p) {
             // Decoding comes before the signature check, so this is a malformed request (400) and
             // not a bad signature (403).
             p.grantEnvelope.body += "=";
             return p.body();
         },
         400, "MalformedRequest"},
        {"grant without owner",
         [](Push& p) {
             p.grant.owner.reset();
             p.resign();
             return p.body();
         },
         403, "Mismatch"},
        {"grant signed by another key",
         [&](Push& p) {
             // The request names the new signature, so that the key is the only thing wrong.
             p.grantEnvelope = p.pair.sign(p.grant, *stranger);
             p.request.grant = p.grantEnvelope.signature;
             return p.body();
         },
         403, "BadSignature"},
        {"grant for no app",
         [](Push& p) {
             p.grant.topic = "dev.example.other";
             p.resign();
             return p.body();
         },
         403, "Mismatch"},
        {"grant without token",
         [](Push& p) {
             p.grant.token.reset();
             p.resign();
             return p.body();
         },
         403, "Mismatch"},
        {"request signed by the owner, not the sender", [](Push& p) { return p.body(p.pair.peer.get()); }, 403,
         "BadSignature"},
        {"request under another grant",
         [](Push& p) {
             // 86 characters are the length of a 64-byte signature in unpadded base64url. The
             // request itself is signed properly, so it passes that check and fails on the link to
             // its grant.
             p.request.grant = std::string(86, 'A');
             return p.body();
         },
         403, "Mismatch"},
        {"reply kind under a plain grant",
         [](Push& p) {
             // A grant without a purpose allows "answer" but not this kind. The session is given
             // so that its absence cannot be the reason.
             p.request.kind = "enrollment-reply";
             p.request.session = "6f1c1a8e-3b9d-4c55-9f3e-2a7d8b9c0d1e";
             return p.body();
         },
         403, "Mismatch"},
        {"offer under an answer grant",
         [](Push& p) {
             p.grant.purpose = "bilateral-answer";
             p.resign();
             return p.body();
         },
         403, "Mismatch"},
        {"answer without session",
         [](Push& p) {
             // The purpose and the kind fit, so this gets past the 403 checks and fails only at
             // the missing session, with a 400.
             p.grant.purpose = "bilateral-answer";
             p.resign();
             p.request.kind = "answer";
             return p.body();
         },
         400, "MalformedRequest"},
        {"expired",
         [](Push& p) {
             p.request.expires = realNow() - 1;
             return p.body();
         },
         400, "Expired"},
        {"expiry too far ahead",
         [](Push& p) {
             // 70 seconds past the limit of 330, so the time the request takes to arrive cannot
             // bring it back within range.
             p.request.expires = realNow() + 400;
             return p.body();
         },
         400, "Expired"},
        {"signal over 4096 bytes",
         [](Push& p) {
             // 5 + 4092 = 4097 bytes, one over the limit for the signal by itself.
             p.request.signal = "GTS1." + std::string(4092, 'A');
             return p.body();
         },
         413, "PayloadTooLarge"},
        {"payload over 4096 bytes",
         [](Push& p) {
             // 5 + 4061 = 4066 bytes pass as a signal, but the wrapping adds 38: at 4104 the whole
             // payload is refused.
             p.request.signal = "GTS1." + std::string(4091 - 30, 'A');
             return p.body();
         },
         413, "PayloadTooLarge"},
        {"token without an account",
         [](Push& p) {
             // Sixty-four lower-case hex digits make a well-formed token, so every check of the
             // request passes and only the lookup of the account fails.
             p.pair.token = std::string(64, 'e');
             p.grant.token = p.pair.token;
             p.resign();
             return p.body();
         },
         410, "Unregistered"},
    };
    for (const auto& c : cases) {
        // A new push for each case: the changes of one do not reach the next.
        Push push(token);
        const auto answer = post(*services, "/push", c.body(push));
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, (Json{{"error", c.reason}})) << c.name;
    }
    // One wait for all the cases together: had any of them been published, its message would be
    // here.
    EXPECT_TRUE(settle(1).empty());

    // The gateway still serves.
    Push fine(token);
    // The device hears this one, so the silence above was not a broken subscription.
    EXPECT_EQ(post(*services, "/push", fine.body()).status, 200);
    EXPECT_EQ(settle(1).size(), 1u);
}

TEST_F(PushGatewayTest, ABodyOverTheLimitIsRefusedFromItsHeadersWithoutBeingRead) {
    Push push(token);
    const std::string request = push.body();
    // Large enough that reading it to the end would show clearly, both in the bytes taken and, if
    // it were kept, in the gateway's memory.
    const std::size_t hundredsOfMegabytes = 400u * 1024 * 1024;
    // One whole chunk: its size in hex (10000 is 65,536), the data and the line end. Repeated, it
    // stays valid chunked coding, and as the closing chunk of size 0 never comes, the request has
    // no end.
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string body;  // repeated
    };
    const std::vector<Case> cases = {
        {"chunked, no declared length",
         "POST /push HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         chunk},
        {"declared length over 16 KiB",
         "POST /push HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(hundredsOfMegabytes) + "\r\n\r\n",
         std::string(0x10000, ' ')},
    };
    for (const auto& c : cases) {
        // Read for each case, as the mark only rises: the second case is measured from the peak
        // the first one left.
        const long before = peakMemory(services->gatewayProcess());
        RawClient client(*services);
        ASSERT_TRUE(client.connected()) << c.name;
        // Writes on while it reads, so an answer given on the headers alone is received although
        // the body is still on its way.
        const std::size_t taken = client.send(c.head, c.body, hundredsOfMegabytes, std::chrono::seconds(10));
        const auto answer = client.answer();
        EXPECT_EQ(answer.status, 413) << c.name << ": " << client.received.substr(0, 200);
        EXPECT_EQ(answer.body, (Json{{"error", "TooLarge"}})) << c.name;
        // What the gateway drops after its answer, and what the sockets hold: far below the body.
        EXPECT_LT(taken, 64u * 1024 * 1024) << c.name;
        // Readings are in KiB, so the bound is 16 MiB of growth for a body of 400 MiB.
        EXPECT_LT(peakMemory(services->gatewayProcess()) - before, 16 * 1024) << c.name;
    }
    // The gateway still serves, on a fresh connection.
    EXPECT_EQ(post(*services, "/push", request).status, 200);
    EXPECT_EQ(settle(1).size(), 1u);
}

TEST_F(PushGatewayTest, PastTheCapTheAddressHoldingTheMostLosesItsOldestNeverTheNewcomer) {
    // The whole table, from eight addresses at their share each, in order: all of one, then the next.
    constexpr std::size_t addresses = 8, share = 32;
    const int port = services->gatewayPort();
    auto address = [](std::size_t i) { return "127.0.0." + std::to_string(10 + i); };
    // Each inner vector is in order of opening, so index 0 is that address's oldest connection.
    // Eight times 32 makes the table's 256.
    std::vector<std::vector<int>> held(addresses);
    for (std::size_t a = 0; a < addresses; ++a)
        for (std::size_t i = 0; i < share; ++i) {
            held[a].push_back(idleConnection(port, address(a).c_str()));
            ASSERT_GE(held[a].back(), 0) << a << " " << i;
        }
    // The condition is never true: this lets 300 ms pass with the main loop running, for the
    // gateway to accept what the kernel has queued. Without it, the check below could pass before
    // the gateway had decided anything.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    for (std::size_t a = 0; a < addresses; ++a)
        for (std::size_t i = 0; i < share; ++i) ASSERT_FALSE(closedByPeer(held[a][i])) << a << " " << i;

    // Each newcomer stays, and the oldest connection of an address holding the most goes: the first
    // address's, then the second's (the first holds one less), then, for a newcomer of the first address
    // (which holds one less, as the second does), the third's.
    struct Step {
        // Where the newcomer connects from; it is expected to stay in every step.
        std::string from;
        std::size_t loser;  // the address whose oldest goes
    };
    // The first step takes the first address from 32 to 31 and the second does the same to the
    // second address. When the third newcomer comes, the addresses still at 32 start with the
    // third one, whose connections are the oldest among them.
    const std::vector<Step> steps = {{"127.0.0.30", 0}, {"127.0.0.30", 1}, {address(0), 2}};
    std::vector<int> newcomers;
    // How many each address has lost, which is also the index of its oldest connection still open.
    std::vector<std::size_t> lost(addresses, 0);
    for (const auto& step : steps) {
        newcomers.push_back(idleConnection(port, step.from.c_str()));
        ASSERT_GE(newcomers.back(), 0);
        EXPECT_TRUE(MainLoop::runUntil([&] { return closedByPeer(held[step.loser][lost[step.loser]]); },
                                       std::chrono::seconds(3)))
            << step.from << " took the place of " << address(step.loser) << "'s oldest";
        ++lost[step.loser];
    }
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    // A table that made room by dropping the newcomer would pass the loop above no more than one
    // that dropped both; this makes sure the place went to the new connection.
    for (std::size_t i = 0; i < newcomers.size(); ++i) EXPECT_FALSE(closedByPeer(newcomers[i])) << "newcomer " << i;
    // Starts behind the lost ones: besides the expected losers, nothing may have been closed.
    for (std::size_t a = 0; a < addresses; ++a)
        for (std::size_t i = lost[a]; i < share; ++i) EXPECT_FALSE(closedByPeer(held[a][i])) << a << " " << i;
    for (auto& connections : held)
        for (int s : connections) close(s);
    for (int s : newcomers) close(s);

    // Once they are gone, the gateway serves again.
    Push push(token);
    Answer answer;
    // The gateway needs a moment to notice that the connections have ended, so early attempts may
    // fail. Exactly one message is expected afterwards, as the loop stops at the first 200.
    for (int attempt = 0; attempt < 20 && answer.status != 200; ++attempt) {
        if (attempt) MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
        answer = post(*services, "/push", push.body());
    }
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(settle(1).size(), 1u);
}

TEST_F(PushGatewayTest, AHandshakeGetsAFewSecondsAndAConnectionThirtyInAll) {
    // One that never starts TLS, two whose first record never ends (in its header, and after it), and one
    // whose body never comes.
    const int idle = idleConnection(services->gatewayPort());
    ASSERT_GE(idle, 0);
    // The header announces 02 00, so 512 bytes are to follow, of which six are sent. The length 11
    // is given because the text contains zero bytes, at which a plain C string would end.
    const std::string record("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);  // of 5 + 512 bytes
    int stalled[2];
    for (std::size_t i = 0; i < 2; ++i) {
        stalled[i] = idleConnection(services->gatewayPort());
        ASSERT_GE(stalled[i], 0);
        // Three bytes stop inside the five-byte header; all eleven stop behind it, in the record's
        // content.
        const std::size_t sent = i == 0 ? 3 : record.size();
        ASSERT_EQ(::send(stalled[i], record.data(), sent, 0), static_cast<ssize_t>(sent));
    }
    RawClient slow(*services);
    ASSERT_TRUE(slow.connected());
    // Announces 100 bytes and sends one. As the gateway stays quiet, the call returns after its
    // second of patience, so `start` is taken somewhat after the gateway's own clock for this
    // connection began.
    slow.send("POST /push HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{", "", 0, std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();

    // One that ends its side after part of its first record goes at once, not at the deadline.
    const int ended = idleConnection(services->gatewayPort());
    ASSERT_EQ(::send(ended, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    // Ends only the sending side; the socket can still be read, which is how the gateway's own
    // close is seen.
    shutdown(ended, SHUT_WR);
    EXPECT_TRUE(MainLoop::runUntil([&] { return endedByPeer(ended); }, std::chrono::seconds(3)));
    // Opened earlier and still there: the ended one went because it ended, not because the
    // deadline had come.
    EXPECT_FALSE(closedByPeer(idle));
    close(ended);

    EXPECT_TRUE(
        MainLoop::runUntil([&] { return closedByPeer(idle) && endedByPeer(stalled[0]) && endedByPeer(stalled[1]); },
                           std::chrono::seconds(20)));
    // Well short of the thirty seconds a handshaken connection gets, so the three were closed by
    // the handshake's own, shorter deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    close(idle);
    for (int s : stalled) close(s);

    // The handshaken one has its thirty seconds.
    const auto untilTwenty = std::chrono::duration_cast<std::chrono::milliseconds>(start + std::chrono::seconds(20) -
                                                                                   std::chrono::steady_clock::now());
    // `runUntil` returns false when the time passes without the condition: at twenty seconds the
    // connection must still be open.
    EXPECT_FALSE(MainLoop::runUntil([&] { return slow.closedByPeer(); }, untilTwenty));
    EXPECT_TRUE(MainLoop::runUntil([&] { return slow.closedByPeer(); }, std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(35));
    // With nothing to send this only reads: it collects whatever came before the close, and there
    // must be no answer, only the end.
    slow.send("", "", 0, std::chrono::seconds(5));
    EXPECT_TRUE(slow.received.empty());
    EXPECT_TRUE(slow.closed());
}

TEST_F(PushGatewayTest, AnAddressThatHoldsItsShareLosesItsOldestPendingConnection) {
    const int port = services->gatewayPort();
    constexpr std::size_t share = 32;
    // Oldest, one in the middle of its request; then silent ones up to the share.
    RawClient slow(*services, "127.0.0.30");
    ASSERT_TRUE(slow.connected());
    slow.send("POST /push HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{", "", 0, std::chrono::seconds(1));
    // Older than all the silent ones, but from another address: if the gateway chose by age alone,
    // this one would be the next to go.
    const int elsewhere = idleConnection(port, "127.0.0.31");
    ASSERT_GE(elsewhere, 0);
    std::vector<int> silent;
    // Runs 31 times, which together with `slow` makes the share of 32.
    for (std::size_t i = 0; i + 1 < share; ++i) {
        silent.push_back(idleConnection(port, "127.0.0.30"));
        ASSERT_GE(silent.back(), 0);
    }
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(slow.closedByPeer());
    for (std::size_t i = 0; i < silent.size(); ++i) EXPECT_FALSE(closedByPeer(silent[i])) << i;

    // Full: each further one takes the place of the oldest, and of nothing else.
    silent.push_back(idleConnection(port, "127.0.0.30"));
    // The thirty-third pushes out `slow`, although its request has begun: what counts is that it
    // is the oldest still pending.
    EXPECT_TRUE(MainLoop::runUntil([&] { return slow.closedByPeer(); }, std::chrono::seconds(3)));
    // With `slow` gone, the silent ones go in the order they were opened: index 0 for the first
    // extra, index 1 for the second.
    for (std::size_t extra = 0; extra < 2; ++extra) {
        silent.push_back(idleConnection(port, "127.0.0.30"));
        ASSERT_GE(silent.back(), 0);
        EXPECT_TRUE(MainLoop::runUntil([&] { return closedByPeer(silent[extra]); }, std::chrono::seconds(3))) << extra;
    }
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    // 34 were opened and two have gone, so 32 are left, once more exactly the share.
    for (std::size_t i = 2; i < silent.size(); ++i) EXPECT_FALSE(closedByPeer(silent[i])) << i;
    EXPECT_FALSE(closedByPeer(elsewhere));
    for (int s : silent) close(s);
    close(elsewhere);
}

TEST_F(PushGatewayTest, AnAddressWithFourHandshakesUnderwayLosesTheOldestToAFifth) {
    const std::string hello = clientHello();
    ASSERT_GT(hello.size(), 5u);
    // 0x16 marks a TLS handshake record: a check that the bytes captured are the kind that starts
    // a handshake at the gateway.
    ASSERT_EQ(hello[0], '\x16');
    // Begun and then left: each waits for the rest of a handshake that never comes.
    auto begin = [&] {
        const int s = idleConnection(services->gatewayPort(), "127.0.0.32");
        if (s >= 0) {
            EXPECT_EQ(::send(s, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
        }
        return s;
    };
    std::vector<int> stalled;
    for (int i = 0; i < 4; ++i) stalled.push_back(begin());
    const int elsewhere = idleConnection(services->gatewayPort(), "127.0.0.33");
    ASSERT_EQ(::send(elsewhere, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    // Asked with `endedByPeer`, as the gateway may have answered the ClientHello, and those bytes
    // would hide a close.
    for (int s : stalled) EXPECT_FALSE(endedByPeer(s));

    // Well before the handshake deadline.
    stalled.push_back(begin());
    // The address holds only five connections, far from its share of 32, so it is the smaller
    // limit on handshakes that makes the oldest go.
    EXPECT_TRUE(MainLoop::runUntil([&] { return endedByPeer(stalled[0]); }, std::chrono::seconds(3)));
    for (std::size_t i = 1; i < stalled.size(); ++i) EXPECT_FALSE(endedByPeer(stalled[i])) << i;
    // Its handshake is as unfinished as the others, but it is from another address and so does not
    // count for theirs.
    EXPECT_FALSE(endedByPeer(elsewhere));
    for (int s : stalled) close(s);
    close(elsewhere);
}

TEST_F(PushGatewayTest, HandshakesUnderwayAreBoundedInAllAndTheAddressWithTheMostLosesItsOldest) {
    const std::string hello = clientHello();
    ASSERT_GT(hello.size(), 5u);
    auto begin = [&](const std::string& from) {
        const int s = idleConnection(services->gatewayPort(), from.c_str());
        if (s >= 0) {
            EXPECT_EQ(::send(s, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
        }
        return s;
    };
    // Sixty-four in all, four from each of sixteen addresses, the first address's first the oldest.
    constexpr std::size_t addresses = 16, each = 4;
    // Four from each address stay within the limit of the test before, so that only the total of
    // 64 can cause a loss.
    std::vector<std::vector<int>> stalled(addresses);
    for (std::size_t a = 0; a < addresses; ++a)
        for (std::size_t i = 0; i < each; ++i) stalled[a].push_back(begin("127.0.0." + std::to_string(140 + a)));
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    for (const auto& of : stalled) {
        for (int s : of) ASSERT_FALSE(endedByPeer(s));
    }

    // The sixty-fifth, from an address with no other handshake. The sixteen are level at four
    // each, so age decides between them, and the very first one goes.
    const int newcomer = begin("127.0.0.160");
    EXPECT_TRUE(MainLoop::runUntil([&] { return endedByPeer(stalled[0][0]); }, std::chrono::seconds(3)));
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    // For the first address the check starts at index 1, behind the one expected to go.
    for (std::size_t a = 0; a < addresses; ++a)
        for (std::size_t i = a == 0 ? 1 : 0; i < each; ++i) EXPECT_FALSE(endedByPeer(stalled[a][i])) << a << " " << i;
    EXPECT_FALSE(endedByPeer(newcomer));
    for (const auto& of : stalled)
        for (int s : of) close(s);
    close(newcomer);
}

TEST_F(PushGatewayTest, SilentConnectionsFromOneAddressShutNoOtherClientOut) {
    // 256 that send nothing, each opened again as soon as the gateway drops it, through two handshake
    // deadlines; meanwhile every ordinary request from another address is answered.
    const int port = services->gatewayPort();
    // Eight times what one address may hold, so most of them are dropped soon and the loop below
    // keeps opening them again.
    std::vector<int> silent;
    for (int i = 0; i < 256; ++i) {
        silent.push_back(idleConnection(port, "127.0.0.40"));
        ASSERT_GE(silent.back(), 0) << i;
    }
    Push push(token);
    const std::string body = push.body();
    // Twelve seconds cover two handshake deadlines, so connections are dropped for their age as
    // well as for their address's share.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    int requests = 0, reopened = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (int& s : silent) {
            if (!closedByPeer(s)) continue;
            close(s);
            s = idleConnection(port, "127.0.0.40");
            ASSERT_GE(s, 0);
            ++reopened;
        }
        // From an address of its own: the ephemeral ports of 127.0.0.1 are what other tests pick theirs from.
        const auto answer = post(*services, "/push", body, "127.0.0.41");
        EXPECT_EQ(answer.status, 200) << "request " << requests << " after " << reopened << " reopened";
        ++requests;
    }
    for (int s : silent) close(s);
    // Without a single one reopened, there would have been no pressure, and the answers above
    // would prove nothing.
    EXPECT_GT(reopened, 0);
    // Each answered request must have been published once, neither lost nor doubled.
    EXPECT_EQ(settle(static_cast<std::size_t>(requests)).size(), static_cast<std::size_t>(requests));
}

TEST_F(PushGatewayTest, AddressesHoldingTheirSharesShutNoOtherClientOut) {
    // Several addresses hold the whole table at their shares and open again what the gateway drops:
    // connections that send nothing, ones that send their ClientHello and stop (the handshake never ends),
    // and handshaken ones holding half a request head. Meanwhile, through a handshake deadline, every push
    // from another address is answered.
    const std::string hello = clientHello();
    ASSERT_GT(hello.size(), 5u);
    // How far a holder gets before it stops: no TLS at all, an unfinished handshake, or a finished
    // one with an unfinished request.
    enum class Hold { silent, hello, halfHead };
    struct Case {
        const char* name;
        Hold hold;
        std::size_t addresses, each;
    };
    // 8 times 32 fills the table with every address at its share. 20 times 13 is 260, and there
    // each address has also begun far more handshakes than the four it may have underway.
    const std::vector<Case> cases = {
        {"silent", Hold::silent, 8, 32},
        {"a ClientHello and no more", Hold::hello, 20, 13},
        {"half a request head", Hold::halfHead, 8, 32},
    };
    // Uses either `socket` or `tls`, depending on the case; the other stays empty. A failed
    // attempt leaves the holder looking dropped, so the next round tries it again.
    struct Holder {
        std::string from;
        int socket = -1;
        std::unique_ptr<RawClient> tls;
    };
    const int port = services->gatewayPort();
    Push push(token);
    const std::string body = push.body();
    for (const auto& c : cases) {
        auto open = [&](Holder& holder) {
            if (c.hold == Hold::halfHead) {
                holder.tls = std::make_unique<RawClient>(*services, holder.from);
                // Stops in the middle of a header's name, so the gateway can neither answer the
                // request nor call it malformed yet.
                if (holder.tls->connected()) holder.tls->write("POST /push HTTP/1.1\r\nHost: localhost\r\nContent-");
                return;
            }
            holder.socket = idleConnection(port, holder.from.c_str());
            // The gateway may have dropped the connection already; MSG_NOSIGNAL turns the signal
            // that would end the test into an error, which is ignored, since the next round
            // notices the loss.
            if (holder.socket >= 0 && c.hold == Hold::hello)
                (void)!::send(holder.socket, hello.data(), hello.size(), MSG_NOSIGNAL);
        };
        auto dropped = [&](Holder& holder) {
            if (holder.tls) return !holder.tls->connected() || holder.tls->ended();
            return holder.socket < 0 || endedByPeer(holder.socket);
        };
        // Leaves the holder as it was at first, so that it can be opened again and no descriptor
        // is closed twice.
        auto shut = [](Holder& holder) {
            holder.tls.reset();
            if (holder.socket >= 0) close(holder.socket);
            holder.socket = -1;
        };
        std::vector<Holder> holders;
        for (std::size_t a = 0; a < c.addresses; ++a)
            for (std::size_t i = 0; i < c.each; ++i) holders.push_back({"127.0.0." + std::to_string(100 + a)});
        for (auto& holder : holders) open(holder);

        received.clear();
        int requests = 0, answered = 0, reopened = 0;
        // Seven seconds are past the handshake deadline, so holders are dropped for their age too.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(7);
        while (std::chrono::steady_clock::now() < end) {
            for (auto& holder : holders) {
                if (!dropped(holder)) continue;
                shut(holder);
                open(holder);
                ++reopened;
            }
            // Counted instead of checked one by one, so that a failure reports how many of the
            // requests went unanswered and under how much reopening.
            answered += post(*services, "/push", body, "127.0.0.99").status == 200;
            ++requests;
        }
        for (auto& holder : holders) shut(holder);
        EXPECT_EQ(answered, requests) << c.name << ": answered " << answered << " of " << requests << ", " << reopened
                                      << " reopened";
        EXPECT_GT(reopened, 0) << c.name;
        EXPECT_EQ(settle(static_cast<std::size_t>(answered)).size(), static_cast<std::size_t>(answered)) << c.name;
        // Lets the gateway see that these holders have gone, so the next case starts with an empty
        // table.
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    }
}

TEST_F(PushGatewayTest, AfterALostAccountsFileNoOneTakesOverABrokerAccount) {
    const std::string victim = hexEncode(randomBytes(32));
    const std::string secret = hexEncode(randomBytes(32));
    ASSERT_EQ(registerToken(*services, victim, secret).status, 200);
    struct stat file {};
    // The file holds salts and digests of the devices' secrets: only its owner may read or write
    // it.
    ASSERT_EQ(stat(services->accountsFile().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    const std::string saved = services->accountsFile() + ".saved";
    services->stopGateway();
    // Stopped, the gateway has written every account into the file: losing it loses them all.
    {
        // Makes sure of the starting point. An account still in the journal would survive the loss
        // of the file, and the test would show nothing.
        std::ifstream in(services->accountsFile());
        const auto file = Json::parse(in, nullptr, false);
        ASSERT_TRUE(file.is_object() && file.contains(victim)) << file.dump();
        EXPECT_EQ(std::filesystem::file_size(services->accountsFile() + ".journal"), 0u);
    }
    std::filesystem::rename(services->accountsFile(), saved);
    // Starts without any stored account, while the broker still has all of them.
    services->startGateway();

    // Anyone who knows the token, its own device included, finds it taken until an operator frees it.
    const std::string attacker = hexEncode(randomBytes(32));
    // The digest is gone, so the gateway can no longer tell the right secret from another, and
    // both get the same refusal.
    for (const auto& claim : {attacker, secret}) {
        const auto answer = registerToken(*services, victim, claim);
        EXPECT_EQ(answer.status, 409);
        EXPECT_EQ(answer.body, (Json{{"error", "TokenTaken"}}));
    }
    // The refusals changed nothing at the broker: the old secret still logs in and the new one
    // does not.
    EXPECT_TRUE(brokerAccepts(*services, victim, secret));
    EXPECT_FALSE(brokerAccepts(*services, victim, attacker));
    EXPECT_FALSE(fileHolds(*services, victim, attacker));

    // The operator's tool logs in as the gateway and so takes its broker session for a moment.
    services->deleteBrokerClient(victim);
    Answer again;
    // Only a 503, the broker session being away, is tried again, for up to about ten seconds; any
    // other answer ends the loop and is judged below.
    for (int attempt = 0; attempt < 40 && (attempt == 0 || again.status == 503); ++attempt) {
        if (attempt) MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(250));
        again = registerToken(*services, victim, secret);
    }
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(brokerAccepts(*services, victim, secret));
    EXPECT_TRUE(fileHolds(*services, victim, secret));

    // Puts the old file back for the tests that follow: it holds the account of the shared device,
    // to which a push would otherwise be refused. The gateway is stopped first, as it writes the
    // file when it stops.
    services->stopGateway();
    std::filesystem::rename(saved, services->accountsFile());
    services->startGateway();
}

TEST_F(PushGatewayTest, RegistrationsThatCouldAddAnAccountAreLimitedPerAddress) {
    const std::string busy = "127.0.0.50";
    // Known before: one whose device repeats its registration from the busy address, and one someone
    // there claims with another secret.
    const std::string known = hexEncode(randomBytes(32)), knownSecret = hexEncode(randomBytes(32));
    // Both are registered from another address, so the busy one starts with its bucket untouched.
    const std::string claimed = hexEncode(randomBytes(32)), claimedSecret = hexEncode(randomBytes(32));
    ASSERT_EQ(registerToken(*services, known, knownSecret, "127.0.0.51").status, 200);
    ASSERT_EQ(registerToken(*services, claimed, claimedSecret, "127.0.0.51").status, 200);

    // 33 new tokens and the claim count against the address's 32; the device's repeats do not.
    struct Attempt {
        // `counted` tells the attempts that use up the address's allowance from those that must
        // pass whatever is left of it. Each answer is written by one thread and read after all
        // have joined.
        std::string token, secret;
        bool counted;
        Answer answer;
    };
    std::vector<Attempt> attempts;
    // 33 new tokens and one claim make 34 counted attempts, two more than the 32 allowed.
    for (int i = 0; i < 33; ++i) attempts.push_back({hexEncode(randomBytes(32)), hexEncode(randomBytes(32)), true, {}});
    attempts.push_back({claimed, hexEncode(randomBytes(32)), true, {}});
    for (int i = 0; i < 3; ++i) attempts.push_back({known, knownSecret, false, {}});
    // A random order lets the device's repeats and the claim come at any point, also after the
    // allowance is spent.
    std::shuffle(attempts.begin(), attempts.end(), std::mt19937(std::random_device()()));
    // Three at a time: within the address's share of handshakes.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    // Each lane takes every third attempt (0, 3, 6 and so on, then 1, 4, 7), so no two threads
    // touch the same element and no lock is needed. The vector must not grow meanwhile.
    for (std::size_t lane = 0; lane < 3; ++lane)
        senders.emplace_back([&, lane] {
            for (std::size_t i = lane; i < attempts.size(); i += 3)
                attempts[i].answer = registerToken(*services, attempts[i].token, attempts[i].secret, busy);
        });
    for (auto& sender : senders) sender.join();
    // The bucket gains one every 10 s.
    const auto refills = static_cast<int>((std::chrono::steady_clock::now() - start) / std::chrono::seconds(10));

    int passed = 0, refused = 0;
    for (const auto& a : attempts) {
        if (!a.counted) {
            EXPECT_EQ(a.answer.status, 200) << "a repeat of the device's own registration";
            continue;
        }
        if (a.answer.status == 429) {
            ++refused;
            EXPECT_EQ(a.answer.body, (Json{{"error", "TooManyRequests"}}));
            ASSERT_FALSE(a.answer.retryAfter.empty());
            // One place is regained every ten seconds, so the wait until the next lies between one
            // and ten.
            EXPECT_GE(std::stoi(a.answer.retryAfter), 1);
            EXPECT_LE(std::stoi(a.answer.retryAfter), 10);
            if (a.token != claimed) {
                // A refusal must come before anything is stored: neither the file nor the broker
                // may know the new token.
                EXPECT_FALSE(fileHolds(*services, a.token, a.secret));
                EXPECT_FALSE(brokerAccepts(*services, a.token, a.secret));
            }
            continue;
        }
        ++passed;
        // The claim that gets through is still turned down, as the token belongs to another
        // secret. It counted all the same, because only the known secret makes a repeat.
        EXPECT_EQ(a.answer.status, a.token == claimed ? 409 : 200);
    }
    EXPECT_EQ(passed + refused, 34);
    // Without a refill exactly two are refused. Each ten seconds that passed may have let one more
    // in, so the lower bound sinks by that number: 2 normally, 1 after eleven seconds.
    EXPECT_LE(refused, 2);
    EXPECT_GE(refused, 2 - refills);

    // Other addresses have their own share.
    const std::string other = hexEncode(randomBytes(32)), otherSecret = hexEncode(randomBytes(32));
    EXPECT_EQ(registerToken(*services, other, otherSecret, "127.0.0.52").status, 200);
    // The stored account shows that the 200 was a real registration.
    EXPECT_TRUE(fileHolds(*services, other, otherSecret));
}

TEST_F(PushGatewayTest, AccountsOutliveACrashMidWriteAndARegistrationDoesNotRewriteThemAll) {
    // Many accounts in the file as earlier gateways wrote it: one JSON object.
    services->stopGateway();
    // Starts from what is stored already, so the shared device stays known after the file is
    // replaced.
    Json accounts = storedAccounts(*services);
    const std::string old = hexEncode(randomBytes(32));
    for (int i = 0; i < 20000; ++i) {
        const std::string salt = hexEncode(randomBytes(16));
        const std::string token = i == 0 ? old : hexEncode(randomBytes(32));
        // The same form that `fileHolds` reads. The secrets are thrown away at once: these
        // accounts are there for the file's size and for pushes to the first of them, not for
        // logging in.
        accounts[token] = {{"environment", "sandbox"},
                           {"salt", salt},
                           {"digest", hexEncode(platform::crypto::sha256(salt + hexEncode(randomBytes(32))))}};
    }
    const std::string text = accounts.dump();
    { std::ofstream(services->accountsFile()) << text; }
    // Its lines are already part of the object just written; left in place, they would be read on
    // top of it.
    std::filesystem::remove(services->accountsFile() + ".journal");
    services->startGateway();
    Push toOld(old);
    // A push to a token that comes from the file alone: the old format is still read.
    EXPECT_EQ(post(*services, "/push", toOld.body()).status, 200);

    // A new account costs the gateway a line, not the whole file again.
    std::vector<std::pair<std::string, std::string>> added;
    const long before = bytesWritten(services->gatewayProcess());
    for (int i = 0; i < 5; ++i) {
        added.emplace_back(hexEncode(randomBytes(32)), hexEncode(randomBytes(32)));
        ASSERT_EQ(registerToken(*services, added.back().first, added.back().second).status, 200) << i;
    }
    const long written = bytesWritten(services->gatewayProcess()) - before;
    // Writing the file anew for each of the five would come to five times its size, fifty times
    // this bound.
    EXPECT_LT(written, static_cast<long>(text.size()) / 10) << written << " bytes for 5 accounts";

    // Killed, and a line cut off as by a crash in the middle of writing it.
    kill(services->gatewayProcess(), SIGKILL);
    // The kill gave the gateway no chance to write its accounts out, so the five are in the
    // journal alone. This call clears up after the ended process before the next start.
    services->stopGateway();
    { std::ofstream(services->accountsFile() + ".journal", std::ios::app) << R"({"environment":"sandbox","sa)"; }
    services->startGateway();
    for (const auto& [token, secret] : added) {
        // Read after the start, whether from the file or the journal: the cut line behind them
        // must not have cost the whole ones.
        EXPECT_TRUE(fileHolds(*services, token, secret));
        // Known with its secret: answered as a repeat, not as a token someone else holds.
        EXPECT_EQ(registerToken(*services, token, secret).status, 200);
    }
    EXPECT_EQ(post(*services, "/push", toOld.body()).status, 200);
    const std::string later = hexEncode(randomBytes(32)), laterSecret = hexEncode(randomBytes(32));
    // Another account after the damaged line, then a clean stop and start: it has to be stored
    // apart from the fragment to be found again.
    EXPECT_EQ(registerToken(*services, later, laterSecret).status, 200);
    services->stopGateway();
    services->startGateway();
    EXPECT_TRUE(fileHolds(*services, later, laterSecret));
    EXPECT_EQ(registerToken(*services, later, laterSecret).status, 200);
    // Written whole on stop and on start, as earlier gateways read it.
    std::ifstream in(services->accountsFile());
    // Read without the journal on purpose, unlike `storedAccounts`: the file by itself must be
    // complete.
    const auto file = Json::parse(in, nullptr, false);
    ASSERT_TRUE(file.is_object());
    EXPECT_TRUE(file.contains(later));
    EXPECT_TRUE(file.contains(old));
}

TEST_F(PushGatewayTest, AnAccountAfterAJournalLineThatCouldNeitherBeWrittenNorCutBackStandsOnItsOwn) {
    // An append-only journal cannot be cut back, and a file size limit stops a line part of the way.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the journal is made append-only";
    using ::vexa::testing::VethPair;
    // The gateway is stopped while the journal is made append-only. The file must exist for that,
    // so it is opened once for appending, which leaves its content as it is.
    const std::string journal = services->accountsFile() + ".journal";
    services->stopGateway();
    { std::ofstream(journal, std::ios::app); }
    if (VethPair::run({"chattr", "+a", journal}) != 0) GTEST_SKIP() << "no append-only files here";
    // Undoes both changes however the test ends: a failed ASSERT or a skip returns early, and a
    // journal left append-only would spoil the tests after it.
    struct Restore {
        std::string journal;
        struct sigaction previous {};
        ~Restore() {
            VethPair::run({"chattr", "-a", journal});
            sigaction(SIGXFSZ, &previous, nullptr);
        }
    } restore{journal};
    // Ignored here, ignored in the gateway: a write past the limit fails instead of ending it.
    struct sigaction ignore {};
    // An ignored signal stays ignored in a program that is started afterwards, whereas a handler
    // would not carry over. So this has to be set before the gateway starts.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &restore.previous);
    services->startGateway();

    // Allows 20 more bytes, which ends the next line part of the way. Only the soft limit is
    // lowered; the hard one stays unlimited, so it can be raised again.
    const rlimit cut{static_cast<rlim_t>(std::filesystem::file_size(journal) + 20), RLIM_INFINITY};
    ASSERT_EQ(prlimit(services->gatewayProcess(), RLIMIT_FSIZE, &cut, nullptr), 0);
    const std::string lost = hexEncode(randomBytes(32)), lostSecret = hexEncode(randomBytes(32));
    // The account could not be stored whole, so the registration must not be confirmed.
    EXPECT_EQ(registerToken(*services, lost, lostSecret).status, 503);
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(services->gatewayProcess(), RLIMIT_FSIZE, &none, nullptr), 0);
    const std::string next = hexEncode(randomBytes(32)), nextSecret = hexEncode(randomBytes(32));
    // The fragment of 20 bytes is still in the journal, as it could not be removed. This line must
    // not be joined to it, or it could not be read later.
    EXPECT_EQ(registerToken(*services, next, nextSecret).status, 200);

    // Killed, so that only the journal holds it; started again, the gateway still knows it.
    kill(services->gatewayProcess(), SIGKILL);
    services->stopGateway();
    VethPair::run({"chattr", "-a", journal});
    // From here on the gateway knows only what it can read back from the disk.
    services->startGateway();
    EXPECT_TRUE(fileHolds(*services, next, nextSecret));
    EXPECT_EQ(registerToken(*services, next, nextSecret).status, 200);
    // The one whose line failed was never added: it registers anew.
    EXPECT_FALSE(fileHolds(*services, lost, lostSecret));
    // A 200 and not a 409: the failed attempt left no account at the broker either, which would
    // have made the token count as taken.
    EXPECT_EQ(registerToken(*services, lost, lostSecret).status, 200);
}

TEST_F(PushGatewayTest, TwoFirstRegistrationsOfOneTokenAtOnceLeaveTheFileAndTheBrokerAgreeing) {
    struct Case {
        const char* name;
        bool sameSecret;
    };
    for (const auto& c : {Case{"two secrets", false}, Case{"one secret", true}}) {
        // Which of the two comes first is chance, so each case is run several times, each with a
        // new token.
        for (int round = 0; round < 3; ++round) {
            const std::string token = hexEncode(randomBytes(32));
            // The second place is unused when both send the same secret; `second` picks the right
            // one.
            const std::string secrets[2] = {hexEncode(randomBytes(32)),
                                            c.sameSecret ? std::string() : hexEncode(randomBytes(32))};
            const std::string second = c.sameSecret ? secrets[0] : secrets[1];
            Answer answers[2];
            // Each thread writes its own element, and both are read only after the join.
            std::thread other([&] { answers[1] = registerToken(*services, token, second); });
            answers[0] = registerToken(*services, token, secrets[0]);
            other.join();
            if (c.sameSecret) {
                // With one secret the later request is a repeat of the earlier, as when a device
                // retries, so both succeed.
                EXPECT_EQ(answers[0].status, 200) << c.name;
                EXPECT_EQ(answers[1].status, 200) << c.name;
                EXPECT_TRUE(fileHolds(*services, token, secrets[0])) << c.name;
                EXPECT_TRUE(brokerAccepts(*services, token, secrets[0])) << c.name;
                continue;
            }
            // Exactly one wins, but either may.
            ASSERT_EQ(answers[0].status + answers[1].status, 200 + 409) << c.name;
            const int winner = answers[0].status == 200 ? 0 : 1;
            EXPECT_EQ(answers[1 - winner].body, (Json{{"error", "TokenTaken"}})) << c.name;
            // The file and the broker must have settled on the same secret. If they differed, the
            // gateway would confirm a device that the broker turns away.
            EXPECT_TRUE(fileHolds(*services, token, secrets[winner])) << c.name;
            EXPECT_TRUE(brokerAccepts(*services, token, secrets[winner])) << c.name;
            EXPECT_FALSE(brokerAccepts(*services, token, secrets[1 - winner])) << c.name;
        }
    }
}

TEST_F(PushGatewayTest, WhileTheBrokerIsDownRequestsAreRefusedWithAReason) {
    // The broker stops under a running gateway, or the gateway starts before its broker (the gateway
    // answers once the broker listens, within its reconnect delays).
    for (const bool gatewayFirst : {false, true}) {
        // Names the variant in every failure message below.
        SCOPED_TRACE(gatewayFirst ? "the gateway started first" : "the broker stopped");
        services->stopBroker();
        if (gatewayFirst) {
            services->stopGateway();
            services->startGateway();
        }
        // Kept for the attempts after the broker is back: its expiry, 300 seconds ahead, outlasts
        // the waits in between.
        Push push(token);
        const auto answer = post(*services, "/push", push.body());
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.body, (Json{{"error", "BrokerUnavailable"}}));
        // A device retrying its registration meanwhile uses up none of its address's share (once is enough
        // to show where the gateway started first).
        const std::string retrying = gatewayFirst ? "127.0.0.54" : "127.0.0.53";
        // One token and one secret for all the attempts, as a device would repeat them.
        const std::string newToken = hexEncode(randomBytes(32)), newSecret = hexEncode(randomBytes(32));
        // Forty is more than the 32 the address is allowed. If refusals for a missing broker
        // counted, a 429 would appear here or at the last registration.
        for (int attempt = 0; attempt < (gatewayFirst ? 1 : 40); ++attempt) {
            const auto refused = registerToken(*services, newToken, newSecret, retrying);
            EXPECT_EQ(refused.status, 503) << attempt;
            EXPECT_EQ(refused.body, (Json{{"error", "BrokerUnavailable"}})) << attempt;
        }
        services->startBroker();
        // The device must be listening before a push can be expected to arrive; the gateway
        // reconnects in its own time, which the loop below allows for.
        ASSERT_TRUE(MainLoop::runUntil([] { return device->isSubscribed(); }, std::chrono::seconds(20)));
        received.clear();
        Answer again;
        // Up to sixty attempts, a quarter of a second apart: about fifteen seconds for the gateway
        // to get back to its broker.
        for (int attempt = 0; attempt < 60 && again.status != 200; ++attempt) {
            if (attempt) MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(250));
            again = post(*services, "/push", push.body());
        }
        EXPECT_EQ(again.status, 200);
        // Exactly one message: the push refused while the broker was away was not kept and sent
        // later.
        EXPECT_EQ(settle(1).size(), 1u);
        EXPECT_EQ(registerToken(*services, newToken, newSecret, retrying).status, 200);
    }
}

TEST_F(PushGatewayTest, ExchangeNoticesAreCheckedBeforeTheyArePublished) {
    keyexchange::testing::ExchangeFixture fixture;
    // The gateway judges expiry by its own clock, so the fixture's time is set to the real one,
    // cut to whole seconds.
    fixture.time->now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The invite's ticket carries this token, so the notice goes to the shared device.
    fixture.token = token;
    const auto invite = fixture.channelInvite();
    const auto attempt = Uuid::random();
    const std::string frame = "sealed-frame-text";
    // Built with the same function a joining device would use, without an owner's identity or a
    // return grant: the request of the joining side.
    const auto request = keyexchange::KeyExchangeBridge::registrationPushRequest(
        fixture.gateway, invite, attempt, "channel-offer", nullptr, frame, std::nullopt, fixture.now());
    const std::string body = textOf(*request.body);

    struct Case {
        const char* name;
        std::function<std::string()> body;
        int status;
        const char* reason;
    };
    // Each case changes one thing in a good body, so the reason shows which check met it first.
    const std::vector<Case> cases = {
        {"not JSON", [] { return std::string("[]"); }, 400, "MalformedRequest"},
        {"another frame than the proof's digest",
         [&] {
             auto json = Json::parse(body);
             json["frame"] = "another-frame";
             return json.dump();
         },
         403, "Mismatch"},
        {"proof of another role",
         [&] {
             auto json = Json::parse(body);
             // The signed proof still says "phone". The comparison comes before the proof's
             // signature is checked, so this is a mismatch.
             json["role"] = "mac";
             return json.dump();
         },
         403, "Mismatch"},
        {"proof signed by another key",
         [&] {
             auto json = Json::parse(body);
             // The right length for a signature but made up, so the check itself fails and not the
             // decoding.
             json["proof"]["signature"] = Gateway::base64URL(Bytes(64, 1));
             return json.dump();
         },
         403, "BadSignature"},
        {"ticket signed by another key",
         [&] {
             auto json = Json::parse(body);
             // The proof names the ticket by its signature, so that link is broken as well, but
             // the ticket is verified first and decides the reason.
             json["ticket"]["signature"] = Gateway::base64URL(Bytes(64, 2));
             return json.dump();
         },
         403, "BadSignature"},
    };
    for (const auto& c : cases) {
        const auto answer = post(*services, "/exchange/notify", c.body());
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, (Json{{"error", c.reason}})) << c.name;
    }
    EXPECT_TRUE(settle(1).empty());

    EXPECT_EQ(post(*services, "/exchange/notify", body).status, 200);
    const auto messages = settle(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["frame"], frame);
    // Read back with the receiving side's own parser, to show that the message is usable there and
    // not only delivered.
    const auto notice = keyexchange::KeyExchangeNotice::fromPushPayload(messages[0]);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->attempt, attempt);
    // The inviting Mac shows the joiner's request itself.
    EXPECT_EQ(messages[0]["aps"], (Json{{"content-available", 1}, {"category", "VEXA_REGISTRATION_REQUEST"}}));

    received.clear();
    // The same step with an invite of the guest mode; only the category should differ.
    const auto guest = keyexchange::KeyExchangeBridge::registrationPushRequest(
        fixture.gateway, fixture.invite(keyexchange::KeyExchangeMode::guest, keyexchange::KeyRegistrationMethod::code),
        Uuid::random(), "channel-offer", nullptr, frame, std::nullopt, fixture.now());
    EXPECT_EQ(post(*services, "/exchange/notify", textOf(*guest.body)).status, 200);
    const auto guestMessages = settle(1);
    ASSERT_EQ(guestMessages.size(), 1u);
    EXPECT_EQ(guestMessages[0]["aps"]["category"], "VEXA_GUEST_REQUEST");
}

TEST_F(PushGatewayTest, AnExchangeAnswerGoesAlongTheReturnGrantItNames) {
    keyexchange::testing::ExchangeFixture fixture;
    fixture.time->now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The inviting device has no account; the joining device (this one) has.
    fixture.token = std::string(64, '7');
    // The two tokens make the way visible: a notice sent to the inviting device would find no
    // account and be refused, so a 200 and a message here mean that it followed the return grant.
    fixture.joinerToken = token;
    const auto invite = fixture.channelInvite();
    const auto attempt = Uuid::random();
    const auto grant = keyexchange::KeyExchangeBridge::makeReturnGrant(
        invite, attempt, fixture.joinerRegistration("dev.quenmor.vexa-ios", "sandbox"));
    const std::string frame = "sealed-answer-text";
    // The owner's identity is given, and the return grant with it: the answer of the inviting
    // side.
    const auto request = keyexchange::KeyExchangeBridge::registrationPushRequest(
        fixture.gateway, invite, attempt, "channel-answer", fixture.owner.get(), frame, grant, fixture.now());
    const std::string body = textOf(*request.body);

    // A genuine grant for the same invite and device; only the attempt is another.
    const auto otherGrant = keyexchange::KeyExchangeBridge::makeReturnGrant(
        invite, Uuid::random(), fixture.joinerRegistration("dev.quenmor.vexa-ios", "sandbox"));
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    // All three end in a mismatch, by different ways: no reply at all, a reply whose signature the
    // proof does not name, and a role that the proof contradicts.
    const std::vector<Case> cases = {
        {"no return grant", [](Json& json) { json.erase("reply"); }},
        {"the return grant of another attempt", [&](Json& json) { json["reply"] = otherGrant.toJson(); }},
        {"answered as the joining device", [](Json& json) { json["role"] = "phone"; }},
    };
    for (const auto& c : cases) {
        auto json = Json::parse(body);
        c.change(json);
        const auto answer = post(*services, "/exchange/notify", json.dump());
        EXPECT_EQ(answer.status, 403) << c.name;
        EXPECT_EQ(answer.body, (Json{{"error", "Mismatch"}})) << c.name;
    }
    EXPECT_TRUE(settle(1).empty());

    EXPECT_EQ(post(*services, "/exchange/notify", body).status, 200);
    const auto messages = settle(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["frame"], frame);
    // A phone shows nothing of a Mac's category.
    EXPECT_EQ(messages[0]["aps"], (Json{{"content-available", 1}}));

    // Answered to a joining Mac, the answer is presented as a reply of its exchange.
    received.clear();
    // The same attempt and token, but registered under the Mac's topic, which is what makes the
    // gateway add a category.
    const auto macGrant = keyexchange::KeyExchangeBridge::makeReturnGrant(
        invite, attempt, fixture.joinerRegistration("dev.quenmor.vexa-mac", "sandbox"));
    const auto toMac = keyexchange::KeyExchangeBridge::registrationPushRequest(
        fixture.gateway, invite, attempt, "channel-answer", fixture.owner.get(), frame, macGrant, fixture.now());
    EXPECT_EQ(post(*services, "/exchange/notify", textOf(*toMac.body)).status, 200);
    const auto macMessages = settle(1);
    ASSERT_EQ(macMessages.size(), 1u);
    EXPECT_EQ(macMessages[0]["aps"]["category"], "VEXA_REGISTRATION_REPLY");
}

// One IPv6 subscriber commonly holds a whole /64: its addresses count as one client, for the share of
// connections and for registrations. IPv4 clients of a gateway listening on both families still count
// each on its own.
TEST(PushGatewayAddressTest, TheAddressesOfAnIPv6SlashSixtyFourCountAsOneClient) {
    // Adding addresses to an interface needs root, so the test is skipped for anyone else.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the test puts IPv6 addresses of its own on a veth pair";
    using ::vexa::testing::VethPair;
    MainLoop::adoptCurrentThread();
    auto link = VethPair::make(233, false);
    ASSERT_TRUE(link);
    ASSERT_EQ(VethPair::run({"ip", "link", "set", link->near, "up"}), 0);
    ASSERT_EQ(VethPair::run({"ip", "link", "set", link->far, "up"}), 0);
    constexpr int share = 32;
    // The last part of the link's own subnet goes into the IPv6 prefixes, so that they follow the
    // link. The two prefixes differ in their fourth group, which is still within the first 64
    // bits: they are two separate /64 networks.
    const std::string n = link->subnet.substr(link->subnet.rfind('.') + 1);
    const std::string prefix = "fd00:233:" + n + ":1::", other = "fd00:233:" + n + ":2::1";
    std::vector<std::string> addresses;  // of the one /64: the gateway's, then a client's each
    // 34 addresses: the first for the gateway, and 33 for clients, one more than the share.
    // "nodad" below skips the check for duplicates, during which an address could not be bound
    // yet.
    for (int i = 1; i <= share + 2; ++i) addresses.push_back(prefix + std::to_string(i));
    for (const auto& address : addresses)
        ASSERT_EQ(VethPair::run({"ip", "-6", "addr", "add", address + "/64", "dev", link->near, "nodad"}), 0);
    ASSERT_EQ(VethPair::run({"ip", "-6", "addr", "add", other + "/64", "dev", link->near, "nodad"}), 0);
    // Listening on "::" takes both families, so one gateway serves all the clients of this test.
    // It is a gateway of its own, with none of the suite's earlier connections or registrations.
    platform::push::testing::PushServices services({"::"});
    const int port = services.gatewayPort();
    const std::string& gateway = addresses[0];

    // Thirty-two addresses of the /64 hold its share; one of another /64, and IPv4 ones, their own.
    std::vector<int> held;
    // 32 connections from 32 different addresses: if each address counted for itself, none would
    // be near the limit.
    for (int i = 1; i <= share; ++i) {
        held.push_back(connectFrom(addresses[static_cast<std::size_t>(i)], gateway, port));
        ASSERT_GE(held.back(), 0) << i;
    }
    std::vector<int> others{connectFrom(other, gateway, port)};
    // On a socket for both families, IPv4 clients appear as mapped addresses that share their
    // first 64 bits. Were these grouped like a /64, the 33 from the two IPv4 addresses would be
    // over one share, and one would be closed.
    for (int i = 0; i < share; ++i) others.push_back(idleConnection(port, "127.0.0.70"));
    others.push_back(idleConnection(port, "127.0.0.71"));
    for (int s : others) ASSERT_GE(s, 0);
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    for (int s : held) ASSERT_FALSE(closedByPeer(s));
    // A thirty-third address of the /64 takes the place of the oldest.
    others.push_back(connectFrom(addresses.back(), gateway, port));
    ASSERT_GE(others.back(), 0);
    // The oldest belongs to a different address than the newcomer; it goes because both are in one
    // /64.
    EXPECT_TRUE(MainLoop::runUntil([&] { return closedByPeer(held[0]); }, std::chrono::seconds(3)));
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(closedByPeer(held[i])) << i;
    // `others` includes the newcomer as well, so this also shows that it was let in.
    for (std::size_t i = 0; i < others.size(); ++i) EXPECT_FALSE(closedByPeer(others[i])) << i;
    for (int s : held) close(s);
    for (int s : others) close(s);

    // Registrations that add an account, each from another address of the /64, share its bucket of 32,
    // refilled by one every ten seconds: on a slow machine a few more get in before the first refusal.
    const auto start = std::chrono::steady_clock::now();
    // Each request comes from the next of the 33 client addresses in turn, never from the
    // gateway's own at index 0. The loop stops at the first refusal, and after 68 requests at the
    // latest.
    int accepted = 0;
    bool refused = false;
    for (std::size_t i = 0; i < 2 * addresses.size() && !refused; ++i) {
        const auto answer = registerToken(services, hexEncode(randomBytes(32)), hexEncode(randomBytes(32)),
                                          addresses[1 + i % (addresses.size() - 1)]);
        if (answer.status == 429) refused = true;
        else if (answer.status == 200) ++accepted;
        else ADD_FAILURE() << "registration " << i << " answered " << answer.status;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(refused) << accepted << " accepted";
    EXPECT_GE(accepted, share);
    // The 32 of a full bucket, one for each ten seconds that passed, and one to spare for a refill
    // already under way at the edge.
    EXPECT_LE(accepted, share + 1 + static_cast<int>(elapsed / std::chrono::seconds(10)));
    // The other /64 still has its own allowance while the first is used up.
    EXPECT_EQ(registerToken(services, hexEncode(randomBytes(32)), hexEncode(randomBytes(32)), other).status, 200);
}

// Idle connections held by a process of their own (idle_flood.py), asked now and then how many of them the
// peer has ended.
class IdleFlood {
public:
    // In a process of its own, the connections count against that process's limit of descriptors
    // and not the test's. It is told the port, the source address and the number, and is then
    // spoken to line by line through its pipes.
    IdleFlood(int port, const std::string& from, int count) {
        const std::string script = VEXA_PUSH_GATEWAY_SOURCE "/idle_flood.py";
        const std::string portText = std::to_string(port), countText = std::to_string(count);
        process_ = g_subprocess_new(
            static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), nullptr,
            "python3", script.c_str(), portText.c_str(), from.c_str(), countText.c_str(), nullptr);
        if (process_) out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    }
    ~IdleFlood() {
        if (!process_) return;
        // Waiting after the kill collects the process, so its connections are closed by the time
        // the destructor returns.
        g_object_unref(out_);
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }
    IdleFlood(const IdleFlood&) = delete;
    IdleFlood& operator=(const IdleFlood&) = delete;

    // Blocks until the script reports that it is ready. It has to be true before `ended` is
    // called, which relies on the process being there.
    bool open() { return process_ && line() == "open"; }
    int ended() {
        g_output_stream_write_all(g_subprocess_get_stdin_pipe(process_), "?\n", 2, nullptr, nullptr, nullptr);
        const std::string answer = line();
        // An empty line means the script has gone; -1 then fails the comparisons instead of
        // passing for "none ended".
        return answer.empty() ? -1 : std::stoi(answer);
    }

private:
    std::string line() {
        gchar* text = g_data_input_stream_read_line(out_, nullptr, nullptr, nullptr);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    }

    GSubprocess* process_ = nullptr;
    GDataInputStream* out_ = nullptr;
};

// A device of its own, registered with `services` and subscribed to its topic, keeping what arrives.
struct TestDevice {
    // The callbacks write to these members through `this`, so a device has to stay where it was
    // made. `notifications` is declared last and so destroyed first, while the members its
    // callbacks use still exist.
    std::string token;
    std::vector<Json> received;
    std::unique_ptr<platform::push::RemoteNotifications> notifications;

    explicit TestDevice(const PushServices& services) {
        platform::push::Configuration configuration;
        configuration.environment = "sandbox";
        configuration.registrationURL = services.registrationURL();
        configuration.keychainService = "dev.quenmor.vexa.gateway-test.device.pushRegistration.v1";
        configuration.trustedAuthorities = services.authorityFile();
        // A keychain of its own, held in memory, so it shares no registration with another device
        // and starts without one.
        configuration.keychain = std::make_shared<platform::keychain::MemoryKeychain>();
        configuration.firstRetry = std::chrono::milliseconds(200);
        configuration.longestRetry = std::chrono::milliseconds(1000);
        platform::push::Delegate delegate;
        delegate.didRegister = [this](const Bytes& t) { token = hexEncode(t); };
        delegate.didReceive = [this](const Json& message) { received.push_back(message); };
        notifications = std::make_unique<platform::push::RemoteNotifications>(configuration, delegate);
        notifications->registerForRemoteNotifications();
    }
    // Waits up to twenty seconds, running the main loop, on which the registration and the
    // subscription make their progress.
    bool subscribed() {
        return MainLoop::runUntil([this] { return notifications->isSubscribed() && !token.empty(); },
                                  std::chrono::seconds(20));
    }
};

// Devices reach the broker through the gateway, which relays a connection to the broker's own socket once
// it has sent its CONNECT: idle connections from one place take nothing from them, and a connection that
// sends no CONNECT is closed within seconds.
TEST(PushGatewayBrokerTest, IdleConnectionsShutNoDeviceOutOfTheBrokerItsListenerRelaysTo) {
    // Uses services of its own, since the broker has to be set up behind the gateway; `brokerPort`
    // is then the port of the relaying listener.
    MainLoop::adoptCurrentThread();
    PushServices services({.brokerBehindGateway = true});
    const int port = services.brokerPort();

    // More idle connections from one address than a broker of 1,024 descriptors could hold.
    IdleFlood flood(port, "127.0.0.80", 1100);
    // From here on the idle connections are open; what follows has to work in spite of them.
    ASSERT_TRUE(flood.open());
    // Ones that never send a CONNECT: handshaken and silent, and one whose first packet is another.
    RawClient silent(services, "127.0.0.81", port);
    // Unlike the flood, these two finish their TLS handshake, so the shorter deadline for
    // handshakes no longer applies to them and the one for the CONNECT does.
    RawClient publisher(services, "127.0.0.82", port);
    ASSERT_TRUE(silent.connected() && publisher.connected());
    // The first byte is 0x30, a PUBLISH, where 0x10 is required. The relay can tell from that byte
    // alone and closes at once, so three seconds are enough, well before the ten allowed for a
    // CONNECT. The length is given because of the zero bytes.
    ASSERT_TRUE(publisher.write(std::string("\x30\x05\x00\x01t\x00\x00", 7)));
    EXPECT_TRUE(MainLoop::runUntil([&] { return publisher.ended(); }, std::chrono::seconds(3)));

    // A device registers and subscribes meanwhile, and what is pushed to it arrives; large messages go
    // both ways past every buffer of the relay and the next small one still arrives.
    TestDevice device(services);
    // This device's login passes through the relay, with its address's share untouched by the
    // flood.
    ASSERT_TRUE(device.subscribed());
    Push offer(device.token);
    EXPECT_EQ(post(services, "/push", offer.body()).status, 200);
    EXPECT_TRUE(MainLoop::runUntil([&] { return device.received.size() == 1; }, std::chrono::seconds(10)));
    const std::string topic = platform::push::deviceTopic("sandbox", device.token);
    // Half a MiB, many times the relay's 64 KiB for the broker and its 16 KiB steps back to the
    // device, so both directions must stop and resume reading on the way.
    const std::string large = Json{{"large", std::string(512 * 1024, 'x')}}.dump();
    EXPECT_EQ(services.publish(PushServices::publisherName, services.publisherPassword(), topic, large), 0);
    EXPECT_EQ(services.publish(PushServices::publisherName, services.publisherPassword(), topic, R"({"after":1})"), 0);
    // Two are expected, the offer and the small message: the large one is not among what the
    // device reports. That the small one arrives behind it shows that the relay kept the stream
    // whole and in order.
    EXPECT_TRUE(MainLoop::runUntil([&] { return device.received.size() == 2; }, std::chrono::seconds(10)));
    if (device.received.size() == 2) {
        EXPECT_EQ(device.received[1], (Json{{"after", 1}}));
    }

    // The idle ones took one another's places; the silent ones are gone well before a broker's own
    // ninety seconds.
    EXPECT_GE(flood.ended(), 1100 - 32);
    // Of 1100 at most the share of 32 can be left at first. Those go at the handshake's deadline,
    // and `silent` goes ten seconds after its acceptance for want of a CONNECT, so twenty seconds
    // cover both.
    EXPECT_TRUE(MainLoop::runUntil([&] { return silent.ended() && flood.ended() == 1100; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace vexa
