#pragma once
// The camera of the QR scanner: a GStreamer pipeline from a source element (asked for 1920 × 1080, else
// 1280 × 720, else its own size) through videoconvert to two appsinks, one for grey frames that are
// decoded on "VEXA.QR.decode", at most one per 0.08 s of presentation time, one for preview textures. Ten pictures in a row that cannot be analysed fail the
// camera. The pipeline is built, started and stopped on "VEXA.QR.camera". Events reach the handler on
// the main thread, dropped once the camera is gone.
#include <gdkmm/texture.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/serial_queue.h"

// The camera's element, as GStreamer declares it; only the camera's sources see the rest of GStreamer.
typedef struct _GstElement GstElement;

namespace vexa::pairing::views {

enum class CameraStatusKind { failed, starting, requestingPermission, ready, interrupted };
struct CameraStatus {
    CameraStatusKind kind = CameraStatusKind::starting;
    std::string message;  // the failure text, only for failed
    bool operator==(const CameraStatus&) const = default;
};

// Where frames come from. The default opens the first V4L2 device; tests pass recorded images or a
// capture of a window.
struct CameraSource {
    // A new source element; null when it cannot be made.
    std::function<GstElement*()> make;
    // Whether any capture device is there to open.
    std::function<bool()> hasDevice;
    // Calls `changed` on the main thread with whether a device is present whenever that changes; the
    // result stops watching. Empty: devices do not come and go.
    std::function<std::function<void()>(std::function<void(bool)> changed)> watchDevices;

    static CameraSource defaultCamera();
};

// The application's display name, as the failure texts name it.
std::string applicationDisplayName();

// The failure text for an error the pipeline reported (the device refusing to open for want of
// permission is told apart).
std::string cameraFailureText(GQuark domain, int code, const std::string& message, const std::string& debug);

class QRCamera : public std::enable_shared_from_this<QRCamera> {
public:
    struct Event {
        std::variant<CameraStatus, std::string, Glib::RefPtr<Gdk::Texture>> value;  // status, code, preview
    };
    using Handler = std::function<void(QRCamera&, const Event&)>;

    static std::shared_ptr<QRCamera> make(CameraSource source, Handler handler);
    ~QRCamera();

    // Queued on the configuration queue.
    void start();
    void stop();
    // Frames analysed so far, readable or not (for tests and the benchmark's comparison).
    int analysedFrames() const { return analysed_.load(); }

private:
    QRCamera(CameraSource source, Handler handler);
    void emit(Event event);
    void configureAndStart();
    void teardown();
    // The pipeline's callbacks, on its streaming threads.
    struct Streaming;
    void frameArrived();
    // On the decode queue: the outcome of one analysed picture.
    void analysed(std::optional<std::vector<std::string>> codes);

    CameraSource source_;
    Handler handler_;
    SerialQueue configuration_{"dev.quenmor.vexa.qr.camera"};
    SerialQueue frames_{"dev.quenmor.vexa.qr.decode"};
    std::mutex mutex_;
    GstElement* pipeline_ = nullptr;  // configuration queue only
    // The weak self the streaming threads reach the camera through.
    std::shared_ptr<std::weak_ptr<QRCamera>> callbackSelf_;
    double lastFrameTime_ = -1e300;      // streaming thread of the decode sink
    int consecutiveDecodeErrors_ = 0;    // decode queue only
    std::atomic<bool> decoding_{false};  // a frame is waiting on the decode queue
    std::atomic<bool> sawFrame_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> analysed_{0};
    std::chrono::steady_clock::time_point lastPreview_{};  // streaming thread of the preview sink
};

}  // namespace vexa::pairing::views
