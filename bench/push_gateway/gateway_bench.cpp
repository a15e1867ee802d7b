// The push gateway under 256 TCP connections from one address that send nothing, each opened again as
// soon as the gateway drops it, for 20 s: how the gateway's peak memory (VmHWM) grows, and how ordinary
// requests from another address fare meanwhile (each a signed push on a new HTTPS connection).
//   build/bench/push_gateway_bench   (inside scripts/test-env; VEXA_PUSH_GATEWAY=... for another build)
//
// First run (shared 15-core machine, load average 36): peak 19.9 MiB (19.4 MiB before the probe), 74752
// connections dropped and reopened, 292 pushes all answered 200, median 58.6 ms, longest 136 ms. The gateway
// before it held connections without TLS and per address: peak 27.8 MiB, and all 1615 pushes shut out
// (the 256 took every slot); before its connections lost the trust database, about 3.7 MB a connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

int silentConnection(int port, const char* from) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool closedByPeer(int s) {
    pollfd p{s, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 0) == 1 && recv(s, &c, 1, MSG_DONTWAIT) <= 0;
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
    const auto envelope =
        Gateway::signedEnvelope(request.toJson(), signaling::SigningPurpose::pushRequest, *pair.self);
    return Json{{"grant", grantEnvelope.toJson()}, {"request", envelope.toJson()}}.dump();
}

void SilentConnectionsFromOneAddress(benchmark::State& state) {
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
        for (int i = 0; i < 256; ++i) silent.push_back(silentConnection(port, "127.0.0.3"));
        std::vector<double> seconds;
        int failed = 0, reopened = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            for (int& s : silent) {
                if (s >= 0 && !closedByPeer(s)) continue;
                if (s >= 0) close(s);
                s = silentConnection(port, "127.0.0.3");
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
        results["requests"] = static_cast<double>(seconds.size());
        results["failed"] = failed;
        results["reopened"] = reopened;
        results["median.ms"] = seconds.empty() ? 0 : seconds[seconds.size() / 2] * 1000;
        results["max.ms"] = seconds.empty() ? 0 : seconds.back() * 1000;
    }
    results["peak.before.kib"] = static_cast<double>(before);
    results["peak.kib"] = static_cast<double>(peakMemory(services.gatewayProcess()));
    state.counters["peak_MiB"] = results["peak.kib"] / 1024;
    state.counters["failed"] = results["failed"];
}
BENCHMARK(SilentConnectionsFromOneAddress)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    MainLoop::adoptCurrentThread();
    setenv("VEXA_PUSH_GATEWAY", (::vexa::testing::binaryDir() + "/bin/vexa-push-gateway").c_str(), 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto get = [](const std::string& key) { return results.contains(key) ? results[key] : 0.0; };
    std::printf("\n256 silent connections from 127.0.0.3, reopened as dropped (%.0f times), for 20 s\n",
                get("reopened"));
    std::printf("  gateway peak memory (VmHWM): %.1f MiB (%.1f MiB before the probe)\n", get("peak.kib") / 1024,
                get("peak.before.kib") / 1024);
    std::printf("  pushes from 127.0.0.2: %.0f, %.0f not answered 200; median %.1f ms, longest %.1f ms\n",
                get("requests"), get("failed"), get("median.ms"), get("max.ms"));
    return 0;
}
