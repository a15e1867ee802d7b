/*
 * Runs the scanner page, draws a token as one QR code or a cycle of part codes, and gathers
 * scanned parts back into a token. The scanner makes a new camera for each run: showing the
 * window, a returning device and a retry lead to runTask(), and the camera's events come back
 * through handle(). The display goes from token to texts to texture, and a clock callback moves it
 * to the next part. The reader owns a scanner and feeds its codes to an assembler until a token
 * comes out. Timers and signal handlers hold a plain `this`, so the order of teardown matters.
 */
#include "pairing/views/qr_views.h"

#include <gdkmm/memorytexture.h>

#include <cmath>

#include "base/strings.h"
#include "pairing/views/widgets.h"
#include "ui/style_sheet.h"

namespace vexa::pairing::views {

namespace {
// Counted from the camera's start and acted on only if the status is still starting, so the
// permission page is not cut off by it.
constexpr auto startLimit = std::chrono::seconds(12);
constexpr auto partInterval = std::chrono::milliseconds(550);

void centredText(Gtk::Label& label) {
    label.set_wrap(true);
    label.set_justify(Gtk::Justification::CENTER);
    label.set_margin(12);
}
}  // namespace

// --- QRScanner -----------------------------------------------------------------------------------------------

QRScanner::QRScanner(std::function<void(const std::string&)> onCode, CameraSource source, std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      onCode_(std::move(onCode)),
      source_(std::move(source)),
      clock_(std::move(clock)) {
    ui::installStyles();
    add_css_class("pairing-scanner");
    set_overflow(Gtk::Overflow::HIDDEN);
    set_name("qr.scanner");
    spinner_.start();
    ui::accessibleLabel(spinner_, localized("camera.starting"));
    startingLabel_.set_text(localized("camera.starting"));
    startingPage_.append(spinner_);
    startingPage_.append(startingLabel_);
    startingPage_.set_valign(Gtk::Align::CENTER);
    permissionLabel_.set_text(localized("camera.permission.waiting"));
    pausedLabel_.set_text(localized("camera.paused"));
    for (auto* label : {&startingLabel_, &permissionLabel_, &pausedLabel_, &failedMessage_}) centredText(*label);
    preview_.set_content_fit(Gtk::ContentFit::CONTAIN);
    preview_.set_can_shrink(true);
    preview_.set_name("qr.scanner.preview");
    failedMessage_.set_name("qr.scanner.message");
    failedMessage_.set_selectable(true);
    retry_.set_label(localized("camera.retry"));
    ui::identify(retry_, "camera.retry", localized("camera.retry"));
    retry_.set_halign(Gtk::Align::CENTER);
    retry_.signal_clicked().connect([this] { retry(); });
    failedPage_.append(failedMessage_);
    failedPage_.append(retry_);
    failedPage_.set_valign(Gtk::Align::CENTER);
    failedPage_.set_margin(12);
    failedScroll_.set_child(failedPage_);
    failedScroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    failedScroll_.set_propagate_natural_height(true);
    pages_.add(startingPage_, "starting");
    pages_.add(permissionLabel_, "requestingPermission");
    previewFrame_.set_policy(Gtk::PolicyType::EXTERNAL, Gtk::PolicyType::EXTERNAL);
    previewFrame_.set_child(preview_);
    pages_.add(previewFrame_, "ready");
    pages_.add(pausedLabel_, "interrupted");
    pages_.add(failedScroll_, "failed");
    pages_.set_vexpand(true);
    pages_.set_hexpand(true);
    append(pages_);
    // Needs the pages added above, since it picks one by name. No camera runs yet: mapping the
    // widget starts it.
    setStatus(status_);

    // The surface is looked up first, because refreshVisibility() reads the minimised state from
    // it.
    signal_map().connect([this] {
        watchToplevel();
        refreshVisibility();
    });
    signal_unmap().connect([this] { refreshVisibility(); });
    if (source_.watchDevices)
        stopWatchingDevices_ = source_.watchDevices([this](bool present) {
            // A removal matters only while a camera runs, and a return only after such an
            // interruption: a failed scanner keeps its message until a retry or the next showing.
            // If the device returns while the window is hidden, runTask() starts nothing and the
            // next showing does.
            if (!present) {
                if (camera_) {
                    stopCamera();
                    setStatus({CameraStatusKind::interrupted, {}});
                }
            } else if (status_.kind == CameraStatusKind::interrupted) {
                runTask();
            }
        });
}

// Device changes are cut off first, so none can start a camera in a scanner being destroyed.
// stopCamera() then cancels the deadline, whose callback holds `this`.
QRScanner::~QRScanner() {
    if (stopWatchingDevices_) stopWatchingDevices_();
    toplevelState_.disconnect();
    stopCamera();
}

// The same surface keeps its connection; a different one, as after a move to another window,
// replaces it. With no surface, or one that is not a toplevel, mapping alone decides visibility.
void QRScanner::watchToplevel() {
    auto* native = get_native();
    auto surface = native ? native->get_surface() : Glib::RefPtr<Gdk::Surface>();
    if (surface == watchedSurface_) return;
    toplevelState_.disconnect();
    watchedSurface_ = surface;
    if (auto toplevel = std::dynamic_pointer_cast<Gdk::Toplevel>(surface))
        toplevelState_ = toplevel->property_state().signal_changed().connect([this] { refreshVisibility(); });
}

void QRScanner::refreshVisibility() {
    bool visible = get_mapped();
    if (visible && watchedSurface_)
        if (auto toplevel = std::dynamic_pointer_cast<Gdk::Toplevel>(watchedSurface_))
            visible = (toplevel->get_state() & Gdk::Toplevel::State::MINIMIZED) != Gdk::Toplevel::State::MINIMIZED;
    // The toplevel's state also changes with focus or maximising. Without this return each such
    // change would restart a running camera, because runTask() stops the old one first.
    if (visible == visible_) return;
    visible_ = visible;
    runTask();
}

void QRScanner::retry() {
    ++retryCount_;
    // A retry while hidden takes effect when the window shows again.
    if (visible_) runTask();
}

// Leaves status_ alone, so a failure stays readable and hiding keeps the page. Once camera_ is
// empty, handle() drops whatever the stopped camera still sends.
void QRScanner::stopCamera() {
    if (cancelDeadline_) cancelDeadline_();
    cancelDeadline_ = nullptr;
    if (camera_) camera_->stop();
    camera_.reset();
}

// Stopping comes before the visibility test, so this same call switches the camera off when the
// window hides.
void QRScanner::runTask() {
    stopCamera();
    if (!visible_) return;
    setStatus({CameraStatusKind::starting, {}});
    camera_ =
        QRCamera::make(source_, [this](QRCamera& camera, const QRCamera::Event& event) { handle(camera, event); });
    camera_->start();
    // Weak, so the timer does not keep a stopped camera alive. Comparing it with camera_ ties the
    // deadline to the run that set it.
    std::weak_ptr<QRCamera> started = camera_;
    cancelDeadline_ = clock_->schedule(startLimit, [this, started] {
        // The timer has fired, so its cancel function is dropped before stopCamera() can call it.
        cancelDeadline_ = nullptr;
        if (camera_ && camera_ == started.lock() && status_.kind == CameraStatusKind::starting) {
            setStatus({CameraStatusKind::failed, localized("camera.start.retry")});
            stopCamera();
        }
    });
}

void QRScanner::handle(QRCamera& camera, const QRCamera::Event& event) {
    if (camera_.get() != &camera) return;
    if (auto* code = std::get_if<std::string>(&event.value)) {
        if (onCode_) onCode_(*code);
    } else if (auto* status = std::get_if<CameraStatus>(&event.value)) {
        setStatus(*status);
        if (status->kind == CameraStatusKind::failed) stopCamera();
    } else if (auto* texture = std::get_if<Glib::RefPtr<Gdk::Texture>>(&event.value)) {
        preview_.set_paintable(*texture);
    }
}

// The names follow the order of CameraStatusKind and match those given to pages_ in the
// constructor: ready has the value 3 and picks "ready". A new kind needs its place in all three. A
// status without a message clears the text of an earlier failure.
void QRScanner::setStatus(CameraStatus status) {
    status_ = std::move(status);
    static const char* pages[] = {"failed", "starting", "requestingPermission", "ready", "interrupted"};
    failedMessage_.set_text(status_.message);
    pages_.set_visible_child(pages[static_cast<int>(status_.kind)]);
    ui::accessibleValue(*this, pages[static_cast<int>(status_.kind)]);
}

// --- SignalQRDisplay ----------------------------------------------------------------------------------------

SignalQRDisplay::SignalQRDisplay(std::string token, SignalQR::Kind kind, double side, std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 6),
      token_(std::move(token)),
      kind_(kind),
      side_(side),
      clock_(std::move(clock)) {
    ui::installStyles();
    set_name("qr.display");
    square_.add_css_class("pairing-qr-square");
    square_.set_halign(Gtk::Align::CENTER);
    square_.set_valign(Gtk::Align::CENTER);
    picture_.set_can_shrink(true);
    picture_.set_halign(Gtk::Align::CENTER);
    picture_.set_valign(Gtk::Align::CENTER);
    picture_.set_name("qr.display.code");
    ui::accessibleLabel(picture_, localizedFormat("qr.code.named", {SignalQR::title(kind_)}));
    square_.append(picture_);
    ui::accessibleLabel(spinner_, localized("qr.code.preparing"));
    errorLabel_.set_wrap(true);
    errorLabel_.add_css_class("pairing-secondary-text");
    errorLabel_.add_css_class("vexa-callout");
    errorLabel_.set_name("qr.display.error");
    progress_.add_css_class("vexa-footnote");
    progress_.add_css_class("numeric");
    progress_.add_css_class("pairing-secondary-text");
    progress_.set_name("qr.display.progress");
    append(errorLabel_);
    append(spinner_);
    append(square_);
    append(progress_);
    // Another monitor may have another scale, so the current part is drawn again with a factor
    // worked out for it.
    scaleChanged_ = property_scale_factor().signal_changed().connect([this] { show(index_); });
    restart();
}

SignalQRDisplay::~SignalQRDisplay() {
    scaleChanged_.disconnect();
    if (cancelStep_) cancelStep_();
}

void SignalQRDisplay::setToken(std::string token) {
    if (token == token_) return;
    token_ = std::move(token);
    restart();
}

void SignalQRDisplay::setSide(double side) {
    side_ = side;
    show(index_);
}

// A whole number of at least 1, so show() can divide by it and use it as a modulus.
double SignalQRDisplay::displayScale() const { return std::max(1, get_scale_factor()); }

void SignalQRDisplay::restart() {
    // The pending step is cancelled before the texts it would index are replaced.
    if (cancelStep_) cancelStep_();
    cancelStep_ = nullptr;
    error_.reset();
    texts_.clear();
    index_ = 0;
    part_ = total_ = 0;
    picture_.set_paintable({});
    try {
        texts_ = SignalQR::frames(token_, kind_);
    } catch (const SignalQR::FrameError& failure) {
        error_ = failure.message();
    }
    // Set before show(), which writes it into the progress text. Two or more texts start the
    // cycle; a single one stays.
    total_ = static_cast<int>(texts_.size());
    if (!error_ && show(0) && texts_.size() >= 2) cancelStep_ = clock_->schedule(partInterval, [this] { step(); });
    errorLabel_.set_text(error_.value_or(""));
    errorLabel_.set_visible(error_.has_value());
    square_.set_visible(!error_ && factor_ > 0);
    spinner_.set_visible(!error_ && factor_ == 0);
    progress_.set_visible(!error_ && total_ >= 2);
}

// False when there is no such text or no matrix for it; index_ and part_ then stay as they were
// and no further step is scheduled. A failure sets the labels here because step(), setSide() and a
// scale change call this outside restart().
bool SignalQRDisplay::show(std::size_t index) {
    if (index >= texts_.size()) return false;
    auto matrix = qrMatrix(texts_[index]);
    if (!matrix) {
        error_ = localized("qr.code.display.failed");
        errorLabel_.set_text(*error_);
        errorLabel_.set_visible(true);
        square_.set_visible(false);
        return false;
    }
    const double scale = displayScale();
    const double side = std::min(side_, 448.0) - 12;  // inside the white padding
    // With side_ at 448 and scale 2, a 65-pixel matrix gives floor(872 / 65) = 13. 13 × 65 = 845
    // is odd, so 12 is taken: 780 device pixels, 390 points.
    int factor = qrPixelFactor(matrix->side, scale, side);
    // Whole device pixels also need the code's edge on a whole point at this scale.
    while (factor > 1 && (factor * matrix->side) % static_cast<int>(scale) != 0) --factor;
    factor_ = std::max(factor, 1);
    const int pixels = factor_ * matrix->side;
    auto gray = renderGray(*matrix, factor_);
    auto texture = Gdk::MemoryTexture::create(
        pixels, pixels, Gdk::MemoryTexture::Format::R8G8B8,
        [&] {
            // Each grey byte is written three times, for red, green and blue. Glib::Bytes copies
            // them, so the vector may end with the lambda.
            std::vector<std::uint8_t> rgb(gray.size() * 3);
            for (std::size_t i = 0; i < gray.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = gray[i];
            return Glib::Bytes::create(rgb.data(), rgb.size());
        }(),
        static_cast<gsize>(pixels) * 3);
    const int points = static_cast<int>(std::lround(pixels / scale));
    picture_.set_size_request(points, points);
    picture_.set_paintable(texture);
    index_ = index;
    part_ = static_cast<int>(index) + 1;
    shownText_ = texts_[index];
    progress_.set_text(localizedFormat("qr.scan.part.progress", {std::to_string(part_), std::to_string(total_)}));
    return true;
}

// One link of a chain: it shows the next part, wrapping from the last to the first, and schedules
// itself again. A part that cannot be drawn ends the cycle.
void SignalQRDisplay::step() {
    cancelStep_ = nullptr;
    if (texts_.size() < 2) return;
    if (!show((index_ + 1) % texts_.size())) return;
    cancelStep_ = clock_->schedule(partInterval, [this] { step(); });
}

// --- SignalQRReader -----------------------------------------------------------------------------------------

SignalQRReader::SignalQRReader(SignalQR::Kind kind, std::optional<int> cameraHeight, std::string instruction,
                               std::function<void(const std::string&, SignalQR::Kind)> onReceive, CameraSource source,
                               std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8),
      assembler_(kind),
      instruction_(std::move(instruction)),
      onReceive_(std::move(onReceive)),
      scanner_([this](const std::string& code) { receive(code); }, std::move(source), std::move(clock)) {
    set_name("qr.reader");
    // With a height the scanner asks for it and does not grow; without one it takes the free
    // height. -1 leaves the width open.
    if (cameraHeight) scanner_.set_size_request(-1, *cameraHeight);
    scanner_.set_vexpand(!cameraHeight);
    line_.set_wrap(true);
    line_.set_name("qr.reader.line");
    line_.add_css_class("numeric");
    line_.add_css_class("vexa-callout");
    append(scanner_);
    append(line_);
    refreshLine();
}

void SignalQRReader::receive(const std::string& scanned) {
    // The scanner keeps running after the token is complete, so codes still arrive here.
    if (submitted_) return;
    std::optional<std::string> token;
    try {
        token = assembler_.add(scanned);
        message_.reset();
    } catch (const SignalQR::FrameError& failure) {
        message_ = failure.message();
    }
    refreshLine();
    if (token) {
        // Set before the call, so a code received from within the receiver cannot hand the token
        // on twice.
        submitted_ = true;
        if (onReceive_) onReceive_(*token, assembler_.kind());
    }
}

// A refusal wins over the count, and the count over the instruction. An empty text hides the line.
void SignalQRReader::refreshLine() {
    line_.remove_css_class("pairing-failure-text");
    if (message_) {
        line_.set_text(*message_);
        line_.add_css_class("pairing-failure-text");
    } else if (assembler_.totalCount() == 0) {
        line_.set_text(instruction_);
    } else {
        line_.set_text(localizedFormat(
            "qr.scan.progress", {std::to_string(assembler_.parts().size()), std::to_string(assembler_.totalCount())}));
    }
    line_.set_visible(!line_.get_text().empty());
}

}  // namespace vexa::pairing::views
