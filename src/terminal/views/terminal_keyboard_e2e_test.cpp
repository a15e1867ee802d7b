// Typing on the keyboard: it runs alone, since X input focus is one for the whole test display.
#include <map>

#include "terminal/views/testing/terminal_e2e_fixture.h"
#include "ui/testing/x11_driver.h"

namespace {
// One xdotool command; the test fails when it does.
void run(const std::string& command) { EXPECT_TRUE(vexa::ui::testing::runCommand(command)) << command; }
}  // namespace

namespace vexa::terminal {
namespace {

// Real key presses through the X server (XTest), into the focused web view and the page's keyboard
// handling: they leave the page as input, not as terminal replies.
TEST_F(TerminalE2E, keysTypedOnTheKeyboardReachTheShellAsInput) {
    if (!vexa::ui::testing::hasXdotool()) GTEST_SKIP() << "xdotool is not installed";
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    std::map<std::string, int> types;
    auto forward = page().onMessage;
    page().onMessage = [&, forward](const Json& body, bool mainFrame) {
        if (body.is_object() && body.contains("type") && body["type"].is_string())
            types[body["type"].get<std::string>()]++;
        forward(body, mainFrame);
    };
    const auto window = platform::webview::x11WindowOf(window_);
    ASSERT_TRUE(window) << "not an X11 window";
    const auto xid = std::to_string(*window);
    ASSERT_TRUE(MainLoop::runUntil([&] { return page().hasFocus(); }, std::chrono::seconds(10)));
    run("xdotool windowfocus --sync " + xid);
    run("xdotool type --delay 15 'echo keyed-$((40+2))'");
    run("xdotool key Return");
    EXPECT_TRUE(waitForScreen("keyed-42")) << screen();
    EXPECT_GE(types["input"], 10);
    EXPECT_EQ(types["reply"], 0);
}

// A viewer's page shows the host's grid, which can be smaller than the page: a click in the empty part
// keeps the keys in the terminal.
TEST_F(TerminalE2E, aClickBesideASmallGridKeepsTheKeysInTheTerminal) {
    if (!vexa::ui::testing::hasXdotool()) GTEST_SKIP() << "xdotool is not installed";
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    ASSERT_TRUE(evaluate("peerTerminal.setGrid(30, 4, false); document.activeElement.blur()").ok);
    const auto window = platform::webview::x11WindowOf(window_);
    ASSERT_TRUE(window) << "not an X11 window";
    const auto xid = std::to_string(*window);
    run("xdotool windowfocus --sync " + xid);
    run("xdotool mousemove --window " + xid + " 700 450 click 1");
    pause(std::chrono::milliseconds(300));
    EXPECT_EQ(evaluate("document.activeElement.tagName").value, "TEXTAREA");
    run("xdotool type --delay 15 'echo beside-$((40+2))'");
    run("xdotool key Return");
    EXPECT_TRUE(waitForScreen("beside-42")) << screen();
}

// The window's focus can leave every widget while the page's own input field is blurred (as while a tab
// opens or is hidden). When the terminal's input field takes the focus again, by one click into the grid or
// by the page itself, the web view takes the window's focus with it, so what is typed next reaches the
// shell instead of a page that only looks focused.
TEST_F(TerminalE2E, theTerminalTakingThePagesFocusTakesTheWindowsFocus) {
    if (!vexa::ui::testing::hasXdotool()) GTEST_SKIP() << "xdotool is not installed";
    struct Case {
        const char* name;
        bool click;
    };
    const Case cases[] = {{"one click into the grid", true}, {"the page focusing its terminal", false}};
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    ASSERT_TRUE(MainLoop::runUntil([&] { return page().hasFocus(); }, std::chrono::seconds(10)));
    const auto window = platform::webview::x11WindowOf(window_);
    ASSERT_TRUE(window) << "not an X11 window";
    const auto xid = std::to_string(*window);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("xdotool windowfocus --sync " + xid);
        gtk_root_set_focus(GTK_ROOT(window_), nullptr);
        ASSERT_TRUE(evaluate("document.activeElement.blur(); document.activeElement.tagName").ok);
        ASSERT_FALSE(page().hasFocus());
        if (c.click) {
            run("xdotool mousemove --window " + xid + " 200 120 click 1");
        } else {
            ASSERT_TRUE(evaluate("peerTerminal.showKeyboard(); true").ok);
        }
        EXPECT_TRUE(MainLoop::runUntil([&] { return page().hasFocus(); }, std::chrono::seconds(10)))
            << "the web view did not take the window's focus";
        EXPECT_TRUE(MainLoop::runUntil([&] { return evaluate("document.activeElement.tagName").value == "TEXTAREA"; },
                                       std::chrono::seconds(10)));
        const auto word = "focused-" + std::to_string(++n);
        run("xdotool type --delay 15 'echo " + word + "-$((40+2))'");
        run("xdotool key Return");
        EXPECT_TRUE(waitForScreen(word + "-42")) << screen();
    }
}

// A shown terminal holds the keyboard: when its page moves into a new pane (as a tab's pane is built
// again), and after a click into the page's own margin around the grid.
TEST_F(TerminalE2E, theShownTerminalKeepsTheKeyboardWhenItMovesAndOnAClickInItsMargin) {
    if (!vexa::ui::testing::hasXdotool()) GTEST_SKIP() << "xdotool is not installed";
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt> ")) << screen();
    ASSERT_TRUE(MainLoop::runUntil([&] { return page().hasFocus(); }, std::chrono::seconds(10)));

    showDisplay();
    EXPECT_TRUE(MainLoop::runUntil([&] { return page().hasFocus(); }, std::chrono::seconds(10)))
        << "the page lost the focus when it moved";
    // A widget moved into a new pane has no place in the window until GTK lays the pane out, which a busy
    // machine does after the focus came back: a point of it computed before is not where it is shown.
    GtkWidget* moved = platform::webview::widgetOf(page());
    ASSERT_TRUE(MainLoop::runUntil([&] { return gtk_widget_get_width(moved) > 0 && gtk_widget_get_height(moved) > 0; },
                                   std::chrono::seconds(10)))
        << "the moved page was never laid out";

    const auto window = platform::webview::x11WindowOf(window_);
    ASSERT_TRUE(window) << "not an X11 window";
    const auto xid = std::to_string(*window);
    run("xdotool windowfocus --sync " + xid);
    const auto corner = evaluate(
        "(() => { const r = document.getElementById('terminal').getBoundingClientRect(); "
        "return [r.left, r.top]; })()");
    ASSERT_TRUE(corner.ok && corner.value.is_array()) << corner.value.dump();
    // Two pixels in from the page's left edge, beside the grid's first row: the margin is the page's.
    const graphene_point_t margin =
        GRAPHENE_POINT_INIT(float(corner.value[0].get<double>() + 2), float(corner.value[1].get<double>() + 10));
    graphene_point_t at;
    ASSERT_TRUE(gtk_widget_compute_point(moved, GTK_WIDGET(window_), &margin, &at));
    double dx = 0, dy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(window_), &dx, &dy);
    // The press reaches the page on its own way, behind keys sent after it on a busy machine: the keyboard
    // is looked at once the page has taken the press, and the typing waits for it.
    ASSERT_TRUE(evaluate("window.pressed = null; document.addEventListener('mousedown', (e) => { "
                         "pressed = e.target.id || e.target.tagName; }, {capture: true, once: true}); true")
                    .ok);
    run("xdotool mousemove --window " + xid + " " + std::to_string(int(at.x + dx)) + " " +
        std::to_string(int(at.y + dy)) + " click 1");
    ASSERT_TRUE(MainLoop::runUntil([&] { return evaluate("pressed").value.is_string(); }, std::chrono::seconds(20)))
        << "the press never reached the page";
    EXPECT_EQ(evaluate("pressed").value, "terminal") << "the press was not in the page's margin";
    EXPECT_EQ(evaluate("document.activeElement.tagName").value, "TEXTAREA")
        << "a click in the margin left the terminal without the keyboard";
    run("xdotool type --delay 15 'echo margin-$((40+2))'");
    run("xdotool key Return");
    EXPECT_TRUE(waitForScreen("margin-42")) << screen();
}

}  // namespace
}  // namespace vexa::terminal
