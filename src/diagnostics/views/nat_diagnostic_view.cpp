#include "diagnostics/views/nat_diagnostic_view.h"

#include <clocale>

#include "base/main_loop.h"
#include "base/strings.h"
#include "diagnostics/nat_comparison_page.h"
#include "diagnostics/nat_probe.h"
#include "platform/webview/webkit_web_view.h"
#include "ui/first_that_fits.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"
#include "ui/width_clamp.h"

namespace vexa::diagnostics::views {

using Stage = NATDiagnosis::Stage;
using Summary = NATDiagnosis::Summary;

namespace {

enum class Tone { positive, caution, secondary };

struct Headline {
    const char* title;
    const char* symbol;
    Tone tone;
    const char* hint;
};

Headline headline(Summary summary) {
    switch (summary) {
        case Summary::open: return {"nat.summary.open", "checkmark.circle.fill", Tone::positive, "nat.hint.open"};
        case Summary::address:
            return {"nat.summary.address", "arrow.left.arrow.right.circle.fill", Tone::positive, "nat.hint.address"};
        case Summary::strict:
            return {"nat.summary.strict", "line.3.horizontal.decrease.circle", Tone::caution, "nat.hint.strict"};
        case Summary::varies: return {"nat.summary.varies", "arrow.triangle.branch", Tone::caution, "nat.hint.varies"};
        case Summary::partial:
            return {"nat.summary.partial", "questionmark.circle", Tone::secondary, "nat.hint.partial"};
        case Summary::vsix: return {"nat.summary.vsix", "globe", Tone::positive, "nat.hint.vsix"};
        case Summary::none: return {"nat.summary.none", "exclamationmark.circle", Tone::caution, "nat.hint.none"};
        case Summary::changed: return {"nat.summary.changed", "arrow.clockwise", Tone::caution, "nat.hint.changed"};
    }
    return {"nat.summary.none", "exclamationmark.circle", Tone::caution, "nat.hint.none"};
}

const char* stageKey(Stage stage) {
    switch (stage) {
        case Stage::ipv4: return "nat.stage.vfour";
        case Stage::mapping: return "nat.stage.mapping";
        case Stage::filtering: return "nat.stage.filter";
        case Stage::ipv6: return "nat.stage.vsix";
        case Stage::gateway: return "nat.stage.router";
    }
    return "nat.stage.vfour";
}

const char* describe(NATDiagnosis::Mapping mapping) {
    using M = NATDiagnosis::Mapping;
    switch (mapping) {
        case M::independent: return "nat.mapping.independent";
        case M::address: return "nat.mapping.address";
        case M::addressPort: return "nat.mapping.port";
        case M::dependent: return "nat.mapping.dependent";
        case M::differentIPs: return "nat.mapping.ips";
        case M::unknown: return "nat.mapping.unknown";
    }
    return "nat.mapping.unknown";
}

const char* describe(NATDiagnosis::Filtering filtering) {
    using F = NATDiagnosis::Filtering;
    switch (filtering) {
        case F::independent: return "nat.filtering.independent";
        case F::address: return "nat.filtering.address";
        case F::addressPort: return "nat.filtering.port";
        case F::unknown: return "nat.filtering.unknown";
    }
    return "nat.filtering.unknown";
}

void tone(Gtk::Widget& widget, Tone t) {
    widget.add_css_class(t == Tone::positive  ? "vexa-accent-text"
                         : t == Tone::caution ? "vexa-warning-text"
                                              : "vexa-secondary-text");
}

Gtk::Label& text(const std::string& content, const char* style = nullptr, bool secondary = false) {
    auto* label = Gtk::make_managed<Gtk::Label>(content);
    label->set_xalign(0);
    label->set_wrap(true);
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    if (style) label->add_css_class(style);
    if (secondary) label->add_css_class("vexa-secondary-text");
    return *label;
}

Gtk::Box& card(int spacing) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, spacing);
    box->add_css_class("vexa-card");
    box->set_hexpand(true);
    return *box;
}

Gtk::Image& symbol(const std::string& name, int size = 0) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(ui::iconForSymbol(name));
    if (size > 0) image->set_pixel_size(size);
    return *image;
}

