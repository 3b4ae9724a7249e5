// A test X client that maps windows of known sizes, colours and titles:
//
//   capture_x_client WIDTHxHEIGHT+X+Y:RRGGBB:TITLE[:unmapped|:override] ...
//
// The windows keep their background colour (the server paints it) until the
// program is killed. Titles go to _NET_WM_NAME as UTF-8 and to WM_NAME.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Spec {
  unsigned width = 0, height = 0;
  int x = 0, y = 0;
  unsigned long rgb = 0;
  std::string title;
  bool mapped = true;
  bool override_redirect = false;
};

bool parse(const std::string& text, Spec& spec) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 3) return false;
  if (std::sscanf(parts[0].c_str(), "%ux%u+%d+%d", &spec.width, &spec.height, &spec.x, &spec.y) !=
      4) {
    return false;
  }
  spec.rgb = std::stoul(parts[1], nullptr, 16);
  spec.title = parts[2];
  for (std::size_t i = 3; i < parts.size(); ++i) {
    if (parts[i] == "unmapped") spec.mapped = false;
    if (parts[i] == "override") spec.override_redirect = true;
  }
  return true;
}

unsigned long scaled(unsigned long value8, unsigned long mask) {
  int bits = std::popcount(mask);
  unsigned long value = bits >= 8 ? value8 << (bits - 8) : value8 >> (8 - bits);
  return (value << std::countr_zero(mask)) & mask;
}

}  // namespace

int main(int argc, char** argv) {
  // A busy server refuses a connection now and then: keep trying a while.
  Display* d = XOpenDisplay(nullptr);
  for (int attempt = 0; d == nullptr && attempt < 100; ++attempt) {
    usleep(100000);
    d = XOpenDisplay(nullptr);
  }
  if (d == nullptr) {
    std::fprintf(stderr, "capture_x_client: no X display (is DISPLAY set?)\n");
    return 2;
  }
  int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  int to_map = 0;
  for (int i = 1; i < argc; ++i) {
    Spec spec;
    if (!parse(argv[i], spec)) {
      std::fprintf(stderr, "capture_x_client: cannot read %s\n", argv[i]);
      return 2;
    }
    XSetWindowAttributes attrs{};
    attrs.background_pixel = scaled((spec.rgb >> 16) & 0xff, visual->red_mask) |
                             scaled((spec.rgb >> 8) & 0xff, visual->green_mask) |
                             scaled(spec.rgb & 0xff, visual->blue_mask);
    attrs.override_redirect = spec.override_redirect ? True : False;
    attrs.event_mask = StructureNotifyMask;
    Window w = XCreateWindow(d, RootWindow(d, screen), spec.x, spec.y, spec.width, spec.height, 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
    XChangeProperty(d, w, net_wm_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.title.data()),
                    static_cast<int>(spec.title.size()));
    XStoreName(d, w, spec.title.c_str());
    if (spec.mapped) {
      XMapWindow(d, w);
      ++to_map;
    }
  }
  XFlush(d);
  for (int mapped = 0; mapped < to_map;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify) ++mapped;
  }
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
