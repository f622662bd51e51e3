#include "desktop/x11/focus.h"

#include <deque>
#include <vector>

// Xlib last, and kept there: its macros (Status, None, Bool, ...) clash with names in
// our headers and in the test framework's.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#undef Status
// clang-format on

namespace korvane::x11 {

namespace {

constexpr char kPrefix[] = "x11 focused window";

bool hasProperty(::Display* dpy, Window w, Atom prop) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(dpy, w, prop, 0, 0, False, AnyPropertyType, &type, &format,
                                    &items, &after, &data);
  if (data != nullptr) XFree(data);
  return rc == Success && type != 0;
}

// The window's parent and children; false when the window is gone.
bool queryTree(::Display* dpy, Window w, Window& parent, std::vector<Window>* children) {
  Window root = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, w, &root, &parent, &kids, &n) == 0) return false;
  if (children != nullptr) children->assign(kids, kids + n);
  if (kids != nullptr) XFree(kids);
  return true;
}

// Searches the descendants of `w` breadth-first for a window with `prop`; 0 if none.
Window findBelow(::Display* dpy, Window w, Atom prop) {
  std::deque<Window> queue{w};
  std::vector<Window> kids;
  for (int visited = 0; !queue.empty() && visited < 4096; ++visited) {
    const Window cur = queue.front();
    queue.pop_front();
    Window parent = 0;
    if (!queryTree(dpy, cur, parent, &kids)) continue;
    for (Window k : kids) {
      if (hasProperty(dpy, k, prop)) return k;
      queue.push_back(k);
    }
  }
  return 0;
}

std::string utf8Title(::Display* dpy, Window w) {
  const Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, netName, 0, 1 << 16, False, utf8, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr && type == utf8 && format == 8) {
    std::string title(reinterpret_cast<const char*>(data), items);
    XFree(data);
    return title;
  }
  if (data != nullptr) XFree(data);

  XTextProperty prop{};
  if (XGetWMName(dpy, w, &prop) == 0 || prop.value == nullptr) return "";
  std::string title;
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(dpy, &prop, &list, &count) >= Success && list != nullptr) {
    for (int i = 0; i < count; ++i) title += list[i];
    XFreeStringList(list);
  }
  XFree(prop.value);
  return title;
}

std::optional<std::int64_t> windowPid(::Display* dpy, Window w) {
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::int64_t> pid;
  if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && items == 1) {
    // Xlib hands 32-bit items over as longs.
    pid = static_cast<std::int64_t>(*reinterpret_cast<const unsigned long*>(data) & 0xffffffffUL);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

}  // namespace

Result<WindowId> focusedClientWindow(DisplayConnection& display) {
  ::Display* dpy = display.get();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  if (auto err = display.takeError()) return fail(wrapf(*err, kPrefix));
  if (focus == None || focus == PointerRoot) {
    return fail(errorf("{}: no window has the keyboard focus", kPrefix));
  }
  const Atom wmState = XInternAtom(dpy, "WM_STATE", False);
  const Atom wmClass = XInternAtom(dpy, "WM_CLASS", False);
  const Window root = DefaultRootWindow(dpy);

  Window withClass = 0;
  for (Window w = focus; w != 0 && w != root;) {
    if (hasProperty(dpy, w, wmState)) return w;
    if (withClass == 0 && hasProperty(dpy, w, wmClass)) withClass = w;
    Window parent = 0;
    if (!queryTree(dpy, w, parent, nullptr)) break;
    w = parent;
  }
  Window found = withClass;
  if (found == 0) found = findBelow(dpy, focus, wmState);
  if (found == 0) found = focus;
  // A window that went away during the climb fails the read rather than naming a
  // window that no longer has the focus.
  if (auto st = display.check(); !st) return fail(wrapf(st.error(), kPrefix));
  return found;
}

Result<FocusedWindow> readFocusedWindow(DisplayConnection& display) {
  auto window = focusedClientWindow(display);
  if (!window) return fail(window.error());
  FocusedWindow out;
  out.window = *window;
  out.pid = windowPid(display.get(), *window);
  out.title = utf8Title(display.get(), *window);
  if (auto st = display.check(); !st) return fail(wrapf(st.error(), kPrefix));
  return out;
}

Result<FocusedWindow> readFocusedWindow() {
  auto display = DisplayConnection::open();
  if (!display) return fail(wrapf(display.error(), kPrefix));
  return readFocusedWindow(*display);
}

}  // namespace korvane::x11
