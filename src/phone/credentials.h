// What a paired phone keeps: its device identifier and key, the daemon's public key, and
// where the daemon listens.
#pragma once

#include <string>

#include "util/bytes.h"

namespace korvane::phone {

struct Credentials {
  std::string deviceId;
  SecretBytes deviceKey;  // 32 bytes shared with the daemon
  Bytes serverPub;        // the daemon's 1184-byte ML-KEM-768 encapsulation key
  std::string host;
  int port = 0;
};

}  // namespace korvane::phone
