/*
 * Receives push messages over MQTT for an account that the device makes up itself. The account
 * comes from the keychain, or is created there, and a worker thread then posts it to the gateway,
 * which answers with the broker to use. The same worker connects to that broker, subscribes to the
 * device's topic and stays in the network loop, backing off between failures. Results and messages
 * go from the worker to the delegate through the main loop. Stopping raises a flag, wakes the
 * worker, waits for it and only then frees the MQTT client.
 */
#include "platform/push/remote_notifications.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <libsoup/soup.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "base/bytes.h"
#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/serial_queue.h"

namespace vexa::platform::push {

namespace {

// The token is the identity: it serves as MQTT client id, user name and last part of the topic.
// The secret is the password, first made known to the gateway by the registration request.
struct Account {
    std::string token;
    std::string secret;
};

// Upper case is refused too: "ab" passes for length 2, "AB" and "abc" do not.
bool isLowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<Account> decodeAccount(const Bytes& data) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so
    // fails the next test.
    const auto json = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto token = json.find("token");
    auto secret = json.find("secret");
    if (token == json.end() || secret == json.end() || !token->is_string() || !secret->is_string()) return std::nullopt;
    Account account{token->get<std::string>(), secret->get<std::string>()};
    if (!isLowerHex(account.token, 64) || !isLowerHex(account.secret, 64)) return std::nullopt;
    return account;
}

// The stored account of the environment, made on first use. A damaged item is replaced: its token could
// never be registered again anyway.
std::expected<Account, std::string> loadAccount(const Configuration& configuration) {
    if (!configuration.keychain) return std::unexpected(std::string("no keychain"));
    auto& keychain = *configuration.keychain;
    const keychain::Query query{configuration.keychainService, configuration.environment, std::nullopt};
    // The second round is for a race: if someone else adds an item between our find and our add,
    // the add reports a duplicate and the loop reads the item that won. Both sides then share one
    // account.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto found = keychain.find(query);
        if (found) {
            if (auto account = decodeAccount(found->data)) return *account;
            // The damaged item has to go first, or the add below would run into it as a duplicate.
            if (keychain.remove(query) != keychain::Status::success)
                return std::unexpected(std::string("keychain item unreadable"));
        } else if (found.error() != keychain::Status::itemNotFound) {
            return std::unexpected("keychain status " + std::to_string(keychain::statusCode(found.error())));
        }
        // 32 random bytes make 64 hex characters, the length that decodeAccount asks for.
        const Account account{hexEncode(randomBytes(32)), hexEncode(randomBytes(32))};
        const auto text = nlohmann::json{{"token", account.token}, {"secret", account.secret}}.dump();
        const auto status = keychain.add(configuration.keychainService, configuration.environment,
                                         keychain::Item{bytesOf(text), std::nullopt});
        // The account is handed out only once it is stored, so no token gets registered that the
        // next run could not find again.
        if (status == keychain::Status::success) return account;
        if (status != keychain::Status::duplicateItem)
            return std::unexpected("keychain status " + std::to_string(keychain::statusCode(status)));
    }
    return std::unexpected(std::string("keychain item keeps changing"));
}

struct Broker {
    std::string host;
    int port = 0;
};

// `retry` leads to another try after a pause, while `refused` ends the worker's run, because
// repeating the same request would not help.
enum class RegistrationOutcome { registered, retry, refused };

// The gateway's registration answer is a short JSON object; no more of it is read.
constexpr gsize longestAnswer = 4096;

