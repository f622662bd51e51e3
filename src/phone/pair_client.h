// The phone side of pairing: reading the pairing URI from the QR code, and the exchange on
// the /pair route that registers this phone's device key with the daemon.
//
// The exchange: route preface, hello line (version 4 or 2 without the token when the URI
// offers it, version 1 with the token otherwise), the daemon's server key line (checked
// against the URI's fingerprint before anything of ours is sent), then the register frame
// sealed under a key derived from a fresh ML-KEM-768 shared secret and the token, a
// half-close, and the sealed acknowledgement naming the stored device id. A phone paired
// with version 4 sends message frames of version 4.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/aead.h"
#include "crypto/mlkem768.h"
#include "phone/credentials.h"
#include "util/bytes.h"
#include "util/error.h"
#include "wire/pairing.h"

namespace korvane::phone {

// What the QR code says: korvane://pair?v=3&host=H&port=P&token=T&fp=F&exp=E&pv=4.
struct PairUri {
  std::string host;  // an IPv4 address, a name, or an IPv6 address without brackets
  int port = 0;
  std::string token;     // secret: 22 characters of unpadded URL-safe base64; wiped on destruction
  std::string fp;        // 32 lower-case hex digits: fp16Hex of the daemon's public key
  std::int64_t exp = 0;  // token expiry, Unix seconds
  // The pairing version this phone speaks: the newest one both ends know (4 when the link
  // says pv=4 or higher, 2 for pv=2 or 3, else 1).
  std::int64_t helloVersion = kPairHelloV1;

  PairUri() = default;
  PairUri(const PairUri&) = default;
  PairUri& operator=(const PairUri&) = default;
  ~PairUri() { wipeString(token); }
};

// Parses and checks a pairing URI: the prefix, v=3, a non-empty host, a port in 1..65535,
// a token that decodes to 16 bytes, a 32-digit hex fingerprint, an integer expiry, and pv
// when present a whole number from 1 (a daemon takes every hello version up to the one it
// names). Unknown parameters are ignored; a repeated one is refused.
Result<PairUri> parsePairUri(std::string_view uri);

// The first 16 bytes of SHA-256 over `key`, in lower-case hex: the key fingerprint the QR
// code and the server key line carry.
std::string pairFingerprint(ByteView key);

// Fixed inputs for reproducible exchanges (tests, protocol vectors). Anything left empty
// comes from the system random source.
struct PairRandomness {
  std::optional<std::array<std::uint8_t, 32>> encapsulation;  // ML-KEM-768 message m
  std::optional<std::array<std::uint8_t, aead::kNonceSize>> registerNonce;
};

struct PairOptions {
  // Empty: the daemon assigns one ("ios-" and 16 hex digits).
  std::string deviceId;
  // 32 bytes; empty: a fresh random key.
  SecretBytes deviceKey;
  PairRandomness randomness;
  // Bounds the whole exchange.
  std::chrono::milliseconds timeout{30000};
};

// Runs the exchange with the daemon named by `uri` and returns what this phone must keep.
// Errors name the step that failed ("connect: ...", "read server_key: ...",
// "server key fingerprint mismatch", "read ack: ...", "open ack: ...").
Result<Credentials> pairWithDaemon(const PairUri& uri, const PairOptions& opts);

// ---- The exchange's pieces, for tests that send malformed messages and for vectors ----

// The hello line this phone sends for `uri` (line feed included): version 4 or 2, without
// the token, when the link offers it; version 1 with the token otherwise (then it holds the
// token: wipe it after use).
std::string pairHelloFor(const PairUri& uri);

// The daemon's server key line, checked: op "server_key", v 1, a "kyber_pub_b64" that
// decodes to a valid 1184-byte encapsulation key whose fingerprint equals both
// `expectedFp` and the line's own "fp16_hex".
struct ServerKeyInfo {
  Bytes kyberPub;
  std::string fp16Hex;
  std::int64_t expiresUnix = 0;
};
Result<ServerKeyInfo> parseServerKeyLine(std::string_view line, std::string_view expectedFp);

// The register frame and the key that opens the acknowledgement.
struct RegisterFrame {
  Bytes frame;  // ctLen (2, big-endian), ciphertext, nonce, sealed register
  mlkem768::Ciphertext ciphertext{};
  std::array<std::uint8_t, aead::kNonceSize> nonce{};
  std::int64_t version = kPairHelloV1;  // the pairing version it was sealed for
  SecretBytes pairKey;                  // the key that sealed the register
  SecretBytes ackKey;  // the key that opens the acknowledgement (versions 1, 2: pairKey)
};

// Encapsulates to `serverPub`, derives the pairing key with the token bytes as salt and
// seals `registerPlaintext` under the pairing associated data, for pairing `version`
// (versions 1 and 2 share one layout; version 4 has keys and associated data of its own).
Result<RegisterFrame> buildRegisterFrame(ByteView serverPub, ByteView tokenBytes,
                                         ByteView registerPlaintext,
                                         const PairRandomness& randomness = {},
                                         std::int64_t version = kPairHelloV1);

// Opens the acknowledgement (24-byte nonce, sealed JSON) as the register's version has it
// sealed, and checks op "ok", v (1, or 4 for version 4) and a non-empty device id, which it
// returns.
Result<std::string> openPairAck(const RegisterFrame& reg, ByteView ack);

}  // namespace korvane::phone
