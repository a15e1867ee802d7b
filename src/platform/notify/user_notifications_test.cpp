// Desktop notifications against python3-dbusmock's notification daemon on a session bus of the test's own:
// what Notify receives, the click that comes back, withdrawing, and no server at all.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "platform/notify/notification_text.h"
#include "platform/notify/testing/notification_daemon.h"
#include "platform/notify/user_notifications.h"
#include "platform/statusitem/testing/tray_host.h"

namespace vexa::platform::notify {
namespace {

using statusitem::testing::pollUntil;
using statusitem::testing::PrivateSessionBus;
using testing::DaemonStandIn;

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
    std::vector<DaemonStandIn::Notify> notifies;
    ASSERT_TRUE(pollUntil([&] { return !(notifies = daemon.notifies()).empty(); }));
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_EQ(notifies[0].summary, note.title);
    EXPECT_EQ(notifies[0].body, note.body);
    EXPECT_EQ(notifies[0].category, "VEXA_LOCAL_TERMINAL");

    // The daemon numbers its notifications from 1; a click on the default action opens ours.
    daemon.click(1);
    EXPECT_TRUE(pollUntil([&] {
        g_main_context_iteration(nullptr, FALSE);
        return !opened.empty();
    }));
    EXPECT_EQ(opened, std::vector<std::string>{note.id});

    notifications.reset();
    g_object_unref(application);
    g_object_unref(connection);
    MainLoop::drain();
}

// What a peer or a program wrote reaches a server that renders markup as text: no link, image or bold of
// its own, and no body beyond the bound.
TEST(UserNotifications, TheServerGetsBodiesItCannotReadAsMarkup) {
    MainLoop::adoptCurrentThread();
    PrivateSessionBus bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    GDBusConnection* connection = bus.connect();
    GApplication* application = g_application_new("dev.quenmor.vexa.notifymarkup", G_APPLICATION_DEFAULT_FLAGS);
    ASSERT_TRUE(g_application_register(application, nullptr, nullptr));
    auto notifications = UserNotifications::create(application);
    DaemonStandIn daemon(bus.address(), connection);
    ASSERT_TRUE(daemon.running());

    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\u00E9";
    std::string cut;
    for (int i = 0; i < 254; ++i) cut += "\u00E9";
    struct Case {
        const char* name;
        std::string title, body;
        std::string summary, shownBody;  // as the server receives them
    };
    const std::vector<Case> cases = {
        {"markup in the body", "Studio <b>Mac</b>",
         "<a href=\"https://x.test\">open</a> <img src=file:///etc/passwd/> & <b>'now'</b>", "Studio <b>Mac</b>",
         "&lt;a href=&quot;https://x.test&quot;&gt;open&lt;/a&gt; &lt;img src=file:///etc/passwd/&gt; &amp; "
         "&lt;b&gt;&apos;now&apos;&lt;/b&gt;"},
        {"a body too long, cut between characters", "Studio", accents, "Studio", cut + "\u2026"},
        {"a summary too long", std::string(300, 's'), "ok", std::string(253, 's') + "\u2026", "ok"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        ASSERT_TRUE(runToCompletion(UserNotifications::submit(
            notifications, {"ID-" + std::to_string(i), c.title, c.body, "VEXA_LOCAL_TERMINAL"})))
            << c.name;
        std::vector<DaemonStandIn::Notify> notifies;
        ASSERT_TRUE(pollUntil([&] { return (notifies = daemon.notifies()).size() > i; })) << c.name;
        EXPECT_EQ(notifies[i].summary, c.summary) << c.name;
        EXPECT_EQ(notifies[i].body, c.shownBody) << c.name;
    }

    notifications.reset();
    g_object_unref(application);
    g_object_unref(connection);
    MainLoop::drain();
}

}  // namespace
}  // namespace vexa::platform::notify
