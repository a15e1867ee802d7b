/*
 * Draws a program status as a row of three labels (icon, title, time) and, beside an optional
 * title, as several such rows of which one that fits is shown. Each change ends in refresh(),
 * which makes a new badge from the stored status and the current time, writes labels and colours
 * from it, and sets the timer for the next change. The titled view builds one line per alternative
 * and listens to the first, rebuilding once the set of alternatives differs. Start times and now()
 * are both seconds since 1970, so they can be subtracted.
 */
#include "terminal/views/terminal_status_view.h"

#include <cmath>
#include <cstdio>

#include "ui/first_that_fits.h"

namespace vexa::terminal {

namespace {
// Linux has no symbol set of these names: the badge draws a glyph for each.
const char* glyphOf(TerminalProgramStatus status) {
    // There is no default case, so a compiler's switch warning can point out a status added
    // without a glyph; a value outside the enum falls through to the empty string.
    switch (status) {
        case TerminalProgramStatus::idle:
            return "\u25CB";  // circle
        case TerminalProgramStatus::working:
            return "\u22EF";  // ellipsis
        case TerminalProgramStatus::waiting:
            return "\u23F8";  // pause
        case TerminalProgramStatus::permission:
            return "\u270B";  // raised hand
        case TerminalProgramStatus::question:
            return "?";
        case TerminalProgramStatus::auth:
            return "\U0001F512";  // lock
        case TerminalProgramStatus::done:
            return "\u2713";  // check mark
        case TerminalProgramStatus::error:
            return "!";
    }
    return "";
}
// GTK has no settings object without a display, and the answer is then the light theme.
bool prefersDark() {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}
double now() { return secondsSince1970(std::chrono::system_clock::now()); }
}  // namespace

// Sinking the floating reference makes this object an owner of box_, so the widget outlives its
// removal from a parent until the destructor lets go.
TerminalStatusLineView::TerminalStatusLineView(TerminalStatusBadge::Style style) : style_(style) {
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 3);
    g_object_ref_sink(box_);
    gtk_widget_add_css_class(box_, "vexa-status");
    icon_ = gtk_label_new(nullptr);
    title_ = gtk_label_new(nullptr);
    time_ = gtk_label_new(nullptr);
    gtk_widget_add_css_class(time_, "numeric");
    for (GtkWidget* w : {icon_, title_, time_}) {
        gtk_widget_add_css_class(w, "vexa-caption-2");
        gtk_box_append(GTK_BOX(box_), w);
    }
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(box_), GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // A provider added to a style context styles that one widget and not its children, so each
    // label needs it as well as the box.
    for (GtkWidget* w : {icon_, title_, time_}) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css_),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    refresh();
}

// The timer goes first because its callback uses this object.
TerminalStatusLineView::~TerminalStatusLineView() {
    timer_.stop();
    g_object_unref(css_);
    g_object_unref(box_);
}

// A call without a tint clears an earlier one. The sent flag belongs to one start time: the same
// startedAt with only viewed changed keeps it, while another start, or going to or from none,
// resets it.
void TerminalStatusLineView::set(TerminalProgramStatus status, std::optional<double> startedAt, bool viewed,
                                 std::optional<Rgb> tint) {
    const bool newTimeline = startedAt != startedAt_;
    status_ = status;
    startedAt_ = startedAt;
    viewed_ = viewed;
    tint_ = tint;
    if (newTimeline) distantFutureSent_ = false;
    refresh();
}

// The tint counts only when the badge itself asks for it; otherwise the badge's colour is looked
// up for the current theme.
Rgb TerminalStatusLineView::colour() const {
    const auto c = badge_.color();
    if (c == BadgeColor::tint && tint_) return *tint_;
    return rgbOf(c, prefersDark());
}

// Joins the visible labels with single spaces, so a hidden time leaves no trailing space. The
// visible flag is the label's own, so this works before the box is in a window.
std::string TerminalStatusLineView::text() const {
    std::string out;
    for (GtkWidget* w : {icon_, title_, time_}) {
        if (!gtk_widget_get_visible(w)) continue;
        if (!out.empty()) out += ' ';
        out += gtk_label_get_text(GTK_LABEL(w));
    }
    return out;
}

void TerminalStatusLineView::refresh() {
    // The badge comes first: the label texts, colour() and the dimming below all read it.
    badge_ = makeStatusBadge(status_, startedAt_, viewed_, tint_.has_value(), now());
    const auto label = badge_.label(style_);
    // The label's icon only decides whether an icon is shown; the glyph drawn follows from the
    // status.
    gtk_label_set_text(GTK_LABEL(icon_), label.icon.empty() ? "" : glyphOf(status_));
    gtk_widget_set_visible(icon_, !label.icon.empty());
    gtk_label_set_text(GTK_LABEL(title_), label.title.c_str());
    gtk_widget_set_visible(title_, !label.title.empty());
    gtk_label_set_text(GTK_LABEL(time_), label.time.value_or("").c_str());
    gtk_widget_set_visible(time_, label.time.has_value());
    gtk_widget_set_tooltip_text(box_, label.accessibility.c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(box_), GTK_ACCESSIBLE_PROPERTY_LABEL, label.accessibility.c_str(),
                                   -1);
    const Rgb c = colour();
    const Rgb muted = rgbOf(BadgeColor::muted, prefersDark());
    // Dimming mutes the time here, while the icon and title keep the colour the badge gives.
    const Rgb timeColour = badge_.dimmed ? muted : c;
    char css[256];
    // With three digits in each component the rule is about 143 characters, so it fits the buffer.
    std::snprintf(css, sizeof css,
                  "box.vexa-status, label { color: rgb(%d,%d,%d); font-weight: 600; }"
                  " label.numeric { color: rgb(%d,%d,%d); font-feature-settings: \"tnum\"; }",
                  c.r, c.g, c.b, timeColour.r, timeColour.g, timeColour.b);
    gtk_css_provider_load_from_data(css_, css, -1);
    schedule();
    // Comes last, so that a listener reads the new badge and texts, with the next timer already
    // set.
    if (refreshed) refreshed();
}

