// The terminal area on a real display, with fake terminal pages: which panes exist, which one shows and
// takes input, and the recovery view of a reconnecting peer.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "ui/appearance.h"
#include "ui/style_sheet.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/text_styles.h"
#include "workspace/testing/workspace_fixture.h"
#include "workspace/views/terminal_area.h"

namespace vexa::workspace::views {
namespace {

using testing::FakePeerSession;
using Layer = TerminalWorkspaceView::Layer;

class TerminalArea : public testing::WorkspaceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        WorkspaceFixture::SetUp();
    }
    static bool shows(const Layer& layer) {
        return gtk_widget_get_opacity(layer.widget) == 1.0 && gtk_widget_get_can_target(layer.widget) &&
               gtk_widget_get_can_focus(layer.widget);
    }
    static bool hidden(const Layer& layer) {
        return gtk_widget_get_opacity(layer.widget) == 0.0 && !gtk_widget_get_can_target(layer.widget) &&
               !gtk_widget_get_can_focus(layer.widget);
    }
};

TEST_F(TerminalArea, everyShellKeepsItsPaneAndOnlyTheSelectedOneShowsAndIsOnTop) {
    auto w = window();
    addIdleShells(*w, 2);
    w->selectedTabID.set(w->tabs.get()[1].id());
    TerminalWorkspaceView area(w);
    auto layers = area.layers();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_TRUE(hidden(layers[0]));
    EXPECT_TRUE(shows(layers[1]));
    EXPECT_EQ(gtk_widget_get_last_child(area.widget()), layers[1].widget);

    // Selecting the first brings it on top and keeps the same pane widgets.
    GtkWidget* first = layers[0].widget;
    w->selectedTabID.set(w->tabs.get()[0].id());
    layers = area.layers();
    EXPECT_EQ(layers[0].widget, first);
    EXPECT_TRUE(shows(layers[0]));
    EXPECT_TRUE(hidden(layers[1]));
    EXPECT_EQ(gtk_widget_get_last_child(area.widget()), first);

    // Another page shown: nothing is selected, nothing takes input.
    area.setVisible(false);
    for (const auto& layer : area.layers()) EXPECT_TRUE(hidden(layer)) << layer.key;
    area.setVisible(true);

    // A closed tab's pane goes, the other keeps its widget.
    auto tabs = w->tabs.get();
    tabs.erase(tabs.begin() + 1);
    w->tabs.set(tabs);
    layers = area.layers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].widget, first);
}

TEST_F(TerminalArea, peersAndToolsGetOneLayerEachAndAnUnselectedToolTakesNoInput) {
    auto w = window();
    auto peer = FakePeerSession::connectedViewer();
    RemotePeer remote{peer, "Studio", nullptr};
    auto tool = std::make_shared<MacPeerToolTab>(MacPeerToolTab::Kind::files, remote);
    // Three remote tabs of one peer without a terminal in this window: no layer for the peer.
    addTabs(*w,
            {Tab::remote({Uuid::random(), remote, std::nullopt}), Tab::remote({Uuid::random(), remote, std::nullopt}),
             Tab::remote({Uuid::random(), remote, std::nullopt}), Tab::tool(tool)});
    w->selectedTabID.set(w->tabs.get()[1].id());
    TerminalWorkspaceView area(w);
    auto layers = area.layers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].kind, Layer::Kind::tool);
    EXPECT_TRUE(hidden(layers[0]));
    EXPECT_FALSE(gtk_widget_get_sensitive(layers[0].widget));

    // While reconnecting, one recovery layer stands for the peer, selected whichever of its tabs is.
    ASSERT_TRUE(w->ensureRemoteGroup(remote));
    family->group(peer.get())->reconnect = [](const Uuid&) {};
    std::vector<Uuid> peerTabs;
    for (const auto& tab : w->tabs.get())
        if (tab.isRemoteOf(peer.get())) peerTabs.push_back(tab.id());
    ASSERT_GE(peerTabs.size(), 1u);
    for (const auto& id : peerTabs) {
        w->selectedTabID.set(id);
        layers = area.layers();
        ASSERT_EQ(layers.size(), 2u);
        EXPECT_EQ(layers[0].kind, Layer::Kind::recovery);
        EXPECT_TRUE(shows(layers[0]));
        EXPECT_TRUE(hidden(layers[1]));
        EXPECT_FALSE(gtk_widget_get_sensitive(layers[1].widget));
    }
    w->selectedTabID.set(tool->id);
    layers = area.layers();
    EXPECT_TRUE(hidden(layers[0]));
    EXPECT_TRUE(shows(layers[1]));
    EXPECT_TRUE(gtk_widget_get_sensitive(layers[1].widget));
}

