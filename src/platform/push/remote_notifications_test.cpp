/*
 * Exercises push registration and delivery end to end: a device registers at a gateway over HTTPS,
 * then receives messages over MQTT from a broker. The fixture tests share one gateway and broker
 * and drive them through Device, while rawSession talks to the broker directly to try what a
 * device should not be able to do. The remaining tests stand up their own small gateways, a silent
 * port and a resolver to see how registration reports failures and retries. Delegate handlers run
 * on the main thread, so a test sees nothing until it turns the loop with MainLoop::runUntil.
 * Where something must not happen, a test runs the loop for a fixed time and then looks at what
 * was collected.
 */
#include "platform/push/remote_notifications.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/testing/reserved_port.h"
#include "platform/net/testing/test_certificates.h"
#include "platform/push/testing/push_services.h"

namespace vexa::platform::push {
namespace {

using testing::PushServices;

// The broker account of a device: rawSession logs in with the token as user name and the secret as
// password.
struct Credentials {
    std::string token;
    std::string secret;
};

// One device: its keychain item and its delivery.
class Device {
public:
    // Keeps a reference to the services, so they must outlive the device. The keychain is shared,
    // which lets a second Device with the same service name stand for the same device after a
    // restart.
    Device(PushServices& services, std::shared_ptr<keychain::Keychain> keychain, std::string service)
        : services_(services), keychain_(std::move(keychain)), service_(std::move(service)) {}

    // Builds a new RemoteNotifications over the same keychain item, so calling it again after
    // stop() acts as a restart. The collected tokens, failures and messages are not cleared and
    // carry over from one run to the next.
    void start() {
        Configuration configuration;
        configuration.environment = "sandbox";
        configuration.registrationURL = services_.registrationURL();
        configuration.keychainService = service_;
        configuration.trustedAuthorities = services_.authorityFile();
        configuration.keychain = keychain_;
        // Short back-off times, so that a retry fits well within the 15 seconds waitSubscribed
        // allows.
        configuration.firstRetry = std::chrono::milliseconds(200);
        configuration.longestRetry = std::chrono::milliseconds(1000);
        Delegate delegate;
        // The handlers capture this and append to the vectors below, so a Device has to stay where
        // it is while it is started.
        delegate.didRegister = [this](const Bytes& token) { tokens.push_back(hexEncode(token)); };
        delegate.didFailToRegister = [this](const std::string& reason) { failures.push_back(reason); };
        delegate.didReceive = [this](const nlohmann::json& message) { messages.push_back(message); };
        notifications_ = std::make_unique<RemoteNotifications>(configuration, delegate);
        notifications_->registerForRemoteNotifications();
    }
    // Needs a start() before it and no stop() in between, because it dereferences notifications_.
    bool waitSubscribed() {
        return MainLoop::runUntil([&] { return notifications_->isSubscribed(); }, std::chrono::seconds(15));
    }
    // Destroys the object instead of calling its stop(), as the end of the process would. The
    // keychain item stays, so credentials() and topic() still work afterwards.
    void stop() { notifications_.reset(); }

    // Reads the item straight from the keychain, not through RemoteNotifications, and so shows
    // what was really stored. A missing item is recorded with EXPECT, since ASSERT cannot be used
    // in a function that returns a value, and empty credentials come back.
    Credentials credentials() const {
        auto item = keychain_->find({service_, "sandbox", std::nullopt});
        EXPECT_TRUE(item.has_value());
        if (!item) return {};
        const auto json = nlohmann::json::parse(textOf(item->data));
        return {json["token"], json["secret"]};
    }
    // The token exists only once start() has created the keychain item, so the topic cannot be
    // asked for earlier.
    std::string topic() const { return deviceTopic("sandbox", credentials().token); }

