// The push gateway under 256 TCP connections from one address, each opened again as soon as the gateway
// drops it, for 20 s, that send nothing or a ClientHello and then nothing; and under 224 handshaken
// connections from 7 addresses whose requests never finish. What it shows: the gateway's peak memory
// (VmHWM), and how ordinary requests from another address fare meanwhile (each a signed push on a new
// HTTPS connection).
//   build/bench/push_gateway_bench   (inside scripts/test-env; VEXA_PUSH_GATEWAY=... for another build)
//
// Runs on the shared 15-core machine (load average about 36), peak memory, pushes answered 200 / sent:
//                          this gateway               connections without trust list,  with the system's
//                                                     one cap for all (the one before) trust list per connection
//   256 silent             19.9 MiB, 292/292          27.8 MiB, 0/1615                 966.6 MiB, 0/1258
//   256 with a ClientHello 23.8 MiB, 121/121
//   224 handshaken         29.8 MiB, 450/450                                           854.7 MiB, 418/418
// Pushes meanwhile: median 28-127 ms, longest 268 ms. The silent ones were dropped and reopened 74752 times;
// before the gateway let one address have only four handshakes underway, the ClientHello probe kept every
// push's handshake waiting about 3.4 s for one of the TLS library's threads.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/testing/build_tree.h"
#include "platform/push/testing/push_services.h"
#include "signaling/testing/test_support.h"

namespace {

using namespace vexa;
using platform::push::testing::PushServices;
using signaling::Json;
namespace Gateway = signaling::APNSGateway;

std::map<std::string, double> results;

long peakMemory(pid_t process) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// A connection from `from` that sends `first` (perhaps nothing) and then nothing more.
int silentConnection(int port, const char* from, const std::string& first) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (!first.empty() && send(s, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size()))) {
        close(s);
        return -1;
    }
    return s;
}

// Whether the peer closed the connection; what it sent is dropped.
bool closedByPeer(int s) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// A TLS client's first record: its ClientHello, taken from a handshake with no server behind it.
std::string clientHello() {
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
        if (record.size() >= 5 &&
            record.size() >= 5 + (std::size_t(std::uint8_t(record[3])) << 8 | std::uint8_t(record[4])))
            break;
    }
    g_cancellable_cancel(cancel);
    close(ends[1]);
    g_object_unref(cancel);
    g_object_unref(tls);
    g_object_unref(connection);
    g_object_unref(socket);
    return record;
}

// Status of a POST on a new connection from `from`; 0 when none came.
int post(const PushServices& services, const std::string& path, const std::string& body, const char* from) {
    GInetAddress* host = g_inet_address_new_from_string(from);
    GSocketAddress* local = g_inet_socket_address_new(host, 0);
    g_object_unref(host);
    SoupSession* session = soup_session_new_with_options("timeout", 20, "local-address", local, nullptr);
    g_object_unref(local);
    GError* error = nullptr;
    GTlsDatabase* database = g_tls_file_database_new(services.authorityFile().c_str(), &error);
    soup_session_set_tls_database(session, database);
    g_object_unref(database);
    SoupMessage* message = soup_message_new("POST", (services.gatewayURL() + path).c_str());
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    g_bytes_unref(bytes);
    GBytes* reply = soup_session_send_and_read(session, message, nullptr, &error);
    const int status = reply ? static_cast<int>(soup_message_get_status(message)) : 0;
    if (reply) g_bytes_unref(reply);
    g_clear_error(&error);
    g_object_unref(message);
    g_object_unref(session);
    return status;
}

std::string pushBody(const std::string& token) {
    signaling::testing::GatewayPair pair;
    pair.token = token;
    const auto grant = pair.grant(signaling::Role::mac);
    const auto grantEnvelope = pair.sign(grant);
    signaling::PushRequest request;
    request.grant = grantEnvelope.signature;
    request.signal = pair.signal();
    request.expires =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        300;
    const auto envelope = Gateway::signedEnvelope(request.toJson(), signaling::SigningPurpose::pushRequest, *pair.self);
    return Json{{"grant", grantEnvelope.toJson()}, {"request", envelope.toJson()}}.dump();
}

// A device registered from 127.0.0.1, whose token the pushes go to.
std::string registeredToken(PushServices& services) {
    const std::string token = hexEncode(randomBytes(32));
    const Json registration{{"token", token}, {"environment", "sandbox"}, {"secret", hexEncode(randomBytes(32))}};
    if (post(services, "/device/register", registration.dump(), "127.0.0.1") != 200)
        throw std::runtime_error("the gateway did not register the device");
    return token;
}

// Argument 0: the 256 send nothing; 1: each sends a ClientHello and then nothing.
void SilentConnectionsFromOneAddress(benchmark::State& state) {
    const std::string first = state.range(0) ? clientHello() : std::string();
    const std::string name = state.range(0) ? "hello." : "silent.";
    PushServices services;
    const std::string body = pushBody(registeredToken(services));
    const long before = peakMemory(services.gatewayProcess());
    for (auto _ : state) {
        const int port = services.gatewayPort();
        std::vector<int> silent;
        for (int i = 0; i < 256; ++i) silent.push_back(silentConnection(port, "127.0.0.3", first));
        std::vector<double> seconds;
        int failed = 0, reopened = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            for (int& s : silent) {
                if (s >= 0 && !closedByPeer(s)) continue;
                if (s >= 0) close(s);
                s = silentConnection(port, "127.0.0.3", first);
                ++reopened;
            }
            const auto start = std::chrono::steady_clock::now();
            const int status = post(services, "/push", body, "127.0.0.2");
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (status != 200) ++failed;
        }
        for (int s : silent)
            if (s >= 0) close(s);
        std::sort(seconds.begin(), seconds.end());
        results[name + "requests"] = static_cast<double>(seconds.size());
        results[name + "failed"] = failed;
        results[name + "reopened"] = reopened;
        results[name + "median.ms"] = seconds.empty() ? 0 : seconds[seconds.size() / 2] * 1000;
        results[name + "max.ms"] = seconds.empty() ? 0 : seconds.back() * 1000;
    }
    results[name + "peak.before.kib"] = static_cast<double>(before);
    results[name + "peak.kib"] = static_cast<double>(peakMemory(services.gatewayProcess()));
    state.counters["peak_MiB"] = results[name + "peak.kib"] / 1024;
    state.counters["failed"] = results[name + "failed"];
}
BENCHMARK(SilentConnectionsFromOneAddress)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

