/*
 * Builds the widget that shows a remote computer's shared folders: a header with the path, a
 * sortable table or a list of roots, an alert and a status bar, plus the modal sheet that can hold
 * it all. The browser object made in the constructor holds the state; the widgets pass clicks,
 * keys, drops and sort changes to it, and its change signal leads back to redraw(), which copies
 * that state into the widgets. The table's model holds only row numbers as text, so cells look up
 * their content in the browser's rows when they are bound. Selection travels both ways, with a
 * flag that stops the view's own updates from coming back as user input. File dialogs and the
 * preview window are callbacks installed on the browser, and the destructor takes them out again
 * before the view goes.
 */
#include "files/views/file_browser_view.h"

#include <gio/gio.h>

#include <algorithm>

#include "base/strings.h"
#include "files/protocol/file_names.h"
#include "files/views/presentation_windows.h"
#include "ui/first_that_fits.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::files::views {

namespace fs = std::filesystem;

// The columns' sorters only tell the table's sort order: the browser orders its rows itself. Comparing
// through the table's sorter asks its comparators in turn; each column's sorter notes that it was asked
// (the first one not yet known) and answers "before", which the table inverts for a descending column.
struct TableSortProbe {
    // Columns already read in the running probe. Their sorters answer "equal", which makes the
    // table ask its next sort key.
    std::vector<SortComparator::Column> known;
    // The column whose sorter was reached in the latest comparison; empty when each sorter reached
    // was already known or none was reached, which ends the probe.
    std::optional<SortComparator::Column> asked;
};

namespace {

// The order of the values matters: the constructor casts them by number to SortComparator::Column,
// so a value added or moved here needs the same change there.
enum class Column { name, modified, size, kind };

// The text for one cell. A date or size the entry does not have shows as an em dash rather than as
// an empty cell, and names pass through shownFileName instead of being shown as they came.
std::string cellText(const FileBrowserRow& row, Column column) {
    switch (column) {
        case Column::name:
            return shownFileName(row.entry.name);
        case Column::modified:
            return fileDateText(row.entry).value_or("\u2014");
        case Column::size:
            return fileSizeText(row.entry).value_or("\u2014");
        case Column::kind: return fileKindText(row.entry);
    }
    // Reached only for a value outside the enumeration; each named column has returned by now.
    return "";
}

// Context for one column's cell factory. The setup and bind handlers share a single instance, and
// the bind handler's connection is the one that deletes it.
struct ColumnData {
    FileBrowserView* view;
    Column column;
};

// The widths of a column, in points: what it keeps at least and what it asks for.
struct ColumnWidths {
    int minimum, ideal;
};
// Only the name column also expands, so these figures are starting points: the four ideals add up
// to 646 points, and width beyond that goes to the name.
ColumnWidths widthsOf(Column column) {
    switch (column) {
        case Column::name: return {160, 300};
        case Column::modified: return {100, 150};
        case Column::size: return {56, 76};
        case Column::kind: return {70, 120};
    }
    return {0, 0};
}

// A table cell holding `content`: at least the column's minimum wide and asking for its ideal width,
// whatever its text; the content takes the whole cell.
GtkWidget* sizedCell(GtkWidget* content, ColumnWidths widths) {
    // The box serves only as a container. Its layout manager is replaced just below, so box
    // spacing and expansion play no part in how the content is placed.
    GtkWidget* cell = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // The layout callbacks take no user data, so the two widths travel on the widget itself,
    // packed into pointers and read back under the same keys.
    g_object_set_data(G_OBJECT(cell), "minimum", GINT_TO_POINTER(widths.minimum));
    g_object_set_data(G_OBJECT(cell), "ideal", GINT_TO_POINTER(widths.ideal));
    gtk_widget_set_layout_manager(
        cell, gtk_custom_layout_new(
                  nullptr,
                  +[](GtkWidget* widget, GtkOrientation orientation, int forSize, int* minimum, int* natural,
                      int* minimumBaseline, int* naturalBaseline) {
                      *minimum = *natural = 0;
                      *minimumBaseline = *naturalBaseline = -1;
                      GtkWidget* child = gtk_widget_get_first_child(widget);
                      if (!child) return;
                      // The child's own size is the starting point for both directions. Its
                      // baselines are not asked for, so the cell reports none.
                      gtk_widget_measure(child, orientation, forSize, minimum, natural, nullptr, nullptr);
                      // Height stays as the child wants it; only the width is overridden. The
                      // child's natural width is dropped on purpose: in the name column a text
                      // that would like 900 points still asks for 300, and never less than 160, so
                      // scrolling to a long name does not move the columns.
                      if (orientation != GTK_ORIENTATION_HORIZONTAL) return;
                      *minimum = std::max(*minimum, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "minimum")));
                      *natural = std::max(*minimum, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "ideal")));
                  },
                  +[](GtkWidget* widget, int width, int height, int baseline) {
                      if (GtkWidget* child = gtk_widget_get_first_child(widget))
                          gtk_widget_allocate(child, width, height, baseline, nullptr);
                  }));
    gtk_box_append(GTK_BOX(cell), content);
    return cell;
}

// Handed to a column's sorter, which deletes it through its destroy callback. The probe is only
// borrowed from the view.
struct SorterData {
    TableSortProbe* probe;
    SortComparator::Column column;
};

// Recovers the sort keys, first to last, by repeated comparisons. With size descending and then
// name ascending, the first comparison reaches the size sorter, whose "smaller" comes back
// inverted as "larger", giving size, descending. In the second, size answers "equal" and name is
// reached, giving name, ascending. The third reaches no unknown column and ends the loop.
SortOrder readSortOrder(GtkSorter* sorter, TableSortProbe& probe) {
    SortOrder order;
    // What an earlier probe left here would make its columns answer "equal" and so vanish from the
    // new order.
    probe.known.clear();
    // Any two items will do: the column sorters never look at them.
    GObject* a = G_OBJECT(gtk_string_object_new(""));
    GObject* b = G_OBJECT(gtk_string_object_new(""));
    // Four is the number of columns that have a sorter, so one round for each is enough.
    for (std::size_t n = 0; n < 4; ++n) {
        probe.asked.reset();
        const GtkOrdering result = gtk_sorter_compare(sorter, a, b);
        // An equal result means the table has no further key to offer. Without a sorted column
        // that happens in the first round, and the order comes back empty.
        if (!probe.asked.has_value() || result == GTK_ORDERING_EQUAL) break;
        // The sorters answer "smaller" for a column not yet known, so "smaller" here means the
        // table left it alone (ascending) and "larger" that it inverted it (descending).
        order.push_back({*probe.asked, result == GTK_ORDERING_SMALLER});
        probe.known.push_back(*probe.asked);
    }
    g_object_unref(a);
    g_object_unref(b);
    return order;
}

// Native panels, so the desktop's own dialog (or its portal) asks. The panel is its own until it answers.
GtkFileChooserNative* chooseFile(GtkWindow* parent, GtkFileChooserAction action, const std::string& name,
                                 bool multiple, std::function<void(std::vector<fs::path>)> done) {
    // The returned reference belongs to this function's callback: the response handler drops it,
    // so a caller may keep the pointer only until the panel answers.
    GtkFileChooserNative* panel = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(panel), name.c_str());
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel), multiple);
    // A C signal handler cannot carry a std::function, so it goes on the heap. The handler takes
    // it into a unique_ptr at once, which frees it after the one call; the panel therefore must
    // not answer twice.
    auto* callback = new std::function<void(std::vector<fs::path>)>(std::move(done));
    g_signal_connect(panel, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                         std::unique_ptr<std::function<void(std::vector<fs::path>)>> done(
                             static_cast<std::function<void(std::vector<fs::path>)>*>(data));
                         // Stays empty when the user cancels, so the callback runs for each answer
                         // and has to read an empty list as "nothing chosen".
                         std::vector<fs::path> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                             for (guint n = 0; n < g_list_model_get_n_items(files); ++n) {
                                 auto* file = G_FILE(g_list_model_get_item(files, n));
                                 // GIO gives no path for a file that is not reachable locally.
                                 // Such files are left out, so even an accepted dialog can yield
                                 // fewer paths than were picked, or none.
                                 if (char* path = g_file_get_path(file)) {
                                     chosen.emplace_back(path);
                                     g_free(path);
                                 }
                                 g_object_unref(file);
                             }
                             g_object_unref(files);
                         }
                         g_object_unref(dialog);
                         (*done)(std::move(chosen));
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
    return panel;
}

