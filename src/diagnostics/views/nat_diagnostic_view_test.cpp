// The NAT diagnosis sheet on the test display with a scripted probe: a run's stages, its report, cancelling
// and closing mid-run (late reports dropped), what a report shows, and the comparison page in a real web view.
#include "diagnostics/views/nat_diagnostic_view.h"

#include <set>
#include <thread>

#include "base/strings.h"
#include "diagnostics/nat_comparison_page.h"
#include "platform/webview/webkit_web_view.h"
#include "ui/appearance.h"
#include "ui/first_that_fits.h"
#include "ui/widgets.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::diagnostics::views {
namespace {

using ui::testing::findMapped;
using Stage = NATDiagnosis::Stage;
using M = NATDiagnosis::Mapping;
using F = NATDiagnosis::Filtering;

// Each run waits until the test answers it; the test sees whether it was cancelled.
struct ScriptedProbe {
    // The run is shared between the runs list, the waiting coroutine and the cancel callback, so a
    // test can still read its flags and call its progress after the sheet has dropped it.
    struct Run {
        bool includeGateway = false;
        std::function<void(Stage)> progress;
        // Empty until the coroutine has set up its wait, which is why finish() tests it before
        // use.
        std::optional<Resolver<NATDiagnosis>> resolver;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Run>> runs;

    // The run is taken by value so that the coroutine frame owns a share of it. With a reference,
    // the frame would depend on a variable of runner()'s lambda that is gone once the lambda
    // returns.
    static Task<NATDiagnosis> answer(std::shared_ptr<Run> run) {
        auto waiting = suspendWith<NATDiagnosis>([run](Resolver<NATDiagnosis> resolver) {
            resolver.setOnCancel([run] { run->cancelled = true; });
            run->resolver = resolver;
        });
        auto result = co_await std::move(waiting);
        co_return result;
    }
    // The lambda captures this probe by pointer, so the probe has to stay where it is for as long
    // as a sheet may start a run.
    NATRunner runner() {
        return [this](bool includeGateway, std::function<void(Stage)> progress) {
            auto run = std::make_shared<Run>();
            run->includeGateway = includeGateway;
            run->progress = std::move(progress);
            // Added before answer() is called, so indexes follow the order of the starts and a
            // test finds the run even if its coroutine has not yet got to its wait.
            runs.push_back(run);
            return answer(run);
        };
    }
    // Answers one run and then drains the main loop, so that what waits for the result has its
    // turn before the test looks. A resolver that is already settled is left alone, which lets
    // tests send a late result to a cancelled run. An index past the end throws from at().
    void finish(std::size_t index, const NATDiagnosis& result) {
        auto resolver = runs.at(index)->resolver;
        if (resolver && !resolver->isSettled()) resolver->resolve(result);
        MainLoop::drain();
    }
};

// The gateway field is empty both when the router was not checked and when no router answered.
// Tests use this one value for both cases and tell them apart by the sheet's own check flag.
const NATDiagnosis openNAT{true, true, M::independent, F::independent, std::nullopt, false};

class NATDiagnosticViewTest : public ui::testing::WindowTest {
protected:
    // Replaces the probe but keeps the platform's web view. hasSTUNServer stays at its default of
    // true, without which the sheet would ask nothing and no run would reach the probe.
    NATDiagnosticEnvironment environment(std::filesystem::path page = NATComparisonPage::defaultFile()) {
        NATDiagnosticEnvironment e;
        e.runner = probe.runner();
        e.language = "en";
        e.comparisonPage = std::move(page);
        e.webViews = platform::webview::defaultWebViewFactory();
        return e;
    }
    // Shows a new sheet in the test window. The returned reference lives only as long as that
    // window, so tests that need a second sheet reset window_ first and do not use the old
    // reference again. The probe is not reset along with it: run indexes go on counting across
    // sheets of the same test.
    NATDiagnosticView& sheet(std::optional<NATDiagnosis> initial = std::nullopt,
                             std::filesystem::path page = NATComparisonPage::defaultFile()) {
        // The dismiss action just counts, so unlike with the real button the view outlives its own
        // close and can still be questioned.
        auto view = std::make_unique<NATDiagnosticView>(environment(std::move(page)), initial, [this] { ++dismissed; });
        auto& shown = show(std::move(view), 660);
        window_->set_default_size(660, 640);
        settle();
        return shown;
    }
    // Null stands for "not on screen", and the tests use it to prove that a control has gone.
    Gtk::Widget* named(const std::string& name) { return findMapped(window_.get(), name); }
    // A missing widget, or one that is not a label, gives an empty string, so the comparison in
    // the test fails with a message instead of dereferencing null.
    std::string labelOf(const std::string& name) {
        auto* label = dynamic_cast<Gtk::Label*>(named(name));
        return label ? label->get_text().raw() : "";
    }
    // A failed ASSERT in here leaves this helper, not the test that called it. For that reason
    // several tests assert the number of runs after a click before they index into the list.
    void click(const std::string& name) {
        auto* button = dynamic_cast<Gtk::Button*>(named(name));
        ASSERT_NE(button, nullptr) << name;
        press(*button);
        settle(std::chrono::milliseconds(50));
    }
    // Any label under the window with exactly this text.
    bool shows(const std::string& text) { return showsUnder(window_.get(), text); }
    // Walks the tree depth first and skips an unmapped widget with all its children, so text in a
    // hidden part does not count. The whole text must be equal: a short title is not found inside
    // a longer sentence, which the checks for absent text depend on.
    static bool showsUnder(Gtk::Widget* root, const std::string& text) {
        if (!root || !root->get_mapped()) return false;
        if (auto* label = dynamic_cast<Gtk::Label*>(root); label && label->get_text().raw() == text) return true;
        for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
            if (showsUnder(child, text)) return true;
        return false;
    }

