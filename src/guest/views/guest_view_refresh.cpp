#include <gtkmm.h>

#include "guest/views/guest_view_refresh.h"

#include "base/main_loop.h"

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

}  // namespace vexa::guest::views
