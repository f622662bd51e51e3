// The phone's side of a version 4 pairing acknowledgement, for a fixed register (fixed token,
// randomness and server key). With the first byte even, the rest is what came back on the
// connection, opened by openPairAck: only an acknowledgement sealed under the register's
// acknowledgement key for that register opens, which random input is not. With it odd, the
// rest is the acknowledgement's plaintext, sealed as the daemon seals it, so the record
// checks are explored: taken exactly when it is a JSON object with op "ok", v 4 and a
// device id, which comes back unchanged.
#include <cstdint>

#include "fuzz_support.h"
#include "phone/pair_client.h"
#include "util/json.h"
#include "wire/pairing.h"
#include "wire/protocol.h"

using namespace korvane;

namespace {

const phone::RegisterFrame& fixedRegister() {
  static const phone::RegisterFrame reg = [] {
    fuzz::setUpMessageWorld();
    phone::PairRandomness r;
    r.encapsulation.emplace();
    r.encapsulation->fill(0x3c);
    r.registerNonce.emplace();
    r.registerNonce->fill(0x4d);
    const Bytes token(kPairTokenSize, 0x6e);
    auto f = phone::buildRegisterFrame(
        fuzz::fixedServerPub(), token,
        asBytes(pairRegisterJson("fuzz-phone", std::string(64, 'f'), kPairHelloV4)), r,
        kPairHelloV4);
    FUZZ_CHECK(f.has_value());
    return std::move(*f);
  }();
  return reg;
}

// An independent reading of what the phone must take.
std::optional<std::string> expectedId(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  std::string op, id;
  std::int64_t v = 0;
  if (!jsonGetString(*j, "op", op) || !jsonGetString(*j, "device_id", id) ||
      !jsonGetInt64(*j, "v", v)) {
    return std::nullopt;
  }
  if (op != "ok" || v != kPairHelloV4 || id.empty()) return std::nullopt;
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const phone::RegisterFrame& reg = fixedRegister();
  const ByteView rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    FUZZ_CHECK(!phone::openPairAck(reg, rest).has_value());
    return 0;
  }
  std::array<std::uint8_t, aead::kNonceSize> ackNonce{};
  ackNonce.fill(0x2b);
  auto sealed = aead::seal(reg.ackKey.view(), ackNonce, rest,
                           pairAckAssociatedDataV4(reg.ciphertext, reg.nonce, ackNonce));
  FUZZ_CHECK(sealed.has_value());
  Bytes ack(ackNonce.begin(), ackNonce.end());
  ack.insert(ack.end(), sealed->begin(), sealed->end());
  auto id = phone::openPairAck(reg, ack);
  const auto want = expectedId(asText(rest));
  FUZZ_CHECK(id.has_value() == want.has_value());
  if (id) FUZZ_CHECK(*id == *want);
  // The version 1 layout of the same acknowledgement never opens for a version 4 register.
  auto v1 =
      aead::seal(reg.ackKey.view(), ackNonce, rest, pairAssociatedData(reg.ciphertext, ackNonce));
  Bytes oldAck(ackNonce.begin(), ackNonce.end());
  oldAck.insert(oldAck.end(), v1->begin(), v1->end());
  FUZZ_CHECK(!phone::openPairAck(reg, oldAck).has_value());
  return 0;
}
