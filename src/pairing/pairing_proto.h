// The pairing exchange on the /pair route. In four messages the phone proves it holds the
// pairing token, learns the daemon's ML-KEM-768 public key, and delivers its device id and
// 32-byte device key sealed under a key only it and the daemon can derive; the daemon
// stores the device, reloads its registry and answers with a sealed acknowledgement.
//
//   phone  -> daemon  hello:      {"op":"hello","v":1,"token":"..."} and a line feed
//   daemon -> phone   server key: {"op":"server_key","v":1,"kid":"1","kyber_pub_b64":...,
//                                  "fp16_hex":...,"expires_unix":...} and a line feed
//   phone  -> daemon  register:   ctLen (2, big-endian), ML-KEM ciphertext, 24-byte nonce,
//                                 sealed {"op":"register","v":1,"device_id","device_key_hex"}
//                                 up to the phone's half-close
//   daemon -> phone   ack:        24-byte nonce, sealed {"device_id":...,"op":"ok","v":1}
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/router.h"
#include "crypto/aead.h"
#include "crypto/protocol_constants.h"
#include "store/secret_json.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/net.h"

namespace korvane {

inline constexpr std::chrono::seconds kPairConnTimeout{25};
inline constexpr std::chrono::seconds kPairWriteTimeout{5};
inline constexpr std::int64_t kServerKeyLifetimeSeconds = 120;
inline constexpr std::size_t kPairReaderSize = 8192;
// The hello is about 60 bytes; a line this long is not a hello.
inline constexpr std::size_t kPairHelloMaxLine = 4096;
inline constexpr std::size_t kPairCtLenMax = 4096;
inline constexpr std::size_t kPairSealedMax = 65536;
// The outer message frame carries the device id behind a one-byte length.
inline constexpr std::size_t kDeviceIdMaxLen = 255;
inline constexpr std::int64_t kDefaultPairHelloMaxPerMin = 30;
// Past this many remembered addresses, windows that have ended are dropped.
inline constexpr std::size_t kPairHelloPruneAt = 4096;
inline constexpr std::string_view kAssignedDeviceIdPrefix = "ios-";

extern const Error errHelloLineTooLong;  // "line too long"

// Runs the whole exchange on a connection whose preface has been read, and closes it on
// every way out. Nothing is written to the phone on failure; the listener logs the error.
Status handlePairConn(PreReadConn& conn);

// Counts an attempt from `ip` in its fixed 60-second window and says whether it is within
// pair_hello_max_per_min (30 when zero or below).
bool allowPairHelloFromIP(const std::string& ip);

// The host part of a remote address text ("[::1]:5000" -> "::1"); the whole text when it
// cannot be split or its host is empty.
std::string remoteIP(std::string_view remoteAddr);

// The hello line's record (without its line feed): {"op":"hello","v":1,"token":"..."}.
struct PairHello {
  std::string op;
  std::int64_t v = 0;
  SecretString token;
};

// The opened register record: {"op":"register","v":1,"device_id":...,"device_key_hex":...}.
struct PairRegister {
  std::string op;
  std::int64_t v = 0;
  std::string deviceId;
  SecretString deviceKeyHex;
};

// Parse the two JSON records of the exchange (null counts as an empty record; unknown keys
// are ignored, names match without regard to case, a wrong type is an error). No check of
// the values: handlePairConn does that.
Result<PairHello> parsePairHello(std::string_view text);
Result<PairRegister> parsePairRegister(std::string_view text);

struct PairBinaryFrame {
  Bytes ct;
  std::array<std::uint8_t, aead::kNonceSize> nonce{};
  Bytes sealed;
};

// Reads ctLen, the ciphertext, the nonce and the sealed register (to the end of the
// stream, at most 65536 bytes). Errors: "read ctLen: %w", "invalid ctLen=%d",
// "read ct: %w", "read nonce: %w", "read ciphertext: %w", "ciphertext too short".
Result<PairBinaryFrame> readPairBinaryFrame(ByteReader& r);

// HKDF-SHA256(ikm = shared secret, salt = token bytes, info = pairKeyInfoLabel), 32 bytes.
Result<SecretBytes> derivePairAEADKey(ByteView sharedSecret, ByteView tokenBytes);

// pairAdLabel || KEM ciphertext || nonce of the message being sealed or opened.
Bytes pairAssociatedData(ByteView ct, ByteView nonce);

// Writes the nonce, then the sealed acknowledgement, as two writes; "bad nonce size" for a
// nonce that is not 24 bytes; the first failing write's error is returned unchanged.
Status writePairAck(const std::function<Status(ByteView)>& write, ByteView nonce, ByteView sealed);

// The line the daemon answers a pairing hello with (line feed included): the server's
// ML-KEM public key, its fingerprint and when the offer ends.
std::string serverKeyLine(ByteView pub, std::int64_t expiresUnix);

// The acknowledgement record the daemon seals for the phone once the device is saved.
std::string pairAckRecord(std::string_view deviceId);

// The first 16 bytes of SHA-256 over `b` in lower-case hex: the server key fingerprint
// that the QR code and the server key line carry.
std::string fp16Hex(ByteView b);

// 2n lower-case hex digits of n bytes from the system random source.
Result<std::string> randHex(std::size_t n);

// Test seams for the attempt map.
void resetPairHelloWindowsForTest();
std::size_t pairHelloWindowCountForTest();

}  // namespace korvane
