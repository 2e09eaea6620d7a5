// Whether the graphics this window can draw with are a software rasterizer.
// The page asks before it chooses how the terminal draws: on a graphics
// card, drawing through WebGL is far less work a frame than laying out rows
// of text; on a software rasterizer it is more (each frame of the canvas is
// read back through the processor).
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

// Makes a GL context on `window`'s screen once (not for the window itself,
// which keeps drawing as before) and reads its renderer's name. No context at
// all counts as software. Main thread.
const Graphics& window_graphics(GtkWidget* window);

}  // namespace tolvanrik::platform
