// The pairing QR code that start-up shows when no device is paired yet, and the pieces
// behind it: which address to advertise, the QR image itself (a 512 x 512 two-colour PNG),
// writing it owner-only and opening it in the desktop's default viewer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/pair_token.h"
#include "store/device_registry.h"
#include "store/server_keys.h"
#include "util/error.h"

namespace korvane {

inline constexpr std::string_view kPairQrFileName = "korvane-pair.png";
inline constexpr int kPairQrImageSize = 512;
inline constexpr int kPairQrQuietZone = 4;  // modules of white around the symbol

struct ListenHostPort {
  std::string host;  // may be empty (":7000"); IPv6 without brackets
  std::int64_t port = 0;
};

// Splits listen_addr as the QR code needs it. A text that is not host:port but is a
// decimal integer (optional sign, surrounding white space allowed) is a port on
// 127.0.0.1. Errors carry the whole fatal message: "invalid listen_addr %q: %v" or
// "invalid listen_addr port %q: %v".
Result<ListenHostPort> splitListenAddr(std::string_view addr);

// splitListenAddr, ending the process with its message and exit status 1 on error.
ListenHostPort splitHostPortOrDie(std::string_view addr);

// The host to put in the QR code: a wildcard or loopback host (empty, 0.0.0.0, 127.0.0.1,
// ::, ::1, localhost in any case) is useless to a phone, so an address of this machine is
// advertised instead; any other host is kept as configured (trimmed).
std::string chooseAdvertiseHost(std::string_view host);

// One network interface as the address scan sees it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // IP addresses in the order the system reports them: 4 bytes (IPv4) or 16 (IPv6).
  std::vector<std::vector<std::uint8_t>> addrs;
};

// The interfaces in index order with their flags and IP addresses; false when listing
// fails.
bool listNetInterfaces(std::vector<NetInterface>& out);

// The first IPv4 address (or IPv4-mapped IPv6 address, printed as IPv4) of the first
// interface that is up and not loopback, in dotted decimal; "127.0.0.1" when none.
std::string firstNonLoopbackIPv4From(const std::vector<NetInterface>& ifaces);
std::string firstNonLoopbackIPv4OrLocalhost();

// The QR code of `content` (error-correction level L, smallest version, 8-bit data, quiet
// zone of 4 modules) as a 512 x 512 PNG, black modules on white. Every pixel takes the
// colour of the module it falls in.
Result<std::string> renderPairQrPng(std::string_view content);

// What writeAndOpenPairQR did: `path` is empty when the file could not be written, and
// set together with an error when only the viewer failed to start.
struct PairQrOutcome {
  std::string path;
  Status status;
};

// Creates `dir` (0755, with parents) when missing, writes "korvane-pair.png" in it with
// mode 0600 (also over an existing file), and opens it with the default viewer.
PairQrOutcome writeAndOpenPairQR(const std::string& dir, std::string_view content);

// Starts `xdg-open path` detached, with standard streams on the null device; it is reaped
// when it exits. Only a failure to start it is reported.
Status openDefault(const std::string& path);

// When no device is paired: issues the pairing token (600 s), writes the QR code of the
// pairing URI to "korvane-pair.png" in the working directory, opens it in the default
// viewer and logs one "[pair] token id=..." line. An unusable listen_addr ends the process;
// every other failure is only logged. Does nothing at all when a device is paired.
void maybeStartPairingQR(const std::string& listenAddr, const DeviceRegistry& devices,
                         const ServerKeys& keys, PairToken& token);

}  // namespace korvane
