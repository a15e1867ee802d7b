/*
 * Lays out the connection groups and ties the page to the setup model. A model change queues one
 * `refresh` on the main loop, which updates the error line and starts the reset task when the
 * page's condition has flipped.
 */
#include "settings/views/connection_settings_page.h"

#include "base/main_loop.h"
#include "base/strings.h"
#include "settings/views/form_rows.h"

namespace vexa::settings::views {

using session::Phase;
using session::OwnDevice;

ConnectionSettingsPage::ConnectionSettingsPage(std::shared_ptr<OwnDevice> setup,
                                               std::function<bool()> connectionSelected,
                                               ConnectionSettingsGroups groups)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 18), setup_(std::move(setup)),
      connectionSelected_(std::move(connectionSelected)) {
    set_name("mac.settings.page.connection");
    if (groups.fingerprint) formSection(*this, localized("device.this.mac")).append(*groups.fingerprint);
    if (groups.routes) append(*groups.routes);
    if (groups.gateway) append(*groups.gateway);
    // A group left null gets no section, so no empty card appears.
    for (auto* group : {groups.cloudDatabase, groups.directory, groups.authorities, groups.reset})
        if (group) formSection(*this).append(*group);
    error_.set_name("mac.settings.connection.error");
    error_.set_xalign(0);
    error_.set_wrap(true);
    error_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    error_.set_selectable(true);
    error_.add_css_class("vexa-danger-text");
    error_.add_css_class("vexa-callout");
    append(error_);
    // Announced before the change: read the model once the change has been made.
    changes_ = setup_->changed().connect([this] {
        // Changes that arrive before the queued callback runs share one refresh. The flag is held
        // by shared pointer, so the callback can clear it even after the page is gone.
        if (*pending_) return;
        *pending_ = true;
        MainLoop::post([alive = std::weak_ptr(alive_), pending = pending_, this] {
            *pending = false;
            if (alive.lock()) refresh();
        });
    });
    refresh();
}

// A callback still queued finds `alive_` expired and does not touch the page.
ConnectionSettingsPage::~ConnectionSettingsPage() {
    alive_.reset();
    changes_.cancel();
}

bool ConnectionSettingsPage::condition() const {
    return connectionSelected_() && setup_->linkPhase().get() == Phase::ended;
}

void ConnectionSettingsPage::refresh() {
    const auto& error = setup_->exchangeError();
    error_.set_visible(error.has_value());
    error_.set_text(error.value_or(""));
    const bool now = condition();
    // `keyedOn_` starts empty and so equals neither value: the first refresh always starts the
    // task. Later ones do so only on a flip; on a flip to false the task returns at its first
    // checks.
    if (keyedOn_ == now) return;
    keyedOn_ = now;
    reset_ = spawn(resetEndedSetup(setup_, connectionSelected_));
}

// Static and given a weak pointer, so the task depends neither on the page nor on keeping the
// model alive.
Task<void> ConnectionSettingsPage::resetEndedSetup(std::weak_ptr<OwnDevice> weak,
                                                   std::function<bool()> connectionSelected) {
    if (!connectionSelected()) co_return;
    auto setup = weak.lock();
    if (!setup || setup->linkPhase().get() != Phase::ended) co_return;
    if (!setup->cancelExchange()) co_return;
    // The close holds the model weakly across its wait.
    auto closing = setup->closeLink();
    // Drops this task's own strong reference before the wait, which would otherwise hold the model
    // until the link has closed.
    setup.reset();
    co_await std::move(closing);
}

}  // namespace vexa::settings::views