    std::vector<std::string> tokens;
    std::vector<std::string> failures;
    std::vector<nlohmann::json> messages;

private:
    PushServices& services_;
    std::shared_ptr<keychain::Keychain> keychain_;
    std::string service_;
    // Declared last so that it is destroyed first: its handlers write to the vectors above, which
    // must still exist until it is gone.
    std::unique_ptr<RemoteNotifications> notifications_;
};

// Shares one gateway and broker among its tests. Registrations and broker sessions therefore
// outlast a single test, and tests stay apart by using fresh tokens under fresh service names.
class RemoteNotificationsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Must come first: the handlers are delivered on the main thread, and this makes the
        // test's thread that one.
        MainLoop::adoptCurrentThread();
        // libmosquitto has to be initialised before any other of its calls, such as those in
        // rawSession.
        mosquitto_lib_init();
        services = new PushServices();
    }
    static void TearDownTestSuite() {
        delete services;
        services = nullptr;
    }
    // Runs even after a failed assertion, so a test that ends while the broker is stopped does not
    // leave the next one without it.
    void TearDown() override {
        services->startBroker();
        services->startGateway();
    }
    // Six random bytes give twelve hex digits, enough to keep an item in the system keychain from
    // meeting one left by another run.
    std::string uniqueService() {
        return "dev.quenmor.vexa.test." + hexEncode(randomBytes(6)) + ".pushRegistration.v1";
    }

    static PushServices* services;
};

// Filled in by SetUpTestSuite and null again after TearDownTestSuite.
PushServices* RemoteNotificationsTest::services = nullptr;

// What a raw client with the given account sees: the subscription's granted code and what it receives.
struct RawSession {
    // Empty until the broker answers a subscription. In MQTT 5 a value of 0 to 2 is the granted
    // QoS, and 0x80 or above is a refusal.
    std::optional<int> granted;
    std::vector<std::string> received;
    bool connected = false;
};

