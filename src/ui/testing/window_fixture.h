#pragma once
// Views in a window of the test display: start-up of GTK, showing a widget in a window, letting the
// window settle, keyboard activations, PNGs of what it draws in build/test-artifacts, a test clock for
// timers, and every control shown while the test runs named to a screen reader (GTK_A11Y=test).
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/main_loop.h"
#include "ui/appearance.h"
#include "ui/testing/accessible_names.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/settle.h"

namespace vexa::ui::testing {

// The window as its next frame draws it; why not, as a failure of the test.
inline bool saveWindowPng(Gtk::Window& window, const std::filesystem::path& file) {
    std::string why;
    const bool ok = savePng(window, file, why);
    if (!ok) ADD_FAILURE() << why;
    return ok;
}

// A failure of the test for each control the watch saw without a name.
inline void expectNamed(NamesWatch& watch) {
    if (!watch.readable()) {
        const char* backend = std::getenv("GTK_A11Y");
        ADD_FAILURE() << "names cannot be read: run with GTK_A11Y=test, not " << (backend ? backend : "(unset)");
        return;
    }
    for (const auto& fault : watch.unnamed()) ADD_FAILURE() << "no accessible name: " << fault;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        MainLoop::adoptCurrentThread();
    }
    void TearDown() override {
        if (checksNames_) expectNamed(names_);
        window_.reset();
        if (look_) {
            Gtk::StyleContext::remove_provider_for_display(Gdk::Display::get_default(), look_);
            Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = false;
        }
        MainLoop::drain();
    }
    // Shows the widget in a new window `width` wide, inside a margin of 20.
    template <typename W>
    W& show(std::unique_ptr<W> widget, int width = 520) {
        window_ = std::make_unique<Gtk::Window>();
        window_->set_default_size(width, -1);
        auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
        frame->set_margin(20);
        W& shown = *widget;
        frame->append(*Gtk::manage(widget.release()));
        window_->set_child(*frame);
        window_->present();
        settle();
        return shown;
    }
    // Lets the window lay out and draw what changed: a moment for what the app does on timers, then
    // everything it and the display server have pending, up to a frame painted after it.
    void settle(std::chrono::milliseconds time = std::chrono::milliseconds(150)) {
        MainLoop::runUntil([] { return false; }, time);
        if (window_) settleWindow(GTK_WIDGET(window_->gobj()));
    }
    // The window catching up with what was asked of it, without settle's moment for timers.
    void catchUp() {
        if (window_) settleWindow(GTK_WIDGET(window_->gobj()));
    }
    // The same for another window of the test: a sheet, a dialog.
    void settle(Gtk::Window& other) { settleWindow(GTK_WIDGET(other.gobj())); }
    // A keyboard activation: the button shows itself pressed for a moment, then is clicked.
    void press(Gtk::Button& button) {
        bool clicked = false;
        auto connection = button.signal_clicked().connect([&] { clicked = true; });
        button.activate();
        MainLoop::runUntil([&] { return clicked; }, std::chrono::seconds(2));
        connection.disconnect();
    }
    bool snapshot(const std::string& name) {
        settle();
        return saveWindowPng(*window_, artifacts() / name);
    }
    // The light or the dark look as the application sets it: the palette's colours and the theme's variant.
    void useLook(bool dark) {
        if (!look_) {
            look_ = Gtk::CssProvider::create();
            Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), look_,
                                                        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        look_->load_from_data(paletteCSS(dark));
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = dark;
        settle();
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::unique_ptr<Gtk::Window> window_;
    NamesWatch names_;
    // Off for a test of the kit that shows unnamed controls on purpose.
    bool checksNames_ = true;

private:
    Glib::RefPtr<Gtk::CssProvider> look_;
};

// `Base`'s fixture on the test display, with a window of the test's own that goes before `Base` tears down
// and the names watch of the window tests.
template <typename Base>
class OnDisplay : public Base {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        Base::SetUp();
    }
    void TearDown() override {
        expectNamed(names);
        window.reset();
        Base::TearDown();
    }

    std::unique_ptr<Gtk::Window> window;
    NamesWatch names;
};

}  // namespace vexa::ui::testing