// A label and a symbol side by side on a button.
void labelled(Gtk::Button& button, const std::string& title, const std::string& symbolName) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    box->set_halign(Gtk::Align::CENTER);
    box->append(symbol(symbolName));
    box->append(*Gtk::make_managed<Gtk::Label>(title));
    button.set_child(*box);
    ui::accessibleLabel(button, title);
}

// A detail row: the title, then its value at the trailing edge.
Gtk::Box& row(const std::string& title, const std::string& value, Tone valueTone) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto& name = text(title);
    name.set_hexpand(true);
    box->append(name);
    auto& shown = text(value);
    shown.set_xalign(1);
    tone(shown, valueTone);
    box->append(shown);
    return *box;
}

Gtk::Box& answerRow(const std::string& title, bool responded) {
    return row(title, localized(responded ? "nat.responded" : "nat.unconfirmed"),
               responded ? Tone::positive : Tone::secondary);
}

// The decorative laptop, router and globe joined by connectors.
Gtk::Widget& illustration() {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    box->set_halign(Gtk::Align::CENTER);
    box->set_margin_top(12);
    box->set_margin_bottom(12);
    const char* names[] = {"laptopcomputer", "wifi.router", "globe"};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            auto* connector = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
            connector->set_size_request(28, -1);
            connector->set_valign(Gtk::Align::CENTER);
            box->append(*connector);
        }
        auto& image = symbol(names[i], 26);
        tone(image, Tone::positive);
        box->append(image);
    }
    ui::hideFromAccessibility(*box);
    return *box;
}

}  // namespace

// --- the sheet's state -------------------------------------------------------------------------------------

struct NATDiagnosticView::State {
    NATDiagnosticEnvironment environment;
    std::function<void()> dismiss;
    std::optional<Uuid> runID;
    Stage stage = Stage::ipv4;
    bool checkGateway = false;
    bool checkedGateway = false;
    std::optional<NATDiagnosis> report;
    bool comparing = false;
    ScopedTask task;
    std::function<void()> changed;
    std::unique_ptr<platform::webview::WebView> page;

    // A change of `runID` cancels the run of the previous value and starts the next one's.
    void setRun(std::optional<Uuid> id, const std::weak_ptr<State>& self) {
        runID = id;
        task.cancel();
        if (id) task = spawn(NATDiagnosticView::run(self, *id, checkGateway, environment.runner));
    }
};

std::string comparisonLanguage(const std::string& locale) {
    return locale == "ja" || locale.starts_with("ja_") || locale.starts_with("ja.") || locale.starts_with("ja@")
               ? "ja"
               : "en";
}

NATRunner liveNATRunner(std::shared_ptr<UserDefaults> defaults) {
    return [defaults](bool includeGateway, std::function<void(Stage)> progress) {
        return NATProbe::run(includeGateway, std::move(progress), NATProbe::Hosts::of(*defaults));
    };
}

NATDiagnosticEnvironment NATDiagnosticEnvironment::live(std::shared_ptr<UserDefaults> defaults) {
    NATDiagnosticEnvironment environment;
    environment.hasSTUNServer = !NATProbe::Hosts::of(*defaults).primary.empty();
    environment.runner = liveNATRunner(std::move(defaults));
    const char* locale = std::setlocale(LC_MESSAGES, nullptr);
    environment.language = comparisonLanguage(locale ? locale : "");
    environment.comparisonPage = NATComparisonPage::defaultFile();
    environment.webViews = platform::webview::defaultWebViewFactory();
    return environment;
}

Task<void> NATDiagnosticView::run(std::weak_ptr<State> weak, Uuid id, bool includeGateway, NATRunner runner) {
    auto progress = [weak, id](Stage stage) {
        MainLoop::post([weak, id, stage] {
            auto state = weak.lock();
            if (!state || state->runID != id) return;
            state->stage = stage;
            if (state->changed) state->changed();
        });
    };
    auto running = runner(includeGateway, std::move(progress));
    auto result = co_await std::move(running);
    if (co_await isCancelled()) co_return;
    auto state = weak.lock();
    if (!state || state->runID != id) co_return;
    state->checkedGateway = includeGateway;
    state->report = result;
    state->runID.reset();
    if (state->changed) state->changed();
}

// --- the sheet -----------------------------------------------------------------------------------------------

