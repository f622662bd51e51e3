// The two forms of the devices file and the sealing scheme they share with the migration
// command: records, parsing, serialisation in the file layout, the sealed-form recognition
// rule, and sealing a plaintext devices list under the devices key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"
#include "util/secret_json.h"

namespace korvane {

inline constexpr std::string_view sealedDevicesAlg = "xchacha20poly1305";
inline constexpr std::int64_t sealedDevicesVersion = 1;

// One paired device as the plaintext file holds it: "id", "key_hex", and the optional
// "name" and "paired_at" that pairing and renaming write (files without them, and daemons
// that ignore them, keep working).
struct DeviceConfig {
  std::string id;
  SecretString keyHex;        // 64 hex digits when written; either case when read
  std::string name;           // "name": what the person at the desktop calls it; empty: none
  std::int64_t pairedAt = 0;  // "paired_at": Unix seconds of the pairing; 0: not known
};

// The plaintext file: {"devices": [...]}.
struct DevicesConfigFile {
  std::vector<DeviceConfig> devices;
  // What else the file held, when read: whether it has the "devices" member at all (even
  // null or empty), and the names of its other members, in file order. A file of other
  // members only is not an empty list: a misspelt "devices" would otherwise open pairing
  // and the next write would drop the devices under it.
  bool hasDevicesMember = false;
  std::vector<SecretString> otherMembers;
};

// The sealed file: {"v": 1, "alg": "xchacha20poly1305", "nonce_b64": ..., "ct_b64": ...}.
struct SealedDevicesFileV1 {
  std::int64_t v = 0;
  std::string alg;
  std::string nonceB64;
  std::string ctB64;
};

// Parses the plaintext form. A top-level null or a missing/null list gives an empty list;
// a null list element is an entry with empty members. "name" must be a string and
// "paired_at" an integer when present.
Result<DevicesConfigFile> parseDevicesConfigFile(std::string_view text);

// Parses the members of the sealed form (no checks on their values).
Result<SealedDevicesFileV1> parseSealedDevicesFile(std::string_view text);

// The recognition rule: the bytes parse as the sealed record, "v" is 1, "alg" is exactly
// "xchacha20poly1305" and both base64 members are non-empty.
std::optional<SealedDevicesFileV1> recognizeSealedDevicesFile(std::string_view text);

// What a devices file's bytes are. A file that carries any member of the sealed record ("v",
// "alg", "nonce_b64", "ct_b64", in any case, whatever its value) but fails the recognition
// rule is neither sealed nor plaintext: it is a sealed file we cannot read (a newer format
// after a downgrade, a damaged wrapper), and reading it as a plaintext list without devices
// would let the next write replace every paired device's key.
enum class DevicesFileForm { kPlaintext, kSealed, kUnrecognisedSealed };

struct ClassifiedDevicesFile {
  DevicesFileForm form = DevicesFileForm::kPlaintext;
  std::optional<SealedDevicesFileV1> sealed;  // set for kSealed
  std::string reason;  // for kUnrecognisedSealed: which part of the rule failed
};

ClassifiedDevicesFile classifyDevicesFile(std::string_view text);

// The file layouts: two-space indent, keys in record order, no trailing newline. "name"
// and "paired_at" are written only when set, so a file without them keeps its layout.
Result<SecretString> marshalDevicesConfigFile(const DevicesConfigFile& f);
Result<std::string> marshalSealedDevicesFile(const SealedDevicesFileV1& w);

// Seals the exact plaintext bytes under the 32-byte devices key with a fresh random nonce and
// devicesFileLabel as associated data. Errors: "cipher setup: %v", "rand nonce: %w".
Result<SealedDevicesFileV1> sealDevicesPlaintext(ByteView key, std::string_view plaintext);

}  // namespace korvane
