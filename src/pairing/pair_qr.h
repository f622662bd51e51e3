// The pairing QR code that start-up shows when no device is paired yet, and the pieces
// behind it: which address to advertise, the QR image itself (a 512 x 512 two-colour PNG),
// writing it owner-only and opening it in the desktop's default viewer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/pair_qr_image.h"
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

// The host to put in the QR code for a listener configured with `host` and bound to
// `boundHost` (the address the system bound, without its port; IPv6 without brackets):
// - a wildcard host (empty, 0.0.0.0, ::, after trimming) is no address a phone can dial, so
//   this machine's first non-loopback IPv4 address is advertised instead;
// - a listener bound to a loopback address (127.0.0.0/8, ::1; configured as one, as
//   localhost or as a name that resolves to one) answers there and nowhere else, so that
//   address is advertised: only this machine can pair;
// - any other host is kept as configured (trimmed).
// Without `boundHost` (a code made where the bound address is not at hand), a loopback
// address is known by the configured host alone, and localhost is 127.0.0.1, the address
// the listener takes for it.
std::string chooseAdvertiseHost(std::string_view host, std::string_view boundHost = {});

// Whether `ip` is an IPv4 or IPv6 loopback address in text form (127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6); false for names and anything else.
bool isLoopbackIp(std::string_view ip);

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

// Start-up, before the listener binds: when no device is paired, listen_addr split for the
// pairing code, ending the process with splitHostPortOrDie's message when it is unusable;
// nothing at all when a device is paired (no code is shown then).
std::optional<ListenHostPort> pairingListenAddrOrDie(const std::string& listenAddr,
                                                     const DeviceRegistry& devices);

// Start-up, once the listener is bound at `boundAddr` (host:port as the system reports
// it), so that a start that fails at the bind leaves no code behind: issues the pairing
// token (600 s), writes the QR code of the pairing URI, advertising the bound port and the
// host chooseAdvertiseHost gives, to "korvane-pair.png" in the working directory, opens it
// in the default viewer, hands the image to `image` (which removes it when the token ends)
// and logs one "[pair] token id=..." line. A loopback host in the code is announced by a
// "[warn]" line first. Failures are only logged.
void startPairingQR(const ListenHostPort& listen, const std::string& boundAddr,
                    const ServerKeys& keys, PairToken& token, PairQrImage& image);

// A start with a device paired shows no code: an image an earlier run left behind (its token
// died with that run) is removed, with a "[pair] removed the pairing image" line.
void removeStalePairQr();

}  // namespace korvane
