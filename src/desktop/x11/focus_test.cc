#include "desktop/x11/focus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/x11_session.h"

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

using korvane::testing::ScopedEnv;
using korvane::testing::X11Session;
using korvane::testing::X11SessionOptions;

WindowId idOf(const std::string& decimal) { return std::stoul(decimal); }

TEST(X11Focus, RecorderIsReportedWithItsPidAndTitle) {
  const std::string titles[] = {"korvane-recorder",
                                "Gr\xc3\xbc\xc3\x9f"
                                "e \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac \xe2\x9c\x93"};
  for (const auto& title : titles) {
    X11Session x11(X11SessionOptions{.title = title});
    if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
    ASSERT_TRUE(x11.ready()) << x11.error();
    ScopedEnv display("DISPLAY", x11.display());
    auto w = readFocusedWindow();
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(w->window, idOf(x11.windowId()));
    EXPECT_EQ(w->pid, x11.recorderPid());
    EXPECT_EQ(w->title, title);
    // The id is the one xdotool reports for the same focus.
    const auto xdo = x11.run({"xdotool", "getwindowfocus"});
    EXPECT_EQ(xdo.output, std::to_string(w->window) + "\n");
  }
}

// Sets (or with an empty type, deletes) a property of a window.
void setProperty(::Display* dpy, Window w, const char* name, Atom type, const std::string& value) {
  const Atom prop = XInternAtom(dpy, name, False);
  if (type == None) {
    XDeleteProperty(dpy, w, prop);
  } else {
    XChangeProperty(dpy, w, prop, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
  }
}

TEST(X11Focus, TitleInEachEncodingBecomesUtf8) {
  X11Session x11;
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ScopedEnv display("DISPLAY", x11.display());
  auto conn = DisplayConnection::open();
  ASSERT_TRUE(conn) << conn.error().text();
  ::Display* dpy = conn->get();
  const Window w = idOf(x11.windowId());
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom compound = XInternAtom(dpy, "COMPOUND_TEXT", False);

  // Compound text as terminals store a title beyond Latin-1: Latin-1, then a UTF-8 run
  // between ESC % G and ESC % @.
  const std::string mixed =
      "Gr\xc3\xbc\xc3\x9f"
      "e \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac";
  const std::string compoundBytes =
      "Gr\xfc\xdf"
      "e \x1b%G\xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac\x1b%@";

  const struct {
    std::string name;
    Atom netType;
    std::string netName;
    Atom wmType;
    std::string wmName;
    std::string title;
  } cases[] = {
      {"_NET_WM_NAME wins", utf8, "caf\xc3\xa9 \xe2\x9c\x93", XA_STRING, "other",
       "caf\xc3\xa9 \xe2\x9c\x93"},
      {"Latin-1 WM_NAME", None, "", XA_STRING, "caf\xe9", "caf\xc3\xa9"},
      {"compound WM_NAME", None, "", compound, compoundBytes, mixed},
      {"_NET_WM_NAME of another type", XA_STRING, "junk", XA_STRING, "plain", "plain"},
      {"no title", None, "", None, "", ""},
  };
  for (const auto& c : cases) {
    setProperty(dpy, w, "_NET_WM_NAME", c.netType, c.netName);
    setProperty(dpy, w, "WM_NAME", c.wmType, c.wmName);
    ASSERT_TRUE(conn->check());
    auto got = readFocusedWindow();
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->title, c.title) << c.name;
    EXPECT_EQ(got->window, w);
  }
}

// Focus on a window inside the application, on a window without client properties, or
// on none at all.
TEST(X11Focus, FocusElsewhereThanOnAClientWindow) {
  X11Session x11;
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ScopedEnv display("DISPLAY", x11.display());
  auto conn = DisplayConnection::open();
  ASSERT_TRUE(conn) << conn.error().text();
  ::Display* dpy = conn->get();
  const Window recorder = idOf(x11.windowId());
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  ASSERT_NE(XQueryTree(dpy, recorder, &root, &parent, &kids, &n), 0);
  ASSERT_GE(n, 1u);  // the terminal's text area
  const Window inner = kids[0];
  XFree(kids);
  // A bare top-level window that no client properties describe.
  const Window bare = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(dpy, bare);
  ASSERT_TRUE(conn->check());

  const struct {
    Window focus;
    std::optional<Window> reported;  // nullopt: an error
  } cases[] = {
      {inner, recorder},
      {bare, bare},
      {None, std::nullopt},
      {PointerRoot, std::nullopt},
  };
  for (const auto& c : cases) {
    XSetInputFocus(dpy, c.focus, RevertToParent, CurrentTime);
    ASSERT_TRUE(conn->check());
    auto got = focusedClientWindow(*conn);
    if (c.reported) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.reported);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "x11 focused window: no window has the keyboard focus");
    }
  }
  auto bareRead = readFocusedWindow();
  ASSERT_FALSE(bareRead);  // the focus is on none now
  XSetInputFocus(dpy, bare, RevertToParent, CurrentTime);
  ASSERT_TRUE(conn->check());
  bareRead = readFocusedWindow();
  ASSERT_TRUE(bareRead) << bareRead.error().text();
  EXPECT_EQ(bareRead->pid, std::nullopt);
  EXPECT_EQ(bareRead->title, "");

  ScopedEnv none("DISPLAY", std::nullopt);
  auto noDisplay = readFocusedWindow();
  ASSERT_FALSE(noDisplay);
  EXPECT_EQ(noDisplay.error().text(), "x11 focused window: x11 display: DISPLAY is not set");
}

}  // namespace
}  // namespace korvane::x11
