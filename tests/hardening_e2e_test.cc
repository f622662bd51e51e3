// The daemon binary as an attacker on the same machine meets it: programs planted in its
// working folder, core dumps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness/paired_daemon.h"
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

}  // namespace
}  // namespace korvane::testing
