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
#include "platform/net/testing/test_certificates.h"
#include "platform/push/testing/push_services.h"

namespace vexa::platform::push {
namespace {

using testing::PushServices;

struct Credentials {
    std::string token;
    std::string secret;
};

// One device: its keychain item and its delivery.
class Device {
public:
    Device(PushServices& services, std::shared_ptr<keychain::Keychain> keychain, std::string service)
        : services_(services), keychain_(std::move(keychain)), service_(std::move(service)) {}

    void start() {
        Configuration configuration;
        configuration.environment = "sandbox";
        configuration.registrationURL = services_.registrationURL();
        configuration.keychainService = service_;
        configuration.trustedAuthorities = services_.authorityFile();
        configuration.keychain = keychain_;
        configuration.firstRetry = std::chrono::milliseconds(200);
        configuration.longestRetry = std::chrono::milliseconds(1000);
        Delegate delegate;
        delegate.didRegister = [this](const Bytes& token) { tokens.push_back(hexEncode(token)); };
        delegate.didFailToRegister = [this](const std::string& reason) { failures.push_back(reason); };
        delegate.didReceive = [this](const nlohmann::json& message) { messages.push_back(message); };
        notifications_ = std::make_unique<RemoteNotifications>(configuration, delegate);
        notifications_->registerForRemoteNotifications();
    }
    bool waitSubscribed() {
        return MainLoop::runUntil([&] { return notifications_->isSubscribed(); }, std::chrono::seconds(15));
    }
    void stop() { notifications_.reset(); }

    Credentials credentials() const {
        auto item = keychain_->find({service_, "sandbox", std::nullopt});
        EXPECT_TRUE(item.has_value());
        if (!item) return {};
        const auto json = nlohmann::json::parse(textOf(item->data));
        return {json["token"], json["secret"]};
    }
    std::string topic() const { return deviceTopic("sandbox", credentials().token); }

    std::vector<std::string> tokens;
    std::vector<std::string> failures;
    std::vector<nlohmann::json> messages;

private:
    PushServices& services_;
    std::shared_ptr<keychain::Keychain> keychain_;
    std::string service_;
    std::unique_ptr<RemoteNotifications> notifications_;
};

class RemoteNotificationsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MainLoop::adoptCurrentThread();
        mosquitto_lib_init();
        services = new PushServices();
    }
    static void TearDownTestSuite() {
        delete services;
        services = nullptr;
    }
    void TearDown() override {
        services->startBroker();
        services->startGateway();
    }
    std::string uniqueService() {
        return "dev.quenmor.vexa.test." + hexEncode(randomBytes(6)) + ".pushRegistration.v1";
    }

    static PushServices* services;
};

PushServices* RemoteNotificationsTest::services = nullptr;

// What a raw client with the given account sees: the subscription's granted code and what it receives.
struct RawSession {
    std::optional<int> granted;
    std::vector<std::string> received;
    bool connected = false;
};

RawSession rawSession(const PushServices& services, const Credentials& account, const std::string& clientID,
                      const std::string& topic, std::chrono::milliseconds listen) {
    RawSession session;
    mosquitto* client = mosquitto_new(clientID.c_str(), false, &session);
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
            static_cast<RawSession*>(s)->received.emplace_back(static_cast<const char*>(m->payload), m->payloadlen);
        });
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
    if (mosquitto_connect_bind_v5(client, "localhost", services.brokerPort(), 30, nullptr, properties) ==
        MOSQ_ERR_SUCCESS) {
        const auto deadline = std::chrono::steady_clock::now() + listen;
        bool subscribed = false;
        while (std::chrono::steady_clock::now() < deadline) {
            mosquitto_loop(client, 50, 1);
            if (session.connected && !subscribed && !topic.empty()) {
                mosquitto_subscribe_v5(client, nullptr, topic.c_str(), 1, 0, nullptr);
                subscribed = true;
            }
        }
    }
    mosquitto_property_free_all(&properties);
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    return session;
}

