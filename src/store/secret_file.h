// Reading a key-bearing file straight into memory that is wiped when released, so no copy of
// a device key or seed is left behind in a read buffer.
#pragma once

#include <string>

#include "store/secret_json.h"
#include "util/error.h"

namespace korvane {

// Reads the whole file. Errors as the daemon's other file reads: "open %s: %v" (a missing
// file wraps errNotExist), "read %s: %v".
Result<SecretString> readSecretFile(const std::string& path);

}  // namespace korvane
