#include "phone/pair_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "crypto/random.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/net.h"
#include "util/quote.h"

namespace korvane::phone {

namespace {

constexpr std::size_t kServerKeyLineMax = 8192;  // the real line is about 1.7 KB
constexpr std::size_t kAckMax = 65536;

Error cryptoErr(std::string_view ctx, const CryptoError& e) {
  return errorf("{}: {}", ctx, e.text);
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <typename T>
bool parseInt(std::string_view s, T& out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, out);
  return r.ec == std::errc() && r.ptr == end;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<PairUri> parsePairUri(std::string_view uri) {
  if (uri.size() < kPairUriPrefix.size() ||
      toLower(uri.substr(0, kPairUriPrefix.size())) != kPairUriPrefix) {
    return fail(Error("pairing uri: not a korvane://pair link"));
  }
  std::string_view query = uri.substr(kPairUriPrefix.size());
  // A QR reader may hand the text over with a trailing line break.
  while (!query.empty() && (query.back() == '\n' || query.back() == '\r')) query.remove_suffix(1);

  PairUri out;
  std::vector<std::string> seen;
  bool haveV = false, havePort = false, haveExp = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    const std::string_view key = part.substr(0, eq);
    const std::string_view val = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return fail(errorf("pairing uri: repeated parameter {}", quote(key)));
    }
    seen.emplace_back(key);
    if (key == "v") {
      int v = 0;
      if (!parseInt(val, v) || v != kPairUriVersion) {
        return fail(errorf("pairing uri: unsupported version {}", quote(val)));
      }
      haveV = true;
    } else if (key == "host") {
      out.host = val;
    } else if (key == "port") {
      if (!parseInt(val, out.port) || out.port < 1 || out.port > 65535) {
        return fail(errorf("pairing uri: bad port {}", quote(val)));
      }
      havePort = true;
    } else if (key == "token") {
      out.token = val;
    } else if (key == "fp") {
      out.fp = toLower(val);
    } else if (key == "exp") {
      if (!parseInt(val, out.exp)) return fail(errorf("pairing uri: bad exp {}", quote(val)));
      haveExp = true;
    } else if (key == kPairUriHelloParam) {
      std::int64_t pv = 0;
      if (!parseInt(val, pv) || pv < 1) return fail(errorf("pairing uri: bad pv {}", quote(val)));
      // The newest version both ends know: a daemon takes every version up to its pv, and
      // there is no version 3.
      out.helloVersion = pv >= kPairHelloV4   ? kPairHelloV4
                         : pv >= kPairHelloV2 ? kPairHelloV2
                                              : kPairHelloV1;
    }
  }
  if (!haveV) return fail(Error("pairing uri: missing v"));
  if (out.host.empty()) return fail(Error("pairing uri: missing host"));
  if (!havePort) return fail(Error("pairing uri: missing port"));
  if (!haveExp) return fail(Error("pairing uri: missing exp"));
  // The token's text is never echoed in an error.
  if (out.token.empty()) return fail(Error("pairing uri: missing token"));
  auto tok = base64UrlRawDecode(out.token);
  if (!tok || tok->size() != kPairTokenSize) {
    if (tok) sodium_memzero(tok->data(), tok->size());
    return fail(Error("pairing uri: token is not 16 bytes of unpadded URL-safe base64"));
  }
  sodium_memzero(tok->data(), tok->size());
  if (out.fp.size() != 2 * kFingerprintBytes || !isLowerHex(out.fp)) {
    return fail(errorf("pairing uri: bad fp {}", quote(out.fp)));
  }
  return out;
}

std::string pairHelloFor(const PairUri& uri) {
  // Versions 2 and 4 keep the token off the wire: it only salts the pairing keys.
  if (uri.helloVersion >= kPairHelloV4) return pairHelloV4Line();
  return uri.helloVersion >= kPairHelloV2 ? pairHelloV2Line() : pairHelloLine(uri.token);
}

Result<ServerKeyInfo> parseServerKeyLine(std::string_view line, std::string_view expectedFp) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto j = parseJson(line);
  if (!j) return fail(wrapf(j.error(), "bad server_key json"));
  if (auto st = jsonRequireObject(*j); !st) return fail(wrapf(st.error(), "bad server_key json"));
  std::string op, pubB64, fp;
  std::int64_t v = 0, exp = 0;
  for (auto st : {jsonGetString(*j, "op", op), jsonGetInt64(*j, "v", v),
                  jsonGetString(*j, "kyber_pub_b64", pubB64), jsonGetString(*j, "fp16_hex", fp),
                  jsonGetInt64(*j, "expires_unix", exp)}) {
    if (!st) return fail(wrapf(st.error(), "bad server_key json"));
  }
  if (op != "server_key" || v != 1) return fail(Error("unexpected server_key op/v"));
  auto pub = base64StdDecode(pubB64);
  if (!pub) return fail(wrapf(pub.error(), "bad kyber_pub_b64"));
  if (pub->size() != mlkem768::kEncapsulationKeySize) {
    return fail(errorf("bad server public key length: {}", pub->size()));
  }
  const std::string computed = fp16Hex(*pub);
  // The fingerprint from the QR code is what ties this key to the daemon the user sees;
  // nothing of ours is sent under a key that does not match it.
  if (computed != toLower(expectedFp)) return fail(Error("server key fingerprint mismatch"));
  if (toLower(fp) != computed)
    return fail(Error("server key line fingerprint does not match its key"));
  if (!mlkem768::isValidEncapsulationKey(*pub)) {
    return fail(Error("server public key fails the encapsulation key check"));
  }
  return ServerKeyInfo{std::move(*pub), computed, exp};
}

