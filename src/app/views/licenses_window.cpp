/*
 * Builds and shows a window that lists open source licenses on the left and the text of the chosen
 * one on the right. The first present() loads the licenses and calls build(), which creates the
 * widgets, takes an initial selection and fills the text through showSelection(). A click on a row
 * goes through select() to the same showSelection(), so marks and text change together. GTK owns
 * the widgets and the object keeps plain pointers to them, which forget() clears when the window
 * is destroyed. rows_ and licenses_ run in parallel: the row at an index belongs to the license at
 * that index.
 */
#include "app/views/licenses_window.h"

#include <algorithm>

#include "base/strings.h"
#include "ui/style_sheet.h"

namespace vexa::app::views {

namespace {

constexpr int kTextPadding = 24;

// The text wraps within 640 points at most, left-aligned: a wider view widens its right margin.
void holdTextWidth(GtkWidget* scroller, GtkWidget* text) {
    const int width = gtk_widget_get_width(scroller);
    // At a width of 900 the spare space is 900 - 48 - 640 = 212, so the right margin becomes 236
    // and 640 is left for the text. At 500 the difference is negative, max() makes it 0 and the
    // plain padding of 24 stays.
    const int right = kTextPadding + std::max(0, width - 2 * kTextPadding - OpenSourceLicensesWindow::kTextWidth);
    // Called on every frame, so the margin is set only when the width has changed it.
    if (gtk_text_view_get_right_margin(GTK_TEXT_VIEW(text)) != right)
        gtk_text_view_set_right_margin(GTK_TEXT_VIEW(text), right);
}

}  // namespace

// The handlers go first: destroying the window emits "destroy", which would otherwise call
// forget() on an object already being torn down.
OpenSourceLicensesWindow::~OpenSourceLicensesWindow() {
    if (!window_) return;
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_window_destroy(window_);
}

// The folder counts only when no window is open. With one open, the call just brings it forward
// and leaves its licenses and selection as they are.
void OpenSourceLicensesWindow::present(std::optional<std::filesystem::path> folder) {
    if (!window_) {
        licenses_ = folder ? openSourceLicenses(*folder) : openSourceLicenses({licenseFolder(), nativeLicenseFolder()});
        selection_.reset();
        build();
    }
    gtk_window_present(window_);
}

void OpenSourceLicensesWindow::build() {
    ui::installStyles();
    window_ = GTK_WINDOW(gtk_window_new());
    gtk_widget_set_name(GTK_WIDGET(window_), "about.licenses");
    gtk_window_set_title(window_, localized("about.licenses").c_str());
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_default_size(window_, kWidth, kHeight);
    gtk_widget_set_size_request(GTK_WIDGET(window_), 520, 340);
    // A closed window is gone; the next one is built anew.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         // The callback is a plain C function and cannot capture, so the object
                         // comes in as the signal's user data.
                         static_cast<OpenSourceLicensesWindow*>(self)->forget();
                     }),
                     this);

    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* listScroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(listScroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(listScroller), FALSE);
    gtk_widget_set_size_request(listScroller, kListWidth, -1);
    gtk_widget_add_css_class(listScroller, "vexa-licenses-list");
    gtk_widget_set_name(listScroller, "about.licenses.list");
    GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_margin_start(list, 10);
    gtk_widget_set_margin_end(list, 10);
    gtk_widget_set_margin_top(list, 10);
    gtk_widget_set_margin_bottom(list, 10);
    rows_.clear();
    for (const auto& license : licenses_) {
        GtkWidget* row = gtk_button_new();
        gtk_button_set_has_frame(GTK_BUTTON(row), FALSE);
        gtk_widget_add_css_class(row, "vexa-license-row");
        GtkWidget* label = gtk_label_new(license.name.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
        // The list never scrolls sideways, so a long name has to be shortened rather than widen
        // the column; the tooltip gives it in full.
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_button_set_child(GTK_BUTTON(row), label);
        // A button whose child is a plain label is not named by it for the screen reader.
        gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, license.name.c_str(), -1);
        gtk_widget_set_tooltip_text(row, license.name.c_str());
        // The row holds its own copy of the name, freed with the button, so the click handler does
        // not depend on where licenses_ keeps its strings.
        g_object_set_data_full(G_OBJECT(row), "vexa-license", g_strdup(license.name.c_str()), g_free);
        g_signal_connect(row, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer self) {
                             static_cast<OpenSourceLicensesWindow*>(self)->select(
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(button), "vexa-license")));
                         }),
                         this);
        gtk_box_append(GTK_BOX(list), row);
        rows_.push_back(row);
    }
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(listScroller), list);
    gtk_box_append(GTK_BOX(columns), listScroller);

    detailScroller_ = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(detailScroller_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(detailScroller_), FALSE);
    gtk_widget_set_hexpand(detailScroller_, TRUE);
    gtk_widget_set_vexpand(detailScroller_, TRUE);
    gtk_widget_add_css_class(detailScroller_, "vexa-licenses-detail");
    detail_ = gtk_text_view_new();
    gtk_widget_set_name(detail_, "about.licenses.text");
    gtk_widget_add_css_class(detail_, "vexa-licenses-detail");
    gtk_text_view_set_editable(GTK_TEXT_VIEW(detail_), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(detail_), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(detail_), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(detail_), kTextPadding);
    // A starting value only; holdTextWidth() replaces it once the view is wide enough.
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(detail_), kTextPadding);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(detail_), 20);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(detail_), 20);
    gtk_text_view_set_pixels_inside_wrap(GTK_TEXT_VIEW(detail_), 3);
    gtk_text_view_set_pixels_below_lines(GTK_TEXT_VIEW(detail_), 3);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(detailScroller_), detail_);
    // The width is looked at again on each frame, which follows any resize of the window. The
    // callback ends with the scroller, so nothing has to remove it.
    gtk_widget_add_tick_callback(
        detailScroller_,
        +[](GtkWidget* scroller, GdkFrameClock*, gpointer text) -> gboolean {
            holdTextWidth(scroller, static_cast<GtkWidget*>(text));
            return G_SOURCE_CONTINUE;
        },
        detail_, nullptr);
    gtk_box_append(GTK_BOX(columns), detailScroller_);
    gtk_widget_set_vexpand(columns, TRUE);

    // A close control of its own: a desktop without window decorations gives the window none.
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(page), columns);
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_halign(bar, GTK_ALIGN_END);
    gtk_widget_set_margin_start(bar, 12);
    gtk_widget_set_margin_end(bar, 12);
    gtk_widget_set_margin_top(bar, 10);
    gtk_widget_set_margin_bottom(bar, 10);
    close_ = gtk_button_new_with_label(localized("action.close").c_str());
    gtk_widget_set_name(close_, "about.licenses.close");
    // The window's built-in close action, also used by Escape below, so both ways of closing end
    // in "destroy" and forget().
    gtk_actionable_set_action_name(GTK_ACTIONABLE(close_), "window.close");
    gtk_box_append(GTK_BOX(bar), close_);
    gtk_box_append(GTK_BOX(page), bar);
    gtk_window_set_child(window_, page);
    gtk_window_set_default_widget(window_, close_);

    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                         gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                                                          gtk_named_action_new("window.close")));
    gtk_widget_add_controller(GTK_WIDGET(window_), keys);

    // Comes last because showSelection() writes to the rows, the text view and its scroller, which
    // must all exist by then.
    selection_ = initialLicenseSelection(licenses_);
    showSelection();
}