NATDiagnosticView::NATDiagnosticView(NATDiagnosticEnvironment environment, std::optional<NATDiagnosis> initial,
                                     std::function<void()> dismiss)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), state_(std::make_shared<State>()) {
    ui::installStyles();
    state_->environment = std::move(environment);
    state_->dismiss = std::move(dismiss);
    state_->report = std::move(initial);
    state_->changed = [this] { rebuild(); };
    add_css_class("vexa-window-background");
    set_size_request(500, 440);
    rebuild();
}

NATDiagnosticView::~NATDiagnosticView() {
    // Stops a run under way before the sheet goes away; its late reports find no state.
    state_->changed = nullptr;
    state_->task.cancel();
}

void NATDiagnosticView::start() {
    if (state_->runID || !state_->environment.hasSTUNServer) return;
    state_->report.reset();
    state_->stage = Stage::ipv4;
    state_->setRun(Uuid::random(), state_);
    rebuild();
}

void NATDiagnosticView::cancel() {
    if (!state_->runID) return;
    state_->setRun(std::nullopt, state_);
    rebuild();
}

void NATDiagnosticView::enteredBackground() { cancel(); }

void NATDiagnosticView::close() {
    state_->setRun(std::nullopt, state_);
    if (state_->dismiss) state_->dismiss();
}

void NATDiagnosticView::compare() {
    state_->comparing = true;
    rebuild();
}

void NATDiagnosticView::back() {
    state_->comparing = false;
    rebuild();
}

void NATDiagnosticView::setCheckGateway(bool on) {
    if (state_->runID || state_->checkGateway == on) return;
    state_->checkGateway = on;
}

const std::optional<Uuid>& NATDiagnosticView::runID() const { return state_->runID; }
Stage NATDiagnosticView::stage() const { return state_->stage; }
const std::optional<NATDiagnosis>& NATDiagnosticView::report() const { return state_->report; }
bool NATDiagnosticView::comparing() const { return state_->comparing; }
bool NATDiagnosticView::checkedGateway() const { return state_->checkedGateway; }
platform::webview::WebView* NATDiagnosticView::comparisonView() const {
    return state_->comparing ? state_->page.get() : nullptr;
}

std::optional<std::string> NATDiagnosticView::code() const {
    if (!state_->report) return std::nullopt;
    return state_->report->code();
}

void NATDiagnosticView::rebuild() {
    while (auto* child = get_first_child()) remove(*child);
    if (!state_->comparing) state_->page.reset();

    // Toolbar: back while comparing, close always; the title between them.
    auto* bar = Gtk::make_managed<Gtk::CenterBox>();
    bar->add_css_class("vexa-raised-surface");
    bar->set_margin_start(8);
    bar->set_margin_end(8);
    bar->set_margin_top(6);
    bar->set_margin_bottom(6);
    if (state_->comparing) {
        auto* back = Gtk::make_managed<Gtk::Button>();
        labelled(*back, localized("action.back"), "chevron.backward");
        ui::styleSecondary(*back);
        back->signal_clicked().connect([this] { this->back(); });
        bar->set_start_widget(*back);
    }
    auto* title = Gtk::make_managed<Gtk::Label>(localized(state_->comparing ? "nat.compare" : "nat.title"));
    title->add_css_class("heading");
    bar->set_center_widget(*title);
    auto* closeButton = Gtk::make_managed<Gtk::Button>(localized("action.close"));
    ui::identify(*closeButton, "connection.nat.close", localized("action.close"));
    ui::stylePrimary(*closeButton, true);
    closeButton->signal_clicked().connect([this] { close(); });
    bar->set_end_widget(*closeButton);
    append(*bar);

    append(state_->comparing ? comparisonArea() : reportArea());
}

