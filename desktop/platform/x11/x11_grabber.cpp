#include "desktop/platform/x11/x11_grabber.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "desktop/platform/x11/x11_monitors.hpp"
#include "desktop/platform/x11/xcb_reply.hpp"
#include "desktop/texts.hpp"

namespace larkspire::desktop::x11 {

namespace {

const xcb_query_extension_reply_t* extension(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
  return r && r->present ? r : nullptr;
}

bool intersects(const PixelRect& a, int x, int y, int w, int h) {
  return x < a.x + a.width && a.x < x + w && y < a.y + a.height && a.y < y + h;
}

std::optional<PixelRect> findMonitor(xcb_connection_t* c, xcb_screen_t* screen, bool randrMonitors, DisplayId id) {
  for (const DisplayInfo& d : listMonitors(c, screen, randrMonitors))
    if (d.id == id)
      return PixelRect{int(d.bounds.x), int(d.bounds.y), int(d.bounds.width), int(d.bounds.height)};
  return std::nullopt;
}

}  // namespace

GrabImage::~GrabImage() {
  if (shmAddress_) shmdt(shmAddress_);
  std::free(reply_);
}

kit::Result<std::unique_ptr<Grabber>> Grabber::open(const std::string& display, DisplayId monitor) {
  std::unique_ptr<Grabber> g(new Grabber());
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (!name || !*name) return kit::fail(say(Text::windowSystemUnreachable));
  int screenNumber = 0;
  g->c_ = xcb_connect(name, &screenNumber);
  if (xcb_connection_has_error(g->c_)) return kit::fail(say(Text::windowSystemUnreachable));
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(g->c_));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return kit::fail(say(Text::windowSystemUnreachable));
  g->screen_ = it.data;
  if (auto st = g->setUp(monitor); !st) return kit::fail(st.error());
  return g;
}

Grabber::~Grabber() {
  // Closing the connection also frees the damage object and the server's side of
  // every shared segment.
  if (c_) xcb_disconnect(c_);
}

bool Grabber::broken() const { return xcb_connection_has_error(c_) != 0; }

kit::Status Grabber::setUp(DisplayId monitor) {
  xcb_connection_t* c = c_;
  // The frames are read as 32-bit little-endian pixels of a 24-bit screen: BGRX.
  const xcb_setup_t* setup = xcb_get_setup(c);
  bool bgrx = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen_->root_depth) bgrx = f.data->bits_per_pixel == 32;
  if (!(bgrx && (screen_->root_depth == 24 || screen_->root_depth == 32) &&
        setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST))
    return kit::fail(say(Text::pixelFormatUnsupported));

  // Every extension in use is asked for its version first, as the protocols require;
  // the questions go out together and the answers are read after.
  xcb_prefetch_extension_data(c, &xcb_randr_id);
  xcb_prefetch_extension_data(c, &xcb_shm_id);
  xcb_prefetch_extension_data(c, &xcb_damage_id);
  xcb_prefetch_extension_data(c, &xcb_xfixes_id);
  xcb_prefetch_extension_data(c, &xcb_screensaver_id);
  xcb_prefetch_extension_data(c, &xcb_dpms_id);
  const auto* randr = extension(c, &xcb_randr_id);
  const auto* shm = extension(c, &xcb_shm_id);
  const auto* damage = extension(c, &xcb_damage_id);
  const auto* xfixes = extension(c, &xcb_xfixes_id);
  screensaver_ = extension(c, &xcb_screensaver_id) != nullptr;
  dpms_ = extension(c, &xcb_dpms_id) != nullptr;

  xcb_randr_query_version_cookie_t randrV{};
  xcb_shm_query_version_cookie_t shmV{};
  xcb_damage_query_version_cookie_t damageV{};
  xcb_xfixes_query_version_cookie_t xfixesV{};
  if (randr) randrV = xcb_randr_query_version(c, 1, 5);
  if (shm) shmV = xcb_shm_query_version(c);
  if (damage) damageV = xcb_damage_query_version(c, 1, 1);
  if (xfixes) xfixesV = xcb_xfixes_query_version(c, 4, 0);
  if (randr) {
    Freed r(xcb_randr_query_version_reply(c, randrV, nullptr));
    randrMonitors_ = r && (r->major_version > 1 || (r->major_version == 1 && r->minor_version >= 5));
    randrEvent_ = randr->first_event;
  }
  if (shm) {
    Freed r(xcb_shm_query_version_reply(c, shmV, nullptr));
    shm_ = bool(r);
  }
  bool damageOk = false, xfixesOk = false;
  if (damage) {
    Freed r(xcb_damage_query_version_reply(c, damageV, nullptr));
    damageOk = bool(r);
  }
  if (xfixes) {
    Freed r(xcb_xfixes_query_version_reply(c, xfixesV, nullptr));
    xfixesOk = r && r->major_version >= 2;
  }
  if (broken()) return kit::fail(say(Text::windowSystemLost));

  auto rect = findMonitor(c, screen_, randrMonitors_, monitor);
  if (!rect) return kit::fail(say(Text::displayGone));
  monitorId_ = monitor;
  monitor_ = *rect;

  if (randr)
    xcb_randr_select_input(c, screen_->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  if (damageOk) {
    damage_ = xcb_generate_id(c);
    damageEvent_ = damage->first_event;
    // One report each time the damaged area grows; rearmDamage starts it over.
    xcb_damage_create(c, damage_, screen_->root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
  }
  if (xfixesOk) {
    xfixes_ = true;
    xfixesEvent_ = xfixes->first_event;
    xcb_xfixes_select_cursor_input(c, screen_->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  }
  xcb_flush(c);
  return kit::ok();
}

Grabber::Changes Grabber::takeChanges() {
  Changes ch;
  bool sawDamage = false;
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    const std::uint8_t type = e->response_type & 0x7F;
    if (damage_ && type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
      auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(e);
      sawDamage = true;
      if (intersects(monitor_, d->area.x, d->area.y, d->area.width, d->area.height)) ch.damage = true;
    } else if (xfixes_ && type == xfixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) {
      ch.cursor = true;
    } else if (randrEvent_ &&
               (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvent_ + XCB_RANDR_NOTIFY)) {
      ch.layout = true;
    }
    // Errors of requests without replies (response type 0) need nothing here: a
    // failed grab or a lost connection shows in the next reply.
    std::free(e);
  }
  // Any report, inside the monitor or not, starts the damage over: a bounding box left
  // to grow over the monitor would hide the drawing that follows inside it.
  if (sawDamage) rearmDamage();
  return ch;
}

std::optional<PixelRect> Grabber::readMonitor() {
  if (broken()) return std::nullopt;
  auto r = findMonitor(c_, screen_, randrMonitors_, monitorId_);
  if (broken()) return std::nullopt;
  return r;
}

std::optional<Grabber::State> Grabber::queryState(bool withCursorImage) {
  xcb_connection_t* c = c_;
  auto pointerCookie = xcb_query_pointer(c, screen_->root);
  xcb_screensaver_query_info_cookie_t saverCookie{};
  xcb_dpms_info_cookie_t dpmsCookie{};
  xcb_xfixes_get_cursor_image_cookie_t cursorCookie{};
  if (screensaver_) saverCookie = xcb_screensaver_query_info(c, screen_->root);
  if (dpms_) dpmsCookie = xcb_dpms_info(c);
  const bool cursor = withCursorImage && xfixes_;
  if (cursor) cursorCookie = xcb_xfixes_get_cursor_image(c);

  State s;
  {
    Freed p(xcb_query_pointer_reply(c, pointerCookie, nullptr));
    if (p) {
      s.pointerX = p->root_x;
      s.pointerY = p->root_y;
      s.pointerOnScreen = p->same_screen;
    }
  }
  if (screensaver_) {
    Freed r(xcb_screensaver_query_info_reply(c, saverCookie, nullptr));
    if (r && r->state == XCB_SCREENSAVER_STATE_ON) s.blank = true;
  }
  if (dpms_) {
    Freed r(xcb_dpms_info_reply(c, dpmsCookie, nullptr));
    if (r && r->state && r->power_level != XCB_DPMS_DPMS_MODE_ON) s.blank = true;
  }
  if (cursor) {
    Freed r(xcb_xfixes_get_cursor_image_reply(c, cursorCookie, nullptr));
    if (r) {
      pixels::CursorImage img;
      img.width = r->width;
      img.height = r->height;
      img.hotX = r->xhot;
      img.hotY = r->yhot;
      const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(r.p);
      const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.p);
      img.argb.assign(argb, argb + n);
      s.cursor = std::move(img);
    }
  }
  if (broken()) return std::nullopt;
  return s;
}