// A tool view that counts what it is told and keeps something of its own, as a web page would.
struct CountingToolView final : ui::ToolView {
    CountingToolView() : box(GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)))) {}
    ~CountingToolView() override {
        if (gtk_widget_get_parent(box)) gtk_widget_unparent(box);
        g_object_unref(box);
    }
    GtkWidget* widget() override { return box; }
    void setSelected(bool selected) override { told.push_back(selected); }
    GtkWidget* box;
    std::vector<bool> told;
};

TEST_F(TerminalArea, aToolsViewIsMadeOnceAndMovesWholeBetweenTheFamilysWindows) {
    int made = 0;
    std::shared_ptr<CountingToolView> view;
    const TerminalWorkspaceView::ToolPaneFactory tools = [&](const std::shared_ptr<MacPeerToolTab>&, const auto&) {
        ++made;
        view = std::make_shared<CountingToolView>();
        return view;
    };
    auto first = window();
    auto second = window();
    addIdleShells(*first, 1);
    auto tool = std::make_shared<MacPeerToolTab>(MacPeerToolTab::Kind::browser,
                                                 RemotePeer{FakePeerSession::connectedViewer(), "Studio", nullptr});
    addTabs(*first, {Tab::tool(tool)});
    first->selectedTabID.set(first->tabs.get()[0].id());
    TerminalWorkspaceView one(first, tools);
    TerminalWorkspaceView two(second, tools);
    ASSERT_EQ(made, 1);
    auto frameOf = [](const TerminalWorkspaceView& area, Layer::Kind kind) -> GtkWidget* {
        for (const auto& layer : area.layers())
            if (layer.kind == kind) return layer.widget;
        return nullptr;
    };
    EXPECT_EQ(gtk_widget_get_parent(view->box), frameOf(one, Layer::Kind::tool));
    EXPECT_EQ(view->told, std::vector<bool>{false});

    // Switching tabs tells the view only when its selection really changes.
    first->selectedTabID.set(tool->id);
    one.refresh();
    first->selectedTabID.set(first->tabs.get()[0].id());
    first->selectedTabID.set(first->tabs.get()[0].id());
    EXPECT_EQ(view->told, (std::vector<bool>{false, true, false}));

    // Moved to the second window: the same view, in the second window's frame, selected there.
    ASSERT_TRUE(first->transferTab(tool->id, second, 0, true));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(gtk_widget_get_parent(view->box), frameOf(two, Layer::Kind::tool));
    EXPECT_EQ(frameOf(one, Layer::Kind::tool), nullptr);
    EXPECT_EQ(view->told.back(), true);

    // Closed, the family lets the view go.
    std::weak_ptr<CountingToolView> gone = view;
    view.reset();
    second->closeTab(tool->id);
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(tool->isClosed());
}

