/*
 * Carries out the text, find, tab and text size commands on the selected terminal, browser or
 * window. Copy, paste and select all go to the terminal when its page has the focus, and otherwise
 * to the focused widget as a standard GTK action. A pasted picture takes a longer path: its bytes
 * are read asynchronously, turned into PNG on a serial queue, and then either saved to a file
 * whose path is pasted or handed to the remote pane's upload. Focus and display can change during
 * those waits, so this work carries the display's revision and a way to test the focus again.
 */
#include "app/views/text_actions.h"

#include "app/views/remote_pane_wiring.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "app/views/sheets.h"
#include "base/notification_center.h"
#include "base/serial_queue.h"
#include "base/strings.h"
#include "base/task.h"
#include "protocol/file_transfer_error.h"
#include "files/host/terminal_image.h"
#include "files/session/file_connection.h"
#include "platform/input/gtk_local_windows.h"
#include "platform/webview/web_view.h"
#include "terminal/views/terminal_web_view.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_appearance.h"
#include "terminal/terminal_surface.h"
#include "workspace/terminal_workspace.h"

namespace vexa::app::views {

using terminal::TerminalDisplay;

// Clamped at both ends, so a size outside the range comes back to the nearest limit instead of
// moving by one.
int enlargedTextSize(int size) { return std::min(kLargestTextSize, std::max(kSmallestTextSize, size + 1)); }
int reducedTextSize(int size) { return std::min(kLargestTextSize, std::max(kSmallestTextSize, size - 1)); }

// Prefers PNG, then TIFF, then the first other image type in the order offered. From text/html,
// image/jpeg and image/png it picks image/png; without the last one it picks image/jpeg.
std::optional<std::string> pasteboardImageType(const std::vector<std::string>& mimeTypes) {
    for (const char* preferred : {"image/png", "image/tiff"}) {
        if (std::find(mimeTypes.begin(), mimeTypes.end(), preferred) != mimeTypes.end()) return preferred;
    }
    for (const auto& type : mimeTypes) {
        // The prefix is six characters long, so the length test drops a type with nothing after
        // the slash.
        if (type.rfind("image/", 0) == 0 && type.size() > 6) return type;
    }
    return std::nullopt;
}

std::string terminalImageFileName(const Uuid& id) { return "VEXA-" + id.string() + ".png"; }

std::filesystem::path terminalImagesDirectory() { return files::terminalImagesDirectory(); }

TerminalImageReadError::TerminalImageReadError(TerminalImageReadFailure which)
    : CaseError(which, which == TerminalImageReadFailure::dimensionsTooLarge ? "paste.image.dimensions.too.large"
                                                                              : "paste.image.unreadable") {}

namespace {

// Width and height from a PNG's header chunk.
std::optional<std::pair<std::uint64_t, std::uint64_t>> pngSize(const Bytes& data) {
    // A PNG starts with 8 signature bytes and 8 bytes of chunk length and type, so the width is at
    // 16 and the height at 20, and 24 bytes are needed for both.
    if (data.size() < 24) return std::nullopt;
    auto word = [&](std::size_t at) {
        // Big-endian: the bytes 00 00 04 00 give 1024.
        return (std::uint64_t(data[at]) << 24) | (std::uint64_t(data[at + 1]) << 16) |
               (std::uint64_t(data[at + 2]) << 8) | std::uint64_t(data[at + 3]);
    };
    return std::make_pair(word(16), word(20));
}

[[noreturn]] void unreadable() { throw TerminalImageReadError(TerminalImageReadFailure::unreadable); }
[[noreturn]] void tooLarge() { throw TerminalImageReadError(TerminalImageReadFailure::dimensionsTooLarge); }

// Applied to re-encoded pictures as well as to PNGs taken unchanged, since a small compressed
// picture can grow when it is saved as PNG.
Bytes checkedPNG(Bytes png) {
    if (png.size() > kMaximumTerminalImageBytes)
        throw protocol::FileTransferError(protocol::FileTransferFailure::imageTooLarge);
    return png;
}

// The loader hands over its data in pieces this large, so that a refusal or a cancel stops it early.
constexpr std::size_t kLoaderPiece = 256 * 1024;

// Filled in by onSizePrepared() while data is being fed: refused ends the feeding loop, and seen
// tells whether the decoder got as far as a size.
struct Sizing {
    bool seen = false;
    bool refused = false;
};

// The decoder says the size before it makes any pixel: a picture over the limit is shrunk to one pixel
// there, and no more data is fed to it.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* sizing = static_cast<Sizing*>(data);
    sizing->seen = true;
    // Sizes below one are refused first, which also keeps the division from dividing by zero. With
    // a limit of 1000 pixels and a height of 30 the quotient is 33, so a width of 33 passes with
    // 990 pixels and 34 is refused with 1020.
    if (width < 1 || height < 1 ||
        std::uint64_t(width) > files::maximumTerminalImagePixels / std::uint64_t(height)) {
        sizing->refused = true;
        gdk_pixbuf_loader_set_size(loader, 1, 1);
    }
}

}  // namespace

