#pragma once
// For tests of the views: the desktop's file dialog now shown in this process, if any. Main thread only.
#include <gtkmm.h>

namespace vexa::files::testing {

inline Gtk::Window* openDialog() {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint n = 0; n < g_list_model_get_n_items(toplevels); ++n) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, n));
        g_object_unref(window);
        if (!gtk_widget_get_visible(GTK_WIDGET(window)) || !GTK_IS_DIALOG(window)) continue;
        // A dialog GTK made by itself has no wrapper yet: a managed one goes with the dialog, an unmanaged
        // one would outlive it.
        if (Glib::ObjectBase::_get_current_wrapper(G_OBJECT(window))) return Glib::wrap(window);
        return Gtk::manage(Glib::wrap(window));
    }
    return nullptr;
}

// Puts a path on the clipboard, for the test to paste into the dialog's entry. Typed key by key, the entry's
// completion would list every folder on the way (/tmp can hold thousands of entries), and GTK leaks a
// listing that the dialog's closing cuts short.
inline void offerPath(const std::string& path) {
    Gdk::Display::get_default()->get_clipboard()->set_text(path);
}

}  // namespace vexa::files::testing
