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

// Version 4: a label for each key and each associated data, one per direction, so nothing
// sealed by the phone can be taken for something the daemon sealed, or the other way round,
// and nothing of version 4 for anything of version 3.
inline constexpr std::string_view msgKeyLabelToDaemonV4 = "korvane/msg-aead/phone-to-daemon-v4";
inline constexpr std::string_view msgKeyLabelToPhoneV4 = "korvane/msg-aead/daemon-to-phone-v4";
inline constexpr std::string_view msgAdLabelToDaemonV4 = "korvane/msg-ad/phone-to-daemon-v4";
inline constexpr std::string_view msgAdLabelToPhoneV4 = "korvane/msg-ad/daemon-to-phone-v4";
inline constexpr std::string_view pairKeyLabelToDaemonV4 = "korvane/pair-aead/phone-to-daemon-v4";
inline constexpr std::string_view pairKeyLabelToPhoneV4 = "korvane/pair-aead/daemon-to-phone-v4";
inline constexpr std::string_view pairAdLabelToDaemonV4 = "korvane/pair-ad/phone-to-daemon-v4";
inline constexpr std::string_view pairAdLabelToPhoneV4 = "korvane/pair-ad/daemon-to-phone-v4";

static_assert(msgKeyInfoLabel.size() == 19);
static_assert(msgKeyLabelToDaemonV4.size() == 35 && msgKeyLabelToPhoneV4.size() == 35);
static_assert(msgAdLabelToDaemonV4.size() == 33 && msgAdLabelToPhoneV4.size() == 33);
static_assert(pairKeyLabelToDaemonV4.size() == 36 && pairKeyLabelToPhoneV4.size() == 36);
static_assert(pairAdLabelToDaemonV4.size() == 34 && pairAdLabelToPhoneV4.size() == 34);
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
// Version 4 only: which window has the focus, answered in the sealed reply.
inline constexpr std::uint8_t kMsgLook = 5;
// The highest type each outer version carries.
inline constexpr std::uint8_t kLastMsgTypeV3 = kMsgDisarm;
inline constexpr std::uint8_t kLastMsgTypeV4 = kMsgLook;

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

// ---- Outer message frame, version 4 ----
// The same layout as version 3 behind its own version byte, so the cheap checks (version,
// identifier, lengths, a paired device) are the same and come before any public-key work.
// Its keys and associated data differ: the request is sealed under msgKeyLabelToDaemonV4
// with msgAdLabelToDaemonV4 in front of the header; the daemon answers with a reply frame
// sealed under msgKeyLabelToPhoneV4, bound to the request's nonce.

inline constexpr std::uint8_t kOuterVersionV4 = 4;
inline constexpr std::size_t kOuterAdV4Fixed = msgAdLabelToDaemonV4.size() + kOuterAdFixed;
static_assert(kOuterAdV4Fixed == 1126);

// ---- Reply frame, version 4 (daemon to phone) ----
// version (4), reply type (2), L (2, big-endian), nonce (24), sealed reply record (L bytes:
// ciphertext and tag). Associated data: msgAdLabelToPhoneV4, the frame's first four bytes,
// and the request's nonce. The nonce is drawn afresh for every reply: a replayed request
// gets its refusal sealed under the same key as the first answer, and a repeated nonce
// there would give both away. A phone tells the frame from a plain reply line (which
// begins with '{') by its first byte.

inline constexpr std::uint8_t kReplyFrameType = 2;
inline constexpr std::size_t kReplyHeaderSize = 4;
inline constexpr std::size_t kReplyFrameFixed = kReplyHeaderSize + aead::kNonceSize;
inline constexpr std::size_t kReplyAdSize =
    msgAdLabelToPhoneV4.size() + kReplyHeaderSize + aead::kNonceSize;
// The sealed record's length must fit the 2-byte field.
inline constexpr std::size_t kReplySealedMax = 65535;
inline constexpr std::size_t kReplyFrameMax = kReplyFrameFixed + kReplySealedMax;
static_assert(kReplyFrameFixed == 28);
static_assert(kReplyAdSize == 61);
static_assert(kOuterVersionV4 != '{' && kOuterVersion != '{');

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
// Version 4 is version 2's hello with register and acknowledgement sealed under keys and
// associated data of their own, one per direction; a daemon that takes it also takes
// message frames of version 4. There is no version 3.
inline constexpr std::int64_t kPairHelloV4 = 4;
// The link parameter naming the newest pairing version the daemon takes ("pv"); a daemon
// takes every version up to it (1, 2 and 4), and a link without it offers version 1 only.
inline constexpr std::string_view kPairUriHelloParam = "pv";
inline constexpr std::int64_t kPairHelloNewest = kPairHelloV4;
// Pairing associated data: label, KEM ciphertext, the sealed message's own nonce.
inline constexpr std::size_t kPairAdSize =
    pairAdLabel.size() + mlkem768::kCiphertextSize + aead::kNonceSize;
static_assert(kPairAdSize == 1116);
// Version 4: the register's associated data is its label, the ciphertext and the register
// nonce; the acknowledgement's is its label, the ciphertext, the register nonce and its own
// nonce, so an acknowledgement answers one register only.
inline constexpr std::size_t kPairRegisterAdV4Size =
    pairAdLabelToDaemonV4.size() + mlkem768::kCiphertextSize + aead::kNonceSize;
inline constexpr std::size_t kPairAckAdV4Size =
    pairAdLabelToPhoneV4.size() + mlkem768::kCiphertextSize + 2 * aead::kNonceSize;
static_assert(kPairRegisterAdV4Size == 1146);
static_assert(kPairAckAdV4Size == 1170);
// The register frame: ctLen (2, big-endian), KEM ciphertext, nonce, sealed register record
// up to the phone's half-close.
inline constexpr std::size_t kPairCtLenMax = 4096;
inline constexpr std::size_t kPairSealedMax = 65536;
// Fingerprint of the daemon's public key: the first 16 bytes of its SHA-256.
inline constexpr std::size_t kFingerprintBytes = 16;

}  // namespace korvane