// Tests subtypes too, not just equality: a type counts when the system's type database derives it
// from one of the listed ones. This makes the order of the checks in fileSymbolName matter.
bool conformsToAny(const std::string& type, std::initializer_list<const char*> mimes) {
    for (const char* mime : mimes) {
        char* wanted = g_content_type_from_mime_type(mime);
        const bool is = wanted && g_content_type_is_a(type.c_str(), wanted);
        g_free(wanted);
        if (is) return true;
    }
    return false;
}

// The desktop's icon for a symbol of the file table.
std::string symbolIcon(const std::string& symbol) {
    static const std::pair<const char*, const char*> fallbacks[] = {
        {"folder", "folder-symbolic"},
        {"folder.fill", "folder-symbolic"},
        {"folder.badge.questionmark", "folder-symbolic"},
        {"keyboard", "input-keyboard-symbolic"},
        {"photo", "image-x-generic-symbolic"},
        {"doc.richtext", "x-office-document-symbolic"},
        {"film", "video-x-generic-symbolic"},
        {"waveform", "audio-x-generic-symbolic"},
        {"doc.zipper", "package-x-generic-symbolic"},
        {"chevron.left.forwardslash.chevron.right", "text-x-script-symbolic"},
        {"doc.plaintext", "text-x-generic-symbolic"},
        {"arrow.up.doc", "document-send-symbolic"},
        {"arrow.down.doc", "document-save-symbolic"},
        {"list.bullet", "view-list-symbolic"},
        {"list.bullet.indent", "format-indent-more-symbolic"},
    };
    // An icon of the application's own wins; the table of desktop icon names is consulted only for
    // symbols it lacks. "film" without an own icon, for example, becomes
    // "video-x-generic-symbolic", and a symbol found in neither place gets the plain document.
    if (ui::hasIconForSymbol(symbol)) return ui::iconForSymbol(symbol);
    for (const auto& [name, icon] : fallbacks)
        if (symbol == name) return icon;
    return ui::iconForSymbol("doc");
}

// The open disclosure is the same chevron turned by a quarter, so dressNameCell only adds a class
// to it. The last cell of a row is the one with the save button; its side padding goes into that
// column's fixed width.
constexpr const char* tableCSS = R"(
.vexa-file-browser .vexa-file-disclosure.open { -gtk-icon-transform: rotate(90deg); }
.vexa-file-browser button.vexa-file-disclosure-button { padding: 0; min-width: 14px; min-height: 14px; }
.vexa-file-browser columnview > listview > row > cell:last-child { padding: 0 2px; }
.vexa-file-browser button.vexa-file-save { padding: 0; border: none; margin: 0; min-width: 20px; min-height: 18px; }
)";

// Null while the widget is not yet placed in a window; callers have to allow for a dialog without
// a parent.
GtkWindow* windowOf(Gtk::Widget& widget) {
    auto* root = widget.get_root();
    return root ? GTK_WINDOW(root->gobj()) : nullptr;
}

}  // namespace

// Picks a symbol from the name alone, as the file's content is on the other computer. The checks
// go from special to general, and the first match wins.
std::string fileSymbolName(const FileTransferEntry& entry) {
    if (entry.isDirectory) return "folder.fill";
    std::string lower = entry.name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Has to come before the type checks: by its ending such a file is also JSON and would get the
    // source code symbol.
    if (lower.ends_with(".vexakey.json")) return "keyboard";
    gboolean uncertain = FALSE;
    // No data is passed, only the name, so a file without a telling extension ends as a plain
    // document.
    char* guessed = g_content_type_guess(entry.name.c_str(), nullptr, 0, &uncertain);
    const std::string type = guessed ? guessed : "";
    g_free(guessed);
    if (type.empty() || g_content_type_is_unknown(type.c_str())) return "doc";
    // Images are tested before XML because an SVG drawing counts as both: the shared type database
    // derives image/svg+xml from XML.
    if (conformsToAny(type, {"image/*"}) || type.starts_with("image/")) return "photo";
    if (conformsToAny(type, {"application/pdf"})) return "doc.richtext";
    if (type.starts_with("video/")) return "film";
    if (type.starts_with("audio/")) return "waveform";
    if (conformsToAny(type, {"application/zip", "application/x-tar", "application/gzip", "application/x-compressed-tar",
                             "application/x-bzip", "application/x-xz", "application/x-7z-compressed",
                             "application/vnd.rar", "application/x-apple-diskimage", "application/x-cd-image"}))
        return "doc.zipper";
    // Stands before the plain text test, since source files are commonly registered as kinds of
    // text/plain and would otherwise all show the plain text symbol.
    if (conformsToAny(type, {"application/json", "text/html", "application/xml", "text/xml", "application/x-shellscript",
                             "application/javascript", "text/javascript", "text/x-csrc", "text/x-chdr",
                             "text/x-c++src", "text/x-c++hdr", "text/x-python", "text/x-python3", "text/x-java",
                             "text/x-go", "text/rust", "text/x-swift", "text/css", "application/x-perl",
                             "application/x-ruby", "application/x-php", "application/x-plist"}))
        return "chevron.left.forwardslash.chevron.right";
    if (conformsToAny(type, {"text/plain"})) return "doc.plaintext";
    return "doc";
}

// The returned image is managed and has no parent yet, so the caller must put it into a container,
// which then owns it.
Gtk::Widget& fileEntryIcon(const FileTransferEntry& entry, int size) {
    auto& icon = *Gtk::make_managed<Gtk::Image>();
    icon.set_from_icon_name(symbolIcon(fileSymbolName(entry)));
    // The drawing takes 82 per cent of the square, rounded to the nearest pixel: for 16 that is
    // 13.12, so 13. The size request on the next line still reserves the full 16, which keeps the
    // texts beside the icons aligned.
    icon.set_pixel_size(int(size * 0.82 + 0.5));
    icon.set_size_request(size, size);
    icon.add_css_class(entry.isDirectory ? "vexa-accent-text" : "vexa-secondary-text");
    icon.set_name("files.row.icon");
    ui::hideFromAccessibility(icon);
    return icon;
}

