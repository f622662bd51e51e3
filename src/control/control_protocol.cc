#include "control/control_protocol.h"

#include "util/files.h"
#include "util/process.h"

namespace korvane {

std::string resolveControlSocket(std::string_view configured) {
  if (!configured.empty()) return std::string(configured);
  const std::string_view runtime = envOrEmpty("XDG_RUNTIME_DIR");
  if (!runtime.empty()) {
    return joinPath(joinPath(runtime, kControlSocketDirName), kControlSocketName);
  }
  return std::string(kControlSocketFallback);
}

std::string devicesFolder(const std::string& devicesFile) { return absPath(dirName(devicesFile)); }

}  // namespace korvane