// Returns the picture as PNG bytes or throws; missing data is an input/output error. Cancelling is
// noticed between pieces and once more after decoding, but not while the PNG is being encoded.
Bytes convertTerminalImage(const std::optional<Bytes>& data, const std::shared_ptr<CancelState>& cancel) {
    if (!data) throw std::system_error(std::make_error_code(std::errc::io_error), "file.read.corrupt");
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // A PNG is taken whole or not at all: a cut one would decode with its missing rows made up.
    if (data->size() >= sizeof signature && std::equal(std::begin(signature), std::end(signature), data->begin())) {
        // An acceptable PNG is returned byte for byte, without being decoded and encoded again.
        if (files::isAcceptableTerminalImage(*data)) return checkedPNG(*data);
        // The header only decides which error to report: too many pixels by its own figures, or
        // unreadable for any other reason.
        auto size = pngSize(*data);
        if (size && size->second > 0 && size->first > files::maximumTerminalImagePixels / size->second) tooLarge();
        unreadable();
    }
    std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(), g_object_unref);
    Sizing sizing;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &sizing);
    bool failed = false;
    // The last piece may be shorter: 600 KiB is fed as 256, 256 and 88. A refusal made by the size
    // callback during a write ends the loop before the next piece.
    for (std::size_t at = 0; at < data->size() && !sizing.refused; at += kLoaderPiece) {
        if (cancel && cancel->isCancelled()) {
            // A loader has to be closed before its last reference goes, so this early way out
            // closes it too.
            gdk_pixbuf_loader_close(loader.get(), nullptr);
            throw CancellationError();
        }
        const auto piece = std::min(kLoaderPiece, data->size() - at);
        if (!gdk_pixbuf_loader_write(loader.get(), data->data() + at, piece, nullptr)) {
            failed = true;
            break;
        }
    }
    // Closing a refused or broken image reports an error of its own, which says nothing more.
    if (!gdk_pixbuf_loader_close(loader.get(), nullptr)) failed = true;
    // Tested before failed: a picture refused part way usually fails to close as well, and the
    // size is the reason worth reporting.
    if (sizing.refused) tooLarge();
    if (failed || !sizing.seen) unreadable();
    // This pixbuf belongs to the loader and is not released here, unlike the upright one below,
    // which is a reference of our own.
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!decoded) unreadable();
    if (cancel && cancel->isCancelled()) throw CancellationError();
    // The saved PNG carries no orientation tag, so the turn asked for by the source, as in many
    // phone photos, has to be made in the pixels.
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> upright(gdk_pixbuf_apply_embedded_orientation(decoded),
                                                                 g_object_unref);
    if (!upright) unreadable();
    gchar* buffer = nullptr;
    gsize length = 0;
    if (!gdk_pixbuf_save_to_buffer(upright.get(), &buffer, &length, "png", nullptr, nullptr)) unreadable();
    Bytes out(reinterpret_cast<const std::uint8_t*>(buffer), reinterpret_cast<const std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return checkedPNG(std::move(out));
}

