/*
 * Reads the GL renderer string from a throwaway context on the default display and points GTK at
 * cairo when that string contains a software rasteriser's name. A GSK_RENDERER already in the
 * environment ends the work before a context is made.
 */
#include "app/views/renderer_choice.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <string>

namespace vexa::app::views {

bool isSoftwareRenderer(std::string_view glRenderer) {
    for (std::string_view software : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"})
        if (glRenderer.find(software) != std::string_view::npos) return true;
    return false;
}

std::string_view chooseRendererForDisplay() {
    // Static because the returned view points into it: a local string would be gone when the
    // caller reads the view.
    static std::string renderer;
    if (g_getenv("GSK_RENDERER")) return renderer;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return renderer;
    GError* error = nullptr;
    GdkGLContext* context = gdk_display_create_gl_context(display, &error);
    if (context && gdk_gl_context_realize(context, &error)) {
        gdk_gl_context_make_current(context);
        if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = text;
        gdk_gl_context_clear_current();
    }
    if (error) g_error_free(error);
    if (context) g_object_unref(context);
    // No GL at all: GTK falls back to cairo by itself.
    if (isSoftwareRenderer(renderer)) g_setenv("GSK_RENDERER", "cairo", TRUE);
    return renderer;
}

}  // namespace vexa::app::views
