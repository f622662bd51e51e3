// The start-up step that shows the pairing QR code when no device is paired yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr int kPairUriVersion = 3;

// korvane://pair?v=3&host=%s&port=%d&token=%s&fp=%s&exp=%d, every value inserted as it
// is. The result holds the token: wipe it after use.
std::string formatPairURI(std::string_view host, std::int64_t port, std::string_view token,
                          std::string_view fp, std::int64_t exp);

// When no device is paired: issues the pairing token (600 s), writes the QR code of the
// pairing URI to "korvane-pair.png" in the working directory, opens it in the default
// viewer and logs one "[pair] token id=..." line. An unusable listen_addr ends the process;
// every other failure is only logged. Does nothing at all when a device is paired.
void maybeStartPairingQR();

}  // namespace korvane
