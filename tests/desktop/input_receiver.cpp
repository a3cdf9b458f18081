// input-receiver: a window over the whole screen that holds the keyboard focus and prints
// one line per input event it gets, as an X application sees it:
//   ready
//   motion X Y state=0xS
//   press|release button=B state=0xS at X Y
//   key press|release keycode=K state=0xS keysym=0xY text=HEX   (text: UTF-8 bytes in hex)
// Typed text is decoded through an input context with Xutf8LookupString, as applications do.
// A keymap change is read when its MappingNotify comes up in the queue, as Xlib asks of
// every client and as the toolkits do, so no change is missed and every key is read with
// what the server's mapping was when the client reached the change before it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

int main() {
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  XSetLocaleModifiers("@im=none");
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                 StructureNotifyMask;
  Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XIM im = XOpenIM(d, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w, XNFocusWindow, w,
                          nullptr)
              : nullptr;
  if (!ic) {
    std::fprintf(stderr, "no input context\n");
    return 1;
  }
  XMapRaised(d, w);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);

  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (XFilterEvent(&e, None)) continue;
    switch (e.type) {
      case MappingNotify:
        // Left to Xlib's own refresh at the next lookup, a change that arrives while that
        // refresh waits for its reply is forgotten, and later keys read a stale mapping.
        XRefreshKeyboardMapping(&e.xmapping);
        break;
      case MotionNotify:
        std::printf("motion %d %d state=0x%x\n", e.xmotion.x_root, e.xmotion.y_root, e.xmotion.state);
        break;
      case ButtonPress:
      case ButtonRelease:
        std::printf("%s button=%u state=0x%x at %d %d\n", e.type == ButtonPress ? "press" : "release",
                    e.xbutton.button, e.xbutton.state, e.xbutton.x_root, e.xbutton.y_root);
        break;
      case KeyPress:
      case KeyRelease: {
        char buf[64] = {};
        KeySym sym = NoSymbol;
        int n = 0;
        if (e.type == KeyPress) {
          Status status;
          n = Xutf8LookupString(ic, &e.xkey, buf, sizeof buf - 1, &sym, &status);
          if (status != XLookupChars && status != XLookupBoth) n = 0;
          if (status != XLookupKeySym && status != XLookupBoth) sym = NoSymbol;
        } else {
          sym = XLookupKeysym(&e.xkey, 0);
        }
        std::string hex;
        for (int i = 0; i < n; ++i) {
          char h[3];
          std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(buf[i]));
          hex += h;
        }
        std::printf("key %s keycode=%u state=0x%x keysym=0x%lx text=%s\n", e.type == KeyPress ? "press" : "release",
                    e.xkey.keycode, e.xkey.state, static_cast<unsigned long>(sym), hex.c_str());
        break;
      }
      default:
        break;
    }
    std::fflush(stdout);
  }
}
