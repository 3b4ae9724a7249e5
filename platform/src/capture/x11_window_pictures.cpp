/*
 * Lists the X11 display's top-level windows and takes pictures of them, with every Xlib call made
 * on one serving thread. X11WindowPictures hands each request to Connection::run, which queues a
 * task, wakes that thread and blocks on a future until the task has run with the thread's Display
 * (null when none opens). read_content walks the root's children and looks inside window-manager
 * frames for the client carrying WM_STATE. It finds each window's pid through XRes or _NET_WM_PID
 * and names it by an application id or the executable's name. read_picture reads the on-screen
 * part of a window, turns each pixel into RGBA through the visual's masks and box-filters it to
 * the asked size. A process-wide error handler reads our_displays to ignore errors on the
 * connection's own displays.
 */
#include "capture/x11_window_pictures.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace harlowmere::platform {

namespace {

// Xlib's default error handler ends the process; windows vanish between two
// requests all the time. Errors on our own connections are ignored (the
// failing call returns its failure value); others go to the handler that was
// installed before (a toolkit's, say).
std::mutex our_displays_mutex;
// Allocated once by prepare_xlib and never freed, so on_x_error can read it whenever Xlib calls
// it; every access holds our_displays_mutex.
std::set<Display*>* our_displays = nullptr;
// Whatever handler XSetErrorHandler replaced; null when there was none, in which case errors on
// other displays are dropped.
XErrorHandler previous_handler = nullptr;

// Returning 0 tells Xlib the error is dealt with, so the failing request just hands its caller a
// failure value.
int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(our_displays_mutex);
    if (our_displays->contains(display)) return 0;
  }
  return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

// XInitThreads has to come before any other Xlib call, so display() calls this before every
// XOpenDisplay; call_once installs the handler a single time, keeping the handler found at that
// moment as the one to chain to.
void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    our_displays = new std::set<Display*>();  // lives as long as the process
    previous_handler = XSetErrorHandler(&on_x_error);
  });
}

// Skips null because XGetWindowProperty and XQueryTree can leave their out-pointer null.
template <typename T>
struct XFreer {
  void operator()(T* p) const {
    if (p != nullptr) XFree(p);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreer<T>>;

// The bytes of a window property of `type` (AnyPropertyType for any), if set.
std::optional<std::string> property(Display* d, Window w, Atom name, Atom type, int* format_out) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for up to 1<<16 units of 32 bits from the start without deleting the property; a longer
  // value comes back cut to that length.
  if (XGetWindowProperty(d, w, name, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  XPtr<unsigned char> owned(data);
  // actual is None when the window has no such property.
  if (actual == None || data == nullptr) return std::nullopt;
  if (format_out != nullptr) *format_out = format;
  // Xlib hands format-32 items over as C longs, so each takes sizeof(long) bytes: 3 items are 24
  // bytes on a 64-bit system, not 12. Formats 8 and 16 take 1 and 2 bytes per item.
  std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  return std::string(reinterpret_cast<char*>(data), count * unit);
}

std::string title_of(Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (auto name = property(d, w, net_wm_name, utf8, nullptr); name && !name->empty()) {
    return *name;
  }
  XTextProperty text{};
  if (XGetWMName(d, w, &text) == 0 || text.value == nullptr) return {};
  XPtr<unsigned char> owned(text.value);
  char** list = nullptr;
  int count = 0;
  std::string out;
  // The conversion returns Success, or a positive count of characters it could not convert, so
  // partial conversions are kept; a negative failure falls back to the raw bytes.
  if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && list != nullptr) {
    if (count > 0 && list[0] != nullptr) out = list[0];
    XFreeStringList(list);
  } else {
    out.assign(reinterpret_cast<char*>(text.value), text.nitems);
  }
  return out;
}

bool has_wm_state(Display* d, Window w) {
  // With only_if_exists set, no atom is created: if WM_STATE was never interned, no window can
  // carry it and the answer is false at once.
  Atom wm_state = XInternAtom(d, "WM_STATE", True);
  return wm_state != None && property(d, w, wm_state, AnyPropertyType, nullptr).has_value();
}

// The application's own window inside a window manager's frame: the first
// descendant carrying WM_STATE, or the frame itself without a manager.
Window client_of(Display* d, Window top, int depth = 0) {
  // Depth-first in stacking order: windows down to four levels below `top` are tested, but the
  // children of the deepest are not searched.
  if (has_wm_state(d, top)) return top;
  if (depth > 3) return None;
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, top, &root, &parent, &children, &count) == 0) return None;
  XPtr<Window> owned(children);
  for (unsigned int i = 0; i < count; ++i) {
    Window found = client_of(d, children[i], depth + 1);
    if (found != None) return found;
  }
  return None;
}

