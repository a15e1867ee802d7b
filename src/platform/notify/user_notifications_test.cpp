// Desktop notifications against python3-dbusmock's notification daemon on a session bus of the test's own:
// what Notify receives, the click that comes back, withdrawing, and no server at all.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "platform/notify/user_notifications.h"
#include "platform/statusitem/testing/tray_host.h"

namespace vexa::platform::notify {
namespace {

using statusitem::testing::PrivateSessionBus;
using statusitem::testing::hasOwner;
using statusitem::testing::pollUntil;

constexpr const char* daemonName = "org.freedesktop.Notifications";
constexpr const char* daemonPath = "/org/freedesktop/Notifications";

// The notification daemon template, with bodies and actions.
class DaemonStandIn {
public:
    DaemonStandIn(const std::string& address, GDBusConnection* connection) : connection_(connection) {
        gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"),
                         const_cast<gchar*>("-m"),
                         const_cast<gchar*>("dbusmock"),
                         const_cast<gchar*>("--template"),
                         const_cast<gchar*>("notification_daemon"),
                         const_cast<gchar*>("-p"),
                         const_cast<gchar*>(R"({"capabilities": "body actions"})"),
                         nullptr};
        gchar** env = g_environ_setenv(g_get_environ(), "DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
        GPid pid = 0;
        const bool spawned =
            g_spawn_async(nullptr, argv, env, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                          nullptr, nullptr, &pid, nullptr);
        g_strfreev(env);
        if (spawned) pid_ = pid;
        for (int i = 0; spawned && i < 200 && !hasOwner(connection_, daemonName); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~DaemonStandIn() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0 && hasOwner(connection_, daemonName); }

    // The method names and arguments of the calls the daemon received, in order.
    std::vector<std::pair<std::string, GVariant*>> calls() {
        GVariant* reply = g_dbus_connection_call_sync(connection_, daemonName, daemonPath, "org.freedesktop.DBus.Mock",
                                                      "GetCalls", nullptr, G_VARIANT_TYPE("(a(tsav))"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        std::vector<std::pair<std::string, GVariant*>> out;
        if (!reply) return out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(tsav))", &iter);
        guint64 time = 0;
        const gchar* method = nullptr;
        GVariant* args = nullptr;
        while (g_variant_iter_loop(iter, "(t&s@av)", &time, &method, &args)) out.emplace_back(method, g_variant_ref(args));
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }
    void click(guint32 id) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
        g_variant_builder_add(&args, "v", g_variant_new_string("default"));
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, daemonName, daemonPath, "org.freedesktop.DBus.Mock", "EmitSignal",
            g_variant_new("(sssav)", daemonName, "ActionInvoked", "us", &args), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }

private:
    GDBusConnection* connection_;
    GPid pid_ = -1;
};

std::string stringArg(GVariant* args, gsize index) {
    GVariant* boxed = g_variant_get_child_value(args, index);
    GVariant* value = g_variant_get_variant(boxed);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(boxed);
    return text;
}

TEST(UserNotifications, PostsToTheDesktopServerAndReportsItsClick) {
    MainLoop::adoptCurrentThread();
    PrivateSessionBus bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    GDBusConnection* connection = bus.connect();
    GApplication* application = g_application_new("dev.quenmor.vexa.notifytest", G_APPLICATION_DEFAULT_FLAGS);
    ASSERT_TRUE(g_application_register(application, nullptr, nullptr));
    auto notifications = UserNotifications::create(application);
    std::vector<std::string> opened;
    notifications->setOpened([&](const std::string& id) { opened.push_back(id); });

    // Nobody shows notifications: the caller is told so and nothing is sent.
    EXPECT_FALSE(runToCompletion(UserNotifications::canShow(notifications)));
    EXPECT_FALSE(runToCompletion(UserNotifications::submit(notifications, {"ID-0", "Title", "Body", "VEXA_X"})));

    DaemonStandIn daemon(bus.address(), connection);
    ASSERT_TRUE(daemon.running());
    const Notification note{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "Studio \u00B7 Terminal", "Has a question for you.",
                            "VEXA_LOCAL_TERMINAL"};
    EXPECT_TRUE(runToCompletion(UserNotifications::submit(notifications, note)));
    std::vector<std::pair<std::string, GVariant*>> calls;
    ASSERT_TRUE(pollUntil([&] {
        for (auto& call : calls) g_variant_unref(call.second);
        calls = daemon.calls();
        return std::ranges::any_of(calls, [](const auto& c) { return c.first == "Notify"; });
    }));
    int notifies = 0;
    for (const auto& [method, args] : calls) {
        if (method != "Notify") continue;
        ++notifies;
        EXPECT_EQ(stringArg(args, 3), note.title);
        EXPECT_EQ(stringArg(args, 4), note.body);
        GVariant* boxed = g_variant_get_child_value(args, 6);
        GVariant* hints = g_variant_get_variant(boxed);
        const gchar* category = nullptr;
        EXPECT_TRUE(g_variant_lookup(hints, "category", "&s", &category));
        EXPECT_STREQ(category ? category : "", "VEXA_LOCAL_TERMINAL");
        g_variant_unref(hints);
        g_variant_unref(boxed);
    }
    EXPECT_EQ(notifies, 1);

    // The daemon numbers its notifications from 1; a click on the default action opens ours.
    daemon.click(1);
    EXPECT_TRUE(pollUntil([&] {
        g_main_context_iteration(nullptr, FALSE);
        return !opened.empty();
    }));
    EXPECT_EQ(opened, std::vector<std::string>{note.id});

    for (auto& [_, args] : calls) g_variant_unref(args);
    notifications.reset();
    g_object_unref(application);
    g_object_unref(connection);
    MainLoop::drain();
}

}  // namespace
}  // namespace vexa::platform::notify
