#pragma once
// The camera scanner and the two views that carry multi-part QR signals: the display that shows a token
// as one code or a cycle of part codes, and the reader that scans parts until the token is complete and
// hands it on once. Widget names are the accessibility identifiers. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "pairing/signal_qr.h"
#include "pairing/views/qr_camera.h"
#include "pairing/views/qr_codec.h"

namespace vexa::pairing::views {

// Runs the camera only while its window is mapped and not minimised; says in words what the camera does
// and offers a retry when it fails.
class QRScanner : public Gtk::Box {
public:
    QRScanner(std::function<void(const std::string&)> onCode, CameraSource source = CameraSource::defaultCamera(),
              std::shared_ptr<Clock> clock = Clock::system());
    ~QRScanner() override;

    const CameraStatus& status() const { return status_; }
    bool cameraRunning() const { return static_cast<bool>(camera_); }
    bool windowVisible() const { return visible_; }
    int retryCount() const { return retryCount_; }
    Gtk::Button& retryButton() { return retry_; }
    Gtk::Picture& preview() { return preview_; }
    void retry();

private:
    void runTask();
    void stopCamera();
    void setStatus(CameraStatus status);
    void handle(QRCamera& camera, const QRCamera::Event& event);
    void refreshVisibility();
    void watchToplevel();

    std::function<void(const std::string&)> onCode_;
    CameraSource source_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<QRCamera> camera_;
    CameraStatus status_;
    int retryCount_ = 0;
    bool visible_ = false;
    std::function<void()> cancelDeadline_;
    std::function<void()> stopWatchingDevices_;
    sigc::connection toplevelState_;
    Glib::RefPtr<Gdk::Surface> watchedSurface_;

    Gtk::Stack pages_;
    Gtk::Box startingPage_{Gtk::Orientation::VERTICAL, 8};
    Gtk::Spinner spinner_;
    Gtk::Label startingLabel_, permissionLabel_, pausedLabel_;
    // The preview takes the scanner's size, whatever the camera's frame size.
    Gtk::ScrolledWindow previewFrame_;
    Gtk::Picture preview_;
    Gtk::ScrolledWindow failedScroll_;
    Gtk::Box failedPage_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Label failedMessage_;
    Gtk::Button retry_;
};

// A token as one QR code, or its parts in turn every 0.55 s, each module on whole device pixels.
class SignalQRDisplay : public Gtk::Box {
public:
    SignalQRDisplay(std::string token, SignalQR::Kind kind, double side = 448,
                    std::shared_ptr<Clock> clock = Clock::system());
    ~SignalQRDisplay() override;

    void setToken(std::string token);
    void setSide(double side);
    int part() const { return part_; }
    int total() const { return total_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::string& shownText() const { return shownText_; }
    // Device pixels per module of the code shown.
    int pixelFactor() const { return factor_; }
    Gtk::Picture& picture() { return picture_; }

private:
    void restart();
    bool show(std::size_t index);
    void step();
    double displayScale() const;

    std::string token_;
    SignalQR::Kind kind_;
    double side_;
    std::shared_ptr<Clock> clock_;
    std::vector<std::string> texts_;
    std::size_t index_ = 0;
    int part_ = 0, total_ = 0, factor_ = 0;
    std::optional<std::string> error_;
    std::string shownText_;
    std::function<void()> cancelStep_;
    sigc::connection scaleChanged_;

    Gtk::Box square_;
    Gtk::Picture picture_;
    Gtk::Spinner spinner_;
    Gtk::Label errorLabel_;
    Gtk::Label progress_;
};

// Scans codes until the token of the expected kind is complete, then hands it on once.
class SignalQRReader : public Gtk::Box {
public:
    SignalQRReader(SignalQR::Kind kind, std::optional<int> cameraHeight, std::string instruction,
                   std::function<void(const std::string&, SignalQR::Kind)> onReceive,
                   CameraSource source = CameraSource::defaultCamera(), std::shared_ptr<Clock> clock = Clock::system());

    // One code from the camera.
    void receive(const std::string& scanned);
    bool submitted() const { return submitted_; }
    const std::optional<std::string>& message() const { return message_; }
    Gtk::Label& line() { return line_; }
    QRScanner& scanner() { return scanner_; }

private:
    void refreshLine();
    SignalQR::Assembler assembler_;
    std::string instruction_;
    std::function<void(const std::string&, SignalQR::Kind)> onReceive_;
    std::optional<std::string> message_;
    bool submitted_ = false;
    QRScanner scanner_;
    Gtk::Label line_;
};

}  // namespace vexa::pairing::views
