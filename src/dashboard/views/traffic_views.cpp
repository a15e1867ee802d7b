/*
 * Shows connection traffic and the time since the connection started, working only on timers while
 * on screen. The grid builds a list of rows and, unless text is at an accessibility size, a wide
 * layout of columns beside it; update() writes the same figures into both, so either can be
 * displayed at once. Elapsed time runs on chains of one-second callbacks, each scheduling the
 * next, which start on map and are cancelled on unmap and destruction. MetricsObserver ties a
 * metrics observation to a widget's visibility in the same way.
 */
#include "dashboard/views/traffic_views.h"

#include "base/strings.h"
#include "dashboard/traffic_texts.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

namespace {

// Fractions are kept, and the result is negative if `start` lies ahead of the clock.
double secondsSince(const Clock& clock, Date start) {
    return std::chrono::duration<double>(clock.now() - start).count();
}

// The label is managed, so the caller must append it to a container, which then owns it; the
// returned reference is good only as long as that label lives.
Gtk::Label& label(const std::string& text, std::initializer_list<const char*> classes) {
    auto* made = Gtk::make_managed<Gtk::Label>(text);
    for (const char* c : classes) made->add_css_class(c);
    return *made;
}

}  // namespace

// --- observation -------------------------------------------------------------------------------------------

MetricsObserver::MetricsObserver(Gtk::Widget& widget, std::shared_ptr<ConnectionMetrics> metrics, bool enabled,
                                 bool includeLANAddresses)
    : observation_(std::move(metrics), enabled, includeLANAddresses) {
    mapped_ = widget.signal_map().connect([this] { observation_.setVisible(true); });
    unmapped_ = widget.signal_unmap().connect([this] { observation_.setVisible(false); });
    // A widget that is already mapped will not emit the map signal again for this observer, so its
    // visibility is passed on here.
    if (widget.get_mapped()) observation_.setVisible(true);
}

// The handlers capture `this`, and the widget may outlive the observer, so they must be gone
// before the observation is.
MetricsObserver::~MetricsObserver() {
    mapped_.disconnect();
    unmapped_.disconnect();
}

// --- elapsed time ------------------------------------------------------------------------------------------

ConnectionElapsedTime::ConnectionElapsedTime(const std::string& title, std::optional<Date> startedAt,
                                             std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8), startedAt_(startedAt), clock_(std::move(clock)), title_(title) {
    ui::installStyles();
    title_.set_xalign(0);
    title_.set_hexpand(true);
    title_.set_wrap(true);
    value_.set_xalign(1);
    value_.add_css_class("connection-figures");
    append(title_);
    append(value_);
    set_name("connection.status.elapsed");
    signal_map().connect([this] { tick(); });
    signal_unmap().connect([this] { stop(); });
    // Fills in the text and accessible value before the first map; the timer this may start is
    // cancelled on the next line.
    tick();
    stop();  // ticks only while on screen
}

ConnectionElapsedTime::~ConnectionElapsedTime() { stop(); }

void ConnectionElapsedTime::setStartedAt(std::optional<Date> startedAt) {
    startedAt_ = startedAt;
    // Must be read before stop() clears it. A label that was idle because it had no start time,
    // yet is on screen, keeps the new timer; one that is idle and off screen gets its text
    // refreshed and the timer cancelled again.
    const bool running = cancel_ != nullptr;
    stop();
    tick();
    if (!running && !get_mapped()) stop();
}

// Can be called repeatedly: clearing `cancel_` makes a second call do nothing, and also serves as
// the sign that no timer is running.
void ConnectionElapsedTime::stop() {
    if (cancel_) cancel_();
    cancel_ = nullptr;
}

void ConnectionElapsedTime::tick() {
    // Reached from the map signal, from setStartedAt() and from the timer itself, so any earlier
    // timer is dropped first and there is never more than one chain. Without a start time nothing
    // is scheduled, and the text stays until setStartedAt() or the next map.
    stop();
    if (!startedAt_) {
        value_.set_text(localized("status.unavailable"));
    } else {
        value_.set_text(elapsedHoursText(secondsSince(*clock_, *startedAt_)));
        cancel_ = clock_->schedule(std::chrono::seconds(1), [this] { tick(); });
    }
    ui::accessibleLabel(*this, title_.get_text());
    ui::accessibleValue(*this, value_.get_text());
}

// --- traffic grid ------------------------------------------------------------------------------------------

