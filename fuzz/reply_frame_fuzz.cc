// The phone's side of a version 4 answer: whatever comes back on the connection (first
// byte: how many bytes each read hands over), read by readReply for a request with a fixed
// reply key and nonce. Only a frame sealed under that key for that nonce is taken as sealed;
// a line is handed on unsealed; nothing else is taken at all. With the second byte odd, the
// rest is instead the sealed record's plaintext, sealed for the request, so the record
// reader is explored: it must give what parseSealedReplyRecord gives, and what it gives
// must encode back to a record that reads the same.
#include <cstdint>

#include "fuzz_support.h"
#include "phone/msg_client.h"
#include "wire/protocol.h"
#include "wire/reply.h"

using namespace korvane;

namespace {

const phone::BuiltMessage& request() {
  static const phone::BuiltMessage m = [] {
    phone::BuiltMessage b;
    b.version = kOuterVersionV4;
    for (std::size_t i = 0; i < b.nonce.size(); ++i) b.nonce[i] = static_cast<std::uint8_t>(i * 3);
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
    b.replyKey = SecretBytes(key);
    return b;
  }();
  return m;
}

bool sameRecord(const ServerReply& a, const ServerReply& b) {
  return a.status == b.status && a.stage == b.stage && a.reason == b.reason && a.msg == b.msg &&
         a.detail == b.detail && a.tsUnix == b.tsUnix && a.reqId == b.reqId &&
         a.look.has_value() == b.look.has_value() &&
         (!a.look || (a.look->known == b.look->known && a.look->app == b.look->app &&
                      a.look->title == b.look->title && a.look->window == b.look->window));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silenceLogs();
  if (size < 2) return 0;
  const std::size_t chunk = data[0];
  const bool recordMode = (data[1] & 1) != 0;
  const ByteView rest(data + 2, size - 2);
  const phone::BuiltMessage& req = request();

  Bytes wire(rest.begin(), rest.end());
  std::optional<Result<ServerReply>> parsed;
  if (recordMode) {
    if (rest.size() + aead::kTagSize > kReplySealedMax) return 0;
    std::array<std::uint8_t, 24> replyNonce{};
    replyNonce.fill(0x11);
    const std::size_t sealedLen = rest.size() + aead::kTagSize;
    wire = Bytes{kOuterVersionV4, kReplyFrameType, static_cast<std::uint8_t>(sealedLen >> 8),
                 static_cast<std::uint8_t>(sealedLen)};
    auto sealed =
        aead::seal(req.replyKey.view(), replyNonce, rest, replyAssociatedData(wire, req.nonce));
    FUZZ_CHECK(sealed.has_value());
    wire.insert(wire.end(), replyNonce.begin(), replyNonce.end());
    wire.insert(wire.end(), sealed->begin(), sealed->end());
    parsed = parseSealedReplyRecord(asText(rest));
  }
  fuzz::MemReader mem(wire, chunk);
  BufReader br(mem, 4096);
  auto r = phone::readReply(br, req);
  if (recordMode) {
    FUZZ_CHECK(r.has_value() == parsed->has_value());
    if (!r) return 0;
    FUZZ_CHECK(r->sealed && sameRecord(*r, **parsed));
    // What was read encodes to a record that reads the same (texts longer than a record
    // carries are cut on the way).
    auto back = parseSealedReplyRecord(encodeSealedReplyRecord(*r));
    FUZZ_CHECK(back.has_value());
    const bool cut =
        r->detail.size() > kReplyTextMax ||
        (r->look && (r->look->app.size() > kReplyTextMax || r->look->title.size() > kReplyTextMax));
    if (!cut) FUZZ_CHECK(sameRecord(*back, *r));
    return 0;
  }
  if (!r) return 0;
  if (r->sealed) {
    // Only the real key opens: a made-up frame cannot get here unless it was sealed for
    // this request, which random input is not.
    FUZZ_CHECK(!wire.empty() && wire[0] == kOuterVersionV4);
  } else {
    FUZZ_CHECK(!wire.empty() && wire[0] == '{');
  }
  return 0;
}
