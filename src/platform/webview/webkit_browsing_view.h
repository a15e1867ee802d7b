#pragma once
// The WebKitGTK 6.0 browsing view. Its widget is what views place in their containers.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>

#include "platform/webview/browsing_view.h"

namespace vexa::platform::webview {

std::unique_ptr<BrowsingView> makeWebKitBrowsingView(const BrowsingConfiguration& configuration);
// The GTK widget of a view made by makeWebKitBrowsingView (null for any other view).
GtkWidget* widgetOf(BrowsingView& view);
// Renders the page as it is shown to a PNG file; calls `done` with success.
void snapshotToPng(BrowsingView& view, const std::filesystem::path& file, std::function<void(bool)> done);

}  // namespace vexa::platform::webview