// XResQueryClientIds needs X-Resource 1.2 or later; with an older or missing extension, pid_of
// uses _NET_WM_PID alone.
bool has_xres(Display* d) {
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XResQueryExtension(d, &event, &error)) return false;
  if (!XResQueryVersion(d, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 2);
}

int32_t pid_of(Display* d, Window w, bool xres) {
  if (xres) {
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(d, 1, &spec, &count, &ids) == Success) {
      int32_t pid = 0;
      // The server reports the pid of the client owning the window even when the application sets
      // no _NET_WM_PID; the first positive value wins.
      for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&ids[i]);
      XResClientIdsDestroy(count, ids);
      if (pid > 0) return pid;
    }
  }
  Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", True);
  int format = 0;
  if (net_wm_pid == None) return 0;
  auto value = property(d, w, net_wm_pid, XA_CARDINAL, &format);
  // A CARDINAL of format 32 arrives as one long, so fewer bytes than that carry no pid.
  if (!value || format != 32 || value->size() < sizeof(long)) return 0;
  long pid = 0;
  std::memcpy(&pid, value->data(), sizeof(long));
  return pid > 0 ? static_cast<int32_t>(pid) : 0;
}

std::string executable_name(int32_t pid) {
  std::error_code ec;
  // An unreadable link, such as another user's process or one that has exited, gives an empty
  // name.
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends " (deleted)" once the running binary was replaced or removed, so an updated
  // program keeps its plain name.
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

// A channel of a pixel as 8 bits, from its mask.
uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  // For a 5-bit mask 0xF800: shift 11 and bits 5, so a value of 31 becomes 31*255/31 = 255 and 16
  // becomes 131. An 8-bit mask 0xFF0000 passes the value through, and a 10-bit value 1023 keeps
  // its top 8 bits, 255.
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask);
  unsigned long value = (pixel & mask) >> shift;
  if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
  return static_cast<uint8_t>(value * 255 / ((1ul << bits) - 1));
}

}  // namespace

// Output pixel ox covers source columns [ox*W/width, (ox+1)*W/width), widened to at least one, and
// rows likewise. Shrinking 5 to 2 gives columns 0..1 and 2..4, while stretching repeats pixels.
// Products are 64-bit so ox*W cannot wrap, and (sum + n/2)/n rounds half up: 1 and 2 averaged give
// 2. An empty source gives all-zero output.
Pixels box_filter(const Pixels& source, uint32_t width, uint32_t height) {
  Pixels out{width, height, std::string(std::size_t{4} * width * height, '\0')};
  if (source.width == 0 || source.height == 0) return out;
  const auto* in = reinterpret_cast<const unsigned char*>(source.rgba.data());
  for (uint32_t oy = 0; oy < height; ++oy) {
    uint64_t y0 = uint64_t{oy} * source.height / height;
    uint64_t y1 = std::max(y0 + 1, uint64_t{oy + 1} * source.height / height);
    for (uint32_t ox = 0; ox < width; ++ox) {
      uint64_t x0 = uint64_t{ox} * source.width / width;
      uint64_t x1 = std::max(x0 + 1, uint64_t{ox + 1} * source.width / width);
      uint64_t sum[4] = {0, 0, 0, 0};
      for (uint64_t y = y0; y < y1; ++y) {
        for (uint64_t x = x0; x < x1; ++x) {
          const unsigned char* p = in + (y * source.width + x) * 4;
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
        }
      }
      uint64_t n = (y1 - y0) * (x1 - x0);
      for (int c = 0; c < 4; ++c) {
        out.rgba[(std::size_t{oy} * width + ox) * 4 + c] = static_cast<char>((sum[c] + n / 2) / n);
      }
    }
  }
  return out;
}

namespace {

Result<PictureContent> read_content(Display* d, const X11WindowPictures::AppIds& app_ids);
Result<Pixels> read_picture(Display* d, const PictureTarget& target, uint32_t width,
                            uint32_t height);

}  // namespace

