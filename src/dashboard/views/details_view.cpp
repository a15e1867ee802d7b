/*
 * Builds the page that describes one live peer connection: a diagram with status chips, then cards
 * for connection, network, encryption and public keys. Two factories turn a registered session or
 * a guest connection into the same Inputs, mixing values read once with feeds for connection state
 * and peer name. New samples, failures and names lead to refresh, which updates the diagram and
 * rebuilds chips and cards, so whatever must outlast a rebuild, such as open disclosures, is kept
 * in the page. Elapsed time has its own one-second timer. Two layout widgets choose between one
 * and two columns and cap the width.
 */
#include "dashboard/views/details_view.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "base/strings.h"
#include "dashboard/connection_texts.h"
#include "dashboard/palette.h"
#include "dashboard/traffic_texts.h"
#include "dashboard/views/drawing.h"
#include "session/link_status.h"
#include "session/personal_directory.h"
#include "ui/first_that_fits.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

namespace {

using Stats = transport::ConnectionStatistics;

// The label is managed, so the container it is appended to takes over its lifetime and callers can
// work with a plain reference. Text starts at the leading edge; callers that want another
// alignment set it again afterwards, as metricRow and chip do.
Gtk::Label& label(const std::string& text, std::initializer_list<const char*> classes = {}) {
    auto* l = Gtk::make_managed<Gtk::Label>(text);
    l->set_xalign(0);
    for (const char* c : classes) l->add_css_class(c);
    return *l;
}

// Title and value (or "status.unavailable") on one row.
Gtk::Widget& metricRow(const std::string& title, const std::optional<std::string>& value) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->add_css_class("status-row");
    auto& name = label(title);
    // The expanding title takes the spare width, which pushes the figure to the trailing edge.
    name.set_hexpand(true);
    name.set_wrap(true);
    auto& figure = label(value.value_or(localized("status.unavailable")), {"status-muted", "status-tnum"});
    figure.set_selectable(true);
    // A long value is cut in the middle, so its beginning and end stay readable and it does not
    // force the row wider.
    figure.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    figure.set_xalign(1);
    row->append(name);
    row->append(figure);
    ui::accessibleLabel(*row, title);
    // Read from the label and not from the argument, so the fallback text for an absent value is
    // exposed too.
    ui::accessibleValue(*row, figure.get_text());
    return *row;
}

// The title above a monospaced value that wraps.
Gtk::Widget& valueRow(const std::string& title, const std::optional<std::string>& value) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    row->add_css_class("status-row");
    row->append(label(title, {"vexa-caption", "status-muted"}));
    auto& text = label(value.value_or(localized("status.unavailable")), {"status-mono", "vexa-callout"});
    text.set_wrap(true);
    // Breaking at any character lets a long unbroken value, such as a key or fingerprint, wrap
    // inside the card. Wrapping at words would leave it as one wide line and raise the row's
    // minimum width.
    text.set_wrap_mode(Pango::WrapMode::CHAR);
    text.set_selectable(true);
    row->append(text);
    return *row;
}

// A labelled row for a disclosure's label: the title and an optional value at the trailing edge.
Gtk::Box& labelledContent(const std::string& title, Gtk::Widget* value = nullptr) {
    // The title goes in before the value, which matters to DetailDisclosure: it names its button
    // after the first label it finds in this row, so the title is chosen and not the figure.
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto& name = label(title);
    name.set_hexpand(true);
    row->append(name);
    if (value) row->append(*value);
    return *row;
}

Gtk::Widget& divider() {
    auto* d = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
    d->add_css_class("status-divider");
    return *d;
}

Gtk::Label& chip(const StatusChip& c) {
    auto& l = label(c.text, {"status-chip", "vexa-caption"});
    if (c.highlighted) l.add_css_class("highlighted");
    // Overrides the leading alignment set by label, so the text is centred in the chip.
    l.set_xalign(0.5);
    return l;
}

}  // namespace

namespace {

// A managed container is disposed by its parent before its C++ side is deleted, and by then the wrapper no
// longer reaches its children: they leave during the dispose, or at deletion for one that was never managed.
void releaseChildren(Gtk::Widget& container) {
    // Deleted after the dispose, the object is gone already (and its children left then).
    if (!container.gobj() || !GTK_IS_WIDGET(container.gobj())) return;
    while (auto* child = container.get_first_child()) child->unparent();
}

}  // namespace

// --- ColumnSwitch --------------------------------------------------------------------------------------------

ColumnSwitch::ColumnSwitch(Gtk::Widget& left, Gtk::Widget& right, int threshold, int spacing)
    : Glib::ObjectBase("VexaColumnSwitch"), left_(left), right_(right), threshold_(threshold), spacing_(spacing) {
    // The switch keeps references to both children and parents them directly, so they must outlive
    // it. The page passes two of its own stacks, which is why its destructor takes the switch away
    // before they are destroyed.
    left_.set_parent(*this);
    right_.set_parent(*this);
    set_hexpand(true);
    signal_destroy().connect([this] { releaseChildren(*this); });
}

// Covers a switch that is deleted without its destroy signal having released the children. After a
// dispose the call finds nothing left to do.
ColumnSwitch::~ColumnSwitch() { releaseChildren(*this); }