// The probe exists before any column is made, because the sorters keep a plain pointer to it. The
// order at the end counts as well: the panels are installed before the first redraw, and that
// redraw is called by hand because the change signal only tells of later changes.
FileBrowserView::FileBrowserView(std::weak_ptr<FileViewer> files, RemoteFileBrowser::Inputs inputs)
    : Gtk::Box(Gtk::Orientation::VERTICAL), sortProbe_(std::make_unique<TableSortProbe>()) {
    // Read here because the next statement moves inputs away. In a workspace the surrounding tab
    // decides the size; elsewhere the view asks for at least 440 by 320.
    set_size_request(inputs.inWorkspace ? -1 : 440, inputs.inWorkspace ? -1 : 320);
    browser_ = RemoteFileBrowser::create(std::move(files), std::move(inputs));
    add_css_class("vexa-file-browser");
    ui::addStyles(tableCSS);
    // Its bars and messages draw on a background of their own: a workspace tab is a dark canvas.
    add_css_class("vexa-window-background");

    // Icon-only buttons in 28 by 24 points, clickable over the whole of it.
    up_.set_icon_name(ui::iconForSymbol("chevron.backward"));
    refresh_.set_icon_name(ui::iconForSymbol("arrow.clockwise"));
    for (auto* button : {&up_, &refresh_}) {
        button->set_has_frame(false);
        button->set_size_request(28, 24);
        button->add_css_class("vexa-file-icon-button");
    }
    // A small button: its symbol beside its text.
    auto* uploadLabel = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    auto* uploadIcon = Gtk::make_managed<Gtk::Image>();
    uploadIcon->set_from_icon_name(symbolIcon("arrow.up.doc"));
    ui::hideFromAccessibility(*uploadIcon);
    uploadLabel->append(*uploadIcon);
    uploadLabel->append(*Gtk::make_managed<Gtk::Label>(localized("files.upload")));
    uploadLabel->set_margin_start(2);
    uploadLabel->set_margin_end(2);
    upload_.set_child(*uploadLabel);
    upload_.add_css_class("vexa-file-small-button");
    up_.set_tooltip_text(localized("files.folder.parent"));
    refresh_.set_tooltip_text(localized("files.folder.refresh"));
    upload_.set_tooltip_text(localized("files.upload.help"));
    ui::identify(up_, "files.parent", localized("files.folder.parent"));
    ui::identify(refresh_, "files.refresh", localized("files.folder.refresh"));
    ui::identify(upload_, "files.upload", localized("files.upload"));
    // The two layouts side by side on the control fill, the one in use in the accent on the selection fill.
    layouts_.add_css_class("vexa-file-layouts");
    layouts_.set_valign(Gtk::Align::CENTER);
    ui::identify(layouts_, "files.view", localized("files.view"));
    for (auto* button : {&listLayout_, &outlineLayout_}) {
        const bool list = button == &listLayout_;
        button->set_icon_name(symbolIcon(list ? "list.bullet" : "list.bullet.indent"));
        button->set_has_frame(false);
        button->set_size_request(28, 22);
        button->set_tooltip_text(localized(list ? "files.view.list" : "files.view.outline"));
        ui::identify(*button, list ? "files.layout.list" : "files.layout.outline",
                     localized(list ? "files.view.list" : "files.view.outline"));
        // Listens for clicks, not for the toggled state: redraw() sets the active state of both
        // buttons itself, and that must not come back as a request to change the layout.
        button->signal_clicked().connect(
            [this, list] { browser_->setLayout(list ? MacFileBrowserLayout::list : MacFileBrowserLayout::outline); });
        layouts_.append(*button);
    }
    path_.set_xalign(0);
    path_.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    path_.add_css_class("heading");
    ui::identify(path_, "files.folder.current");
    // The path's ancestors are buttons that go there; where they do not fit, a menu holds them.
    crumbScroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::NEVER);
    crumbScroll_.set_hexpand(true);
    crumbScroll_.set_child(crumbs_);
    // The lock before the words, never cut short.
    auto* lock = Gtk::make_managed<Gtk::Image>();
    lock->set_from_icon_name(ui::iconForSymbol("lock.fill"));
    ui::hideFromAccessibility(*lock);
    readOnly_.append(*lock);
    auto* readOnlyText = Gtk::make_managed<Gtk::Label>(localized("files.permission.read.only.title"));
    readOnly_.append(*readOnlyText);
    readOnly_.add_css_class("vexa-secondary-text");
    readOnly_.add_css_class("vexa-caption");
    ui::identify(readOnly_, "files.readOnly", readOnlyText->get_text());
    header_.add_css_class("vexa-file-header");
    header_.set_size_request(-1, 36);
    layoutsDivider_.set_size_request(-1, 16);
    for (auto* w : std::initializer_list<Gtk::Widget*>{&up_, &crumbScroll_, &readOnly_, &layouts_, &layoutsDivider_,
                                                       &refresh_, &upload_}) {
        w->set_valign(Gtk::Align::CENTER);
        header_.append(*w);
    }
    up_.signal_clicked().connect([this] { browser_->goUp(); });
    refresh_.signal_clicked().connect([this] { browser_->refresh(); });
    upload_.signal_clicked().connect([this] { browser_->chooseUploads(); });
    content_.append(header_);
    // The header's bottom edge; it takes no clicks.
    auto* headerEdge = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
    headerEdge->set_can_target(false);
    content_.append(*headerEdge);

    // The table: one string per row (its index), the whole list replaced in one splice when the browser
    // rebuilds its rows; no sorter of the view reorders them.
    rowList_ = gtk_string_list_new(nullptr);
    // The selection model takes a reference of its own.
    auto* selection = gtk_single_selection_new(G_LIST_MODEL(g_object_ref(rowList_)));
    // With automatic selection the table would pick a row whenever it has rows, and the browser's
    // "nothing selected" could not be shown. Both settings are needed for an empty selection.
    gtk_single_selection_set_autoselect(selection, FALSE);
    gtk_single_selection_set_can_unselect(selection, TRUE);
    table_ = Gtk::make_managed<Gtk::ColumnView>();
    gtk_column_view_set_model(table_->gobj(), GTK_SELECTION_MODEL(selection));
    // A plain pointer: once the next line drops the creating reference, the table's own is what
    // keeps the model alive. It is usable as long as the table keeps this model.
    selectionModel_ = selection;
    g_object_unref(selection);
    // A row picked in the table is the browser's selection; the browser's selection is shown in turn.
    g_signal_connect(
        selection, "notify::selected", G_CALLBACK(+[](GObject* model, GParamSpec*, gpointer data) {
            auto* self = static_cast<FileBrowserView*>(data);
            // Set while rebuildRows() or showSelection() changes the model. Without it, replacing
            // the list would report "no row" and wipe the browser's selection.
            if (self->syncingSelection_) return;
            const auto position = gtk_single_selection_get_selected(GTK_SINGLE_SELECTION(model));
            const auto& rows = self->browser().rows();
            // With no selection GTK reports the largest unsigned number, which fails the range
            // check and so becomes an empty selection without a case of its own.
            self->browser().select(position < rows.size() ? std::optional(rows[position].id()) : std::nullopt);
        }),
        this);
    const std::pair<Column, const char*> columns[] = {{Column::name, "files.column.name"},
                                                      {Column::modified, "files.column.modified"},
                                                      {Column::size, "files.column.size"},
                                                      {Column::kind, "files.column.kind"}};
    // Each column has its own factory: "setup" builds a cell's widgets once, and "bind" fills them
    // each time the table reuses the cell for a row. Anything that depends on the row therefore
    // belongs in "bind".
    for (const auto& [column, key] : columns) {
        GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
        // Deleted by the destroy callback of the bind connection further down. The setup
        // connection borrows it and must not free it too.
        auto* data = new ColumnData{this, column};
        g_signal_connect(factory, "setup", G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* item, gpointer d) {
                             const auto* column = static_cast<ColumnData*>(d);
                             void* view = column->view;
                             // A box, so that the name cell can put its disclosure and icon before the text.
                             GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
                             gtk_widget_set_margin_start(content, 6);
                             gtk_widget_set_margin_end(content, 6);
                             GtkWidget* label = gtk_label_new(nullptr);
                             gtk_widget_set_hexpand(label, TRUE);
                             gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
                             gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
                             // The name in the primary text; the others secondary, the size's digits of equal
                             // width at the trailing edge.
                             const bool size = column->column == Column::size;
                             gtk_label_set_xalign(GTK_LABEL(label), size ? 1 : 0);
                             gtk_widget_add_css_class(label, column->column == Column::name ? "vexa-primary-text"
                                                                                             : "vexa-secondary-text");
                             if (size) gtk_widget_add_css_class(label, "vexa-file-tabular");
                             gtk_box_append(GTK_BOX(content), label);
                             GtkWidget* cell = sizedCell(content, widthsOf(column->column));
                             // A secondary click on any cell opens its row's menu.
                             GtkGesture* click = gtk_gesture_click_new();
                             gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_SECONDARY);
                             g_signal_connect(
                                 click, "pressed",
                                 G_CALLBACK(+[](GtkGestureClick* gesture, int, double, double, gpointer v) {
                                     GtkWidget* cell = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
                                     // The row is read at the click, not captured at setup,
                                     // because the same cell serves different rows as the table
                                     // scrolls. A cell that was never bound has no such value and
                                     // reads as 0.
                                     const auto index = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(cell), "row"));
                                     if (index > 0)
                                         static_cast<FileBrowserView*>(v)->showRowMenu(*Glib::wrap(cell), index - 1);
                                 }),
                                 view);
                             gtk_widget_add_controller(cell, GTK_EVENT_CONTROLLER(click));
                             gtk_list_item_set_child(item, cell);
                         }),
                         data);
        g_signal_connect_data(
            factory, "bind", G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
                const auto* d = static_cast<ColumnData*>(data);
                auto* text = GTK_STRING_OBJECT(gtk_list_item_get_item(item));
                // The item's text is the number rebuildRows() wrote, which is also its position in
                // the browser's rows. Nothing else may be put into the list, as the conversion
                // throws on text that is not a number.
                const auto index = std::stoul(gtk_string_object_get_string(text));
                const auto& rows = d->view->browser().rows();
                GtkWidget* cell = gtk_list_item_get_child(item);
                GtkWidget* content = gtk_widget_get_first_child(cell);
                // The label is found as the last child, since dressNameCell puts its widgets in
                // front of it. Anything appended after the label would break this lookup.
                GtkWidget* label = gtk_widget_get_last_child(content);
                // The row's position counted from 1, so that 0 is no row.
                g_object_set_data(G_OBJECT(cell), "row", GUINT_TO_POINTER(guint(index + 1)));
                if (index >= rows.size()) return;
                gtk_label_set_text(GTK_LABEL(label), cellText(rows[index], d->column).c_str());
                if (d->column == Column::name) d->view->dressNameCell(*Glib::wrap(GTK_BOX(content)), rows[index]);
            }),
            data, [](gpointer data, GClosure*) { delete static_cast<ColumnData*>(data); }, GConnectFlags(0));
        GtkColumnViewColumn* c = gtk_column_view_column_new(localized(key).c_str(), factory);
        // The name column takes the width the others leave over.
        gtk_column_view_column_set_expand(c, column == Column::name);
        gtk_column_view_column_set_resizable(c, TRUE);
        GtkCustomSorter* sorter = gtk_custom_sorter_new(
            +[](gconstpointer, gconstpointer, gpointer data) {
                const auto* d = static_cast<SorterData*>(data);
                auto& probe = *d->probe;
                // "Equal" sends the table on to its next sort key; this is how readSortOrder gets
                // past the columns it has read.
                if (std::find(probe.known.begin(), probe.known.end(), d->column) != probe.known.end())
                    return int(GTK_ORDERING_EQUAL);
                // Only the first unknown column is noted, because that one decides the result of
                // the comparison.
                if (!probe.asked.has_value()) probe.asked = d->column;
                return int(GTK_ORDERING_SMALLER);
            },
            new SorterData{sortProbe_.get(), SortComparator::Column(int(column))},
            [](gpointer data) { delete static_cast<SorterData*>(data); });
        // The column keeps a reference of its own, so the creating one is dropped next. The column
        // itself goes the same way: columns_ holds plain pointers that live through the table.
        gtk_column_view_column_set_sorter(c, GTK_SORTER(sorter));
        g_object_unref(sorter);
        gtk_column_view_append_column(table_->gobj(), c);
        columns_.push_back(c);
        g_object_unref(c);
    }
    // A click on a column's title rewrites the browser's sort order; the arrow shows it from the start.
    gtk_column_view_sort_by_column(table_->gobj(), columns_.front(), GTK_SORT_ASCENDING);
    // Connected after the initial sort by name, so that showing the first arrow does not replace
    // the browser's sort order. From here on each change is read afresh as a complete order, not
    // as a difference.
    g_signal_connect(gtk_column_view_get_sorter(table_->gobj()), "changed",
                     G_CALLBACK(+[](GtkSorter* sorter, GtkSorterChange, gpointer data) {
                         auto* self = static_cast<FileBrowserView*>(data);
                         self->browser().setSortOrder(readSortOrder(sorter, *self->sortProbe_));
                     }),
                     this);
    // Last, not sortable: a file row's button that saves a copy of it.
    GtkListItemFactory* saving = gtk_signal_list_item_factory_new();
    g_signal_connect(saving, "setup", G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
                         GtkWidget* button = gtk_button_new_from_icon_name(ui::iconForSymbol("arrow.down.circle").c_str());
                         gtk_button_set_has_frame(GTK_BUTTON(button), FALSE);
                         gtk_widget_add_css_class(button, "vexa-file-save");
                         gtk_widget_set_size_request(button, 20, 18);
                         gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
                         gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
                         gtk_widget_add_css_class(button, "vexa-accent-text");
                         gtk_widget_set_tooltip_text(button, localized("files.download.save").c_str());
                         gtk_widget_set_name(button, "files.download.save");
                         gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                        localized("files.download.save").c_str(), -1);
                         g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer view) {
                                              auto* self = static_cast<FileBrowserView*>(view);
                                              const auto index =
                                                  GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(b), "row"));
                                              const auto& rows = self->browser().rows();
                                              // 0 stands for a button that was never bound, and a
                                              // number above the count for a row that has gone
                                              // since. For valid numbers the position is one less:
                                              // 1 is the first row.
                                              if (index == 0 || index > rows.size()) return;
                                              // A copy, because fetch() is a call into the
                                              // browser, whose rows may be replaced while a
                                              // reference into them is still in use.
                                              const auto row = rows[index - 1];
                                              self->browser().fetch(row, false);
                                          }),
                                          data);
                         gtk_list_item_set_child(item, button);
                     }),
                     this);
    g_signal_connect(saving, "bind", G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
                         auto* self = static_cast<FileBrowserView*>(data);
                         auto* text = GTK_STRING_OBJECT(gtk_list_item_get_item(item));
                         const auto index = std::stoul(gtk_string_object_get_string(text));
                         const auto& rows = self->browser().rows();
                         GtkWidget* button = gtk_list_item_get_child(item);
                         // The row's position counted from 1, so that 0 is no row.
                         g_object_set_data(G_OBJECT(button), "row", GUINT_TO_POINTER(guint(index + 1)));
                         // Hidden rather than removed: the button is reused for other rows, so its
                         // visibility has to be set both ways at each bind.
                         gtk_widget_set_visible(button, index < rows.size() && !rows[index].entry.isDirectory);
                     }),
                     this);
    GtkColumnViewColumn* saveColumn = gtk_column_view_column_new("", saving);
    // The 20 points of the button plus 2 points of padding on either side from the style sheet. A
    // change to one of them needs the others adjusted.
    gtk_column_view_column_set_fixed_width(saveColumn, 24);
    gtk_column_view_append_column(table_->gobj(), saveColumn);
    g_object_unref(saveColumn);
    g_signal_connect(table_->gobj(), "activate", G_CALLBACK(+[](GtkColumnView*, guint position, gpointer data) {
                         auto* self = static_cast<FileBrowserView*>(data);
                         const auto& rows = self->browser().rows();
                         if (position < rows.size()) {
                             // Copied for the same reason as in the save button: activating a
                             // folder can change the rows.
                             const auto row = rows[position];
                             self->browser().activate(row);
                         }
                     }),
                     this);
    tableScroll_.set_child(*table_);
    tableScroll_.set_expand(true);
    auto* tableArea = Gtk::make_managed<Gtk::Overlay>();
    tableArea->set_child(tableScroll_);
    // An empty folder: its folder symbol and words, and where files may be dropped, how to add some.
    auto* emptyTitle = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    emptyTitle->set_halign(Gtk::Align::CENTER);
    auto* emptyIcon = Gtk::make_managed<Gtk::Image>();
    emptyIcon->set_from_icon_name(symbolIcon("folder"));
    emptyIcon->add_css_class("vexa-secondary-text");
    ui::hideFromAccessibility(*emptyIcon);
    emptyTitle->append(*emptyIcon);
    empty_.set_text(localized("files.folder.empty"));
    emptyTitle->append(empty_);
    emptyHint_.set_text(localized("files.drop.hint"));
    emptyHint_.add_css_class("vexa-secondary-text");
    emptyBox_.set_halign(Gtk::Align::CENTER);
    emptyBox_.set_valign(Gtk::Align::CENTER);
    emptyBox_.append(*emptyTitle);
    emptyBox_.append(emptyHint_);
    // Clicks go through the message to the table underneath.
    emptyBox_.set_can_target(false);
    emptyBox_.set_name("files.folder.empty");
    emptyHint_.set_name("files.folder.empty.hint");
    unavailable_.set_name("files.folder.unavailable");
    tableArea->add_overlay(emptyBox_);
    // The shared roots scroll when there are more than the area holds; the list draws on the browser's
    // own background.
    roots_.add_css_class("navigation-sidebar");
    roots_.add_css_class("vexa-file-roots");
    roots_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
        // The list shows the roots in the browser's order, so a row's index is its root's. The
        // roots are fetched anew at the click, and the range is checked in case there are fewer by
        // then.
        const auto all = browser_->roots();
        if (row && row->get_index() >= 0 && std::size_t(row->get_index()) < all.size())
            browser_->openRoot(all[std::size_t(row->get_index())].grant);
    });
    rootScroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    rootScroll_.set_child(roots_);
    rootScroll_.set_expand(true);
    rootScroll_.set_name("files.roots");
    // The texts go into markup, so they are escaped; a translation with an ampersand or an angle
    // bracket would otherwise make the whole markup invalid.
    unavailable_.set_markup("<b>" + Glib::Markup::escape_text(localized("files.folder.unavailable")) + "</b>\n" +
                            Glib::Markup::escape_text(localized("files.transfer.permission.hint")));
    unavailable_.set_justify(Gtk::Justification::CENTER);
    unavailable_.set_wrap(true);
    main_.add(rootScroll_, "roots");
    main_.add(*tableArea, "table");
    // No shared root: the missing folder above the title and what to ask the host for.
    auto* unavailable = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    unavailable->set_valign(Gtk::Align::CENTER);
    auto* missing = Gtk::make_managed<Gtk::Image>();
    missing->set_from_icon_name(symbolIcon("folder.badge.questionmark"));
    missing->set_pixel_size(36);
    missing->add_css_class("vexa-secondary-text");
    ui::hideFromAccessibility(*missing);
    unavailable->append(*missing);
    unavailable->append(unavailable_);
    main_.add(*unavailable, "unavailable");
    main_.add(spinner_, "loading");
    main_.set_expand(true);
    content_.append(main_);

    message_.set_wrap(true);
    message_.set_hexpand(true);
    message_.set_xalign(0);
    message_.set_selectable(true);
    dismiss_.set_label(localized("action.close"));
    dismiss_.signal_clicked().connect([this] { browser_->dismissMessage(); });
    alert_.set_margin(6);
    auto* said = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    said->set_hexpand(true);
    auto* title = Gtk::make_managed<Gtk::Label>(localized("files.transfer.title"));
    title->set_xalign(0);
    title->add_css_class("heading");
    title->set_name("files.alert.title");
    said->append(*title);
    said->append(message_);
    alert_.append(*said);
    dismiss_.set_valign(Gtk::Align::START);
    alert_.append(dismiss_);
    alert_.add_css_class("vexa-alert");
    content_.append(alert_);

    // The status bar, below its top edge: while a transfer runs its progress, what it is, how far it has
    // come and the cancel button; otherwise, in a folder that takes files, the drop hint; else nothing.
    auto* statusEdge = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
    statusEdge->set_can_target(false);
    content_.append(*statusEdge);
    progress_.set_size_request(140, -1);
    progress_.set_valign(Gtk::Align::CENTER);
    ui::hideFromAccessibility(progress_);
    activity_.set_xalign(0);
    activity_.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    activity_.set_single_line_mode(true);
    activity_.add_css_class("vexa-primary-text");
    details_.set_single_line_mode(true);
    details_.add_css_class("vexa-file-tabular");
    auto* runningSpace = Gtk::make_managed<Gtk::Box>();
    runningSpace->set_hexpand(true);
    runningSpace->set_size_request(8, -1);
    cancel_.set_label(localized("action.cancel"));
    ui::identify(cancel_, "files.cancel", localized("action.cancel"));
    cancel_.signal_clicked().connect([this] { browser_->cancelOperation(); });
    cancel_.set_valign(Gtk::Align::CENTER);
    cancel_.add_css_class("vexa-file-small-button");
    for (auto* w : std::initializer_list<Gtk::Widget*>{&progress_, &activity_, &details_, runningSpace, &cancel_})
        running_.append(*w);
    running_.set_hexpand(true);
    auto* dropIcon = Gtk::make_managed<Gtk::Image>();
    dropIcon->set_from_icon_name(symbolIcon("arrow.down.doc"));
    ui::hideFromAccessibility(*dropIcon);
    auto* dropText = Gtk::make_managed<Gtk::Label>(localized("files.drop.hint"));
    dropText->set_single_line_mode(true);
    dropText->set_xalign(0);
    dropHint_.append(*dropIcon);
    dropHint_.append(*dropText);
    dropHint_.set_hexpand(true);
    ui::identify(dropHint_, "files.dropHint", dropText->get_text());
    status_.add_css_class("vexa-file-status");
    status_.add_css_class("vexa-caption");
    status_.set_name("files.status");
    status_.append(running_);
    status_.append(dropHint_);
    content_.append(status_);

    // Dropped files go to the folder shown; a URI without a local path refuses the whole drop.
    auto drop = Gtk::DropTarget::create(GDK_TYPE_FILE_LIST, Gdk::DragAction::COPY);
    drop->signal_drop().connect(
        [this](const Glib::ValueBase& value, double, double) {
            // The list belongs to the dropped value. The handler only reads it and frees just the
            // URI strings it makes itself.
            const auto* files = static_cast<GSList*>(g_value_get_boxed(value.gobj()));
            std::vector<std::string> uris;
            for (const GSList* f = files; f; f = f->next) {
                char* uri = g_file_get_uri(G_FILE(f->data));
                uris.emplace_back(uri ? uri : "");
                g_free(uri);
            }
            return browser_->dropFiles(uris);
        },
        false);
    // A drag is taken (and highlighted) only while a folder that takes files is shown and nothing runs.
    drop->signal_accept().connect(
        [this](const Glib::RefPtr<Gdk::Drop>& offer) {
            return browser_->canUpload() &&
                   gdk_content_formats_contain_gtype(gdk_drop_get_formats(offer->gobj()), GDK_TYPE_FILE_LIST);
        },
        false);
    add_controller(drop);
    // While a drag it takes hovers (the drop target marks the browser so), a rounded edge in the progress
    // colour over the whole browser; it takes no clicks.
    dropHighlight_.add_css_class("vexa-file-drop-highlight");
    dropHighlight_.set_can_target(false);
    dropHighlight_.set_name("files.drop.highlight");
    signal_state_flags_changed().connect([this](Gtk::StateFlags) { showDropHighlight(); });
    frame_.set_child(content_);
    frame_.add_overlay(dropHighlight_);
    content_.set_expand(true);
    append(frame_);

    // Keys on the selected row: Space previews what can be previewed; in the outline the arrows open and
    // close folders. Anything else passes on.
    auto keys = Gtk::EventControllerKey::create();
    // The capture phase lets these keys be seen before the table's own handling of Space and the
    // arrows. Keys that selectedRowKey declines continue to the table, so moving between rows
    // still works.
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->signal_key_pressed().connect([this](guint key, guint, Gdk::ModifierType) { return selectedRowKey(key); },
                                       false);
    table_->add_controller(keys);

    installPanels();
    changes_ = browser_->changed().connect([this] { redraw(); });
    redraw();
}