// The one connection and the thread that owns it.
class X11WindowPictures::Connection {
 public:
  // The thread starts in the body, after every member exists, since serve reads them at once.
  explicit Connection(AppIds app_ids) : app_ids_(std::move(app_ids)) {
    thread_ = std::thread([this] { serve(); });
  }
  // serve stops only once the queue is empty, so callers still blocked in run get their answers
  // before the join returns.
  ~Connection() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `task` on the connection's thread, after those asked for before it,
  // with the display (null when none can be opened), and gives its result.
  template <typename T>
  Result<T> run(std::function<Result<T>(Display*)> task) {
    // Held by shared_ptr because std::function needs a copyable callable and a promise can only be
    // moved.
    auto done = std::make_shared<std::promise<Result<T>>>();
    auto answer = done->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([task = std::move(task), done](Display* d) {
        // An exception derived from std::exception becomes a failure result, so the waiting caller
        // is answered and the serving thread keeps going.
        try {
          done->set_value(task(d));
        } catch (const std::exception& e) {
          done->set_value(Result<T>::failure(e.what()));
        }
      });
    }
    wake_.notify_one();
    return answer.get();
  }

  // Called on the connection's thread only.
  const AppIds& app_ids() const { return app_ids_; }

 private:
  void serve() {
    for (;;) {
      std::function<void(Display*)> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
        // An empty queue here means quit_ was set; tasks queued before quitting still run first.
        if (tasks_.empty()) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs outside the lock so other callers can queue in the meantime; if on_lost fired during
      // the task, the next line closes the display so the next task reopens it.
      task(display());
      if (lost_) close();
    }
    close();
  }

  Display* display() {
    if (display_ != nullptr) return display_;
    prepare_xlib();
    display_ = XOpenDisplay(nullptr);
    // A busy server refuses a connection now and then (the listen queue is
    // full); only a display that stays away counts as none.
    const char* name = std::getenv("DISPLAY");
    // Up to four more tries 100 ms apart, about 0.4 s more, and only when DISPLAY is set and not
    // empty; without it one failed open gives null at once.
    for (int attempt = 1; display_ == nullptr && name != nullptr && *name != '\0' && attempt < 5;
         ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      display_ = XOpenDisplay(nullptr);
    }
    if (display_ == nullptr) return nullptr;
    lost_ = false;
    // Xlib ends the process when a connection breaks, unless told otherwise:
    // a display that went away is opened again on the next request instead.
    XSetIOErrorExitHandler(display_, &Connection::on_lost, this);
    std::lock_guard lock(our_displays_mutex);
    // Registered so on_x_error ignores errors on this display.
    our_displays->insert(display_);
    return display_;
  }

  // Resetting display_ makes the next display() call open a new connection.
  void close() {
    if (display_ == nullptr) return;
    XCloseDisplay(display_);
    {
      std::lock_guard lock(our_displays_mutex);
      our_displays->erase(display_);
    }
    display_ = nullptr;
  }

  // Runs on the connection's thread inside the failing Xlib call, so lost_ needs no lock.
  static void on_lost(Display*, void* self) { static_cast<Connection*>(self)->lost_ = true; }

  AppIds app_ids_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(Display*)>> tasks_;  // mutex_
  bool quit_ = false;                                // mutex_
  Display* display_ = nullptr;                       // the connection's thread only
  bool lost_ = false;                                // the connection's thread only
  std::thread thread_;
};

X11WindowPictures::X11WindowPictures(AppIds app_ids)
    : connection_(std::make_unique<Connection>(std::move(app_ids))) {}

X11WindowPictures::~X11WindowPictures() = default;

Result<PictureContent> X11WindowPictures::picture_content() {
  // Runs on the connection's thread, where AppIds may be called.
  return connection_->run<PictureContent>(
      [this](Display* d) { return read_content(d, connection_->app_ids()); });
}

Result<Pixels> X11WindowPictures::take_picture(const PictureTarget& target, uint32_t width,
                                               uint32_t height) {
  // Checked before queuing, in 64 bits so 70000 by 70000 cannot wrap; 8193 by 8192 is refused.
  if (uint64_t{width} * height > kMaxPixels) {
    return Result<Pixels>::failure("the picture would be too large");
  }
  return connection_->run<Pixels>(
      [target, width, height](Display* d) { return read_picture(d, target, width, height); });
}

