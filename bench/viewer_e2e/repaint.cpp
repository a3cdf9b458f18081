// Repaints the root window of $DISPLAY at a fixed rate until killed. The default workload
// shows a picture twice the screen's width at a moving offset, so every pixel differs
// between any two captures, with gradients and blocks of fine detail so the JPEG bytes
// resemble a desktop. "square" paints a plain still background and moves a 200x200 square
// over it, with the paint time in the pixels: a strip of 48 cells of 16x16 at the top left,
// white for a one bit, the wall-clock milliseconds most significant bit first (cells of
// whole JPEG blocks survive the encoding).
//
//   viewer_e2e_repaint [RATE_HZ] [full|square]     (default 120 full)
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

xcb_gcontext_t solidGc(xcb_connection_t* c, xcb_window_t root, std::uint32_t colour) {
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, root, XCB_GC_FOREGROUND, &colour);
  return gc;
}

int moveSquare(xcb_connection_t* c, xcb_screen_t* screen, std::chrono::microseconds period) {
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;
  const int side = 200, cell = 16, bits = 48, top = 400;
  const xcb_gcontext_t desk = solidGc(c, screen->root, 0x2A4058), white = solidGc(c, screen->root, 0xFFFFFF), black = solidGc(c, screen->root, 0x000000),
                       red = solidGc(c, screen->root, 0xD02020);
  xcb_rectangle_t all{0, 0, std::uint16_t(w), std::uint16_t(h)};
  xcb_poly_fill_rectangle(c, screen->root, desk, 1, &all);
  auto next = std::chrono::steady_clock::now();
  int x = 0;
  for (;;) {
    // Put back the background where the square was, then draw it one step on.
    xcb_rectangle_t old{std::int16_t(x), top, side, side};
    xcb_poly_fill_rectangle(c, screen->root, desk, 1, &old);
    x = (x + 8) % (w - side);
    xcb_rectangle_t body{std::int16_t(x), top, side, side};
    xcb_poly_fill_rectangle(c, screen->root, red, 1, &body);
    const auto ms = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count());
    for (int i = 0; i < bits; ++i) {
      xcb_rectangle_t r{std::int16_t(i * cell), 0, std::uint16_t(cell), std::uint16_t(cell)};
      xcb_poly_fill_rectangle(c, screen->root, (ms >> (bits - 1 - i)) & 1 ? white : black, 1, &r);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) return 0;
    next += period;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 120;
  const bool square = argc > 2 && std::strcmp(argv[2], "square") == 0;
  if (rate <= 0 || (argc > 2 && !square && std::strcmp(argv[2], "full") != 0)) {
    std::fprintf(stderr, "usage: viewer_e2e_repaint [RATE_HZ] [full|square]\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "viewer_e2e_repaint: cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (square) return moveSquare(c, screen, std::chrono::microseconds(1000000 / rate));
  const int w = screen->width_in_pixels, h = screen->height_in_pixels, pw = 2 * w;
  xcb_pixmap_t pix = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pix, screen->root, std::uint16_t(pw), std::uint16_t(h));
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);

  // Painted in bands: one request per band stays below the server's request size limit.
  const int band = 16;
  std::vector<std::uint32_t> pixels(std::size_t(pw) * band);
  std::uint32_t seed = 2463534242u;
  for (int y0 = 0; y0 < h; y0 += band) {
    const int rows = std::min(band, h - y0);
    for (int dy = 0; dy < rows; ++dy) {
      const int y = y0 + dy;
      for (int x = 0; x < pw; ++x) {
        std::uint32_t r = std::uint32_t(x * 255 / pw), g = std::uint32_t(y * 255 / h), b = std::uint32_t((x + y) / 6) & 0xFF;
        if (((x / 200) + (y / 50)) % 3 == 0 && y % 18 < 12) {  // "text"
          seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
          r = g = b = (seed & 0xFF) > 128 ? 24 : 230;
        }
        pixels[std::size_t(dy) * pw + x] = (r << 16) | (g << 8) | b;
      }
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pix, gc, std::uint16_t(pw), std::uint16_t(rows), 0, std::int16_t(y0), 0,
                  screen->root_depth, std::uint32_t(std::size_t(pw) * rows * 4),
                  reinterpret_cast<const std::uint8_t*>(pixels.data()));
  }

  const auto period = std::chrono::microseconds(1000000 / rate);
  auto next = std::chrono::steady_clock::now();
  for (int offset = 0;; offset = (offset + 9) % w) {
    xcb_copy_area(c, pix, screen->root, gc, std::int16_t(offset), 0, 0, 0, std::uint16_t(w), std::uint16_t(h));
    // A round trip per frame keeps the painter from running ahead of the server.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) return 0;  // the display went away: the run is over
    next += period;
    std::this_thread::sleep_until(next);
  }
}
