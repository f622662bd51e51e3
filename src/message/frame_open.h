// Opening a message: the outer frame (version 3), the acceptance checks, and the inner
// frame. decryptMessageFrame is the one entry point of the message handler.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "crypto/aead.h"
#include "message/acceptance.h"
#include "store/device_registry.h"
#include "store/server_keys.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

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

// What opening a frame reads: the server key pair (null before start-up has loaded it) and
// the device registry.
struct MessageKeys {
  const ServerKeys* server = nullptr;
  const DeviceRegistry& devices;
};

// The message key (see deriveMessageKey). Error: "hkdf derive AEAD key: %w".
Result<SecretBytes> deriveAEADKey(ByteView staticKey, ByteView sharedSecret);

// Checks the outer frame's header and lengths and finds the device (all before any
// public-key work), then decapsulates, derives and opens. Errors in the order of the checks:
// "frame too short: %d", "unsupported protocol version: %d", "unexpected msgType: %d",
// "invalid idLen: %d", "frame too short for idLen=%d", "crypto not initialized (devices map
// nil)", "unknown deviceID: %q", "serverDecapKey is nil", "frame too short for kemCtLen",
// "invalid kemCtLen: got %d expected %d", "frame too short for kemCt", "frame too short for
// nonce+ciphertext", "ML-KEM decapsulation failed: %w", the key derivation's, "AEAD.Open
// failed for device %q: %v".
Result<OpenedOuter> decryptOuterV3(ByteView frame, const MessageKeys& keys);

// The outer frame opened, then the acceptance checks (`replay`), then the inner frame.
Result<DecryptedMessage> decryptMessageFrame(ByteView frame, const MessageKeys& keys,
                                             ReplayGuard& replay);

}  // namespace korvane
