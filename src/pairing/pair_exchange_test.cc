// The daemon's half of the pairing exchange: addresses, the acknowledgement writes, random
// identifiers, and agreement with the phone library on keys, associated data and layout.
#include "pairing/pair_exchange.h"

#include <gtest/gtest.h>

#include "crypto/mlkem768.h"
#include "phone/pair_client.h"
#include "wire/pairing.h"

namespace korvane {
namespace {

TEST(PairingProto, RemoteIP) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::1]:5000", "::1"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {":5000", ":5000"},      // empty host: the whole text
      {"no-port", "no-port"},  // cannot be split: the whole text
      {"", ""},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(remoteIP(addr), want) << addr;
}

TEST(PairingProto, WritePairAck) {
  std::vector<Bytes> writes;
  auto record = [&](ByteView b) -> Status {
    writes.emplace_back(b.begin(), b.end());
    return {};
  };
  const Bytes nonce(24, 1), sealed(40, 2);
  ASSERT_TRUE(writePairAck(record, nonce, sealed));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], nonce);
  EXPECT_EQ(writes[1], sealed);

  writes.clear();
  for (std::size_t n : {0, 23, 25}) {
    auto st = writePairAck(record, Bytes(n, 1), sealed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "bad nonce size");
  }
  EXPECT_TRUE(writes.empty()) << "nothing is written with a bad nonce";

  int calls = 0;
  auto failing = [&](ByteView) -> Status {
    ++calls;
    return fail(Error("write tcp a->b: broken pipe"));
  };
  auto st = writePairAck(failing, nonce, sealed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write tcp a->b: broken pipe");
  EXPECT_EQ(calls, 1) << "the sealed part is not written after the nonce failed";
}

TEST(PairingProto, Fp16HexAndRandHex) {
  // SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 ...
  EXPECT_EQ(fp16Hex(asBytes("abc")), "ba7816bf8f01cfea414140de5dae2223");
  auto a = randHex(8), b = randHex(8);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  auto k = randHex(32);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 64u);
}

// The phone library and the daemon's half agree on the key, the associated data and the
// frame layout: a register built by the phone opens with the daemon's derivation, and an
// acknowledgement sealed the daemon's way opens on the phone.
TEST(PairingProto, PhoneAndDaemonDeriveTheSameKeyAndAssociatedData) {
  auto dk = mlkem768::DecapsulationKey::generate();
  ASSERT_TRUE(dk);
  Bytes token(16);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 17);
  const std::string plain = pairRegisterJson("", std::string(64, 'b'));
  auto reg = phone::buildRegisterFrame(dk->encapsulationKey(), token, asBytes(plain));
  ASSERT_TRUE(reg) << reg.error().text();

  struct MemReader : ByteReader {
    ByteView rest;
    Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
      const std::size_t k = std::min(n, rest.size());
      std::copy_n(rest.begin(), k, buf);
      rest = rest.subspan(k);
      return k;
    }
  } mem;
  mem.rest = reg->frame;
  auto frame = readPairBinaryFrame(mem);
  ASSERT_TRUE(frame) << frame.error().text();
  auto ss = dk->decapsulate(frame->ct);
  ASSERT_TRUE(ss);
  auto key = derivePairKey(*ss, token);
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->view().begin(), key->view().end()),
            Bytes(reg->pairKey.view().begin(), reg->pairKey.view().end()));
  const Bytes ad = pairAssociatedData(frame->ct, frame->nonce);
  ASSERT_EQ(ad.size(), kPairAdSize);
  EXPECT_EQ(asText(ByteView(ad).first(4)), "KVP1");
  auto opened = aead::open(key->view(), frame->nonce, frame->sealed, ad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(asText(*opened), plain);

  const std::array<std::uint8_t, 24> ackNonce{5, 5, 5};
  const std::string ackJson = R"({"device_id":"ios-0011223344556677","op":"ok","v":1})";
  auto sealed =
      aead::seal(key->view(), ackNonce, asBytes(ackJson), pairAssociatedData(frame->ct, ackNonce));
  ASSERT_TRUE(sealed);
  Bytes ack(ackNonce.size() + sealed->size());
  std::copy(ackNonce.begin(), ackNonce.end(), ack.begin());
  std::copy(sealed->begin(), sealed->end(), ack.begin() + ackNonce.size());
  auto id = phone::openPairAck(*reg, ack);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "ios-0011223344556677");

  ack[30] ^= 1;
  auto bad = phone::openPairAck(*reg, ack);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "open ack: chacha20poly1305: message authentication failed");
}

