/*
 * Turns a camera scan, chosen image files or pasted text into one payload string and hands it to
 * an asynchronous receiver. Images are decoded on a serial queue and their codes come back to the
 * main loop, where an assembler collects the parts until one transfer is complete. All three
 * sources end in deliver, which lets one payload through at a time. What is shown is made anew by
 * rebuild from the member fields, so a change sets its field first and rebuilds after. Work that
 * comes back later checks a weak pointer to alive_ before it touches the widget.
 */
#include "guest/views/guest_code_input.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "base/main_loop.h"
#include "base/strings.h"
#include "guest/guest_exchange_text.h"
#include "guest/views/guest_view_refresh.h"
#include "pairing/views/qr_codec.h"
#include "pairing/views/qr_views.h"
#include "pairing/views/widgets.h"
#include "protocol/text_rules.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::guest::views {

namespace {

// A bound in pixels for both sides, with the ratio kept: 4800 x 3600 is loaded as 2400 x 1800.
// Smaller images are loaded as they are, because scaling to this box would enlarge them.
constexpr int longestSide = 2400;

std::vector<std::string> readOne(const std::string& path) {
    int width = 0, height = 0;
    if (!gdk_pixbuf_get_file_info(path.c_str(), &width, &height)) return {};
    GError* error = nullptr;
    GdkPixbuf* loaded = std::max(width, height) > longestSide
                            ? gdk_pixbuf_new_from_file_at_scale(path.c_str(), longestSide, longestSide, TRUE, &error)
                            : gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!loaded) {
        g_clear_error(&error);
        return {};
    }
    // Gives a reference of its own, turned or not, so the loaded one is released right after.
    // Width and height are read from the result, since a quarter turn swaps them.
    GdkPixbuf* image = gdk_pixbuf_apply_embedded_orientation(loaded);
    g_object_unref(loaded);
    if (!image) return {};
    const int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
    // A row can take more bytes than width times channels, so rows are stepped by the stride. The
    // gray copy has no such padding: pixel (x, y) lies at y * w + x.
    const int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    std::vector<std::uint8_t> gray(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
            // Transparent pixels count as light, as a screenshot's background is.
            const bool clear = channels == 4 && p[3] < 128;
            // The weights add up to 1000, so the result stays within 0 to 255: white gives 255,
            // pure red 255 * 299 / 1000 = 76.
            gray[static_cast<std::size_t>(y) * w + x] =
                clear ? 255 : static_cast<std::uint8_t>((p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000);
        }
    g_object_unref(image);
    auto codes = pairing::views::decodeQRCodes(gray.data(), w, h, w);
    return codes ? std::move(*codes) : std::vector<std::string>{};
}

}  // namespace

std::vector<std::string> readImageCodes(const std::vector<std::string>& paths, const std::atomic<bool>& cancelled) {
    std::vector<std::string> out;
    for (const auto& path : paths) {
        // Looked at between files only: a file already being decoded is finished first. The empty
        // result looks the same as images without a code, so the caller has to check the flag
        // itself.
        if (cancelled) return {};
        auto codes = readOne(path);
        out.insert(out.end(), codes.begin(), codes.end());
    }
    return out;
}

GuestCodeInput::GuestCodeInput(pairing::SignalQR::Kind kind, std::string title, std::string label, Receive receive,
                               pairing::views::CameraSource camera)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      kind_(kind),
      title_(std::move(title)),
      label_(std::move(label)),
      receive_(std::move(receive)),
      camera_(std::move(camera)),
      imageAssembler_(kind) {
    append(content_);
    // Leaving the window ends an import under way, without a word.
    signal_unmap().connect([this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) cancelImport();
    });
    rebuild();
}

// Lowers readingImages_ here because the dropped result does not reach takeImageCodes, which does
// it otherwise. Parts collected by earlier imports stay in the assembler.
void GuestCodeInput::cancelImport() {
    if (!readingImages_) return;
    if (importCancelled_) *importCancelled_ = true;
    readingImages_ = false;
    scheduleRebuild();
}

GuestCodeInput::~GuestCodeInput() {
    // The worker holds the flag by its own shared pointer, so it can still read it after the
    // widget is gone and stop before the next file.
    if (importCancelled_) *importCancelled_ = true;
}

