#include "files/views/presentation_preferences.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include "base/main_loop.h"
#include "base/wire.h"
#include "ui/testing/png_capture.h"

using namespace vexa;
using namespace vexa::files;

TEST(PeerPresentationPreferences, ShowsAndStoresEachKindsPolicy) {
    ASSERT_TRUE(gtk_init_check()) << "no display";
    Gtk::init_gtkmm_internals();
    const Uuid id = Uuid::random();
    struct Case {
        std::optional<wire::Json> stored;
        guint shown;  // ask, allow, deny
    };
    const Case cases[] = {{std::nullopt, 0},        {wire::Json("allow"), 1}, {wire::Json("deny"), 2},
                          {wire::Json("Allow"), 0}, {wire::Json("ask"), 0},   {wire::Json(true), 0}};
    for (bool browser : {true, false}) {
        SCOPED_TRACE(browser ? "pages" : "files");
        const std::string key = presentationPolicyKey(id, browser), other = presentationPolicyKey(id, !browser);
        for (const auto& c : cases) {
            auto defaults = UserDefaults::inMemory();
            if (c.stored) defaults->set(key, *c.stored);
            views::PeerPresentationPreferences view(defaults, id);
            EXPECT_EQ(view.picker(browser).get_selected(), c.shown);
            EXPECT_EQ(view.picker(!browser).get_selected(), 0u) << "the other kind asks";
            EXPECT_EQ(defaults->object(key), c.stored) << "showing writes nothing";
            EXPECT_FALSE(defaults->object(other).has_value());

            view.picker(browser).set_selected(2);
            EXPECT_EQ(defaults->string(key), "deny");
            view.picker(browser).set_selected(1);
            EXPECT_EQ(defaults->string(key), "allow") << "each choice is stored at once";
            EXPECT_EQ(storedPolicy(*defaults, key), PeerPresentationPolicy::allow);
            EXPECT_FALSE(defaults->object(other).has_value()) << "one kind's choice leaves the other alone";

            defaults->set(key, std::string("deny"));
            EXPECT_EQ(view.picker(browser).get_selected(), 2u) << "follows the store";
        }
    }
}

TEST(PeerPresentationPreferences, LooksLikeTheDevicesOtherControls) {
    ASSERT_TRUE(gtk_init_check()) << "no display";
    Gtk::init_gtkmm_internals();
    auto defaults = UserDefaults::inMemory();
    const Uuid id = Uuid::random();
    defaults->set(presentationPolicyKey(id, true), std::string("allow"));
    Gtk::Window window;
    window.set_default_size(420, -1);
    window.set_child(*Gtk::make_managed<views::PeerPresentationPreferences>(defaults, id));
    window.present();
    MainLoop::runUntil([&] { return window.get_width() > 0; }, std::chrono::seconds(20));
    std::string why;
    EXPECT_TRUE(ui::testing::renderPng(window, ui::testing::artifacts() / "presentation-preferences.png", why)) << why;
}
