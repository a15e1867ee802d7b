// The terminal's find bar with a scripted page on the test clock: when it opens, what reaches the page
// and when, and which answers it keeps.
#include "workspace/views/find_bar.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include "base/notification_center.h"
#include "base/strings.h"
#include "terminal/terminal_display.h"
#include "ui/appearance.h"
#include "ui/style_sheet.h"
#include "ui/testing/settle.h"
#include "ui/testing/text_styles.h"
#include "workspace/testing/workspace_fixture.h"

namespace vexa::workspace::views {
namespace {

using namespace std::chrono_literals;

struct Search {
    std::string query;
    bool previous;
    bool incremental;
    bool operator==(const Search&) const = default;
};

class FindBar : public testing::WorkspaceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        WorkspaceFixture::SetUp();
        w = window();
        addIdleShells(*w, 2);
        w->selectedTabID.set(w->tabs.get()[0].id());
        MacTerminalFindBar::Page page;
        page.clock = clock;
        // The page answers after `answerDelay` with whether `matching` is in the query.
        page.find = [this](std::weak_ptr<terminal::TerminalDisplay>, std::string query, bool previous,
                           bool incremental) -> Task<bool> {
            searches.push_back({query, previous, incremental});
            const auto delay = answerDelay;
            const auto c = clock;
            if (delay > Duration::zero()) co_await sleepFor(*c, delay);
            co_return query.find("match") != std::string::npos;
        };
        page.clearFind = [this](terminal::TerminalDisplay&) { ++clears; };
        bar = MacTerminalFindBar::make(w, commands, page);
    }
    void TearDown() override {
        bar.reset();
        WorkspaceFixture::TearDown();
    }
    void post(const void* object, std::any info) {
        commands.post(kTerminalSearchNotification, object, std::move(info));
    }
    // Keys typed at the end of the field add to its text; any other text replaces it.
    void type(const std::string& text) {
        const std::string current = bar->query();
        if (text.size() > current.size() && text.compare(0, current.size(), current) == 0) {
            int at = static_cast<int>(current.size());
            gtk_editable_insert_text(GTK_EDITABLE(bar->field()), text.c_str() + current.size(), -1, &at);
        } else {
            gtk_editable_set_text(GTK_EDITABLE(bar->field()), text.c_str());
        }
    }
    bool shown(GtkWidget* widget) const { return gtk_widget_get_visible(widget); }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<TerminalWorkspace> w;
    NotificationCenter commands;  // the application's
    std::shared_ptr<MacTerminalFindBar> bar;
    std::vector<Search> searches;
    Duration answerDelay = Duration::zero();
    int clears = 0;
};

TEST_F(FindBar, OnlyAFindCommandForItsOwnWorkspaceWithAnActionOpensIt) {
    auto other = window();
    addIdleShells(*other, 1);
    struct Case {
        std::string name;
        const void* object;
        std::any info;
    };
    const Case ignored[] = {
        {"another window's workspace", other.get(), TerminalSearchInfo{{"action", "show"}}},
        {"no object", nullptr, TerminalSearchInfo{{"action", "show"}}},
        {"no action", w.get(), TerminalSearchInfo{{"word", "next"}}},
        {"not a search info", w.get(), std::string("next")},
        {"no user information", w.get(), std::any{}},
    };
    for (const auto& c : ignored) {
        post(c.object, c.info);
        EXPECT_FALSE(bar->isPresented()) << c.name;
        EXPECT_FALSE(shown(bar->widget())) << c.name;
    }
    // Without a selected terminal nothing opens either.
    w->selectedTabID.set(std::nullopt);
    post(w.get(), TerminalSearchInfo{{"action", "show"}});
    EXPECT_FALSE(bar->isPresented());
    w->selectedTabID.set(w->tabs.get()[0].id());

    // "show" opens without searching; "next" and "previous" search at once, not as typing.
    post(w.get(), TerminalSearchInfo{{"action", "show"}});
    EXPECT_TRUE(bar->isPresented());
    EXPECT_TRUE(shown(bar->widget()));
    EXPECT_TRUE(searches.empty());
    type("word");
    clock->advance(kFindTypingPause);
    searches.clear();
    post(w.get(), TerminalSearchInfo{{"action", "next"}});
    post(w.get(), TerminalSearchInfo{{"action", "previous"}});
    EXPECT_EQ(searches, (std::vector<Search>{{"word", false, false}, {"word", true, false}}));
}

