/*
 * Turns a live session's metrics into printed status lines and an exit code, then optionally into
 * screenshots. The metrics are observed as visible for the whole run, first while waiting up to 20
 * seconds for a local network route, then while the page is captured. Missing metrics give 13 and
 * a missing sample 14, both before any image. The route is read again after the captures, so that
 * last reading decides between 0 and 15.
 */
#include "lab_status.h"

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/main_loop.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/connection_texts.h"
#include "dashboard/hotspot_diagram.h"
#include "dashboard/views/details_view.h"
#include "ui/appearance.h"
#include "ui/testing/png_capture.h"

namespace vexa::e2e {

namespace {

using Stats = transport::ConnectionStatistics;

// The details page of the session in a window, in the light and the dark palette.
void showPage(session::SessionModel& model, std::shared_ptr<dashboard::ConnectionMetrics> metrics) {
    const char* display = std::getenv("VEXA_LAB_DISPLAY");
    const char* artifacts = std::getenv("VEXA_LAB_ARTIFACTS");
    if (!display || !*display || !artifacts || !*artifacts) return;
    // GDK reads DISPLAY when it opens the display, so this has to come before the GTK
    // initialisation.
    setenv("DISPLAY", display, 1);
    if (!gtk_init_check()) {
        std::cout << "status png=no-display" << std::endl;
        return;
    }
    // No Gtk::Application exists here to set up gtkmm's type wrappers, so this must run before the
    // first gtkmm object is used.
    Gtk::init_gtkmm_internals();
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    {
        Gtk::Window window;
        window.set_default_size(820, -1);
        auto* page = Gtk::make_managed<dashboard::views::ConnectionDetailsView>(
            dashboard::views::ConnectionDetailsView::forRegisteredSession(model, std::nullopt, metrics), [] {});
        window.set_child(*page);
        window.present();
        auto look = Gtk::CssProvider::create();
        // One below the application priority: where rules conflict, a provider at application
        // priority wins over this palette. Each load_from_data in the loop replaces the previous
        // look's rules.
        Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), look,
                                                    GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
        for (bool dark : {false, true}) {
            look->load_from_data(ui::paletteCSS(dark));
            Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = dark;
            // The condition is never true, so the loop runs the full 1.5 seconds and the new
            // palette can be drawn before the capture.
            MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(1500));
            const auto file = std::filesystem::path(artifacts) /
                              (std::string("status-lab-details-") + (dark ? "dark" : "light") + ".png");
            const bool saved = ui::testing::savePng(window, file);
            std::cout << "status png=" << (saved ? file.filename().string() : "failed") << std::endl;
        }
        window.unset_child();
    }
    MainLoop::drain();
}

}  // namespace

int reportLabStatus(session::SessionModel& model) {
    auto metrics = dashboard::ConnectionMetrics::forSession(model);
    if (!metrics) return 13;
    dashboard::MetricsObservation observation(metrics, true, true);
    observation.setVisible(true);
    const auto onLAN = [&] {
        const auto& s = metrics->sample.get();
        return s && s->diagramRoute() == Stats::DiagramRoute::localNetwork;
    };
    // The result is not checked: after a timeout, a sample on another route is still printed and
    // captured.
    MainLoop::runUntil(onLAN, std::chrono::seconds(20));
    const auto& sample = metrics->sample.get();
    if (!sample) {
        std::cout << "status sample=none" << std::endl;
        return 14;
    }
    const auto chips = dashboard::statusChips(sample, false);
    std::cout << "status chip=" << (chips.empty() ? "" : chips.front().text) << std::endl;
    const auto route = dashboard::localRouteFor(model.registeredConnectionRoute());
    std::cout << "status diagram=" << (route ? dashboard::hotspotDiagramIdentifier(*route) : "route") << std::endl;
    const auto addresses = dashboard::diagramAddresses(sample);
    std::cout << "status local=" << addresses.local.value_or("-") << " peer=" << addresses.peer.value_or("-")
              << std::endl;
    showPage(model, metrics);
    return onLAN() ? 0 : 15;
}

}  // namespace vexa::e2e