    ScriptedProbe probe;
    int dismissed = 0;
};

TEST_F(NATDiagnosticViewTest, ARunShowsItsStagesThenTheReport) {
    auto& view = sheet();
    snapshot("nat-diagnosis-idle.png");
    ui::testing::expectTextStyles(&view, {{localized("nat.intro"), "vexa-title"},
                                          {localized("nat.description"), "vexa-callout"},
                                          {localized("nat.router.hint"), "vexa-footnote"},
                                          {localized("nat.privacy"), "vexa-footnote"}});
    EXPECT_NE(named("connection.nat.compare"), nullptr) << "no report and no run: the compare button alone";
    click("connection.nat.start");
    ASSERT_EQ(probe.runs.size(), 1u);
    ASSERT_TRUE(view.runID());
    // The probe has reported nothing yet, so the sheet itself must set the first stage when it
    // starts.
    EXPECT_EQ(labelOf("connection.nat.stage"), localized("nat.stage.vfour"));
    EXPECT_NE(named("connection.nat.cancel"), nullptr);
    EXPECT_EQ(named("connection.nat.start"), nullptr);

    // Progress comes from the probe's own thread.
    std::thread([run = probe.runs[0]] { run->progress(Stage::mapping); }).join();
    // The join proves that the callback has returned, not that the sheet has taken the stage over.
    // The change reaches the sheet through the main loop, so the loop has to turn until it is
    // there, for two seconds at most.
    MainLoop::runUntil([&] { return view.stage() == Stage::mapping; }, std::chrono::seconds(2));
    settle(std::chrono::milliseconds(50));
    EXPECT_EQ(labelOf("connection.nat.stage"), localized("nat.stage.mapping"));
    snapshot("nat-diagnosis-running.png");
    ui::testing::expectTextStyles(&view, {{localized("nat.stage.mapping"), "vexa-headline"},
                                          {localized("nat.progress.hint"), "vexa-footnote"}});

    probe.finish(0, openNAT);
    settle();
    // A finished run leaves no run id and a report; a stopped one leaves neither.
    EXPECT_FALSE(view.runID());
    ASSERT_TRUE(view.report());
    EXPECT_EQ(labelOf("connection.nat.code"), openNAT.code());
    EXPECT_TRUE(shows(localized("nat.summary.open")));
    EXPECT_TRUE(shows(localized("nat.mapping.independent")));
    auto* start = named("connection.nat.start");
    ASSERT_NE(start, nullptr);
    // The start button keeps its name but changes its text after a report, so the text is looked
    // for under that button and not in the whole window.
    EXPECT_TRUE(showsUnder(start, localized("nat.repeat")));
    snapshot("nat-diagnosis-report.png");
    ui::testing::expectTextStyles(&view, {{localized("nat.summary.open"), "vexa-title"},
                                          {localized("nat.code"), "vexa-subheadline"},
                                          {openNAT.code(), "vexa-headline"},
                                          {localized("nat.share.hint"), "vexa-footnote"},
                                          {localized("nat.details"), "vexa-headline"},
                                          {localized("nat.mapping.independent"), "vexa-footnote"},
                                          {localized("nat.snapshot"), "vexa-footnote"}});

    // Repeating clears the old report at once.
    click("connection.nat.start");
    // The second run is not answered, so an empty report here can come only from the start itself
    // and not from a new result.
    EXPECT_FALSE(view.report());
    EXPECT_EQ(named("connection.nat.code"), nullptr);
    EXPECT_EQ(probe.runs.size(), 2u);
}

TEST_F(NATDiagnosticViewTest, AStoppedRunsLateReportsChangeNothing) {
    auto& view = sheet();
    // Set before the click because the choice is handed to the runner at the start, where the
    // probe records it.
    view.setCheckGateway(true);
    click("connection.nat.start");
    ASSERT_EQ(probe.runs.size(), 1u);
    EXPECT_TRUE(probe.runs[0]->includeGateway);
    probe.runs[0]->progress(Stage::gateway);
    MainLoop::drain();
    EXPECT_EQ(view.stage(), Stage::gateway);

    click("connection.nat.cancel");
    EXPECT_TRUE(probe.runs[0]->cancelled) << "cancelling the sheet's run cancels the probe";
    EXPECT_FALSE(view.runID());
    EXPECT_FALSE(view.report());
    EXPECT_NE(named("connection.nat.start"), nullptr);

    click("connection.nat.start");
    ASSERT_EQ(probe.runs.size(), 2u);
    EXPECT_EQ(view.stage(), Stage::ipv4) << "a new start begins at the first stage";
    // The first run's callback and resolver are used after the second run has begun. A sheet that
    // checked only whether some run is under way would accept both; it has to compare the run's
    // id.
    probe.runs[0]->progress(Stage::filtering);
    probe.finish(0, openNAT);
    MainLoop::drain();
    EXPECT_EQ(view.stage(), Stage::ipv4) << "the old run's progress is dropped";
    EXPECT_FALSE(view.report()) << "the old run's result is dropped";
    // Dropping the old result must not end the new run either.
    EXPECT_TRUE(view.runID());

    // Going to the background stops a run like cancelling does.
    view.enteredBackground();
    EXPECT_TRUE(probe.runs[1]->cancelled);
    EXPECT_FALSE(view.runID());
    EXPECT_FALSE(view.report());
}

TEST_F(NATDiagnosticViewTest, WhatAReportShows) {
    // One of the four gateway flags is false, yet the last case expects all three protocol names
    // and the mismatch text. A flag that is false therefore does not take its line out of the
    // sheet.
    const NATDiagnosis gateway{true, false, M::addressPort, F::address,
                               NATDiagnosis::Gateway{true, false, true, true}, false};
    struct Case {
        const char* name;
        NATDiagnosis report;
        // Kept apart from the report because the same openNAT has to give different router text
        // depending on it.
        bool checkedGateway;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"route changed: the verdict alone",
         NATDiagnosis::routeChangedResult(),
         false,
         {localized("nat.summary.changed")},
         {localized("nat.code"), localized("nat.details"), localized("nat.compare")}},
        {"no IPv4: the two rows, no mapping or filtering",
         {false, true, M::unknown, F::unknown, std::nullopt, false},
         false,
         {localized("nat.ipvfour"), localized("nat.ipvsix"), localized("nat.summary.vsix")},
         {localized("nat.mapping"), localized("nat.filtering")}},
        {"no router check: no router text",
         openNAT,
         false,
         {localized("nat.mapping"), "EIM"},
         {localized("nat.gateway.unknown"), localized("nat.gateway")}},
        {"router checked, none answered",
         openNAT,
         true,
         {localized("nat.gateway.unknown")},
         {localized("nat.gateway")}},
        {"router answered",
         gateway,
         true,
         {localized("nat.gateway"), "UPnP IGD", "PCP", "NAT-PMP", localized("nat.gateway.mismatch"), "APDM"},
         {localized("nat.gateway.unknown")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old window goes before the next sheet is built, so no text of the previous case can
        // satisfy or spoil a check in this one.
        window_.reset();
        auto& view = sheet();
        view.setCheckGateway(c.checkedGateway);
        // The probe keeps the runs of earlier cases, so the new run's index is the count before
        // the click: 0 in the first case, 4 in the fifth.
        const auto before = probe.runs.size();
        click("connection.nat.start");
        ASSERT_EQ(probe.runs.size(), before + 1);
        probe.finish(before, c.report);
        settle();
        EXPECT_EQ(view.checkedGateway(), c.checkedGateway);
        for (const auto& text : c.present) EXPECT_TRUE(shows(text)) << text;
        for (const auto& text : c.absent) EXPECT_FALSE(shows(text)) << text;
        // A changed route is the one outcome here without a result code to share.
        EXPECT_EQ(named("connection.nat.code") != nullptr, !c.report.routeChanged);
    }
    snapshot("nat-diagnosis-gateway.png");
}

// Closing has two effects that are checked apart: the probe is cancelled, and the dismiss action
// is called exactly once.
TEST_F(NATDiagnosticViewTest, ClosingMidRunStopsTheRun) {
    auto& view = sheet();
    click("connection.nat.start");
    ASSERT_EQ(probe.runs.size(), 1u);
    click("connection.nat.close");
    EXPECT_TRUE(probe.runs[0]->cancelled);
    EXPECT_FALSE(view.runID());
    EXPECT_EQ(dismissed, 1);
}

TEST_F(NATDiagnosticViewTest, TheComparisonPageCarriesTheCodeOrNone) {
    // Reads the code that the page was given from the data-initial attribute of its result
    // element. It gives nullopt if the element has not turned up after 100 tries, so a page that
    // never loads fails the comparison instead of passing as an empty code.
    auto page = [](platform::webview::WebView& view) {
        std::optional<std::string> value;
        bool done = false;
        // The page may still be loading: ask until its element is there.
        for (int i = 0; i < 100 && !value; ++i) {
            done = false;
            // The script returns null until the element exists. The callback accepts strings only,
            // so an empty string counts as the page's answer while null leads to another try.
            view.evaluate("(() => { const e = document.getElementById('result'); return e ? e.dataset.initial : null; })()",
                          [&](const platform::webview::ScriptResult& r) {
                              if (r.ok && r.value.is_string()) value = r.value.get<std::string>();
                              done = true;
                          });
            // The answer comes through the main loop and is written into locals by reference, so
            // the loop has to turn before they are read.
            MainLoop::runUntil([&] { return done; }, std::chrono::seconds(2));
            // The condition is never true, which makes this a 50 ms pause in which the main loop,
            // and so the loading page, goes on working.
            if (!value) MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(50));
        }
        return value;
    };

    auto& view = sheet();
    click("connection.nat.compare");
    ASSERT_TRUE(view.comparing());
    ASSERT_NE(view.comparisonView(), nullptr);
    // Compared with an optional that holds an empty string, not with nullopt: the page must have
    // answered, and answered with no code.
    EXPECT_EQ(page(*view.comparisonView()), std::optional<std::string>("")) << "no report: an empty code";
    click("connection.nat.close");

    window_.reset();
    auto& withReport = sheet(openNAT);
    click("connection.nat.compare");
    ASSERT_NE(withReport.comparisonView(), nullptr);
    EXPECT_EQ(page(*withReport.comparisonView()), openNAT.code());
    // The page draws in its own process: its PNG comes from the web view.
    bool saved = false, finished = false;
    platform::webview::snapshotToPng(*withReport.comparisonView(), ui::testing::artifacts() / "nat-diagnosis-compare.png",
                                     [&](bool ok) {
                                         saved = ok;
                                         finished = true;
                                     });
    MainLoop::runUntil([&] { return finished; }, std::chrono::seconds(5));
    EXPECT_TRUE(saved);
    click("connection.nat.close");

    window_.reset();
    // With no file at this path the comparison opens without a web view and shows a text in its
    // place.
    auto& missing = sheet(openNAT, "/nonexistent/nat-check.html");
    click("connection.nat.compare");
    EXPECT_EQ(missing.comparisonView(), nullptr);
    EXPECT_NE(named("connection.nat.page.unavailable"), nullptr);
    EXPECT_TRUE(shows(localized("nat.page.unavailable")));
}

TEST_F(NATDiagnosticViewTest, TheButtonOpensTheSheetAndClosingDropsItsState) {
    // The button is given a maker and not a finished environment; both openings below end up using
    // the same probe.
    auto button = std::make_unique<NATDiagnosticButton>(true, [this] { return environment(); });
    auto& shown = show(std::move(button));
    EXPECT_EQ(shown.get_name(), "connection.nat.open");
    shown.present();
    settle();
    ASSERT_TRUE(shown.presented());
    ASSERT_NE(shown.view(), nullptr);
    // Called on the view because click() searches window_, while the sheet is a window of its own.
    // For the same reason the close button is looked up under sheet().
    shown.view()->start();
    ASSERT_EQ(probe.runs.size(), 1u);
    auto* close = dynamic_cast<Gtk::Button*>(findMapped(shown.sheet(), "connection.nat.close"));
    ASSERT_NE(close, nullptr);
    close->activate();
    // The sheet may go away on a later turn of the main loop, so the test waits for it. After that
    // the old view must not be touched, and the cancelled flag is read from the probe instead.
    MainLoop::runUntil([&] { return !shown.presented(); }, std::chrono::seconds(2));
    EXPECT_FALSE(shown.presented());
    EXPECT_TRUE(probe.runs[0]->cancelled);
    shown.present();
    settle();
    ASSERT_NE(shown.view(), nullptr);
    EXPECT_FALSE(shown.view()->report()) << "the next opening starts idle";
    EXPECT_FALSE(shown.view()->runID());
}

// Hiding the window does not go through the close button, so the run has to be stopped by the
// sheet noticing that it is no longer mapped.
TEST_F(NATDiagnosticViewTest, HidingTheSheetStopsItsRunAndItComesBackIdle) {
    auto button = std::make_unique<NATDiagnosticButton>(false, [this] { return environment(); });
    auto& shown = show(std::move(button));
    shown.present();
    settle();
    ASSERT_NE(shown.view(), nullptr);
    shown.view()->start();
    ASSERT_EQ(probe.runs.size(), 1u);
    shown.sheet()->set_visible(false);
    settle();
    EXPECT_TRUE(probe.runs[0]->cancelled) << "an unmapped sheet is in the background";
    // Sent while the sheet is hidden, so that a result wrongly kept would show up at the next
    // opening.
    probe.finish(0, openNAT);
    shown.present();
    settle();
    // The view is asked for anew instead of kept in a variable from before the sheet was hidden.
    ASSERT_NE(shown.view(), nullptr);
    EXPECT_FALSE(shown.view()->runID());
    EXPECT_FALSE(shown.view()->report()) << "the stopped run's late result is dropped";
    EXPECT_NE(findMapped(shown.sheet(), "connection.nat.start"), nullptr);
}

// The language part must be exactly "ja" in lower case. "ja_JP" passes, "jam" shows that a bare
// prefix test is not enough, and "JA" and the empty name fall back to English.
TEST(NATComparisonLanguage, JapaneseLocalesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ja", "ja"}, {"ja_JP.UTF-8", "ja"}, {"ja_JP", "ja"}, {"en_US.UTF-8", "en"},
        {"C", "en"},  {"", "en"},            {"jam", "en"},   {"JA", "en"},
    };
    for (const auto& [locale, language] : cases) EXPECT_EQ(comparisonLanguage(locale), language) << locale;
}

}  // namespace
}  // namespace vexa::diagnostics::views

