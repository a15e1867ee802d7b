#pragma once
// What a terminal view shows of an image paste: while the display uploads one, a banner at the top with
// a spinner, "terminal.image.paste.uploading" and a Cancel button that cancels the paste; while the
// display holds a paste error, an alert "terminal.image.paste.failed" with that text and one Close
// button, whose dismissal clears the error. Main thread only.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "terminal/terminal_display.h"

namespace vexa::terminal {

class TerminalImagePasteFeedback {
public:
    // Lays the banner over `overlay`'s child; the alert is transient for the overlay's window.
    TerminalImagePasteFeedback(GtkOverlay* overlay, std::shared_ptr<TerminalDisplay> display);
    ~TerminalImagePasteFeedback();
    TerminalImagePasteFeedback(const TerminalImagePasteFeedback&) = delete;
    TerminalImagePasteFeedback& operator=(const TerminalImagePasteFeedback&) = delete;

    GtkWidget* banner() const { return banner_; }
    GtkWidget* cancelButton() const { return cancel_; }
    // The open alert, none while no error is shown.
    GtkWidget* alert() const { return alert_; }
    // Dismisses the open alert as its Close button does.
    void dismissAlert();

private:
    void refresh();
    void showAlert(const std::string& message);
    void closeAlert();
    static void onResponse(GtkDialog* dialog, int response, gpointer self);

    GtkOverlay* overlay_;
    std::shared_ptr<TerminalDisplay> display_;
    GtkWidget* banner_ = nullptr;
    GtkWidget* spinner_ = nullptr;
    GtkWidget* cancel_ = nullptr;
    GtkWidget* alert_ = nullptr;
    std::string alertMessage_;
    std::vector<Subscription> observations_;
};

}  // namespace vexa::terminal
