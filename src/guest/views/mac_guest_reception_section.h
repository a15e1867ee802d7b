#pragma once
// The page on which this Mac invites a guest: the method picker (while the push route is on and no
// method is fixed), the method's card with its start button, and the entry's connection screen once
// started. Starting re-uses the method's entry under way. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

#include "guest/mac_guest_reception.h"
#include "guest/views/guest_connection_view.h"

namespace vexa::session {
class OwnDevice;
}

namespace vexa::guest::views {

class MacGuestReceptionSection : public Gtk::Box {
public:
    using ShowConnected = std::function<void(const MacGuestReception::Entry&)>;
    MacGuestReceptionSection(std::shared_ptr<MacGuestReception> reception, std::shared_ptr<session::OwnDevice> setup,
                             std::optional<GuestExchangeMethod> initialMethod, ShowConnected showConnected,
                             GuestConnectionParts parts = {});
    ~MacGuestReceptionSection() override;

    void start();
    void cancel();
    void selectMethod(GuestExchangeMethod method);
    GuestExchangeMethod method() const { return method_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<MacGuestReception::Entry>& showing() const { return showing_; }
    // The hint above the screen is dropped for a QR code in a window under 540 points.
    static bool compact(GuestExchangeMethod method, int height) { return method == GuestExchangeMethod::qr && height < 540; }

private:
    void rebuild();
    bool pushRouteOn() const;
    // An invitation by QR or code goes through the push gateway: without one, the page offers its rows.
    bool lacksGateway() const;

    std::shared_ptr<MacGuestReception> reception_;
    std::shared_ptr<session::OwnDevice> setup_;
    std::optional<GuestExchangeMethod> initialMethod_;
    ShowConnected showConnected_;
    GuestConnectionParts parts_;
    GuestExchangeMethod method_ = GuestExchangeMethod::qr;
    std::optional<MacGuestReception::Entry> showing_;
    std::optional<std::string> error_;
    std::unique_ptr<GuestConnectionView> screen_;
    std::optional<std::int64_t> screenEntry_;
    std::vector<std::int64_t> connectedShown_;
    Gtk::Box body_{Gtk::Orientation::VERTICAL, 0};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<Subscription> observations_;
    // The height the section was last given, and the hint above the screen that it decides on.
    int givenHeight_ = 0;
    Gtk::Label* hint_ = nullptr;
};

}  // namespace vexa::guest::views
