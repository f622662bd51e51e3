#include "wire/pairing.h"

#include <fmt/format.h>

#include "crypto/hkdf.h"
#include "crypto/sha256.h"
#include "util/encoding.h"
#include "util/json.h"

namespace korvane {

namespace {

// Clears every string held by a JSON value that carried a secret.
void wipeJsonStrings(Json& j) {
  if (j.is_string()) {
    wipeString(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& v : j) wipeJsonStrings(v);
  }
}

}  // namespace

std::string fp16Hex(ByteView key) {
  const Sha256Digest d = sha256(key);
  return hexEncode(ByteView(d.data(), kFingerprintBytes));
}

std::string formatPairURI(std::string_view host, std::int64_t port, std::string_view token,
                          std::string_view fp, std::int64_t exp) {
  return fmt::format("{}v={}&host={}&port={}&token={}&fp={}&exp={}&{}={}", kPairUriPrefix,
                     kPairUriVersion, host, port, token, fp, exp, kPairUriHelloParam,
                     kPairHelloNewest);
}

Result<SecretBytes> derivePairKey(ByteView sharedSecret, ByteView tokenBytes) {
  SecretBytes key(aead::kKeySize);
  if (auto st = hkdfSha256Into(tokenBytes, sharedSecret, asBytes(pairKeyInfoLabel), key.span());
      !st) {
    return fail(Error(std::string(st.error().text)));
  }
  return key;
}

Bytes pairAssociatedData(ByteView ct, ByteView nonce) {
  Bytes ad;
  ad.reserve(pairAdLabel.size() + ct.size() + nonce.size());
  const ByteView label = asBytes(pairAdLabel);
  ad.insert(ad.end(), label.begin(), label.end());
  ad.insert(ad.end(), ct.begin(), ct.end());
  ad.insert(ad.end(), nonce.begin(), nonce.end());
  return ad;
}

Result<PairKeysV4> derivePairKeysV4(ByteView sharedSecret, ByteView tokenBytes) {
  PairKeysV4 keys{SecretBytes(aead::kKeySize), SecretBytes(aead::kKeySize)};
  if (auto st = hkdfSha256IntoEach(tokenBytes, sharedSecret,
                                   {{asBytes(pairKeyLabelToDaemonV4), keys.toDaemon.span()},
                                    {asBytes(pairKeyLabelToPhoneV4), keys.toPhone.span()}});
      !st) {
    return fail(Error(std::string(st.error().text)));
  }
  return keys;
}

namespace {

Bytes labelled(std::string_view label, std::initializer_list<ByteView> parts) {
  Bytes ad(label.begin(), label.end());
  for (ByteView p : parts) ad.insert(ad.end(), p.begin(), p.end());
  return ad;
}

}  // namespace

Bytes pairRegisterAssociatedDataV4(ByteView ct, ByteView registerNonce) {
  return labelled(pairAdLabelToDaemonV4, {ct, registerNonce});
}

Bytes pairAckAssociatedDataV4(ByteView ct, ByteView registerNonce, ByteView ackNonce) {
  return labelled(pairAdLabelToPhoneV4, {ct, registerNonce, ackNonce});
}

std::string pairHelloLine(std::string_view tokenText) {
  Json j = Json::object();
  j["op"] = "hello";
  j["v"] = kPairHelloV1;
  j["token"] = std::string(tokenText);
  std::string line = jsonCompact(j);
  wipeJsonStrings(j);
  line.push_back('\n');
  return line;
}

std::string pairHelloV2Line() {
  Json j = Json::object();
  j["op"] = "hello";
  j["v"] = kPairHelloV2;
  return jsonCompact(j) + "\n";
}

std::string pairHelloV4Line() {
  Json j = Json::object();
  j["op"] = "hello";
  j["v"] = kPairHelloV4;
  return jsonCompact(j) + "\n";
}

Result<std::int64_t> checkPairHello(const PairHello& hello) {
  if (hello.op != "hello") return fail(Error("unexpected hello op/v"));
  if (hello.v == kPairHelloV1) {
    if (hello.token.empty()) return fail(Error("missing token"));
    return kPairHelloV1;
  }
  if ((hello.v == kPairHelloV2 || hello.v == kPairHelloV4) && !hello.hasToken) return hello.v;
  return fail(Error("unexpected hello op/v"));
}

std::string serverKeyLine(ByteView pub, std::int64_t expiresUnix) {
  Json j = Json::object();
  j["op"] = "server_key";
  j["v"] = 1;
  j["kid"] = "1";
  j["kyber_pub_b64"] = base64StdEncode(pub);
  j["fp16_hex"] = fp16Hex(pub);
  j["expires_unix"] = expiresUnix;
  return jsonCompact(j) + "\n";
}

std::string pairRegisterJson(std::string_view deviceId, std::string_view deviceKeyHex,
                             std::int64_t version) {
  Json j = Json::object();
  j["op"] = "register";
  j["v"] = version;
  j["device_id"] = std::string(deviceId);
  j["device_key_hex"] = std::string(deviceKeyHex);
  std::string out = jsonCompact(j);
  wipeJsonStrings(j);
  return out;
}

Result<PairHello> parsePairHello(std::string_view text) {
  auto j = parseSecretJson(text);
  if (!j) return fail(j.error());
  if (auto st = secretJsonRequireRecord(*j); !st) return fail(st.error());
  PairHello h;
  if (j->is_object()) {
    if (auto st = secretJsonGetString(*j, "op", h.op); !st) return fail(st.error());
    if (auto st = secretJsonGetInt64(*j, "v", h.v); !st) return fail(st.error());
    if (auto st = secretJsonGetString(*j, "token", h.token); !st) return fail(st.error());
    const SecretJson* tok = secretJsonFind(*j, "token");
    h.hasToken = tok != nullptr && !tok->is_null();
  }
  return h;
}

Result<PairRegister> parsePairRegister(std::string_view text) {
  auto j = parseSecretJson(text);
  if (!j) return fail(j.error());
  if (auto st = secretJsonRequireRecord(*j); !st) return fail(st.error());
  PairRegister r;
  if (j->is_object()) {
    if (auto st = secretJsonGetString(*j, "op", r.op); !st) return fail(st.error());
    if (auto st = secretJsonGetInt64(*j, "v", r.v); !st) return fail(st.error());
    if (auto st = secretJsonGetString(*j, "device_id", r.deviceId); !st) return fail(st.error());
    if (auto st = secretJsonGetString(*j, "device_key_hex", r.deviceKeyHex); !st) {
      return fail(st.error());
    }
  }
  return r;
}

Bytes encodeRegisterFrame(ByteView ct, ByteView nonce, ByteView sealed) {
  Bytes out;
  out.reserve(2 + ct.size() + nonce.size() + sealed.size());
  out.push_back(static_cast<std::uint8_t>(ct.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(ct.size() & 0xff));
  out.insert(out.end(), ct.begin(), ct.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<PairBinaryFrame> readPairBinaryFrame(ByteReader& r) {
  std::array<std::uint8_t, 2> lenBuf{};
  if (auto st = readFull(r, lenBuf); !st) return fail(wrapf(st.error(), "read ctLen"));
  const std::size_t ctLen = std::size_t{lenBuf[0]} << 8 | lenBuf[1];
  if (ctLen == 0 || ctLen > kPairCtLenMax) return fail(errorf("invalid ctLen={}", ctLen));

  PairBinaryFrame f;
  f.ct.resize(ctLen);
  if (auto st = readFull(r, f.ct); !st) return fail(wrapf(st.error(), "read ct"));
  if (auto st = readFull(r, f.nonce); !st) return fail(wrapf(st.error(), "read nonce"));

  // The sealed register runs to the phone's half-close; whatever lies past the bound is
  // left unread.
  f.sealed.resize(kPairSealedMax);
  std::size_t got = 0;
  while (got < kPairSealedMax) {
    auto n = r.read(f.sealed.data() + got, kPairSealedMax - got);
    if (!n) return fail(wrapf(n.error(), "read ciphertext"));
    if (*n == 0) break;
    got += *n;
  }
  f.sealed.resize(got);
  if (got < aead::kTagSize) return fail(Error("ciphertext too short"));
  return f;
}

std::string pairAckRecord(std::string_view deviceId, std::int64_t version) {
  // Keys in this order and without a line feed.
  Json j = Json::object();
  j["device_id"] = std::string(deviceId);
  j["op"] = "ok";
  j["v"] = version;
  return jsonCompact(j);
}

}  // namespace korvane
