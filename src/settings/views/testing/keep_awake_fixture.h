#pragma once
// The keep-awake rows in a window of the test display, on an in-memory store, beside a stand-in for
// the display keep-awake controller; counts the change notifications the store's setters post.
#include "base/testing/build_tree.h"
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/user_defaults.h"
#include "platform/power/display_awake_control.h"
#include "settings/settings_keys.h"
#include "settings/views/keep_awake_rows.h"

namespace vexa::settings::views::testing {

using platform::power::MacLidPowerStatus;

struct FakeDisplayAwakeControl : platform::power::DisplayAwakeControl {
    explicit FakeDisplayAwakeControl(bool lid) : lid(lid) {}
    Published<MacLidPowerStatus>& lidStatus() override { return status; }
    bool supportsLid() const override { return lid; }
    void retryLidPower() override { ++retries; }

    Published<MacLidPowerStatus> status{MacLidPowerStatus::idle};
    bool lid;
    int retries = 0;
};

inline std::filesystem::path artifacts() {
    auto dir = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

// Renders the window as it is drawn now into a PNG.
inline bool saveWindowPng(Gtk::Window& window, const std::filesystem::path& file) {
    const int width = window.get_width(), height = window.get_height();
    if (width <= 0 || height <= 0) return false;
    GdkPaintable* paintable = gtk_widget_paintable_new(GTK_WIDGET(window.gobj()));
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    bool ok = false;
    if (node) {
        GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window.gobj()));
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
        if (GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds)) {
            ok = gdk_texture_save_to_png(texture, file.c_str());
            g_object_unref(texture);
        }
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return ok;
}

class KeepAwakeRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        MainLoop::adoptCurrentThread();
        changes_ = NotificationCenter::defaultCenter().observe(notifications::screenSharingPreferencesDidChange,
                                                               nullptr, [this](const Notification& note) {
                                                                   if (note.object == defaults.get()) ++posted;
                                                               });
    }
    void TearDown() override {
        rows_ = nullptr;
        window_.reset();
        MainLoop::drain();
    }

    KeepAwakeRows& show(bool lid) {
        control = std::make_shared<FakeDisplayAwakeControl>(lid);
        rows_ = nullptr;
        window_ = std::make_unique<Gtk::Window>();
        window_->set_default_size(560, -1);
        window_->set_resizable(false);
        auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
        frame->set_margin(20);
        rows_ = Gtk::make_managed<KeepAwakeRows>(defaults, control);
        frame->append(*rows_);
        window_->set_child(*frame);
        window_->present();
        settle();
        return *rows_;
    }
    // Lets the window lay out and draw what changed.
    void settle() {
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(150));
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

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<FakeDisplayAwakeControl> control;
    int posted = 0;
    std::unique_ptr<Gtk::Window> window_;
    KeepAwakeRows* rows_ = nullptr;

private:
    Subscription changes_;
};

}  // namespace vexa::settings::views::testing
