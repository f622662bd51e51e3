// The labels every phone shares with the daemon, and the wire sizes derived from the
// primitives' sizes. Changing a label breaks every paired phone and every sealed file.
#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/aead.h"
#include "crypto/mlkem768.h"

namespace korvane {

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

// Keys shared with a phone.
inline constexpr std::size_t kDeviceKeySize = 32;
inline constexpr std::size_t kPairTokenSize = 16;

// Outer message frame, version 3: version, type, N, identifier (N bytes), KEM ciphertext
// length (2), KEM ciphertext, nonce, sealed inner plaintext.
inline constexpr std::size_t kOuterHeaderFixed = 3;
inline constexpr std::size_t kOuterKemLenSize = 2;
// Everything before the nonce, without the identifier: the associated data is this + N.
inline constexpr std::size_t kOuterAdFixed =
    kOuterHeaderFixed + kOuterKemLenSize + mlkem768::kCiphertextSize;
// The smallest frame without the identifier: an empty sealed plaintext.
inline constexpr std::size_t kOuterMinFixed = kOuterAdFixed + aead::kNonceSize + aead::kTagSize;
static_assert(kOuterAdFixed == 1093);
static_assert(kOuterMinFixed == 1133);

// Inner frame, version 1: version, type, M (2), P (4), identifier, payload.
inline constexpr std::size_t kInnerHeaderSize = 8;
inline constexpr std::size_t kTimestampSize = 8;

// Pairing associated data: label, KEM ciphertext, the sealed message's own nonce.
inline constexpr std::size_t kPairAdSize =
    pairAdLabel.size() + mlkem768::kCiphertextSize + aead::kNonceSize;
static_assert(kPairAdSize == 1116);

}  // namespace korvane