std::shared_ptr<GrabImage> Grabber::newImage() {
  std::shared_ptr<GrabImage> img(new GrabImage());
  img->width_ = monitor_.width;
  img->height_ = monitor_.height;
  if (img->width_ <= 0 || img->height_ <= 0) return nullptr;
  const std::size_t bytes = std::size_t(img->width_) * std::size_t(img->height_) * 4;
  if (shm_) {
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* addr = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (addr != reinterpret_cast<void*>(-1)) {
      std::uint32_t seg = xcb_generate_id(c_);
      xcb_generic_error_t* err = xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, std::uint32_t(id), 0));
      // Marked for removal at once: the memory goes with the last detach, ours or the
      // server's, whatever ends first.
      shmctl(id, IPC_RMID, nullptr);
      if (!err && !broken()) {
        img->shmAddress_ = addr;
        img->data_ = static_cast<std::uint8_t*>(addr);
        img->segment_ = seg;
        return img;
      }
      std::free(err);
      shmdt(addr);
    } else if (id >= 0) {
      shmctl(id, IPC_RMID, nullptr);
    }
    // A server that cannot reach our memory (another host, another IPC namespace)
    // is read with plain GetImage from now on.
    shm_ = false;
  }
  return img;
}

void Grabber::retire(GrabImage& image) {
  if (image.segment_ && !broken()) xcb_shm_detach(c_, image.segment_);
  image.segment_ = 0;
}

void Grabber::rearmDamage() {
  if (damage_) xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE);
}

bool Grabber::grab(GrabImage& image) {
  if (image.width_ != monitor_.width || image.height_ != monitor_.height) return false;
  const auto x = std::int16_t(monitor_.x), y = std::int16_t(monitor_.y);
  const auto w = std::uint16_t(monitor_.width), h = std::uint16_t(monitor_.height);
  if (image.segment_) {
    Freed r(xcb_shm_get_image_reply(
        c_, xcb_shm_get_image(c_, screen_->root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, image.segment_, 0),
        nullptr));
    return bool(r);
  }
  auto* r = xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, x, y, w, h, ~0u),
                                nullptr);
  if (!r) return false;
  if (std::size_t(xcb_get_image_data_length(r)) < std::size_t(w) * h * 4) {
    std::free(r);
    return false;
  }
  // The reply is the image: its pixels are read where xcb put them.
  std::free(image.reply_);
  image.reply_ = r;
  image.data_ = xcb_get_image_data(r);
  return true;
}

}  // namespace larkspire::desktop::x11
