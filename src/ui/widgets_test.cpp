#include "ui/widgets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "ui/first_that_fits.h"
#include "ui/form_layout.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/testing/accessible_names.h"
#include "ui/testing/window_fixture.h"

namespace vexa::ui {
namespace {

using namespace std::chrono_literals;
using testing::WindowTest;

std::string rgbOf(Gtk::Widget& widget) {
    const auto c = widget.get_style_context()->get_color();
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", int(std::lround(c.get_red() * 255)),
                  int(std::lround(c.get_green() * 255)), int(std::lround(c.get_blue() * 255)));
    return text;
}

std::string label(Gtk::Button& button) {
    std::string text;
    for (auto* child = button.get_child(); child; child = nullptr)
        if (auto* box = dynamic_cast<Gtk::Box*>(child))
            for (auto* item = box->get_first_child(); item; item = item->get_next_sibling())
                if (auto* l = dynamic_cast<Gtk::Label*>(item)) text = l->get_text();
    return text;
}

TEST_F(WindowTest, CopyButtonSaysCopiedUntilASecondAndAHalfAfterTheLastPress) {
    auto& button = show(std::make_unique<CopyButton>("Copy Code", "VEXAC1.abc", nullptr, clock));
    std::vector<std::string> written;
    bool accept = true;
    int copies = 0;
    button.write = [&](const std::string& text) {
        written.push_back(text);
        return accept;
    };
    auto counted = std::make_unique<CopyButton>(
        "Copy", "x", [&] { ++copies; }, clock);
    counted->write = [&](const std::string&) { return accept; };

    EXPECT_EQ(label(button), "Copy Code");
    press(button);
    EXPECT_TRUE(button.copied());
    EXPECT_EQ(label(button), localized("clipboard.copied"));
    EXPECT_TRUE(snapshot("pairing-copy-button-copied.png"));
    clock->advance(1s);
    press(button);
    clock->advance(1s);  // 2 s after the first press, 1 s after the second
    EXPECT_TRUE(button.copied());
    clock->advance(500ms);
    EXPECT_FALSE(button.copied());
    EXPECT_EQ(label(button), "Copy Code");
    EXPECT_EQ(written, (std::vector<std::string>{"VEXAC1.abc", "VEXAC1.abc"}));

    // A refused write hides the confirmation at once and runs no copy action.
    g_signal_emit_by_name(counted->gobj(), "clicked");
    EXPECT_EQ(copies, 1);
    accept = false;
    g_signal_emit_by_name(counted->gobj(), "clicked");
    EXPECT_FALSE(counted->copied());
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(counted->copyCount(), 2);

    button.setValue("");
    EXPECT_FALSE(button.get_sensitive());
}

// One arrangement is on show at a time: from the moment the window maps, before the first allocation
// has chosen, and after it.
TEST_F(WindowTest, FirstThatFitsMapsOneArrangementAtATime) {
    struct Case {
        const char* name;
        int width;
        int chosen;
    };
    const Case cases[] = {{"wide", 900, 0}, {"narrow", 120, 1}};
    for (const auto& c : cases) {
        Gtk::Window window;
        window.set_default_size(c.width, -1);
        auto* fits = Gtk::make_managed<FirstThatFits>();
        Gtk::Label wide("one two three four five six seven eight nine ten eleven twelve");
        Gtk::Label narrow("one");
        fits->add(wide);
        fits->add(narrow);
        window.set_child(*fits);
        window.present();
        auto mapped = [&] { return int(wide.get_mapped()) + int(narrow.get_mapped()); };
        EXPECT_LE(mapped(), 1) << c.name << ": before the first allocation";
        settle();
        EXPECT_EQ(fits->shown(), c.chosen) << c.name;
        EXPECT_EQ(mapped(), 1) << c.name;
        EXPECT_TRUE((c.chosen == 0 ? wide : narrow).get_mapped()) << c.name;
        window.unset_child();
    }
}

TEST_F(WindowTest, DiagramStates) {
    struct Case {
        DeviceConnectionDiagram::State state;
        const char* name;
        std::optional<std::string> badge;
    };
    const Case cases[] = {
        {DeviceConnectionDiagram::State::waiting, "waiting", "ellipsis"},
        {DeviceConnectionDiagram::State::unconfirmed, "unconfirmed", std::nullopt},
        {DeviceConnectionDiagram::State::connected, "connected", "lock"},
        {DeviceConnectionDiagram::State::failed, "failed", "xmark"},
    };
    auto& diagram = show(std::make_unique<DeviceConnectionDiagram>(
        thisMacName(), "Studio", "rectangle.connected.to.line.below", DeviceConnectionDiagram::State::waiting));
    for (const auto& c : cases) {
        diagram.update("Studio", "rectangle.connected.to.line.below", c.state);
        EXPECT_EQ(diagram.badgeSymbol(), c.badge) << c.name;
        EXPECT_TRUE(snapshot(std::string("pairing-diagram-") + c.name + ".png"));
    }
}

// A glyph is its own size: in a column with its label it must not take the column's spare height, or the
// label stands far below it.
TEST_F(WindowTest, AGlyphDoesNotExpand) {
    auto& column = show(std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 6));
    auto* glyph = Gtk::make_managed<ConnectionGlyph>("laptopcomputer", 44);
    auto* name = Gtk::make_managed<Gtk::Label>("Studio");
    column.append(*glyph);
    column.append(*name);
    settle();
    EXPECT_FALSE(glyph->compute_expand(Gtk::Orientation::VERTICAL));
    EXPECT_FALSE(glyph->compute_expand(Gtk::Orientation::HORIZONTAL));
}