namespace {

Result<PictureContent> read_content(Display* d, const X11WindowPictures::AppIds& app_ids) {
  PictureContent content;
  // No display is not a failure: the content has no screen and no windows.
  if (d == nullptr) return content;
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  content.screen = ScreenInfo{{0, 0, static_cast<double>(DisplayWidth(d, screen)),
                               static_cast<double>(DisplayHeight(d, screen))},
                              1};

  Window root_back = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  // XQueryTree lists children from bottom to top, which sets the order of content.windows.
  if (XQueryTree(d, root, &root_back, &parent, &children, &count) == 0) {
    return Result<PictureContent>::failure("the X server did not list its windows");
  }
  XPtr<Window> owned(children);
  bool xres = has_xres(d);
  std::optional<std::map<int32_t, std::string>> ids;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes top{};
    // InputOnly windows have no pixels; windows that vanish between requests fail here or below
    // and are skipped.
    if (XGetWindowAttributes(d, children[i], &top) == 0 || top.c_class == InputOnly) continue;
    Window client = client_of(d, children[i]);
    // No client found within the depth: the top-level stands for itself.
    if (client == None) client = children[i];
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, client, &attrs) == 0) continue;
    int x = 0, y = 0;
    Window ignored = None;
    if (!XTranslateCoordinates(d, client, root, 0, 0, &x, &y, &ignored)) continue;

    ScreenWindow info;
    info.id = client;
    info.frame = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(attrs.width),
                  static_cast<double>(attrs.height)};
    // Viewable only when both the frame and the client inside it are.
    info.on_screen = top.map_state == IsViewable && attrs.map_state == IsViewable;
    info.layer = top.override_redirect ? 1 : 0;
    info.title = title_of(d, client);
    int32_t pid = pid_of(d, client, xres);
    if (pid > 0) {
      // app_ids runs at most once per listing, and only when some window has a pid.
      if (!ids) ids = app_ids ? app_ids() : std::map<int32_t, std::string>{};
      auto id = ids->find(pid);
      info.bundle = id != ids->end() ? id->second : executable_name(pid);
    }
    content.windows.push_back(std::move(info));
  }
  return content;
}

Result<Pixels> read_picture(Display* d, const PictureTarget& target, uint32_t width,
                            uint32_t height) {
  using R = Result<Pixels>;
  if (d == nullptr) return R::failure("no X display could be opened");
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  // Without a window the root is read, which is the whole screen.
  Window window = target.window ? static_cast<Window>(*target.window) : root;
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, window, &attrs) == 0) return R::failure("the window is gone");

  // Only the part inside the screen can be read.
  int x = 0, y = 0;
  Window ignored = None;
  if (!XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &ignored)) {
    return R::failure("the window is gone");
  }
  // With a screen 1280 wide, a window at x = -100 and 640 wide gives left 100 and right 640, 540
  // columns; at x = 1000 right is min(640, 280), 280 columns.
  int left = std::max(0, -x), top = std::max(0, -y);
  int right = std::min(attrs.width, DisplayWidth(d, screen) - x);
  int bottom = std::min(attrs.height, DisplayHeight(d, screen) - y);
  if (right <= left || bottom <= top) return R::failure("the window is off screen");
  unsigned int w = static_cast<unsigned int>(right - left);
  unsigned int h = static_cast<unsigned int>(bottom - top);

  // left and top are relative to the window, so only the visible part is fetched.
  XImage* image = XGetImage(d, window, left, top, w, h, AllPlanes, ZPixmap);
  if (image == nullptr) return R::failure("the window could not be read (it may be unmapped)");
  // An image's own masks are zero when it comes from a pixmap: the visual's
  // are the ones that hold.
  unsigned long red = attrs.visual->red_mask, green = attrs.visual->green_mask,
                blue = attrs.visual->blue_mask;
  // Falls back to the image's masks when the visual has none.
  if (red == 0 && green == 0 && blue == 0) {
    red = image->red_mask;
    green = image->green_mask;
    blue = image->blue_mask;
  }
  Pixels full{w, h, std::string(std::size_t{4} * w * h, '\0')};
  for (unsigned int row = 0; row < h; ++row) {
    for (unsigned int col = 0; col < w; ++col) {
      // XGetPixel copes with any depth and byte order of the image.
      unsigned long pixel = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
      char* out = full.rgba.data() + (std::size_t{row} * w + col) * 4;
      out[0] = static_cast<char>(channel(pixel, red));
      out[1] = static_cast<char>(channel(pixel, green));
      out[2] = static_cast<char>(channel(pixel, blue));
      out[3] = static_cast<char>(255);
    }
  }
  XDestroyImage(image);
  // A picture already at the asked size is returned without filtering.
  if (full.width == width && full.height == height) return full;
  return box_filter(full, width, height);
}

}  // namespace

}  // namespace harlowmere::platform