std::filesystem::path writeTerminalImage(const std::optional<Bytes>& data, const std::filesystem::path& folder,
                                         const std::shared_ptr<CancelState>& cancel) {
    // Converted before the file is created, so a refused picture leaves nothing behind. The folder
    // must already exist, because open() does not create it.
    const Bytes image = convertTerminalImage(data, cancel);
    const auto file = folder / terminalImageFileName(Uuid::random());
    // O_EXCL: an existing file of that name is never replaced, and a link planted there is not followed.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::filesystem::filesystem_error("terminal image", file,
                                                std::error_code(errno, std::generic_category()));
    std::size_t written = 0;
    // write() may take only part of the data, so the loop goes on from the bytes written so far;
    // an interruption by a signal is simply tried again.
    while (written < image.size()) {
        const auto n = ::write(fd, image.data() + written, image.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close() and unlink() can change errno. EIO stands in when errno
            // is zero, as it can be after a write of zero bytes.
            const std::error_code error(errno ? errno : EIO, std::generic_category());
            ::close(fd);
            ::unlink(file.c_str());
            throw std::filesystem::filesystem_error("terminal image", file, error);
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so an error here also removes the
    // file.
    if (::close(fd) != 0) {
        const std::error_code error(errno, std::generic_category());
        ::unlink(file.c_str());
        throw std::filesystem::filesystem_error("terminal image", file, error);
    }
    return file;
}

// A tab that is neither local nor remote counts as a tool tab. The peer is filled in for a remote
// tab alone, and the display has to be checked before use, as focusedTarget() and runScript() do.
std::optional<TerminalTextTarget> selectedTextTarget(const workspace::TerminalWorkspace& workspace) {
    auto tab = workspace.selectedTab();
    if (!tab) return std::nullopt;
    TerminalTextTarget target;
    if (tab->localSession()) target.kind = TerminalTextTarget::Kind::local;
    else if (const auto* remote = tab->remoteTab()) {
        target.kind = TerminalTextTarget::Kind::remote;
        target.peer = remote->peer.session;
    }
    else target.kind = TerminalTextTarget::Kind::tool;
    target.display = workspace.selectedDisplay();
    return target;
}

// Instances have to be owned by a shared_ptr, because the picture pastes take weak_from_this() to
// notice that this object has gone.
std::shared_ptr<TerminalTextActions> TerminalTextActions::create(Inputs inputs) {
    return std::shared_ptr<TerminalTextActions>(new TerminalTextActions(std::move(inputs)));
}

TerminalTextActions::TerminalTextActions(Inputs inputs) : inputs_(std::move(inputs)) {}

// The pointer is borrowed: the picture pastes take a reference of their own before they wait.
GdkClipboard* TerminalTextActions::clipboard() const {
    return inputs_.clipboard ? inputs_.clipboard : gdk_display_get_clipboard(gdk_display_get_default());
}

// Answers a target only when the selected tab has a display with a stored surface whose page has
// the focus. Callers rely on this and use the display and its surface without testing them again.
std::optional<TerminalTextTarget> TerminalTextActions::focusedTarget() const {
    auto target = inputs_.selected ? inputs_.selected() : std::nullopt;
    if (!target || !target->display) return std::nullopt;
    auto* surface = target->display->storedSurface();
    if (!surface || !surface->webView().hasFocus()) return std::nullopt;
    return target;
}

// The action is looked up from the focused widget, so a text entry with the focus runs its own
// copy or paste. Without a window or a focused widget nothing happens.
void TerminalTextActions::sendToFocusWidget(const char* action) {
    GtkWindow* window = inputs_.window ? inputs_.window() : nullptr;
    if (!window) return;
    if (GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window))) gtk_widget_activate_action(focus, action, nullptr);
}

