// The display's clipboard through GDK. Its "changed" signal counts only once the new owner's format
// list has arrived: GDK first announces another program's contents with an empty list, then again with
// the formats, and only the second is new contents. A read is good only while no new contents came
// during it.
#include <gdk/gdk.h>
#include <gdk/x11/gdkx.h>

#include <string>

#include "base/main_loop.h"
#include "platform/clipboard/clipboard_board.h"
#include "platform/clipboard/clipboard_formats.h"
#include "platform/clipboard/x11_targets.h"
#include "platform/glib/handles.h"
#include "base/serial_queue.h"

namespace vexa::platform::clipboard {

namespace {

using glib::GObjectRef;
using BytesRef = glib::Ref<GBytes, g_bytes_ref, g_bytes_unref>;

// The most bytes asked of the stream in one read.
constexpr std::size_t readStep = 65'536;
// Has to stay in clipboardFormats as well: readItems dereferences its typeForMime result without a
// test.
constexpr std::string_view passwordHintTarget = "x-kde-passwordManagerHint";
constexpr std::chrono::milliseconds targetsTimeout{500};

std::optional<std::vector<std::string>> askTargets() { return x11ClipboardTargets(targetsTimeout); }

// One queue for all target queries, made on first use; readItems awaits the query through it.
SerialQueue& targetsQueue() {
    static SerialQueue queue("dev.quenmor.vexa.clipboard-targets");
    return queue;
}

std::vector<std::string> mimeTypesOf(GdkContentFormats* formats) {
    std::vector<std::string> out;
    if (!formats) return out;
    gsize count = 0;
    // The array and its strings belong to the formats object, so the names are copied out.
    const char* const* types = gdk_content_formats_get_mime_types(formats, &count);
    for (gsize i = 0; i < count; ++i) out.emplace_back(types[i]);
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    for (const auto& v : list)
        if (v == value) return true;
    return false;
}

// The URIs of a URI list: one a line, "#" lines are comments.
std::vector<std::string> uriLines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline runs to the end of the text. Then start becomes size + 1
        // and the loop ends.
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() != '#') out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

// Turns GDK's callback into an awaitable result. A copy of the resolver on the heap travels
// through the call as user data, and the callback resolves it with the stream, or with null on
// failure.
Task<GObjectRef<GInputStream>> openRead(GdkClipboard* clipboard, std::string mime) {
    GCancellable* cancellable = g_cancellable_new();
    // The cancel handler captures a bare pointer; this reference in the coroutine frame keeps the
    // cancellable alive across the wait.
    auto cancelOwner = GObjectRef<GCancellable>::adopt(cancellable);
    using Result = GObjectRef<GInputStream>;
    // A null-terminated list, as GDK expects; mime is taken by value so that its text lives in the
    // coroutine frame.
    const char* types[] = {mime.c_str(), nullptr};
    auto wait = suspendWith<Result>([&](Resolver<Result> resolver) {
        resolver.setOnCancel([cancellable] { g_cancellable_cancel(cancellable); });
        gdk_clipboard_read_async(
            clipboard, types, G_PRIORITY_DEFAULT, cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back the resolver allocated for the call. GIO runs the callback once, also
                // after a cancel, so it is freed exactly there.
                std::unique_ptr<Resolver<Result>> r(static_cast<Resolver<Result>*>(data));
                GError* error = nullptr;
                auto* stream = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, &error);
                // The reason for a failure is dropped; callers see just a null stream.
                if (error) g_error_free(error);
                r->resolve(Result::adopt(stream));
            },
            new Resolver<Result>(resolver));
    });
    auto result = co_await wait;
    co_return std::move(result);
}

// Same bridge as openRead, for one chunk. The stream is borrowed, so the caller keeps its
// reference until the read is done. Null means an error, while empty bytes mean the end of the
// stream.
Task<BytesRef> readSome(GInputStream* stream, std::size_t count) {
    GCancellable* cancellable = g_cancellable_new();
    auto cancelOwner = GObjectRef<GCancellable>::adopt(cancellable);
    using Result = BytesRef;
    auto wait = suspendWith<Result>([&](Resolver<Result> resolver) {
        resolver.setOnCancel([cancellable] { g_cancellable_cancel(cancellable); });
        g_input_stream_read_bytes_async(
            stream, count, G_PRIORITY_DEFAULT, cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Resolver<Result>> r(static_cast<Resolver<Result>*>(data));
                GError* error = nullptr;
                auto* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
                if (error) g_error_free(error);
                r->resolve(Result::adopt(bytes));
            },
            new Resolver<Result>(resolver));
    });
    auto result = co_await wait;
    co_return std::move(result);
}

