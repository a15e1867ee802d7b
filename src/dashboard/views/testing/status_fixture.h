/*
 * Gives widget tests a window whose look, time and statistics replies are all set by the test.
 * SetUp places a transport over a scripted page, whose recorded calls answer() completes one at a
 * time, while tick() moves the clock. Both drain the main loop before returning, so work already
 * queued has run when the test looks at the widgets. The free functions then read the widget tree
 * back by name, visible text or colour.
 */
#pragma once
// The status views in a window of the test display, in the application's light and dark palettes, with
// metrics over a scripted transport page on the test clock and a finder for named widgets.
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "base/main_loop.h"
#include "dashboard/connection_metrics.h"
#include "transport/testing/scripted_link.h"
#include "ui/appearance.h"
#include "ui/testing/window_fixture.h"

namespace vexa::dashboard::views::testing {

using Reply = transport::TransportPage::Reply;

// Depth first, with `root` itself tested before its children, so where two widgets share a name
// the earlier one in tree order is returned. Null when none matches.
inline Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name) {
    if (std::string(root.get_name()) == name) return &root;
    for (auto* child = root.get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = findNamed(*child, name)) return found;
    return nullptr;
}

inline void collectLabels(Gtk::Widget& root, std::string& into) {
    // Unmapped labels are skipped, such as those in a layout that is not currently shown, but the
    // walk still goes through their children.
    if (auto* label = dynamic_cast<Gtk::Label*>(&root); label && label->get_mapped()) into += label->get_text() + "\n";
    for (auto* child = root.get_first_child(); child; child = child->get_next_sibling()) collectLabels(*child, into);
}

// The colour the widget's text is drawn in, as #RRGGBB.
inline std::string colourOf(Gtk::Widget& widget) {
    GdkRGBA colour;
    gtk_style_context_get_color(gtk_widget_get_style_context(widget.gobj()), &colour);
    // Room for exactly '#', six hex digits and the terminating zero. Channels run from 0 to 1 and
    // are rounded, so 0.5 becomes 127.5, then 128, and prints as 80.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", unsigned(std::lround(colour.red * 255)),
                  unsigned(std::lround(colour.green * 255)), unsigned(std::lround(colour.blue * 255)));
    return text;
}

// Every label on screen under `root`, one a line.
inline std::string shownText(Gtk::Widget& root) {
    std::string text;
    collectLabels(root, text);
    return text;
}

class StatusViewsTest : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        // The base goes first because the transport below is created with its clock.
        WindowTest::SetUp();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
        page = std::make_shared<transport::testing::ScriptedLink>();
        transport = transport::Transport::create(page, clock);
        page->finishLoading();
        MainLoop::drain();
    }
    void TearDown() override {
        setLook(false);
        Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
        WindowTest::TearDown();
    }
    // The application's palette of one look over the pairing screens' stand-in.
    void setLook(bool dark) {
        auto display = Gdk::Display::get_default();
        // The previous palette has to leave the display first, or the light and dark rules would
        // both stay active at the same priority. There is none on the first call.
        if (look_) Gtk::StyleContext::remove_provider_for_display(display, look_);
        look_ = Gtk::CssProvider::create();
        look_->load_from_data(ui::paletteCSS(dark));
        // One step below application priority, so a rule installed at that priority wins wherever
        // both set the same property.
        Gtk::StyleContext::add_provider_for_display(display, look_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = dark;
        if (window_) {
            if (dark) window_->add_css_class("vexa-window-background");
            window_->queue_draw();
        }
    }
    // "<name>-light.png" and "<name>-dark.png".
    bool snapshotBoth(const std::string& name) {
        // Each result is kept in its own variable so that a failed light picture does not stop the
        // dark one from being taken. The light look is left in place afterwards.
        setLook(false);
        const bool light = snapshot(name + "-light.png");
        setLook(true);
        const bool dark = snapshot(name + "-dark.png");
        setLook(false);
        return light && dark;
    }
    std::size_t requests() const { return page->count("connectionStatistics"); }
    bool answer(const Reply& reply) {
        for (auto& call : page->calls)
            if (call.method == "connectionStatistics" && call.done) {
                // The callback is taken out of the call before it runs, so a reply is delivered
                // once and the next answer() moves on to the following pending request. The loop
                // ends right after, because the callback may issue new requests that change
                // `calls`. With nothing pending the result is false.
                auto done = std::exchange(call.done, nullptr);
                done(reply);
                MainLoop::drain();
                return true;
            }
        return false;
    }
    void tick(Duration by = std::chrono::seconds(1)) {
        clock->advance(by);
        MainLoop::drain();
    }
    std::shared_ptr<ConnectionMetrics> metrics() { return ConnectionMetrics::forTransport(transport, clock); }

    std::shared_ptr<transport::testing::ScriptedLink> page;
    std::shared_ptr<transport::Transport> transport;
    Glib::RefPtr<Gtk::CssProvider> look_;
};

}  // namespace vexa::dashboard::views::testing
