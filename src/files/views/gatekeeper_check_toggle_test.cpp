/*
 * Checks the switch against an in-memory defaults store, in its full and compact forms, and the
 * style of the explanation in the full form. Each round builds a fresh store and view, then goes
 * from stored value to switch, from switch to store and back again.
 */
#include "files/views/gatekeeper_check_toggle.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include "base/wire.h"
#include "files/host/received_file_mark.h"
#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"

using namespace vexa;
using namespace vexa::files;

// The fixture shares its name with the view, so the tests have to write
// views::GatekeeperCheckToggle for the widget.
class GatekeeperCheckToggle : public ui::testing::WindowTest {};

TEST_F(GatekeeperCheckToggle, ShowsAndWritesTheDeviceSetting) {
    const Uuid id = Uuid::random();
    const std::string key = "gatekeeper." + id.string();
    struct Case {
        std::optional<wire::Json> stored;
        bool shown;
    };
    // Only a real false turns the switch off: an absent value, the string "no" and the number 1
    // all show as on.
    const Case cases[] = {
        {std::nullopt, true}, {wire::Json(false), false}, {wire::Json("no"), true}, {wire::Json(1), true}};
    for (bool compact : {false, true}) {
        for (const auto& c : cases) {
            auto defaults = UserDefaults::inMemory();
            if (c.stored) defaults->set(key, *c.stored);
            views::GatekeeperCheckToggle toggle(defaults, id, compact);
            EXPECT_EQ(toggle.toggle().get_active(), c.shown);
            EXPECT_EQ(defaults->object(key), c.stored) << "showing writes nothing";
            // Moves the switch away from what is shown, so the change signal is sure to fire and
            // write.
            toggle.toggle().set_active(!c.shown);
            EXPECT_EQ(defaults->boolean(key), !c.shown);
            defaults->set(key, c.shown);
            EXPECT_EQ(toggle.toggle().get_active(), c.shown) << "follows the store";
        }
    }
}

TEST_F(GatekeeperCheckToggle, TheDestinationsHintIsACallout) {
    ui::installStyles();  // as the application does at its start
    auto& shown = show(std::make_unique<views::GatekeeperCheckToggle>(UserDefaults::inMemory(), Uuid::random(), false));
    EXPECT_TRUE(
        ui::testing::showsInTextStyle(&shown, localized("files.gatekeeper.check.hint.destination"), "vexa-callout"));
}