// The opacities of a rendered picture, row by row; empty when there is none.
std::vector<std::vector<int>> alphasOf(GdkTexture* texture) {
    std::vector<std::vector<int>> rows;
    if (!texture) return rows;
    const int w = gdk_texture_get_width(texture), h = gdk_texture_get_height(texture);
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
    gdk_texture_download(texture, bgra.data(), gsize(w) * 4);
    g_object_unref(texture);
    for (int y = 0; y < h; ++y) {
        rows.emplace_back();
        for (int x = 0; x < w; ++x) rows.back().push_back(bgra[(std::size_t(y) * w + x) * 4 + 3]);
    }
    return rows;
}

// What `area` draws within its box, its border included, as drawn in `ground` (an ancestor with no fill of
// its own).
std::vector<std::vector<int>> alphasOf(Gtk::Widget& area, Gtk::Widget& ground) {
    graphene_rect_t box;
    const int width = ground.get_width(), height = ground.get_height();
    if (width <= 0 || height <= 0 || !gtk_widget_compute_bounds(area.gobj(), ground.gobj(), &box)) return {};
    GdkPaintable* paintable = gtk_widget_paintable_new(GTK_WIDGET(ground.gobj()));
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    g_object_unref(paintable);
    if (!node) return {};
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(ground.gobj()));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &box);
    gsk_render_node_unref(node);
    return alphasOf(texture);
}

// An opaque square of `side` with corners of `radius`, drawn by the renderer `window` draws with.
std::vector<std::vector<int>> roundedSquare(Gtk::Widget& window, float side, float radius) {
    GtkSnapshot* snapshot = gtk_snapshot_new();
    const graphene_rect_t box = GRAPHENE_RECT_INIT(0, 0, side, side);
    GskRoundedRect shape;
    gsk_rounded_rect_init_from_rect(&shape, &box, radius);
    gtk_snapshot_push_rounded_clip(snapshot, &shape);
    const GdkRGBA black{0, 0, 0, 1};
    gtk_snapshot_append_color(snapshot, &black, &box);
    gtk_snapshot_pop(snapshot);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(gtk_widget_get_native(window.gobj())),
                                                      node, &box);
    gsk_render_node_unref(node);
    return alphasOf(texture);
}