TEST_F(TerminalArea, theRecoveryViewFollowsThePhaseAndRetries) {
    Gtk::init_gtkmm_internals();
    ui::installStyles();
    auto peer = FakePeerSession::connectedViewer();
    int retries = 0;
    MacTerminalRecoveryView view(peer, [&] { ++retries; });
    struct Case {
        session::Phase phase;
        bool progress;
    };
    const Case cases[] = {
        {session::Phase::connecting, true},     {session::Phase::preparingOffer, true},
        {session::Phase::awaitingAnswer, true}, {session::Phase::preparingAnswer, true},
        {session::Phase::resetting, true},      {session::Phase::ended, false},
        {session::Phase::idle, false},          {session::Phase::connected, false},
    };
    for (const auto& c : cases) {
        peer->phase().set(c.phase);
        EXPECT_EQ(view.showsProgress(), c.progress) << session::phaseName(c.phase);
        EXPECT_EQ(view.retryButton() != nullptr, !c.progress) << session::phaseName(c.phase);
    }
    g_signal_emit_by_name(view.retryButton(), "clicked");
    EXPECT_EQ(retries, 1);

    // The connection's error shows, as it is, under the unavailable text; never with the progress.
    EXPECT_FALSE(view.errorLabel());
    peer->errorText().set("The Mac did not answer.");
    ASSERT_TRUE(view.errorLabel());
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(view.errorLabel())), "The Mac did not answer.");
    EXPECT_TRUE(ui::testing::showsInTextStyle(Glib::wrap(view.errorLabel()), "The Mac did not answer.", "vexa-caption"));
    peer->phase().set(session::Phase::connecting);
    EXPECT_FALSE(view.errorLabel());
    peer->phase().set(session::Phase::ended);
    EXPECT_TRUE(view.errorLabel());
    peer->errorText().set(std::nullopt);
    EXPECT_FALSE(view.errorLabel());
}

// Over a dark terminal, in the light and the dark look, the recovery view is a panel of its own: a fill
// that stands out from the terminal's background, cut to rounded corners.
TEST_F(TerminalArea, theRecoveryViewIsARoundedPanelOverTheTerminal) {
    auto peer = FakePeerSession::connectedViewer();
    peer->phase().set(session::Phase::ended);
    peer->errorText().set("The Mac did not answer.");
    MacTerminalRecoveryView view(peer, [] {});
    GdkDisplay* display = gdk_display_get_default();
    GtkCssProvider* terminal = gtk_css_provider_new();
    gtk_css_provider_load_from_data(terminal, ".test-terminal { background-color: #101010; }", -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(terminal),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkCssProvider* look = gtk_css_provider_new();
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(look),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkWidget* backdrop = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(backdrop, "test-terminal");
    gtk_box_append(GTK_BOX(backdrop), view.widget());
    gtk_widget_set_vexpand(view.widget(), TRUE);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 300);
    gtk_window_set_child(GTK_WINDOW(window), backdrop);
    gtk_window_present(GTK_WINDOW(window));
    auto contrast = [](ui::testing::Pixels::Colour a, ui::testing::Pixels::Colour b) {
        return std::max({std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue)});
    };
    for (bool dark : {false, true}) {
        gtk_css_provider_load_from_data(look, ui::paletteCSS(dark).c_str(), -1);
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
        ASSERT_TRUE(ui::testing::settleWindow(window));
        ui::testing::Pixels pixels;
        std::string why;
        ASSERT_TRUE(ui::testing::framePixels(window, pixels, why)) << why;
        // The panel's box, its padding included, in the window.
        graphene_rect_t panel;
        ASSERT_TRUE(gtk_widget_compute_bounds(view.widget(), window, &panel));
        auto at = [&](double x, double y) { return pixels.at(int(panel.origin.x + x), int(panel.origin.y + y)); };
        const auto terminalColour = pixels.at(4, 4);
        const char* name = dark ? "dark" : "light";
        // Inside the panel's padding, above its text; and its very corner, outside the rounding.
        EXPECT_GE(contrast(at(panel.size.width / 2, 4), terminalColour), 8) << name;
        EXPECT_LE(contrast(at(0.5, 0.5), terminalColour), 3) << name;
        EXPECT_TRUE(ui::testing::savePng(
            window, ui::testing::artifacts() / (std::string("terminal-recovery-") + name + ".png")));
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    gtk_window_destroy(GTK_WINDOW(window));
    for (GtkCssProvider* provider : {terminal, look}) {
        gtk_style_context_remove_provider_for_display(display, GTK_STYLE_PROVIDER(provider));
        g_object_unref(provider);
    }
}

}  // namespace
// A tab switched to before its page is ready: the hidden pane never keeps the keyboard, the shown one
// takes it and keeps what is typed for its shell.
TEST_F(TerminalArea, theShownPaneTakesTheKeyboardFromTheHiddenOne) {
    auto w = window();
    addIdleShells(*w, 2);
    w->selectedTabID.set(w->tabs.get()[0].id());
    TerminalWorkspaceView area(w);
    GtkWidget* shell = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(shell), area.widget());
    gtk_window_present(GTK_WINDOW(shell));
    auto layers = area.layers();
    ASSERT_EQ(layers.size(), 2u);
    area.focusSelected();
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(shell));
    ASSERT_TRUE(focus);
    EXPECT_TRUE(focus == layers[0].widget || gtk_widget_is_ancestor(focus, layers[0].widget));

    // The first pane's page gives the keyboard up as it hides; the second takes it.
    gtk_root_set_focus(GTK_ROOT(shell), nullptr);
    w->selectedTabID.set(w->tabs.get()[1].id());
    focus = gtk_root_get_focus(GTK_ROOT(shell));
    ASSERT_TRUE(focus);
    EXPECT_TRUE(focus == layers[1].widget || gtk_widget_is_ancestor(focus, layers[1].widget));
    EXPECT_FALSE(gtk_widget_is_ancestor(focus, layers[0].widget));
    gtk_window_set_child(GTK_WINDOW(shell), nullptr);
    gtk_window_destroy(GTK_WINDOW(shell));
}

