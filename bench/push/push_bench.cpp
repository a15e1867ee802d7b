// Latency of one push: a signed request POSTed to the gateway's "/push" through the app's gateway
// client until its payload reaches the device's topic and the device's handler, beside a publish of
// the same payload straight to that topic on the same broker, over one kept MQTT connection, in the
// same run. The difference is the gateway's own share: HTTPS, its checks and its publish.
//   build/bench/push_bench   (inside scripts/test-env)
// The summary at the end gives the median and p95 of both, and their difference.
//
// First run (shared 15-core machine, 200 pushes each): through the gateway median 25.8 ms, p95 34.7 ms;
// direct publish median 0.73 ms, p95 1.9 ms. Nearly all of it was the client: libsoup opened a new TLS
// connection for every POST (it keeps connections only for idempotent requests), and each new connection
// loaded the system's certificate bundle, 15 ms of CPU. With the gateway's requests sent on a kept
// connection (same machine, under load): median 1.53 ms, p95 2.18 ms, direct publish 0.39 / 0.61 ms.
#include "base/testing/build_tree.h"
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "platform/keychain/keychain.h"
#include "platform/push/remote_notifications.h"
#include "platform/push/testing/push_services.h"
#include "signaling/post.h"
#include "signaling/testing/test_support.h"

namespace {

using namespace vexa;
using namespace std::chrono_literals;
using platform::push::testing::PushServices;
using signaling::Json;
namespace Gateway = signaling::APNSGateway;
using Instant = std::chrono::steady_clock::time_point;

std::map<std::string, double> results;

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
}

void keep(const std::string& name, const std::vector<double>& seconds) {
    results[name + ".median.ms"] = percentile(seconds, 0.5) * 1000;
    results[name + ".p95.ms"] = percentile(seconds, 0.95) * 1000;
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A publisher that stays connected to the broker, as the gateway does.
class Publisher {
public:
    Publisher(const PushServices& services) {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_username_pw_set(client_, PushServices::publisherName, services.publisherPassword().c_str());
        mosquitto_tls_set(client_, services.authorityFile().c_str(), nullptr, nullptr, nullptr, nullptr);
        mosquitto_connect_v5_callback_set(client_, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
            static_cast<Publisher*>(self)->connected_ = rc == 0;
        });
        if (mosquitto_connect(client_, "localhost", services.brokerPort(), 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("no connection to the broker");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!connected_ && std::chrono::steady_clock::now() < deadline)
            MainLoop::runUntil([] { return false; }, 10ms);
        if (!connected_) throw std::runtime_error("the broker refused the publisher");
    }
    ~Publisher() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    void publish(const std::string& topic, const std::string& payload) {
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, 300);
        mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                             false, properties);
        mosquitto_property_free_all(&properties);
    }

private:
    mosquitto* client_ = nullptr;
    std::atomic<bool> connected_ = false;
};

// The broker, the gateway and one registered device for the whole run.
struct Rig {
    PushServices services;
    std::shared_ptr<platform::keychain::MemoryKeychain> keychain =
        std::make_shared<platform::keychain::MemoryKeychain>();
    std::unique_ptr<platform::push::RemoteNotifications> device;
    std::string token;
    std::vector<Json> received;
    Instant lastArrival;
    std::shared_ptr<signaling::GatewaySession> session;
    std::unique_ptr<Publisher> publisher;
    signaling::testing::GatewayPair pair;