// The menu goes first, as it hangs on a table cell by hand. The change connection is cut before
// the browser is told that the view has gone, so nothing that call changes can start a redraw of a
// view being destroyed. The sorter and selection handlers and the panels all hold a plain pointer
// to the view and are removed for that reason. The reference to the row list is the view's own;
// the selection model has another.
FileBrowserView::~FileBrowserView() {
    closeRowMenu();
    changes_ = {};
    if (table_) g_signal_handlers_disconnect_by_data(gtk_column_view_get_sorter(table_->gobj()), this);
    if (selectionModel_) g_signal_handlers_disconnect_by_data(selectionModel_, this);
    browser_->panels = {};
    browser_->disappeared(false);
    if (rowList_) g_object_unref(rowList_);
}

// Gives the browser its ways to ask the user, so that it needs no GTK of its own for them. The
// callbacks capture the view, which is why the destructor clears them.
void FileBrowserView::installPanels() {
    browser_->panels.save = [this](std::string name, std::function<void(std::optional<fs::path>)> done) {
        // The dialog can outlive the view. The weak pointer tells whether savePanel_ may still be
        // touched when the answer comes.
        std::weak_ptr<bool> alive = alive_;
        savePanel_ = chooseFile(windowOf(*this), GTK_FILE_CHOOSER_ACTION_SAVE, name, false,
                                [this, alive, done](std::vector<fs::path> chosen) {
                                    if (!alive.expired()) savePanel_ = nullptr;
                                    // The browser gets its answer whether or not the view still
                                    // exists, and a cancelled dialog as an empty value.
                                    done(chosen.empty() ? std::nullopt : std::optional(chosen.front()));
                                });
    };
    // Hidden, the panel answers only once it is shown again.
    browser_->panels.presentSave = [this](bool presented) {
        // Nothing to show or hide once the panel has answered, as the pointer is cleared then.
        if (!savePanel_) return;
        if (presented) gtk_native_dialog_show(GTK_NATIVE_DIALOG(savePanel_));
        else gtk_native_dialog_hide(GTK_NATIVE_DIALOG(savePanel_));
    };
    browser_->panels.open = [this](bool multiple, std::function<void(std::vector<fs::path>)> done) {
        // No pointer is kept, since this dialog is neither hidden nor shown again; it lives until
        // its answer.
        chooseFile(windowOf(*this), GTK_FILE_CHOOSER_ACTION_OPEN, "", multiple, std::move(done));
    };
    browser_->panels.preview = [this](std::shared_ptr<TransferFileCopy> copy) { showPreview(std::move(copy)); };
}