Result<RegisterFrame> buildRegisterFrame(ByteView serverPub, ByteView tokenBytes,
                                         ByteView registerPlaintext,
                                         const PairRandomness& randomness, std::int64_t version) {
  auto enc = randomness.encapsulation
                 ? mlkem768::encapsulateInternal(serverPub, *randomness.encapsulation)
                 : mlkem768::encapsulate(serverPub);
  if (!enc) return fail(cryptoErr("encapsulate", enc.error()));

  RegisterFrame out;
  out.ciphertext = enc->ciphertext;
  out.version = version;
  const ByteView shared(enc->sharedKey.data(), enc->sharedKey.size());
  if (version == kPairHelloV4) {
    auto keys = derivePairKeysV4(shared, tokenBytes);
    if (!keys) return fail(wrapf(keys.error(), "hkdf"));
    out.pairKey = std::move(keys->toDaemon);
    out.ackKey = std::move(keys->toPhone);
  } else {
    auto key = derivePairKey(shared, tokenBytes);
    if (!key) return fail(wrapf(key.error(), "hkdf"));
    out.pairKey = *key;
    out.ackKey = std::move(*key);
  }

  if (randomness.registerNonce) {
    out.nonce = *randomness.registerNonce;
  } else if (auto st = randomBytes(out.nonce); !st) {
    return fail(cryptoErr("nonce", st.error()));
  }
  const Bytes ad = version == kPairHelloV4 ? pairRegisterAssociatedDataV4(out.ciphertext, out.nonce)
                                           : pairAssociatedData(out.ciphertext, out.nonce);
  auto sealed = aead::seal(out.pairKey.view(), out.nonce, registerPlaintext, ad);
  if (!sealed) return fail(cryptoErr("seal register", sealed.error()));

  out.frame = encodeRegisterFrame(out.ciphertext, out.nonce, *sealed);
  return out;
}

Result<std::string> openPairAck(const RegisterFrame& reg, ByteView ack) {
  if (ack.size() < aead::kNonceSize + aead::kTagSize) {
    return fail(errorf("ack too short: {} bytes", ack.size()));
  }
  const bool v4 = reg.version == kPairHelloV4;
  const ByteView nonce = ack.first(aead::kNonceSize);
  const Bytes ad = v4 ? pairAckAssociatedDataV4(reg.ciphertext, reg.nonce, nonce)
                      : pairAssociatedData(reg.ciphertext, nonce);
  auto plain = aead::open(reg.ackKey.view(), nonce, ack.subspan(aead::kNonceSize), ad);
  if (!plain) return fail(cryptoErr("open ack", plain.error()));
  auto j = parseJson(asText(*plain));
  if (!j) return fail(wrapf(j.error(), "bad ack json"));
  if (auto st = jsonRequireObject(*j); !st) return fail(wrapf(st.error(), "bad ack json"));
  std::string op, id;
  std::int64_t v = 0;
  for (auto st : {jsonGetString(*j, "op", op), jsonGetInt64(*j, "v", v),
                  jsonGetString(*j, "device_id", id)}) {
    if (!st) return fail(wrapf(st.error(), "bad ack json"));
  }
  if (op != "ok" || v != (v4 ? kPairHelloV4 : 1)) return fail(Error("unexpected ack op/v"));
  if (id.empty()) return fail(Error("ack without device_id"));
  return id;
}