// A glyph's tile is a square whose corners are rounded by 0.3 of its side, at every size: in its top left
// corner it covers what the renderer's such square covers and leaves clear what that leaves clear (a
// circle, or a radius that does not grow with the side, fails one or the other), and the middle of each
// edge is drawn. Its outermost pixels may be its faint outline alone, which renderers smooth apart.
TEST_F(WindowTest, AGlyphsTileIsASquareRoundedByAThirdOfItsSideAtEverySize) {
    auto& row = show(std::make_unique<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12));
    std::vector<std::pair<int, ConnectionGlyph*>> glyphs;
    for (int size : {32, 54, 68}) {
        glyphs.push_back({size, Gtk::make_managed<ConnectionGlyph>("laptopcomputer", size)});
        row.append(*glyphs.back().second);
    }
    // Read once the row, on screen, has laid the glyphs out at their sizes: before that there is nothing to
    // render. Their size is their box's, outline included (their width is what lies inside the outline).
    const bool laidOut = MainLoop::runUntil([&] {
        if (!row.get_mapped() || row.get_width() <= 0) return false;
        for (auto [size, glyph] : glyphs) {
            graphene_rect_t box;
            if (!gtk_widget_compute_bounds(GTK_WIDGET(glyph->gobj()), GTK_WIDGET(row.gobj()), &box)) return false;
            if (box.size.width != float(size) || box.size.height != float(size)) return false;
        }
        return true;
    }, std::chrono::seconds(30));
    ASSERT_TRUE(laidOut) << "the glyphs were never laid out at their sizes";
    for (auto [size, glyph] : glyphs) {
        const auto alpha = alphasOf(*glyph, row);
        const auto square = roundedSquare(row, float(size), 0.3f * float(size));
        ASSERT_EQ(int(alpha.size()), size) << size;
        ASSERT_EQ(int(alpha[0].size()), size) << size;
        ASSERT_EQ(square.size(), alpha.size()) << size;
        EXPECT_GT(alpha[1][size / 2], 200) << size << ": the edges are drawn";
        EXPECT_GT(alpha[size - 2][size / 2], 200) << size;
        EXPECT_GT(alpha[size / 2][1], 200) << size;
        EXPECT_GT(alpha[size / 2][size - 2], 200) << size;
        std::string off;
        for (int y = 0; y < size / 3; ++y)
            for (int x = 0; x < size / 3; ++x) {
                const bool inside = square[y][x] >= 192, outside = square[y][x] <= 16;
                if ((inside && alpha[y][x] < 10) || (outside && alpha[y][x] > 12))
                    off += " (" + std::to_string(x) + "," + std::to_string(y) + "): " + std::to_string(alpha[y][x]) +
                           (inside ? " where covered" : " where clear");
            }
        EXPECT_EQ(off, "") << size;
    }
}

// A page with a title and a button that closes it, as a details page gives the button.
std::unique_ptr<Gtk::Widget> closablePage(const std::string& title, std::function<void()> dismiss) {
    auto page = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    page->set_margin(24);
    auto* heading = Gtk::make_managed<Gtk::Label>(title);
    heading->add_css_class("title-2");
    heading->set_xalign(0);
    page->append(*heading);
    auto* done = Gtk::make_managed<Gtk::Button>(localized("action.done"));
    done->set_halign(Gtk::Align::END);
    done->set_vexpand(true);
    done->set_valign(Gtk::Align::END);
    stylePrimary(*done);
    identify(*done, "connection.details.done", localized("action.done"));
    done->signal_clicked().connect([dismiss = std::move(dismiss)] { dismiss(); });
    page->append(*done);
    return page;
}

// What a screen reader is told, as GTK 4.8's bridge tells it: a control is named by its label or by the
// labels it is labelled by, never by a box or a label set as its child; the button inside a menu button
// speaks with the menu button's name.
TEST_F(WindowTest, AControlIsNamedByItsLabelNotByWhatItHolds) {
    ASSERT_TRUE(testing::accessibleNamesReadable()) << "run with GTK_A11Y=test";
    checksNames_ = false;  // unnamed on purpose
    const auto face = [](const char* text) {
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
        box->append(*Gtk::make_managed<Gtk::Label>(text));
        return box;
    };
    auto column = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    const struct {
        const char* name;
        std::function<Gtk::Widget*()> make;
        bool named;
    } cases[] = {
        {"button.label", [] { return Gtk::make_managed<Gtk::Button>("Plain"); }, true},
        {"button.box",
         [&] {
             auto* b = Gtk::make_managed<Gtk::Button>();
             b->set_child(*face("In a box"));
             return b;
         },
         false},
        {"button.childLabel",
         [] {
             auto* b = Gtk::make_managed<Gtk::Button>();
             b->set_child(*Gtk::make_managed<Gtk::Label>("A label as the child"));
             return b;
         },
         false},
        {"button.identified",
         [&] {
             auto* b = Gtk::make_managed<Gtk::Button>();
             b->set_child(*face("In a box"));
             identify(*b, "button.identified", "In a box");
             return b;
         },
         true},
        {"menu.box",
         [&] {
             auto* m = Gtk::make_managed<Gtk::MenuButton>();
             m->set_child(*face("Menu"));
             return m;
         },
         false},
        {"menu.labelled",
         [&] {
             auto* m = Gtk::make_managed<Gtk::MenuButton>();
             m->set_child(*face("Menu"));
             accessibleLabel(*m, "Devices");
             return m;
         },
         true},
        {"expander", [] { return Gtk::make_managed<Gtk::Expander>("More"); }, false},
        {"switch.byTitle",
         [] {
             auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
             auto* title = Gtk::make_managed<Gtk::Label>("Keep awake");
             auto* toggle = Gtk::make_managed<Gtk::Switch>();
             toggle->set_name("switch.byTitle");
             labelledBy(*toggle, *title);
             row->append(*title);
             row->append(*toggle);
             return row;
         },
         true},
        {"switch.hidden",
         [] {
             auto* toggle = Gtk::make_managed<Gtk::Switch>();
             hideFromAccessibility(*toggle);
             return toggle;
         },
         true},
        {"entry", [] { return Gtk::make_managed<Gtk::Entry>(); }, false},
    };
    for (const auto& c : cases) {
        auto* widget = c.make();
        if (widget->get_name().empty() || widget->get_name().raw().starts_with("gtkmm")) widget->set_name(c.name);
        column->append(*widget);
    }
    auto& shown = show(std::move(column));
    const auto unnamed = testing::unnamedControls(GTK_WIDGET(shown.gobj()));
    for (const auto& c : cases) {
        const bool reported = std::any_of(unnamed.begin(), unnamed.end(), [&](const std::string& fault) {
            return fault.find('"' + std::string(c.name) + '"') != std::string::npos;
        });
        EXPECT_EQ(reported, !c.named) << c.name;
    }

    // The watch tells the same of what a test shows, without being pointed at it.
    testing::NamesWatch watch;
    auto* later = Gtk::make_managed<Gtk::Button>();
    later->set_child(*face("Shown later"));
    later->set_name("button.later");
    shown.append(*later);
    settle();
    const auto seen = watch.unnamed();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](const std::string& f) { return f.find("\"button.later\"") != std::string::npos; }));
}

