// Core dumps of the daemon: there are none. Its memory holds the server's decapsulation
// key, every device key and, for a moment, each secret it types; a core file written on a
// crash (or asked for with a signal) would keep them on disk for anyone who can read it.
#pragma once

#include "util/error.h"

namespace korvane {

// Makes the process undumpable (PR_SET_DUMPABLE 0: no core file, and no other process of
// the same user may attach to it or read its memory) and lowers the core size limit to 0,
// soft and hard. Errors: "prctl: ...", "setrlimit: ...".
Status disableCoreDumps();

// While one of these lives the process is dumpable again, for the few calls that need a
// peer to look at it: KWin learns which program a Wayland client is by reading
// /proc/PID/exe, which an undumpable process hides from every other process of its user.
// The core size limit stays 0 and the keys stay in pages no dump contains (dontdump.h).
// Windows opened at the same time share one; the last to close makes the process
// undumpable again. Nothing changes unless disableCoreDumps has run.
class DumpableWindow {
 public:
  DumpableWindow();
  ~DumpableWindow();
  DumpableWindow(const DumpableWindow&) = delete;
  DumpableWindow& operator=(const DumpableWindow&) = delete;

 private:
  bool counted_ = false;
};

}  // namespace korvane