// A TLS connection from `from`, handshaken, that then sends part of a request; none when it failed.
GIOStream* handshaken(const PushServices& services, const char* from) {
    GSocketClient* client = g_socket_client_new();
    GInetAddress* host = g_inet_address_new_from_string(from);
    GSocketAddress* local = g_inet_socket_address_new(host, 0);
    g_object_unref(host);
    g_socket_client_set_local_address(client, local);
    g_object_unref(local);
    g_socket_client_set_tls(client, true);
    g_signal_connect(client, "event",
                     G_CALLBACK(+[](GSocketClient*, GSocketClientEvent event, GSocketConnectable*,
                                    GIOStream* connection, gpointer authorities) {
                         if (event != G_SOCKET_CLIENT_TLS_HANDSHAKING) return;
                         GTlsDatabase* database =
                             g_tls_file_database_new(static_cast<const char*>(authorities), nullptr);
                         g_tls_connection_set_database(G_TLS_CONNECTION(connection), database);
                         g_object_unref(database);
                     }),
                     const_cast<char*>(services.authorityFile().c_str()));
    GSocketConnection* connection = g_socket_client_connect_to_host(
        client, "localhost", static_cast<guint16>(services.gatewayPort()), nullptr, nullptr);
    g_object_unref(client);
    if (!connection) return nullptr;
    const std::string part = "POST /push HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{";
    g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), part.data(), part.size(), nullptr,
                              nullptr, nullptr);
    return G_IO_STREAM(connection);
}

// 224 handshaken connections that never finish their request, from 7 addresses (32 each, their share),
// held for 20 s (of their 30): what a TLS connection costs the gateway.
void HandshakenConnections(benchmark::State& state) {
    PushServices services;
    const std::string body = pushBody(registeredToken(services));
    const long before = peakMemory(services.gatewayProcess());
    for (auto _ : state) {
        const char* from[] = {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7",
                              "127.0.0.8", "127.0.0.9", "127.0.0.10"};
        std::vector<GIOStream*> held;
        for (int i = 0; i < 224; ++i)
            if (auto* connection = handshaken(services, from[i % 7])) held.push_back(connection);
        results["tls.held"] = static_cast<double>(held.size());
        results["tls.peak.held.kib"] = static_cast<double>(peakMemory(services.gatewayProcess()));
        std::vector<double> seconds;
        int failed = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            const auto start = std::chrono::steady_clock::now();
            if (post(services, "/push", body, "127.0.0.2") != 200) ++failed;
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        for (auto* connection : held) g_object_unref(connection);
        std::sort(seconds.begin(), seconds.end());
        results["tls.requests"] = static_cast<double>(seconds.size());
        results["tls.failed"] = failed;
        results["tls.median.ms"] = seconds.empty() ? 0 : seconds[seconds.size() / 2] * 1000;
        results["tls.max.ms"] = seconds.empty() ? 0 : seconds.back() * 1000;
    }
    results["tls.peak.before.kib"] = static_cast<double>(before);
    results["tls.peak.kib"] = static_cast<double>(peakMemory(services.gatewayProcess()));
    state.counters["peak_MiB"] = results["tls.peak.kib"] / 1024;
    state.counters["failed"] = results["tls.failed"];
}
BENCHMARK(HandshakenConnections)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    MainLoop::adoptCurrentThread();
    setenv("VEXA_PUSH_GATEWAY", (::vexa::testing::binaryDir() + "/bin/vexa-push-gateway").c_str(), 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto get = [](const std::string& key) { return results.contains(key) ? results[key] : 0.0; };
    for (const auto& [name, what] :
         {std::pair{"silent.", "send nothing"}, {"hello.", "send a ClientHello, then nothing"}}) {
        const auto at = [&](const char* key) { return get(std::string(name) + key); };
        std::printf("\n256 connections from 127.0.0.3 that %s, reopened as dropped (%.0f times), for 20 s\n", what,
                    at("reopened"));
        std::printf("  gateway peak memory (VmHWM): %.1f MiB (%.1f MiB before the probe)\n", at("peak.kib") / 1024,
                    at("peak.before.kib") / 1024);
        std::printf("  pushes from 127.0.0.2: %.0f, %.0f not answered 200; median %.1f ms, longest %.1f ms\n",
                    at("requests"), at("failed"), at("median.ms"), at("max.ms"));
    }
    std::printf("\n%.0f handshaken connections from 7 addresses, their requests unfinished, for 20 s\n",
                get("tls.held"));
    std::printf("  gateway peak memory (VmHWM): %.1f MiB (%.1f MiB before, %.1f MiB once all were held)\n",
                get("tls.peak.kib") / 1024, get("tls.peak.before.kib") / 1024, get("tls.peak.held.kib") / 1024);
    std::printf("  pushes from 127.0.0.2: %.0f, %.0f not answered 200; median %.1f ms, longest %.1f ms\n",
                get("tls.requests"), get("tls.failed"), get("tls.median.ms"), get("tls.max.ms"));
    return 0;
}
