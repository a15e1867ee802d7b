/*
 * Checks that each menu shows its stored policy, stores a choice at once and follows later changes
 * to the store, while the other kind's key stays untouched. A second test puts the view in a
 * window, takes a snapshot and checks the style of the hint.
 */
#include "files/views/presentation_preferences.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include "base/wire.h"
#include "base/strings.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"

using namespace vexa;
using namespace vexa::files;

// The fixture has the same name as the view, hence the views:: prefix wherever the widget is
// meant.
class PeerPresentationPreferences : public ui::testing::WindowTest {};

TEST_F(PeerPresentationPreferences, ShowsAndStoresEachKindsPolicy) {
    const Uuid id = Uuid::random();
    struct Case {
        std::optional<wire::Json> stored;
        guint shown;  // ask, allow, deny
    };
    // The number is the menu position. Matching is exact, so "Allow" with a capital falls back to
    // 0, ask, as do an absent value and a boolean.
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

            // Deny is chosen before allow so that the selection changes at least once in every
            // case, even where one of the two was already shown.
            view.picker(browser).set_selected(2);
            EXPECT_EQ(defaults->string(key), "deny");
            view.picker(browser).set_selected(1);
            EXPECT_EQ(defaults->string(key), "allow") << "each choice is stored at once";
            EXPECT_EQ(storedPolicy(*defaults, key), PeerPresentationPolicy::allow);
            EXPECT_FALSE(defaults->object(other).has_value()) << "one kind's choice leaves the other alone";

            // The menu stands on allow at this point, so reaching position 2 proves that the
            // store's change was picked up.
            defaults->set(key, std::string("deny"));
            EXPECT_EQ(view.picker(browser).get_selected(), 2u) << "follows the store";
        }
    }
}

TEST_F(PeerPresentationPreferences, LooksLikeTheDevicesOtherControls) {
    auto defaults = UserDefaults::inMemory();
    const Uuid id = Uuid::random();
    // Gives the two menus different values in the picture: pages on allow, files on ask.
    defaults->set(presentationPolicyKey(id, true), std::string("allow"));
    auto& shown = show(std::make_unique<views::PeerPresentationPreferences>(defaults, id), 420);
    // The window has no width until it is laid out, so the snapshot waits for that.
    ASSERT_TRUE(MainLoop::runUntil([&] { return window_->get_width() > 0; }, std::chrono::seconds(20)));
    EXPECT_TRUE(snapshot("presentation-preferences.png"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(&shown, localized("mcp.viewer.open.hint"), "vexa-callout"));
}
