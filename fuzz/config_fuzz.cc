// The configuration file, YAML or JSON (the first input byte chooses), through the parser
// and the defaults. A parsed record must take its defaults without trouble, and applying
// them twice changes nothing.
#include <cstdint>
#include <string>

#include "core/config.h"
#include "fuzz_support.h"

using namespace korvane;

namespace {

bool sameRecord(const ServerConfig& a, const ServerConfig& b) {
  return a.ListenAddr == b.ListenAddr && a.MaxPayloadLen == b.MaxPayloadLen &&
         a.MaxRequestsPerMin == b.MaxRequestsPerMin && a.DevicesFile == b.DevicesFile &&
         a.ServerKeysFile == b.ServerKeysFile && a.PairHelloMaxPerMin == b.PairHelloMaxPerMin &&
         a.LogFile == b.LogFile && a.LogDir == b.LogDir && a.LogRotateMB == b.LogRotateMB &&
         a.LogKeep == b.LogKeep && a.LogStderr == b.LogStderr && a.LogRedact == b.LogRedact &&
         a.ArmDurationMs == b.ArmDurationMs && a.MaxInjectLen == b.MaxInjectLen &&
         a.ApproveWindowMs == b.ApproveWindowMs && a.TwoManEnabled == b.TwoManEnabled &&
         a.AllowedProcessNames == b.AllowedProcessNames &&
         a.DeniedWindowTitles == b.DeniedWindowTitles;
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
