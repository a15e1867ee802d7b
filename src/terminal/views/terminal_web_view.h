#pragma once
// Places a display's web view into a GTK container and keeps its surface told whether the terminal is
// selected and running, which links it offers and which callbacks the display calls.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "terminal/terminal_display.h"
#include "terminal/terminal_surface.h"

namespace vexa::terminal {

class TerminalWebView {
public:
    struct Inputs {
        bool isSelected = true;
        bool running = false;
        std::function<void(const Bytes&)> onInput;
        std::function<void(int, int, int, int)> onRemoteResize;
        std::function<void()> onFailure;
        std::function<void(const std::string&)> onOpenURL;
        std::optional<TerminalFileLinks> fileLinks;
        // Where a viewer page's dropped images go; none: it takes no image.
        std::shared_ptr<TerminalImagePasteSession> imagePasteSession;
        // Whether a remote viewer of this computer's screen may type into the page: its shell runs, or its
        // peer allows input into an active attachment.
        bool takesInput = false;
    };

    // What the application does with each page it shows, for a screen viewer's input; with none, pages
    // are ordinary widgets to it. `takesInput` reads the page's current inputs.
    using PageRegistrar = std::function<void(GtkWidget* page, std::weak_ptr<TerminalDisplay> display,
                                             std::function<bool()> takesInput)>;
    static void setPageRegistrar(PageRegistrar registrar);

    // Builds the container and moves the display's web view into it.
    TerminalWebView(std::shared_ptr<TerminalDisplay> display, Inputs inputs);
    ~TerminalWebView();
    TerminalWebView(const TerminalWebView&) = delete;
    TerminalWebView& operator=(const TerminalWebView&) = delete;

    GtkWidget* widget() const { return container_; }
    // Passes changed inputs to the surface; does nothing once a newer container holds the web view.
    void update(const Inputs& inputs);
    void update() { update(inputs_); }

    // Copies to the GTK clipboard for the page's "copySelection".
    static void installClipboard();

private:
    std::shared_ptr<TerminalDisplay> display_;
    std::shared_ptr<TerminalLinkHandler> coordinator_ = std::make_shared<TerminalLinkHandler>();
    Inputs inputs_;
    // Read by the registrar's check, which the container may outlive.
    std::shared_ptr<bool> takesInput_ = std::make_shared<bool>(false);
    GtkWidget* container_ = nullptr;
    GtkCssProvider* background_ = nullptr;
    Subscription profileObservation_;
};

}  // namespace vexa::terminal
