#include "pairing/pair_exchange.h"

#include "crypto/mlkem768.h"
#include "crypto/random.h"
#include "logging/logging.h"
#include "store/devices_save.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/lock_within.h"
#include "util/quote.h"
#include "wire/pairing.h"

namespace korvane {

const Error errHelloLineTooLong = Error::sentinel("line too long");

namespace {

Error cryptoError(const CryptoError& e) { return Error(std::string(e.text)); }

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

Status writePairAck(const std::function<Status(ByteView)>& write, ByteView nonce, ByteView sealed) {
  if (nonce.size() != aead::kNonceSize) return fail(Error("bad nonce size"));
  if (auto st = write(nonce); !st) return st;
  return write(sealed);
}

namespace {

Status pairExchange(PairContext& ctx, PreReadConn& c, const std::string& peer) {
  PairConnCloser closer{c};

  if (ctx.serverKeys == nullptr || ctx.serverKeys->kyberPub.empty()) {
    return fail(Error("server keys not initialized"));
  }
  const mlkem768::DecapsulationKey* dk = &ctx.serverKeys->decapKey;
  const ByteView serverPub = ctx.serverKeys->kyberPub;

  c.setDeadline(deadlineIn(kPairConnTimeout));

  // Counted before anything is read: every connection to the route is one attempt.
  const std::string ip = remoteIP(c.remoteAddr());
  if (!ctx.helloLimiter.allowPairHelloFromIP(ip))
    return fail(errorf("pair hello rate limited for {}", ip));

  // Without a token no hello can succeed: close at once instead of holding the connection
  // for the read deadline. Our half-close first, so the phone reads the end of the stream
  // even if its hello is still unread when the socket closes.
  if (!ctx.token.active()) {
    c.closeWrite();
    return fail(errPairingNotActive);
  }

  BufReader br(c, kPairReaderSize);

  // 1. Hello: version 1 carries the token, versions 2 and 4 none.
  auto line = br.readUntil('\n', kPairHelloMaxLine, errHelloLineTooLong);
  if (!line) return fail(wrapf(line.error(), "read hello"));
  std::string_view body = *line;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto hello = parsePairHello(body);
  wipeString(*line);
  if (!hello) return fail(wrapf(hello.error(), "bad hello json"));
  auto version = checkPairHello(*hello);
  if (!version) return fail(version.error());

  // Version 1: from here on the token is spent, whatever happens later. Versions 2 and 4:
  // the token is only read; a register that opens under it spends it (below).
  PairTokenTag tag;
  auto token =
      *version == kPairHelloV1
          ? ctx.token.consume(std::string_view(hello->token.data(), hello->token.size()), &tag)
          : ctx.token.activeBytes();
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

  // Version 4 seals each direction under a key and associated data of its own; versions 1
  // and 2 share one key and one layout.
  const bool v4 = *version == kPairHelloV4;
  SecretBytes registerKey, ackKey;
  if (v4) {
    auto keys = derivePairKeysV4(shared.view(), token->view());
    if (!keys) return fail(wrapf(keys.error(), "hkdf"));
    registerKey = std::move(keys->toDaemon);
    ackKey = std::move(keys->toPhone);
  } else {
    auto key = derivePairKey(shared.view(), token->view());
    if (!key) return fail(wrapf(key.error(), "hkdf"));
    registerKey = *key;
    ackKey = std::move(*key);
  }
  const Bytes regAd = v4 ? pairRegisterAssociatedDataV4(frame->ct, frame->nonce)
                         : pairAssociatedData(frame->ct, frame->nonce);
  SecretBytes plain(frame->sealed.size() - aead::kTagSize);
  auto opened =
      aead::openInto(registerKey.view(), frame->nonce, frame->sealed, regAd, plain.span());
  registerKey.wipe();
  if (!opened) return fail(wrapf(cryptoError(opened.error()), "pair decrypt failed"));
  // Versions 2 and 4: only the holder of the token can make a register that opens; the
  // first such register spends it, and a second one that opened alongside finds it gone.
  if (*version != kPairHelloV1) {
    if (auto st = ctx.token.spend(token->view(), &tag); !st) return fail(st.error());
  }

  auto reg = parsePairRegister(plain.text().substr(0, *opened));
  plain.wipe();
  if (!reg) return fail(wrapf(reg.error(), "bad register json"));
  const std::int64_t recordVersion = v4 ? kPairHelloV4 : 1;
  if (reg->op != "register" || reg->v != recordVersion) {
    return fail(Error("unexpected register op/v"));
  }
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
  if (ctx.settings.rotateDevicePskOnRepair && ctx.devices.lookupDevice(deviceId)) {
    reg->deviceKeyHex.clear();
  }
  std::string keyHex(reg->deviceKeyHex.data(), reg->deviceKeyHex.size());
  reg->deviceKeyHex.clear();
  if (keyHex.empty()) {
    auto fresh = randHex(kDeviceKeySize);
    if (!fresh) return fail(wrapf(fresh.error(), "device key"));
    keyHex = std::move(*fresh);
  }

  // Named as the desktop asked; without a name, a phone paired anew keeps the one it had
  // and a new one is called by its id.
  PairedDeviceMeta meta{.name = tag.name, .pairedAt = unixNow()};
  if (meta.name.empty()) {
    const auto known = ctx.devices.lookupDevice(deviceId);
    meta.name = known && !known->name.empty() ? known->name : deviceId;
  }
  std::unique_lock<std::mutex> writing;
  if (ctx.devicesWriteMu != nullptr) {
    writing = std::unique_lock(*ctx.devicesWriteMu, std::defer_lock);
    if (!lockWithin(writing, kDevicesWriteWait)) {
      wipeString(keyHex);
      return fail(Error("write devices: the devices file is busy"));
    }
  }
  const Status written = writeDevicesFile(ctx.devices.devicesFile(), deviceId, keyHex,
                                          ctx.devices.requireSealed(), meta);
  wipeString(keyHex);
  if (!written) return fail(wrapf(written.error(), "write devices"));
  if (auto st = ctx.devices.reloadDevicesFromDisk(); !st)
    return fail(wrapf(st.error(), "reload devices"));
  if (writing.owns_lock()) writing.unlock();

  // 4. Acknowledgement.
  const std::string ackText = pairAckRecord(deviceId, recordVersion);
  std::array<std::uint8_t, aead::kNonceSize> ackNonce{};
  if (auto st = randomBytes(ackNonce); !st)
    return fail(wrapf(cryptoError(st.error()), "ack nonce"));
  const Bytes ackAd = v4 ? pairAckAssociatedDataV4(frame->ct, frame->nonce, ackNonce)
                         : pairAssociatedData(frame->ct, ackNonce);
  auto sealed = aead::seal(ackKey.view(), ackNonce, asBytes(ackText), ackAd);
  if (!sealed) return fail(wrapf(cryptoError(sealed.error()), "seal ack"));

  c.setWriteDeadline(deadlineIn(kPairWriteTimeout));
  const Status st = writePairAck([&c](ByteView b) { return c.write(b); }, ackNonce, *sealed);
  c.setWriteDeadline(std::nullopt);
  if (!st) return fail(wrapf(st.error(), "write ack"));

  // The identifier is the peer's own text: quoted, so a line feed in it cannot start a
  // forged line of the log.
  logf("[pair] paired device_id={} from {} (saved + reloaded)", quote(deviceId), peer);
  logf("[pair] wrote ack bytes={} to {}", ackNonce.size() + sealed->size(), peer);
  if (ctx.onPaired) ctx.onPaired(PairedEvent{tag.generation, deviceId, meta.name});
  return {};
}

}  // namespace

Status handlePairConn(PairContext& ctx, PreReadConn& c) {
  // Every line the exchange leads to names the peer: which machine paired, or tried to.
  const std::string peer = c.remoteAddr();
  if (auto st = pairExchange(ctx, c, peer); !st) {
    return fail(errorw(st.error(), "{} (from {})", st.error().text(), peer));
  }
  return {};
}

}  // namespace korvane
