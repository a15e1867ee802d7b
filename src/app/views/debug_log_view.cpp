/*
 * Shows the debug log as a page, newest line first, and saves it to a text file. Each change the
 * store announces rebuilds a string list that feeds a list view of recycled rows; an empty log
 * shows a placeholder instead. Saving fixes the text first, then asks for a file, writes it, and
 * raises an alert if that fails. The clock, time zone, file chooser and export text can be
 * supplied through the options, and the constructor fills in those left out.
 */
#include "app/views/debug_log_view.h"

#include "app/debug_log_export.h"
#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::app::views {

namespace {

// Colours are named rather than literal, so the page follows whichever palette defines the names.
constexpr const char* kStyles = R"css(
.vexa-debug-log { background-color: @vexa_window_background; color: @vexa_primary_text; }
.vexa-debug-log-note { color: @vexa_secondary_text; }
.vexa-debug-log-line { font-family: monospace; }
listview.vexa-debug-log-list, listview.vexa-debug-log-list > row { background: none; padding: 0; }
)css";

// The label is managed: the container it is appended to becomes its owner. The same goes for the
// row made below.
Gtk::Label& noteLabel(const std::string& text, const char* sizeClass) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_wrap(true);
    label->set_xalign(0);
    label->add_css_class("vexa-debug-log-note");
    label->add_css_class(sizeClass);
    return *label;
}

Gtk::Box& symbolRow(const char* symbol, Gtk::Widget& content) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(ui::iconForSymbol(symbol));
    // Keeps the symbol beside the first line when the content wraps over several.
    image->set_valign(Gtk::Align::START);
    row->append(*image);
    row->append(content);
    return *row;
}

// Runs once for each row widget, not for each log line. Rows are reused while scrolling, so
// whatever depends on the line belongs in bindRow.
void setupRow(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    // Breaks inside a word where needed: the scroller has no horizontal scrolling, so a long path
    // or token must still fit the width.
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_hexpand(label, TRUE);
    gtk_widget_add_css_class(label, "vexa-debug-log-line");
    gtk_widget_add_css_class(label, "vexa-footnote");
    gtk_widget_set_margin_bottom(label, 8);
    // The row itself takes no clicks or selection, which leaves the mouse to selecting text in the
    // label.
    gtk_list_item_set_activatable(item, FALSE);
    gtk_list_item_set_selectable(item, FALSE);
    gtk_list_item_set_child(item, label);
}

void bindRow(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
    auto* line = GTK_STRING_OBJECT(gtk_list_item_get_item(item));
    // Set as plain text, not markup, so "<" or "&" in a log line appears as written.
    gtk_label_set_text(GTK_LABEL(gtk_list_item_get_child(item)), gtk_string_object_get_string(line));
}

}  // namespace

