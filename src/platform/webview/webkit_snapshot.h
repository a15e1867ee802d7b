#pragma once
// The visible part of a WebKit view saved as PNG; `done` says whether the file was written.
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>

namespace vexa::platform::webview {

void saveVisibleSnapshot(WebKitWebView* view, const std::filesystem::path& file, std::function<void(bool)> done);

}  // namespace vexa::platform::webview
