// The daemon's ML-KEM-768 key pair: loaded from the server keys file at start-up, or made and
// stored when there is none (or when rotate_kyber_keys asks for a fresh one), and checked.
// The daemon object keeps it from start-up on; the message and pairing code only read it,
// without a lock.
#pragma once

#include <string>

#include "crypto/mlkem768.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/secret_json.h"

namespace korvane {

// The file's record: {"kyber768_public": base64 of the 1184-byte encapsulation key,
// "kyber768_secret": base64 of the 64-byte seed d || z}.
struct ServerKeysRecord {
  std::string kyberPub;
  SecretString kyberPriv;
};

// The expanded key pair: the decapsulation key every message and pairing uses, and the
// 1184-byte encapsulation key that phones encapsulate to.
struct ServerKeys {
  mlkem768::DecapsulationKey decapKey;
  Bytes kyberPub;
};

// Loads the key pair from `path` (empty: "server_keys.json"), or generates and stores one
// when the file does not exist or rotate_kyber_keys is set; logs one "[keys]" line.
// Errors: "reading %s: %w", "parsing %s: %w", "invalid %s: missing kyber768_public or
// kyber768_secret", and those of the two functions below (paths absolute).
Result<ServerKeys> loadOrCreateServerKeys(const std::string& path, bool rotate);

// Decodes and checks the record and expands the key. `absPath` only names the file in
// errors: "decoding kyber768_secret in %s: %w", "kyber768_secret in %s has wrong length: got
// %d want %d", "decoding kyber768_public in %s: %w", "kyber768_public in %s has wrong length:
// got %d want %d", "server keys mismatch in %s: public key does not match private seed".
Result<ServerKeys> materializeServerKeys(const ServerKeysRecord& keys, const std::string& absPath);

// Makes a new key pair, writes it to `path` (through a fresh temporary file beside it, mode
// 0600, flushed; the folder is not created) and returns it. Errors: "marshal server keys: %w",
// "write %s: %w", "rename %s -> %s: %w", and those of materializeServerKeys.
Result<ServerKeys> generateAndSaveServerKeys(const std::string& path);

// The serialised file: two-space indent, public key first, no trailing newline.
Result<SecretString> marshalServerKeys(const ServerKeysRecord& keys);

}  // namespace korvane
