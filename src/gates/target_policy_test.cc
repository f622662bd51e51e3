#include "gates/target_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness/temp_dir.h"
#include "harness/x11_session.h"
#include "util/process.h"

namespace korvane {
namespace {

using testing::ScopedEnv;
using testing::X11Session;
using testing::X11SessionOptions;

TEST(TargetPolicy, NormalizeProcName) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/usr/lib/firefox/firefox", "firefox"},
      {"Firefox.EXE", "firefox"},
      {"C:\\Program Files\\Mozilla Firefox\\firefox.exe", "firefox"},
      {"  Safari.app  ", "safari"},
      {"Tool.app.exe", "tool.app"},  // ".app" is looked at first, then ".exe": only .exe goes
      {"Tool.exe.app", "tool"},      // both go
      {"tool.exe.exe", "tool.exe"},  // each suffix once
      {"a/b\\c/Name", "name"},       // whichever separator comes last
      {"dir\\sub/ Spaced.EXE ", "spaced"},  // trimmed again after the cut
      {"/usr/bin/", ""},
      {"   ", ""},
      {"", ""},
      {".exe", ""},
      {"\xc2\xa0Kate\xe2\x80\x83", "kate"},  // Unicode spaces (no-break, em space)
      {"\xc3\x89"
       "DITEUR",
       "\xc3\xa9"
       "diteur"},  // non-ASCII letters lower-cased too
      {"bad\xff"
       "NAME",
       "bad\xff"
       "name"},  // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeProcName(c.in), c.want) << c.in;
}

TEST(TargetPolicy, NormalizedListsDropEmptiesAndRepeatsKeepingFirstPlace) {
  EXPECT_EQ(
      normalizeProcList({" Firefox.EXE ", "gedit", "/usr/bin/firefox", "", "  ", "GEDIT", "kate"}),
      (std::vector<std::string>{"firefox", "gedit", "kate"}));
  EXPECT_EQ(normalizeTitleList({"  My Bank ", "", "my bank", "\t", "Wiki/Login", " BANK"}),
            (std::vector<std::string>{"my bank", "wiki/login", "bank"}));
  EXPECT_TRUE(normalizeProcList({}).empty());

  // The built-in names are already in normal form, all distinct.
  const std::vector<std::string> builtIn(builtInAllowlist.begin(), builtInAllowlist.end());
  EXPECT_EQ(normalizeProcList(builtIn), builtIn);
}

TEST(TargetPolicy, MatchingHelpers) {
  EXPECT_TRUE(titleMatchesAny("my bank - firefox", {"bank"}));
  EXPECT_TRUE(titleMatchesAny("my bank - firefox", {"nope", "- fire"}));
  EXPECT_FALSE(titleMatchesAny("my bank - firefox", {"banks", "Bank"}));  // plain, as given
  EXPECT_FALSE(titleMatchesAny("my bank", {}));
  EXPECT_FALSE(titleMatchesAny("my bank", {""}));  // an empty entry matches nothing
  EXPECT_FALSE(titleMatchesAny("", {"bank"}));
  EXPECT_TRUE(stringInSlice("kate", {"gedit", "kate"}));
  EXPECT_FALSE(stringInSlice("kat", {"kate"}));
  EXPECT_FALSE(stringInSlice("Kate", {"kate"}));
  EXPECT_FALSE(stringInSlice("", {}));
}

TEST(TargetPolicy, DisabledPolicyAllowsWithoutRunningAnything) {
  TargetPolicySettings cfg;
  cfg.enabled = false;
  cfg.deniedProcessNames = {"xterm", "firefox"};
  cfg.deniedWindowTitles = {"a"};
  cfg.useBuiltInAllowlist = true;
  // With no program reachable, any lookup would fail: the allow shows none was tried.
  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path());
  ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  EXPECT_TRUE(enforceTargetPolicy(cfg).has_value());

  cfg.enabled = true;
  auto st = enforceTargetPolicy(cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "wayland session: focused app detection not implemented");
}

