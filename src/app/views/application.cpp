/*
 * Assembles the application around GTK's main loop and takes it apart when the loop ends. The
 * delegate, the windows and the chrome that links them are built before the loop runs; what needs
 * a registered application or a display waits for the startup handler. Activation then finishes
 * the launch or brings the windows back, and shutdown saves window frames before telling the
 * delegate. Termination signals, the session's end and the machine's shutdown share one path,
 * which asks the windows to end without a question.
 */
#include "app/views/application.h"

#include <glib-unix.h>
#include <gtkmm.h>

#include <csignal>

#include "agent/command_approval.h"
#include "agent/views/command_approval_window.h"
#include "app/app_delegate.h"
#include "app/display_awake.h"
#include "app/system_services.h"
#include "app/views/app_windows.h"
#include "app/views/appearance_controller.h"
#include "app/views/renderer_choice.h"
#include "app/views/status_item.h"
#include "app/views/text_actions.h"
#include "base/app_identity.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "guest/bundle_identity.h"
#include "platform/notify/user_notifications.h"
#include "terminal/views/terminal_web_view.h"
#include "ui/symbols.h"

namespace vexa::app::views {

namespace {

// Gives the delegate its GTK parts on request. The windows are built from the delegate, whose
// environment holds this object, so the windows are held weakly to avoid closing a circle of
// owners. While there are no windows, requests to them do nothing and queries answer false.
class GtkChrome final : public ApplicationChrome {
public:
    void setWindows(std::weak_ptr<AppWindows> windows) { windows_ = std::move(windows); }
    void installMainMenu() override {
        if (auto windows = windows_.lock()) windows->installMainMenu();
    }
    std::shared_ptr<StatusItem> makeStatusItem(bool hasLid) override {
        return makeBusStatusItem(application, delegate, preferences, hasLid);
    }
    void ensureMainWindow() override {
        if (auto windows = windows_.lock()) windows->ensureMainWindow();
    }
    bool mainWindowHasSheet() const override {
        auto windows = windows_.lock();
        return windows && windows->mainWindow() && windows->mainWindow()->hasSheet();
    }
    bool showHome() override {
        auto windows = windows_.lock();
        if (windows) windows->showHome();
        // Tells whether there were windows to ask.
        return windows != nullptr;
    }
    // The icon sits on the desktop's panel: it takes the desktop's look, not this application's setting.
    std::shared_ptr<StatusIcon> makeStatusIcon(StatusItem& item) override {
        // Copied as it is at this call: an icon made before the startup handler sets `appearance`
        // would keep an empty pointer, report light and follow no changes. That is why startup
        // sets it before the delegate's launch step.
        std::weak_ptr<AppearanceController> weak = appearance;
        auto isDark = [weak] {
            auto controller = weak.lock();
            return controller && controller->desktopIsDark();
        };
        auto observe = [weak](std::function<void()> changed) {
            auto controller = weak.lock();
            return controller ? controller->desktopLookChanged.connect([changed] { changed(); }) : Subscription();
        };
        return makeBusStatusIcon(item, isDark, observe);
    }