// The broker a registration answer names: {"broker": "mqtts://host:port"}.
std::optional<Broker> brokerOf(const std::string& answer) {
    const auto json = nlohmann::json::parse(answer, nullptr, false);
    if (!json.is_object() || !json.contains("broker") || !json["broker"].is_string()) return std::nullopt;
    GUri* uri = g_uri_parse(json["broker"].get<std::string>().c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    std::optional<Broker> broker;
    // Port and scheme must be explicit: "mqtts" with a host and port 8883 is accepted, the same
    // without a port yields -1 and is rejected, and so is plain "mqtt".
    if (g_uri_get_host(uri) && g_uri_get_port(uri) > 0 && g_ascii_strcasecmp(g_uri_get_scheme(uri), "mqtts") == 0)
        broker = Broker{g_uri_get_host(uri), g_uri_get_port(uri)};
    g_uri_unref(uri);
    return broker;
}

// A failed request's reason with the gateway's port: GLib names only the host ("Could not connect to
// 127.0.0.1: ..."), and a gateway on another port of the same host is a common mistake to tell apart.
std::string unreachableReason(const std::string& url, const GError* error) {
    std::string reason = error ? error->message : "no answer";
    // A name that does not resolve has no port to speak of.
    if (error && error->domain == G_RESOLVER_ERROR) return reason;
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return reason;
    const char* host = g_uri_get_host(uri);
    int port = g_uri_get_port(uri);
    // Without an explicit port the scheme's default is shown: 80 for http, otherwise 443.
    if (port <= 0) port = g_ascii_strcasecmp(g_uri_get_scheme(uri), "http") == 0 ? 80 : 443;
    if (host && *host) {
        const std::string named(host), withPort = named + ":" + std::to_string(port);
        if (const auto at = reason.find(named); at != std::string::npos) {
            // With host "gateway" and port 8080, "Could not connect to gateway: refused" becomes
            // "Could not connect to gateway:8080: refused". A text that already has the port after
            // the host is left as it is.
            if (reason.compare(at, withPort.size(), withPort) != 0) reason.replace(at, named.size(), withPort);
        } else {
            reason += " (" + withPort + ")";
        }
    }
    g_uri_unref(uri);
    return reason;
}

}  // namespace

// Shared by the owner's thread and the worker. Configuration, delegate, account and topic are
// filled in before the worker starts and only read by it; the client and its properties belong to
// the worker until shutDown has waited for it.
struct RemoteNotifications::State : std::enable_shared_from_this<State> {
    Configuration configuration;
    Delegate delegate;
    Account account;
    std::string topic;

    // Guards `stopping` and `retryRequested` while the worker runs; the other flags are atomics.
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool retryRequested = false;
    // The gateway has accepted the account. This says nothing about the broker connection, which
    // `subscribed` tracks.
    std::atomic<bool> registered{false};
    // The worker's run ended by itself, without a stop, so waking it would achieve nothing.
    std::atomic<bool> finished{false};
    // Runs the broker connection's blocking loop until stopping.
    std::unique_ptr<SerialQueue> worker;
    mosquitto* client = nullptr;
    mosquitto_property* connectProperties = nullptr;
    std::atomic<bool> subscribed{false};

    // Sleeps up to `delay` or until a retry is asked for (which clears `delay` back to the first
    // retry's); false when stopping.
    bool pause(std::chrono::milliseconds& delay) {
        std::unique_lock lock(mutex);
        // The condition is also tested before sleeping, so a stop or retry that came just before
        // the wait is not lost.
        wake.wait_for(lock, delay, [&] { return stopping || retryRequested; });
        if (retryRequested) {
            retryRequested = false;
            delay = configuration.firstRetry;
            return !stopping;
        }
        // Doubles after the wait, up to the limit: with a first retry of 1 s and a longest of 5 s,
        // the pauses are 1, 2, 4, 5, 5.
        delay = std::min(delay * 2, configuration.longestRetry);
        return !stopping;
    }
    bool isStopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void postToMain(std::function<void(State&)> work) {
        // Queued work must not keep the state alive or touch it after its end, so it holds a weak
        // pointer and does nothing once the state is gone.
        std::weak_ptr<State> weak = weak_from_this();
        MainLoop::post([weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        });
    }

