// The daemon's ML-KEM-768 key pair: loaded from the server keys file at start-up, or made and
// stored when there is none (or when rotate_kyber_keys asks for a fresh one), checked, and
// installed for the message and pairing code. Installed once during start-up, before the
// listener exists; only read afterwards, without a lock.
#pragma once

#include <string>

#include "crypto/mlkem768.h"
#include "store/secret_json.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

// The file's record: {"kyber768_public": base64 of the 1184-byte encapsulation key,
// "kyber768_secret": base64 of the 64-byte seed d || z}.
struct ServerKeysRecord {
  std::string kyberPub;
  SecretString kyberPriv;
};

// Loads the key pair from `path` (empty: "server_keys.json"), or generates and stores one
// when the file does not exist or rotate_kyber_keys is set; logs one "[keys]" line.
// Errors: "reading %s: %w", "parsing %s: %w", "invalid %s: missing kyber768_public or
// kyber768_secret", and those of the two functions below (paths absolute).
Status loadOrCreateServerKeys(const std::string& path);

// Decodes and checks the record and installs the key state. `absPath` only names the file in
// errors: "decoding kyber768_secret in %s: %w", "kyber768_secret in %s has wrong length: got
// %d want %d", "decoding kyber768_public in %s: %w", "kyber768_public in %s has wrong length:
// got %d want %d", "server keys mismatch in %s: public key does not match private seed".
Status materializeServerKeys(const ServerKeysRecord& keys, const std::string& absPath);

// Makes a new key pair, writes it to `path` (through path + ".tmp", mode 0600, flushed; the
// folder is not created) and installs it. Errors: "marshal server keys: %w", "write %s: %w",
// "rename %s -> %s: %w", and those of materializeServerKeys.
Status generateAndSaveServerKeys(const std::string& path);

// The serialised file: two-space indent, public key first, no trailing newline.
Result<SecretString> marshalServerKeys(const ServerKeysRecord& keys);

// The installed decapsulation key, or nullptr before installation.
const mlkem768::DecapsulationKey* serverDecapKey();
// The installed 1184-byte encapsulation key, or empty before installation.
ByteView serverKyberPub();

// Test seam: back to "not installed".
void resetServerKeysForTest();

}  // namespace korvane
