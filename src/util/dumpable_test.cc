#include "util/dumpable.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "desktop/wayland/client.h"
#include "util/clock.h"

namespace korvane {
namespace {

// Runs in a child process, so that this test binary stays dumpable; the exit code names the
// first check that failed.
int checkInChild() {
  if (::prctl(PR_GET_DUMPABLE) != 1) return 10;
  {
    const DumpableWindow before;  // before disableCoreDumps: changes nothing
    if (::prctl(PR_GET_DUMPABLE) != 1) return 11;
  }
  if (!disableCoreDumps()) return 12;
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) return 13;
  if (::prctl(PR_GET_DUMPABLE) != 0) return 14;
  {
    const DumpableWindow outer;
    if (::prctl(PR_GET_DUMPABLE) != 1) return 15;
    { const DumpableWindow inner; }
    if (::prctl(PR_GET_DUMPABLE) != 1) return 16;  // the outer window is still open
  }
  if (::prctl(PR_GET_DUMPABLE) != 0) return 17;
  return 0;
}

// Runs `checks` in a child process and expects it to exit 0; else the exit code names the
// check that failed.
void expectChildPasses(int (*checks)()) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(checks());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check number " << WEXITSTATUS(status) << " failed";
}

TEST(Dumpable, NoCoreAndWindowsThatShareOneMoment) { expectChildPasses(checkInChild); }

// KWin reads /proc/PID/exe of a client when it takes the connection in: the daemon is
// dumpable from before its connect until the compositor has answered, and not afterwards.
int checkWaylandConnectInChild() {
  if (!disableCoreDumps()) return 20;
  const std::string path = "/tmp/korvane-dumpable-" + std::to_string(::getpid());
  const int ln = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ln, 1) != 0) {
    return 21;
  }
  std::atomic<int> atAccept{-1};
  std::thread compositor([&] {
    const int c = ::accept(ln, nullptr, nullptr);
    atAccept = ::prctl(PR_GET_DUMPABLE);
    ::close(c);  // a compositor that drops the client: the open fails, the window closes
  });
  ::setenv("WAYLAND_DISPLAY", path.c_str(), 1);
  const bool opened = wayland::Connection::open(now().addSeconds(5)).has_value();
  compositor.join();
  ::close(ln);
  ::unlink(path.c_str());
  if (opened) return 22;
  if (atAccept != 1) return 23;
  if (::prctl(PR_GET_DUMPABLE) != 0) return 24;
  return 0;
}

TEST(Dumpable, DumpableWhileTheCompositorTakesAWaylandConnectionIn) {
  expectChildPasses(checkWaylandConnectInChild);
}

}  // namespace
}  // namespace korvane