    Rig() {
        platform::push::Configuration configuration;
        configuration.environment = "sandbox";
        configuration.registrationURL = services.registrationURL();
        configuration.keychainService = "dev.quenmor.vexa.push-bench.pushRegistration.v1";
        configuration.trustedAuthorities = services.authorityFile();
        configuration.keychain = keychain;
        platform::push::Delegate delegate;
        delegate.didRegister = [this](const Bytes& t) { token = hexEncode(t); };
        delegate.didReceive = [this](const Json& message) {
            lastArrival = std::chrono::steady_clock::now();
            received.push_back(message);
        };
        device = std::make_unique<platform::push::RemoteNotifications>(configuration, delegate);
        device->registerForRemoteNotifications();
        if (!MainLoop::runUntil([this] { return device->isSubscribed() && !token.empty(); }, 20s))
            throw std::runtime_error("the device did not register");
        session = std::make_shared<signaling::GatewaySession>(Clock::system(), services.authorityFile());
        publisher = std::make_unique<Publisher>(services);
        pair.token = token;
    }
    static Rig& shared() {
        static Rig rig;
        return rig;
    }

    std::string topic() const { return "vexa/v1/sandbox/" + token; }

    // An offer this device's peer may push to it, as the app prepares it.
    signaling::PreparedRequest offerRequest() const {
        signaling::PushRequest request;
        const auto grant = pair.sign(pair.grant(signaling::Role::mac));
        request.grant = grant.signature;
        request.signal = pair.signal();
        request.expires = unixNow() + 300;
        const auto signedRequest =
            Gateway::signedEnvelope(request.toJson(), signaling::SigningPurpose::pushRequest, *pair.self);
        signaling::PreparedRequest prepared;
        prepared.url = services.gatewayURL() + "/push";
        prepared.headers = {{"Content-Type", "application/json"}};
        prepared.body = bytesOf(Json{{"grant", grant.toJson()}, {"request", signedRequest.toJson()}}.dump());
        return prepared;
    }

    // Seconds from `start` until one more message reached the device.
    double waitForArrival(std::size_t before, Instant start) {
        if (!MainLoop::runUntil([&] { return received.size() > before; }, 10s))
            throw std::runtime_error("the payload never arrived");
        return std::chrono::duration<double>(lastArrival - start).count();
    }
};

void GatewayPost(benchmark::State& state) {
    auto& rig = Rig::shared();
    std::vector<double> seconds;
    for (auto _ : state) {
        auto request = rig.offerRequest();
        const auto before = rig.received.size();
        const auto start = std::chrono::steady_clock::now();
        const auto answer = runToCompletion(Gateway::post(std::move(request), rig.session), 10s);
        if (answer.status != 200) state.SkipWithError("the gateway refused the request");
        const double took = rig.waitForArrival(before, start);
        state.SetIterationTime(took);
        seconds.push_back(took);
    }
    keep("gateway", seconds);
}
BENCHMARK(GatewayPost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void DirectPublish(benchmark::State& state) {
    auto& rig = Rig::shared();
    // The payload the gateway delivers for such an offer.
    const std::string payload = Json{{"aps", {{"content-available", 1}}}, {"s", rig.pair.signal()}}.dump();
    std::vector<double> seconds;
    for (auto _ : state) {
        const auto before = rig.received.size();
        const auto start = std::chrono::steady_clock::now();
        rig.publisher->publish(rig.topic(), payload);
        const double took = rig.waitForArrival(before, start);
        state.SetIterationTime(took);
        seconds.push_back(took);
    }
    keep("direct", seconds);
}
BENCHMARK(DirectPublish)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    MainLoop::adoptCurrentThread();
    setenv("VEXA_PUSH_GATEWAY", (::vexa::testing::binaryDir() + "/bin/vexa-push-gateway").c_str(), 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto get = [](const std::string& key) { return results.contains(key) ? results[key] : 0.0; };
    std::printf("\none push, sent until the device's handler has it\n");
    std::printf("  POST /push through the gateway: median %.3f ms p95 %.3f ms\n", get("gateway.median.ms"),
                get("gateway.p95.ms"));
    std::printf("  direct publish on the broker:   median %.3f ms p95 %.3f ms\n", get("direct.median.ms"),
                get("direct.p95.ms"));
    std::printf("  the gateway's share:            median %.3f ms\n",
                get("gateway.median.ms") - get("direct.median.ms"));
    return 0;
}
