/*
 * Finds the GL renderer's name on a background thread and judges whether it is a software one.
 * start_graphics_probe reads the windowing system and display name from GDK, then hands just those
 * to probe, which opens its own connection, asks renderer_on and closes it again. The answer sits
 * in the shared future `probing`, where probed_graphics waits for it.
 */
#include "platform/graphics.h"

#include <X11/Xlib.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <future>
#include <optional>

namespace tolvanrik::platform {

bool names_software_renderer(std::string_view renderer) {
  // Matches lower-cased substrings, so "llvmpipe (LLVM, 256 bits)" is found by "llvmpipe". An
  // empty name counts as software, which covers every way the probe can fail.
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swiftshader",
                                                                "software rasterizer", "swrast"};
  return lower.empty() || std::any_of(kSoftware.begin(), kSoftware.end(), [&](std::string_view name) {
           return lower.find(name) != std::string::npos;
         });
}

namespace {

enum class Windowing { kNone, kX11, kWayland };

// The renderer of a GL ES context on `native` (an X display or a Wayland
// display), current without a surface where the driver allows it (on
// Wayland, Mesa offers no off-screen buffers), on a 1×1 off-screen buffer
// otherwise: GDK is not to be touched from this thread, and a context GDK
// made for a window would become that window's paint context.
std::string renderer_on(EGLenum platform, void* native) {
  // eglGetPlatformDisplayEXT belongs to this extension, so its presence is checked before the
  // call.
  if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base")) return {};
  EGLDisplay display = eglGetPlatformDisplayEXT(platform, native, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return {};
  const bool surfaceless = epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context");
  std::string renderer;
  // A surface type of 0 puts no demand on the config, so one without off-screen buffer support
  // still qualifies when no surface is needed.
  const EGLint config_wanted[] = {EGL_SURFACE_TYPE, surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                  EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint surface_wanted[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  const EGLint context_wanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(display, config_wanted, &config, 1, &configs) &&
      configs == 1) {
    EGLSurface surface =
        surfaceless ? EGL_NO_SURFACE : eglCreatePbufferSurface(display, config, surface_wanted);
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_wanted);
    if ((surfaceless || surface != EGL_NO_SURFACE) && context != EGL_NO_CONTEXT &&
        eglMakeCurrent(display, surface, surface, context)) {
      if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = name;
      // The context is released first, since EGL puts off destroying one that is still current.
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  }
  // EGL has to let go of the display before probe closes the native connection under it.
  eglTerminate(display);
  eglReleaseThread();
  return renderer;
}

Graphics probe(Windowing windowing, const std::string& name) {
  Graphics graphics;
  if (windowing == Windowing::kX11) {
    if (Display* x = XOpenDisplay(name.c_str())) {
      graphics.renderer = renderer_on(EGL_PLATFORM_X11_KHR, x);
      XCloseDisplay(x);
    }
  } else if (windowing == Windowing::kWayland) {
    if (wl_display* wayland = wl_display_connect(name.c_str())) {
      graphics.renderer = renderer_on(EGL_PLATFORM_WAYLAND_KHR, wayland);
      wl_display_disconnect(wayland);
    }
  }
  graphics.software = names_software_renderer(graphics.renderer);
  return graphics;
}

// Has no lock of its own, hence the rule that both functions using it run on the main thread.
std::optional<std::shared_future<Graphics>> probing;

}  // namespace

void start_graphics_probe(GdkDisplay* display) {
  Windowing windowing = Windowing::kNone;
  if (display && GDK_IS_X11_DISPLAY(display)) windowing = Windowing::kX11;
  if (display && GDK_IS_WAYLAND_DISPLAY(display)) windowing = Windowing::kWayland;
  const char* name = display ? gdk_display_get_name(display) : nullptr;
  // The name is copied into a string that the thread owns. A shared future can be read repeatedly,
  // and its get() returns a reference that stays valid while `probing` holds it.
  probing = std::async(std::launch::async, probe, windowing, std::string(name ? name : "")).share();
}

const Graphics& probed_graphics() {
  static const Graphics none;
  return probing ? probing->get() : none;
}

}  // namespace tolvanrik::platform