Gtk::Widget& NATDiagnosticView::comparisonArea() {
    const auto html = NATComparisonPage::html(code(), state_->environment.language, state_->environment.comparisonPage);
    if (!html || !state_->environment.webViews) {
        state_->page.reset();
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
        box->set_name("connection.nat.page.unavailable");
        box->set_vexpand(true);
        box->set_valign(Gtk::Align::CENTER);
        auto& image = symbol("exclamationmark.triangle", 40);
        image.add_css_class("vexa-secondary-text");
        box->append(image);
        auto& label = text(localized("nat.page.unavailable"), "title-3");
        label.set_xalign(0.5);
        box->append(label);
        return *box;
    }
    if (!state_->page) {
        platform::webview::WebViewConfiguration configuration;
        configuration.ephemeral = true;
        configuration.transparent = false;
        state_->page = state_->environment.webViews(configuration);
        // The page is ours and static: it goes nowhere else.
        state_->page->decidePolicy = [](const platform::webview::NavigationAction& action) {
            return action.url.empty() || action.url == "about:blank";
        };
        state_->page->loadHTML(*html);
    }
    auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    frame->set_vexpand(true);
    frame->set_name("connection.nat.page");
    // The view holds its widget, which moves from the frame of the last rebuild to this one.
    if (auto* widget = platform::webview::widgetOf(*state_->page)) {
        if (gtk_widget_get_parent(widget)) gtk_widget_unparent(widget);
        gtk_widget_set_vexpand(widget, true);
        gtk_widget_set_hexpand(widget, true);
        gtk_box_append(frame->gobj(), widget);
    }
    return *frame;
}

