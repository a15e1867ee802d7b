#pragma once
// What a clipboard holds as text, read the way a pasting application reads it: through the display
// server, so a copy made by another client counts.
#include <gdk/gdk.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/main_loop.h"

namespace vexa::ui::testing {

// Nothing when the clipboard holds no text or the read did not finish in time.
inline std::optional<std::string> clipboardText(GdkClipboard* clipboard,
                                                std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    struct Read {
        std::optional<std::string> text;
        bool done = false;
    };
    // Kept alive until the read ends, as a late answer still writes into it.
    auto* read = new Read;
    gdk_clipboard_read_text_async(
        clipboard, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Read*>(data);
            if (char* t = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr)) {
                r->text = t;
                g_free(t);
            }
            r->done = true;
        },
        read);
    MainLoop::runUntil([&] { return read->done; }, wait);
    // A read that did not finish keeps its record: its answer may still come and write into it.
    if (!read->done) return std::nullopt;
    std::optional<std::string> text = std::move(read->text);
    delete read;
    return text;
}

}  // namespace vexa::ui::testing