TEST_F(RemoteNotificationsTest, TheTokenSurvivesARestartAndIsRegisteredAgainWithTheSameSecret) {
    auto keychain = keychain::systemKeychain();
    const auto service = uniqueService();
    Device first(*services, keychain, service);
    first.start();
    ASSERT_TRUE(first.waitSubscribed());
    ASSERT_TRUE(MainLoop::runUntil([&] { return !first.tokens.empty(); }));
    const auto stored = first.credentials();
    EXPECT_EQ(first.tokens.front(), stored.token);
    EXPECT_EQ(stored.token.size(), 64u);
    EXPECT_NE(stored.token, stored.secret);
    first.stop();

    Device again(*services, keychain, service);
    again.start();
    ASSERT_TRUE(again.waitSubscribed());
    ASSERT_TRUE(MainLoop::runUntil([&] { return !again.tokens.empty(); }));
    EXPECT_EQ(again.tokens.front(), stored.token);
    EXPECT_TRUE(again.failures.empty());
    again.stop();

    // The same token under another secret is refused, and nothing is handed on.
    keychain->update({service, "sandbox", std::nullopt},
                     bytesOf(nlohmann::json{{"token", stored.token}, {"secret", std::string(64, 'a')}}.dump()),
                     std::nullopt);
    Device impostor(*services, keychain, service);
    impostor.start();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !impostor.failures.empty(); }));
    EXPECT_TRUE(impostor.tokens.empty());
    impostor.stop();
    keychain->remove({service, "sandbox", std::nullopt});
}

TEST_F(RemoteNotificationsTest, QueuedMessagesArriveWhenTheDeviceStartsAndExpiredOnesNever) {
    auto keychain = std::make_shared<keychain::MemoryKeychain>();
    Device device(*services, keychain, uniqueService());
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
        EXPECT_LT(*reason, 0x80) << c.name;
    }
    // Queued messages outlive a broker restart; the expired one runs out meanwhile.
    services->stopBroker();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    services->startBroker();

    device.start();
    ASSERT_TRUE(device.waitSubscribed());
    MainLoop::runUntil([&] { return device.messages.size() >= 2; }, std::chrono::seconds(5));
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(500));
    std::vector<nlohmann::json> expected;
    for (const auto& c : cases)
        if (c.arrives) expected.push_back(nlohmann::json::parse(c.payload));
    EXPECT_EQ(device.messages, expected);

    // And while it is connected, a message comes straight through.
    ASSERT_TRUE(services->publish(publisher, password, topic, R"({"s":"live"})").has_value());
    ASSERT_TRUE(MainLoop::runUntil([&] { return device.messages.size() == expected.size() + 1; }));
    EXPECT_EQ(device.messages.back()["s"], "live");
}

TEST_F(RemoteNotificationsTest, AnotherDevicesAccountCannotSubscribeResumeOrPublishOnADevicesTopic) {
    auto keychain = std::make_shared<keychain::MemoryKeychain>();
    Device victim(*services, keychain, uniqueService());
    Device other(*services, keychain, uniqueService());
    victim.start();
    other.start();
    ASSERT_TRUE(victim.waitSubscribed());
    ASSERT_TRUE(other.waitSubscribed());
    victim.stop();
    other.stop();
    const auto victimTopic = victim.topic();
    const auto account = other.credentials();

    // Subscribing to the victim's topic is refused.
    const auto subscriber = rawSession(*services, account, account.token, victimTopic, std::chrono::milliseconds(800));
    ASSERT_TRUE(subscriber.connected);
    ASSERT_TRUE(subscriber.granted.has_value());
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
    const auto resumer = rawSession(*services, account, victim.credentials().token, "", std::chrono::milliseconds(800));
    ASSERT_TRUE(resumer.connected);
    EXPECT_TRUE(resumer.received.empty());

    victim.start();
    ASSERT_TRUE(victim.waitSubscribed());
    ASSERT_TRUE(MainLoop::runUntil([&] { return !victim.messages.empty(); }));
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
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
        EXPECT_TRUE(failures.empty());
    }
    g_object_unref(server);
}

}  // namespace
}  // namespace vexa::platform::push
