/*
 * Asks the user where to save a file and hands the answer to a waiting coroutine.
 * chooseSaveLocation builds the panel, shows it and suspends; the panel's response signal resolves
 * the wait with a path, or with nothing when the user declines. The state shared by the two halves
 * lives on the heap, since the response comes after the setup has returned.
 * installReturnSavePrompt puts the function into the slot that MacFileReturns keeps for it.
 */
#include "files/views/return_save_prompt.h"

#include <gtk/gtk.h>

#include "base/strings.h"
#include "files/protocol/file_names.h"
#include "files/session/file_returns.h"

namespace vexa::files::views {

namespace fs = std::filesystem;

namespace {

struct Asking {
    Resolver<std::optional<fs::path>> resolver;
    GtkFileChooserNative* panel = nullptr;
};

// The window the panel belongs to: of the application's windows on screen, the one the user had in
// front last (the application keeps them in that order). None without an application or a window.
GtkWindow* owningWindow() {
    GApplication* application = g_application_get_default();
    if (!application || !GTK_IS_APPLICATION(application)) return nullptr;
    // The list belongs to GTK and is not freed. A minimised window still counts as visible, which
    // is why the caller unminimises it.
    for (GList* w = gtk_application_get_windows(GTK_APPLICATION(application)); w; w = w->next)
        if (gtk_widget_get_visible(GTK_WIDGET(w->data))) return GTK_WINDOW(w->data);
    return nullptr;
}

}  // namespace

Task<std::optional<fs::path>> chooseSaveLocation(std::string name, std::int64_t size, std::string device) {
    if (co_await isCancelled()) co_return std::nullopt;
    // A negative size becomes 0 first: cast to unsigned, -1 would be shown as about 18 exabytes.
    char* formatted = g_format_size(guint64(std::max<std::int64_t>(size, 0)));
    const std::string title = localizedFormat("command.receive.file", {sanitizedText(device), formatted});
    g_free(formatted);
    auto asking = suspendWith<std::optional<fs::path>>([&](Resolver<std::optional<fs::path>> resolver) {
        auto* state = new Asking{resolver};
        state->panel = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(state->panel), sanitizedText(name).c_str());
        // The application comes to the front first, the panel over its window: the user may be in another
        // program when the host sends the file.
        if (GtkWindow* owner = owningWindow()) {
            gtk_window_unminimize(owner);
            gtk_window_present(owner);
            gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(state->panel), owner);
        }
        GtkFileChooserNative* panel = state->panel;
        g_object_ref(panel);
        resolver.setOnCancel([panel] {
            MainLoop::post([panel] { gtk_native_dialog_hide(GTK_NATIVE_DIALOG(panel)); });
        });
        g_signal_connect(state->panel, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                             // Takes ownership of the state, so it is freed when this response has
                             // been handled.
                             std::unique_ptr<Asking> state(static_cast<Asking*>(data));
                             std::optional<fs::path> chosen;
                             // Any other response leaves `chosen` empty, and so does a location
                             // without a local path, for which g_file_get_path gives null.
                             if (response == GTK_RESPONSE_ACCEPT)
                                 if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                                     if (char* path = g_file_get_path(file)) {
                                         chosen = fs::path(path);
                                         g_free(path);
                                     }
                                     g_object_unref(file);
                                 }
                             state->resolver.resolve(std::move(chosen));
                             // Drops the reference that creating the panel gave.
                             g_object_unref(dialog);
                         }),
                         state);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(state->panel));
    });
    auto chosen = co_await std::move(asking);
    co_return std::move(chosen);
}

void installReturnSavePrompt() { MacFileReturns::savePrompt() = chooseSaveLocation; }

}  // namespace vexa::files::views