void TerminalStatusLineView::allowShrinking() { gtk_label_set_ellipsize(GTK_LABEL(title_), PANGO_ELLIPSIZE_END); }

// Sets the timer for one coming change; the refresh it causes calls this again. Time matters only
// with a start, for a running status or a done one not yet viewed, so other states leave the timer
// stopped.
void TerminalStatusLineView::schedule() {
    timer_.stop();
    const bool timeline = startedAt_ && (isRunning(status_) || (status_ == TerminalProgramStatus::done && !viewed_));
    if (!timeline) return;
    TerminalStatusClock clock{*startedAt_, isRunning(status_), false};
    const double t = now();
    auto next = clock.nextDate(t, distantFutureSent_);
    // No next date, or an infinite one, means the text will not change by itself.
    if (!next || std::isinf(*next)) return;
    // Rounded up so the timer does not fire before the change and find the old text: 0.2504 s
    // becomes 251 ms. A date already passed gives 1 ms.
    const auto delay = std::chrono::milliseconds(static_cast<long long>(std::ceil((*next - t) * 1000)));
    timer_.start(std::max(delay, std::chrono::milliseconds(1)), false, [this] { refresh(); });
}

// --- TerminalTitledStatusView ---------------------------------------------------------------------------------

TerminalTitledStatusView::TerminalTitledStatusView(std::string titleClass, bool compact)
    : titleClass_(std::move(titleClass)), compact_(compact) {
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    g_object_ref_sink(box_);
    gtk_widget_set_hexpand(box_, TRUE);
    rebuild();
}

// Clearing the flag turns a rebuild still waiting in the main loop into nothing. The rows leave
// the box before the lines that own their status widgets are destroyed.
TerminalTitledStatusView::~TerminalTitledStatusView() {
    *alive_ = false;
    if (fits_) gtk_box_remove(GTK_BOX(box_), fits_);
    lines_.clear();
    g_object_unref(box_);
}

void TerminalTitledStatusView::set(std::optional<std::string> title, TerminalProgramStatus status,
                                   std::optional<double> startedAt, bool viewed) {
    title_ = std::move(title);
    status_ = status;
    startedAt_ = startedAt;
    viewed_ = viewed;
    rebuild();
}

// The wrapper is found again from the C widget; without one the answer is -1.
int TerminalTitledStatusView::shown() const {
    auto* fits = fits_ ? dynamic_cast<ui::FirstThatFits*>(Glib::wrap(fits_)) : nullptr;
    return fits ? fits->shown() : -1;
}

// Replaces all rows and lines, as the number and style of the alternatives can differ. It must not
// run inside a line's own callback, since it destroys that line.
void TerminalTitledStatusView::rebuild() {
    if (fits_) gtk_box_remove(GTK_BOX(box_), fits_);
    fits_ = nullptr;
    lines_.clear();
    auto* fits = Gtk::make_managed<ui::FirstThatFits>();
    fits->set_hexpand(true);
    for (const auto& alternative :
         titledLabelAlternatives(title_.has_value(), makeStatusBadge(status_, startedAt_, viewed_, false, now()))) {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, compact_ ? 2 : 5);
        row->set_halign(Gtk::Align::START);
        if (alternative.withTitle) {
            // Relies on alternatives with a title being offered only when title_ is set.
            auto* title = Gtk::make_managed<Gtk::Label>(*title_);
            title->add_css_class(titleClass_);
            title->set_xalign(0);
            row->append(*title);
        }
        auto line = std::make_unique<TerminalStatusLineView>(alternative.style);
        if (alternative.mayShrink) line->allowShrinking();
        // The line has no listener yet, so this refresh does not come back into refreshed()
        // halfway through the build.
        line->set(status_, startedAt_, viewed_);
        gtk_box_append(row->gobj(), line->widget());
        lines_.push_back(std::move(line));
        fits->add(*row);
    }
    // There must be at least one alternative. The list is worked out again from the first line's
    // own badge, made slightly later than the one above, so that refreshed() compares like with
    // like.
    badge_ = lines_.front()->badge();
    alternatives_ = titledLabelAlternatives(title_.has_value(), badge_);
    // Every line keeps its own time; the first one tells when the choice of alternatives changes.
    lines_.front()->refreshed = [this] { refreshed(); };
    fits_ = GTK_WIDGET(fits->gobj());
    gtk_box_append(GTK_BOX(box_), fits_);
    if (changed) changed(badge_);
}

// Runs inside the first line's refresh, on each of its timer ticks. With the same alternatives it
// only passes the new badge on.
void TerminalTitledStatusView::refreshed() {
    badge_ = lines_.front()->badge();
    if (titledLabelAlternatives(title_.has_value(), badge_) != alternatives_) {
        // Not from within the line that is replaced.
        MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
            if (auto a = alive.lock(); a && *a) rebuild();
        });
        // The listener is not called here, because the posted rebuild calls it with the new badge.
        return;
    }
    if (changed) changed(badge_);
}

}  // namespace vexa::terminal
