// The push gateway under 256 TCP connections from one address that send nothing, each opened again as
// soon as the gateway drops it, for 20 s: how the gateway's peak memory (VmHWM) grows, and how ordinary
// requests from another address fare meanwhile (each a signed push on a new HTTPS connection).
//   build/bench/push_gateway_bench   (inside scripts/test-env; VEXA_PUSH_GATEWAY=... for another build)
//
// First run (shared 15-core machine, load average 36), sending nothing: peak 19.9 MiB (19.4 MiB before
// the probe), 74752 connections dropped and reopened, 292 pushes all answered 200, median 58.6 ms, longest
// 136 ms. The gateway before it held connections without TLS and per address: peak 27.8 MiB, and all 1615
// pushes shut out (the 256 took every slot); before its connections lost the trust database, about 3.7 MB
// a connection. With a ClientHello each (a later run, same machine): peak 23.8 MiB, 121 pushes all
// answered, median 127 ms, longest 268 ms; without the limit of four handshakes per address the same
// probe kept every push's handshake waiting about 3.4 s for a thread.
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

// Argument 0: the 256 send nothing; 1: each sends a ClientHello and then nothing.
void SilentConnectionsFromOneAddress(benchmark::State& state) {
    const std::string first = state.range(0) ? clientHello() : std::string();
    const std::string name = state.range(0) ? "hello." : "silent.";
    PushServices services;
    const std::string token = hexEncode(randomBytes(32));
    const Json registration{{"token", token}, {"environment", "sandbox"}, {"secret", hexEncode(randomBytes(32))}};
    if (post(services, "/device/register", registration.dump(), "127.0.0.1") != 200)
        throw std::runtime_error("the gateway did not register the device");
    const std::string body = pushBody(token);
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
    return 0;
}