Result<Credentials> pairWithDaemon(const PairUri& uri, const PairOptions& opts) {
  auto tokDecoded = base64UrlRawDecode(uri.token);
  if (!tokDecoded) return fail(Error("pairing uri: bad token"));
  const SecretBytes tokenBytes(*tokDecoded);
  sodium_memzero(tokDecoded->data(), tokDecoded->size());

  SecretBytes deviceKey = opts.deviceKey;
  if (deviceKey.empty()) {
    deviceKey = SecretBytes(kDeviceKeySize);
    if (auto st = randomBytes(deviceKey.span()); !st)
      return fail(cryptoErr("device key", st.error()));
  }
  if (deviceKey.size() != kDeviceKeySize) {
    return fail(errorf("device key must be {} bytes, not {}", kDeviceKeySize, deviceKey.size()));
  }

  const std::string addr = joinHostPort(uri.host, std::to_string(uri.port));
  auto conn = dialTcp(addr, opts.timeout);
  if (!conn) return fail(wrapf(conn.error(), "connect"));
  Conn& c = **conn;
  c.setDeadline(std::chrono::steady_clock::now() + opts.timeout);

  std::string hello = std::string(kPairRoutePreface) + pairHelloFor(uri);
  const Status sentHello = c.writeAll(asBytes(hello));
  wipeString(hello);
  if (!sentHello) return fail(wrapf(sentHello.error(), "write hello"));

  BufReader br(c, 8192);
  auto line = br.readUntil('\n', kServerKeyLineMax, Error("server_key line too long"));
  if (!line) return fail(wrapf(line.error(), "read server_key"));
  auto sk = parseServerKeyLine(*line, uri.fp);
  if (!sk) return fail(sk.error());

  std::string keyHex = hexEncode(deviceKey.view());
  const bool v4 = uri.helloVersion == kPairHelloV4;
  std::string plain = pairRegisterJson(opts.deviceId, keyHex, v4 ? kPairHelloV4 : 1);
  wipeString(keyHex);
  auto reg = buildRegisterFrame(sk->kyberPub, tokenBytes.view(), asBytes(plain), opts.randomness,
                                uri.helloVersion);
  wipeString(plain);
  if (!reg) return fail(reg.error());

  if (auto st = c.writeAll(reg->frame); !st) return fail(wrapf(st.error(), "write register"));
  // The sealed register has no length field: the end of our sending side marks its end.
  c.closeWrite();

  Bytes ack;
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    auto n = br.read(chunk.data(), chunk.size());
    if (!n) return fail(wrapf(n.error(), "read ack"));
    if (*n == 0) break;
    if (ack.size() + *n > kAckMax) return fail(Error("read ack: too long"));
    ack.insert(ack.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (ack.empty()) return fail(Error("read ack: the daemon closed without acknowledging"));
  auto id = openPairAck(*reg, ack);
  if (!id) return fail(id.error());
  if (!opts.deviceId.empty() && *id != opts.deviceId) {
    return fail(errorf("ack names device {} instead of {}", quote(*id), quote(opts.deviceId)));
  }

  Credentials out;
  out.deviceId = std::move(*id);
  out.deviceKey = std::move(deviceKey);
  out.serverPub = std::move(sk->kyberPub);
  out.host = uri.host;
  out.port = uri.port;
  // A daemon that pairs with version 4 takes message frames of version 4.
  out.msgVersion = v4 ? kOuterVersionV4 : kOuterVersion;
  return out;
}

}  // namespace korvane::phone
