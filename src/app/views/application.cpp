#include "app/views/application.h"

#include <glib-unix.h>
#include <gtkmm.h>

#include <csignal>

#include "app/app_delegate.h"
#include "app/display_awake.h"
#include "app/system_services.h"
#include "app/views/appearance_controller.h"
#include "app/views/mark.h"
#include "app/views/status_item.h"
#include "base/app_identity.h"
#include "base/notification_center.h"
#include "guest/bundle_identity.h"

namespace vexa::app::views {

namespace {

class GtkChrome final : public ApplicationChrome {
public:
    void installMainMenu() override { g_debug("the application has no main menu"); }
    std::shared_ptr<StatusItem> makeStatusItem(bool hasLid) override {
        return makeBusStatusItem(application, delegate, preferences, hasLid);
    }
    std::shared_ptr<StatusIcon> makeStatusIcon(StatusItem& item) override {
        std::weak_ptr<AppearanceController> weak = appearance;
        return makeBusStatusIcon(item, [weak] {
            auto controller = weak.lock();
            return controller && controller->isDark();
        });
    }

    // Set before launch finishes.
    GApplication* application = nullptr;
    std::weak_ptr<VEXAAppDelegate> delegate;
    std::shared_ptr<UserDefaults> preferences;
    std::weak_ptr<AppearanceController> appearance;
};

class ClipboardPasteboard final : public Pasteboard {
public:
    void setText(const std::string& text) override {
        if (auto display = Gdk::Display::get_default()) display->get_clipboard()->set_text(text);
    }
};

// The main window shows the brand mark on the window background.
Gtk::ApplicationWindow* makePlainMainWindow(const Glib::RefPtr<Gtk::Application>& app,
                                            const std::shared_ptr<AppearanceController>& appearance) {
    auto* window = new Gtk::ApplicationWindow(app);
    window->set_title(guest::appDisplayName());
    window->set_default_size(960, 640);
    window->set_hide_on_close(true);
    window->add_css_class("vexa-window-background");
    auto* area = Gtk::make_managed<Gtk::DrawingArea>();
    std::weak_ptr<AppearanceController> weak = appearance;
    area->set_draw_func([weak](const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
        auto controller = weak.lock();
        const bool dark = controller && controller->isDark();
        const auto color = paletteColor("accentText");
        const double side = std::min(width, height) * 0.25;
        drawVexaMark(cr, ScreenRect{(width - side) / 2, (height - side) / 2, side, side},
                     dark ? color->dark : color->light);
    });
    window->set_child(*area);
    return window;
}

gboolean quitOnSignal(gpointer app) {
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int runApplication(std::shared_ptr<UserDefaults> preferences, const char* programPath) {
    auto app = Gtk::Application::create(bundleIdentifier(), Gio::Application::Flags::DEFAULT_FLAGS);

    AppEnvironment environment = AppEnvironment::standard();
    auto chrome = std::make_shared<GtkChrome>();
    environment.chrome = chrome;
    auto delegate = std::make_shared<VEXAAppDelegate>(nullptr, "VEXA.MainWindow", preferences,
                                                      std::make_shared<ClipboardPasteboard>(), environment);
    chrome->application = G_APPLICATION(app->gobj());
    chrome->delegate = delegate;
    chrome->preferences = preferences;
    std::shared_ptr<AppearanceController> appearance;
    std::unique_ptr<Gtk::ApplicationWindow> mainWindow;
    bool launched = false;

    app->signal_startup().connect([&] {
        app->hold();
        appearance = std::make_shared<AppearanceController>(
            preferences, app->get_dbus_connection() ? app->get_dbus_connection()->gobj() : nullptr);
        appearance->start();
        chrome->appearance = appearance;
        app->add_action("quit", [&] { app->quit(); });
        app->set_accels_for_action("app.quit", {"<Primary>q"});
        delegate->applicationWillFinishLaunching();
    });
    app->signal_activate().connect([&] {
        if (!launched) {
            launched = true;
            delegate->applicationDidFinishLaunching();
        }
        if (!mainWindow) {
            mainWindow.reset(makePlainMainWindow(app, appearance));
            auto* window = mainWindow.get();
            window->property_is_active().signal_changed().connect([window] {
                if (window->is_active()) NotificationCenter::defaultCenter().post(applicationDidBecomeActive);
            });
        }
        mainWindow->present();
    });
    app->signal_shutdown().connect([&] { delegate->applicationWillTerminate(); }, false);

    const unsigned sources[] = {g_unix_signal_add(SIGTERM, quitOnSignal, app->gobj()),
                                g_unix_signal_add(SIGINT, quitOnSignal, app->gobj()),
                                g_unix_signal_add(SIGHUP, quitOnSignal, app->gobj())};

    // Only the first argument means anything to this program (the renderer mode, handled before).
    char* arguments[] = {const_cast<char*>(programPath), nullptr};
    const int status = app->run(1, arguments);
    for (unsigned source : sources) g_source_remove(source);
    mainWindow.reset();
    appearance.reset();
    return status;
}

}  // namespace vexa::app::views
