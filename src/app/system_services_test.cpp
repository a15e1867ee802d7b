#include "app/system_services.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/user_defaults.h"
#include "dashboard/mac_connection_notice.h"
#include "platform/notify/testing/notification_daemon.h"
#include "platform/statusitem/testing/tray_host.h"
#include "signaling/client.h"

namespace vexa::app {
namespace {

// A port on 127.0.0.1 that counts the connections made to it and closes each at once.
class CountingListener {
public:
    CountingListener() {
        service_ = g_socket_service_new();
        port_ = g_socket_listener_add_any_inet_port(G_SOCKET_LISTENER(service_), nullptr, nullptr);
        g_signal_connect(service_, "incoming",
                         G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer count) -> gboolean {
                             ++*static_cast<int*>(count);
                             return TRUE;
                         }),
                         &connections);
        g_socket_service_start(service_);
    }
    ~CountingListener() {
        g_socket_service_stop(service_);
        g_object_unref(service_);
    }
    CountingListener(const CountingListener&) = delete;
    CountingListener& operator=(const CountingListener&) = delete;

    std::string address(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }
    int connections = 0;

private:
    GSocketService* service_ = nullptr;
    guint16 port_ = 0;
};

TEST(BrokerRemoteNotificationsTest, TheRegistrationAndItsSecretGoOnlyToAnHTTPSGateway) {
    MainLoop::adoptCurrentThread();
    CountingListener listener;
    struct Case {
        std::string gateway;
        bool sent;
    };
    const std::vector<Case> cases = {
        {listener.address("http"), false},
        {"http://push.example.test", false},
        {listener.address("https") + "/push", true},
    };
    for (const auto& c : cases) {
        auto gateway = std::make_shared<signaling::PushGateway>(
            signaling::GatewaySettings{.production = c.gateway, .development = c.gateway});
        listener.connections = 0;
        std::vector<std::string> failures;
        {
            BrokerRemoteNotifications notifications(gateway);
            RemoteNotificationRegistrar::Handlers handlers;
            handlers.failure = [&](const std::string& reason) { failures.push_back(reason); };
            notifications.setHandlers(handlers);
            notifications.registerForRemoteNotifications(RemoteNotificationRegistrar::alert);
            if (c.sent) {
                EXPECT_TRUE(MainLoop::runUntil([&] { return listener.connections > 0; })) << c.gateway;
            } else {
                MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(1000));
                EXPECT_EQ(listener.connections, 0) << c.gateway;
                EXPECT_EQ(failures, std::vector<std::string>{"registration address invalid"}) << c.gateway;
            }
        }
    }
}

TEST(BrokerRemoteNotificationsTest, WithNoGatewaySetNothingIsContactedAndThatIsTold) {
    MainLoop::adoptCurrentThread();
    auto gateway =
        std::make_shared<signaling::PushGateway>(signaling::GatewaySettings::fromDefaults(*UserDefaults::inMemory()));
    auto entries = DebugLogStore::shared().entries();
    const auto mark = entries.empty() ? 0 : entries.back().id;
    int noGateway = 0;
    std::vector<std::string> troubles;
    {
        BrokerRemoteNotifications notifications(gateway);
        RemoteNotificationRegistrar::Handlers handlers;
        handlers.noGateway = [&] { ++noGateway; };
        handlers.failure = [&](const std::string& reason) { troubles.push_back("failure " + reason); };
        handlers.unreachable = [&](const std::string& reason) { troubles.push_back("unreachable " + reason); };
        notifications.setHandlers(handlers);
        notifications.registerForRemoteNotifications(RemoteNotificationRegistrar::alert);
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    }
    EXPECT_EQ(noGateway, 1);
    EXPECT_TRUE(troubles.empty());
    bool skipped = false, attempted = false;
    for (const auto& e : DebugLogStore::shared().entries()) {
        if (e.id <= mark) continue;
        skipped = skipped || e.line.find("push.registration.skipped reason=no-gateway") != std::string::npos;
        attempted = attempted || e.line.ends_with(" push.registration.retry");
    }
    EXPECT_TRUE(skipped);
    EXPECT_FALSE(attempted);
}

// A connection notice reaches the desktop's server with its category's buttons, and with a body the
// server cannot read as markup.
TEST(ApplicationNotificationCenterTest, ANoticeBodyReachesTheServerAsText) {
    using platform::notify::testing::DaemonStandIn;
    MainLoop::adoptCurrentThread();
    platform::statusitem::testing::PrivateSessionBus bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    GDBusConnection* connection = bus.connect();
    GApplication* application = g_application_new("dev.quenmor.vexa.noticetest", G_APPLICATION_DEFAULT_FLAGS);
    ASSERT_TRUE(g_application_register(application, nullptr, nullptr));
    g_application_set_default(application);
    DaemonStandIn daemon(bus.address(), connection);
    ASSERT_TRUE(daemon.running());

    ApplicationNotificationCenter center;
    center.setCategories(dashboard::MacConnectionNotice::categories());
    UserNotificationCenter::Notice notice;
    notice.id = "connection-notice-1";
    notice.title = "Studio";
    notice.body = "<a href=\"https://x.test\"><img src=\"file:///etc/passwd\"/></a> & <b>now</b>";
    notice.category = dashboard::MacConnectionNotice::connectionRequest;
    notice.payload = {{"s", "GTS1.offer"}};
    center.post(notice);

    std::vector<DaemonStandIn::Notify> notifies;
    ASSERT_TRUE(platform::statusitem::testing::pollUntil([&] { return !(notifies = daemon.notifies()).empty(); }));
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_EQ(notifies[0].summary, "Studio");
    EXPECT_EQ(
        notifies[0].body,
        "&lt;a href=&quot;https://x.test&quot;&gt;&lt;img src=&quot;file:///etc/passwd&quot;/&gt;&lt;/a&gt; &amp; "
        "&lt;b&gt;now&lt;/b&gt;");
    std::vector<std::string> labels;
    for (std::size_t i = 0; i + 1 < notifies[0].actions.size(); i += 2)
        if (notifies[0].actions[i] != "default") labels.push_back(notifies[0].actions[i + 1]);
    EXPECT_EQ(labels, (std::vector<std::string>{localized("action.review"), localized("action.decline")}));

    g_application_set_default(nullptr);
    g_object_unref(application);
    g_object_unref(connection);
    MainLoop::drain();
}

}  // namespace
}  // namespace vexa::app
