// Reading a key-bearing file straight into memory that is wiped when released, so no copy of
// a device key or seed is left behind in a read buffer.
#pragma once

#include <string>

#include "util/error.h"
#include "util/secret_json.h"

namespace korvane {

// Reads the whole file. Errors as the daemon's other file reads: "open %s: %v" (a missing
// file wraps errNotExist), "read %s: %v".
Result<SecretString> readSecretFile(const std::string& path);

}  // namespace korvane