TEST(HeldKeys, aKeyTypedBeforeThePageIsReadyIsKeptAsTheShellsBytes) {
    struct Case {
        guint keyval;
        GdkModifierType state;
        std::optional<std::string> bytes;
    } cases[] = {
        {GDK_KEY_e, GdkModifierType(0), "e"},
        {GDK_KEY_dollar, GDK_SHIFT_MASK, "$"},
        {GDK_KEY_greater, GDK_SHIFT_MASK, ">"},
        {GDK_KEY_space, GdkModifierType(0), " "},
        {GDK_KEY_eacute, GdkModifierType(0), "\xc3\xa9"},
        {GDK_KEY_Return, GdkModifierType(0), "\r"},
        {GDK_KEY_KP_Enter, GdkModifierType(0), "\r"},
        {GDK_KEY_BackSpace, GdkModifierType(0), "\x7f"},
        {GDK_KEY_Tab, GdkModifierType(0), "\t"},
        {GDK_KEY_Escape, GdkModifierType(0), "\x1b"},
        {GDK_KEY_c, GDK_CONTROL_MASK, "\x03"},
        {GDK_KEY_W, GDK_CONTROL_MASK, "\x17"},
        // The window's shortcuts and keys without a plain byte form are not taken.
        {GDK_KEY_T, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), std::nullopt},
        {GDK_KEY_1, GDK_ALT_MASK, std::nullopt},
        {GDK_KEY_comma, GDK_CONTROL_MASK, std::nullopt},
        {GDK_KEY_F1, GdkModifierType(0), std::nullopt},
        {GDK_KEY_Shift_L, GDK_SHIFT_MASK, std::nullopt},
        {GDK_KEY_Up, GdkModifierType(0), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(heldKeyBytes(c.keyval, c.state), c.bytes) << gdk_keyval_name(c.keyval);
}

}  // namespace vexa::workspace::views
