// The pairing exchange's records as both ends write and read them. In four messages the phone
// proves it holds the pairing token, learns the daemon's ML-KEM-768 public key, and delivers
// its device id and 32-byte device key sealed under a key only it and the daemon can derive;
// the daemon answers with a sealed acknowledgement.
//
//   phone  -> daemon  hello:      {"op":"hello","v":2} and a line feed (version 2), or
//                                 {"op":"hello","v":1,"token":"..."} (version 1, old phones)
//   daemon -> phone   server key: {"op":"server_key","v":1,"kid":"1","kyber_pub_b64":...,
//                                  "fp16_hex":...,"expires_unix":...} and a line feed
//   phone  -> daemon  register:   ctLen (2, big-endian), ML-KEM ciphertext, 24-byte nonce,
//                                 sealed {"op":"register","v":1,"device_id","device_key_hex"}
//                                 up to the phone's half-close
//   daemon -> phone   ack:        24-byte nonce, sealed {"device_id":...,"op":"ok","v":1}
//
// Version 2 never sends the token: the daemon answers while a token is active, and the
// token (the key-derivation salt) is spent only by a register that opens. Version 1 spends
// it on the hello. Version 4 ({"op":"hello","v":4}) is version 2 with the register and the
// acknowledgement sealed under a key each (pairKeyLabelToDaemonV4, pairKeyLabelToPhoneV4)
// and associated data of their own, "v":4 in both records, and an acknowledgement bound to
// the register's nonce; a phone that pairs with it sends message frames of version 4.
//
// The QR code carries korvane://pair?v=3&host=H&port=P&token=T&fp=F&exp=E&pv=4.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"
#include "util/net.h"
#include "util/secret_json.h"
#include "wire/protocol.h"

namespace korvane {

// The first 16 bytes of SHA-256 over `key`, in lower-case hex: the fingerprint of the
// daemon's public key that the QR code and the server key line carry.
std::string fp16Hex(ByteView key);

// korvane://pair?v=3&host=%s&port=%d&token=%s&fp=%s&exp=%d&pv=4, every value inserted as it
// is; pv names the newest pairing version the daemon takes. The result holds the token: wipe
// it after use.
std::string formatPairURI(std::string_view host, std::int64_t port, std::string_view token,
                          std::string_view fp, std::int64_t exp);

// The pairing key: HKDF-SHA256(ikm = shared secret, salt = the token's 16 bytes, info =
// pairKeyInfoLabel), 32 bytes. The error is the primitive's own text.
Result<SecretBytes> derivePairKey(ByteView sharedSecret, ByteView tokenBytes);

// pairAdLabel || KEM ciphertext || the nonce of the message being sealed or opened.
Bytes pairAssociatedData(ByteView ct, ByteView nonce);

// Version 4's two pairing keys, from the same input keying material and salt as the
// version 1 key: the register's (info pairKeyLabelToDaemonV4) and the acknowledgement's
// (info pairKeyLabelToPhoneV4).
struct PairKeysV4 {
  SecretBytes toDaemon;
  SecretBytes toPhone;
};
Result<PairKeysV4> derivePairKeysV4(ByteView sharedSecret, ByteView tokenBytes);

// pairAdLabelToDaemonV4 || KEM ciphertext || register nonce.
Bytes pairRegisterAssociatedDataV4(ByteView ct, ByteView registerNonce);
// pairAdLabelToPhoneV4 || KEM ciphertext || register nonce || acknowledgement nonce.
Bytes pairAckAssociatedDataV4(ByteView ct, ByteView registerNonce, ByteView ackNonce);

// ---- hello ----

// {"op":"hello","v":1,"token":"..."} and a line feed. Holds the token: wipe it after use.
std::string pairHelloLine(std::string_view tokenText);
// {"op":"hello","v":2} and a line feed: no token, nothing secret.
std::string pairHelloV2Line();
// {"op":"hello","v":4} and a line feed: no token, nothing secret.
std::string pairHelloV4Line();

struct PairHello {
  std::string op;
  std::int64_t v = 0;
  SecretString token;
  bool hasToken = false;  // a "token" member that is not null, even an empty one
};

// The hello's version when it is one the daemon takes: op exactly "hello" and v 1 with a
// non-empty token, or v 2 or 4 without a token member. Errors: "unexpected hello op/v" (also
// for a version 2 or 4 hello that carries a token: that is no hello of any form),
// "missing token".
Result<std::int64_t> checkPairHello(const PairHello& hello);

// ---- server key ----

// The daemon's answer to a hello (line feed included): its ML-KEM public key, the key's
// fingerprint and when the offer ends.
std::string serverKeyLine(ByteView pub, std::int64_t expiresUnix);

// ---- register ----

// {"op":"register","v":1,"device_id":"...","device_key_hex":"..."} ("v":4 for version 4).
// Holds the key: wipe it after use.
std::string pairRegisterJson(std::string_view deviceId, std::string_view deviceKeyHex,
                             std::int64_t version = 1);

struct PairRegister {
  std::string op;
  std::int64_t v = 0;
  std::string deviceId;
  SecretString deviceKeyHex;
};

// Parse the two JSON records the daemon receives (null counts as an empty record; unknown
// keys are ignored, names match without regard to case, a wrong type is an error). The text
// lives only in wiped memory and parse errors quote none of it. No check of the values.
Result<PairHello> parsePairHello(std::string_view text);
Result<PairRegister> parsePairRegister(std::string_view text);

struct PairBinaryFrame {
  Bytes ct;
  std::array<std::uint8_t, aead::kNonceSize> nonce{};
  Bytes sealed;
};

// ctLen, ciphertext, nonce and sealed register, as the phone sends them.
Bytes encodeRegisterFrame(ByteView ct, ByteView nonce, ByteView sealed);

// Reads ctLen, the ciphertext, the nonce and the sealed register (to the end of the stream,
// at most 65536 bytes). Errors: "read ctLen: %w", "invalid ctLen=%d", "read ct: %w",
// "read nonce: %w", "read ciphertext: %w", "ciphertext too short".
Result<PairBinaryFrame> readPairBinaryFrame(ByteReader& r);

// ---- acknowledgement ----

// The record the daemon seals for the phone once the device is saved:
// {"device_id":"...","op":"ok","v":1} ("v":4 for version 4).
std::string pairAckRecord(std::string_view deviceId, std::int64_t version = 1);

}  // namespace korvane