// Connects with the given account under a client id of the caller's choice, which need not belong
// to that account. With an empty topic it does not subscribe, so anything received could only come
// from a session the broker resumed for that client id. It blocks for the whole listen time once
// the connection has been started, and leaves connected false if the login fails.
RawSession rawSession(const PushServices& services, const Credentials& account, const std::string& clientID,
                      const std::string& topic, std::chrono::milliseconds listen) {
    RawSession session;
    // The false turns clean start off, so the broker resumes a session kept under this client id
    // if it allows it. The session's address is handed to the callbacks, which are plain C
    // functions and cannot capture it.
    mosquitto* client = mosquitto_new(clientID.c_str(), false, &session);
    // Has to be set before connecting: reason codes and the session expiry property exist only in
    // MQTT 5.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_username_pw_set(client, account.token.c_str(), account.secret.c_str());
    mosquitto_tls_set(client, services.authorityFile().c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_v5_callback_set(client, [](mosquitto*, void* s, int rc, int, const mosquitto_property*) {
        static_cast<RawSession*>(s)->connected = rc == 0;
    });
    mosquitto_subscribe_v5_callback_set(
        client, [](mosquitto*, void* s, int, int count, const int* granted, const mosquitto_property*) {
            if (count > 0) static_cast<RawSession*>(s)->granted = granted[0];
        });
    mosquitto_message_v5_callback_set(
        client, [](mosquitto*, void* s, const mosquitto_message* m, const mosquitto_property*) {
            // The payload is not null-terminated, so the string is built from its length.
            static_cast<RawSession*>(s)->received.emplace_back(static_cast<const char*>(m->payload), m->payloadlen);
        });
    mosquitto_property* properties = nullptr;
    // Asks the broker to keep the session for an hour after the disconnect; without this property
    // an MQTT 5 session ends with its connection.
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
    if (mosquitto_connect_bind_v5(client, "localhost", services.brokerPort(), 30, nullptr, properties) ==
        MOSQ_ERR_SUCCESS) {
        const auto deadline = std::chrono::steady_clock::now() + listen;
        bool subscribed = false;
        // Runs to the deadline even after the subscription is answered, so that a message arriving
        // late is still seen.
        while (std::chrono::steady_clock::now() < deadline) {
            mosquitto_loop(client, 50, 1);
            // Subscribing waits for the broker to accept the login, and the flag keeps it to one
            // request although the loop comes by here about every 50 ms.
            if (session.connected && !subscribed && !topic.empty()) {
                mosquitto_subscribe_v5(client, nullptr, topic.c_str(), 1, 0, nullptr);
                subscribed = true;
            }
        }
    }
    // The property list belongs to the caller and is freed here whether or not the connection was
    // made.
    mosquitto_property_free_all(&properties);
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    return session;
}

TEST_F(RemoteNotificationsTest, TheTokenSurvivesARestartAndIsRegisteredAgainWithTheSameSecret) {
    // The system keychain rather than the one in memory, so the restart goes through real storage.
    // Its items outlive the process, which is why the test removes its own at the end.
    auto keychain = keychain::systemKeychain();
    const auto service = uniqueService();
    Device first(*services, keychain, service);
    first.start();
    ASSERT_TRUE(first.waitSubscribed());
    // The token reaches the handler through the main loop, separately from isSubscribed(), so it
    // gets its own wait.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !first.tokens.empty(); }));
    const auto stored = first.credentials();
    EXPECT_EQ(first.tokens.front(), stored.token);
    // 32 bytes written in hex make 64 characters.
    EXPECT_EQ(stored.token.size(), 64u);
    EXPECT_NE(stored.token, stored.secret);
    first.stop();

    Device again(*services, keychain, service);
    again.start();
    ASSERT_TRUE(again.waitSubscribed());
    ASSERT_TRUE(MainLoop::runUntil([&] { return !again.tokens.empty(); }));
    // The second device found the stored item instead of making a new one, and the gateway took
    // the known token again because the secret matched.
    EXPECT_EQ(again.tokens.front(), stored.token);
    EXPECT_TRUE(again.failures.empty());
    again.stop();

    // The same token under another secret is refused, and nothing is handed on.
    keychain->update({service, "sandbox", std::nullopt},
                     bytesOf(nlohmann::json{{"token", stored.token}, {"secret", std::string(64, 'a')}}.dump()),
                     std::nullopt);
    Device impostor(*services, keychain, service);
    impostor.start();
    // A wrong secret ends in didFailToRegister, the final kind of failure, and not in another
    // attempt.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !impostor.failures.empty(); }));
    EXPECT_TRUE(impostor.tokens.empty());
    impostor.stop();
    keychain->remove({service, "sandbox", std::nullopt});
}

TEST_F(RemoteNotificationsTest, QueuedMessagesArriveWhenTheDeviceStartsAndExpiredOnesNever) {
    auto keychain = std::make_shared<keychain::MemoryKeychain>();
    Device device(*services, keychain, uniqueService());
    // This first run is needed to create the subscription and its persistent session; without them
    // the broker would have nowhere to queue the messages published below.
    device.start();
    ASSERT_TRUE(device.waitSubscribed());
    device.stop();

    const auto topic = device.topic();
    const std::string publisher = PushServices::publisherName;
    const auto& password = services->publisherPassword();
    struct Case {
        const char* name;
        std::string payload;
        int expiry;
        bool arrives;
    };
    // The size limit is tested on both sides. The JSON around the text takes 8 bytes, so 8192
    // characters make 8200 and are dropped, while 8184 characters make exactly 8192 and arrive.
    const std::vector<Case> cases = {
        {"kept", R"({"s":"kept"})", 300, true},
        {"expired", R"({"s":"expired"})", 1, false},
        {"not an object", R"(["s"])", 300, false},
        {"not JSON", "s=1", 300, false},
        {"over 8 KiB", R"({"s":")" + std::string(maximumMessageSize, 'x') + R"("})", 300, false},
        {"at 8 KiB", R"({"s":")" + std::string(maximumMessageSize - 8, 'y') + R"("})", 300, true},
    };
    for (const auto& c : cases) {
        const auto reason = services->publish(publisher, password, topic, c.payload, c.expiry);
        ASSERT_TRUE(reason.has_value()) << c.name;
        // Below 0x80 the broker accepted the message. This holds for the cases that must not
        // arrive too, so their absence later is not due to a refused publish.
        EXPECT_LT(*reason, 0x80) << c.name;
    }
    // Queued messages outlive a broker restart; the expired one runs out meanwhile.
    services->stopBroker();
    // Longer than the 1 second expiry of the "expired" case and far shorter than the 300 seconds
    // of the others.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    services->startBroker();

    device.start();
    ASSERT_TRUE(device.waitSubscribed());
    MainLoop::runUntil([&] { return device.messages.size() >= 2; }, std::chrono::seconds(5));
    // Both wanted messages may already be here; the extra half second gives an unwanted one the
    // chance to show up.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(500));
    std::vector<nlohmann::json> expected;
    for (const auto& c : cases)
        if (c.arrives) expected.push_back(nlohmann::json::parse(c.payload));
    // Compares order as well as content: the messages must arrive in the order they were
    // published.
    EXPECT_EQ(device.messages, expected);

    // And while it is connected, a message comes straight through.
    ASSERT_TRUE(services->publish(publisher, password, topic, R"({"s":"live"})").has_value());
    // Two messages came from the queue, so the live one is the third.
    ASSERT_TRUE(MainLoop::runUntil([&] { return device.messages.size() == expected.size() + 1; }));
    EXPECT_EQ(device.messages.back()["s"], "live");
}

TEST_F(RemoteNotificationsTest, AnotherDevicesAccountCannotSubscribeResumeOrPublishOnADevicesTopic) {
    auto keychain = std::make_shared<keychain::MemoryKeychain>();
    Device victim(*services, keychain, uniqueService());
    Device other(*services, keychain, uniqueService());
    // Both devices run once so that the gateway registers their accounts and the victim gets a
    // session at the broker that can hold messages.
    victim.start();
    other.start();
    ASSERT_TRUE(victim.waitSubscribed());
    ASSERT_TRUE(other.waitSubscribed());
    // The victim must be offline: its messages are then queued, and its client id is not in use
    // when the other account claims it.
    victim.stop();
    other.stop();
    const auto victimTopic = victim.topic();
    const auto account = other.credentials();

    // Subscribing to the victim's topic is refused.
    const auto subscriber = rawSession(*services, account, account.token, victimTopic, std::chrono::milliseconds(800));
    ASSERT_TRUE(subscriber.connected);
    ASSERT_TRUE(subscriber.granted.has_value());
    // The login itself succeeded, so this refusal concerns the topic and not the account.
    EXPECT_GE(*subscriber.granted, 0x80);

    // Publishing on it is refused.
    const auto published = services->publish(account.token, account.secret, victimTopic, R"({"s":"forged"})");
    ASSERT_TRUE(published.has_value());
    EXPECT_GE(*published, 0x80);

    // A queued message is not handed to a client that claims the victim's client id.
    ASSERT_TRUE(services
                    ->publish(PushServices::publisherName, services->publisherPassword(), victimTopic,
                              R"({"s":"for the victim"})")
                    .has_value());
    // Logs in with the other device's account but uses the victim's token as client id. The empty
    // topic means no subscription is made, so a received message could only come out of the
    // victim's session.
    const auto resumer = rawSession(*services, account, victim.credentials().token, "", std::chrono::milliseconds(800));
    // Required for the next check to mean anything, as a client that never connected would receive
    // nothing either.
    ASSERT_TRUE(resumer.connected);
    EXPECT_TRUE(resumer.received.empty());

    victim.start();
    ASSERT_TRUE(victim.waitSubscribed());
    ASSERT_TRUE(MainLoop::runUntil([&] { return !victim.messages.empty(); }));
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    // Exactly one message: the forged one was not delivered, and the attempt to resume the session
    // did not use up the queued one.
    ASSERT_EQ(victim.messages.size(), 1u);
    EXPECT_EQ(victim.messages[0]["s"], "for the victim");
}

// A gateway whose registration answer names a broker and then goes on far past what an answer needs.
TEST(RemoteNotificationsAnswerTest, AnOverLongRegistrationAnswerIsNotReadNorTaken) {
    MainLoop::adoptCurrentThread();
    net::testing::TestCertificates certificates;
    struct Gateway {
        int requests = 0;
        std::string answer;
    } gateway;
    // Whitespace after a JSON value is legal, so the whole answer would parse and does name a
    // broker. Its length, a little over 1 MiB, is what has to get it refused.
    gateway.answer = R"({"broker":"mqtts://localhost:8883"})" + std::string(1024 * 1024, ' ');
    SoupServer* server = soup_server_new("tls-certificate", certificates.serverCertificate(), nullptr);
    soup_server_add_handler(
        server, "/device/register",
        +[](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
            auto* g = static_cast<Gateway*>(data);
            ++g->requests;
            soup_server_message_set_status(message, 200, nullptr);
            soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, g->answer.data(),
                                             g->answer.size());
        },
        &gateway, nullptr);
    // Port 0 lets the system choose a free port, which is then read back from the server's
    // address.
    ASSERT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_HTTPS, nullptr));
    GSList* uris = soup_server_get_uris(server);
    const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

    Configuration configuration;
    configuration.environment = "sandbox";
    configuration.registrationURL = "https://localhost:" + std::to_string(port) + "/device/register";
    configuration.keychainService = "dev.quenmor.vexa.test.answer.pushRegistration.v1";
    configuration.trustedAuthorities = certificates.authorityFile();
    configuration.keychain = std::make_shared<keychain::MemoryKeychain>();
    configuration.firstRetry = std::chrono::milliseconds(100);
    std::vector<Bytes> tokens;
    std::vector<std::string> failures;
    Delegate delegate;
    delegate.didRegister = [&](const Bytes& token) { tokens.push_back(token); };
    delegate.didFailToRegister = [&](const std::string& reason) { failures.push_back(reason); };
    {
        RemoteNotifications notifications(configuration, delegate);
        notifications.registerForRemoteNotifications();
        // Refused as a failed attempt, and tried again.
        EXPECT_TRUE(MainLoop::runUntil([&] { return gateway.requests >= 2; }));
        EXPECT_TRUE(tokens.empty());
        // An over-long answer is no final refusal, so didFailToRegister must stay silent.
        EXPECT_TRUE(failures.empty());
    }
    g_object_unref(server);
}