TEST_F(FindBar, TypingSearchesOnceAfterAPauseAndAnEmptyQuerySearchesAtOnce) {
    post(w.get(), TerminalSearchInfo{{"action", "show"}});
    EXPECT_FALSE(gtk_widget_get_sensitive(bar->previousButton()));
    EXPECT_FALSE(gtk_widget_get_sensitive(bar->nextButton()));
    for (const std::string text : {"m", "ma", "mat", "matc", "match"}) {
        type(text);
        clock->advance(kFindTypingPause - 20ms);
    }
    EXPECT_TRUE(searches.empty()) << "a search went out while typing";
    clock->advance(20ms);
    EXPECT_EQ(searches, (std::vector<Search>{{"match", false, true}}));
    EXPECT_TRUE(gtk_widget_get_sensitive(bar->nextButton()));
    EXPECT_FALSE(bar->noMatch());

    // Return and the buttons search without waiting.
    searches.clear();
    g_signal_emit_by_name(bar->field(), "activate");
    g_signal_emit_by_name(bar->previousButton(), "clicked");
    g_signal_emit_by_name(bar->nextButton(), "clicked");
    EXPECT_EQ(searches,
              (std::vector<Search>{{"match", false, false}, {"match", true, false}, {"match", false, false}}));

    // A query that finds nothing shows it; clearing the field searches at once and shows nothing.
    type("absent");
    clock->advance(kFindTypingPause);
    EXPECT_TRUE(bar->noMatch());
    EXPECT_TRUE(shown(bar->noMatchLabel()));
    searches.clear();
    type("");
    EXPECT_EQ(searches, (std::vector<Search>{{"", false, true}}));
    EXPECT_FALSE(bar->noMatch());
    EXPECT_FALSE(shown(bar->noMatchLabel()));
    EXPECT_FALSE(gtk_widget_get_sensitive(bar->nextButton()));
}

TEST_F(FindBar, AnAnswerForATabNoLongerSelectedIsDroppedAndTabChangesFollowTheBar) {
    // Hidden, the bar ignores tab changes.
    w->selectedTabID.set(w->tabs.get()[1].id());
    EXPECT_TRUE(searches.empty());
    post(w.get(), TerminalSearchInfo{{"action", "show"}});
    type("absent");
    clock->advance(kFindTypingPause);
    ASSERT_TRUE(bar->noMatch());

    // The answer arrives after another terminal tab was selected: it is not this tab's.
    answerDelay = 1s;
    searches.clear();
    g_signal_emit_by_name(bar->field(), "activate");
    w->selectedTabID.set(w->tabs.get()[0].id());
    clock->advance(2s);
    // The tab change repeated the search in the new tab, as typing does.
    EXPECT_EQ(searches, (std::vector<Search>{{"absent", false, false}, {"absent", false, true}}));
    EXPECT_TRUE(bar->noMatch()) << "only the search in the selected tab sets the state";
    type("match");
    w->selectedTabID.set(w->tabs.get()[1].id());
    clock->advance(3s);
    EXPECT_FALSE(bar->noMatch());

    // A change that leaves no terminal closes the bar; closing clears the page and keeps the query.
    type("absent");
    clock->advance(3s);
    ASSERT_TRUE(bar->noMatch());
    w->selectedTabID.set(std::nullopt);
    EXPECT_FALSE(bar->isPresented());
    EXPECT_FALSE(shown(bar->widget()));
    EXPECT_FALSE(bar->noMatch());
    EXPECT_EQ(bar->query(), "absent");
}

