// The daemon binary as an attacker on the same machine meets it: programs planted in its
// working folder, core dumps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "harness/paired_daemon.h"
#include "harness/proc_stats.h"
#include "phone/msg_client.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// With PATH starting with an empty element (the working folder, to a shell) or holding a
// relative one, the programs the daemon runs are still the system's, never one planted in
// its configuration folder.
TEST(HardeningE2E, ProgramsPlantedInTheWorkingFolderNeverRun) {
  for (const char* path : {":/usr/bin:/bin", "bin:/usr/bin:/bin"}) {
    SCOPED_TRACE(path);
    PairedDaemon d({.extraConfig = "two_man_enabled: false\ntarget_policy_enabled: true\n"
                                   "allow_clipboard_when_disarmed: true",
                    .env = {{"PATH", path}}});
    ASSERT_TRUE(d.started()) << d.daemon().log();
    std::filesystem::create_directories(d.dir().path() + "/bin");
    for (const char* name : {"xdotool", "ps", "xclip", "wl-copy", "bin/xdotool", "bin/ps",
                             "bin/xclip", "bin/wl-copy"}) {
      d.dir().write(name, "#!/bin/sh\necho \"$0\" >> " + d.dir().file("planted-ran") + "\n");
      ::chmod(d.dir().file(name).c_str(), 0755);
    }
    // The policy asks for the focused window, the refusal tries the clipboard.
    auto r = phone::sendMessage(d.creds("dev-a"), kMsgInject, asBytes("pw"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(r->status, 0) << r->line;  // no display: nothing can have been typed
    EXPECT_FALSE(std::filesystem::exists(d.dir().file("planted-ran")))
        << d.dir().read("planted-ran");
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Started with an unlimited core size, the daemon still leaves no core file behind when it
// crashes: its limit is 0 and it is not dumpable. Its server key and device keys lie in
// pages that a dump taken by other means leaves out.
TEST(HardeningE2E, ACrashLeavesNoCoreFile) {
  PairedDaemon d({.launcher = {"prlimit", "--core=unlimited", "--"}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const std::string limits = readAll("/proc/" + std::to_string(d.daemon().pid()) + "/limits");
  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
      << limits;
  // The server key and the two device keys, each in mappings of their own.
  EXPECT_GE(dontDumpRanges(d.daemon().pid()).size(), 3u);

  ::kill(d.daemon().pid(), SIGSEGV);
  const auto status = d.daemon().waitExit(20s);
  ASSERT_TRUE(status);
  // A sanitizer catches the signal itself and exits with a status of its own.
  if (std::string_view(KORVANE_SANITIZERS).empty()) {
    EXPECT_EQ(*status, -SIGSEGV);
  }
  // Where the kernel writes cores into the crashing process's folder, none may be there; a
  // core pattern that pipes to a collector leaves nothing to look at here.
  const std::string pattern = readAll("/proc/sys/kernel/core_pattern");
  if (!pattern.starts_with("|")) {
    for (const auto& e : std::filesystem::directory_iterator(d.dir().path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("core")) << e.path();
    }
  }
}

// An undumpable process's /proc files belong to root: no other process of its user may
// attach to it or read its memory. Seen from a daemon that runs as another user than root.
TEST(HardeningE2E, TheDaemonIsNotDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the daemon as another user needs root";
  PairedDaemon d({.launcher = {"/bin/sh", "-c",
                               "chown -R 65534:65534 \"$PWD\" && exec setpriv --reuid=65534 "
                               "--regid=65534 --clear-groups -- \"$@\"",
                               "sh"}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(d.daemon().pid()) + "/status").c_str(), &st), 0);
  const std::string status = readAll("/proc/" + std::to_string(d.daemon().pid()) + "/status");
  ASSERT_NE(status.find("Uid:\t65534"), std::string::npos) << status;
  EXPECT_EQ(st.st_uid, 0u) << "the daemon runs as 65534 and is still dumpable";
}

}  // namespace
}  // namespace korvane::testing
