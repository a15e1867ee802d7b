#include "app/views/renderer_choice.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

namespace vexa::app::views {
namespace {

TEST(RendererChoice, SoftwareRasterisersAreToldFromGPUs) {
    const struct {
        const char* renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa DRI swrast", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"NVIDIA GeForce GTX 1660/PCIe/SSE2", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSoftwareRenderer(c.renderer), c.software) << c.renderer;
}

// The test display has no GPU: GL there is Mesa's software rasteriser, so GTK is told to draw with cairo;
// a renderer the person chose stays.
TEST(RendererChoice, SoftwareGLOnTheDisplayPicksCairoUnlessChosen) {
    if (!gtk_init_check()) GTEST_SKIP() << "no display";
    g_setenv("GSK_RENDERER", "gl", TRUE);
    EXPECT_EQ(chooseRendererForDisplay(), "");
    EXPECT_STREQ(g_getenv("GSK_RENDERER"), "gl");
    g_unsetenv("GSK_RENDERER");
    const std::string renderer(chooseRendererForDisplay());
    if (renderer.empty()) GTEST_SKIP() << "no GL context on this display";
    if (!isSoftwareRenderer(renderer)) GTEST_SKIP() << "GL here is " << renderer;
    EXPECT_STREQ(g_getenv("GSK_RENDERER"), "cairo");
    g_unsetenv("GSK_RENDERER");
}

}  // namespace
}  // namespace vexa::app::views
