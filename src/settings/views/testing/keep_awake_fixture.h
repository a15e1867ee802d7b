#pragma once
// The keep-awake rows in a window of the test display, on an in-memory store, beside a stand-in for
// the display keep-awake controller; counts the change notifications the store's setters post.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <memory>

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/user_defaults.h"
#include "platform/power/display_awake_control.h"
#include "settings/settings_keys.h"
#include "settings/views/keep_awake_rows.h"
#include "ui/testing/window_fixture.h"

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

class KeepAwakeRowsTest : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        watch();
    }
    // Counts the posts of the current store; a test may replace the store before showing the rows.
    void watch() {
        if (watched_ == defaults) return;
        watched_ = defaults;
        changes_ = defaults->notifications().observe(notifications::screenSharingPreferencesDidChange, nullptr,
                                                     [this](const Notification& note) {
                                                         if (note.object == defaults.get()) ++posted;
                                                     });
    }
    void TearDown() override {
        rows_ = nullptr;
        WindowTest::TearDown();
    }

    KeepAwakeRows& show(bool lid) {
        watch();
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
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<FakeDisplayAwakeControl> control;
    int posted = 0;
    KeepAwakeRows* rows_ = nullptr;

private:
    std::shared_ptr<UserDefaults> watched_;
    Subscription changes_;
};

}  // namespace vexa::settings::views::testing