// Shows at most one preview: an earlier window goes first, and a null copy means just that,
// closing it.
void FileBrowserView::showPreview(std::shared_ptr<TransferFileCopy> copy) {
    previewWindow_.reset();
    if (!copy) return;
    previewWindow_ = std::make_unique<Gtk::Window>();
    // The copy holds the name as it may be shown.
    previewWindow_->set_title(copy->url().filename().string());
    previewWindow_->set_default_size(720, 520);
    if (auto* parent = windowOf(*this)) gtk_window_set_transient_for(previewWindow_->gobj(), parent);
    // The preview gets only the path. The file is deleted with the last reference to the copy, and
    // this function's reference ends on return, so another holder must keep the copy while the
    // window needs the file.
    previewWindow_->set_child(*Gtk::make_managed<PresentationPreview>(copy->url()));
    previewWindow_->signal_close_request().connect(
        [this] {
            Glib::signal_idle().connect_once([this] { browser_->closePreview(); });
            return false;
        },
        false);
    previewWindow_->present();
}

// Counts what the table holds, which follows the browser's rows only at the next redraw.
guint FileBrowserView::shownRows() const { return g_list_model_get_n_items(G_LIST_MODEL(rowList_)); }

// Replaces the list only when something the cells show has changed. The browser's change signal
// also leads here for changes that touch no row, and remaking the cells each time would be wasted
// work and would close an open row menu.
void FileBrowserView::rebuildRows() {
    // The name cells show the layout, which folders are open and which one is loading.
    if (shownRevision_ == browser_->rowsRevision() && shownLayout_ == browser_->layout() &&
        shownExpanded_ == browser_->expanded() && shownLoading_ == browser_->loadingFolder())
        return;
    shownRevision_ = browser_->rowsRevision();
    shownLayout_ = browser_->layout();
    shownExpanded_ = browser_->expanded();
    shownLoading_ = browser_->loadingFolder();
    const auto count = browser_->rows().size();
    std::vector<std::string> indices(count);
    // One more than the rows: the list is passed as a C array that ends at the first null. With no
    // rows it holds just that null, and the table is emptied.
    std::vector<const char*> items(count + 1, nullptr);
    for (std::size_t n = 0; n < count; ++n) {
        indices[n] = std::to_string(n);
        items[n] = indices[n].c_str();
    }
    // The rows' cells are made again: a menu over one of them goes first.
    closeRowMenu();
    // Removing the old items changes the model's selection. The flag keeps that from reaching the
    // browser, whose selection has to survive the rebuild.
    syncingSelection_ = true;
    gtk_string_list_splice(rowList_, 0, g_list_model_get_n_items(G_LIST_MODEL(rowList_)), items.data());
    syncingSelection_ = false;
    // The rebuild dropped the table's selection. Forgetting what was shown makes showSelection()
    // set it again, even after a mere change of layout, where the revision stays the same and its
    // early return would otherwise apply.
    shownSelection_.reset();
}

