// Whether the graphics this window can draw with are a software rasterizer.
// The page asks before it chooses how the terminal draws: on a graphics
// card, drawing through WebGL is far less work a frame than laying out rows
// of text; on a software rasterizer it is more (each frame of the canvas is
// read back through the processor). The engine's web process is told the
// same as it starts, and then paints on the processor.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace tolvanrik::platform {

struct Graphics {
  bool software = true;
  std::string renderer;  // as the driver names itself; empty when none could be made
};

// A renderer's name that a software rasterizer goes by.
bool names_software_renderer(std::string_view renderer);

// Starts finding out, on a thread of its own, what GL `display` (GDK's, once
// gtk_init has opened it) gives: a connection of the thread's own to the
// same X server or Wayland compositor, a GL context on it, its renderer's
// name. No context at all counts as software. Main thread, once; the window
// is made meanwhile.
void start_graphics_probe(GdkDisplay* display);

// The probe's answer, waiting for it when it is not in yet; "software" with
// no renderer when no probe was started. Main thread.
const Graphics& probed_graphics();

}  // namespace tolvanrik::platform