void TerminalTextActions::copyFromSelection() {
    auto target = focusedTarget();
    if (!target) return sendToFocusWidget("clipboard.copy");
    copyTerminalSelection(clipboard(), target->display);
}

void TerminalTextActions::copyTerminalSelection(GdkClipboard* clipboard,
                                                const std::shared_ptr<TerminalDisplay>& display) {
    auto* surface = display ? display->storedSurface() : nullptr;
    if (!surface) return;
    // Held for the answer: a test's clipboard may be dropped before the page replies.
    std::shared_ptr<GdkClipboard> board(GDK_CLIPBOARD(g_object_ref(clipboard)), g_object_unref);
    surface->webView().evaluate("peerTerminal.selectedText()", [board](const platform::webview::ScriptResult& result) {
        if (!result.ok || !result.value.is_string()) return;
        const auto text = result.value.get<std::string>();
        // With nothing selected, the clipboard keeps what it had.
        if (text.empty()) return;
        gdk_clipboard_set_text(board.get(), text.c_str());
    });
}

void TerminalTextActions::pasteStringIntoTerminal(GdkClipboard* clipboard,
                                                  const std::shared_ptr<TerminalDisplay>& display) {
    GdkContentFormats* formats = gdk_clipboard_get_formats(clipboard);
    // Text put on the clipboard by this process can be offered as a GType rather than a MIME type,
    // so both forms are checked.
    if (!gdk_content_formats_contain_gtype(formats, G_TYPE_STRING) &&
        !gdk_content_formats_contain_mime_type(formats, "text/plain;charset=utf-8") &&
        !gdk_content_formats_contain_mime_type(formats, "text/plain"))
        return;
    // The C callback takes a single pointer, so the weak pointer travels on the heap and the
    // callback frees it on each of its paths. Being weak, it lets the terminal close while the
    // text is still being read.
    auto* weak = new std::weak_ptr<TerminalDisplay>(display);
    gdk_clipboard_read_text_async(
        clipboard, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::weak_ptr<TerminalDisplay>> weak(static_cast<std::weak_ptr<TerminalDisplay>*>(data));
            char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
            if (!text) return;
            std::string pasted = text;
            g_free(text);
            auto display = weak->lock();
            auto* surface = display ? display->storedSurface() : nullptr;
            if (!surface) return;
            // The text goes as an argument and not inside the script, so quotes and line breaks in
            // it need no escaping.
            surface->webView().callAsync("peerTerminal.paste(text)", platform::webview::Json{{"text", pasted}},
                                         nullptr);
        },
        weak);
}

