// Opening a message: the outer frame (version 3), the freshness, rate and replay checks,
// and the inner frame. decryptMessageFrame is the one entry point of the message handler.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "crypto/aead.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

// Acceptance bounds: a message may be at most 300 s old and 120 s in the future; a seen
// nonce is remembered for 600 s, longer than the 420 s in which one timestamp is accepted,
// so a replay is always stopped by the cache or by the age check.
inline constexpr std::int64_t kMaxMessageAgeSeconds = 300;
inline constexpr std::int64_t kMaxMessageFutureSeconds = 120;
inline constexpr std::int64_t kNonceMemorySeconds = 600;
inline constexpr std::int64_t kDefaultRequestsPerMin = 60;

using MessageNonce = std::array<std::uint8_t, aead::kNonceSize>;

struct OpenedOuter {
  std::string deviceId;
  SecretBytes plaintext;  // timestamp and inner frame
  MessageNonce nonce{};
};

struct DecryptedMessage {
  std::string deviceId;
  std::uint8_t msgType = 0;
  SecretBytes payload;
};

// The message key: HKDF-SHA256 with the KEM shared secret as input keying material, the
// device's static key as salt and msgKeyInfoLabel as info. Error: "hkdf derive AEAD key: %w".
Result<SecretBytes> deriveAEADKey(ByteView staticKey, ByteView sharedSecret);

// Checks the outer frame's header, finds the device (before any public-key work),
// decapsulates, derives and opens.
Result<OpenedOuter> decryptOuterV3(ByteView frame);

// Checks the timestamp window, then (under replayMu) the device's rate window and the
// replay cache; on success records the nonce and counts the message.
Status validateFreshnessAndRate(const std::string& deviceId, ByteView nonce, std::int64_t ts);

Result<DecryptedMessage> decryptMessageFrame(ByteView frame);

// Forgets every seen nonce and rate window (tests).
void resetReplayStateForTest();

}  // namespace korvane