DebugLogView::DebugLogView(std::shared_ptr<DebugLogStore> store, Options options)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), store_(std::move(store)), options_(std::move(options)) {
    ui::addStyles(kStyles);
    if (!options_.clock) options_.clock = Clock::system();
    if (!options_.timeZone) options_.timeZone = TimeZone::autoupdatingCurrent();
    if (!options_.chooseFile) options_.chooseFile = chooseWithSavePanel;
    if (!options_.exportText) {
        // Held weakly, so a copy of this function doesn't keep the log alive; with the log gone it
        // exports an empty text.
        std::weak_ptr<DebugLogStore> weak = store_;
        options_.exportText = [weak](Date date) {
            auto store = weak.lock();
            return store ? debugLogExportText(date, *store) : std::string();
        };
    }
    set_name("mac.settings.page.debugLog");
    add_css_class("vexa-debug-log");
    set_hexpand(true);
    set_vexpand(true);
    set_valign(Gtk::Align::FILL);

    header_.set_margin(16);
    // Made through GObject because the accessible role has to be given at construction; it can't
    // be changed once set. Gtk::manage below then gives the label to its container, as
    // make_managed does elsewhere.
    auto* title = Glib::wrap(GTK_WIDGET(g_object_new(GTK_TYPE_LABEL, "label", localized("debug.log.title").c_str(),
                                                     "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING, nullptr)));
    Gtk::manage(title);
    title->add_css_class("vexa-title-2");
    title->add_css_class("vexa-bold");
    title->set_halign(Gtk::Align::START);
    header_.append(*title);
    header_.append(noteLabel(localized("debug.log.retention.hint"), "vexa-subheadline"));
    auto* saveLabel = Gtk::make_managed<Gtk::Label>(localized("debug.log.save"));
    save_.set_child(symbolRow("square.and.arrow.down", *saveLabel));
    ui::identify(save_, "debugLog.save", localized("debug.log.save"));
    save_.set_halign(Gtk::Align::START);
    save_.signal_clicked().connect([this] { save(); });
    header_.append(save_);
    auto& warning = noteLabel(localized("debug.log.save.warning"), "vexa-footnote");
    warning.set_hexpand(true);
    header_.append(symbolRow("exclamationmark.triangle", warning));
    append(header_);
    append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL));

    // The system's content-unavailable look: a large symbol over the title, centred.
    empty_.set_name("debugLog.empty");
    empty_.set_valign(Gtk::Align::CENTER);
    empty_.set_vexpand(true);
    auto* emptySymbol = Gtk::make_managed<Gtk::Image>();
    emptySymbol->set_from_icon_name(ui::iconForSymbol("list.bullet.rectangle"));
    emptySymbol->set_pixel_size(48);
    emptySymbol->add_css_class("dim-label");
    empty_.append(*emptySymbol);
    auto* emptyTitle = Gtk::make_managed<Gtk::Label>(localized("debug.log.empty"));
    emptyTitle->add_css_class("title-3");
    empty_.append(*emptyTitle);
    append(empty_);

    lines_ = gtk_string_list_new(nullptr);
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    g_signal_connect(factory, "setup", G_CALLBACK(setupRow), nullptr);
    g_signal_connect(factory, "bind", G_CALLBACK(bindRow), nullptr);
    // The selection model takes the list; the view takes both.
    g_object_ref(lines_);
    list_ = gtk_list_view_new(GTK_SELECTION_MODEL(gtk_no_selection_new(G_LIST_MODEL(lines_))), factory);
    gtk_widget_add_css_class(list_, "vexa-debug-log-list");
    gtk_widget_set_margin_start(list_, 16);
    gtk_widget_set_margin_end(list_, 16);
    gtk_widget_set_margin_top(list_, 16);
    gtk_widget_set_margin_bottom(list_, 16);
    scroller_.set_name("debugLog.entries");
    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller_.set_overlay_scrolling(false);
    scroller_.set_vexpand(true);
    scroller_.set_hexpand(true);
    gtk_scrolled_window_set_child(scroller_.gobj(), list_);
    append(scroller_);

    changes_ = store_->objectWillChange().connect([this] { reload(); });
    // The first fill, which also decides between placeholder and list; otherwise both would stay
    // visible until the log next changed.
    reload();
}

DebugLogView::~DebugLogView() {
    // Cancelled before the list is released, so that no change can start a reload on it.
    changes_.cancel();
    // The alert's response handler carries a plain pointer to this view, so the alert must not
    // outlive it.
    if (alert_) gtk_window_destroy(GTK_WINDOW(std::exchange(alert_, nullptr)));
    g_object_unref(lines_);
}

// Replaces the whole list in one splice, so the view sees a single change. Entries a, b, c become
// "c", "b", "a" and a closing null, which accounts for the extra slot reserved. The pointers refer
// to strings in the local `entries`, which lives until the splice has copied them.
void DebugLogView::reload() {
    const auto entries = store_->entries();
    std::vector<const char*> lines;
    lines.reserve(entries.size() + 1);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) lines.push_back(it->line.c_str());
    lines.push_back(nullptr);
    gtk_string_list_splice(lines_, 0, g_list_model_get_n_items(G_LIST_MODEL(lines_)), lines.data());
    empty_.set_visible(entries.empty());
    scroller_.set_visible(!entries.empty());
}

// Reads back the list model rather than the store, so the result is what the page displays, newest
// first.
std::vector<std::string> DebugLogView::shownLines() const {
    std::vector<std::string> out;
    const guint count = g_list_model_get_n_items(G_LIST_MODEL(lines_));
    for (guint i = 0; i < count; ++i) out.emplace_back(gtk_string_list_get_string(lines_, i));
    return out;
}