// Runs at each bind on a reused cell, so it first removes whatever an earlier row put before the
// label; with only the label left, first and last child are the same and the loop ends. The icon
// is then put in front, and in the outline the disclosure before that, giving disclosure, icon,
// name.
void FileBrowserView::dressNameCell(Gtk::Box& cell, const FileBrowserRow& row) {
    while (cell.get_first_child() != cell.get_last_child()) cell.remove(*cell.get_first_child());
    auto& b = *browser_;
    const auto key = row.childKey();
    const bool loading = row.entry.isDirectory && b.loadingFolder() == key;
    const auto spinner = [](int side) {
        auto* spinning = Gtk::make_managed<Gtk::Spinner>();
        spinning->set_size_request(side, side);
        spinning->set_spinning(true);
        spinning->set_valign(Gtk::Align::CENTER);
        ui::identify(*spinning, "files.row.loading");
        return spinning;
    };
    Gtk::Widget* icon = nullptr;
    // The loading spinner replaces the icon in the list, where there is no disclosure. In the
    // outline it replaces the disclosure instead, and the folder keeps its icon.
    if (b.layout() == MacFileBrowserLayout::list && loading) icon = spinner(16);
    else icon = &fileEntryIcon(row.entry, 16);
    cell.prepend(*icon);
    if (b.layout() != MacFileBrowserLayout::outline) return;
    Gtk::Widget* disclosure = nullptr;
    if (!row.entry.isDirectory) {
        // An empty box as wide as the disclosure button, so that the icons of files and folders at
        // the same depth line up.
        disclosure = Gtk::make_managed<Gtk::Box>();
        disclosure->set_size_request(14, 1);
    } else if (loading) {
        disclosure = spinner(14);
    } else {
        const bool open = b.expanded().contains(key);
        auto* button = Gtk::make_managed<Gtk::Button>();
        auto* chevron = Gtk::make_managed<Gtk::Image>();
        chevron->set_from_icon_name(ui::iconForSymbol("chevron.forward"));
        chevron->set_pixel_size(9);
        chevron->add_css_class("vexa-file-disclosure");
        if (open) chevron->add_css_class("open");
        button->set_child(*chevron);
        button->set_has_frame(false);
        button->add_css_class("vexa-file-disclosure-button");
        button->set_size_request(14, 14);
        button->set_valign(Gtk::Align::CENTER);
        ui::identify(*button, "files.row.disclosure", localized(open ? "files.folder.collapse" : "files.folder.expand"));
        // The row is captured by value, as the browser's rows may have been replaced by the time
        // of the click.
        button->signal_clicked().connect([this, row] { browser_->toggle(row); });
        disclosure = button;
    }
    // 16 points for each level. At depth 2 the disclosure starts at 32, is 14 wide and is followed
    // by the box's spacing of 5, so the icon starts at 51, for files and folders alike.
    disclosure->set_margin_start(row.depth * 16);
    cell.prepend(*disclosure);
}

// Turns the browser's selected id into a position in the table. It runs at each redraw, so the
// early return also keeps an unchanged selection from scrolling the table back while the user
// looks elsewhere.
void FileBrowserView::showSelection() {
    const auto& wanted = browser_->selection();
    if (shownSelection_ == wanted && shownSelectionRevision_ == shownRevision_) return;
    shownSelection_ = wanted;
    // Kept beside the id because the same row can have a new position after the rows change; the
    // id alone would look unchanged.
    shownSelectionRevision_ = shownRevision_;
    // Stays so when nothing is selected, or when the selected row is not among the rows, for
    // instance inside a closed folder. The table then shows no selection, while the browser's own
    // is left as it is.
    guint position = GTK_INVALID_LIST_POSITION;
    if (wanted) {
        const auto& rows = browser_->rows();
        for (std::size_t n = 0; n < rows.size(); ++n)
            if (rows[n].id() == *wanted) {
                position = guint(n);
                break;
            }
    }
    syncingSelection_ = true;
    gtk_single_selection_set_selected(selectionModel_, position);
    syncingSelection_ = false;
    if (position == GTK_INVALID_LIST_POSITION) return;
    // The column view scrolls through the list view inside it.
    for (auto* child = gtk_widget_get_first_child(GTK_WIDGET(table_->gobj())); child;
         child = gtk_widget_get_next_sibling(child))
        if (GTK_IS_LIST_VIEW(child)) gtk_widget_activate_action(child, "list.scroll-to-item", "u", position);
}