// submitting_ is raised before the task starts and lowered by handOn when the receiver has
// finished; until then further payloads are ignored.
void GuestCodeInput::deliver(const std::string& payload, Source source) {
    if (submitting_) return;
    submitting_ = true;
    scheduleRebuild();
    spawn(handOn(receive_, payload, source, this, alive_));
}

// Static, with its arguments by value, so the coroutine owns what it needs while it waits. That
// includes receive: a lambda's captures have to live as long as the task it returned may use them.
// self may be touched only after the check of alive.
Task<void> GuestCodeInput::handOn(Receive receive, std::string payload, Source source, GuestCodeInput* self,
                                  std::weak_ptr<bool> alive) {
    auto receiving = receive(std::move(payload), source);
    co_await std::move(receiving);
    if (alive.expired()) co_return;
    self->submitting_ = false;
    self->scheduleRebuild();
}

// Never from inside a handler of a widget that the rebuild removes.
void GuestCodeInput::scheduleRebuild() {
    MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) rebuild();
    });
}

void GuestCodeInput::resetImageAssembler() {
    imageAssembler_ = pairing::SignalQR::Assembler(kind_);
    imageError_.reset();
    rebuild();
}

void GuestCodeInput::importImages(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    readingImages_ = true;
    imageError_.reset();
    rebuild();
    if (!imageQueue_) imageQueue_ = std::make_unique<SerialQueue>("dev.quenmor.vexa.guest-images");
    // A new flag for each import: one cancelled earlier stays cancelled, and its late result is
    // dropped even when a new import is running.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    importCancelled_ = cancelled;
    imageQueue_->async([paths, cancelled, this, alive = std::weak_ptr<bool>(alive_)] {
        auto codes = readImageCodes(paths, *cancelled);
        MainLoop::post([codes = std::move(codes), cancelled, this, alive] {
            if (alive.expired() || *cancelled) return;
            takeImageCodes(codes);
        });
    });
}

// Parts add up across calls. For a code in two parts, the first image leaves one part in the
// assembler; the second, in this import or a later one, completes the token. A payload that is
// refused does not stop the ones after it, and its error is shown only if no token comes out.
void GuestCodeInput::takeImageCodes(const std::vector<std::string>& payloads) {
    readingImages_ = false;
    if (payloads.empty()) {
        imageError_ = localized("qr.image.no.code");
        return rebuild();
    }
    std::optional<std::string> failure;
    for (const auto& payload : payloads) {
        try {
            if (auto token = imageAssembler_.add(payload)) {
                // Emptied before the token is handed on, so the next transfer starts without old
                // parts. Payloads after the completing one are not looked at.
                imageAssembler_ = pairing::SignalQR::Assembler(kind_);
                imageError_.reset();
                deliver(*token, Source::transferred);
                return;
            }
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
    }
    imageError_ = failure;
    rebuild();
}

void GuestCodeInput::chooseImages() {
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    // The member keeps the native dialog alive while it is open, as GTK does not own it.
    chooser_ = Gtk::FileChooserNative::create(localized("qr.image.open"), Gtk::FileChooser::Action::OPEN);
    if (window) chooser_->set_transient_for(*window);
    chooser_->set_select_multiple(true);
    auto filter = Gtk::FileFilter::create();
    filter->add_pixbuf_formats();
    chooser_->add_filter(filter);
    chooser_->signal_response().connect([this](int response) {
        std::vector<std::string> paths;
        if (response == static_cast<int>(Gtk::ResponseType::ACCEPT))
        {
            GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(chooser_->gobj()));
            for (guint i = 0; files && i < g_list_model_get_n_items(files); ++i) {
                auto* file = static_cast<GFile*>(g_list_model_get_item(files, i));
                if (char* path = g_file_get_path(file)) {
                    paths.emplace_back(path);
                    g_free(path);
                }
                g_object_unref(file);
            }
            if (files) g_object_unref(files);
        }
        chooser_.reset();
        // A dismissed dialog gives an empty list, which importImages ignores.
        importImages(paths);
    });
    chooser_->show();
}

