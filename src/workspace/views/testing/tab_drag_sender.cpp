// Another process that drags text over the test's windows: a window titled by the first argument whose
// label starts a drag of the second argument's text, as a tab of another process of the application
// would carry it. Runs until it is killed.
#include <gtk/gtk.h>

#include <string>

namespace {

std::string title, text;
bool carriesFile = false;

void activate(GtkApplication* application, gpointer) {
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 240, 120);
    GtkWidget* label = gtk_label_new("drag");
    gtk_widget_set_hexpand(label, TRUE);
    gtk_widget_set_vexpand(label, TRUE);
    GtkDragSource* source = gtk_drag_source_new();
    gtk_drag_source_set_actions(source, carriesFile ? GDK_ACTION_COPY : GDK_ACTION_MOVE);
    g_signal_connect(source, "prepare", G_CALLBACK(+[](GtkDragSource*, double, double, gpointer) {
                         if (!carriesFile) return gdk_content_provider_new_typed(G_TYPE_STRING, text.c_str());
                         GFile* file = g_file_new_for_path(text.c_str());
                         GdkContentProvider* provider = gdk_content_provider_new_typed(G_TYPE_FILE, file);
                         g_object_unref(file);
                         return provider;
                     }),
                     nullptr);
    gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
    gtk_window_set_child(GTK_WINDOW(window), label);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    carriesFile = argc == 4 && std::string(argv[2]) == "--file";
    if (argc != (carriesFile ? 4 : 3)) return 2;
    title = argv[1];
    text = argv[argc - 1];
    GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(activate), nullptr);
    char* args[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(application), 1, args);
    g_object_unref(application);
    return status;
}
