// The configuration file, YAML or JSON (the first input byte chooses), through the parser
// and the defaults. A parsed record must take its defaults without trouble, and applying
// them twice changes nothing.
#include <cstdint>
#include <string>

#include "config/config.h"
#include "fuzz_support.h"

using namespace korvane;

namespace {

bool sameRecord(const ServerConfig& a, const ServerConfig& b) {
  return a.listenAddr == b.listenAddr && a.maxPayloadLen == b.maxPayloadLen &&
         a.maxRequestsPerMin == b.maxRequestsPerMin && a.devicesFile == b.devicesFile &&
         a.serverKeysFile == b.serverKeysFile && a.pairHelloMaxPerMin == b.pairHelloMaxPerMin &&
         a.logFile == b.logFile && a.logDir == b.logDir && a.logRotateMb == b.logRotateMb &&
         a.logKeep == b.logKeep && a.logStderr == b.logStderr && a.logRedact == b.logRedact &&
         a.armDurationMs == b.armDurationMs && a.maxInjectLen == b.maxInjectLen &&
         a.approveWindowMs == b.approveWindowMs && a.twoManEnabled == b.twoManEnabled &&
         a.allowedProcessNames == b.allowedProcessNames &&
         a.deniedWindowTitles == b.deniedWindowTitles && a.maxConnections == b.maxConnections &&
         a.maxConnectionsPerAddr == b.maxConnectionsPerAddr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool yaml = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto c = parseConfig(text, yaml);
  if (!c) {
    FUZZ_CHECK(!c.error().text().empty());
    return 0;
  }
  applyDefaults(*c);
  const ServerConfig once = *c;
  applyDefaults(*c);
  FUZZ_CHECK(sameRecord(once, *c));
  return 0;
}