// Builds the menu for the row under the pointer and selects that row, so that the selection shows
// what the menu acts on. The menu is a child of the cell and therefore has to be closed before the
// cells are remade.
void FileBrowserView::showRowMenu(Gtk::Widget& cell, std::size_t index) {
    const auto& rows = browser_->rows();
    if (index >= rows.size()) return;
    // The menu's actions run later, so they capture this copy instead of an index or a reference
    // into the rows.
    const auto row = rows[index];
    browser_->select(row.id());
    std::vector<std::pair<const char*, std::function<void()>>> items;
    if (row.entry.isDirectory) {
        items.emplace_back("files.folder.open", [this, row] { browser_->openFolder(row); });
        if (browser_->layout() == MacFileBrowserLayout::outline)
            items.emplace_back(
                browser_->expanded().contains(row.childKey()) ? "files.folder.collapse" : "files.folder.expand",
                [this, row] { browser_->toggle(row); });
    } else {
        if (isPreviewable(row.entry))
            items.emplace_back("files.preview.open", [this, row] { browser_->fetch(row, true); });
        items.emplace_back("files.download.save", [this, row] { browser_->fetch(row, false); });
    }
    closeRowMenu();
    // Not managed: a popover attached with set_parent has no container to remove it, so
    // closeRowMenu() detaches and deletes it.
    rowMenu_ = new Gtk::Popover();
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    for (auto& [key, act] : items) {
        auto* button = Gtk::make_managed<Gtk::Button>(localized(key));
        button->set_has_frame(false);
        button->set_name(key);
        button->signal_clicked().connect([this, act = std::move(act)] {
            closeRowMenu();
            act();
        });
        box->append(*button);
    }
    rowMenu_->set_child(*box);
    rowMenu_->set_parent(cell);
    rowMenu_->set_name("files.row.menu");
    // Numbers the menus so that a late clean-up finds out whether its menu is still the current
    // one. If menu 3 closes and menu 4 opens before the idle call runs, that call sees 4 and
    // leaves the new menu alone.
    const auto menu = ++rowMenuGeneration_;
    rowMenu_->signal_closed().connect([this, menu] {
        // The popover must not be deleted inside its own signal, so this waits for the main loop.
        // The view may be gone by then, hence the weak pointer, which is tested before any member
        // is read.
        Glib::signal_idle().connect_once([this, menu, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired() && menu == rowMenuGeneration_) closeRowMenu();
        });
    });
    rowMenu_->popup();
}

void FileBrowserView::closeRowMenu() {
    // The member is cleared before the popover is taken apart, so a nested or repeated call finds
    // null and returns; the menu is deleted once.
    auto* menu = std::exchange(rowMenu_, nullptr);
    if (!menu) return;
    // Has to come before the deletion: the cell would otherwise still have the popover as its
    // child.
    menu->unparent();
    delete menu;
}

// Returns true for a key it has used up and false for one the table should handle. With nothing
// selected, or a selected row that is not shown, it declines them all.
bool FileBrowserView::selectedRowKey(guint key) {
    const auto& selected = browser_->selection();
    if (!selected) return false;
    const auto& rows = browser_->rows();
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id() == *selected; });
    if (at == rows.end()) return false;
    const auto row = *at;
    const bool outline = browser_->layout() == MacFileBrowserLayout::outline;
    const bool open = row.entry.isDirectory && browser_->expanded().contains(row.childKey());
    if (key == GDK_KEY_space && isPreviewable(row.entry)) {
        browser_->fetch(row, true);
        return true;
    }
    // Right opens only a closed folder and Left closes only an open one; the opposite pairs pass
    // on. Without this split, toggle() would make Right close an open folder.
    if (outline && row.entry.isDirectory && ((key == GDK_KEY_Right && !open) || (key == GDK_KEY_Left && open))) {
        browser_->toggle(row);
        return true;
    }
    return false;
}

// Shows the path in two forms, the full one with a button for each ancestor and a short one with a
// menu. For Shared, a, b the buttons are Shared (0) and a (1), and b is plain text. The numbers
// are what navigate() gets, 0 being the root's own folder.
void FileBrowserView::showCrumbs(const std::vector<std::string>& crumbs) {
    // The second condition matters for the first call: an empty path equals the initial
    // shownCrumbs_, yet nothing has been put into the row.
    if (crumbs == shownCrumbs_ && crumbs_.get_first_child()) return;
    // The old content has to go before the new is built: path_ is a member that is used again each
    // time, and a GTK widget can have only one parent.
    shownCrumbs_ = crumbs;
    while (auto* child = crumbs_.get_first_child()) crumbs_.remove(*child);
    if (crumbs.empty()) {
        path_.set_text(localized("files.folder.shared"));
        crumbs_.append(path_);
        return;
    }
    path_.set_text(crumbs.back());
    auto separator = [] {
        auto* chevron = Gtk::make_managed<Gtk::Image>();
        chevron->set_from_icon_name(ui::iconForSymbol("chevron.forward"));
        chevron->set_pixel_size(9);
        chevron->add_css_class("vexa-tertiary-text");
        ui::hideFromAccessibility(*chevron);
        return chevron;
    };
    // Every ancestor a button that goes there, the root with its folder.
    auto* full = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 5);
    // Written as n + 1 so that the last crumb, the current folder, gets no button; it would go to
    // where the user already is.
    for (std::size_t n = 0; n + 1 < crumbs.size(); ++n) {
        auto* button = Gtk::make_managed<Gtk::Button>();
        auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
        if (n == 0) {
            auto* folder = Gtk::make_managed<Gtk::Image>();
            folder->set_from_icon_name(symbolIcon("folder.fill"));
            folder->add_css_class("vexa-accent-text");
            ui::hideFromAccessibility(*folder);
            label->append(*folder);
        }
        auto* text = Gtk::make_managed<Gtk::Label>(crumbs[n]);
        text->set_single_line_mode(true);
        text->add_css_class("vexa-secondary-text");
        label->append(*text);
        button->set_child(*label);
        button->set_has_frame(false);
        ui::identify(*button, "files.crumb." + std::to_string(n), crumbs[n]);
        button->signal_clicked().connect([this, n] { browser_->navigate(n); });
        full->append(*button);
        full->append(*separator());
    }
    full->append(path_);
    // Where the full path does not fit: the ancestors in a menu, nearest first, then the current folder.
    auto* compact = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 5);
    if (crumbs.size() > 1) {
        auto* menu = Gtk::make_managed<Gtk::MenuButton>();
        menu->set_icon_name(ui::iconForSymbol("ellipsis"));
        menu->set_always_show_arrow(false);
        menu->set_has_frame(false);
        menu->set_tooltip_text(localized("files.folder.parent"));
        ui::identify(*menu, "files.crumbs.menu", localized("files.folder.parent"));
        auto* popover = Gtk::make_managed<Gtk::Popover>();
        auto* items = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
        // Starts at the current folder's index and steps down before use: with three crumbs it
        // yields 1, then 0. The current folder is left out, and the unsigned counter ends cleanly
        // at zero.
        for (std::size_t n = crumbs.size() - 1; n-- > 0;) {
            auto* item = Gtk::make_managed<Gtk::Button>(crumbs[n]);
            item->set_has_frame(false);
            item->set_name("files.crumbs.menu." + std::to_string(n));
            // The popover is closed first, because navigating can rebuild the crumbs it belongs
            // to.
            item->signal_clicked().connect([this, popover, n] {
                popover->popdown();
                browser_->navigate(n);
            });
            items->append(*item);
        }
        popover->set_child(*items);
        menu->set_popover(*popover);
        compact->append(*menu);
        compact->append(*separator());
    }
    // A label of its own, as path_ already sits in the full form and cannot be in both.
    auto* current = Gtk::make_managed<Gtk::Label>(crumbs.back());
    current->set_xalign(0);
    current->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    current->add_css_class("heading");
    compact->append(*current);
    auto* fits = Gtk::make_managed<ui::FirstThatFits>();
    fits->set_name("files.crumbs");
    fits->set_hexpand(true);
    fits->add(*full);
    fits->add(*compact);
    crumbs_.append(*fits);
}

