#include "desktop/wayland/compositor.h"

#include <utility>

#include "desktop/gnome/remote_desktop.h"
#include "desktop/kde/fake_input.h"
#include "desktop/wayland/client.h"
#include "util/text.h"

namespace korvane {

const Error errNoWaylandFocusSource =
    Error::sentinel("wayland session: focused app detection not implemented");

namespace {

constexpr std::string_view kVirtualKeyboardManager = "zwp_virtual_keyboard_manager_v1";
constexpr std::string_view kToplevelManager = "zwlr_foreign_toplevel_manager_v1";
constexpr std::string_view kPlasmaWindowManagement = "org_kde_plasma_window_management";

bool swayAnswers(const TimePoint& deadline) {
  return static_cast<bool>(sway::ipcRequest(sway::kGetVersion, "", deadline));
}

}  // namespace

WaylandDesktop detectWaylandDesktop(const TimePoint& deadline) {
  WaylandDesktop d;
  bool offersToplevels = false;
  bool offersFakeInput = false;
  bool offersPlasmaWindows = false;
  bool kdeCompositor = false;
  if (auto conn = wayland::Connection::open(deadline)) {
    if (conn->find(kVirtualKeyboardManager) != nullptr) {
      d.typing = WaylandTypingMethod::kVirtualKeyboard;
    } else {
      d.whyNoTyping = fmt::format("the compositor offers no {}", kVirtualKeyboardManager);
    }
    offersToplevels = conn->find(kToplevelManager) != nullptr;
    offersFakeInput = conn->find(wayland::kFakeInputInterface) != nullptr;
    offersPlasmaWindows = conn->find(kPlasmaWindowManagement) != nullptr;
    for (const auto& g : conn->globals()) kdeCompositor |= g.interface.rfind("org_kde_", 0) == 0;
  } else {
    d.whyNoTyping = conn.error().text();
  }
  // GNOME offers no virtual keyboard to its clients; its remote-desktop interface types.
  if (d.typing == WaylandTypingMethod::kNone && gnome::gnomeRemoteDesktopAvailable()) {
    d.typing = WaylandTypingMethod::kGnomeRemoteDesktop;
    d.whyNoTyping.clear();
  } else if (d.typing == WaylandTypingMethod::kNone) {
    d.whyNoTyping += "; org.gnome.Mutter.RemoteDesktop is not on the session bus";
  }
  // KWin offers none of those; its own fake input only to programs a desktop file grants.
  if (d.typing == WaylandTypingMethod::kNone && offersFakeInput) {
    d.typing = WaylandTypingMethod::kKdeFakeInput;
    d.whyNoTyping.clear();
  } else if (d.typing == WaylandTypingMethod::kNone && kdeCompositor) {
    d.whyNoTyping += fmt::format(
        "; KWin offers {} only to programs that a desktop file grants it (korvane.desktop in "
        "an applications folder, with this program's path in Exec=)",
        wayland::kFakeInputInterface);
  }

  if (swayAnswers(deadline)) {
    d.focus = WaylandFocusSource::kSway;
  } else if (offersToplevels) {
    d.focus = WaylandFocusSource::kToplevelList;
  } else if (offersPlasmaWindows) {
    d.focus = WaylandFocusSource::kPlasmaWindows;
  }
  return d;
}

std::string describeWaylandTyping(const WaylandDesktop& d) {
  switch (d.typing) {
    case WaylandTypingMethod::kVirtualKeyboard:
      return "typing: wayland virtual keyboard";
    case WaylandTypingMethod::kGnomeRemoteDesktop:
      return "typing: gnome remote desktop";
    case WaylandTypingMethod::kKdeFakeInput:
      return "typing: kde fake input";
    case WaylandTypingMethod::kNone:
      break;
  }
  return fmt::format(
      "typing: none on this wayland desktop ({}); injects fail, or go to the clipboard where "
      "allow_clipboard_on_inject_failure allows",
      d.whyNoTyping);
}

std::string describeWaylandFocus(const WaylandDesktop& d) {
  switch (d.focus) {
    case WaylandFocusSource::kSway:
      return "focused window: sway ipc";
    case WaylandFocusSource::kToplevelList:
      return "focused window: wayland toplevel list";
    case WaylandFocusSource::kPlasmaWindows:
      return "focused window: kde window list";
    case WaylandFocusSource::kNone:
      break;
  }
  return "focused window: not told by this compositor; the target policy refuses every "
         "inject, and typing cannot check the focus";
}

Result<bool> WaylandWindow::stillFocused(const TimePoint& deadline) const {
  switch (source) {
    case WaylandFocusSource::kSway:
      return sway::stillFocused(swayWindow, deadline);
    case WaylandFocusSource::kToplevelList:
      if (!toplevels) return fail(Error("wayland toplevels: no list to check against"));
      return toplevels->stillActivated(toplevel, deadline);
    case WaylandFocusSource::kPlasmaWindows:
      if (!plasmaWindows) return fail(Error("plasma windows: no list to check against"));
      return plasmaWindows->stillActive(plasmaWindow, deadline);
    case WaylandFocusSource::kNone:
      break;
  }
  return fail(errNoWaylandFocusSource);
}

Result<WaylandWindow> readWaylandFocus(const WaylandDesktop& desktop, const TimePoint& deadline) {
  WaylandWindow w;
  w.source = desktop.focus;
  switch (desktop.focus) {
    case WaylandFocusSource::kSway: {
      auto f = sway::readFocusedWindow(deadline);
      if (!f) return fail(f.error());
      w.appId = f->appId;
      w.title = f->title;
      w.pid = f->pid;
      w.xwayland = f->shell == "xwayland";
      w.swayWindow = std::move(*f);
      return w;
    }
    case WaylandFocusSource::kToplevelList: {
      auto watcher = wayland::ToplevelWatcher::open(deadline);
      if (!watcher) return fail(watcher.error());
      auto list = std::make_shared<wayland::ToplevelWatcher>(std::move(*watcher));
      auto t = list->activated(deadline);
      if (!t) return fail(t.error());
      w.appId = t->appId;
      w.title = t->title;
      w.toplevel = std::move(*t);
      w.toplevels = std::move(list);
      return w;
    }
    case WaylandFocusSource::kPlasmaWindows: {
      auto watcher = wayland::PlasmaWindowWatcher::open(deadline);
      if (!watcher) return fail(watcher.error());
      auto list = std::make_shared<wayland::PlasmaWindowWatcher>(std::move(*watcher));
      auto a = list->active(deadline);
      if (!a) return fail(a.error());
      w.appId = a->appId;
      w.title = a->title;
      if (a->pid) w.pid = *a->pid;
      w.plasmaWindow = std::move(*a);
      w.plasmaWindows = std::move(list);
      return w;
    }
    case WaylandFocusSource::kNone:
      break;
  }
  return fail(errNoWaylandFocusSource);
}

}  // namespace korvane
