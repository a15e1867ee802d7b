/*
 * Sends MQTT 5 messages and dynamic-security commands to a broker over one mosquitto client, and
 * tells each caller the outcome through a callback. Network events arrive on mosquitto's own
 * thread; they touch only the connected flag there and post the rest to the main thread, where the
 * maps of waiting callbacks live. An acknowledgement, a response, a lost link or a timeout takes
 * the callback out of its map, so whichever comes first decides and later ones find nothing.
 * publish and control therefore belong on the main thread.
 */
#include "broker.h"

#include <atomic>
#include <cstdio>

#include <glib.h>
#include <mqtt_protocol.h>

#include "base/bytes.h"
#include "base/main_loop.h"

namespace vexa::pushgateway {

namespace {
constexpr const char* controlTopic = "$CONTROL/dynamic-security/v1";
constexpr const char* responseTopic = "$CONTROL/dynamic-security/v1/response";
// Applies to publishes and control batches alike; past it the callback gets false or nullopt.
constexpr unsigned answerTimeoutSeconds = 10;
}  // namespace

struct Broker::State : std::enable_shared_from_this<State> {
    BrokerOptions options;
    mosquitto* client = nullptr;
    // Atomic because mosquitto's thread writes it while isConnected reads it from the caller's
    // thread.
    std::atomic<bool> connected{false};
    // Main thread only.
    std::map<int, std::function<void(bool)>> publishes;
    // Keyed by the correlation id of the batch, since the answer is a separate message and not an
    // acknowledgement of the publish.
    std::map<std::string, std::function<void(std::optional<nlohmann::json>)>> controls;

    // Holds the state weakly: work still queued when the Broker is destroyed is dropped instead of
    // reaching a freed client.
    void onMain(std::function<void(State&)> work) {
        std::weak_ptr<State> weak = weak_from_this();
        MainLoop::post([weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        });
    }

    // An unknown mid is normal: a late timeout, or the acknowledgement of a control batch, which
    // is not recorded here. The entry is erased before the call because the callback may publish
    // again and change the map.
    void finishPublish(int mid, bool accepted) {
        auto it = publishes.find(mid);
        if (it == publishes.end()) return;
        auto done = std::move(it->second);
        publishes.erase(it);
        done(accepted);
    }

    void finishControl(const std::string& id, std::optional<nlohmann::json> responses) {
        auto it = controls.find(id);
        if (it == controls.end()) return;
        auto done = std::move(it->second);
        controls.erase(it);
        done(std::move(responses));
    }

    // The broker forgets unacknowledged work when the link drops; so does the gateway.
    void failEverything() {
        // The maps are emptied before any callback runs, so a callback that starts new work
        // neither disturbs the loop nor has that work failed with the old.
        auto waiting = std::move(publishes);
        publishes.clear();
        for (auto& [mid, done] : waiting) done(false);
        auto commands = std::move(controls);
        controls.clear();
        for (auto& [id, done] : commands) done(std::nullopt);
    }

    // For the operator's journal, and for whoever waits until the gateway can serve: one line per change.
    static void onConnect(mosquitto* client, void* self, int rc, int, const mosquitto_property*) {
        auto* state = static_cast<State*>(self);
        if (rc != 0) {
            std::fprintf(stderr, "broker: %s:%d refused the gateway: %s\n", state->options.host.c_str(),
                         state->options.port, mosquitto_reason_string(rc));
            return;
        }
        // Repeated on every connect, since the clean session keeps no subscriptions. It precedes
        // the connected flag so that no command goes out before the request to hear its answer.
        mosquitto_subscribe_v5(client, nullptr, responseTopic, 1, 0, nullptr);
        state->connected = true;
        std::fprintf(stderr, "broker: connected to %s:%d\n", state->options.host.c_str(), state->options.port);
    }
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
        auto* state = static_cast<State*>(self);
        // The exchange logs only a link that was up, so failed reconnect attempts stay quiet, as
        // does a requested disconnect, where rc is 0.
        if (state->connected.exchange(false) && rc != 0)
            std::fprintf(stderr, "broker: connection lost: %s\n", mosquitto_strerror(rc));
        state->onMain([](State& s) { s.failEverything(); });
    }
    static void onPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
        // Below 0x80 is success, "no matching subscribers" included.
        const bool accepted = reason < 0x80;
        static_cast<State*>(self)->onMain([mid, accepted](State& s) { s.finishPublish(mid, accepted); });
    }
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
        if (!message->payload || std::string(message->topic) != responseTopic) return;
        const auto* data = static_cast<const char*>(message->payload);
        // The payload is not null-terminated, hence the explicit end. With exceptions off,
        // malformed JSON gives a discarded value, which the is_object test rejects.
        auto json = nlohmann::json::parse(data, data + message->payloadlen, nullptr, false);
        if (!json.is_object() || !json.contains("responses") || !json["responses"].is_array()) return;
        // Each command carries the correlation of its batch; the first one names the batch.
        const auto& responses = json["responses"];
        if (responses.empty() || !responses[0].is_object() || !responses[0].contains("correlationData")) return;
        const auto id = responses[0]["correlationData"].get<std::string>();
        // Captures a copy of the responses, as the parsed document ends with this callback.
        static_cast<State*>(self)->onMain([id, responses](State& s) { s.finishControl(id, responses); });
    }
};