// Must pick the same arrangement for a width as size_allocate_vfunc does. If the two used
// different thresholds, the height would be requested for one arrangement and spent on the other.
void ColumnSwitch::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                                 int& minimumBaseline, int& naturalBaseline) const {
    // In GTK, -1 reports that there is no baseline to align to.
    minimumBaseline = naturalBaseline = -1;
    int lm = 0, ln = 0, rm = 0, rn = 0, b1 = 0, b2 = 0;
    if (orientation == Gtk::Orientation::HORIZONTAL) {
        left_.measure(orientation, -1, lm, ln, b1, b2);
        right_.measure(orientation, -1, rm, rn, b1, b2);
        // The minimum is that of the stacked arrangement, so the page can shrink below the
        // threshold, while the natural width is that of two columns. Minimums of 200 and 260 give
        // 260; naturals of 400 and 350 with a spacing of 20 give 770.
        minimum = std::max(lm, rm);
        natural = std::max(ln + rn + spacing_, minimum);
        return;
    }
    // With a threshold of 680 and a spacing of 20, a width of 700 gives two columns of 340, and
    // the taller one decides the height. At 679 both children get the full width and their heights
    // add up. The unconstrained size -1 also lies below the threshold, so it is measured as a
    // stack.
    if (forSize >= threshold_) {
        const int column = (forSize - spacing_) / 2;
        left_.measure(orientation, column, lm, ln, b1, b2);
        right_.measure(orientation, column, rm, rn, b1, b2);
        minimum = std::max(lm, rm);
        natural = std::max(ln, rn);
    } else {
        left_.measure(orientation, forSize, lm, ln, b1, b2);
        right_.measure(orientation, forSize, rm, rn, b1, b2);
        minimum = lm + rm + spacing_;
        natural = ln + rn + spacing_;
    }
}

void ColumnSwitch::size_allocate_vfunc(int width, int height, int) {
    wide_ = width >= threshold_;
    if (wide_) {
        const int column = (width - spacing_) / 2;
        left_.size_allocate(Gtk::Allocation(0, 0, column, height), -1);
        // The right column takes what is left instead of a second half, so no pixel is lost to the
        // integer division: 701 wide with a spacing of 20 gives 340 on the left and 341 on the
        // right.
        right_.size_allocate(Gtk::Allocation(column + spacing_, 0, width - column - spacing_, height), -1);
        return;
    }
    int lm = 0, ln = 0, b1 = 0, b2 = 0;
    // The left child's height depends on the width it is given, so it is measured again here for
    // the actual one. It receives its natural height and the right child gets the remainder.
    left_.measure(Gtk::Orientation::VERTICAL, width, lm, ln, b1, b2);
    left_.size_allocate(Gtk::Allocation(0, 0, width, ln), -1);
    // The remainder is held at zero when the left child and the spacing already use up the height,
    // since an allocation must not be negative.
    right_.size_allocate(Gtk::Allocation(0, ln + spacing_, width, std::max(height - ln - spacing_, 0)), -1);
}

// --- WidthLimit ----------------------------------------------------------------------------------------------

WidthLimit::WidthLimit(Gtk::Widget& child, int maximum, std::function<int(int)> topInset)
    : Glib::ObjectBase("VexaWidthLimit"), child_(child), maximum_(maximum), topInset_(std::move(topInset)) {
    // The child is held by reference and parented directly, so it has to outlive this widget or be
    // released first.
    child_.set_parent(*this);
    set_hexpand(true);
    signal_destroy().connect([this] { releaseChildren(*this); });
}

WidthLimit::~WidthLimit() { releaseChildren(*this); }

void WidthLimit::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                               int& minimumBaseline, int& naturalBaseline) const {
    int b1 = 0, b2 = 0;
    if (orientation == Gtk::Orientation::HORIZONTAL) {
        child_.measure(orientation, -1, minimum, natural, b1, b2);
        // The cap applies to the natural width alone. A child whose minimum exceeds the maximum
        // still reports that minimum, because a natural size below the minimum is invalid in GTK.
        natural = std::max(minimum, std::min(natural, maximum_));
    } else {
        // The height is asked for the width the child will really get, not for the width offered:
        // an offer of 1000 with a maximum of 900 measures the child at 900. A size of -1 is passed
        // on unchanged as unconstrained.
        child_.measure(orientation, forSize < 0 ? -1 : std::min(forSize, maximum_), minimum, natural, b1, b2);
        // Without a width, room for the larger inset.
        const int top = forSize < 0 ? std::max(inset(0), inset(std::numeric_limits<int>::max())) : inset(forSize);
        minimum += top;
        natural += top;
    }
    minimumBaseline = naturalBaseline = -1;
}

void WidthLimit::size_allocate_vfunc(int width, int height, int) {
    // Space beyond the maximum is split evenly on both sides: a width of 1000 with a maximum of
    // 900 puts the child at x = 50. The inset is chosen from the full width, as in measure_vfunc,
    // and not from the capped one.
    const int w = std::min(width, maximum_);
    // Limiting the inset to the height keeps the child's height from going negative in a very
    // short allocation.
    const int top = std::min(inset(width), height);
    child_.size_allocate(Gtk::Allocation((width - w) / 2, top, w, height - top), -1);
}