// A resolver that knows no name, so that an unknown host is told without asking any name server.
struct NoNamesResolver {
    // GObject requires the parent's structure to come first, both here and in the class below.
    GResolver parent;
};
struct NoNamesResolverClass {
    GResolverClass parent;
};
// Defines no_names_resolver_get_type() and registers no_names_resolver_class_init and
// no_names_resolver_init, which is why those two must carry exactly these names.
G_DEFINE_TYPE(NoNamesResolver, no_names_resolver, G_TYPE_RESOLVER)

GList* noNames(GError** error) {
    // GIO's convention for a failed call: set the error and return null.
    g_set_error_literal(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "Name or service not known");
    return nullptr;
}
void noNamesAsync(GResolver* resolver, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(resolver, cancellable, callback, data);
    // The task keeps itself alive until the callback has run, so the reference taken above can be
    // dropped right away.
    g_task_return_new_error(task, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "Name or service not known");
    g_object_unref(task);
}
GList* noNamesFinish(GResolver*, GAsyncResult* result, GError** error) {
    // Returns null and passes the error stored in the task on to the caller.
    return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}
void no_names_resolver_class_init(NoNamesResolverClass* klass) {
    // Fills in the lookups by name with and without flags, blocking and asynchronous, so that the
    // answer is the same whichever way GIO looks up a host.
    auto* resolver = G_RESOLVER_CLASS(klass);
    resolver->lookup_by_name = [](GResolver*, const gchar*, GCancellable*, GError** error) { return noNames(error); };
    resolver->lookup_by_name_with_flags = [](GResolver*, const gchar*, GResolverNameLookupFlags, GCancellable*,
                                             GError** error) { return noNames(error); };
    resolver->lookup_by_name_async = [](GResolver* r, const gchar*, GCancellable* c, GAsyncReadyCallback cb,
                                        gpointer data) { noNamesAsync(r, c, cb, data); };
    resolver->lookup_by_name_with_flags_async = [](GResolver* r, const gchar*, GResolverNameLookupFlags,
                                                   GCancellable* c, GAsyncReadyCallback cb,
                                                   gpointer data) { noNamesAsync(r, c, cb, data); };
    resolver->lookup_by_name_finish = noNamesFinish;
    resolver->lookup_by_name_with_flags_finish = noNamesFinish;
}
void no_names_resolver_init(NoNamesResolver*) {}