// The decisions against real focused windows: the recorder (an xterm titled "Korvane
// Recorder") and a terminal started under the name firefox, titled "My bank - Firefox".
TEST(TargetPolicy, DecisionsOnRealFocusedWindows) {
  TargetPolicySettings cfg;
  ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  X11Session x11(X11SessionOptions{.title = "Korvane Recorder"});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ScopedEnv display("DISPLAY", x11.display());

  testing::TempDir bin;
  auto xterm = lookPath("xterm");
  ASSERT_TRUE(xterm.has_value());
  ASSERT_EQ(::symlink(xterm->c_str(), bin.file("firefox").c_str()), 0);
  const std::string firefoxWid = x11.openWindow("My bank - Firefox", bin.file("firefox"));
  ASSERT_FALSE(firefoxWid.empty()) << x11.error();

  const std::string accentedWid = x11.openWindow(
      "\xc3\x9c"
      "berweisung \xe2\x80\x93 Caf\xc3\xa9");
  ASSERT_FALSE(accentedWid.empty()) << x11.error();

  enum Focus { kRecorder, kFirefox, kAccented };
  const std::string xtermNotAllowed =
      "focused target not allowed (proc=\"xterm\" title=\"Korvane Recorder\")";
  const std::string xtermDenied =
      "focused target denied (proc=\"xterm\" title=\"Korvane Recorder\")";
  struct Case {
    const char* name;
    Focus focus;
    bool builtIn;
    std::vector<std::string> allowProcs, allowTitles, denyProcs, denyTitles;
    std::string wantErr;  // empty: allowed
  };
  const Case cases[] = {
      {"built-in list refuses a terminal", kRecorder, true, {}, {}, {}, {}, xtermNotAllowed},
      {"built-in list allows firefox", kFirefox, true, {}, {}, {}, {}, ""},
      {"allowed process", kRecorder, true, {" XTerm "}, {}, {}, {}, ""},
      {"allowed title fragment", kRecorder, true, {}, {"  RECORDER "}, {}, {}, ""},
      {"allowed title, whatever the process", kFirefox, false, {}, {"Bank"}, {}, {}, ""},
      {"allowed title not in this title", kRecorder, false, {}, {"Bank"}, {}, {}, xtermNotAllowed},
      {"denied title beats allowed process",
       kRecorder,
       true,
       {"xterm"},
       {},
       {},
       {"korvane"},
       xtermDenied},
      {"denied process beats allowed title",
       kRecorder,
       true,
       {},
       {"recorder"},
       {"/usr/bin/XTerm"},
       {},
       xtermDenied},
      {"only deny lists, built-in off: others allowed",
       kRecorder,
       false,
       {},
       {},
       {"firefox"},
       {},
       ""},
      {"only deny lists, built-in on: the built-in list decides",
       kRecorder,
       true,
       {},
       {},
       {"firefox"},
       {},
       xtermNotAllowed},
      {"only deny lists: the denied one",
       kFirefox,
       false,
       {},
       {},
       {"firefox.exe"},
       {},
       "focused target denied (proc=\"firefox\" title=\"My bank - Firefox\")"},
      {"an allow list replaces the built-in one",
       kFirefox,
       true,
       {"gedit"},
       {},
       {},
       {},
       "focused target not allowed (proc=\"firefox\" title=\"My bank - Firefox\")"},
      {"no lists, built-in off: allowed", kRecorder, false, {}, {}, {}, {}, ""},
      {"titles beyond ASCII match without regard to case",
       kAccented,
       false,
       {},
       {},
       {},
       {" \xc3\xbc"
        "BERWEISUNG "},
       "focused target denied (proc=\"xterm\" title=\"\xc3\x9c"
       "berweisung \xe2\x80\x93 Caf\xc3\xa9\")"},
      {"titles beyond ASCII allowed", kAccented, false, {}, {"CAF\xc3\x89"}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.focus == kRecorder  ? x11.focusRecorder()
                : c.focus == kFirefox ? x11.focusWindow(firefoxWid)
                                      : x11.focusWindow(accentedWid))
        << c.name;
    cfg = TargetPolicySettings{};
    cfg.enabled = true;
    cfg.useBuiltInAllowlist = c.builtIn;
    cfg.allowedProcessNames = c.allowProcs;
    cfg.allowedWindowTitles = c.allowTitles;
    cfg.deniedProcessNames = c.denyProcs;
    cfg.deniedWindowTitles = c.denyTitles;
    const auto st = enforceTargetPolicy(cfg);
    EXPECT_EQ(st.has_value() ? "" : st.error().text(), c.wantErr) << c.name;
  }

  // A window that does not tell its process id blocks, even though its title is allowed.
  ASSERT_TRUE(x11.focusWindow(firefoxWid));
  ASSERT_EQ(x11.run({"xprop", "-id", firefoxWid, "-remove", "_NET_WM_PID"}).status, 0);
  cfg = TargetPolicySettings{};
  cfg.enabled = true;
  cfg.allowedWindowTitles = {"bank"};
  const auto st = enforceTargetPolicy(cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "xdotool getwindowpid: window " + firefoxWid + " has no pid associated with it.");
}

}  // namespace
}  // namespace korvane