// Each opening builds the page anew in a modal sheet over the window; the page's own button, the
// window's close and the button's end all close it.
TEST_F(WindowTest, DetailsButtonPresentsAFreshPageInASheetUntilItIsDismissed) {
    int built = 0;
    auto& button =
        show(std::make_unique<ConnectionDetailsButton>("Connection details", [&](std::function<void()> dismiss) {
            ++built;
            return closablePage("Connection details " + std::to_string(built), std::move(dismiss));
        }));
    EXPECT_EQ(button.get_name(), "peer.connection.details");
    EXPECT_EQ(label(button), "Connection details");
    EXPECT_FALSE(button.showing());

    press(button);
    ASSERT_TRUE(button.showing());
    EXPECT_EQ(built, 1);
    auto* sheet = button.sheet();
    EXPECT_TRUE(sheet->get_modal());
    EXPECT_EQ(sheet->get_transient_for(), window_.get());
    settle();
    EXPECT_TRUE(testing::saveWindowPng(*sheet, testing::artifacts() / "pairing-details-placeholder.png"));
    // Pressing again while it shows opens nothing more.
    button.activate();
    settle();
    EXPECT_EQ(built, 1);

    // The page's own button closes the sheet.
    Gtk::Button* done = nullptr;
    for (auto* w = sheet->get_child()->get_first_child(); w; w = w->get_next_sibling())
        if (w->get_name() == "connection.details.done") done = dynamic_cast<Gtk::Button*>(w);
    ASSERT_TRUE(done);
    done->activate();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !button.showing(); }, 2s));

    // Closing the window closes it too, and the next opening builds a new page.
    press(button);
    ASSERT_TRUE(button.showing());
    EXPECT_EQ(built, 2);
    button.sheet()->close();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !button.showing(); }, 2s));

    press(button);
    EXPECT_EQ(built, 3);
    window_.reset();  // the button goes with its sheet open
    settle();
}

// The views' colours are the application's palette names: a look that defines them (the dark one here)
// repaints the views, and without one the light values stand in.
TEST_F(WindowTest, ThePaletteOfTheCurrentLookColoursTheViews) {
    auto& steps = show(std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 8));
    auto* muted = Gtk::make_managed<Gtk::Label>("pending");
    muted->add_css_class("pairing-step-title");
    muted->add_css_class("pending");
    auto* glyph = Gtk::make_managed<ConnectionGlyph>("laptopcomputer", 40, ConnectionGlyph::Tone::success);
    steps.append(*muted);
    steps.append(*glyph);
    settle();
    EXPECT_EQ(rgbOf(*muted), "#515B56");
    EXPECT_EQ(rgbOf(*glyph), "#0D7137");

    auto dark = Gtk::CssProvider::create();
    dark->load_from_data("@define-color vexa_secondary_text #A2ABA7;\n@define-color vexa_accent_text #72EC7A;\n");
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), dark,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    settle();
    EXPECT_EQ(rgbOf(*muted), "#A2ABA7");
    EXPECT_EQ(rgbOf(*glyph), "#72EC7A");
    Gtk::StyleContext::remove_provider_for_display(Gdk::Display::get_default(), dark);
    settle();
    EXPECT_EQ(rgbOf(*muted), "#515B56");
}

