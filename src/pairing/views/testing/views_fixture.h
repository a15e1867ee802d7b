#pragma once
// The pairing views in a window of the test display: start-up of GTK and GStreamer, letting the window
// settle, PNGs of what it draws in build/test-artifacts, and a test clock for timers.
#include "base/testing/build_tree.h"
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/main_loop.h"
#include "pairing/views/testing/x11_driver.h"

namespace vexa::pairing::views::testing {

inline std::filesystem::path artifacts() {
    auto dir = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

inline bool saveWindowPngOnce(Gtk::Window& window, const std::filesystem::path& file, bool report) {
    std::string why;
    const bool ok = renderWindowPng(window, file, why);
    if (!ok && report) ADD_FAILURE() << why;
    return ok;
}

// A window whose live preview keeps laying it out may have no finished drawing at one moment: try again.
inline bool saveWindowPng(Gtk::Window& window, const std::filesystem::path& file) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (saveWindowPngOnce(window, file, attempt == 9)) return true;
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    return false;
}

class ViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        gst_init(nullptr, nullptr);
        MainLoop::adoptCurrentThread();
    }
    void TearDown() override {
        window_.reset();
        MainLoop::drain();
    }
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
    void settle(std::chrono::milliseconds time = std::chrono::milliseconds(150)) {
        MainLoop::runUntil([] { return false; }, time);
    }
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

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::unique_ptr<Gtk::Window> window_;
};

}  // namespace vexa::pairing::views::testing
