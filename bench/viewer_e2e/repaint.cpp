// Repaints the whole root window of $DISPLAY at a fixed rate until killed: a picture twice
// the screen's width shown at a moving offset, so every pixel differs between any two
// captures, with gradients and blocks of fine detail so the JPEG bytes resemble a desktop.
//
//   viewer_e2e_repaint [RATE_HZ]     (default 120)
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 120;
  if (rate <= 0) {
    std::fprintf(stderr, "usage: viewer_e2e_repaint [RATE_HZ]\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "viewer_e2e_repaint: cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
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
