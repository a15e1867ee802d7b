#pragma once
// The screen of one guest connection, hosted or joined, for one exchange method: the host's invitation
// or the viewer's code input, the comparison with its decision, progress and errors, and once connected
// the host's guest services or the viewer's screen and tools. A pure view of its model: every phase
// change comes from the model. A screen that is not `retained` owns its model's end: closing it or
// taking it out of the window stops the model. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "guest/guest_connection_model.h"
#include "guest/outgoing_guests.h"
#include "guest/views/guest_view_refresh.h"
#include "guest/views/mac_guest_viewer_tools.h"
#include "pairing/views/qr_camera.h"
#include "pairing/views/qr_views.h"

namespace vexa::guest::views {

class GuestCodeInput;

// What the screen shows of other subsystems once connected, and what the viewer's join reads and opens.
struct GuestConnectionParts {
    // The host's panel of what the guest may use; none: nothing.
    std::function<Gtk::Widget*(const std::shared_ptr<GuestConnectionModel>&)> makeServices;
    // The connection details page for the details button; none: no button.
    std::function<std::unique_ptr<Gtk::Widget>(const std::shared_ptr<GuestConnectionModel>&, std::function<void()>)>
        makeDetails;
    // A connected viewer's remote screen, and the host's terminal in its tools when the host offers one.
    ViewerToolPanes viewerPanes;
    GuestConnectionModel::ParseInvite parseInvite;
    GuestConnectionModel::OpenViewerChannel openChannel;
    pairing::views::CameraSource camera = pairing::views::CameraSource::defaultCamera();
    std::shared_ptr<Clock> clock = Clock::system();
    // While no push gateway is set: registers again once one is entered on the invitation page, and opens
    // Settings at the gateway's rows (in `from`'s window). None: not offered.
    std::function<void()> requestPushRegistration;
    std::function<void(Gtk::Widget& from)> openGatewaySettings;
};

// The symbol that stands for `method` on its cards and headers.
std::string methodSymbol(GuestExchangeMethod method);

// The title the screen's header shows.
std::string guestScreenTitle(bool hosting, GuestExchangeMethod method, const GuestConnectionModel& model);

class GuestConnectionView : public Gtk::Box {
public:
    static constexpr int kColumnMaximumWidth = 600;

    GuestConnectionView(bool hosting, std::optional<std::string> stunURL, GuestExchangeMethod method, bool retained,
                        std::shared_ptr<GuestConnectionModel> model, std::function<void()> onReturn,
                        GuestConnectionParts parts);
    ~GuestConnectionView() override;

    void close();
    void endSession();
    void submitCode(const std::string& text);
    Task<void> receiveInvitation(std::string text, GuestConnectionModel::Source source);
    void approveComparison();

    const std::shared_ptr<GuestConnectionModel>& model() const { return model_; }
    bool isClosing() const { return isClosing_; }
    bool submittingCode() const { return submittingCode_; }
    // The method's own part: the manual steps or the QR code input.
    Gtk::Widget* methodPart() const { return methodPart_.get(); }
    // Run when there is no return action (the window's dismissal).
    std::function<void()> dismiss;

private:
    // The host's QR code fills the height of the scrolled column, less its top margin, up to 448 points.
    double qrSide() const;
    void rebuild();
    void header();
    void phaseContent(Gtk::Box& into);
    void hostInvitation(Gtk::Box& into);
    void comparisonPanel(Gtk::Box& into, bool mismatchHint);
    void comparisonSection(Gtk::Box& into);
    void decision(Gtk::Box& into, const std::string& titleKey, const std::string& confirmID);
    void codeForm(Gtk::Box& into);
    static Task<void> join(std::weak_ptr<GuestConnectionModel> model, std::string text,
                           GuestConnectionModel::Source source, std::optional<std::string> stunURL, bool typed,
                           GuestConnectionParts parts, GuestConnectionView* self, std::weak_ptr<bool> alive);

    bool hosting_;
    std::optional<std::string> stunURL_;
    GuestExchangeMethod method_;
    bool retained_;
    std::shared_ptr<GuestConnectionModel> model_;
    std::function<void()> onReturn_;
    GuestConnectionParts parts_;
    bool isClosing_ = false;
    bool submittingCode_ = false;
    std::string guestCode_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The method's own parts live across rebuilds: they keep their own state.
    std::unique_ptr<Gtk::Widget> methodPart_;
    // A connected viewer's screen or tools, kept while the guest terminal stays the same: the tools keep
    // the tool chosen, the screen its stream.
    std::unique_ptr<Gtk::Box> connectedPart_;
    std::shared_ptr<session::SessionModel> connectedTerminal_;
    Gtk::Box body_{Gtk::Orientation::VERTICAL, 0};
    // The QR code in the scrolled column as the last rebuild made it, and the column's height.
    pairing::views::SignalQRDisplay* qr_ = nullptr;
    int scrollHeight_ = 0;
    ModelRefresh refresh_;
};

}  // namespace vexa::guest::views