namespace {

std::vector<std::string> mimeTypes(GdkClipboard* clipboard) {
    std::vector<std::string> types;
    gsize count = 0;
    const char* const* names = gdk_content_formats_get_mime_types(gdk_clipboard_get_formats(clipboard), &count);
    for (gsize i = 0; i < count; ++i) types.emplace_back(names[i]);
    return types;
}

// Passed by raw pointer through two callbacks. The first deletes it when there is no stream;
// otherwise the second takes ownership once the copy has ended.
struct ClipboardRead {
    Resolver<std::optional<Bytes>> resolver;
    GOutputStream* sink = nullptr;
};

// The clipboard's data of one type; none when it cannot be read.
SuspendWith<std::optional<Bytes>> readClipboard(GdkClipboard* clipboard, std::string type) {
    // The clipboard is captured as a bare pointer, so the awaiting task has to hold a reference
    // across the wait.
    return suspendWith<std::optional<Bytes>>([clipboard, type](Resolver<std::optional<Bytes>> resolver) {
        const char* types[] = {type.c_str(), nullptr};
        auto* read = new ClipboardRead{resolver};
        gdk_clipboard_read_async(
            clipboard, types, G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* read = static_cast<ClipboardRead*>(data);
                GInputStream* stream = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, nullptr);
                if (!stream) {
                    // A failed read resolves to an empty value and does not throw here;
                    // convertTerminalImage() later turns it into an error.
                    read->resolver.resolve(std::optional<Bytes>());
                    delete read;
                    return;
                }
                read->sink = g_memory_output_stream_new_resizable();
                // The data arrives as a stream of unknown length, so it is gathered in a growing
                // memory stream. Both streams are closed when the copy ends.
                g_output_stream_splice_async(
                    read->sink, stream,
                    GOutputStreamSpliceFlags(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                    G_PRIORITY_DEFAULT, nullptr,
                    [](GObject* sink, GAsyncResult* result, gpointer data) {
                        std::unique_ptr<ClipboardRead> read(static_cast<ClipboardRead*>(data));
                        const gssize n = g_output_stream_splice_finish(G_OUTPUT_STREAM(sink), result, nullptr);
                        std::optional<Bytes> bytes;
                        // A copy that broke off yields no value at all, so a partial picture is
                        // not passed on.
                        if (n >= 0) {
                            auto* memory = G_MEMORY_OUTPUT_STREAM(sink);
                            const auto* start =
                                static_cast<const std::uint8_t*>(g_memory_output_stream_get_data(memory));
                            bytes = Bytes(start, start + g_memory_output_stream_get_data_size(memory));
                        }
                        // Frees the memory behind start, so it has to come after the copy into
                        // bytes.
                        g_object_unref(sink);
                        read->resolver.resolve(std::move(bytes));
                    },
                    read);
                // The running copy holds its own reference to the stream.
                g_object_unref(stream);
            },
            read);
    });
}

// One queue is shared by the conversions below, so large pictures are decoded one after another
// and not side by side.
SerialQueue& imageQueue() {
    static SerialQueue queue("dev.quenmor.vexa.paste.image");
    return queue;
}

// Converts and writes off the main thread; the awaiting task resumes on the main thread.
SuspendWith<std::filesystem::path> writeOffMainThread(std::optional<Bytes> data,
                                                      std::function<std::filesystem::path()> folder,
                                                      std::shared_ptr<CancelState> cancel) {
    return imageQueue().run([data = std::move(data), folder = std::move(folder), cancel = std::move(cancel)] {
        // folder() is called on the worker, so the function given has to be usable off the main
        // thread.
        return writeTerminalImage(data, folder(), cancel);
    });
}

}  // namespace

// The data and the cancel state move into the job, which therefore depends on nothing the caller
// keeps.
SuspendWith<Bytes> convertTerminalImageOffMainThread(std::optional<Bytes> data, std::shared_ptr<CancelState> cancel) {
    return imageQueue().run(
        [data = std::move(data), cancel = std::move(cancel)] { return convertTerminalImage(data, cancel); });
}

SuspendWith<Bytes> convertTerminalImageFileOffMainThread(std::filesystem::path file,
                                                         std::shared_ptr<CancelState> cancel) {
    return imageQueue().run([file = std::move(file), cancel = std::move(cancel)] {
        // The job may have waited behind others, so a cancel made in the meantime ends it before
        // the file is read.
        if (cancel && cancel->isCancelled()) throw CancellationError();
        std::optional<Bytes> data;
        gchar* contents = nullptr;
        gsize length = 0;
        // An unreadable file is an unreadable image.
        if (g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
            data = Bytes(reinterpret_cast<const std::uint8_t*>(contents),
                         reinterpret_cast<const std::uint8_t*>(contents) + length);
            g_free(contents);
        }
        // Thrown here because convertTerminalImage() would report missing data as an input/output
        // error instead.
        if (!data) throw TerminalImageReadError(TerminalImageReadFailure::unreadable);
        return convertTerminalImage(data, cancel);
    });
}

