#pragma once
// The approval question as a small window: title, labelled values, note, countdown, Cancel and Allow.
#include <gtkmm.h>

#include "agent/command_approval.h"

namespace vexa::agent::views {

// Shows each question of the panel in a window of `application`, its countdown read from `clock`.
CommandApprovalPanel::Presenter approvalWindowPresenter(Glib::RefPtr<Gtk::Application> application,
                                                        std::shared_ptr<Clock> clock);

}  // namespace vexa::agent::views
