// What a paired phone keeps: its device identifier and key, the daemon's public key, where
// the daemon listens, and which message version the daemon takes.
#pragma once

#include <cstdint>
#include <string>

#include "util/bytes.h"
#include "wire/protocol.h"

namespace korvane::phone {

struct Credentials {
  std::string deviceId;
  SecretBytes deviceKey;  // 32 bytes shared with the daemon
  Bytes serverPub;        // the daemon's 1184-byte ML-KEM-768 encapsulation key
  std::string host;
  int port = 0;
  // kOuterVersion, or kOuterVersionV4 once the daemon has paired with version 4 (its
  // replies are then sealed and bound to each request).
  std::uint8_t msgVersion = kOuterVersion;
};

}  // namespace korvane::phone
