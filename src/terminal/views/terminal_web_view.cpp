/*
 * Puts a display's web view into a container of its own and passes the caller's inputs on to the
 * surface. A display has one web view, which a newer container takes from an older one; its parent
 * widget therefore tells which container is current, and both update() and the destructor check it
 * before touching the page. The container paints the profile's background, and a flag shared with
 * the registrar answers whether the page takes input.
 */
#include "terminal/views/terminal_web_view.h"

#include "platform/webview/webkit_web_view.h"

namespace vexa::terminal {

void TerminalWebView::installClipboard() {
    // Empty text returns false and leaves the clipboard as it was, as does a missing display.
    TerminalSurface::setCopyHandler([](const std::string& text) {
        if (text.empty()) return false;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return false;
        gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
        return true;
    });
}

namespace {
// Made on first use and shared by all views. A view reads it once, at the end of its constructor,
// so setting it later does not register pages already built.
TerminalWebView::PageRegistrar& pageRegistrar() {
    static TerminalWebView::PageRegistrar registrar;
    return registrar;
}
}  // namespace

void TerminalWebView::setPageRegistrar(PageRegistrar registrar) { pageRegistrar() = std::move(registrar); }

TerminalWebView::TerminalWebView(std::shared_ptr<TerminalDisplay> display, Inputs inputs)
    : display_(std::move(display)), inputs_(std::move(inputs)) {
    container_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref_sink(container_);
    gtk_widget_set_hexpand(container_, TRUE);
    gtk_widget_set_vexpand(container_, TRUE);
    // The page draws no background of its own: the container shows the profile's colour at its opacity.
    gtk_widget_add_css_class(container_, "vexa-terminal");
    background_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(container_), GTK_STYLE_PROVIDER(background_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The provider exists before this, because the callback loads its rule into it.
    profileObservation_ = display_->profiles()->profile().observeInitial([this](const TerminalAppearance& p) {
        const auto css = backgroundRule(".vexa-terminal", p.background, p.backgroundOpacity);
        gtk_css_provider_load_from_data(background_, css.c_str(), -1);
    });
    auto& surface = display_->surface();
    GtkWidget* web = platform::webview::widgetOf(surface.webView());
    if (web) {
        if (GtkWidget* parent = gtk_widget_get_parent(web)) {
            // Removal drops the old parent's reference, which may be the last; this one keeps the
            // page alive until the new box holds it.
            g_object_ref(web);
            if (GTK_IS_BOX(parent)) {
                gtk_box_remove(GTK_BOX(parent), web);
            } else {
                gtk_widget_unparent(web);
            }
            gtk_box_append(GTK_BOX(container_), web);
            g_object_unref(web);
        } else {
            gtk_box_append(GTK_BOX(container_), web);
        }
    }
    // An empty callback leaves the display's present one in place. These three are set only here:
    // update() does not copy them.
    if (inputs_.onInput) display_->onInput = inputs_.onInput;
    if (inputs_.onRemoteResize) display_->onRemoteResize = inputs_.onRemoteResize;
    if (inputs_.onFailure) display_->onFailure = inputs_.onFailure;
    // Must follow the move, since update() stops when the web view has another parent.
    update(inputs_);
    if (const auto& registrar = pageRegistrar())
        registrar(container_, display_, [takes = std::weak_ptr<bool>(takesInput_)] {
            auto flag = takes.lock();
            return flag && *flag;
        });
}

// The page is taken out only if it is still here, so destroying an old container after a newer one
// took the page leaves that one intact.
TerminalWebView::~TerminalWebView() {
    if (auto* surface = display_->storedSurface()) {
        GtkWidget* web = platform::webview::widgetOf(surface->webView());
        if (web && gtk_widget_get_parent(web) == container_) gtk_box_remove(GTK_BOX(container_), web);
    }
    if (GtkWidget* parent = gtk_widget_get_parent(container_)) {
        if (GTK_IS_BOX(parent)) gtk_box_remove(GTK_BOX(parent), container_);
        else if (GTK_IS_WINDOW(parent)) gtk_window_set_child(GTK_WINDOW(parent), nullptr);
    }
    // Cancelled before the provider is released, as the callback writes to it.
    profileObservation_.cancel();
    gtk_style_context_remove_provider(gtk_widget_get_style_context(container_), GTK_STYLE_PROVIDER(background_));
    g_object_unref(background_);
    g_object_unref(container_);
}

// The inputs and the shared flag are stored even when another container holds the page; only the
// surface is left alone then.
void TerminalWebView::update(const Inputs& inputs) {
    inputs_.isSelected = inputs.isSelected;
    inputs_.running = inputs.running;
    inputs_.onOpenURL = inputs.onOpenURL;
    inputs_.fileLinks = inputs.fileLinks;
    inputs_.imagePasteSession = inputs.imagePasteSession;
    inputs_.takesInput = inputs.takesInput;
    *takesInput_ = inputs.takesInput;
    auto& surface = display_->surface();
    GtkWidget* web = platform::webview::widgetOf(surface.webView());
    // A newer container shows this display now: this one changes nothing.
    if (web && gtk_widget_get_parent(web) != container_) return;
    // The handler is one shared object, so its links are renewed in place before it is handed
    // over.
    coordinator_->openURL = inputs_.onOpenURL;
    coordinator_->fileLinks = inputs_.fileLinks;
    surface.setLinkHandler(coordinator_);
    surface.setImagePasteSession(inputs_.imagePasteSession);
    surface.running = inputs_.running;
    surface.selected = inputs_.isSelected;
    surface.webView().setHidden(!inputs_.isSelected);
    // Called after running, selected and the hidden state are set, so that it works from the new
    // values.
    surface.updateActivity();
}

}  // namespace vexa::terminal
