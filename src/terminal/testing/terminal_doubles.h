#pragma once
// The terminal layer for tests that run real shells behind stand-in pages: the shell host helper from
// the build and pages that record what they are told.
#include <filesystem>
#include <memory>

#include "terminal/shell_host.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"

namespace vexa::terminal::testing {

inline void useTerminalDoubles(const std::filesystem::path& binaryDir) {
    ShellHost::setHelperDirectoryOverride(binaryDir / "libexec" / "vexa");
    TerminalSurface::setWebViewFactory(
        [](const platform::webview::WebViewConfiguration&) { return std::make_unique<FakeWebView>(); });
}

// Puts back what useTerminalDoubles replaced.
inline void stopUsingTerminalDoubles() {
    ShellHost::setHelperDirectoryOverride(std::nullopt);
    TerminalSurface::setWebViewFactory(nullptr);
}

}  // namespace vexa::terminal::testing
