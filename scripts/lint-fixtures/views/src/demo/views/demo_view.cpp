// Lines marked "expect: <rule>" must be flagged with that rule; unmarked lines must not be flagged.
#include "demo/views/demo_view.h"

namespace {
// Builds a view from styled labels, localized texts and drawn colours, setting accepted forms
// beside ones a rule must flag. The demo classes pass when the fixture's style sheet or this
// view's own added rules cover them, and their names are followed through helpers, conditionals,
// an array and literal prefixes. Text keys are followed in a similar way, through a conditional, a
// local variable and a base constructor.
const char* const names[] = {"on", "off"};
const char* stateClass(bool on) { return on ? "on" : "demo-idle"; }
}  // namespace

Gtk::Label& demoLabel(const std::string& text, const char* cssClass) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    // The caller passing "demo-card" has a matching rule and the one passing "demo-lost" has none;
    // the flag lands here, where the class is applied, and not on that call.
    label->add_css_class(cssClass);  // expect: unstyled-class
    return *label;
}

DemoView::DemoView(bool on, const std::string& tone, const std::string& name) {
    // This rule is what lets "demo-own" pass further down.
    ui::addStyles(".demo-own { color: @vexa_accent; }");
    area_.add_css_class("demo-area");
    // The selector given here counts as a rule for "demo-area", although the class is added one
    // line earlier.
    provider_.load(terminal::backgroundRule(".demo-area", "#101010", 85));
    add_css_class("demo-card");
    add_css_class("caption");
    add_css_class("demo-own");
    add_css_class("demo-unstyled");                  // expect: unstyled-class
    badge_.add_css_class(on ? "on" : "demo-ghost");  // expect: unstyled-class
    badge_.add_css_class(names[on ? 1 : 0]);
    badge_.add_css_class(stateClass(on));        // expect: unstyled-class
    gtk_widget_add_css_class(dot_, "demo-dot");  // expect: unstyled-class
    ui::setClass(badge_, "off", !on);
    // The literal prefix matches vexa-state-accent, vexa-state-warning and vexa-state-muted in the
    // sheet, while "demo-tone-" begins no class there.
    chip_.add_css_class("vexa-state-" + tone);
    chip_.add_css_class(std::string("demo-tone-") + tone);  // expect: unstyled-class
    append(demoLabel("Demo", "demo-card"));
    append(demoLabel("Lost", "demo-lost"));
    DemoOptions options;
    options.metricClass = "demo-metric";  // expect: unstyled-class

    title_.set_text(localized("demo.title"));
    title_.set_text(localized("demo.missing"));                                         // expect: missing-text-key
    title_.set_text(localizedFormat(on ? "demo.state.on" : "demo.state.off", {name}));  // expect: missing-text-key
    const char* key = "demo.local.missing";
    title_.set_text(localized(key));                          // expect: missing-text-key
    title_.set_text(localized("demo.prefix." + name));        // expect: missing-text-key
    title_.set_text(localized("notification.open." + name));  // expect: missing-text-key
    // With no literal part there is no key to look up, so a name known only at run time passes.
    title_.set_text(localized(name));
    // localized("demo.in.a.comment") and "localized(\"demo.in.a.string\")" are no lookups.
    log("localized(\"demo.in.a.string\")");
}

class DemoFailure : public KeyedError {
public:
    // A key handed to the base constructor is checked like one passed to localized().
    DemoFailure() : KeyedError("demo.failure") {}  // expect: missing-text-key
};

void DemoView::drawLine(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
    const auto colour = ui::paletteColour(*this, "vexa_accent");
    // The channels come from the palette, so a literal opacity of 0.5 alone is accepted.
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), 0.5);
    ui::setSource(cr, ui::paletteColour(*this, "vexa_strong_hairline"));
    cr->set_source_rgb(0x1F / 255.0, 0xA8 / 255.0, 0x55 / 255.0);  // expect: drawn-colour
    cairo_set_source_rgba(cr->cobj(), 1, 1, 1, 0.4);               // expect: drawn-colour
    drawMark(cr, ui::RGBA{255, 255, 255, 1});                      // expect: drawn-colour
}

void DemoView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
    const GdkRGBA black{0, 0, 0, 1};         // expect: drawn-colour
    const auto fill = Gdk::RGBA("#72EC7A");  // expect: drawn-colour
    gtk_snapshot_append_color(snapshot->gobj(), &black, &bounds_);
}

void DemoView::clearBackground() {
    // Alpha 0 shows no colour, so this literal passes where the opaque black in snapshot_vfunc is
    // flagged.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
}