// A gateway on 127.0.0.1 whose answer the test sets: an HTTP status, or the registration's broker.
struct TestGateway {
    explicit TestGateway(net::testing::TestCertificates& certificates) {
        server = soup_server_new("tls-certificate", certificates.serverCertificate(), nullptr);
        soup_server_add_handler(
            server, "/device/register",
            +[](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
                // The handler holds a pointer to this object, so it must not move; copying is
                // deleted for that reason.
                auto* g = static_cast<TestGateway*>(data);
                ++g->requests;
                soup_server_message_set_status(message, g->status, nullptr);
                // Only status 200 names a broker. No broker is started at that address, as the
                // tests using this gateway look at registration and not at the subscription.
                const std::string answer = g->status == 200 ? R"({"broker":"mqtts://127.0.0.1:9"})" : "{}";
                // SOUP_MEMORY_COPY is needed because the answer is a local string that is gone
                // when the handler returns.
                soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, answer.data(),
                                                 answer.size());
            },
            this, nullptr);
        soup_server_listen_local(
            server, 0, static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS | SOUP_SERVER_LISTEN_IPV4_ONLY),
            nullptr);
        GSList* uris = soup_server_get_uris(server);
        port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~TestGateway() { g_object_unref(server); }
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/device/register"; }

    SoupServer* server = nullptr;
    int port = 0;
    int status = 500;
    int requests = 0;
};