namespace vexa::diagnostics::views {
namespace {

// The first report of each verdict, found among every combination of the result's fields.
std::vector<NATDiagnosis> oneReportPerSummary() {
    // Tries the fields in a fixed order, so the report chosen for a verdict is the same on each
    // run and the pictures stay comparable.
    std::vector<NATDiagnosis> reports;
    std::set<NATDiagnosis::Summary> seen;
    for (bool ipv4 : {true, false})
        for (bool ipv6 : {false, true})
            for (auto mapping : NATDiagnosis::allMappings)
                for (auto filtering : NATDiagnosis::allFilterings) {
                    const NATDiagnosis report{ipv4, ipv6, mapping, filtering, std::nullopt, false};
                    // insert() says in its second value whether the verdict is new, so later
                    // combinations with the same verdict are passed over.
                    if (seen.insert(report.summary()).second) reports.push_back(report);
                }
    // The loops leave the last field false, so this verdict has to be added by hand.
    reports.push_back(NATDiagnosis::routeChangedResult());
    return reports;
}

class NATDiagnosticLooks : public NATDiagnosticViewTest {
protected:
    // Switches the palette for the whole display, not just for one window. The provider is added
    // once and then reloaded, since loading replaces what it held; its priority, above the
    // application's, lets these colours win over styles added at that level.
    void look(bool dark) {
        if (!provider_) {
            provider_ = Gtk::CssProvider::create();
            Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider_,
                                                        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 10);
        }
        provider_->load_from_data(ui::paletteCSS(dark));
    }
    Glib::RefPtr<Gtk::CssProvider> provider_;
};

TEST_F(NATDiagnosticLooks, EveryVerdictLightAndDark) {
    const auto reports = oneReportPerSummary();
    // Seven verdicts from the loops and the changed route make eight. A new verdict changes the
    // count and so calls for a look at this test.
    EXPECT_EQ(reports.size(), 8u) << "every verdict has a report";
    for (bool dark : {false, true}) {
        look(dark);
        for (const auto& report : reports) {
            const std::string name(NATDiagnosis::name(report.summary()));
            SCOPED_TRACE(name);
            window_.reset();
            // The report goes in as the initial one, so the verdict is on screen without any run.
            sheet(report);
            EXPECT_TRUE(shows(localized("nat.summary." + name)));
            snapshot("nat-diagnosis-summary-" + name + (dark ? "-dark" : "-light") + ".png");
        }
    }
    // The provider stays on the display after the test, so the light palette is put back for tests
    // that follow in the same process.
    look(false);
}

TEST_F(NATDiagnosticLooks, IdleEachStageAndTheRouterTextLightAndDark) {
    // The text keys are written out because they do not follow the stage names: ipv4 goes with
    // "vfour", filtering with "filter", gateway with "router".
    const std::vector<std::pair<Stage, std::string>> stages = {{Stage::ipv4, "nat.stage.vfour"},
                                                               {Stage::mapping, "nat.stage.mapping"},
                                                               {Stage::filtering, "nat.stage.filter"},
                                                               {Stage::ipv6, "nat.stage.vsix"},
                                                               {Stage::gateway, "nat.stage.router"}};
    for (bool dark : {false, true}) {
        const std::string suffix = dark ? "-dark.png" : "-light.png";
        look(dark);
        window_.reset();
        auto& view = sheet();
        snapshot("nat-diagnosis-idle" + suffix);
        click("connection.nat.start");
        // Two runs are started in each pass, so this index is 0 in the light pass and 2 in the
        // dark one.
        const auto run = probe.runs.size() - 1;
        for (const auto& [stage, key] : stages) {
            probe.runs[run]->progress(stage);
            MainLoop::drain();
            settle(std::chrono::milliseconds(50));
            EXPECT_EQ(labelOf("connection.nat.stage"), localized(key));
            snapshot("nat-diagnosis-running-" + std::string(NATDiagnosis::name(stage)) + suffix);
        }
        probe.finish(run, openNAT);
        settle();
        EXPECT_FALSE(shows(localized("nat.gateway.unknown"))) << "made without the router check";
        snapshot("nat-diagnosis-router-unchecked" + suffix);
        // Changed between the two runs, which get the same result; the router text below can
        // therefore come only from this choice.
        view.setCheckGateway(true);
        click("connection.nat.start");
        probe.finish(probe.runs.size() - 1, openNAT);
        settle();
        EXPECT_TRUE(shows(localized("nat.gateway.unknown"))) << "checked, no router answered";
        snapshot("nat-diagnosis-router-silent" + suffix);
    }
    look(false);
}

TEST_F(NATDiagnosticViewTest, TheCodeSitsBesideItsCopyButtonOrAboveItWhenTheLineIsTooNarrow) {
    // This report gives a code with all its parts: APDM and APDF for mapping and filtering, 46 for
    // both IP versions, and UPNW with all four gateway flags set.
    sheet(NATDiagnosis{true, true, M::addressPort, F::addressPort, NATDiagnosis::Gateway{true, true, true, true}, false});
    auto* row = dynamic_cast<ui::FirstThatFits*>(named("connection.nat.code.row"));
    ASSERT_NE(row, nullptr);
    // Where the shown code and copy button stand inside the row.
    auto bounds = [&](const std::string& name) {
        graphene_rect_t r;
        // Searched among the mapped widgets under the row, so that the arrangement now on show is
        // the one measured.
        auto* widget = findMapped(row, name);
        EXPECT_NE(widget, nullptr) << name;
        // The bounds are relative to the row, so the two results can be compared directly. A
        // missing widget gives an empty rectangle after the failure has been noted.
        if (!widget || !gtk_widget_compute_bounds(widget->gobj(), GTK_WIDGET(row->gobj()), &r)) return graphene_rect_t{};
        return r;
    };
    auto code = bounds("connection.nat.code");
    auto copy = bounds("connection.nat.copy");
    EXPECT_GE(copy.origin.x, code.origin.x + code.size.width) << "beside it on a wide sheet";
    // The copy button begins above the lower edge of the code, so the two share a line.
    EXPECT_LT(copy.origin.y, code.origin.y + code.size.height);
    EXPECT_EQ(labelOf("connection.nat.code"), "V1-APDM-APDF-46-UPNW");

    int minimum = 0, natural = 0, ignored = 0;
    row->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, ignored, ignored);
    // A minimum below the natural width shows that the row has a narrower arrangement to fall back
    // on; without one the rest would prove nothing.
    ASSERT_LT(minimum, natural);
    const int narrow = minimum;
    int height = 0;
    // The height is asked for at the narrow width, because stacking the two needs more height than
    // the single line.
    row->measure(Gtk::Orientation::VERTICAL, narrow, height, ignored, ignored, ignored);
    // Gives the row the narrow width directly, without resizing the window. It comes after the
    // measuring, which GTK expects before an allocation.
    row->size_allocate(Gtk::Allocation(0, 0, narrow, height), -1);
    code = bounds("connection.nat.code");
    copy = bounds("connection.nat.copy");
    // Half a point is allowed for rounding: if the code ends at 20, the button must begin at 29.5
    // or lower down.
    EXPECT_GE(copy.origin.y, code.origin.y + code.size.height + 10 - 0.5) << "under the code, 10 points apart";
    EXPECT_EQ(labelOf("connection.nat.code"), "V1-APDM-APDF-46-UPNW");
}

TEST_F(NATDiagnosticViewTest, CopyPutsTheCodeOnTheClipboard) {
    sheet(openNAT);
    click("connection.nat.copy");
    std::optional<std::string> text;
    bool read = false;
    // The clipboard answers later through a callback that writes into these locals, so the test
    // has to wait for it before comparing. No text at all stays nullopt and fails.
    ui::readClipboardText([&](std::optional<std::string> value) {
        text = value;
        read = true;
    });
    MainLoop::runUntil([&] { return read; }, std::chrono::seconds(3));
    EXPECT_EQ(text, openNAT.code());
}

}  // namespace
}  // namespace vexa::diagnostics::views
