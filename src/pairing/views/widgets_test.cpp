/*
 * Shows the pairing widgets in the fixture's window and checks them in three ways: through their
 * accessors, through the fonts, text styles and pixels they end up with, and through named
 * pictures taken with `snapshot`. A test hands its widget to `show`, which returns a reference to
 * work with, so ownership leaves the test at that call. Countdowns get the fixture's `clock`, so
 * time moves when a test advances it and no test has to wait for real seconds.
 */
#include "pairing/views/widgets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "pairing/views/testing/views_fixture.h"
#include "ui/testing/text_styles.h"
#include "ui/widgets.h"

namespace vexa::pairing::views {
namespace {

using namespace std::chrono_literals;
using testing::ViewsTest;

// Probes the tile block for the widths at which it changes arrangement, then shows new panels
// around those widths and checks which one is picked. Index 0 is the widest arrangement and index
// 2 the narrowest.
TEST_F(ViewsTest, CodeTilesTakeTheFirstArrangementThatFits) {
    // Groups wide enough that even one per row is wider than the diagram above the tiles.
    const std::string code =
        "AAAAAAAAAAAA-BBBBBBBBBBBB-CCCCCCCCCCCC-DDDDDDDDDDDD-EEEEEEEEEEEE-FFFFFFFFFFFF-GGGGGGGGGGGG";
    // Each `show` takes ownership of its panel, so this builds a new one with the same arguments
    // every time. The trailing flags mean registers, not confirmed, and mismatch hint wanted.
    auto panel = [&] {
        return std::make_unique<PairingCodePanel>(code, "Studio", "desktopcomputer",
                                                  "registration.fingerprint.comparison", true, false, true);
    };
    // The natural widths of the three arrangements, from a panel of their own.
    int natural[3] = {0, 0, 0};
    {
        auto& measured = show(panel(), 1200);
        // Stores the smallest width that picks each arrangement; the zero entry doubles as "not
        // found yet" and ends the inner loop once filled. Because the last arrangement is also the
        // answer when none fits, `choose(1)` is already 2 and `natural[2]` becomes 1.
        for (int i = 0; i < 3; ++i)
            for (int w = 1; w < 2000 && !natural[i]; ++w)
                if (measured.tiles().choose(w) == i) natural[i] = w;
        // Six dashes in the code separate seven groups.
        EXPECT_EQ(measured.groups().size(), 7u);
        EXPECT_EQ(measured.tiles().get_name(), "registration.fingerprint.comparison");
        EXPECT_EQ(measured.mismatchHint().get_name(), "registration.fingerprint.comparison.mismatchHint");
        EXPECT_TRUE(measured.mismatchHint().get_visible());
        EXPECT_EQ(measured.diagram().state(), ui::DeviceConnectionDiagram::State::unconfirmed);
        EXPECT_EQ(measured.tiles().choose(1), 2) << "the last when none fits";
    }
    // The thresholds must fall strictly, or the cases below would not tell the arrangements apart.
    // A search that found nothing for index 0 or 1 leaves a 0 there and stops the test here too.
    ASSERT_GT(natural[0], natural[1]);
    ASSERT_GT(natural[1], natural[2]);
    struct Case {
        const char* name;
        int width;
        int arrangement;
    };
    // Ten pixels past a threshold keeps clear of the exact switching point while staying in that
    // arrangement's range.
    const Case cases[] = {{"threes", natural[0] + 10, 0}, {"twos", natural[1] + 10, 1}, {"ones", natural[2] + 10, 2}};
    for (const auto& c : cases) {
        auto& shown = show(panel(), c.width + 40);
        // The message prints the width the tile block was really given, which is not the width
        // asked of the window.
        EXPECT_EQ(shown.tiles().shown(), c.arrangement) << c.name << " at " << shown.tiles().get_width();
        EXPECT_TRUE(snapshot(std::string("pairing-code-panel-") + c.name + ".png"));
    }

    // Starts unconfirmed and is then confirmed through `update`, so this covers the change on a
    // panel already on screen. The hint has to disappear even though the panel was built to show
    // one.
    auto& confirmed = show(panel(), 720);
    confirmed.update("AAAA-BBBB", "Studio", "desktopcomputer", true);
    settle();
    EXPECT_FALSE(confirmed.mismatchHint().get_visible());
    EXPECT_EQ(confirmed.diagram().state(), ui::DeviceConnectionDiagram::State::connected);
    EXPECT_EQ(confirmed.diagram().badgeSymbol(), "lock");
    EXPECT_TRUE(snapshot("pairing-code-panel-confirmed.png"));
}

// A tile's text: 26 px, semibold, monospaced, spaced by 0.04 of its size; its caption spaced by 0.8 px.
TEST_F(ViewsTest, CodeTilesShowTheirGroupsLargeMonospacedAndSpaced) {
    // Two groups are enough here, as the test looks at the style of a single tile.
    auto& panel = show(std::make_unique<PairingCodePanel>("AB12-CD34", "Studio", "desktopcomputer",
                                                          "registration.fingerprint.comparison", true, false, true),
                       720);
    // Depth-first search in child order, returning null when no tile is found. It is a
    // `std::function` rather than `auto` because the lambda has to call itself by name.
    std::function<Gtk::Label*(Gtk::Widget&)> firstTile = [&](Gtk::Widget& w) -> Gtk::Label* {
        if (auto* label = dynamic_cast<Gtk::Label*>(&w); label && label->has_css_class("pairing-tile")) return label;
        for (auto* child = w.get_first_child(); child; child = child->get_next_sibling())
            if (auto* found = firstTile(*child)) return found;
        return nullptr;
    };
    auto* tile = firstTile(panel.tiles());
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->get_text().raw(), "AB12");
    // Read from the label's Pango context, so it is the font the style sheet resolved to and not
    // just the presence of a class.
    const auto font = tile->get_pango_context()->get_font_description();
    // Pango counts in 1/1024 units, so 26 px is 26624. The absolute flag matters: without it the
    // same number would mean points, which scale with the display's resolution.
    EXPECT_EQ(font.get_size(), 26 * PANGO_SCALE);
    EXPECT_TRUE(font.get_size_is_absolute());
    EXPECT_EQ(font.get_weight(), Pango::Weight::SEMIBOLD);
    EXPECT_EQ(font.get_family().raw(), "monospace");
    // Reads the spacing from the attributes of the finished layout, in Pango units; a label
    // without such an attribute gives 0 and fails the checks below.
    auto letterSpacing = [](Gtk::Label& label) {
        int spacing = 0;
        for (const auto& attribute : label.get_layout()->get_attributes().get_attributes())
            if (attribute.get_type() == Pango::AttrType::LETTER_SPACING)
                spacing = reinterpret_cast<const PangoAttrInt*>(attribute.gobj())->value;
        return spacing;
    };
    // 0.04 × 26 × 1024 is 1064.96, and the caption's 0.8 × 1024 is 819.2. Attributes hold whole
    // numbers, so a tolerance of 2 absorbs the rounding.
    EXPECT_NEAR(letterSpacing(*tile), 0.04 * 26 * PANGO_SCALE, 2);
    // The caption above them is spaced too.
    EXPECT_NEAR(letterSpacing(panel.caption()), 0.8 * PANGO_SCALE, 2);
    EXPECT_TRUE(snapshot("pairing-code-tiles.png"));
}

// Starts on the calm side of the warning limit and steps over it: 61 seconds read 1:01, and two
// seconds later 59 read 0:59 in the warning colour. The text is read straight after `advance`, so
// the redraw has to happen within that call.
TEST_F(ViewsTest, CountdownFollowsTheClock) {
    auto& countdown = show(std::make_unique<GuestExchangeCountdown>(clock->now() + 61s, "pairing.time.remaining",
                                                                    "registration.remaining", clock));
    EXPECT_EQ(countdown.get_name(), "registration.remaining");
    EXPECT_EQ(countdown.text(), "1:01");
    EXPECT_FALSE(countdown.warning());
    clock->advance(2s);
    EXPECT_EQ(countdown.text(), "0:59");
    EXPECT_TRUE(countdown.warning());
    EXPECT_TRUE(snapshot("pairing-countdown-warning.png"));
}

TEST_F(ViewsTest, InstructionsNumberEveryStep) {
    // The last two steps have the same text on purpose: repeated instructions must still get their
    // own numbers. The picture is the check of the numbering, as the widget has no accessor for
    // it.
    show(std::make_unique<ExchangeInstructions>(
        std::vector<std::string>{"Open the app.", "Show the code.", "Show the code."}));
    EXPECT_TRUE(snapshot("pairing-instructions.png"));
}

// Checks that the connector depends on the number alone and its colour on the state alone.
TEST_F(ViewsTest, ExchangeStepsDrawConnectorsUnderTheFirstTwo) {
    struct Case {
        int number;
        ExchangeStep::State state;
        bool connector;
        bool success;
        const char* badge;
    };
    // Step 4 is complete and so reports the success colour although it has no connector to paint,
    // and step 0 has one because the rule is "at most 2", not "1 or 2". A complete step shows a
    // checkmark in place of its number.
    const Case cases[] = {
        {1, ExchangeStep::State::complete, true, true, "checkmark"},
        {2, ExchangeStep::State::active, true, false, "2"},
        {3, ExchangeStep::State::pending, false, false, "3"},
        {4, ExchangeStep::State::complete, false, true, "checkmark"},
        {0, ExchangeStep::State::pending, true, false, "0"},
    };
    // Created with plain `new` because the steps are appended before `show` takes it over as a
    // `unique_ptr`. The steps and their contents are managed, so they belong to their parents, and
    // the pointers in `made` merely borrow them.
    auto* steps = new Gtk::Box(Gtk::Orientation::VERTICAL, 12);
    std::vector<ExchangeStep*> made;
    for (const auto& c : cases) {
        auto* content = Gtk::make_managed<Gtk::Label>("Copy the offer and send it to the guest.");
        auto* step = Gtk::make_managed<ExchangeStep>(c.number, "Step " + std::to_string(c.number), c.state, *content);
        steps->append(*step);
        made.push_back(step);
    }
    show(std::unique_ptr<Gtk::Box>(steps));
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i]->hasConnector(), cases[i].connector) << cases[i].number;
        EXPECT_EQ(made[i]->connectorIsSuccess(), cases[i].success) << cases[i].number;
        EXPECT_EQ(made[i]->badgeText(), cases[i].badge) << cases[i].number;
    }
    EXPECT_TRUE(snapshot("pairing-exchange-steps.png"));
}

