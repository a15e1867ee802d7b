/*
 * Makes the widget for a screen tab and wraps it as a ToolView. A guest peer gets a
 * ScreenStreamView straight over its connection's screen; other peers get a
 * RegisteredPeerScreenPage if the lookup finds requests for their session. That second page learns
 * from its own map and unmap signals whether it is shown, and asks the tab whether to keep the
 * session.
 */
#include "screen/views/screen_tool_view.h"

#include <gtkmm.h>

#include "guest/guest_connection_model.h"
#include "screen/views/registered_peer_screen.h"
#include "screen/views/screen_stream_view.h"
#include "workspace/terminal_workspace.h"

namespace vexa::screen::views {

std::shared_ptr<ui::ToolView> makeScreenToolView(const std::shared_ptr<workspace::MacPeerToolTab>& shared,
                                                 const RegisteredScreenLookup& registeredScreen,
                                                 std::shared_ptr<UserDefaults> defaults,
                                                 std::function<void()> openCaptureAccess) {
    if (!shared || shared->kind != workspace::MacPeerToolTab::Kind::screen) return nullptr;
    const auto& tab = *shared;
    Gtk::Widget* page = nullptr;
    // The guest is tried first. The lookup may be an empty function, which must not be called, so
    // it is tested before use.
    if (tab.peer.guest) {
        ScreenStreamView::Options options;
        options.openCaptureAccess = std::move(openCaptureAccess);
        page = Gtk::make_managed<ScreenStreamView>(ScreenStreamModel::of(tab.peer.guest->screen()), defaults, std::move(options));
    } else if (auto requests = registeredScreen ? registeredScreen(tab.peer.session) : std::nullopt) {
        page = makeRegisteredScreenTabPage(shared, std::move(*requests), defaults, std::move(openCaptureAccess));
    }
    if (!page) return nullptr;
    return std::make_shared<ui::WidgetToolView>(GTK_WIDGET(page->gobj()));
}

RegisteredPeerScreenPage* makeRegisteredScreenTabPage(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                                      RegisteredScreenRequests requests,
                                                      std::shared_ptr<UserDefaults> defaults,
                                                      std::function<void()> openCaptureAccess,
                                                      std::shared_ptr<Clock> clock) {
    RegisteredPeerScreenPage::Options options;
    options.openCaptureAccess = std::move(openCaptureAccess);
    options.clock = std::move(clock);
    // A weak pointer, so that the page does not keep its tab alive. A tab that is gone or closed
    // answers false.
    options.keepOnDisappear = [weak = std::weak_ptr<workspace::MacPeerToolTab>(tab)] {
        const auto open = weak.lock();
        return open && !open->isClosed();
    };
    auto* page = Gtk::make_managed<RegisteredPeerScreenPage>(std::move(requests), std::move(defaults),
                                                             std::move(options));
    // Shown while its pane is on screen.
    page->signal_map().connect([page] { page->setShown(true); });
    page->signal_unmap().connect([page] { page->setShown(false); });
    return page;
}

}  // namespace vexa::screen::views
