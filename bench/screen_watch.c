/* Watches a rectangle of the X screen for ink: any pixel far from the
 * terminal's background colour. Prints "ink MS" or "blank MS" each time
 * that changes, MS being the machine's clock (CLOCK_REALTIME) in
 * milliseconds, so that what the screen shows is timed on the same clock
 * as a key pressed from outside. Used by the terminal benchmarks.
 *
 * With "text" after the rectangle, ink is any two pixels of it far apart in
 * colour (text on a background, whatever their colours), so that a window
 * still blank or filled with one colour reads as blank: the start-up
 * benchmark watches for a page's first text that way.
 *
 * Usage: screen_watch X Y WIDTH HEIGHT [text] */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static int far_apart(unsigned long a, unsigned long b) {
  int dr = (int)((a >> 16) & 0xff) - (int)((b >> 16) & 0xff);
  int dg = (int)((a >> 8) & 0xff) - (int)((b >> 8) & 0xff);
  int db = (int)(a & 0xff) - (int)(b & 0xff);
  return abs(dr) + abs(dg) + abs(db) > 90;
}

/* The terminal background, #15171a. */
static const unsigned long kTerminalBackground = 0x15171a;

int main(int argc, char **argv) {
  const int text = argc == 6 && argv[5][0] == 't';
  if (argc != 5 && !text) {
    fprintf(stderr, "usage: screen_watch X Y WIDTH HEIGHT [text]\n");
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]);
  unsigned w = (unsigned)atoi(argv[3]), h = (unsigned)atoi(argv[4]);
  Display *display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "screen_watch: no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  int last = -1;
  for (;;) {
    XImage *image = XGetImage(display, root, x, y, w, h, AllPlanes, ZPixmap);
    if (!image) return 1;
    const unsigned long against = text ? XGetPixel(image, 0, 0) : kTerminalBackground;
    int ink = 0;
    for (unsigned row = 0; row < h && !ink; row++)
      for (unsigned col = 0; col < w; col++)
        if (far_apart(XGetPixel(image, (int)col, (int)row), against)) {
          ink = 1;
          break;
        }
    XDestroyImage(image);
    if (ink != last) {
      printf("%s %.1f\n", ink ? "ink" : "blank", now_ms());
      fflush(stdout);
      last = ink;
    }
    usleep(4000);
  }
}