// An exception_ptr cannot be inspected directly, so it is thrown again to find its type. Anything
// outside std::exception gets the general text for an unreadable picture.
std::string describeImagePasteFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const KeyedError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return localized(e.what());
    } catch (...) {
        return localized("paste.image.unreadable");
    }
}

void TerminalTextActions::pasteIntoSelection() {
    auto target = focusedTarget();
    if (!target) return sendToFocusWidget("clipboard.paste");
    auto* surface = target->display->storedSurface();
    // focusedTarget() has made sure that there is a surface. A page that is not ready or is
    // switched off ignores the paste.
    if (!surface->isValid() || !surface->isReady() || !surface->isEnabled()) return;
    // A picture wins over text: when the clipboard offers both text/plain and image/png, a local
    // or remote terminal gets the image and a tool tab gets nothing.
    auto type = pasteboardImageType(mimeTypes(clipboard()));
    if (!type) return pasteStringIntoTerminal(clipboard(), target->display);
    if (target->kind == TerminalTextTarget::Kind::local) pasteImage(target->display, *type);
    if (target->kind == TerminalTextTarget::Kind::remote) pasteRemoteImage(target->display, *type);
    // A tool tab takes none.
}

namespace {


}  // namespace

namespace {

// The clipboard's picture as PNG, converted on the paste worker; given up when the display lost the focus
// in the meantime.
Task<Bytes> clipboardPNG(std::shared_ptr<GdkClipboard> held, std::string type,
                         std::weak_ptr<TerminalTextActions> weakSelf, std::weak_ptr<TerminalDisplay> weakDisplay,
                         Uuid revision) {
    auto reading = readClipboard(held.get(), type);
    std::optional<Bytes> data = co_await std::move(reading);
    // The task's own cancel state goes to the worker, so cancelling the task also stops a
    // conversion under way.
    auto cancel = co_await currentCancellation();
    auto converting = convertTerminalImageOffMainThread(std::move(data), cancel);
    Bytes png = co_await std::move(converting);
    auto self = weakSelf.lock();
    auto display = weakDisplay.lock();
    // The user may have moved on while the picture was converted. It is used only if the same
    // display still has the focus at the same revision; anything else ends as a cancellation, not
    // as a picture error.
    auto focused = self ? self->focusedTarget() : std::nullopt;
    if (!display || !focused || focused->display != display || display->revision().get() != revision)
        throw CancellationError();
    co_return std::move(png);
}

}  // namespace

void TerminalTextActions::pasteRemoteImage(const std::shared_ptr<TerminalDisplay>& display, const std::string& type) {
    // The pane's connection decides whether and where the picture may go.
    auto* surface = display->storedSurface();
    // A surface without a session of this kind, or a session that names no target, ends the paste
    // without a message.
    auto paste = surface ? std::dynamic_pointer_cast<RemoteImagePaste>(surface->imagePasteSession()) : nullptr;
    auto target = paste ? paste->target(*display) : std::nullopt;
    if (!target) return;
    GdkClipboard* board = clipboard();
    g_object_ref(board);
    std::shared_ptr<GdkClipboard> held(board, g_object_unref);
    std::weak_ptr<TerminalTextActions> weakSelf = weak_from_this();
    std::weak_ptr<TerminalDisplay> weakDisplay = display;
    const Uuid revision = display->revision().get();
    // The upload gets a function that makes the task, not a task already made, so the clipboard is
    // not read before the upload calls it. The function holds the clipboard strongly and the other
    // two objects weakly.
    paste->upload([held, type, weakSelf, weakDisplay,
                   revision] { return clipboardPNG(held, type, weakSelf, weakDisplay, revision); },
                  *target);
}