void OpenSourceLicensesWindow::select(const std::string& name) {
    selection_ = name;
    showSelection();
}

// The selection is kept as a name and looked up on each use; nothing is returned when the lookup
// finds no license.
std::optional<std::string> OpenSourceLicensesWindow::selectedName() const {
    const auto* license = selectedLicense(licenses_, selection_);
    return license ? std::optional(license->name) : std::nullopt;
}

// Gives the first match if a name occurs twice, and null for an unknown name or after the window
// was closed, when both lists are empty.
GtkWidget* OpenSourceLicensesWindow::row(const std::string& name) const {
    for (std::size_t i = 0; i < licenses_.size() && i < rows_.size(); ++i)
        if (licenses_[i].name == name) return rows_[i];
    return nullptr;
}

// Reads what the view really holds, not the license it came from. Empty while there is no window.
std::string OpenSourceLicensesWindow::detailText() const {
    if (!detail_) return {};
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(detail_));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    // GTK hands over a newly allocated string, so it is copied before being freed.
    std::string out = text;
    g_free(text);
    return out;
}

void OpenSourceLicensesWindow::showSelection() {
    const auto* license = selectedLicense(licenses_, selection_);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // Compared by name, so licenses sharing a name are marked together. The index relies on
        // build() having added one row for each license, in order.
        const bool selected = license && licenses_[i].name == license->name;
        if (selected) gtk_widget_add_css_class(rows_[i], "selected");
        else gtk_widget_remove_css_class(rows_[i], "selected");
        gtk_accessible_update_state(GTK_ACCESSIBLE(rows_[i]), GTK_ACCESSIBLE_STATE_SELECTED, selected, -1);
    }
    const std::string text = license ? licenseDetailText(*license) : std::string();
    // Read afresh on every change of the selection; a new text starts at the top.
    GtkTextBuffer* buffer = gtk_text_buffer_new(nullptr);
    gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<int>(text.size()));
    gtk_text_view_set_buffer(GTK_TEXT_VIEW(detail_), buffer);
    // The view holds its own reference, so dropping this one leaves the view as owner and the
    // buffer goes when the next selection replaces it.
    g_object_unref(buffer);
    // Without a selected license the text is named by the window's title instead.
    gtk_accessible_update_property(GTK_ACCESSIBLE(detail_), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   (license ? license->name : localized("about.licenses")).c_str(), -1);
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(detailScroller_)), 0);
}

// Runs while GTK destroys the window, so it only drops the pointers and frees no widget. A null
// window_ is what makes the next present() load the licenses again and build afresh.
void OpenSourceLicensesWindow::forget() {
    window_ = nullptr;
    detail_ = nullptr;
    detailScroller_ = nullptr;
    close_ = nullptr;
    rows_.clear();
    licenses_.clear();
    selection_.reset();
}

}  // namespace vexa::app::views
