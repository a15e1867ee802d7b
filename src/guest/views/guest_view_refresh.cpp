/*
 * Keeps a guest screen in step with its model: a change in one of the observed values asks for a
 * rebuild, which runs once on a later turn of the main loop, however many values changed before
 * it. A small container widget reports its own height in the same deferred way, after the layout
 * pass that set it. Both posts carry a weak reference to their owner's liveness flag, since the
 * owner may be gone when they run. The free functions empty a box and fill it, or a button, with
 * managed widgets that the parent then owns.
 */
#include <gtkmm.h>

#include "guest/views/guest_view_refresh.h"

#include "base/main_loop.h"
#include "base/strings.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::guest::views {

// One generic lambda serves every observed value whatever its type, because it ignores the value
// and only schedules. It holds `this`, so the object must stay at the address it was constructed
// at.
ModelRefresh::ModelRefresh(GuestConnectionModel& model, std::function<void()> refresh) : refresh_(std::move(refresh)) {
    auto any = [this](const auto&) { schedule(); };
    auto& x = model.exchange;
    subscriptions_.push_back(x.phase.observe(any));
    subscriptions_.push_back(x.outboundCode.observe(any));
    subscriptions_.push_back(x.comparisonCode.observe(any));
    subscriptions_.push_back(x.requiresComparison.observe(any));
    subscriptions_.push_back(x.errorMessage.observe(any));
    subscriptions_.push_back(x.keyInvitation.observe(any));
    subscriptions_.push_back(model.peerDisplayName.observe(any));
    subscriptions_.push_back(model.connection.terminalSession.observe(any));
    subscriptions_.push_back(model.screen()->media.remoteScreenAvailable.observe(any));
}

ModelRefresh::~ModelRefresh() = default;

void ModelRefresh::schedule() {
    if (pending_) return;
    pending_ = true;
    MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        // Cleared before the callback, so that a change made during the rebuild schedules another
        // one instead of being dropped by the early return.
        pending_ = false;
        refresh_();
    });
}

HeightReport::HeightReport(Gtk::Widget& child, std::function<void(int)> changed)
    : Glib::ObjectBase("VexaGuestHeightReport"), changed_(std::move(changed)) {
    child.set_parent(*this);
    signal_destroy().connect([this] { release(); });
}

HeightReport::~HeightReport() { release(); }

// Runs on the destroy signal and again from the destructor; the later call finds no child left and
// does nothing. A child attached with set_parent has to be unparented by hand before its parent is
// finalized.
void HeightReport::release() {
    // Destroyed with its parent, the object may be gone before the wrapper.
    if (!gobj() || !GTK_IS_WIDGET(gobj())) return;
    while (auto* child = get_first_child()) child->unparent();
}

Gtk::SizeRequestMode HeightReport::get_request_mode_vfunc() const {
    auto* child = const_cast<HeightReport*>(this)->get_first_child();
    return child ? child->get_request_mode() : Gtk::SizeRequestMode::CONSTANT_SIZE;
}

void HeightReport::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                                 int& minimumBaseline, int& naturalBaseline) const {
    // These stand when there is no child: no size, and -1 for no baseline.
    minimum = natural = 0;
    minimumBaseline = naturalBaseline = -1;
    if (auto* child = const_cast<HeightReport*>(this)->get_first_child())
        child->measure(orientation, forSize, minimum, natural, minimumBaseline, naturalBaseline);
}

// Expands as its child does, as a box would.
void HeightReport::compute_expand_vfunc(bool& hexpand, bool& vexpand) {
    auto* child = get_first_child();
    hexpand = child && child->compute_expand(Gtk::Orientation::HORIZONTAL);
    vexpand = child && child->compute_expand(Gtk::Orientation::VERTICAL);
}

void HeightReport::size_allocate_vfunc(int width, int height, int baseline) {
    if (auto* child = get_first_child()) child->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
    // A change of width alone reports nothing. The first allocation always differs from the
    // initial -1, so even a height of 0 is told once.
    if (height == height_) return;
    height_ = height;
    // Not from inside the allocation: what the callback changes lays out again.
    MainLoop::post([this, alive = std::weak_ptr<bool>(alive_), height] {
        if (!alive.expired() && changed_) changed_(height);
    });
}

void clearBox(Gtk::Box& box) {
    while (auto* child = box.get_first_child()) box.remove(*child);
}

Gtk::Label& appendLabel(Gtk::Box& into, const std::string& text, const char* cssClass) {
    auto* l = Gtk::make_managed<Gtk::Label>(text);
    l->set_xalign(0);
    l->set_wrap(true);
    if (cssClass) l->add_css_class(cssClass);
    into.append(*l);
    return *l;
}

Gtk::Expander& appendErrorDetails(Gtk::Box& into, const std::string& message) {
    auto* expander = Gtk::make_managed<Gtk::Expander>(localized("error.details"));
    // An expander's title is read by no name of its own.
    ui::accessibleLabel(*expander, localized("error.details"));
    auto* text = Gtk::make_managed<Gtk::Label>(message);
    text->add_css_class("vexa-callout");
    text->set_selectable(true);
    text->set_wrap(true);
    text->set_xalign(0);
    ui::identify(*text, "guest.error");
    expander->set_child(*text);
    ui::identify(*expander, "guest.error.details");
    into.append(*expander);
    return *expander;
}

void makeSystemImageLabel(Gtk::Button& button, const std::string& title, const std::string& symbol) {
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(ui::iconForSymbol(symbol));
    content->append(*icon);
    content->append(*Gtk::make_managed<Gtk::Label>(title));
    button.set_child(*content);
}

}  // namespace vexa::guest::views