// The connector under a step is as plain to see on the dark look's page as on the light one's: its bar
// differs clearly from the page beside it, grey under a pending step and green under a complete one.
TEST_F(ViewsTest, TheStepConnectorStandsOutInBothLooks) {
    // Both are numbered 1 and 2 below, so each has a connector to measure.
    const ExchangeStep::State states[] = {ExchangeStep::State::pending, ExchangeStep::State::complete};
    for (bool dark : {false, true}) {
        auto* steps = new Gtk::Box(Gtk::Orientation::VERTICAL, 12);
        std::vector<ExchangeStep*> made;
        for (int i = 0; i < 2; ++i) {
            auto* content = Gtk::make_managed<Gtk::Label>("Copy the offer and send it to the guest.");
            made.push_back(Gtk::make_managed<ExchangeStep>(i + 1, "Step", states[i], *content));
            steps->append(*made.back());
        }
        show(std::unique_ptr<Gtk::Box>(steps));
        // The look is set before the frame is captured, since the pixels are those of the window
        // as drawn at that moment.
        useLook(dark);
        ui::testing::Pixels pixels;
        std::string why;
        ASSERT_TRUE(ui::testing::framePixels(GTK_WIDGET(window_->gobj()), pixels, why)) << why;
        // The pixel at (x, y) of the step, near its bottom.
        auto at = [&](ExchangeStep& step, float x) {
            // Three pixels above the step's bottom edge lies below the badge, where the connector
            // passes. The point is then converted, because the captured pixels are addressed in
            // window coordinates.
            const graphene_point_t inStep = GRAPHENE_POINT_INIT(x, float(step.get_height() - 3));
            graphene_point_t inWindow;
            // An ASSERT cannot be used in a lambda that returns a value, so a failed conversion is
            // recorded and the test carries on.
            EXPECT_TRUE(
                gtk_widget_compute_point(GTK_WIDGET(step.gobj()), GTK_WIDGET(window_->gobj()), &inStep, &inWindow));
            return pixels.at(int(inWindow.x), int(inWindow.y));
        };
        for (std::size_t i = 0; i < made.size(); ++i) {
            // The bar runs 2 wide under the centre of the 26-point badge, down to the step's bottom.
            const auto bar = at(*made[i], 12.5f), beside = at(*made[i], 20.5f);
            // Takes the channel that differs most, so a green bar counts even if its red and blue
            // come close to the page's. A bar of 200, 200, 200 on a page of 225, 225, 225 gives 25
            // and passes.
            const int contrast = std::max(
                {std::abs(bar.red - beside.red), std::abs(bar.green - beside.green), std::abs(bar.blue - beside.blue)});
            EXPECT_GE(contrast, 20) << (dark ? "dark" : "light") << " look, step " << i + 1;
        }
        if (dark) {
            EXPECT_TRUE(snapshot("pairing-exchange-steps-dark.png"));
        }
    }
}

