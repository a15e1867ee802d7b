/*
 * Mirrors two observable values of a terminal display, its uploading flag and its paste error,
 * into a banner and an alert dialog. Either value changing leads to `refresh`, which rereads both
 * and brings the widgets into line, so no separate record of the upload is kept here. User actions
 * go the other way: Cancel and the alert's response act on the display.
 */
#include "terminal/views/image_paste_feedback.h"

#include "base/strings.h"
#include "ui/style_sheet.h"

namespace vexa::terminal {

TerminalImagePasteFeedback::TerminalImagePasteFeedback(GtkOverlay* overlay, std::shared_ptr<TerminalDisplay> display)
    : overlay_(overlay), display_(std::move(display)) {
    banner_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_name(banner_, "terminal.imagePaste.uploading");
    gtk_widget_add_css_class(banner_, "vexa-paste-banner");
    gtk_widget_add_css_class(banner_, "vexa-callout");
    gtk_widget_set_halign(banner_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(banner_, GTK_ALIGN_START);
    gtk_widget_set_margin_top(banner_, 4);
    spinner_ = gtk_spinner_new();
    gtk_box_append(GTK_BOX(banner_), spinner_);
    GtkWidget* text = gtk_label_new(localized("terminal.image.paste.uploading").c_str());
    gtk_box_append(GTK_BOX(banner_), text);
    cancel_ = gtk_button_new_with_label(localized("action.cancel").c_str());
    gtk_widget_set_name(cancel_, "terminal.imagePaste.cancel");
    // Cancel only asks the display; the banner stays up until the uploading flag turns false and
    // `refresh` hides it.
    g_signal_connect(cancel_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<TerminalImagePasteFeedback*>(self)->display_->cancelImagePaste();
                     }),
                     this);
    gtk_box_append(GTK_BOX(banner_), cancel_);
    gtk_overlay_add_overlay(overlay_, banner_);

    ui::addStyles(".vexa-paste-banner { padding: 8px; border-radius: 8px; "
                  "background-color: alpha(@theme_bg_color, 0.92); }");

    observations_.push_back(display_->uploadingTerminalImage().observe([this](const bool&) { refresh(); }));
    observations_.push_back(display_->imagePasteError().observe([this](const auto&) { refresh(); }));
    // Shows an upload or error the display already held before this object was made.
    refresh();
}

TerminalImagePasteFeedback::~TerminalImagePasteFeedback() {
    // Subscriptions go first, since their callbacks capture `this`. The error itself stays set in
    // the display; only its alert is closed.
    observations_.clear();
    closeAlert();
    if (gtk_widget_get_parent(banner_) == GTK_WIDGET(overlay_)) gtk_overlay_remove_overlay(overlay_, banner_);
}

void TerminalImagePasteFeedback::refresh() {
    const bool uploading = display_->uploadingTerminalImage().get();
    gtk_widget_set_visible(banner_, uploading);
    if (uploading) gtk_spinner_start(GTK_SPINNER(spinner_));
    else gtk_spinner_stop(GTK_SPINNER(spinner_));
    const auto& error = display_->imagePasteError().get();
    if (!error) return closeAlert();
    // A change of the uploading flag also lands here, and must not rebuild an alert already
    // showing this text. With "A" open, an upload starting returns here, while a new error "B"
    // replaces the alert.
    if (alert_ && alertMessage_ == *error) return;
    showAlert(*error);
}

// `message` must not refer to `alertMessage_`, which `closeAlert` empties before the copy is
// taken.
void TerminalImagePasteFeedback::showAlert(const std::string& message) {
    closeAlert();
    alertMessage_ = message;
    auto* root = gtk_widget_get_root(GTK_WIDGET(overlay_));
    // An overlay not yet inside a window gives the alert no parent.
    GtkWindow* parent = root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
    alert_ = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_WARNING,
                                    GTK_BUTTONS_NONE, "%s", localized("terminal.image.paste.failed").c_str());
    gtk_widget_set_name(alert_, "terminal.imagePaste.failed");
    // The message is the failure's own text, shown as it stands.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert_), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert_), localized("action.close").c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(alert_), GTK_RESPONSE_CANCEL);
    g_signal_connect(alert_, "response", G_CALLBACK(onResponse), this);
    gtk_window_present(GTK_WINDOW(alert_));
}

// The response id is ignored: every response counts as a dismissal.
void TerminalImagePasteFeedback::onResponse(GtkDialog*, int, gpointer self) {
    static_cast<TerminalImagePasteFeedback*>(self)->dismissAlert();
}

void TerminalImagePasteFeedback::dismissAlert() {
    // Closing comes before clearing the error, so a `refresh` set off by that change finds no
    // alert left to close.
    closeAlert();
    // Clearing the error ends the alert; the next failure opens a new one.
    if (display_->imagePasteError().get()) display_->imagePasteError().set(std::nullopt);
}

void TerminalImagePasteFeedback::closeAlert() {
    // The member is emptied before the window is destroyed, so a nested call finds null and
    // returns.
    GtkWidget* alert = std::exchange(alert_, nullptr);
    alertMessage_.clear();
    if (!alert) return;
    // The handler holds a raw `this`, so it is cut off before the dialog goes.
    g_signal_handlers_disconnect_by_data(alert, this);
    gtk_window_destroy(GTK_WINDOW(alert));
}

}  // namespace vexa::terminal