    // Makes one blocking request. `broker` is set only for `registered`, and `reason` for the
    // other two outcomes.
    RegistrationOutcome registerAccount(Broker& broker, std::string& reason) {
        // libsoup reads a timeout of 0 as no timeout at all, hence at least 1.
        const auto timeout = static_cast<guint>(std::max<std::int64_t>(1, configuration.requestTimeout.count()));
        SoupSession* session = soup_session_new_with_options("timeout", timeout, nullptr);
        if (configuration.trustedAuthorities) {
            GError* error = nullptr;
            GTlsDatabase* database = g_tls_file_database_new(configuration.trustedAuthorities->c_str(), &error);
            if (!database) {
                reason = "trusted authorities unreadable";
                g_clear_error(&error);
                g_object_unref(session);
                return RegistrationOutcome::refused;
            }
            // The session takes its own reference, so ours can be dropped right away.
            soup_session_set_tls_database(session, database);
            g_object_unref(database);
        }
        // Null means that the address cannot be parsed. Another try would fail the same way, so
        // this counts as refused.
        SoupMessage* message = soup_message_new("POST", configuration.registrationURL.c_str());
        if (!message) {
            g_object_unref(session);
            reason = "registration address invalid";
            return RegistrationOutcome::refused;
        }
        const std::string body = nlohmann::json{
            {"token", account.token},
            {"environment", configuration.environment},
            {"secret",
             account.secret}}.dump();
        GBytes* requestBody = g_bytes_new(body.data(), body.size());
        soup_message_set_request_body_from_bytes(message, "application/json", requestBody);
        g_bytes_unref(requestBody);
        GError* error = nullptr;
        GCancellable* cancellable = g_cancellable_new();
        GInputStream* answer = soup_session_send(session, message, cancellable, &error);
        // The default for whatever is not settled below: no answer, an unexpected status or an
        // unusable body may all be passing troubles of the gateway.
        RegistrationOutcome outcome = RegistrationOutcome::retry;
        if (!answer) {
            reason = unreachableReason(configuration.registrationURL, error);
            g_clear_error(&error);
        } else {
            const auto status = soup_message_get_status(message);
            // One byte past the longest answer tells a longer one, which is not read further.
            std::string data(longestAnswer + 1, '\0');
            gsize size = 0;
            const bool read = g_input_stream_read_all(answer, data.data(), data.size(), &size, nullptr, &error);
            g_clear_error(&error);
            // Closed without reading the rest, which would keep the connection for another request.
            g_cancellable_cancel(cancellable);
            g_input_stream_close(answer, cancellable, nullptr);
            g_object_unref(answer);
            // Cuts off the unused zero bytes, which the JSON parser would take as garbage after
            // the object.
            data.resize(size);
            // These two are final, since the same account would be sent again. Others, such as
            // 503, keep `retry`.
            if (status == 409 || status == 400) {
                reason = "registration refused http=" + std::to_string(status);
                outcome = RegistrationOutcome::refused;
            } else if (status != 200) {
                reason = "the gateway answered HTTP " + std::to_string(status);
            } else if (!read || size > longestAnswer) {
                reason = "registration answer unreadable or too long";
            } else if (auto found = brokerOf(data)) {
                broker = *found;
                outcome = RegistrationOutcome::registered;
            } else {
                reason = "broker address invalid";
            }
        }
        g_object_unref(cancellable);
        g_object_unref(message);
        g_object_unref(session);
        return outcome;
    }

    // The four callbacks run inside mosquitto_loop, so on the worker thread; `self` is the State
    // given to mosquitto_new.
    static void onConnect(mosquitto* client, void* self, int rc, int, const mosquitto_property*) {
        auto* state = static_cast<State*>(self);
        if (rc != 0) return;
        // Subscribing here rather than once after the first connect renews the subscription at
        // each reconnection. The quality of service asked for is 1, delivery at least once.
        mosquitto_subscribe_v5(client, nullptr, state->topic.c_str(), 1, 0, nullptr);
    }

    static void onSubscribe(mosquitto*, void* self, int, int count, const int* granted, const mosquitto_property*) {
        auto* state = static_cast<State*>(self);
        // The broker answers with the level granted, 0 or 1 here, or with a failure code of 128
        // and above. A refusal such as 135 therefore leaves `subscribed` false.
        if (count == 1 && granted[0] <= 1) {
            state->subscribed = true;
            state->postToMain([](State&) {});  // wakes whoever waits on the main loop
        }
    }