void TerminalTextActions::pasteImage(const std::shared_ptr<TerminalDisplay>& display, const std::string& type) {
    // One upload at a time for each display: a second paste is ignored while the first is running.
    if (!display->isInteractive() || display->uploadingTerminalImage().get()) return;
    display->imagePasteError().set(std::nullopt);
    // Taken before the first wait, so a display that has since moved to another revision can be
    // told apart from the one the user pasted into.
    const Uuid revision = display->revision().get();
    std::weak_ptr<TerminalDisplay> weakDisplay = display;
    std::weak_ptr<TerminalTextActions> weakSelf = weak_from_this();
    GdkClipboard* board = clipboard();
    g_object_ref(board);
    std::shared_ptr<GdkClipboard> held(board, g_object_unref);
    // Copied, because the task can outlive this object and its inputs.
    auto folder = inputs_.imagesFolder;
    display->uploadImage([weakDisplay, weakSelf, held, type, revision, folder]() -> Task<void> {
        auto reading = readClipboard(held.get(), type);
        std::optional<Bytes> data = co_await std::move(reading);
        std::filesystem::path file;
        std::exception_ptr failure;
        try {
            auto cancel = co_await currentCancellation();
            auto writing = writeOffMainThread(std::move(data), folder, cancel);
            file = co_await std::move(writing);
        } catch (const CancellationError&) {
            // A cancelled paste ends quietly: no error is set on the display.
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            auto display = weakDisplay.lock();
            auto self = weakSelf.lock();
            if (!display || !self) co_return;
            auto focused = self->focusedTarget();
            // The message is shown only while the same display has the focus at the same revision,
            // so a late failure does not appear in a terminal the user has since left or
            // restarted.
            if (focused && focused->display == display && display->revision().get() == revision)
                display->imagePasteError().set(describeImagePasteFailure(failure));
            co_return;
        }
        bool pasted = false;
        if (weakDisplay.lock()) {
            // Given to the paste so that the focus can be tested again later than here. If the
            // display has gone, lock() gives null, which cannot equal the focused display, and the
            // answer is no.
            auto check = [weakSelf, weakDisplay] {
                auto self = weakSelf.lock();
                auto focused = self ? self->focusedTarget() : std::nullopt;
                return focused && focused->display == weakDisplay.lock();
            };
            auto pasting = TerminalDisplay::pasteImagePath(weakDisplay, file.string(), revision, check);
            pasted = co_await std::move(pasting);
        }
        // A pasted path must keep pointing at a file, so the picture stays on disk after a
        // successful paste. If the display has gone or the paste was turned down, nothing refers
        // to the file and it is removed; a failure to remove it is ignored.
        if (!pasted) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
    });
}

void TerminalTextActions::selectAllText() {
    auto target = focusedTarget();
    if (!target) return sendToFocusWidget("selection.select-all");
    target->display->storedSurface()->webView().evaluate("peerTerminal.selectAll()", nullptr);
}

// Needs no focus, unlike copy and paste: clearing and scrolling reach the selected terminal even
// while another widget has the focus.
void TerminalTextActions::runScript(const char* script) {
    auto target = inputs_.selected ? inputs_.selected() : std::nullopt;
    if (!target || !target->display) return;
    if (auto* surface = target->display->storedSurface()) surface->webView().evaluate(script, nullptr);
}

void TerminalTextActions::clearTerminalDisplay() { runScript("peerTerminal.clearDisplay()"); }
void TerminalTextActions::scrollToTerminalTop() { runScript("peerTerminal.scrollToTop()"); }
void TerminalTextActions::scrollToTerminalBottom() { runScript("peerTerminal.scrollToBottom()"); }

void TerminalTextActions::find(const std::string& word) {
    if (!inputs_.application) return;
    auto& commands = inputs_.application->notifications();
    const FindAction info = {{"action", word}};
    // A selected browser takes the command even when it has no page. In that case nothing is
    // posted, and the search does not fall through to a terminal.
    if (auto browser = inputs_.selectedBrowserTabs ? inputs_.selectedBrowserTabs() : std::nullopt) {
        if (browser->hasPage) commands.post(kBrowserFindAction, browser->tabs, info);
        return;
    }
    auto workspace = inputs_.workspace ? inputs_.workspace() : nullptr;
    // The workspace is sent along as the notification's object, just as the browser's tabs are
    // above, which tells observers whom the command is for.
    if (workspace && workspace->selectedDisplay()) commands.post(kTerminalSearchAction, workspace.get(), info);
}

