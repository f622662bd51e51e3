// Shared pieces of the fuzz harnesses: an in-memory byte stream that hands out its bytes in
// chunks the input chooses (so buffer-boundary handling is explored too), a check that ends
// the run loudly, a log sink, and the fixed daemon state (server key, one paired device,
// frozen clock) the message harnesses open frames against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging/writer.h"
#include "message/frame_open.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/net.h"

namespace korvane::fuzz {

// A broken invariant is a finding: report it and abort so the engine keeps the input.
#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

// Reads from a byte view at most `chunk` bytes per call (0: no limit); read() returns 0 at
// the end, like a peer's half-close.
class MemReader : public ByteReader {
 public:
  MemReader(ByteView data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override;
  std::size_t consumed() const { return pos_; }

 private:
  ByteView data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Swallows log lines: harness runs must not spend their time formatting to a terminal.
class NullWriter : public Writer {
 public:
  Status write(std::string_view) override { return {}; }
};
void silenceLogs();

// The fixed world of the message harnesses, set up once per process: the server key pair
// from a fixed seed, one paired device with a fixed key in a plaintext devices file, the
// clock frozen at kFixedNow.
inline constexpr std::int64_t kFixedNow = 1700000000;
inline constexpr std::string_view kDeviceId = "fuzz-dev";
void setUpMessageWorld();
ByteView fixedDeviceKey();   // 32 bytes
ByteView fixedServerPub();   // 1184 bytes
// The fixed server key pair and the registry holding the fixed device.
MessageKeys messageKeys();

// The outer frame header (version, type, id length, id, KEM ciphertext length, ciphertext)
// and the message key for the fixed device, from fixed encapsulation randomness.
struct FixedOuter {
  Bytes header;   // the associated data of the frame
  SecretBytes key;
};
const FixedOuter& fixedOuter();

// Seals `plaintext` (timestamp and inner frame) into a complete outer frame for the fixed
// device, with a fixed nonce.
Bytes sealFixedFrame(ByteView plaintext);

// The same for version 4: the header, its request key and the key its reply is sealed under.
struct FixedOuterV4 {
  Bytes header;  // version 4, type, id length, id, KEM ciphertext length, ciphertext
  SecretBytes toDaemon;
  SecretBytes toPhone;
};
const FixedOuterV4& fixedOuterV4();
Bytes sealFixedFrameV4(ByteView plaintext);
// The nonce of every fixed frame.
ByteView fixedFrameNonce();

}  // namespace korvane::fuzz
