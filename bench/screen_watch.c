/* Watches a rectangle of the X screen for ink: any pixel far from the
 * terminal's background colour. Prints "ink MS" or "blank MS" each time
 * that changes, MS being the machine's clock (CLOCK_REALTIME) in
 * milliseconds, so that what the screen shows is timed on the same clock
 * as a key pressed from outside. Used by the terminal benchmarks.
 *
 * Usage: screen_watch X Y WIDTH HEIGHT */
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

/* The terminal background, #15171a. */
static int is_ink(unsigned long pixel) {
  int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return abs(r - 0x15) + abs(g - 0x17) + abs(b - 0x1a) > 90;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: screen_watch X Y WIDTH HEIGHT\n");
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
    int ink = 0;
    for (unsigned row = 0; row < h && !ink; row++)
      for (unsigned col = 0; col < w; col++)
        if (is_ink(XGetPixel(image, (int)col, (int)row))) {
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
