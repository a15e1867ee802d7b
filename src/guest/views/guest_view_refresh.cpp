#include <gtkmm.h>

#include "guest/views/guest_view_refresh.h"

#include "base/main_loop.h"
#include "base/strings.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::guest::views {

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
    subscriptions_.push_back(model.remoteScreenAvailable.observe(any));
}

ModelRefresh::~ModelRefresh() = default;

void ModelRefresh::schedule() {
    if (pending_) return;
    pending_ = true;
    MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        pending_ = false;
        refresh_();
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
    auto* text = Gtk::make_managed<Gtk::Label>(message);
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