// A port that takes connections and never says a word.
struct SilentPort {
    SilentPort() {
        service = g_socket_service_new();
        port = g_socket_listener_add_any_inet_port(G_SOCKET_LISTENER(service), nullptr, nullptr);
        g_signal_connect(service, "incoming",
                         G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*, gpointer held) {
                             // The extra reference keeps the connection open. Without it the
                             // connection would be closed after the handler, and the client would
                             // see an end of stream instead of silence.
                             static_cast<std::vector<GSocketConnection*>*>(held)->push_back(
                                 G_SOCKET_CONNECTION(g_object_ref(connection)));
                             return TRUE;
                         }),
                         &held);
        g_socket_service_start(service);
    }
    ~SilentPort() {
        // Stops accepting first, so that no connection is added while the held ones are released.
        g_socket_service_stop(service);
        for (auto* connection : held) g_object_unref(connection);
        g_object_unref(service);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    GSocketService* service = nullptr;
    int port = 0;
    std::vector<GSocketConnection*> held;
};

// What the delegate was told, by kind: unreachable may grow with each attempt, failures are final
// and tokens mean success.
struct Attempts {
    std::vector<std::string> unreachable;
    std::vector<std::string> failures;
    std::vector<Bytes> tokens;
};

// Starts a registration with a new keychain in memory, hence a new token on each call. The
// handlers keep a reference to attempts, which must therefore outlive the returned object; callers
// declare it first.
std::unique_ptr<RemoteNotifications> registering(const std::string& url, const std::string& authorities,
                                                 Attempts& attempts, std::chrono::milliseconds firstRetry) {
    Configuration configuration;
    configuration.environment = "sandbox";
    configuration.registrationURL = url;
    configuration.keychainService = "dev.quenmor.vexa.test.reach.pushRegistration.v1";
    configuration.trustedAuthorities = authorities;
    configuration.keychain = std::make_shared<keychain::MemoryKeychain>();
    configuration.firstRetry = firstRetry;
    // The same as the first retry, so the back-off does not grow and the time between attempts
    // stays predictable.
    configuration.longestRetry = firstRetry;
    configuration.requestTimeout = std::chrono::seconds(2);
    Delegate delegate;
    delegate.didRegister = [&attempts](const Bytes& token) { attempts.tokens.push_back(token); };
    delegate.didFailToRegister = [&attempts](const std::string& reason) { attempts.failures.push_back(reason); };
    delegate.cannotReachGateway = [&attempts](const std::string& reason) { attempts.unreachable.push_back(reason); };
    auto notifications = std::make_unique<RemoteNotifications>(configuration, delegate);
    notifications->registerForRemoteNotifications();
    return notifications;
}