// At most `limit` + 1 bytes of one format; none when the owner gives nothing.
Task<std::optional<Bytes>> readFormat(GdkClipboard* clipboard, std::string mime, std::size_t limit) {
    auto stream = co_await openRead(clipboard, mime);
    if (!stream) co_return std::nullopt;
    Bytes out;
    while (out.size() <= limit) {
        // Asks for no more than is left of limit + 1. With limit 100000 the reads are at most
        // 65536 and then 34465 bytes, and at 100001 the loop ends, which tells the caller the data
        // is too long.
        const auto want = std::min(readStep, limit + 1 - out.size());
        auto chunk = co_await readSome(stream.get(), want);
        // A failure midway discards what has arrived, so cut-off data is not taken for the whole.
        // The stream closes when its last reference goes.
        if (!chunk) co_return std::nullopt;
        gsize size = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk.get(), &size));
        // An empty chunk is the end of the data; a format of zero bytes thus gives empty bytes,
        // not none.
        if (size == 0) break;
        out.insert(out.end(), data, data + size);
    }
    g_input_stream_close(stream.get(), nullptr, nullptr);
    co_return std::move(out);
}

// Presents GDK's clipboard as a board. The "changed" signal drives changeCount_, and that number
// ties everything together: a read is dropped when it moves, and the remembered file URLs count
// only while it matches.
class GdkClipboardBoard final : public ClipboardBoard, public std::enable_shared_from_this<GdkClipboardBoard> {
public:
    explicit GdkClipboardBoard(GdkClipboard* clipboard)
        : clipboard_(GObjectRef<GdkClipboard>::retain(clipboard)) {
        // The handler holds only the counter's cell, which lives as long as the connection.
        changed_ = g_signal_connect(clipboard, "changed", G_CALLBACK(+[](GdkClipboard* c, gpointer data) {
                                        static_cast<GdkClipboardBoard*>(data)->changed(c);
                                    }),
                                    this);
    }
    // The signal passes this object to its handler, so it has to be disconnected before the object
    // goes; clipboard_ holds the reference that makes this possible.
    ~GdkClipboardBoard() override { g_signal_handler_disconnect(clipboard_.get(), changed_); }
    GdkClipboardBoard(const GdkClipboardBoard&) = delete;
    GdkClipboardBoard& operator=(const GdkClipboardBoard&) = delete;

    const std::string& name() const override { return name_; }
    std::int64_t changeCount() const override { return changeCount_; }

    std::optional<std::vector<std::vector<std::string>>> itemTypes() const override {
        const auto mimes = mimeTypesOf(gdk_clipboard_get_formats(clipboard_.get()));
        // No formats means an empty clipboard or an owner whose list has not arrived; both report
        // no item list.
        if (mimes.empty()) return std::nullopt;
        std::vector<std::string> types;
        for (const auto& mime : mimes)
            if (auto type = typeForMime(mime)) types.emplace_back(*type);
        // The URI list is not in the format table, so its type is added by hand. All types come as
        // one item, however many files are copied, since their number is unknown without a read.
        if (contains(mimes, uriListMime)) types.emplace_back(fileURLType);
        return std::vector<std::vector<std::string>>{types};
    }

    // Takes the count at the start and compares it after each wait, because other main-loop work,
    // including a new copy, can run meanwhile. The order is the password hint, then files, then
    // the mapped formats.
    Task<std::optional<std::vector<BoardItem>>> readItems(std::size_t limit) override {
        // Held across the reads: the board answers for what it read.
        auto self = shared_from_this();
        const auto count = changeCount_;
        const auto mimes = mimeTypesOf(gdk_clipboard_get_formats(clipboard_.get()));
        if (mimes.empty()) co_return std::nullopt;
        auto clipboard = clipboard_;
        std::vector<BoardItem> items;
        if (GDK_IS_X11_DISPLAY(gdk_clipboard_get_display(clipboard.get()))) {
            // A password manager's copy shows only its hint type, so that nothing of it is read.
            auto asking = targetsQueue().run(&askTargets);
            auto targets = co_await asking;
            // The targets may already describe a newer owner than mimes does.
            if (changeCount_ != count) co_return std::nullopt;
            if (targets && contains(*targets, passwordHintTarget)) {
                // The type is listed without data, so the caller can recognise the copy though
                // none of its contents was fetched.
                items.push_back({{{std::string(*typeForMime(passwordHintTarget)), std::nullopt}}});
                co_return std::move(items);
            }
        }
        // Files come before the other formats, since a file manager's copy may also offer the
        // paths as text.
        if (contains(mimes, uriListMime)) {
            // Each copied file is an item of its own, and the file is all of it.
            const auto list = co_await readFormat(clipboard.get(), std::string(uriListMime), limit);
            if (changeCount_ != count) co_return std::nullopt;
            std::vector<std::string> urls;
            // A failed read or a list of nothing but comments leaves urls empty, and the read goes
            // on with the ordinary formats below.
            if (list) urls = uriLines(std::string_view(reinterpret_cast<const char*>(list->data()), list->size()));
            for (auto& url : urls) items.push_back({{{std::string(fileURLType), bytesOf(url)}}});
            if (!items.empty()) {
                // Stored with the count it was read under, so a later change makes it stale
                // without any clearing.
                readFiles_ = std::pair{count, urls};
                co_return std::move(items);
            }
        }
        BoardItem item;
        for (const auto& mime : mimes) {
            const auto type = typeForMime(mime);
            // Formats without a peer type are passed over, the URI list among them. If none is
            // mapped, the result is one item without representations.
            if (!type) continue;
            auto data = co_await readFormat(clipboard.get(), mime, limit);
            if (changeCount_ != count) co_return std::nullopt;
            // A format whose read failed keeps its type with no data, rather than vanishing from
            // the item.
            item.representations.push_back({std::string(*type), std::move(data)});
        }
        // An empty list records that these contents hold no files, which knownFileURLs tells apart
        // from not knowing.
        readFiles_ = std::pair{count, std::vector<std::string>{}};
        items.push_back(std::move(item));
        co_return std::move(items);
    }