// Puts one of each widget on a single page and looks up every label by its text to compare its
// style class.
TEST_F(ViewsTest, TheWidgetsTextsShowInTheirTextStyles) {
    auto* all = new Gtk::Box(Gtk::Orientation::VERTICAL, 12);
    all->append(*Gtk::make_managed<PairingCodePanel>("AAAA-BBBB", "Studio", "desktopcomputer", "panel", true, false,
                                                     true));
    // The clock is not advanced in this test, so the label stays at 1:01 for the lookup below.
    all->append(*Gtk::make_managed<GuestExchangeCountdown>(clock->now() + 61s, "pairing.time.remaining", "countdown",
                                                           clock));
    all->append(*Gtk::make_managed<ExchangeInstructions>(std::vector<std::string>{"Open the app."}));
    auto* content = Gtk::make_managed<Gtk::Label>("Copy the offer.");
    // The number 7 keeps this badge's text distinct from the "1" of the instructions above, since
    // labels are told apart by text.
    all->append(*Gtk::make_managed<ExchangeStep>(7, "Send the offer.", ExchangeStep::State::active, *content));
    // Nothing is pasted here, so the panel gets an empty function.
    all->append(*Gtk::make_managed<InvitationPastePanel>("Paste the invitation", "Copy it on the other computer.",
                                                         "paste", nullptr));
    all->append(*Gtk::make_managed<ui::BusyRow>("Joining"));
    auto& shown = show(std::unique_ptr<Gtk::Box>(all), 640);
    // Localized texts are fetched by key rather than spelled out, so the lookup matches whichever
    // language the test runs in.
    ui::testing::expectTextStyles(&shown, {{ui::thisMacName(), "vexa-caption"},
                                           {"Studio", "vexa-caption"},
                                           {localized("pairing.unconfirmed"), "vexa-caption"},
                                           {localized("pairing.verification.code"), "vexa-caption"},
                                           {localizedFormat("pairing.compare.device.prompt", {"Studio"}), "vexa-headline"},
                                           {localized("pairing.compare.remotely.hint"), "vexa-footnote"},
                                           {localized("pairing.codes.mismatch.hint"), "vexa-footnote"},
                                           {"1:01", "vexa-footnote"},
                                           {"1", "vexa-caption"},
                                           {"Open the app.", "vexa-subheadline"},
                                           {"7", "vexa-caption"},
                                           {"Send the offer.", "vexa-subheadline"},
                                           {"Paste the invitation", "vexa-headline"},
                                           {"Copy it on the other computer.", "vexa-footnote"},
                                           {"Joining", "vexa-callout"}});
    EXPECT_TRUE(snapshot("pairing-widgets-text-styles.png"));
}

}  // namespace
}  // namespace vexa::pairing::views