    // Set before launch finishes.
    GApplication* application = nullptr;
    std::weak_ptr<VEXAAppDelegate> delegate;
    std::shared_ptr<UserDefaults> preferences;
    // Filled in later than the fields above, by the startup handler, because the controller needs
    // GTK running.
    std::weak_ptr<AppearanceController> appearance;

private:
    std::weak_ptr<AppWindows> windows_;
};

class ClipboardPasteboard final : public Pasteboard {
public:
    void setText(const std::string& text) override {
        // Without a display the text is dropped.
        if (auto display = Gdk::Display::get_default()) display->get_clipboard()->set_text(text);
    }
};

// A termination signal or the end of the session: quit without asking.
gboolean quitOnSignal(gpointer data) {
    if (auto windows = static_cast<std::weak_ptr<AppWindows>*>(data)->lock()) windows->sessionEnds();
    // Keeps the source installed, so a repeated signal is still handled and runApplication can
    // remove the source by its id afterwards.
    return G_SOURCE_CONTINUE;
}

// The login manager sends this with true before the machine goes down and with false afterwards,
// for instance when a shutdown was called off; false is ignored.
void onPrepareForShutdown(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    gboolean starting = FALSE;
    g_variant_get(parameters, "(b)", &starting);
    if (starting) quitOnSignal(data);
}

}  // namespace

// Blocks until the application quits and returns its exit status. The handlers below capture
// locals by reference, which holds because those locals outlive the loop.
int runApplication(Services services, const char* programPath, bool autostart, bool service) {
    auto app = Gtk::Application::create(bundleIdentifier(), Gio::Application::Flags::DEFAULT_FLAGS);
    // Registered with the session manager, so that the end of the session quits without asking.
    g_object_set(app->gobj(), "register-session", TRUE, nullptr);

    // Copied out first, since the services are moved away on the next line.
    const auto preferences = services.defaults;
    AppEnvironment environment = AppEnvironment::standard(std::move(services));
    std::shared_ptr<AppWindows> windows;
    std::weak_ptr<AppWindows> weakWindows;
    auto chrome = std::make_shared<GtkChrome>();
    // Must be in place before the environment is passed to the delegate. The chrome gets its
    // windows only further down, because they in turn need the delegate.
    environment.chrome = chrome;
    auto delegate = std::make_shared<VEXAAppDelegate>(nullptr, "VEXA.MainWindow", preferences,
                                                      std::make_shared<ClipboardPasteboard>(), environment);
    chrome->application = G_APPLICATION(app->gobj());
    chrome->delegate = delegate;
    chrome->preferences = preferences;
    windows = std::make_shared<AppWindows>(app->gobj(), delegate);
    weakWindows = windows;
    chrome->setWindows(weakWindows);
    std::shared_ptr<AppearanceController> appearance;
    std::shared_ptr<platform::notify::UserNotifications> desktopNotifications;
    bool launched = false;
    guint shutdownSignal = 0;
    GDBusConnection* systemBus = nullptr;
    // The user data of the C callbacks below, which can carry only a plain pointer. It is weak, so
    // a callback does nothing once the windows are gone, and it is freed after the signal sources
    // and the bus subscription.
    auto* signalTarget = new std::weak_ptr<AppWindows>(weakWindows);

    // GApplication emits this in the primary instance only; a second launch passes its activation
    // on and ends without building any of this.
    app->signal_startup().connect([&] {
        // Without the hold the loop would end with the last window, or at once after a log-in
        // start, which opens none.
        app->hold();
        // Windows show the installed mark; the build tree and a moved prefix carry their own icon folder.
        ui::installIcons();
        gtk_window_set_default_icon_name(bundleIdentifier().c_str());
        chooseRendererForDisplay();
        // The connection is null when the application runs without a session bus; the controller
        // accepts that.
        appearance = std::make_shared<AppearanceController>(
            preferences, app->get_dbus_connection() ? app->get_dbus_connection()->gobj() : nullptr);
        appearance->start();
        chrome->appearance = appearance;
        terminal::TerminalWebView::installClipboard();
        installInjectedTerminalInput();
        // Registered by now: desktop notifications go through the application, and their clicks come back.
        desktopNotifications = platform::notify::UserNotifications::create(G_APPLICATION(app->gobj()));
        std::weak_ptr<platform::notify::UserNotifications> notifier = desktopNotifications;
        // Both this handler and the click handler below hold the other side weakly, so the
        // notifier and the delegate don't keep each other alive.
        delegate->useDesktopNotifications([notifier](notifications::LocalNotificationRequest request) {
            platform::notify::Notification notification{request.id, request.title, request.body,
                                                        notifications::LocalNotificationRequest::category};
            return platform::notify::UserNotifications::submit(notifier, std::move(notification));
        });
        std::weak_ptr<VEXAAppDelegate> opener = delegate;
        desktopNotifications->setOpened([opener](const std::string& id) {
            if (auto self = opener.lock())
                if (self->terminalNotifications()) self->terminalNotifications()->open(id);
        });
        installConnectionNoticeAction(G_APPLICATION(app->gobj()), delegate);
        const auto& approvals = delegate->services().commandApprovals;
        approvals->setPresenter(agent::views::approvalWindowPresenter(app, approvals->clock()));
        delegate->applicationWillFinishLaunching();
        g_signal_connect(app->gobj(), "query-end",
                         G_CALLBACK(+[](GtkApplication*, gpointer data) { quitOnSignal(data); }), signalTarget);
        // The login manager is on the system bus, not the session bus used above. If it can't be
        // reached, the shutdown signal is simply not followed and the other ways of quitting
        // remain.
        systemBus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        if (systemBus)
            shutdownSignal = g_dbus_connection_signal_subscribe(
                systemBus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
                "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForShutdown, signalTarget,
                nullptr);
    });
    // The first activation completes the launch; later ones, such as a second launch, reopen.
    // After a log-in start the first opens nothing, so the next is the one that brings up a
    // window.
    app->signal_activate().connect([&] {
        if (!launched) {
            launched = true;
            delegate->applicationDidFinishLaunching();
            // Started at log-in: no window until the app is opened.
            if (autostart) return;
            windows->openMainWindow();
            return;
        }
        windows->reopen();
    });
    // The last argument puts this ahead of GTK's own shutdown handler, while the windows still
    // exist to have their frames saved.
    app->signal_shutdown().connect(
        [&] {
            for (const auto& window : windows->windows()) window->saveFrame();
            delegate->applicationWillTerminate();
        },
        false);

    // GLib delivers these through the main loop, so the handler runs as ordinary code and may
    // touch windows.
    const unsigned sources[] = {g_unix_signal_add(SIGTERM, quitOnSignal, signalTarget),
                                g_unix_signal_add(SIGINT, quitOnSignal, signalTarget),
                                g_unix_signal_add(SIGHUP, quitOnSignal, signalTarget)};

    // Only the first argument means anything to this program (the renderer mode, handled before); the bus's
    // start goes on to GApplication.
    char* arguments[] = {const_cast<char*>(programPath), service ? const_cast<char*>(kServiceArgument) : nullptr,
                         nullptr};
    // The count matches the array: two entries for a start by the bus, else the program path
    // alone.
    const int status = app->run(service ? 2 : 1, arguments);
    for (unsigned source : sources) g_source_remove(source);
    // Still null if startup did not run or the bus was unreachable.
    if (systemBus) {
        if (shutdownSignal) g_dbus_connection_signal_unsubscribe(systemBus, shutdownSignal);
        g_object_unref(systemBus);
    }
    windows.reset();
    delete signalTarget;
    appearance.reset();
    return status;
}

}  // namespace vexa::app::views