void GuestCodeInput::rebuild() {
    clearBox(content_);
    auto* heading = Gtk::make_managed<Gtk::Label>(title_);
    heading->add_css_class("vexa-headline");
    heading->set_xalign(0);
    content_.append(*heading);
    if (scanning_) {
        auto* reader = Gtk::make_managed<pairing::views::SignalQRReader>(
            kind_, 240, localized("qr.scan.full.code.hint"),
            [this](const std::string& token, pairing::SignalQR::Kind) {
                // Lowered at once, so the next rebuild shows the scan button in the reader's
                // place. The token is handed on later, after this callback has returned.
                scanning_ = false;
                MainLoop::post([this, token, alive = std::weak_ptr<bool>(alive_)] {
                    if (!alive.expired()) deliver(token, Source::directCamera);
                });
            },
            camera_);
        content_.append(*reader);
        auto* close = Gtk::make_managed<Gtk::Button>(localized("camera.close"));
        close->signal_clicked().connect([this] {
            scanning_ = false;
            scheduleRebuild();
        });
        content_.append(*close);
    } else {
        auto* scan = Gtk::make_managed<Gtk::Button>();
        makeSystemImageLabel(*scan, localized("qr.scan.peer.screen"), "qrcode.viewfinder");
        ui::stylePrimary(*scan);
        ui::identify(*scan, "guest.input.direct");
        scan->set_sensitive(!readingImages_ && !submitting_);
        scan->signal_clicked().connect([this] {
            scanning_ = true;
            scheduleRebuild();
        });
        content_.append(*scan);
        auto* nearby = Gtk::make_managed<Gtk::Label>(localized("qr.scan.nearby.hint"));
        nearby->add_css_class("pairing-secondary-text");
        nearby->add_css_class("vexa-footnote");
        nearby->set_xalign(0);
        content_.append(*nearby);
    }
    auto* received = Gtk::make_managed<Gtk::Label>(localized("qr.received.image.or.code"));
    received->add_css_class("vexa-subheadline");
    received->add_css_class("vexa-semibold");
    received->set_xalign(0);
    content_.append(*received);
    auto* open = Gtk::make_managed<Gtk::Button>();
    makeSystemImageLabel(*open, localized("qr.image.open"), "photo");
    ui::identify(*open, "guest.input.image");
    open->set_sensitive(!readingImages_ && !submitting_);
    open->signal_clicked().connect([this] { chooseImages(); });
    content_.append(*open);
    if (readingImages_) {
        content_.append(*Gtk::make_managed<ui::BusyRow>(localized("qr.image.reading")));
    } else if (imageError_) {
        auto* error = Gtk::make_managed<Gtk::Label>(*imageError_);
        error->add_css_class("pairing-failure-text");
        error->add_css_class("vexa-callout");
        error->set_wrap(true);
        error->set_xalign(0);
        ui::identify(*error, "guest.input.image.error");
        content_.append(*error);
    }
    // Shown only while a transfer is incomplete, as a finished one leaves an empty assembler.
    if (!imageAssembler_.parts().empty()) {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto* progress = Gtk::make_managed<Gtk::Label>(localizedFormat(
            "qr.scan.progress",
            {std::to_string(imageAssembler_.parts().size()), std::to_string(imageAssembler_.totalCount())}));
        progress->add_css_class("monospace");
        progress->add_css_class("vexa-footnote");
        ui::identify(*progress, "guest.input.progress");
        row->append(*progress);
        auto* over = Gtk::make_managed<Gtk::Button>(localized("qr.image.start.over"));
        over->signal_clicked().connect([this] {
            MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
                if (!alive.expired()) resetImageAssembler();
            });
        });
        row->append(*over);
        content_.append(*row);
    }
    pairing::views::CodeEntry entry;
    entry.title = label_;
    entry.showsPasteButton = true;
    entry.buttonTitle = localized("exchange.code.read.pasted");
    entry.buttonID = "guest.input.paste";
    entry.ready = [this] { return !readingImages_ && !submitting_; };
    auto& input = pairing::views::appendCodeEntry(content_, entry, pastedCode_, [this] {
        // Trimmed because copied text can carry a line break at its end.
        deliver(protocol::trimWhitespaceAndNewlines(pastedCode_), Source::transferred);
    });
    input.set_sensitive(!readingImages_ && !submitting_);
}

}  // namespace vexa::guest::views