    static void onDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
        static_cast<State*>(self)->subscribed = false;
    }

    static void onMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
        auto* state = static_cast<State*>(self);
        // Empty and oversized payloads are dropped before any parsing.
        if (!message->payload || message->payloadlen <= 0 ||
            static_cast<std::size_t>(message->payloadlen) > maximumMessageSize)
            return;
        if (state->topic != message->topic) return;
        // The payload belongs to the library and is valid only during this callback, so it is
        // parsed into a value of its own before the main loop gets it.
        const auto* data = static_cast<const char*>(message->payload);
        auto json = nlohmann::json::parse(data, data + message->payloadlen, nullptr, false);
        if (!json.is_object()) return;
        state->postToMain([json = std::move(json)](State& s) {
            if (s.delegate.didReceive) s.delegate.didReceive(json);
        });
    }

    bool makeClient() {
        // The fixed client id with clean start off lets the broker keep the session, and with it
        // messages that arrive while the device is offline, until the session expires.
        client = mosquitto_new(account.token.c_str(), false, this);
        if (!client) return false;
        mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_username_pw_set(client, account.token.c_str(), account.secret.c_str());
        const char* authorities =
            configuration.trustedAuthorities ? configuration.trustedAuthorities->c_str() : nullptr;
        // Either the configured authorities file or the system's certificate folder is used, not
        // both.
        if (mosquitto_tls_set(client, authorities, authorities ? nullptr : "/etc/ssl/certs", nullptr, nullptr,
                              nullptr) != MOSQ_ERR_SUCCESS)
            return false;
        mosquitto_connect_v5_callback_set(client, onConnect);
        mosquitto_subscribe_v5_callback_set(client, onSubscribe);
        mosquitto_disconnect_v5_callback_set(client, onDisconnect);
        mosquitto_message_v5_callback_set(client, onMessage);
        // Kept for the client's life: every reconnection asks for the same session expiry.
        mosquitto_property_add_int32(&connectProperties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     static_cast<std::uint32_t>(configuration.sessionExpiry.count()));
        return true;
    }

    // The network loop, reconnecting with back-off while the broker cannot be reached.
    void serve(const Broker& broker) {
        auto delay = configuration.firstRetry;
        // A failure here is not treated apart: the loop below sees the code in `rc` and goes into
        // the same pause and reconnect as after a lost connection.
        int rc = mosquitto_connect_bind_v5(client, broker.host.c_str(), broker.port, 60, nullptr, connectProperties);
        while (!isStopping()) {
            if (rc == MOSQ_ERR_SUCCESS) {
                // One turn waits at most 200 ms for traffic, which bounds how long an idle
                // connection takes to notice a stop.
                rc = mosquitto_loop(client, 200, 1);
                // Back-off starts over only after a granted subscription. A broker that accepts
                // connections and then drops them keeps meeting longer pauses.
                if (subscribed) delay = configuration.firstRetry;
                continue;
            }
            subscribed = false;
            // False means stopping; a requested retry returns true early and reconnects at once.
            if (!pause(delay)) break;
            rc = mosquitto_reconnect(client);
        }
        mosquitto_disconnect_v5(client, 0, nullptr);
        // One more turn gives the disconnect a chance to go out before the client is destroyed.
        mosquitto_loop(client, 100, 1);
    }

    // The worker's whole life: register until it succeeds, is refused or is stopped, then serve
    // the broker. The account is registered anew at each start, which also fetches the current
    // broker address.
    void run() {
        auto delay = configuration.firstRetry;
        Broker broker;
        while (true) {
            std::string reason;
            const auto outcome = registerAccount(broker, reason);
            if (outcome == RegistrationOutcome::registered) break;
            if (outcome == RegistrationOutcome::refused) {
                // Set before the report is posted, so a delegate that calls retryNow from
                // didFailToRegister finds the run finished and starts a new one.
                finished = true;
                postToMain([reason](State& s) {
                    if (s.delegate.didFailToRegister) s.delegate.didFailToRegister(reason);
                });
                return;
            }
            DebugLogStore::log("push.registration.retry");
            // Checked again because a stop may have come during the request, and trouble with the
            // gateway is then no longer worth reporting.
            if (isStopping()) return;
            postToMain([reason](State& s) {
                if (s.delegate.cannotReachGateway) s.delegate.cannotReachGateway(reason);
            });
            if (!pause(delay)) return;
        }
        if (isStopping()) return;
        registered = true;
        // The delegate gets the 32 raw bytes, not the hex text used on the wire.
        const auto token = hexDecode(account.token).value_or(Bytes{});
        postToMain([token](State& s) {
            if (s.delegate.didRegister) s.delegate.didRegister(token);
        });
        if (isStopping()) return;
        if (!makeClient()) {
            DebugLogStore::log("push.broker.unavailable");
            finished = true;
            return;
        }
        serve(broker);
    }

    // The order matters: the flag is raised under the lock so that a waiting worker cannot miss
    // it, and the client is freed only after the worker, which uses it, has ended. It also works
    // when nothing was started.
    void shutDown() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        worker.reset();  // waits for the loop to see `stopping`
        if (client) {
            mosquitto_destroy(client);
            client = nullptr;
        }
        mosquitto_property_free_all(&connectProperties);
        // Back to the initial values, so that registerForRemoteNotifications can start over on the
        // same object.
        subscribed = false;
        registered = false;
        finished = false;
        retryRequested = false;
    }
};