void DebugLogView::save() {
    // The file holds the log as it is now; lines added while the panel is open are not in it.
    const Date date = options_.clock->now();
    // The same moment goes into the text and the file name, so the two agree. The text is shared
    // with the callback, which may run long after this method has returned.
    auto text = std::make_shared<std::string>(options_.exportText(date));
    const auto name = debugLogFileName(date, *options_.timeZone);
    auto* root = get_root();
    GtkWindow* parent = root ? GTK_WINDOW(root->gobj()) : nullptr;
    std::weak_ptr<bool> alive = alive_;
    options_.chooseFile(parent, name, [this, alive, text](GFile* file) {
        // The panel can outlive the page, so the token is tested before `this` is touched. A null
        // file means the user cancelled, which is no error.
        if (alive.expired() || !file) return;
        write(file, *text);
    });
}

void DebugLogView::write(GFile* file, const std::string& text) {
    // Writes synchronously, replacing any existing contents without a backup or a check for
    // changes made by others. The interface waits until it is done.
    GError* error = nullptr;
    if (g_file_replace_contents(file, text.data(), text.size(), nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, nullptr,
                                &error))
        return;
    // GIO's own message is preferred, with the general one as fallback; it is copied before the
    // error that owns it is freed.
    const std::string message = error ? error->message : localized("debug.log.save.failed");
    if (error) g_error_free(error);
    showError(message);
}

// Keeps at most one alert: a second failure replaces the first. The message stays in saveError_
// until the alert is dismissed.
void DebugLogView::showError(const std::string& message) {
    if (alert_) gtk_window_destroy(GTK_WINDOW(std::exchange(alert_, nullptr)));
    saveError_ = message;
    auto* root = get_root();
    GtkWindow* parent = root ? GTK_WINDOW(root->gobj()) : nullptr;
    // Both texts go through "%s" because these functions take printf formats: a file name such as
    // "100%done.txt" in the message would otherwise be read as a conversion.
    alert_ = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_WARNING,
                                    GTK_BUTTONS_OK, "%s", localized("debug.log.save.failed").c_str());
    gtk_widget_set_name(alert_, "debugLog.save.failed");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert_), "%s", message.c_str());
    g_signal_connect(alert_, "response", G_CALLBACK(+[](GtkDialog*, int, gpointer self) {
                         static_cast<DebugLogView*>(self)->dismissAlert();
                     }),
                     this);
    gtk_window_present(GTK_WINDOW(alert_));
}

void DebugLogView::dismissAlert() {
    saveError_.reset();
    // The member is cleared and the handlers are disconnected before the window is destroyed, so
    // nothing that happens during destruction can come back here with the same alert.
    if (GtkWidget* alert = std::exchange(alert_, nullptr)) {
        g_signal_handlers_disconnect_by_data(alert, this);
        gtk_window_destroy(GTK_WINDOW(alert));
    }
}

// Calls `chosen` once, with the picked file or with null for any response other than accept. The
// file is borrowed for the length of that call; a callback that needs it longer must take its own
// reference.
void DebugLogView::chooseWithSavePanel(GtkWindow* parent, const std::string& proposedName,
                                       std::function<void(GFile*)> chosen) {
    GtkFileChooserNative* panel = gtk_file_chooser_native_new(localized("debug.log.save").c_str(), parent,
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(panel), proposedName.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_add_mime_type(filter, "text/plain");
    gtk_file_filter_set_name(filter, "text/plain");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(panel), filter);
    g_object_unref(filter);
    // A C callback carries a plain pointer, so the function moves to the heap; the response
    // handler takes it back into a unique_ptr, which frees it when the handler ends.
    auto* holder = new std::function<void(GFile*)>(std::move(chosen));
    g_signal_connect(panel, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                         std::unique_ptr<std::function<void(GFile*)>> done(
                             static_cast<std::function<void(GFile*)>*>(data));
                         // The chooser returns a new reference here, released after the callback
                         // has run.
                         GFile* file = response == GTK_RESPONSE_ACCEPT
                                           ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))
                                           : nullptr;
                         // The panel is gone before the file is written, as a closed panel is.
                         gtk_native_dialog_destroy(dialog);
                         (*done)(file);
                         if (file) g_object_unref(file);
                         // Drops the reference from creating the panel. No widget owns a native
                         // dialog, so until the response this reference is what keeps it alive.
                         g_object_unref(dialog);
                     }),
                     holder);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

}  // namespace vexa::app::views