Broker::Broker(BrokerOptions options) : state_(std::make_shared<State>()) {
    // A static local, so the library is initialised once per process however many Brokers exist.
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    state_->options = std::move(options);
    auto& s = *state_;
    const std::string clientID = "vexa-push-gateway-" + hexEncode(randomBytes(6));
    // The callbacks get this raw State pointer, so state_ must outlive the client's thread.
    s.client = mosquitto_new(clientID.c_str(), true, &s);
    mosquitto_int_option(s.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_username_pw_set(s.client, s.options.username.c_str(), s.options.password.c_str());
    // A broker's own socket (port 0) is reached without TLS: nothing but its host's users can.
    if (s.options.port != 0) {
        const char* authorities = s.options.authorities ? s.options.authorities->c_str() : nullptr;
        // Takes either a file or a directory of authorities: without a configured file, the system
        // directory is used.
        mosquitto_tls_set(s.client, authorities, authorities ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr);
    }
    mosquitto_connect_v5_callback_set(s.client, State::onConnect);
    mosquitto_disconnect_v5_callback_set(s.client, State::onDisconnect);
    mosquitto_publish_v5_callback_set(s.client, State::onPublish);
    mosquitto_message_v5_callback_set(s.client, State::onMessage);
    // Retries back off exponentially from 1 second to at most 10.
    mosquitto_reconnect_delay_set(s.client, 1, 10, true);
    // The first attempt blocks: one started asynchronously that the broker refuses (a gateway started
    // before its broker) is never noticed by the library and hangs until the keepalive, 30 s. Refused, this
    // one fails at once and the loop's reconnects take over.
    mosquitto_connect(s.client, s.options.host.c_str(), s.options.port, 30);
    mosquitto_loop_start(s.client);
}

Broker::~Broker() {
    // The thread must have ended before the client is freed. Callbacks still waiting are discarded
    // with the state, without being called.
    mosquitto_disconnect(state_->client);
    mosquitto_loop_stop(state_->client, true);
    mosquitto_destroy(state_->client);
}

bool Broker::isConnected() const { return state_->connected; }

namespace {
template <typename Finish>
void armTimeout(std::weak_ptr<Broker::State> weak, Finish finish) {
    // On the heap because GLib carries only a pointer; the destroy notify deletes it once the
    // source is removed.
    auto* holder = new std::function<void()>([weak, finish] {
        if (auto state = weak.lock()) finish(*state);
    });
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, answerTimeoutSeconds,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // One shot. The timer is not cancelled when an answer arrives; it then fires and finds
            // no entry.
            return G_SOURCE_REMOVE;
        },
        holder, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}
}  // namespace

void Broker::publish(const std::string& topic, const std::string& payload, std::uint32_t expirySeconds,
                     std::function<void(bool)> done) {
    // Without a link nothing is queued: done runs before publish returns, as it does when the
    // library refuses the message.
    if (!isConnected()) return done(false);
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expirySeconds);
    int mid = 0;
    const int rc = mosquitto_publish_v5(state_->client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), 1, false, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) return done(false);
    // The acknowledgement is handled on the main thread, after this returns.
    state_->publishes[mid] = std::move(done);
    armTimeout(state_, [mid](State& s) { s.finishPublish(mid, false); });
}

void Broker::control(const nlohmann::json& commands, std::function<void(std::optional<nlohmann::json>)> done) {
    if (!isConnected()) return done(std::nullopt);
    const std::string id = hexEncode(randomBytes(12));
    nlohmann::json batch = commands;
    // Expects an array of objects. Two commands in one batch both carry the same id, so the first
    // response is enough to find the callback.
    for (auto& command : batch) command["correlationData"] = id;
    const std::string text = nlohmann::json{{"commands", batch}}.dump();
    const int rc = mosquitto_publish_v5(state_->client, nullptr, controlTopic, static_cast<int>(text.size()),
                                        text.data(), 1, false, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return done(std::nullopt);
    state_->controls[id] = std::move(done);
    armTimeout(state_, [id](State& s) { s.finishControl(id, std::nullopt); });
}

}  // namespace vexa::pushgateway