// A view's own rules join the one sheet after the shared ones: they take the palette's names, win over a
// shared rule of equal specificity, and a second view of the same kind adds them no second time.
TEST_F(WindowTest, AViewsOwnRulesJoinTheOneSheetOnce) {
    constexpr const char* rules = ".ui-test-own-rule { color: @vexa_accent_text; }";
    installStyles();
    auto& own = show(std::make_unique<Gtk::Label>("own"));
    own.add_css_class("vexa-secondary-text");
    own.add_css_class("ui-test-own-rule");
    settle();
    EXPECT_EQ(rgbOf(own), "#515B56");
    addStyles(rules);
    addStyles(rules);
    const auto text = styleSheet();
    const auto first = text.find(rules);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.rfind(rules), first);
    settle();
    EXPECT_EQ(rgbOf(own), "#0D7137");
}

// Every view's rules are in the one sheet, which parses; each button style is one rule set, so a primary
// button has the same colours and a destructive one the danger colour on every screen, and the workspace
// bar's rules keep their dark palette.
TEST_F(WindowTest, TheOneStyleSheetParsesAndStylesEveryScreenAlike) {
    auto provider = Gtk::CssProvider::create();
    std::vector<std::string> errors;
    provider->signal_parsing_error().connect(
        [&](const Glib::RefPtr<const Gtk::CssSection>& section, const Glib::Error& error) {
            errors.push_back(section->to_string().raw() + ": " + error.what());
        });
    provider->load_from_data(styleSheet());
    EXPECT_EQ(errors, std::vector<std::string>{});

    struct Case {
        const char* name;
        std::function<void(Gtk::Button&)> style;
        const char* colour;  // of the light look, which stands in without the application's palette
        int height;          // the whole button, border included; 0: the theme's
    };
    const Case cases[] = {
        {"primary", [](Gtk::Button& b) { stylePrimary(b); }, "#FFFFFF", 28},
        {"primary in a toolbar", [](Gtk::Button& b) { stylePrimary(b, true); }, "#FFFFFF", 28},
        {"secondary", [](Gtk::Button& b) { styleSecondary(b); }, "#0E1411", 28},
        {"destructive", [](Gtk::Button& b) { styleSecondary(b, true); }, "#C4301F", 28},
        {"workspace bar", [](Gtk::Button& b) { b.add_css_class("workspace-secondary"); }, "#A2ABA7", 0},
        {"status caption", [](Gtk::Button& b) { b.add_css_class("status-tertiary"); }, "#667069", 0},
    };
    auto& column = show(std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 8));
    std::vector<Gtk::Button*> buttons;
    for (const auto& c : cases) {
        auto* button = Gtk::make_managed<Gtk::Button>(c.name);
        c.style(*button);
        column.append(*button);
        buttons.push_back(button);
    }
    settle();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(rgbOf(*buttons[i]), cases[i].colour) << cases[i].name;
        // The column gives each button its natural height: padding and border are in it (the allocated
        // height is the content's alone).
        int minimum = 0, natural = 0, baseline = 0;
        buttons[i]->measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, baseline, baseline);
        if (cases[i].height) {
            EXPECT_EQ(natural, cases[i].height) << cases[i].name;
        }
    }
    EXPECT_TRUE(snapshot("ui-buttons-light.png"));
}

// The symbols drawn by the application itself, because the desktop's theme has none for them, are found on
// the display's icon theme once the views' styles are installed, as symbolic icons a style can colour.
TEST_F(WindowTest, TheApplicationsOwnSymbolsAreOnTheIconTheme) {
    installStyles();
    auto theme = Gtk::IconTheme::get_for_display(Gdk::Display::get_default());
    for (const char* symbol : {"bell", "bell.fill", "pin", "pin.fill"}) {
        const auto icon = iconForSymbol(symbol);
        EXPECT_TRUE(theme->has_icon(icon)) << symbol << ": " << icon;
        auto paintable = theme->lookup_icon(icon, 16);
        ASSERT_TRUE(paintable) << symbol;
        EXPECT_TRUE(paintable->is_symbolic()) << symbol;
    }
}

}  // namespace
}  // namespace vexa::ui
