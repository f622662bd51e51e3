#include "pairing/pairing_proto.h"

#include <map>
#include <mutex>

#include "core/config.h"
#include "crypto/hkdf.h"
#include "crypto/mlkem768.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "logging/logging.h"
#include "pairing/pair_token.h"
#include "store/crypto.h"
#include "store/devices_write.h"
#include "store/keys.h"
#include "store/secret_json.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/rate_window.h"

namespace korvane {

const Error errHelloLineTooLong = Error::sentinel("line too long");

namespace {

Error cryptoError(const CryptoError& e) { return Error(std::string(e.text)); }

// Per remote address, the fixed window of pairing attempts.
std::mutex pairHelloMu;
std::map<std::string, RateWindow, std::less<>> pairHelloWindows;  // guarded by pairHelloMu
// Sweeps of ended windows: only once the map is large, and then at most once per window
// length unless the map has doubled since the last sweep, so a map full of running
// windows is not walked on every new address.
std::size_t pairHelloPruneAt = kPairHelloPruneAt;  // guarded by pairHelloMu
std::int64_t pairHelloLastSweep = 0;               // guarded by pairHelloMu

void maybePruneEndedWindowsLocked(std::int64_t now) {
  const std::size_t n = pairHelloWindows.size();
  if (n < kPairHelloPruneAt) return;
  if (n < pairHelloPruneAt && now - pairHelloLastSweep < kRateWindowSeconds) return;
  std::erase_if(pairHelloWindows, [now](const auto& kv) {
    return now - kv.second.windowStart >= kRateWindowSeconds;
  });
  pairHelloLastSweep = now;
  pairHelloPruneAt = std::max(kPairHelloPruneAt, 2 * pairHelloWindows.size());
}

// Owns the close of a pairing connection: deadlines cleared, then closed, on every way out.
struct PairConnCloser {
  PreReadConn& c;
  ~PairConnCloser() {
    c.setDeadline(std::nullopt);
    c.close();
  }
};

std::chrono::steady_clock::time_point deadlineIn(std::chrono::seconds d) {
  return std::chrono::steady_clock::now() + d;
}

}  // namespace

std::string pairAckRecord(std::string_view deviceId) {
  // Keys in this order and without a line feed.
  Json j = Json::object();
  j["device_id"] = std::string(deviceId);
  j["op"] = "ok";
  j["v"] = 1;
  return jsonCompact(j);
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

Result<PairHello> parsePairHello(std::string_view text) {
  auto j = parseSecretJson(text);
  if (!j) return fail(j.error());
  if (auto st = secretJsonRequireRecord(*j); !st) return fail(st.error());
  PairHello h;
  if (j->is_object()) {
    if (auto st = secretJsonGetString(*j, "op", h.op); !st) return fail(st.error());
    if (auto st = secretJsonGetInt64(*j, "v", h.v); !st) return fail(st.error());
    if (auto st = secretJsonGetString(*j, "token", h.token); !st) return fail(st.error());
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

std::string fp16Hex(ByteView b) {
  const Sha256Digest d = sha256(b);
  return hexEncode(ByteView(d.data(), 16));
}

Result<std::string> randHex(std::size_t n) {
  SecretBytes b(n);
  if (auto st = randomBytes(b.span()); !st) return fail(cryptoError(st.error()));
  return hexEncode(b.view());
}

std::string remoteIP(std::string_view remoteAddr) {
  auto hp = splitHostPort(remoteAddr);
  if (!hp || hp->first.empty()) return std::string(remoteAddr);
  return hp->first;
}

bool allowPairHelloFromIP(const std::string& ip) {
  const std::int64_t limit =
      cfg.pairHelloMaxPerMin > 0 ? cfg.pairHelloMaxPerMin : kDefaultPairHelloMaxPerMin;
  const std::int64_t t = unixNow();
  std::lock_guard lock(pairHelloMu);
  auto it = pairHelloWindows.find(ip);
  if (it == pairHelloWindows.end()) {
    maybePruneEndedWindowsLocked(t);
    it = pairHelloWindows.emplace(ip, RateWindow{}).first;
  }
  RateWindow w = it->second.current(t);
  w.count++;
  it->second = w;
  return w.count <= limit;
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

Result<SecretBytes> derivePairAEADKey(ByteView sharedSecret, ByteView tokenBytes) {
  SecretBytes key(aead::kKeySize);
  if (auto st = hkdfSha256Into(tokenBytes, sharedSecret, asBytes(pairKeyInfoLabel), key.span());
      !st) {
    return fail(wrapf(cryptoError(st.error()), "hkdf"));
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

Status writePairAck(const std::function<Status(ByteView)>& write, ByteView nonce, ByteView sealed) {
  if (nonce.size() != aead::kNonceSize) return fail(Error("bad nonce size"));
  if (auto st = write(nonce); !st) return st;
  return write(sealed);
}

Status handlePairConn(PreReadConn& c) {
  PairConnCloser closer{c};

  const mlkem768::DecapsulationKey* dk = serverDecapKey();
  const ByteView serverPub = serverKyberPub();
  if (dk == nullptr || serverPub.empty()) return fail(Error("server keys not initialized"));

  c.setDeadline(deadlineIn(kPairConnTimeout));

  // Counted before anything is read: every connection to the route is one attempt.
  const std::string ip = remoteIP(c.remoteAddr());
  if (!allowPairHelloFromIP(ip)) return fail(errorf("pair hello rate limited for {}", ip));

  BufReader br(c, kPairReaderSize);

  // 1. Hello, which carries the token.
  auto line = br.readUntil('\n', kPairHelloMaxLine, errHelloLineTooLong);
  if (!line) return fail(wrapf(line.error(), "read hello"));
  std::string_view body = *line;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto hello = parsePairHello(body);
  wipeString(*line);
  if (!hello) return fail(wrapf(hello.error(), "bad hello json"));
  if (hello->op != "hello" || hello->v != 1) return fail(Error("unexpected hello op/v"));
  if (hello->token.empty()) return fail(Error("missing token"));

  // From here on the token is spent, whatever happens later.
  auto token = consumePairToken(std::string_view(hello->token.data(), hello->token.size()));
  if (!token) return fail(token.error());

  // 2. Server key.
  {
    const std::string sk = serverKeyLine(serverPub, unixNow() + kServerKeyLifetimeSeconds);
    c.setWriteDeadline(deadlineIn(kPairWriteTimeout));
    const Status st = c.write(asBytes(sk));
    c.setWriteDeadline(std::nullopt);
    if (!st) return fail(wrapf(st.error(), "write server_key"));
  }

  // 3. Register frame: cheap size checks before the public-key work.
  auto frame = readPairBinaryFrame(br);
  if (!frame) return fail(frame.error());
  if (frame->ct.size() != mlkem768::kCiphertextSize) {
    return fail(errorf("bad ct len: {}", frame->ct.size()));
  }
  auto ss = dk->decapsulate(frame->ct);
  if (!ss) return fail(wrapf(cryptoError(ss.error()), "decaps failed"));
  const SecretBytes shared(ByteView(ss->data(), ss->size()));
  sodium_memzero(ss->data(), ss->size());

  auto key = derivePairAEADKey(shared.view(), token->view());
  if (!key) return fail(key.error());
  const Bytes regAd = pairAssociatedData(frame->ct, frame->nonce);
  SecretBytes plain(frame->sealed.size() - aead::kTagSize);
  auto opened = aead::openInto(key->view(), frame->nonce, frame->sealed, regAd, plain.span());
  if (!opened) return fail(wrapf(cryptoError(opened.error()), "pair decrypt failed"));

  auto reg = parsePairRegister(plain.text().substr(0, *opened));
  plain.wipe();
  if (!reg) return fail(wrapf(reg.error(), "bad register json"));
  if (reg->op != "register" || reg->v != 1) return fail(Error("unexpected register op/v"));
  // An id that does not fit the message frame's one-byte length could never send a
  // message; refuse it before anything is stored.
  if (reg->deviceId.size() > kDeviceIdMaxLen) {
    return fail(
        errorf("device id too long: {} bytes (max {})", reg->deviceId.size(), kDeviceIdMaxLen));
  }

  std::string deviceId = reg->deviceId;
  if (deviceId.empty()) {
    auto suffix = randHex(8);
    if (!suffix) return fail(wrapf(suffix.error(), "device id"));
    deviceId = std::string(kAssignedDeviceIdPrefix) + *suffix;
  }
  // With rotation on, a device that is already known gets a fresh key that only the
  // daemon holds, whatever the phone sent.
  if (cfg.rotateDevicePskOnRepair && lookupDevice(deviceId)) reg->deviceKeyHex.clear();
  std::string keyHex(reg->deviceKeyHex.data(), reg->deviceKeyHex.size());
  reg->deviceKeyHex.clear();
  if (keyHex.empty()) {
    auto fresh = randHex(kDeviceKeySize);
    if (!fresh) return fail(wrapf(fresh.error(), "device key"));
    keyHex = std::move(*fresh);
  }

  const Status written = writeDevicesFile(devicesFilePath(), deviceId, keyHex);
  wipeString(keyHex);
  if (!written) return fail(wrapf(written.error(), "write devices"));
  if (auto st = reloadDevicesFromDisk(); !st) return fail(wrapf(st.error(), "reload devices"));

  // 4. Acknowledgement.
  const std::string ackText = pairAckRecord(deviceId);
  std::array<std::uint8_t, aead::kNonceSize> ackNonce{};
  if (auto st = randomBytes(ackNonce); !st)
    return fail(wrapf(cryptoError(st.error()), "ack nonce"));
  auto sealed =
      aead::seal(key->view(), ackNonce, asBytes(ackText), pairAssociatedData(frame->ct, ackNonce));
  if (!sealed) return fail(wrapf(cryptoError(sealed.error()), "seal ack"));

  c.setWriteDeadline(deadlineIn(kPairWriteTimeout));
  const Status st = writePairAck([&c](ByteView b) { return c.write(b); }, ackNonce, *sealed);
  c.setWriteDeadline(std::nullopt);
  if (!st) return fail(wrapf(st.error(), "write ack"));

  logf("[pair] paired device_id={} (saved + reloaded)", deviceId);
  logf("[pair] wrote ack bytes={}", ackNonce.size() + sealed->size());
  return {};
}

void resetPairHelloWindowsForTest() {
  std::lock_guard lock(pairHelloMu);
  pairHelloWindows.clear();
  pairHelloPruneAt = kPairHelloPruneAt;
  pairHelloLastSweep = 0;
}

std::size_t pairHelloWindowCountForTest() {
  std::lock_guard lock(pairHelloMu);
  return pairHelloWindows.size();
}

}  // namespace korvane
