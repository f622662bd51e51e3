// The message frames both ends build and read: the inner frame that names the sender and
// carries the payload, the timestamp in front of it, the clear header of the outer frame,
// and the message key derivation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"
#include "wire/protocol.h"

namespace korvane {

struct InnerFrame {
  std::string deviceId;
  std::uint8_t msgType = 0;
  ByteView payload;  // a view into the decoded frame
};

// The inner frame, version 1. The caller keeps deviceId within 65,535 bytes and the payload
// within 2^32 - 1 bytes (a frame is at most 65,535 bytes in all).
Bytes encodeInnerFrame(std::string_view deviceId, std::uint8_t msgType, ByteView payload);

// Errors: "frame too short", "unsupported frame version=%d", "invalid msgType=%d",
// "deviceIDLen invalid", "length mismatch: have=%d want=%d".
Result<InnerFrame> decodeMessageFrame(ByteView frame);

// The sealed plaintext's first 8 bytes: Unix seconds, big-endian.
void appendTimestamp(Bytes& out, std::int64_t unixSeconds);
// Reads the first 8 bytes of `b`, which the caller has checked are there.
std::int64_t readTimestamp(ByteView b);

// The outer frame up to the KEM ciphertext: version, type, N, identifier, ciphertext length.
// The caller keeps deviceId within 1..255 bytes.
Bytes outerFrameHeader(std::string_view deviceId);

// The message key: HKDF-SHA256 with the KEM shared secret as input keying material, the
// device's key as salt and msgKeyInfoLabel as info; 32 bytes. The error is the primitive's
// own text: callers say what they were doing.
Result<SecretBytes> deriveMessageKey(ByteView deviceKey, ByteView sharedSecret);

}  // namespace korvane