// Version 4: the register and the acknowledgement each have a key and associated data of
// their own, so neither opens as the other, nor as anything of versions 1 and 2; and the
// acknowledgement answers only the register it was sealed for.
TEST(PairingProto, Version4SeparatesTheDirections) {
  auto dk = mlkem768::DecapsulationKey::generate();
  ASSERT_TRUE(dk);
  const Bytes token(16, 0x5c);
  const std::string plain = pairRegisterJson("p4", std::string(64, 'c'), kPairHelloV4);
  auto reg =
      phone::buildRegisterFrame(dk->encapsulationKey(), token, asBytes(plain), {}, kPairHelloV4);
  ASSERT_TRUE(reg) << reg.error().text();
  auto ss = dk->decapsulate(reg->ciphertext);
  ASSERT_TRUE(ss);
  auto keys = derivePairKeysV4(*ss, token);
  auto v1 = derivePairKey(*ss, token);
  ASSERT_TRUE(keys && v1);
  EXPECT_TRUE(std::ranges::equal(keys->toDaemon.view(), reg->pairKey.view()));
  EXPECT_TRUE(std::ranges::equal(keys->toPhone.view(), reg->ackKey.view()));
  EXPECT_FALSE(std::ranges::equal(keys->toDaemon.view(), keys->toPhone.view()));
  EXPECT_FALSE(std::ranges::equal(keys->toDaemon.view(), v1->view()));

  const ByteView sealedRegister = ByteView(reg->frame).subspan(2 + 1088 + 24);
  const Bytes regAd = pairRegisterAssociatedDataV4(reg->ciphertext, reg->nonce);
  ASSERT_EQ(regAd.size(), kPairRegisterAdV4Size);
  auto opened = aead::open(keys->toDaemon.view(), reg->nonce, sealedRegister, regAd);
  ASSERT_TRUE(opened);
  EXPECT_EQ(asText(*opened), plain);
  // A daemon reading it as version 1 or 2 (one key, the KVP1 layout) cannot open it.
  EXPECT_FALSE(aead::open(v1->view(), reg->nonce, sealedRegister,
                          pairAssociatedData(reg->ciphertext, reg->nonce)));

  const std::array<std::uint8_t, 24> ackNonce{9, 9, 9};
  const std::string ackJson = pairAckRecord("p4", kPairHelloV4);
  EXPECT_EQ(ackJson, R"({"device_id":"p4","op":"ok","v":4})");
  auto sealAck = [&](ByteView key, const Bytes& ad, std::string_view json) {
    auto sealed = aead::seal(key, ackNonce, asBytes(json), ad);
    Bytes ack(ackNonce.begin(), ackNonce.end());
    ack.insert(ack.end(), sealed->begin(), sealed->end());
    return ack;
  };
  const Bytes ackAd = pairAckAssociatedDataV4(reg->ciphertext, reg->nonce, ackNonce);
  ASSERT_EQ(ackAd.size(), kPairAckAdV4Size);
  auto id = phone::openPairAck(*reg, sealAck(keys->toPhone.view(), ackAd, ackJson));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "p4");

  auto otherRegNonce = reg->nonce;
  otherRegNonce[0] ^= 1;
  struct Case {
    const char* name;
    Bytes ack;
    const char* want;
  };
  const Case cases[] = {
      {"sealed under the register's key", sealAck(keys->toDaemon.view(), ackAd, ackJson),
       "open ack: chacha20poly1305: message authentication failed"},
      {"for another register",
       sealAck(keys->toPhone.view(),
               pairAckAssociatedDataV4(reg->ciphertext, otherRegNonce, ackNonce), ackJson),
       "open ack: chacha20poly1305: message authentication failed"},
      {"a version 1 acknowledgement",
       sealAck(v1->view(), pairAssociatedData(reg->ciphertext, ackNonce), pairAckRecord("p4")),
       "open ack: chacha20poly1305: message authentication failed"},
      {"the version 1 record under version 4's key",
       sealAck(keys->toPhone.view(), ackAd, pairAckRecord("p4")), "unexpected ack op/v"},
  };
  for (const auto& c : cases) {
    auto r = phone::openPairAck(*reg, c.ack);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvane
