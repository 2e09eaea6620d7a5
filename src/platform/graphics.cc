#include "platform/graphics.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace tolvanrik::platform {

bool names_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swiftshader",
                                                                "software rasterizer", "swrast"};
  return lower.empty() || std::any_of(kSoftware.begin(), kSoftware.end(), [&](std::string_view name) {
           return lower.find(name) != std::string::npos;
         });
}

namespace {

// The context is made for a window of its own, never shown, and gone after:
// GDK keeps the first GL context made for a window as that window's paint
// context, and from then on draws each of its frames through GL (the frame
// uploaded as a texture; on a software rasterizer, one more copy of the
// window through the processor every frame).
Graphics probe(GtkWidget* window) {
  Graphics graphics;
  if (!window) return graphics;
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.width = 1;
  attributes.height = 1;
  GdkWindow* surface =
      gdk_window_new(gdk_screen_get_root_window(gtk_widget_get_screen(window)), &attributes, 0);
  if (!surface) return graphics;
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(surface, &error);
  if (context && gdk_gl_context_realize(context, &error)) {
    gdk_gl_context_make_current(context);
    if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) graphics.renderer = name;
    gdk_gl_context_clear_current();
    graphics.software = names_software_renderer(graphics.renderer);
  }
  if (error) g_error_free(error);
  if (context) g_object_unref(context);
  gdk_window_destroy(surface);
  return graphics;
}

}  // namespace

const Graphics& window_graphics(GtkWidget* window) {
  static std::optional<Graphics> known;
  if (!known) known = probe(window);
  return *known;
}

}  // namespace tolvanrik::platform
