#pragma once
// How a viewer takes in the host's invitation for the QR method: the camera, screenshots or photos of
// the code (several parts of one transfer across imports), or its pasted text. Each complete payload
// goes once to `receive` with where it came from; a second one while the first is handed on is dropped.
#include <gtkmm.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/serial_queue.h"
#include "base/task.h"
#include "guest/guest_connection_model.h"
#include "pairing/signal_qr.h"
#include "pairing/views/qr_camera.h"

namespace vexa::guest::views {

// The QR payloads of image files in order: each decoded at most 2400 pixels on its longer side with
// its orientation applied; a file that cannot be read holds none. Stops early once `cancelled`.
std::vector<std::string> readImageCodes(const std::vector<std::string>& paths, const std::atomic<bool>& cancelled);

class GuestCodeInput : public Gtk::Box {
public:
    using Source = GuestConnectionModel::Source;
    using Receive = std::function<Task<void>(std::string payload, Source source)>;
    GuestCodeInput(pairing::SignalQR::Kind kind, std::string title, std::string label, Receive receive,
                   pairing::views::CameraSource camera = pairing::views::CameraSource::defaultCamera());
    ~GuestCodeInput() override;

    // The single way to `receive`.
    void deliver(const std::string& payload, Source source);
    // Evaluates the payloads read from chosen images, in order (the import's last step).
    void takeImageCodes(const std::vector<std::string>& payloads);
    // The chosen files, read off the main thread.
    void importImages(const std::vector<std::string>& paths);
    void resetImageAssembler();
    // Stops the import under way; what it read is dropped.
    void cancelImport();
    bool readingImages() const { return readingImages_; }
    bool scanning() const { return scanning_; }
    bool submitting() const { return submitting_; }
    const std::optional<std::string>& imageError() const { return imageError_; }
    const pairing::SignalQR::Assembler& imageAssembler() const { return imageAssembler_; }

private:
    void rebuild();
    void scheduleRebuild();
    void chooseImages();
    static Task<void> handOn(Receive receive, std::string payload, Source source, GuestCodeInput* self,
                             std::weak_ptr<bool> alive);

    pairing::SignalQR::Kind kind_;
    std::string title_, label_;
    Receive receive_;
    pairing::views::CameraSource camera_;
    bool scanning_ = true;
    bool readingImages_ = false;
    bool submitting_ = false;
    std::string pastedCode_;
    std::optional<std::string> imageError_;
    pairing::SignalQR::Assembler imageAssembler_;
    Glib::RefPtr<Gtk::FileChooserNative> chooser_;
    std::shared_ptr<std::atomic<bool>> importCancelled_;
    std::unique_ptr<SerialQueue> imageQueue_;
    Gtk::Box content_{Gtk::Orientation::VERTICAL, 10};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::guest::views