Gtk::Widget& NATDiagnosticView::reportArea() {
    auto& s = *state_;
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    column->set_margin(18);

    if (!s.environment.hasSTUNServer) {
        auto& none = text(localized("nat.stun.none"), nullptr, true);
        none.set_name("connection.nat.noSTUN");
        column->append(none);
        return *column;
    }
    if (s.report) {
        const auto h = headline(s.report->summary());
        auto& summary = card(9);
        summary.set_name("connection.nat.summary");
        auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 9);
        auto& glyph = symbol(h.symbol, 24);
        tone(glyph, h.tone);
        top->append(glyph);
        auto& verdict = text(localized(h.title), "vexa-title");
        verdict.add_css_class("vexa-bold");
        top->append(verdict);
        summary.append(*top);
        summary.append(text(localized(h.hint), "vexa-callout", true));
        // One element for assistive technologies: the verdict and its hint.
        ui::accessibleLabel(summary, localized(h.title) + ". " + localized(h.hint));
        column->append(summary);

        if (!s.report->routeChanged) {
            const auto resultCode = s.report->code();
            auto& codeCard = card(12);
            auto& codeTitle = text(localized("nat.code"), "vexa-subheadline", true);
            codeTitle.add_css_class("vexa-medium");
            codeCard.append(codeTitle);
            // The code and the copy button on one line, or the code above the button when that does not fit.
            auto codeAndCopy = [&](Gtk::Orientation orientation, int spacing) -> Gtk::Box& {
                auto* box = Gtk::make_managed<Gtk::Box>(orientation, spacing);
                auto& codeText = text(resultCode, "vexa-headline");
                codeText.set_name("connection.nat.code");
                codeText.set_selectable(true);
                codeText.set_wrap(false);
                codeText.add_css_class("monospace");
                tone(codeText, Tone::positive);
                auto* copy = Gtk::make_managed<ui::CopyButton>(localized("action.copy"), resultCode);
                ui::identify(*copy, "connection.nat.copy", localized("action.copy"));
                if (orientation == Gtk::Orientation::HORIZONTAL) codeText.set_hexpand(true);
                else copy->set_halign(Gtk::Align::START);
                box->append(codeText);
                box->append(*copy);
                return *box;
            };
            auto* codeRow = Gtk::make_managed<ui::FirstThatFits>();
            codeRow->set_name("connection.nat.code.row");
            codeRow->add(codeAndCopy(Gtk::Orientation::HORIZONTAL, 8));
            codeRow->add(codeAndCopy(Gtk::Orientation::VERTICAL, 10));
            codeCard.append(*codeRow);
            codeCard.append(text(localized("nat.share.hint"), "vexa-footnote", true));
            auto* compareButton = Gtk::make_managed<Gtk::Button>();
            labelled(*compareButton, localized("nat.compare"), "arrow.left.arrow.right");
            ui::identify(*compareButton, "connection.nat.compare", localized("nat.compare"));
            ui::styleSecondary(*compareButton);
            compareButton->signal_clicked().connect([this] { compare(); });
            codeCard.append(*compareButton);
            column->append(codeCard);

            auto& details = card(12);
            details.append(text(localized("nat.details"), "vexa-headline"));
            details.append(answerRow(localized("nat.ipvfour"), s.report->ipv4));
            details.append(answerRow(localized("nat.ipvsix"), s.report->ipv6));
            if (s.report->ipv4) {
                auto block = [&](const std::string& title, bool unknown, std::string_view raw, const char* key) {
                    details.append(*Gtk::make_managed<Gtk::Separator>());
                    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
                    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
                    auto& name = text(title);
                    name.set_hexpand(true);
                    line->append(name);
                    auto& value = text(unknown ? localized("nat.unknown") : std::string(raw));
                    value.set_xalign(1);
                    if (!unknown) {
                        value.add_css_class("monospace");
                        value.set_markup("<b>" + Glib::Markup::escape_text(std::string(raw)) + "</b>");
                    }
                    line->append(value);
                    box->append(*line);
                    box->append(text(localized(key), "vexa-footnote", true));
                    details.append(*box);
                };
                block(localized("nat.mapping"), s.report->mapping == NATDiagnosis::Mapping::unknown,
                      NATDiagnosis::rawValue(s.report->mapping), describe(s.report->mapping));
                block(localized("nat.filtering"), s.report->filtering == NATDiagnosis::Filtering::unknown,
                      NATDiagnosis::rawValue(s.report->filtering), describe(s.report->filtering));
            }
            if (!s.report->gateway) {
                if (s.checkedGateway) {
                    auto& unknown = text(localized("nat.gateway.unknown"), "vexa-footnote", true);
                    unknown.set_name("connection.nat.gateway.unknown");
                    details.append(unknown);
                }
            } else {
                const auto& g = *s.report->gateway;
                details.append(*Gtk::make_managed<Gtk::Separator>());
                details.append(text(localized("nat.gateway"), "vexa-headline"));
                details.append(answerRow("UPnP IGD", g.upnp));
                details.append(answerRow("PCP", g.pcp));
                details.append(answerRow("NAT-PMP", g.natPMP));
                if (g.differentWAN) {
                    auto& mismatch = text(localized("nat.gateway.mismatch"), "vexa-footnote");
                    tone(mismatch, Tone::caution);
                    details.append(mismatch);
                }
                details.append(text(localized("nat.gateway.detail"), "vexa-footnote", true));
            }
            details.append(text(localized("nat.snapshot"), "vexa-footnote", true));
            column->append(details);
        }
    }

    if (!s.runID) {
        auto& idle = card(12);
        if (!s.report) {
            idle.append(illustration());
            auto& intro = text(localized("nat.intro"), "vexa-title");
            intro.add_css_class("vexa-bold");
            idle.append(intro);
            idle.append(text(localized("nat.description"), "vexa-callout", true));
            idle.append(*Gtk::make_managed<Gtk::Separator>());
        }
        auto* option = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto& optionTitle = text(localized("nat.router.option"));
        optionTitle.set_hexpand(true);
        option->append(optionTitle);
        auto* toggle = Gtk::make_managed<Gtk::Switch>();
        toggle->set_valign(Gtk::Align::CENTER);
        toggle->set_active(s.checkGateway);
        ui::identify(*toggle, "connection.nat.includeGateway", localized("nat.router.option"));
        toggle->property_active().signal_changed().connect([this, toggle] { setCheckGateway(toggle->get_active()); });
        option->append(*toggle);
        idle.append(*option);
        idle.append(text(localized("nat.router.hint"), "vexa-footnote", true));
        auto* startButton = Gtk::make_managed<Gtk::Button>();
        const auto startTitle = localized(s.report ? "nat.repeat" : "nat.start");
        labelled(*startButton, startTitle, s.report ? "arrow.clockwise" : "waveform.path.ecg");
        ui::identify(*startButton, "connection.nat.start", startTitle);
        ui::stylePrimary(*startButton);
        startButton->set_hexpand(true);
        startButton->signal_clicked().connect([this] { start(); });
        idle.append(*startButton);
        idle.append(text(localized("nat.privacy"), "vexa-footnote", true));
        column->append(idle);
    } else {
        auto& running = card(18);
        running.append(illustration());
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        spinner->start();
        spinner->set_size_request(24, 24);
        running.append(*spinner);
        auto& stageText = text(localized(stageKey(s.stage)), "vexa-headline");
        stageText.set_xalign(0.5);
        stageText.set_justify(Gtk::Justification::CENTER);
        stageText.set_name("connection.nat.stage");
        running.append(stageText);
        auto& hint = text(localized("nat.progress.hint"), "vexa-footnote", true);
        hint.set_xalign(0.5);
        running.append(hint);
        auto* cancelButton = Gtk::make_managed<Gtk::Button>(localized("action.cancel"));
        ui::identify(*cancelButton, "connection.nat.cancel", localized("action.cancel"));
        ui::styleSecondary(*cancelButton);
        cancelButton->set_halign(Gtk::Align::CENTER);
        cancelButton->signal_clicked().connect([this] { cancel(); });
        running.append(*cancelButton);
        column->append(running);
    }

    if (!s.report && !s.runID) {
        auto* compareButton = Gtk::make_managed<Gtk::Button>();
        labelled(*compareButton, localized("nat.compare"), "arrow.left.arrow.right");
        ui::identify(*compareButton, "connection.nat.compare", localized("nat.compare"));
        ui::styleSecondary(*compareButton);
        compareButton->signal_clicked().connect([this] { compare(); });
        column->append(*compareButton);
    }

    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_name("connection.nat.diagnosis");
    scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller->set_vexpand(true);
    scroller->add_css_class("vexa-window-background");
    scroller->set_child(*Gtk::make_managed<ui::WidthClamp>(*column, 580));
    return *scroller;
}