    // Flattens the items into one set of formats, since the clipboard offers a single content.
    // Each format becomes a provider, and a union of them is handed to GDK.
    bool write(const std::vector<BoardItem>& items) override {
        std::vector<GdkContentProvider*> providers;
        std::vector<std::string> seen;
        std::vector<std::string> files;
        auto offer = [&](std::string_view mime, const std::uint8_t* data, std::size_t size) {
            // The first data for a format wins: of two items with plain text, the second one's
            // text is left out.
            if (contains(seen, mime)) return;
            seen.emplace_back(mime);
            // g_bytes_new copies the data, so neither the items nor the local strings below need
            // to outlive this call.
            auto bytes = BytesRef::adopt(g_bytes_new(data, size));
            providers.push_back(gdk_content_provider_new_for_bytes(std::string(mime).c_str(), bytes.get()));
        };
        for (const auto& item : items) {
            if (const auto* url = item.dataFor(fileURLType)) {
                files.push_back(textOf(*url));
                // An item with a file URL contributes that URL alone; its other representations
                // are not offered.
                continue;
            }
            for (const auto& r : item.representations)
                if (auto mime = mimeForType(r.type); mime && r.data) offer(*mime, r.data->data(), r.data->size());
        }
        if (!files.empty()) {
            // The same files in two layouts. For files a and b, list is "a\r\nb\r\n" and copied is
            // "copy\na\nb", where the first line names the operation.
            std::string list, copied = "copy";
            for (const auto& f : files) {
                list += f + "\r\n";
                copied += "\n" + f;
            }
            offer(uriListMime, reinterpret_cast<const std::uint8_t*>(list.data()), list.size());
            offer(copiedFilesMime, reinterpret_cast<const std::uint8_t*>(copied.data()), copied.size());
        }
        // The union takes over the references in providers, so they are not released here.
        auto* union_ = gdk_content_provider_new_union(providers.data(), providers.size());
        auto provider = GObjectRef<GdkContentProvider>::adopt(union_);
        if (!gdk_clipboard_set_content(clipboard_.get(), provider.get())) return false;
        // GDK emits "changed" within the set call, so changeCount_ is already the new contents'
        // number. Stored before the call, the URLs would belong to the previous contents.
        ownFiles_ = std::pair{changeCount_, files};
        return true;
    }

    std::optional<std::vector<std::string>> knownFileURLs() const override {
        // At most the record with the current count answers. After a write at count 5, another
        // program's copy makes it 6, and the result is none until a read records 6.
        for (const auto* known : {&ownFiles_, &readFiles_})
            if (*known && (*known)->first == changeCount_) return (*known)->second;
        return std::nullopt;
    }

private:
    void changed(GdkClipboard* clipboard) {
        // Emptying the clipboard does not move the count either.
        if (mimeTypesOf(gdk_clipboard_get_formats(clipboard)).empty()) return;
        ++changeCount_;
    }

    GObjectRef<GdkClipboard> clipboard_;
    gulong changed_ = 0;
    std::string name_ = "clipboard";
    std::int64_t changeCount_ = 0;
    // The file URLs of the contents of a change count: written here, or found by a read.
    std::optional<std::pair<std::int64_t, std::vector<std::string>>> ownFiles_;
    std::optional<std::pair<std::int64_t, std::vector<std::string>>> readFiles_;
};

}  // namespace

std::shared_ptr<ClipboardBoard> generalBoard() {
    MainLoop::expectMainThread("generalBoard");
    // This strong reference keeps the board for the rest of the program, so its entry in the name
    // table does not expire.
    static std::shared_ptr<ClipboardBoard> board;
    if (board) return board;
    GdkDisplay* display = gdk_display_get_default();
    // The missing display is not remembered; a later call tries again.
    if (!display) return nullptr;
    board = std::make_shared<GdkClipboardBoard>(gdk_display_get_clipboard(display));
    registerBoard(board);
    return board;
}

}  // namespace vexa::platform::clipboard
