#pragma once
// GTK draws windows with GL by default. Where GL is only the software rasteriser (a server without a GPU,
// Xvfb), every frame is rasterised by CPU threads that compete with the app itself, and a terminal's echo
// reaches the screen frames later than with GTK's cairo renderer.
#include <string_view>

namespace vexa::app::views {

// Whether a GL renderer string names a software rasteriser.
bool isSoftwareRenderer(std::string_view glRenderer);

// Before the first window is realized: picks cairo when GL is software, unless GSK_RENDERER is set.
// Returns the renderer string it read ("" when no GL context could be made).
std::string_view chooseRendererForDisplay();

}  // namespace vexa::app::views
