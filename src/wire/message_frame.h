// The message frames both ends build and read: the inner frame that names the sender and
// carries the payload, the timestamp in front of it, the clear header of the outer frame,
// the message key derivation (version 3: one key; version 4: one key per direction) and the
// version 4 associated data and approve payload.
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

// Errors: "frame too short", "unsupported frame version=%d", "invalid msgType=%d" (a type
// of 0 or above `lastType`: kLastMsgTypeV3 in a version 3 frame, kLastMsgTypeV4 in a
// version 4 one), "deviceIDLen invalid", "length mismatch: have=%d want=%d".
Result<InnerFrame> decodeMessageFrame(ByteView frame, std::uint8_t lastType = kLastMsgTypeV3);

// The sealed plaintext's first 8 bytes: Unix seconds, big-endian.
void appendTimestamp(Bytes& out, std::int64_t unixSeconds);
// Reads the first 8 bytes of `b`, which the caller has checked are there.
std::int64_t readTimestamp(ByteView b);

// The outer frame up to the KEM ciphertext: version, type, N, identifier, ciphertext length.
// The caller keeps deviceId within 1..255 bytes.
Bytes outerFrameHeader(std::string_view deviceId, std::uint8_t version = kOuterVersion);

// The message key: HKDF-SHA256 with the KEM shared secret as input keying material, the
// device's key as salt and msgKeyInfoLabel as info; 32 bytes. The error is the primitive's
// own text: callers say what they were doing.
Result<SecretBytes> deriveMessageKey(ByteView deviceKey, ByteView sharedSecret);

// Version 4's two keys, from the same input keying material and salt as version 3's: the
// request's (info msgKeyLabelToDaemonV4) and the reply's (info msgKeyLabelToPhoneV4).
struct MessageKeysV4 {
  SecretBytes toDaemon;
  SecretBytes toPhone;
};
Result<MessageKeysV4> deriveMessageKeysV4(ByteView deviceKey, ByteView sharedSecret);

// A version 4 request's associated data: msgAdLabelToDaemonV4, then the frame's bytes before
// the nonce (`header`: version, type, N, identifier, ciphertext length, ciphertext).
Bytes requestAssociatedDataV4(ByteView header);

// ---- The approve payload of version 4 ----

// {"window":"TOKEN"}: an approval that lets a secret through only into the window `look`
// named with that token. An empty payload is an approval for whatever window is judged.
std::string approvePayloadForWindow(std::string_view windowToken);

// The window token an approve payload carries: empty for an empty payload. Errors (the
// payload is never quoted): "approve payload is not a JSON object with a window token".
Result<std::string> windowFromApprovePayload(ByteView payload);

// A window token is this long at most (the daemon's are 32 hex digits).
inline constexpr std::size_t kWindowTokenMax = 128;

}  // namespace korvane
