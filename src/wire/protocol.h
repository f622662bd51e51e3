// What the daemon and every phone must agree on, byte for byte: the route prefaces, the
// labels of the key derivations and associated data, the message type words, and the frame
// sizes derived from the primitives' sizes. Changing any of these breaks every paired phone
// (and, for the devices file label, every sealed file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/aead.h"
#include "crypto/mlkem768.h"

namespace korvane {

// ---- Route preface: the first line of every connection ----

inline constexpr std::string_view kPrefaceWord = "KORVA/1";
inline constexpr std::string_view kMsgRoute = "/msg";
inline constexpr std::string_view kPairRoute = "/pair";
inline constexpr std::string_view kMsgRoutePreface = "KORVA/1 /msg\n";
inline constexpr std::string_view kPairRoutePreface = "KORVA/1 /pair\n";
static_assert(kMsgRoutePreface.substr(0, kPrefaceWord.size()) == kPrefaceWord);
static_assert(kPairRoutePreface.substr(0, kPrefaceWord.size()) == kPrefaceWord);

// ---- Labels ----

// HKDF info of message keys.
inline constexpr std::string_view msgKeyInfoLabel = "korvane/msg-aead/v3";
// HKDF info of the pairing key.
inline constexpr std::string_view pairKeyInfoLabel = "korvane/pair-aead/v1";
// First bytes of the pairing associated data.
inline constexpr std::string_view pairAdLabel = "KVP1";
// Associated data of the sealed devices file.
inline constexpr std::string_view devicesFileLabel = "korvane-devices-v1";

static_assert(msgKeyInfoLabel.size() == 19);
static_assert(pairKeyInfoLabel.size() == 20);
static_assert(pairAdLabel.size() == 4);
static_assert(devicesFileLabel.size() == 18);

// ---- Keys shared with a phone ----

inline constexpr std::size_t kDeviceKeySize = 32;
inline constexpr std::size_t kPairTokenSize = 16;
// The outer message frame carries the device id behind a one-byte length.
inline constexpr std::size_t kDeviceIdMaxLen = 255;

// ---- Message types (the inner frame's type byte) ----

inline constexpr std::uint8_t kMsgInject = 1;
inline constexpr std::uint8_t kMsgApprove = 2;
inline constexpr std::uint8_t kMsgArm = 3;
inline constexpr std::uint8_t kMsgDisarm = 4;

// ---- Outer message frame, version 3 ----
// version, type, N, identifier (N bytes), KEM ciphertext length (2, big-endian), KEM
// ciphertext, nonce, sealed inner plaintext. The whole frame travels behind a 2-byte
// big-endian length, so it is at most 65,535 bytes.

inline constexpr std::uint8_t kOuterVersion = 3;
inline constexpr std::uint8_t kOuterMsgType = 1;
inline constexpr std::size_t kOuterHeaderFixed = 3;
inline constexpr std::size_t kOuterKemLenSize = 2;
// Everything before the nonce, without the identifier: the associated data is this + N.
inline constexpr std::size_t kOuterAdFixed =
    kOuterHeaderFixed + kOuterKemLenSize + mlkem768::kCiphertextSize;
// The smallest frame without the identifier: an empty sealed plaintext.
inline constexpr std::size_t kOuterMinFixed = kOuterAdFixed + aead::kNonceSize + aead::kTagSize;
inline constexpr std::size_t kMaxFrameLen = 65535;
static_assert(kOuterAdFixed == 1093);
static_assert(kOuterMinFixed == 1133);

// ---- Sealed plaintext: timestamp, then the inner frame, version 1 ----
// version, type, M (2), P (4), identifier (M bytes), payload (P bytes).

inline constexpr std::size_t kTimestampSize = 8;
inline constexpr std::uint8_t kInnerFrameVersion = 1;
inline constexpr std::size_t kInnerHeaderSize = 8;

// ---- Pairing ----

inline constexpr int kPairUriVersion = 3;
inline constexpr std::string_view kPairUriPrefix = "korvane://pair?";
// Hello versions. Version 1 carries the token text; version 2 carries none, and the token
// only salts the pairing key, so a register that opens is the proof of holding it.
inline constexpr std::int64_t kPairHelloV1 = 1;
inline constexpr std::int64_t kPairHelloV2 = 2;
// The link parameter naming the newest hello version the daemon takes ("pv"); a daemon
// takes every version up to it, and a link without it offers version 1 only.
inline constexpr std::string_view kPairUriHelloParam = "pv";
inline constexpr std::int64_t kPairHelloNewest = kPairHelloV2;
// Pairing associated data: label, KEM ciphertext, the sealed message's own nonce.
inline constexpr std::size_t kPairAdSize =
    pairAdLabel.size() + mlkem768::kCiphertextSize + aead::kNonceSize;
static_assert(kPairAdSize == 1116);
// The register frame: ctLen (2, big-endian), KEM ciphertext, nonce, sealed register record
// up to the phone's half-close.
inline constexpr std::size_t kPairCtLenMax = 4096;
inline constexpr std::size_t kPairSealedMax = 65536;
// Fingerprint of the daemon's public key: the first 16 bytes of its SHA-256.
inline constexpr std::size_t kFingerprintBytes = 16;

}  // namespace korvane
