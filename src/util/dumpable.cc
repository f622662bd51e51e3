#include "util/dumpable.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <mutex>

namespace korvane {

namespace {

std::mutex gMu;
bool gDisabled = false;  // disableCoreDumps has run; guarded by gMu
int gOpenWindows = 0;    // DumpableWindows alive; guarded by gMu

}  // namespace

Status disableCoreDumps() {
  std::lock_guard lock(gMu);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return fail(errorf("setrlimit: {}", errnoText(errno)));
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fail(errorf("prctl: {}", errnoText(errno)));
  }
  gDisabled = true;
  return {};
}

DumpableWindow::DumpableWindow() {
  std::lock_guard lock(gMu);
  if (!gDisabled) return;
  counted_ = true;
  if (gOpenWindows++ == 0) (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

DumpableWindow::~DumpableWindow() {
  std::lock_guard lock(gMu);
  if (counted_ && --gOpenWindows == 0) (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace korvane
