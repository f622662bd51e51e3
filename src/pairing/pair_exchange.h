// The daemon's half of the pairing exchange on the /pair route (the records and their
// layout are in wire/pairing.h). The phone proves it holds the pairing token, learns the
// daemon's public key and registers its device key; the daemon stores the device, reloads
// its registry and answers with a sealed acknowledgement.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "listener/listener.h"
#include "pairing/pair_hello_limiter.h"
#include "pairing/pair_token.h"
#include "store/device_registry.h"
#include "store/server_keys.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

inline constexpr std::chrono::seconds kPairConnTimeout{25};
inline constexpr std::chrono::seconds kPairWriteTimeout{5};
// How long a pairing waits for another writer of the devices file to finish.
inline constexpr std::chrono::seconds kDevicesWriteWait{10};
inline constexpr std::int64_t kServerKeyLifetimeSeconds = 120;
inline constexpr std::size_t kPairReaderSize = 8192;
// The hello is about 60 bytes; a line this long is not a hello.
inline constexpr std::size_t kPairHelloMaxLine = 4096;
inline constexpr std::string_view kAssignedDeviceIdPrefix = "ios-";

extern const Error errHelloLineTooLong;  // "line too long"

// The configuration's pairing keys.
struct PairSettings {
  bool rotateDevicePskOnRepair = false;  // rotate_device_psk_on_repair
  std::int64_t pairHelloMaxPerMin = 0;   // pair_hello_max_per_min; zero or below: 30
};

// A pairing that went through: the device as stored, and the token it spent.
struct PairedEvent {
  std::uint64_t tokenGeneration = 0;
  std::string deviceId;
  std::string name;
};

// Everything the route reads and changes; the daemon object owns all of it.
struct PairContext {
  const PairSettings& settings;
  const ServerKeys* serverKeys;  // null until start-up has loaded them
  DeviceRegistry& devices;
  PairToken& token;
  PairHelloLimiter& helloLimiter;
  // Serialises the writers of the devices file (a pairing, a rename or revocation from the
  // desktop): each reads the file, changes it and writes it whole. Null: no other writer.
  std::mutex* devicesWriteMu = nullptr;
  // Told of every pairing after its acknowledgement is written (the desktop's notice, a
  // `korvane pair` waiting for it); may be empty.
  std::function<void(const PairedEvent&)> onPaired;
};

// Runs the whole exchange on a connection whose preface has been read, and closes it on
// every way out. Nothing is written to the phone on failure; the listener logs the error,
// which ends in " (from HOST:PORT)", the peer's address.
// The device is stored with the name the token was issued for (else the name it had, else
// its id) and the time of the pairing.
Status handlePairConn(PairContext& ctx, PreReadConn& conn);

// The host part of a remote address text ("[::1]:5000" -> "::1"); the whole text when it
// cannot be split or its host is empty.
std::string remoteIP(std::string_view remoteAddr);

// Writes the nonce, then the sealed acknowledgement, as two writes; "bad nonce size" for a
// nonce that is not 24 bytes; the first failing write's error is returned unchanged.
Status writePairAck(const std::function<Status(ByteView)>& write, ByteView nonce, ByteView sealed);

// 2n lower-case hex digits of n bytes from the system random source.
Result<std::string> randHex(std::size_t n);

}  // namespace korvane