// --- DetailDisclosure ----------------------------------------------------------------------------------------

DetailDisclosure::DetailDisclosure(Gtk::Widget& labelWidget, Gtk::Widget& content, bool expanded)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), content_(content) {
    ui::installStyles();
    button_.add_css_class("status-disclosure");
    button_.set_has_frame(false);
    row_.add_css_class("status-row");
    // The label widget absorbs the free width, so the chevron sits at the trailing edge.
    labelWidget.set_hexpand(true);
    row_.append(labelWidget);
    chevron_.add_css_class("status-tertiary");
    // The chevron repeats the open or closed state that setExpanded already reports on the button,
    // so assistive technology is spared a second, nameless element.
    ui::hideFromAccessibility(chevron_);
    row_.append(chevron_);
    button_.set_child(row_);
    // The button's child names nothing: the first text of its label row does.
    const std::function<GtkWidget*(GtkWidget*)> firstLabel = [&](GtkWidget* widget) -> GtkWidget* {
        if (GTK_IS_LABEL(widget)) return widget;
        // Searches depth first in child order, so the earliest label in the row wins. A widget
        // that is itself a label, as used for the address lists, is returned straight away.
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
            if (GtkWidget* found = firstLabel(child)) return found;
        return nullptr;
    };
    // The relation takes a list of accessibles: nullptr ends that list and -1 ends the arguments.
    // Without a label in the row, no relation is set.
    if (GtkWidget* title = firstLabel(labelWidget.gobj()))
        gtk_accessible_update_relation(GTK_ACCESSIBLE(button_.gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY, title,
                                       nullptr, -1);
    // The state is switched before onToggle runs, so the handler receives the new value. Calling
    // setExpanded directly does not notify onToggle.
    button_.signal_clicked().connect([this] {
        setExpanded(!expanded_);
        if (onToggle) onToggle(expanded_);
    });
    append(button_);
    append(divider_);
    append(content_);
    // Runs after the parts are in place, to bring icon, visibility and accessible state in line
    // with the initial value.
    setExpanded(expanded);
}

// The one place that changes the state. Icon, divider, content and accessibility are set together
// so that they cannot drift apart; hidden content takes no space in the box.
void DetailDisclosure::setExpanded(bool expanded) {
    expanded_ = expanded;
    chevron_.set_from_icon_name(ui::iconForSymbol(expanded ? "chevron.down" : "chevron.forward"));
    divider_.set_visible(expanded);
    content_.set_visible(expanded);
    gtk_accessible_update_state(GTK_ACCESSIBLE(button_.gobj()), GTK_ACCESSIBLE_STATE_EXPANDED, expanded, -1);
    ui::accessibleValue(button_, localized(expanded ? "disclosure.expanded" : "disclosure.collapsed.state"));
}

// --- factories -------------------------------------------------------------------------------------------------

namespace {
// Hands the handler the current value, then each change.
template <class T>
using Follow = std::function<Subscription(std::function<void(const T&)>)>;

// The returned function keeps a reference to the published value, so that value must still exist
// when the function is called.
template <class T>
Follow<T> follow(Published<T>& value) {
    return [&value](std::function<void(const T&)> handler) { return value.observeInitial(std::move(handler)); };
}

// A value read through a face, which tells only of later changes: the current one goes first.
template <class T>
Follow<T> follow(const Published<T>& value, Follow<T> later) {
    // The handler is called with the current value before it is moved into the later subscription;
    // after the move it could no longer be used here. It therefore runs once before the caller
    // holds a Subscription.
    return [&value, later](std::function<void(const T&)> handler) {
        handler(value.get());
        return later(std::move(handler));
    };
}

// Reduces a phase to a yes or no and reports it when the answer changes. If the phase passes
// through two states that are both not connected, the subscriber hears false once.
template <class Phase>
ConnectionDetailsView::BoolFeed connectedFeed(Follow<Phase> phase, Phase connected) {
    return [phase, connected](std::function<void(bool)> deliver) {
        // Created per subscription, so subscribers do not suppress each other's values. It starts
        // empty, which equals neither true nor false, so the first phase is delivered whatever it
        // is. Shared ownership is needed because the handler may be copied with its std::function.
        auto last = std::make_shared<std::optional<bool>>();
        return phase([deliver, last, connected](const Phase& p) {
            const bool now = p == connected;
            if (*last == now) return;
            *last = now;
            deliver(now);
        });
    };
}

ConnectionDetailsView::NameFeed nameFeed(Follow<std::optional<std::string>> name) {
    return [name](std::function<void(const std::optional<std::string>&)> deliver) {
        auto last = std::make_shared<std::optional<std::optional<std::string>>>();
        return name([deliver, last](const std::optional<std::string>& value) {
            // A name that arrives again with the same text is dropped, which spares the page a
            // full rebuild.
            if (*last == value) return;
            *last = value;
            deliver(value);
        });
    };
}
}  // namespace

ConnectionDetailsView::Inputs ConnectionDetailsView::forRegisteredSession(session::LinkStatus& session,
                                                                          std::optional<std::string> peerName,
                                                                          std::shared_ptr<ConnectionMetrics> metrics) {
    Inputs in;
    in.metrics = std::move(metrics);
    in.peerName = std::move(peerName);
    // The feed captures the session by reference, so the session must outlive the Inputs and the
    // page built from them. Phase and peer name are followed; the other session values below are
    // read once, here.
    in.connected = connectedFeed(
        follow<session::Phase>(session.linkPhase(),
                               [&session](auto handler) { return session.observePhase(std::move(handler)); }),
        session::Phase::connected);
    in.startedAt = session.connectedAt();
    const auto& route = session.registeredConnectionRoute();
    in.localRoute = localRouteFor(route);
    const auto& keys = session.signalingKeys();
    const bool outgoing = session.isConnectingToPeer().get();
    // The symbol is derived from the peer's key fingerprint, the known devices, the direction and
    // the route. Without signalling keys the fingerprint is passed as absent.
    in.peerSymbol = registeredPeerSymbol(keys ? std::optional<std::string>(keys->peer.fingerprint) : std::nullopt,
                                         session.personalDirectory().devices().get(), outgoing, route);
    in.peerNameUpdates = nameFeed(follow<std::optional<std::string>>(
        session.peerDisplayName(), [&session](auto handler) { return session.observePeerDisplayName(std::move(handler)); }));
    in.connectionKind = localized("pairing.device.registered.label");
    in.direction = registeredDirection(outgoing);
    in.signaling = session.signalingProtectionDescription();
    // Without keys both fields stay unset, and the key cards then show the unavailable text in
    // their rows.
    if (keys) {
        in.localKeys = keys->local;
        in.peerKeys = keys->peer;
    }
    return in;
}

ConnectionDetailsView::Inputs ConnectionDetailsView::forGuestConnection(guest::GuestConnectionModel& model,
                                                                        std::optional<std::string> peerName,
                                                                        std::shared_ptr<ConnectionMetrics> metrics,
                                                                        std::shared_ptr<Clock> clock) {
    Inputs in;
    // The clock is used only when no metrics are passed in and new ones have to be made for this
    // model.
    in.metrics = metrics ? std::move(metrics) : ConnectionMetrics::forGuestConnection(model, std::move(clock));
    in.peerName = std::move(peerName);
    // No local route is set for a guest connection, so the page draws the route diagram and not
    // the hotspot one. The phase and name feeds refer to the model, which must outlive them.
    in.connected = connectedFeed(follow(model.phase), guest::GuestConnectionModel::Phase::connected);
    in.startedAt = model.connectedAt;
    const bool host = model.isHost.get();
    in.peerSymbol = guestPeerSymbol(host);
    in.peerNameUpdates = nameFeed(follow(model.peerDisplayName));
    in.connectionKind = guestConnectionKind(guestExchangeMethod(model.isManualGuest.get(), model.guestKeyMethod));
    in.direction = guestDirection(host);
    in.signaling = guestSignalingText(model.isManualGuest.get());
    if (model.signalingKeys) {
        in.localKeys = model.signalingKeys->local;
        in.peerKeys = model.signalingKeys->peer;
    }
    return in;
}

// --- the page ------------------------------------------------------------------------------------------------------

ConnectionDetailsView::ConnectionDetailsView(Inputs inputs, std::function<void()> dismiss, std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      inputs_(std::move(inputs)),
      dismiss_(std::move(dismiss)),
      clock_(std::move(clock)) {
    ui::installStyles();
    add_css_class("status-page");
    set_name("connection.details");
    set_size_request(480, 400);

    top_.set_margin_start(20);
    top_.set_margin_end(20);
    top_.set_margin_top(12);
    heading_.set_text(localized("connection.details.title"));
    heading_.add_css_class("title-4");
    heading_.set_xalign(0);
    heading_.set_hexpand(true);
    close_.set_label(localized("action.close"));
    ui::stylePrimary(close_, true);
    ui::identify(close_, "connection.details.close", localized("action.close"));
    close_.signal_clicked().connect([this] {
        // The callback may be empty, in which case the button does nothing.
        if (dismiss_) dismiss_();
    });
    top_.append(heading_);
    top_.append(close_);
    append(top_);

    header_.add_css_class("status-card");
    header_.set_name("connection.details.header");
    header_.set_hexpand(true);
    const auto name = displayedPeerName();
    Gtk::Widget* drawing = nullptr;
    // The choice between the two drawings is made once, from the local route. Exactly one of the
    // two pointers is set, and refresh tests them to know which drawing to update.
    if (!inputs_.localRoute) {
        routeDiagram_ =
            Gtk::make_managed<ConnectedRouteDiagram>(ui::thisMacName(), name, inputs_.peerSymbol, std::nullopt);
        drawing = routeDiagram_;
    } else {
        hotspot_ = Gtk::make_managed<HotspotPeerDiagram>(HotspotPeerDiagram::Inputs{
            ConnectionStage::connected, name, inputs_.peerSymbol, *inputs_.localRoute, std::nullopt, std::nullopt});
        drawing = hotspot_;
    }
    // Either drawing stands 18 points below the card's top and 8 in from its sides.
    drawing->set_margin_start(8);
    drawing->set_margin_end(8);
    drawing->set_margin_top(18);
    header_.append(*drawing);
    chipSlot_.set_halign(Gtk::Align::CENTER);
    chipSlot_.set_margin_bottom(18);
    chipSlot_.set_margin_start(8);
    chipSlot_.set_margin_end(8);
    header_.append(chipSlot_);

    // One constant drives both the column threshold and the top inset, so they change together: an
    // offered width of 720 leaves 680 for the columns after two margins of 20. Being constexpr, it
    // can be read in the lambda below without a capture.
    constexpr int kSideMargin = 20, kWidePageWidth = 720;
    page_.set_margin_start(kSideMargin);
    page_.set_margin_end(kSideMargin);
    page_.set_margin_bottom(24);
    page_.append(header_);
    // Two columns once the page is offered 720 points; the columns' stack gets that less the side margins.
    columns_ = Gtk::make_managed<ColumnSwitch>(left_, right_, kWidePageWidth - 2 * kSideMargin);
    page_.append(*columns_);
    // The page is at most 900 points wide, centred, and starts 20 points down when wide, 8 when not.
    limit_ = Gtk::make_managed<WidthLimit>(page_, 900, [](int width) { return width >= kWidePageWidth ? 20 : 8; });
    scroll_.set_child(*limit_);
    scroll_.set_vexpand(true);
    // The scroller asks for the height of its content up to 900 and scrolls vertically beyond
    // that. With horizontal scrolling off, the content's minimum width becomes a minimum for the
    // page too.
    scroll_.set_propagate_natural_height(true);
    scroll_.set_max_content_height(900);
    scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    append(scroll_);

    if (inputs_.metrics) {
        observer_ = std::make_unique<MetricsObserver>(*this, inputs_.metrics, true, true);
        sample_ = inputs_.metrics->sample.observe([this](const auto&) { refresh(); });
        failed_ = inputs_.metrics->failed.observe([this](const auto&) { refresh(); });
    }
    // A feed may deliver a name during this call, so the columns are created before it. The check
    // also holds back a rebuild once the destructor has cleared columns_.
    if (inputs_.peerNameUpdates)
        names_ = inputs_.peerNameUpdates([this](const std::optional<std::string>& value) {
            livePeerName_ = value;
            if (columns_) refresh();
        });
    // Mapping brings the elapsed text up to date at once and starts the timer; unmapping cancels
    // it, so a hidden page does not wake up every second.
    signal_map().connect([this] { tickElapsed(); });
    signal_unmap().connect([this] {
        if (cancelTick_) cancelTick_();
        cancelTick_ = nullptr;
    });
    // The first fill, needed even if no feed has delivered anything yet.
    refresh();
    // Last: a page opened for a connection that is no longer connected closes at once.
    if (inputs_.connected)
        connected_ = inputs_.connected([this](bool connected) {
            // Once set, closing_ keeps dismiss_ from being called again by this feed. The call can
            // come from inside the constructor, when the connection is already down at
            // subscription.
            if (connected || closing_) return;
            closing_ = true;
            if (dismiss_) dismiss_();
        });
}

ConnectionDetailsView::~ConnectionDetailsView() {
    // The scheduled callback holds a raw pointer to the page, so it must be cancelled before the
    // page goes.
    if (cancelTick_) cancelTick_();
    // The columns hold the two stacks and the width limit holds the page: all members of this page,
    // released while they still exist.
    if (columns_) page_.remove(*columns_);
    columns_ = nullptr;
    scroll_.unset_child();
    limit_ = nullptr;
}

std::string ConnectionDetailsView::displayedPeerName() const {
    // The qualifier is needed: inside the class, the bare name would find this method and not the
    // namespace function. The live name and the one given at opening are both handed over.
    return dashboard::displayedPeerName(livePeerName_, inputs_.peerName);
}

// The elapsed text is read from its label because it changes each second, while chipTexts_ is
// written only when the chips are rebuilt.
std::vector<std::string> ConnectionDetailsView::chipTexts() const {
    auto texts = chipTexts_;
    if (elapsedChip_) texts.push_back(elapsedChip_->get_text());
    return texts;
}

// The argument is the key passed to disclose, such as "connection.webrtc.status", and not the
// displayed text. The pointer holds until the next refresh, which replaces the widgets; a section
// that was not built gives nullptr.
DetailDisclosure* ConnectionDetailsView::disclosure(const std::string& title) const {
    auto it = disclosures_.find(title);
    return it == disclosures_.end() ? nullptr : it->second;
}

// Called on mapping, after a rebuild and by its own timer. Cancelling first means that, however it
// is reached, at most one tick is pending.
void ConnectionDetailsView::tickElapsed() {
    if (cancelTick_) cancelTick_();
    cancelTick_ = nullptr;
    if (!inputs_.startedAt || !elapsedChip_) return;
    const double seconds = std::chrono::duration<double>(clock_->now() - *inputs_.startedAt).count();
    const auto text = elapsedHoursText(seconds);
    elapsedChip_->set_text(text);
    if (elapsedTwin_) elapsedTwin_->set_text(text);
    // Each tick schedules the next while the page is mapped. An unmapped page still gets its text
    // set but starts no timer.
    if (get_mapped()) cancelTick_ = clock_->schedule(std::chrono::seconds(1), [this] { tickElapsed(); });
}

void ConnectionDetailsView::rebuildChips() {
    while (auto* child = chipSlot_.get_first_child()) chipSlot_.remove(*child);
    // These labels went with the removed children, so the pointers are cleared before new chips
    // are made. They stay null when there is no start time, and tickElapsed then returns early.
    elapsedChip_ = elapsedTwin_ = nullptr;
    const auto& sample = inputs_.metrics ? inputs_.metrics->sample.get() : std::optional<Stats>{};
    const bool failed = inputs_.metrics && inputs_.metrics->failed.get();
    const auto chips = statusChips(sample, failed);
    chipTexts_.clear();
    for (const auto& c : chips) chipTexts_.push_back(c.text);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    // A widget can have only one parent, so the same chips are built twice, once in a row and once
    // in a column, for FirstThatFits to hold both. The elapsed label therefore has a twin, and
    // tickElapsed writes to both.
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    for (auto* box : {row, column}) box->set_halign(Gtk::Align::CENTER);
    Gtk::Label* elapsed[2] = {nullptr, nullptr};
    int index = 0;
    for (auto* box : {row, column}) {
        for (const auto& c : chips) box->append(chip(c));
        if (inputs_.startedAt) {
            // The text is a placeholder that tickElapsed replaces at the end of this method.
            auto& e = chip({"0:00:00", false});
            ui::accessibleLabel(e, localized("connection.duration"));
            box->append(e);
            elapsed[index] = &e;
        }
        ++index;
    }
    auto* fits = Gtk::make_managed<ui::FirstThatFits>();
    fits->add(*row);
    fits->add(*column);
    chipSlot_.append(*fits);
    if (elapsed[0]) {
        elapsedChip_ = elapsed[0];
        elapsedTwin_ = elapsed[1];
        tickElapsed();
    }
}

// Appends a titled section to the column but returns the inner box, so callers add rows below the
// heading without touching it. The heading is exposed at level 2.
Gtk::Box& ConnectionDetailsView::card(Gtk::Box& into, const std::string& title) {
    auto* section = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 7);
    auto& heading = label(title, {"status-card-title", "vexa-subheadline"});
    gtk_accessible_update_property(GTK_ACCESSIBLE(heading.gobj()), GTK_ACCESSIBLE_PROPERTY_LEVEL, 2, -1);
    section->append(heading);
    auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    rows->add_css_class("status-detail-card");
    rows->add_css_class("vexa-callout");
    rows->set_hexpand(true);
    section->append(*rows);
    into.append(*section);
    return *rows;
}

DetailDisclosure& ConnectionDetailsView::disclose(Gtk::Box& into, const std::string& key, Gtk::Widget& labelWidget,
                                                  Gtk::Widget& content) {
    // A key seen for the first time gets a false entry here, so the section starts closed. Clicks
    // write the state back through onToggle, which is how an open section stays open when refresh
    // replaces its widget. Keys must therefore be stable and unique on the page.
    auto* group = Gtk::make_managed<DetailDisclosure>(labelWidget, content, expanded_[key]);
    group->onToggle = [this, key](bool expanded) { expanded_[key] = expanded; };
    disclosures_[key] = group;
    into.append(*group);
    return *group;
}

// Relies on metrics being present, which refresh checks before any card is built. The sample
// itself may still be absent.
Gtk::Widget& ConnectionDetailsView::statisticsContent() {
    const auto& sample = inputs_.metrics->sample.get();
    const bool failed = inputs_.metrics->failed.get();
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    if (failed) {
        auto& notice = label(localized("statistics.connection.refreshing"), {"status-muted"});
        notice.set_wrap(true);
        notice.set_margin_start(14);
        notice.set_margin_end(14);
        box->append(notice);
    }
    ConnectionTrafficGrid::Options options;
    options.idPrefix = "connection.details";
    options.columnAlignment = Gtk::Align::START;
    options.frameAlignment = Gtk::Align::START;
    options.metricClass = "status-metric";
    auto* grid = Gtk::make_managed<ConnectionTrafficGrid>(options, clock_);
    // The last sample is passed along with the failure flag, so both states reach the grid in one
    // update.
    grid->update(sample, failed);
    grid->set_margin_start(14);
    grid->set_margin_end(14);
    box->append(*grid);
    if (auto note = payloadNote(sample)) {
        auto& text = label(*note, {"vexa-caption", "status-muted"});
        text.set_wrap(true);
        text.set_margin_start(14);
        text.set_margin_end(14);
        text.set_name("connection.details.payloadNote");
        box->append(text);
    }
    // Upload capacity has a row only when it was measured. Round-trip time below keeps its row in
    // any case and shows the unavailable text when there is no figure.
    if (sample && sample->availableOutgoingBitsPerSecond) {
        box->append(divider());
        box->append(
            metricRow(localized("statistics.upload.capacity"), formatBitRate(*sample->availableOutgoingBitsPerSecond)));
    }
    std::optional<std::string> rtt;
    if (sample && sample->roundTripTimeSeconds) rtt = formatLatency(*sample->roundTripTimeSeconds);
    box->append(metricRow(localized("statistics.round.trip.time.abbreviation"), rtt));
    return *box;
}

void ConnectionDetailsView::buildConnectionCard(Gtk::Box& rows) {
    rows.append(metricRow(localized("connection.method"), inputs_.connectionKind));
    rows.append(divider());
    rows.append(metricRow(localized("direction.title"), inputs_.direction));
    if (inputs_.startedAt) {
        rows.append(divider());
        rows.append(metricRow(localized("connection.started"), connectionStartedText(*inputs_.startedAt)));
    }
    rows.append(divider());
    const auto summary = trafficSummary(inputs_.metrics->sample.get(), inputs_.metrics->failed.get());
    auto& value = label(summary.text, {"status-muted"});
    // An accessibility label comes with a summary that needs a spoken form, and the same test
    // switches the text to the monospaced style. Otherwise the summary is shown as ordinary text.
    if (summary.accessibilityLabel) {
        value.add_css_class("status-mono");
        value.add_css_class("vexa-footnote");
        ui::accessibleLabel(value, *summary.accessibilityLabel);
    }
    value.set_name("connection.details.trafficSummary");
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    content->append(statisticsContent());
    disclose(rows, "statistics.transferred.data", labelledContent(localized("statistics.transferred.data"), &value),
             *content);
}

void ConnectionDetailsView::buildNetworkCard(Gtk::Box& rows) {
    const auto& sample = inputs_.metrics->sample.get();
    // Without a sample there are no endpoints or states to list, so the card is a single
    // placeholder row that depends on the failure flag. Its disclosures are then missing from
    // disclosures_, though their open state is kept in expanded_.
    if (!sample) {
        rows.append(metricRow(localized("connection.path"), pathPlaceholder(inputs_.metrics->failed.get())));
        return;
    }
    const auto endpointRow = [&](const std::string& name, const std::optional<Stats::Candidate>& candidate,
                                 const Stats::EndpointDisplay& endpoint, const std::string& listTitle,
                                 const std::string& id) {
        auto* block = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
        block->add_css_class("status-row");
        block->set_name(id);
        auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto& title = label(name, {"status-semibold"});
        title.set_hexpand(true);
        head->append(title);
        if (auto subtitle = candidateSubtitle(candidate); !subtitle.empty()) {
            auto& sub = label(subtitle, {"vexa-caption", "status-muted"});
            sub.set_wrap(true);
            sub.set_xalign(1);
            head->append(sub);
        }
        block->append(*head);
        const auto lines = endpointLines(endpoint, candidate, listTitle);
        if (lines.label) block->append(label(*lines.label, {"vexa-caption", "status-muted"}));
        // Only a known address is monospaced and selectable; other text in its place looks like
        // prose. Both operands spell out their type because bare braces cannot stand in a
        // conditional expression.
        auto& address = label(lines.address, lines.knownAddress ? std::initializer_list<const char*>{"status-mono"}
                                                                : std::initializer_list<const char*>{});
        address.set_selectable(lines.knownAddress);
        address.set_wrap(true);
        address.set_wrap_mode(Pango::WrapMode::CHAR);
        block->append(address);
        if (lines.portLine) block->append(label(*lines.portLine, {"vexa-caption", "status-muted", "status-tnum"}));
        rows.append(*block);
        if (lines.listTitle) {
            std::string joined;
            // The newline goes between entries, not before the first: A and B become A, a break,
            // then B.
            for (const auto& a : lines.list) joined += (joined.empty() ? "" : "\n") + a;
            auto& list = label(joined, {"status-mono", "status-row"});
            list.set_selectable(true);
            // The id makes the key differ per endpoint, for example
            // "connection.details.local.list", so the two lists open and close independently.
            disclose(rows, id + ".list", label(*lines.listTitle, {"vexa-caption", "status-muted"}), list);
        }
    };
    endpointRow(ui::thisMacName(), sample->localCandidate, sample->localEndpointDisplay(),
                localized("network.local.ip.candidates"), "connection.details.local");
    rows.append(divider());
    endpointRow(displayedPeerName(), sample->remoteCandidate, sample->remoteEndpointDisplay(),
                localized("network.peer.lan.addresses"), "connection.details.peer");
    rows.append(divider());

    Gtk::Widget* value = nullptr;
    if (sample->connectionState) {
        auto* state = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        // The comparison is with the raw state string, before it is turned into display text. The
        // dot is a 7-point square with a radius of 3.5, which makes a circle.
        if (*sample->connectionState == "connected") {
            auto* dot = Gtk::make_managed<DrawnArea>(7, 7, nullptr);
            dot->set_valign(Gtk::Align::CENTER);
            // The drawing is set after construction because it needs the widget itself to look up
            // the palette colour.
            dot->setDraw([dot](GtkSnapshot* s, double, double) {
                const auto green = paletteColour(*dot, palette::connectedGreen);
                drawRoundedBox(s, 0, 0, 7, 7, 3.5, green, green, 0);
            });
            state->append(*dot);
        }
        state->append(label(connectionStateText(*sample->connectionState), {"status-muted"}));
        value = state;
    }
    auto* states = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    // The rows show the raw values from the sample, whereas the closed label above uses the
    // display text. An absent state leaves the label without a value but still gets a row marked
    // unavailable.
    states->append(metricRow(localized("connection.peer.connection"), sample->connectionState));
    states->append(metricRow("ICE", sample->iceState));
    states->append(metricRow(localized("connection.ice.role"), sample->iceRole));
    states->append(metricRow("DTLS", sample->dtlsState));
    states->append(metricRow(localized("connection.dtls.role"), sample->dtlsRole));
    states->append(metricRow("SCTP", sample->sctpState));
    disclose(rows, "connection.webrtc.status", labelledContent(localized("connection.webrtc.status"), value), *states);
}

void ConnectionDetailsView::buildEncryptionCards(Gtk::Box& encryption, Gtk::Box& keys) {
    const auto& sample = inputs_.metrics->sample.get();
    encryption.append(metricRow(localized("connection.data.channel"),
                                sample && sample->tlsVersion ? *sample->tlsVersion : std::string("DTLS")));
    encryption.append(divider());
    const std::optional<std::string> cipher = sample ? sample->dtlsCipher : std::nullopt;
    // Closed, the disclosure shows the cipher, or a prompt for details if none is known. The row
    // inside receives the optional itself and reports an absent cipher as unavailable.
    auto& cipherValue =
        label(cipher.value_or(localized("action.details")), {"status-mono", "vexa-footnote", "status-muted"});
    cipherValue.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    cipherValue.set_max_width_chars(24);
    auto* cipherContent = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    cipherContent->append(valueRow(localized("connection.cipher.suite"), cipher));
    cipherContent->append(valueRow(localized("connection.signaling.protection"), inputs_.signaling));
    disclose(encryption, "connection.cipher.suite", labelledContent(localized("connection.cipher.suite"), &cipherValue),
             *cipherContent);
    // One known fingerprint is enough to show the section; the other side's row then carries the
    // unavailable text.
    if (sample && (sample->localFingerprint || sample->remoteFingerprint)) {
        encryption.append(divider());
        auto* prints = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        prints->append(valueRow(ui::thisMacName(), sample->localFingerprint));
        prints->append(valueRow(displayedPeerName(), sample->remoteFingerprint));
        disclose(encryption, "connection.dtls.fingerprints", labelledContent(localized("connection.dtls.fingerprints")),
                 *prints);
    }

    const auto publicKeys = [&](const std::string& name, const std::optional<protocol::ConnectionPublicKeys>& k,
                                const std::string& key) {
        Gtk::Label* shortForm = nullptr;
        if (k) shortForm = &label(shortFingerprint(k->fingerprint), {"status-mono", "vexa-caption"});
        auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        const auto field = [&](const std::string& value) {
            return k ? std::optional<std::string>(value) : std::nullopt;
        };
        // The argument is evaluated before field runs, so it needs its own check: reading a member
        // of an empty optional would be undefined. The empty string is discarded, since field
        // returns nothing without keys.
        content->append(valueRow(localized("pairing.fingerprint.title"), field(k ? k->fingerprint : "")));
        content->append(valueRow(localized("pairing.key.signing"), field(k ? k->signingKey : "")));
        content->append(valueRow(localized("pairing.key.agreement"), field(k ? k->agreementKey : "")));
        disclose(keys, key, labelledContent(name, shortForm), *content);
    };
    publicKeys(displayedPeerName(), inputs_.peerKeys, "pairing.public.keys.peer");
    keys.append(divider());
    publicKeys(ui::thisMacName(), inputs_.localKeys, "pairing.public.keys.local");
}

void ConnectionDetailsView::refresh() {
    // Without metrics no chips or cards are built, and the page keeps the drawing made in the
    // constructor. The card builders depend on this check.
    if (!inputs_.metrics) return;
    const auto& sample = inputs_.metrics->sample.get();
    const auto name = displayedPeerName();
    // The diagram is updated in place, unlike the chips and cards, which are made anew.
    if (routeDiagram_) routeDiagram_->update(name, inputs_.peerSymbol, sample);
    if (hotspot_) {
        const auto addresses = diagramAddresses(sample);
        hotspot_->update({ConnectionStage::connected, name, inputs_.peerSymbol, *inputs_.localRoute, addresses.local,
                          addresses.peer});
    }
    rebuildChips();

    // The map holds plain pointers to widgets that the loop below removes, so it is emptied first
    // and filled again by disclose.
    disclosures_.clear();
    for (auto* column : {&left_, &right_})
        while (auto* child = column->get_first_child()) column->remove(*child);
    buildConnectionCard(card(left_, localized("connection.info")));
    buildNetworkCard(card(left_, localized("network.title")));
    // Both cards are created before either is filled, so their order in the column is fixed here.
    auto& encryption = card(right_, localized("connection.encryption"));
    auto& keys = card(right_, localized("pairing.public.keys.title"));
    buildEncryptionCards(encryption, keys);
}

}  // namespace vexa::dashboard::views
