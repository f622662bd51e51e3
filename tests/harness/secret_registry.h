// The suite-wide check that no secret reaches a log. Every daemon a test runs leaves its
// log (standard error and standard output) in $KORVANE_TEST_LOG_DIR when its Daemon object
// ends, together with the secrets known for it: those found in its working folder (the
// server seed in server_keys.json, device keys in a plaintext devices.json, the pairing
// token in the QR image) and those the test noted with noteSecret (injected texts, keys and
// tokens the folder does not show). The last CTest test, log_secret_scan, reads them all
// and fails if any secret, in any of its noted forms, appears in any log.
// Without KORVANE_TEST_LOG_DIR nothing is kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace korvane::testing {

// Notes a secret as text (as a phone or a file would hold it). Very short texts are not
// noted: they would match by chance.
void noteSecret(std::string_view text);
// Notes secret bytes in the forms they are written in: lower and upper hex, standard and
// URL-safe base64.
void noteSecretBytes(ByteView bytes);

// What a daemon's working folder tells about its secrets (see above), as texts.
std::vector<std::string> secretsInWorkDir(const std::string& dir);

// Keeps the daemon's log and every secret known so far for the final scan.
void keepDaemonLog(const std::string& workDir, const std::string& log);

inline constexpr std::size_t kMinSecretLen = 6;

}  // namespace korvane::testing
