#pragma once
// The WebKitGTK 6.0 web view. Its widget is what views place in their containers.
#include <gtk/gtk.h>

#include "platform/webview/web_view.h"

namespace vexa::platform::webview {

std::unique_ptr<WebView> makeWebKitWebView(const WebViewConfiguration& configuration);
// The GTK widget of a view made by makeWebKitWebView (null for any other view).
GtkWidget* widgetOf(WebView& view);
// Marks a window as one that hosts terminal grids, which a page may grow (never shrink).
void markTerminalGridWindow(GtkWindow* window);
// The X11 window id of a GTK window on an X11 display (for test tools that type into it).
std::optional<unsigned long> x11WindowOf(GtkWindow* window);
// The one image file of a dragged file list (a GdkFileList value), or nothing: a drag of several files, of
// a folder, of a file that is no image, or of a path holding a control character drops nothing.
std::optional<std::filesystem::path> droppableImageFile(const GValue* value);
// Renders the page as it is shown to a PNG file; calls `done` with success.
void snapshotToPng(WebView& view, const std::filesystem::path& file, std::function<void(bool)> done);

}  // namespace vexa::platform::webview