// Environment "test" and token "ab12" give "vexa/v1/test/ab12". Incoming messages are compared
// with this exact text.
std::string deviceTopic(const std::string& environment, const std::string& tokenHex) {
    return "vexa/v1/" + environment + "/" + tokenHex;
}

RemoteNotifications::RemoteNotifications(Configuration configuration, Delegate delegate)
    : state_(std::make_shared<State>()) {
    // A function-local static runs the library's set-up once per process, however many objects are
    // made.
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    state_->configuration = std::move(configuration);
    state_->delegate = std::move(delegate);
}

RemoteNotifications::~RemoteNotifications() { stop(); }

void RemoteNotifications::registerForRemoteNotifications() {
    // A second call while a worker exists does nothing, even if its run has finished; retryNow is
    // the way to restart that one.
    if (state_->worker || state_->client) return;
    auto account = loadAccount(state_->configuration);
    if (!account) {
        // Keychain trouble is reported directly, before this call returns, unlike later failures,
        // which come through the main loop.
        if (state_->delegate.didFailToRegister) state_->delegate.didFailToRegister(account.error());
        return;
    }
    state_->account = std::move(*account);
    state_->topic = deviceTopic(state_->configuration.environment, state_->account.token);
    {
        std::lock_guard lock(state_->mutex);
        // A previous shutDown leaves the flag raised, and the new worker would give up at its
        // first check.
        state_->stopping = false;
    }
    state_->worker = std::make_unique<SerialQueue>("dev.quenmor.vexa.push");
    // A raw pointer will do, because the state owns the worker and the destructor waits for it
    // before letting the state go. A shared pointer would tie the state to its own queue.
    state_->worker->async([state = state_.get()] { state->run(); });
}

// Does nothing once the gateway has accepted the account. Otherwise it restarts a run that ended
// or never began, and for a live one cuts the current pause short.
void RemoteNotifications::retryNow() {
    if (state_->registered) return;
    if (!state_->worker || state_->finished) {
        // Clears the ended worker away first, since registerForRemoteNotifications returns early
        // while one exists.
        state_->shutDown();
        registerForRemoteNotifications();
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->retryRequested = true;
    }
    state_->wake.notify_all();
}

void RemoteNotifications::stop() { state_->shutDown(); }

// A snapshot: the worker may change it right after the read.
bool RemoteNotifications::isSubscribed() const { return state_->subscribed; }

}  // namespace vexa::platform::push