ConnectionTrafficGrid::ConnectionTrafficGrid(Options options, std::shared_ptr<Clock> clock,
                                             std::optional<bool> accessibilitySize)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), options_(std::move(options)), clock_(std::move(clock)) {
    ui::installStyles();
    add_css_class("connection-figures");
    set_hexpand(true);
    set_halign(Gtk::Align::FILL);
    // An explicit argument overrides the size derived from the text scaling factor.
    const bool accessible = accessibilitySize.value_or(ui::isAccessibilitySize(ui::textScalingFactor()));
    const auto& id = options_.idPrefix;

    list_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    list_->append(row(localized("statistics.send.rate"), id + ".send", send_));
    list_->append(row(localized("statistics.receive.rate"), id + ".receive", receive_));
    list_->append(row(localized("statistics.sent.total"), id + ".sentTotal", sent_));
    list_->append(row(localized("statistics.received.total"), id + ".receivedTotal", received_));
    if (options_.showsElapsed) {
        // Keeps its own timer and map handlers; the grid just forwards the start time to it.
        rowElapsed_ = Gtk::make_managed<ConnectionElapsedTime>(localized("connection.duration"), std::nullopt, clock_);
        list_->append(*rowElapsed_);
    }
    // At accessibility sizes the list stands alone, leaving `wide_`, `wideElapsed_` and the `wide`
    // label of each figure unset. The other methods depend on checking for that.
    if (accessible) {
        append(*list_);
    } else {
        wide_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        wide_->set_valign(Gtk::Align::START);
        wide_->append(column("arrow.up.right", localized("action.send"), localized("statistics.send.rate"),
                             localized("statistics.sent.total"), id + ".send", id + ".sentTotal", true));
        wide_->append(column("arrow.down.left", localized("connection.receive"), localized("statistics.receive.rate"),
                             localized("statistics.received.total"), id + ".receive", id + ".receivedTotal", false));
        if (options_.showsElapsed) {
            auto* elapsed = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 5);
            elapsed->set_halign(options_.frameAlignment);
            elapsed->set_hexpand(true);
            elapsed->set_margin_top(4);
            elapsed->set_margin_bottom(4);
            auto& title =
                label(localized("connection.duration"), {"vexa-caption", "vexa-semibold", "connection-muted"});
            title.set_halign(options_.columnAlignment);
            wideElapsed_ = &label("—", {options_.metricClass.c_str(), "connection-figure"});
            wideElapsed_->set_halign(options_.columnAlignment);
            elapsed->append(title);
            elapsed->append(*wideElapsed_);
            elapsed->set_name("connection.status.elapsed");
            wide_->append(*elapsed);
        }
        fits_ = Gtk::make_managed<ui::FirstThatFits>();
        fits_->add(*wide_);
        fits_->add(*list_);
        fits_->set_hexpand(true);
        append(*fits_);
    }
    // Restarts the wide layout's clock from the current time, so the text is right at once after a
    // spell off screen.
    signal_map().connect([this] { tickElapsed(); });
    signal_unmap().connect([this] {
        if (cancelTick_) cancelTick_();
        cancelTick_ = nullptr;
    });
    // Comes last because it writes into the labels that row() and column() have registered, giving
    // them their text for the state without statistics.
    update(std::nullopt, false);
}

// A pending callback holds `this` and must not fire after the grid is gone.
ConnectionTrafficGrid::~ConnectionTrafficGrid() {
    if (cancelTick_) cancelTick_();
}

// Besides building the row, stores its value label in `figure`, which is how update() and text()
// reach it later.
Gtk::Widget& ConnectionTrafficGrid::row(const std::string& text, const std::string& identifier, Figure& figure) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto& name = label(text, {});
    name.set_xalign(0);
    name.set_hexpand(true);
    name.set_wrap(true);
    figure.row = &label("", {});
    figure.row->set_xalign(1);
    figure.row->set_wrap(true);
    box->append(name);
    box->append(*figure.row);
    ui::identify(*box, identifier, text);
    return *box;
}