TEST(RemoteNotificationsReachTest, AGatewayOutOfReachIsToldWithItsReasonWithinTheLimitAndTriedAgain) {
    MainLoop::adoptCurrentThread();
    // The second set of certificates did not sign the gateway's, so trusting it alone makes the
    // TLS handshake fail.
    net::testing::TestCertificates certificates, otherAuthority;
    TestGateway gateway(certificates);
    SilentPort silent;
    GResolver* saved = g_resolver_get_default();
    GResolver* noNames = G_RESOLVER(g_object_new(no_names_resolver_get_type(), nullptr));
    // Replaces the resolver for the whole process, so the old one is kept and put back at the end.
    g_resolver_set_default(noNames);

    struct Case {
        const char* name;
        std::string url;
        std::string authorities;
        // A part of the reason that must appear. For the unknown host, "known" comes from the
        // message the resolver above gives.
        std::string reasonHas;
    };
    const ::vexa::testing::ReservedPort nobody;
    // The same number goes into the address and into the expected reason.
    const std::string refused = std::to_string(nobody.port());
    const std::vector<Case> cases = {
        {"refused port", "https://127.0.0.1:" + refused + "/device/register", certificates.authorityFile(),
         "refused"},
        // The port is named, not the host alone.
        {"refused port named", "https://127.0.0.1:" + refused + "/device/register", certificates.authorityFile(),
         "127.0.0.1:" + refused},
        {"unknown host", "https://no-such-gateway.invalid/device/register", certificates.authorityFile(), "known"},
        {"wrong authority", gateway.url(), otherAuthority.authorityFile(), "TLS"},
        {"HTTP 500", gateway.url(), certificates.authorityFile(), "HTTP 500"},
        {"no answer", "https://127.0.0.1:" + std::to_string(silent.port) + "/device/register",
         certificates.authorityFile(), "timed out"},
    };
    // Each case has its own Attempts and its own registration, which ends with the iteration, so
    // reasons from one case cannot appear in another.
    for (const auto& c : cases) {
        Attempts attempts;
        auto notifications = registering(c.url, c.authorities, attempts, std::chrono::milliseconds(100));
        // Told at the first attempt's end (the silent port's at the 2 s request limit), then tried again and
        // told again. The waits are generous: a loaded or instrumented build is slow, not wrong.
        ASSERT_TRUE(MainLoop::runUntil([&] { return !attempts.unreachable.empty(); }, std::chrono::seconds(20)))
            << c.name;
        EXPECT_NE(attempts.unreachable.front().find(c.reasonHas), std::string::npos)
            << c.name << ": " << attempts.unreachable.front();
        EXPECT_TRUE(MainLoop::runUntil([&] { return attempts.unreachable.size() >= 2; }, std::chrono::seconds(20)))
            << c.name;
        // Being out of reach is a passing state: it must not be reported as a final failure,
        // however often it happens.
        EXPECT_TRUE(attempts.failures.empty()) << c.name;
        EXPECT_TRUE(attempts.tokens.empty()) << c.name;
    }

    // The gateway comes back: the next attempt registers, and no more trouble is told.
    Attempts attempts;
    gateway.status = 500;
    auto notifications =
        registering(gateway.url(), certificates.authorityFile(), attempts, std::chrono::milliseconds(100));
    ASSERT_TRUE(MainLoop::runUntil([&] { return !attempts.unreachable.empty(); }));
    // Takes effect at the next request; the registration started above is still retrying every 100
    // ms or so.
    gateway.status = 200;
    ASSERT_TRUE(MainLoop::runUntil([&] { return !attempts.tokens.empty(); }));
    const auto told = attempts.unreachable.size();
    // About four back-off periods, in which a further failed attempt would have been reported.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(400));
    EXPECT_EQ(attempts.unreachable.size(), told);
    EXPECT_TRUE(attempts.failures.empty());
    // Ended before the default resolver is changed back, so the registration does not live through
    // the switch.
    notifications.reset();

    g_resolver_set_default(saved);
    g_object_unref(saved);
    g_object_unref(noNames);
}

TEST(RemoteNotificationsReachTest, ARetryAskedForTriesAtOnceInsteadOfAfterTheBackOff) {
    MainLoop::adoptCurrentThread();
    net::testing::TestCertificates certificates;
    TestGateway gateway(certificates);
    Attempts attempts;
    // The back-off of five minutes is far longer than the 20 second wait below, so a second
    // request within it can only come from retryNow().
    auto notifications = registering(gateway.url(), certificates.authorityFile(), attempts, std::chrono::minutes(5));
    // The gateway counts a request before the device has its answer. Waiting for the report as
    // well makes sure the attempt is over and the back-off has begun.
    ASSERT_TRUE(MainLoop::runUntil([&] { return gateway.requests == 1 && !attempts.unreachable.empty(); }));
    gateway.status = 200;
    notifications->retryNow();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !attempts.tokens.empty(); }, std::chrono::seconds(20)));
    // Exactly two requests: the failed attempt and the one that was asked for.
    EXPECT_EQ(gateway.requests, 2);
    // Once registered, asking again sends nothing.
    notifications->retryNow();
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(gateway.requests, 2);
}

}  // namespace
}  // namespace vexa::platform::push