// The full list of roots is needed only to see whether this one's name is shared by another.
Gtk::Widget& FileBrowserView::rootRow(const SharedFileRoot& root, const std::vector<SharedFileRoot>& all) {
    auto& row = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    row.set_name("files.root");
    row.set_margin_top(4);
    row.set_margin_bottom(4);
    row.set_margin_start(8);
    row.set_margin_end(8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(symbolIcon("folder.fill"));
    icon->set_pixel_size(20);
    icon->set_size_request(26, -1);
    icon->add_css_class("vexa-accent-text");
    ui::hideFromAccessibility(*icon);
    row.append(*icon);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_valign(Gtk::Align::CENTER);
    auto* name = Gtk::make_managed<Gtk::Label>(shownFileName(root.name));
    name->set_xalign(0);
    name->add_css_class("vexa-primary-text");
    texts->append(*name);
    // Roots of the same name are told apart by where the host's terminals see them.
    const auto sameName = std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.name == root.name; });
    if (sameName >= 2 && root.terminalPaths && !root.terminalPaths->empty()) {
        auto* path = Gtk::make_managed<Gtk::Label>(sanitizedText(root.terminalPaths->front()));
        path->set_name("files.root.path");
        path->set_xalign(0);
        path->set_single_line_mode(true);
        path->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
        path->add_css_class("vexa-caption");
        path->add_css_class("vexa-secondary-text");
        texts->append(*path);
    }
    texts->set_hexpand(true);
    row.append(*texts);
    // A key with an empty path is the root's own folder, so the spinner shows while that is being
    // opened, not while a folder inside it loads.
    if (browser_->loadingFolder() == SharedFolderKey{root.grant, {}}) {
        auto* spinning = Gtk::make_managed<Gtk::Spinner>();
        spinning->set_size_request(12, 12);
        spinning->set_spinning(true);
        spinning->set_valign(Gtk::Align::CENTER);
        ui::identify(*spinning, "files.root.loading");
        row.append(*spinning);
    }
    auto* chevron = Gtk::make_managed<Gtk::Image>();
    chevron->set_from_icon_name(ui::iconForSymbol("chevron.forward"));
    chevron->add_css_class("vexa-tertiary-text");
    ui::hideFromAccessibility(*chevron);
    row.append(*chevron);
    return row;
}

// Sets each widget from the browser's present state instead of tracking what changed, so it can
// run after any change and in any state. Only the crumbs, the rows and the selection remember what
// they last showed, to spare costly rebuilds.
void FileBrowserView::redraw() {
    auto& b = *browser_;
    const auto location = b.location();
    std::vector<std::string> crumbs;
    if (location) {
        crumbs.push_back(shownFileName(b.rootName(location->grant).value_or("")));
        for (const auto& p : location->path) crumbs.push_back(shownFileName(p));
    }
    showCrumbs(crumbs);
    // While an operation runs the header waits with it.
    const bool busy = b.activity().has_value();
    // At the top of a root, going up leads to the list of roots, which is offered only when there
    // are at least two. With a single root the button works only inside one of its subfolders.
    up_.set_sensitive(!busy && location && (!location->path.empty() || b.roots().size() >= 2));
    refresh_.set_sensitive(!busy);
    upload_.set_sensitive(!busy);
    crumbScroll_.set_sensitive(!busy);
    refresh_.set_visible(location.has_value());
    upload_.set_visible(location && b.access() == FileTransferAccess::readWrite);
    layouts_.set_visible(location.has_value());
    layoutsDivider_.set_visible(location.has_value());
    const bool list = b.layout() == MacFileBrowserLayout::list;
    listLayout_.set_active(list);
    outlineLayout_.set_active(!list);
    ui::setSelectedState(listLayout_, list);
    ui::setSelectedState(outlineLayout_, !list);
    // The rows come before the selection: showSelection() looks up a position, which is right only
    // once the table holds the same rows as the browser.
    rebuildRows();
    showSelection();

    if (!location) {
        while (auto* child = roots_.get_first_child()) roots_.remove(*child);
        const auto all = b.roots();
        for (const auto& root : all) roots_.append(rootRow(root, all));
        // With a single root that is already being opened, a list of one row would only flash by,
        // so the spinner is shown. Otherwise no roots means the "unavailable" page, and any number
        // of them the list.
        const bool openingOnly = b.loadingFolder() && b.roots().size() == 1;
        main_.set_visible_child(openingOnly ? "loading" : b.roots().empty() ? "unavailable" : "roots");
    } else if (b.hasListing()) {
        main_.set_visible_child("table");
        // The empty message lies over the table instead of replacing it, so an empty folder still
        // shows its column titles.
        emptyBox_.set_visible(b.rows().empty());
        emptyHint_.set_visible(b.access() == FileTransferAccess::readWrite);
    } else {
        main_.set_visible_child("loading");
    }
    // Read back from the stack after the page is chosen, so the spinner turns only while its page
    // is the visible one.
    spinner_.set_spinning(main_.get_visible_child_name() == "loading");
    main_.set_sensitive(!b.activity());

    readOnly_.set_visible(location && b.access() == FileTransferAccess::readOnly);
    const auto& activity = b.activity();
    // 34 points high while a transfer runs, 26 otherwise.
    status_.set_size_request(-1, activity ? 34 : 26);
    running_.set_visible(activity.has_value());
    dropHint_.set_visible(!activity && location && b.access() == FileTransferAccess::readWrite);
    activity_.set_text(activity.value_or(""));
    const auto progress = b.progress();
    if (progress) {
        // An empty file counts as complete, which also avoids dividing zero by zero. Otherwise it
        // is a plain share: 3 of 12 megabytes gives 0.25.
        progress_.set_fraction(progress->totalBytes == 0 ? 1.0
                                                         : double(progress->transferredBytes) /
                                                               double(progress->totalBytes));
    } else {
        // Without known progress each redraw moves the bar by one step; there is no timer behind
        // it.
        progress_.pulse();
    }
    details_.set_text(transferDetails(progress).value_or(""));
    alert_.set_visible(b.message().has_value());
    message_.set_text(b.message().value_or(""));
    showDropHighlight();
}

// Needs both a drag over the view and a folder that takes files. Either can change alone, so it is
// called from the state signal as well as from each redraw, for example when a transfer starts
// while the drag hovers.
void FileBrowserView::showDropHighlight() {
    const bool hovered = (get_state_flags() & Gtk::StateFlags::DROP_ACTIVE) == Gtk::StateFlags::DROP_ACTIVE;
    dropHighlight_.set_visible(hovered && browser_->canUpload());
}

// The sheet's content without its window. The box is managed and still has no parent, so the
// caller has to place it; dismiss is what the close button runs.
Gtk::Widget* fileBrowserSheetContent(std::weak_ptr<FileViewer> files, std::optional<SharedFolderLocation> opening,
                                     std::function<void()> dismiss) {
    RemoteFileBrowser::Inputs inputs;
    inputs.opening = std::move(opening);
    inputs.inWorkspace = false;
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    box->set_name("files.sheet");
    auto* close = Gtk::make_managed<Gtk::Button>(localized("action.close"));
    close->set_name("files.sheet.close");
    close->set_halign(Gtk::Align::START);
    close->set_margin(6);
    close->signal_clicked().connect(std::move(dismiss));
    box->append(*close);
    box->append(*Gtk::make_managed<FileBrowserView>(std::move(files), std::move(inputs)));
    return box;
}

// The window owns itself: it is deleted after it closes, so the returned pointer is good only
// until then and must not be deleted by the caller.
Gtk::Window* showFileBrowserSheet(Gtk::Window& parent, std::weak_ptr<FileViewer> files,
                                  std::optional<SharedFolderLocation> opening) {
    auto* sheet = new Gtk::Window();
    sheet->set_title(localized("files.transfer.title"));
    sheet->set_transient_for(parent);
    sheet->set_modal(true);
    sheet->set_default_size(720, 460);
    sheet->set_hide_on_close(false);
    // The button closes the window the normal way, so it ends in the same close request handler as
    // the title bar's button.
    sheet->set_child(*fileBrowserSheetContent(std::move(files), std::move(opening), [sheet] { sheet->close(); }));
    sheet->signal_close_request().connect(
        [sheet] {
            // Deleting the window inside its own signal would pull it away from under GTK, so that
            // waits for the main loop. Returning false lets the normal closing go ahead in the
            // meantime.
            Glib::signal_idle().connect_once([sheet] { delete sheet; });
            return false;
        },
        false);
    sheet->present();
    return sheet;
}

}  // namespace vexa::files::views