TEST_F(FindBar, TheCloseButtonAndEscapeCloseItAndClearTheHighlight) {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), bar->widget());
    gtk_window_present(GTK_WINDOW(window));
    for (const std::string how : {"button", "escape"}) {
        post(w.get(), TerminalSearchInfo{{"action", "show"}});
        ASSERT_TRUE(bar->isPresented());
        const int before = clears;
        if (how == "button") {
            g_signal_emit_by_name(bar->closeButton(), "clicked");
        } else {
            // Escape as the bar's key handler receives it.
            GListModel* controllers = gtk_widget_observe_controllers(bar->widget());
            for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
                auto* controller = G_OBJECT(g_list_model_get_item(controllers, i));
                gboolean handled = FALSE;
                if (GTK_IS_EVENT_CONTROLLER_KEY(controller))
                    g_signal_emit_by_name(controller, "key-pressed", GDK_KEY_Escape, 9u, GdkModifierType(0), &handled);
                g_object_unref(controller);
            }
            g_object_unref(controllers);
        }
        EXPECT_FALSE(bar->isPresented()) << how;
        EXPECT_EQ(clears, before + 1) << how;
    }
    gtk_window_set_child(GTK_WINDOW(window), nullptr);
    gtk_window_destroy(GTK_WINDOW(window));
}

// In a window, the bar opens with the keyboard in its field.
// The bar is a card in the window's own look: with no appearance chosen, the light one.
TEST_F(FindBar, ItIsDrawnAsACardOfTheWindowsLook) {
    Gtk::init_gtkmm_internals();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), bar->widget());
    gtk_window_present(GTK_WINDOW(window));
    post(w.get(), TerminalSearchInfo{{"action", "show"}});
    MainLoop::runUntil([&] { return gtk_widget_get_mapped(bar->widget()) && gtk_widget_get_width(window) > 0; }, 2s);
    GtkWidget* card = bar->widget();
    const int width = gtk_widget_get_width(card), height = gtk_widget_get_height(card);
    ASSERT_GT(width, 40);
    GdkPaintable* paintable = gtk_widget_paintable_new(card);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    ASSERT_TRUE(node);
    GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(window)), node, nullptr);
    std::vector<guchar> pixels(static_cast<std::size_t>(width) * height * 4);
    gdk_texture_download(texture, pixels.data(), static_cast<gsize>(width) * 4);
    // In the padding: the 1-point edge, then 10 points before the magnifier.
    const std::size_t at = (static_cast<std::size_t>(height / 2) * width + 5) * 4;
    const auto surface = ui::paletteColor("surface")->light;
    // The download is B, G, R, A in memory.
    EXPECT_EQ(int(pixels[at + 2]), int(surface.red));
    EXPECT_EQ(int(pixels[at + 1]), int(surface.green));
    EXPECT_EQ(int(pixels[at]), int(surface.blue));
    g_object_unref(texture);
    gsk_render_node_unref(node);
    g_object_unref(paintable);
    gtk_window_set_child(GTK_WINDOW(window), nullptr);
    gtk_window_destroy(GTK_WINDOW(window));
    MainLoop::drain();
}

TEST_F(FindBar, ItsNoMatchTextIsACaption) {
    Gtk::init_gtkmm_internals();
    ui::installStyles();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), bar->widget());
    gtk_window_present(GTK_WINDOW(window));
    post(w.get(), TerminalSearchInfo{{"action", "show"}});
    ui::testing::settleWindow(window);
    EXPECT_TRUE(ui::testing::showsInTextStyle(Glib::wrap(bar->widget()), localized("search.no.matches"), "vexa-caption"));
    gtk_window_set_child(GTK_WINDOW(window), nullptr);
    gtk_window_destroy(GTK_WINDOW(window));
    MainLoop::drain();
}

TEST_F(FindBar, ItOpensWithTheFieldFocused) {
    Gtk::init_gtkmm_internals();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), bar->widget());
    gtk_window_present(GTK_WINDOW(window));
    MainLoop::runUntil([&] { return gtk_widget_get_mapped(window); }, 2s);
    // The focus is the field's own or that of the text inside it.
    auto inField = [&] {
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
        return focus && (focus == bar->field() || gtk_widget_is_ancestor(focus, bar->field()));
    };
    EXPECT_FALSE(inField());
    post(w.get(), TerminalSearchInfo{{"action", "show"}});
    MainLoop::runUntil(inField, 2s);
    EXPECT_TRUE(inField());
    gtk_window_set_child(GTK_WINDOW(window), nullptr);
    gtk_window_destroy(GTK_WINDOW(window));
    MainLoop::drain();
}

}  // namespace
}  // namespace vexa::workspace::views