// `accent` does more than colour the icon: it also picks where the two labels are registered, true
// for `send_` and `sent_`, false for `receive_` and `received_`. Two columns with the same value
// would overwrite each other's labels and leave the other pair without a wide label.
Gtk::Widget& ConnectionTrafficGrid::column(const std::string& symbol, const std::string& header,
                                           const std::string& rateLabel, const std::string& totalLabel,
                                           const std::string& rateId, const std::string& totalId, bool accent) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 5);
    column->set_margin_top(4);
    column->set_margin_bottom(4);
    column->set_hexpand(true);
    column->set_halign(options_.frameAlignment);

    auto* heading = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 5);
    heading->set_halign(options_.columnAlignment);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(ui::iconForSymbol(symbol));
    icon->add_css_class(accent ? "connection-send-symbol" : "connection-muted");
    heading->append(*icon);
    heading->append(label(header, {"vexa-caption", "vexa-semibold", "connection-muted"}));
    // The heading is hidden from assistive technology, while the figure beneath is identified with
    // the fuller `rateLabel`.
    ui::hideFromAccessibility(*heading);
    column->append(*heading);

    auto& rate = label("", {options_.metricClass.c_str(), "connection-figure"});
    rate.set_halign(options_.columnAlignment);
    ui::identify(rate, rateId, rateLabel);
    column->append(rate);

    auto* totalLine = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    totalLine->set_halign(options_.columnAlignment);
    auto& caption = label(localized("statistics.total"), {"vexa-caption", "connection-muted"});
    ui::hideFromAccessibility(caption);
    auto& total = label("", {"vexa-caption", "connection-muted"});
    ui::identify(total, totalId, totalLabel);
    totalLine->append(caption);
    totalLine->append(total);
    column->append(*totalLine);

    (accent ? send_ : receive_).wide = &rate;
    (accent ? sent_ : received_).wide = &total;
    return *column;
}

void ConnectionTrafficGrid::update(const std::optional<transport::ConnectionStatistics>& stats, bool failed) {
    const TrafficFigures figures{stats, failed};
    const std::pair<Figure*, std::string> shown[] = {{&send_, figures.sendRate()},
                                                     {&receive_, figures.receiveRate()},
                                                     {&sent_, figures.sentTotal()},
                                                     {&received_, figures.receivedTotal()}};
    for (const auto& [figure, text] : shown) {
        // Both layouts are written, including the one not on display, so a switch between them
        // never shows old figures. Text that has not changed is left alone, which spares GTK a
        // needless layout pass.
        for (auto* l : {figure->wide, figure->row})
            if (l && l->get_text().raw() != text) l->set_text(text);
        if (figure->wide) ui::accessibleValue(*figure->wide, text);
    }
}

void ConnectionTrafficGrid::setStartedAt(std::optional<Date> startedAt) {
    startedAt_ = startedAt;
    if (rowElapsed_) rowElapsed_->setStartedAt(startedAt);
    if (cancelTick_) cancelTick_();
    cancelTick_ = nullptr;
    // Run even when off screen so that the text matches the new start time; the timer it may have
    // started is then cancelled below, and the map handler starts another when the grid appears.
    tickElapsed();
    if (!get_mapped() && cancelTick_) {
        cancelTick_();
        cancelTick_ = nullptr;
    }
}

void ConnectionTrafficGrid::tickElapsed() {
    // With no wide clock, either because elapsed time is not shown or because the list stands
    // alone, there is nothing to update and no timer is started.
    if (!wideElapsed_) return;
    if (cancelTick_) cancelTick_();
    cancelTick_ = nullptr;
    if (!startedAt_) {
        wideElapsed_->set_text("—");
        return;
    }
    wideElapsed_->set_text(elapsedClockText(secondsSince(*clock_, *startedAt_)));
    cancelTick_ = clock_->schedule(std::chrono::seconds(1), [this] { tickElapsed(); });
}

// The text shown for an identifier, taken from the wide layout when it exists and from the list
// otherwise. With the prefix "a", "a.sentTotal" gives the sent total. An unknown identifier, or
// the elapsed one when the grid has no elapsed time, gives an empty string.
std::string ConnectionTrafficGrid::text(const std::string& identifier) const {
    const auto& id = options_.idPrefix;
    const std::pair<std::string, const Figure*> named[] = {{id + ".send", &send_},
                                                           {id + ".receive", &receive_},
                                                           {id + ".sentTotal", &sent_},
                                                           {id + ".receivedTotal", &received_}};
    for (const auto& [name, figure] : named)
        if (name == identifier) return (figure->wide ? figure->wide : figure->row)->get_text();
    if (identifier == "connection.status.elapsed")
        return wideElapsed_ ? wideElapsed_->get_text().raw() : rowElapsed_ ? rowElapsed_->value() : "";
    return "";
}

}  // namespace vexa::dashboard::views
