// Opening a message: the outer frame (version 3 or 4), the acceptance checks, and the
// inner frame. decryptMessageFrame is the one entry point of the message handler.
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
#include "wire/protocol.h"

namespace korvane {

using MessageNonce = std::array<std::uint8_t, aead::kNonceSize>;

struct OpenedOuter {
  std::string deviceId;
  SecretBytes plaintext;  // timestamp and inner frame
  MessageNonce nonce{};
  std::uint8_t version = kOuterVersion;
  SecretBytes replyKey;  // version 4: the key the answer is sealed under
};

// What the answer to a message is sealed with: filled once a version 4 frame has opened,
// whatever is decided about it afterwards. Empty (a plain reply line) for version 3 and for
// every frame that did not open: without the device's key, nothing could be sealed.
struct ReplySeal {
  SecretBytes key;
  MessageNonce requestNonce{};
  bool sealed() const { return !key.empty(); }
};

struct DecryptedMessage {
  std::string deviceId;
  std::uint8_t msgType = 0;
  SecretBytes payload;
  std::uint8_t version = kOuterVersion;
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

// As decryptOuterV3 for a frame whose first byte is 4, with version 4's keys and
// associated data; every other frame goes to decryptOuterV3 (and its errors).
Result<OpenedOuter> decryptOuter(ByteView frame, const MessageKeys& keys);

// The outer frame opened (either version), then the acceptance checks (`replay`; a version
// 4 frame against `v4Window`, a version 3 one against version 3's), then the inner frame
// (version 4 also takes type 5, look). Once a version 4 frame has opened, `seal` holds what
// its answer is sealed with, also when a later check refuses the message.
Result<DecryptedMessage> decryptMessageFrame(ByteView frame, const MessageKeys& keys,
                                             ReplayGuard& replay, ReplySeal& seal,
                                             const FreshnessWindow& v4Window);
// The same where the answer is not sealed here (tools, benchmarks): version 4 frames are
// judged against the default window of 30 s.
Result<DecryptedMessage> decryptMessageFrame(ByteView frame, const MessageKeys& keys,
                                             ReplayGuard& replay);

}  // namespace korvane