void TerminalTextActions::nextTab() {
    if (auto workspace = inputs_.workspace ? inputs_.workspace() : nullptr) workspace->selectAdjacentTab(true);
}

void TerminalTextActions::previousTab() {
    if (auto workspace = inputs_.workspace ? inputs_.workspace() : nullptr) workspace->selectAdjacentTab(false);
}

void TerminalTextActions::closeTabOrWindow() {
    GtkWindow* window = inputs_.window ? inputs_.window() : nullptr;
    // A window with a sheet attached stays open, and so does a window that is itself a sheet.
    if (!window || hasAttachedSheet(window) || isSheet(window)) return;
    // True means that the callback has dealt with the command, for instance by closing a tab;
    // otherwise the whole window is asked to close.
    if (inputs_.closeWorkspaceTabOrWindow && inputs_.closeWorkspaceTabOrWindow(window)) return;
    gtk_window_close(window);
}

namespace {
// Reads the whole profile, changes the size alone and stores it again, so the other settings stay
// as they were. Without a store nothing happens.
void storeTextSize(const std::shared_ptr<terminal::TerminalProfileStore>& store,
                   const std::function<int(int)>& change) {
    if (!store) return;
    auto profile = store->profile().get();
    // Limited before the conversion to int: a stored 5000000000 becomes 1000, so neither the
    // conversion nor the step by one can overflow.
    const auto current = std::clamp<std::int64_t>(profile.fontSize, -1000, 1000);
    profile.fontSize = change(static_cast<int>(current));
    store->updateProfile(profile);
}
}  // namespace

void TerminalTextActions::enlargeText() { storeTextSize(inputs_.profiles, enlargedTextSize); }
void TerminalTextActions::reduceText() { storeTextSize(inputs_.profiles, reducedTextSize); }
void TerminalTextActions::resetTextSize() {
    // The current size is ignored, so a reset gives the same result from any starting point.
    storeTextSize(inputs_.profiles, [](int) { return kDefaultTextSize; });
}

// Gives each page that the registrar is called for a set of handlers for injected input. They hold
// the display weakly, so they do not keep a closed terminal alive, and they do nothing once it has
// gone.
void installInjectedTerminalInput() {
    terminal::TerminalWebView::setPageRegistrar([](GtkWidget* page, std::weak_ptr<TerminalDisplay> display,
                                                   std::function<bool()> takesInput) {
        // Looked up at each use, so no clipboard pointer is kept between calls.
        const auto board = [] { return gdk_display_get_clipboard(gdk_display_get_default()); };
        platform::input::InjectedTerminal terminal;
        terminal.takesInput = std::move(takesInput);
        terminal.insertText = [display](const std::string& text) {
            auto d = display.lock();
            auto* surface = d ? d->storedSurface() : nullptr;
            if (surface)
                surface->webView().callAsync("peerTerminal.insertScreenText(text)", platform::webview::Json{{"text", text}},
                                             nullptr);
        };
        // Goes straight to the text paste of this page's own display: the selected tab is not
        // consulted, and a picture on the clipboard is not pasted.
        terminal.paste = [display, board] {
            if (auto d = display.lock()) TerminalTextActions::pasteStringIntoTerminal(board(), d);
        };
        terminal.copySelection = [display, board] {
            if (auto d = display.lock()) TerminalTextActions::copyTerminalSelection(board(), d);
        };
        platform::input::routeInjectedInputToTerminal(page, std::move(terminal));
    });
}

}  // namespace vexa::app::views