// --- the button ---------------------------------------------------------------------------------------------

NATDiagnosticButton::NATDiagnosticButton(bool settings, EnvironmentMaker environment)
    : environment_(std::move(environment)) {
    ui::installStyles();
    set_has_frame(false);
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 9);
    auto& icon = symbol("network");
    content->append(icon);
    auto* label = Gtk::make_managed<Gtk::Label>(localized("nat.title"));
    label->set_xalign(0);
    label->set_hexpand(true);
    content->append(*label);
    if (settings) {
        auto& chevron = symbol("chevron.forward");
        chevron.add_css_class("vexa-secondary-text");
        content->append(chevron);
    }
    content->add_css_class("vexa-accent-text");
    set_child(*content);
    set_hexpand(true);
    ui::identify(*this, "connection.nat.open", localized("nat.title"));
    signal_clicked().connect([this] { present(); });
}

NATDiagnosticButton::~NATDiagnosticButton() { dismiss(); }

void NATDiagnosticButton::present() {
    if (sheet_) return sheet_->present();
    sheet_ = std::make_unique<Gtk::Window>();
    sheet_->set_modal(true);
    sheet_->set_name("connection.nat.sheet");
    sheet_->set_title(localized("nat.title"));
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) sheet_->set_transient_for(*window);
    sheet_->set_default_size(660, 640);
    // Dismissing goes through the main loop: the sheet asks from inside its own handlers.
    auto later = [this, guard = std::weak_ptr<bool>(alive_)] {
        MainLoop::post([this, guard] {
            if (guard.lock()) dismiss();
        });
    };
    auto* view = Gtk::make_managed<NATDiagnosticView>(environment_(), std::nullopt, later);
    view_ = view;
    sheet_->set_child(*view);
    sheet_->signal_close_request().connect(
        [this] {
            if (view_) view_->close();
            return true;
        },
        false);
    // Minimised or hidden: the run stops, as when the application goes to the background.
    sheet_->signal_realize().connect([this] {
        auto surface = sheet_->get_surface();
        auto toplevel = std::dynamic_pointer_cast<Gdk::Toplevel>(surface);
        if (!toplevel) return;
        toplevel->property_state().signal_changed().connect([this, weak = std::weak_ptr<Gdk::Toplevel>(toplevel)] {
            auto t = weak.lock();
            if (t && view_ && (t->get_state() & Gdk::Toplevel::State::MINIMIZED) == Gdk::Toplevel::State::MINIMIZED)
                view_->enteredBackground();
        });
    });
    sheet_->signal_hide().connect([this] {
        if (view_) view_->enteredBackground();
    });
    sheet_->present();
}

void NATDiagnosticButton::dismiss() {
    if (!sheet_) return;
    auto sheet = std::move(sheet_);
    view_ = nullptr;
    sheet->unset_child();
    sheet->hide();
}

}  // namespace vexa::diagnostics::views
