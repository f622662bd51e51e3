#include "pairing/pairing_proto.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "crypto/mlkem768.h"
#include "phone/pair_client.h"
#include "util/clock.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

class PairingHelloLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = cfg.pairHelloMaxPerMin;
    resetPairHelloWindowsForTest();
    testclock::freeze();
  }
  void TearDown() override {
    testclock::unfreeze();
    resetPairHelloWindowsForTest();
    cfg.pairHelloMaxPerMin = saved_;
  }
  // How many of `n` attempts from `ip` are allowed.
  static int allowedOf(int n, const std::string& ip) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += allowPairHelloFromIP(ip);
    return ok;
  }
  std::int64_t saved_ = 0;
};

TEST_F(PairingHelloLimit, FixedWindowPerAddress) {
  cfg.pairHelloMaxPerMin = 30;
  EXPECT_EQ(allowedOf(30, "10.0.0.1"), 30);
  EXPECT_FALSE(allowPairHelloFromIP("10.0.0.1")) << "the 31st within the window";
  EXPECT_TRUE(allowPairHelloFromIP("10.0.0.2")) << "other addresses have their own window";
  testclock::advance(59s);
  EXPECT_FALSE(allowPairHelloFromIP("10.0.0.1")) << "the window is fixed, not extended";
  testclock::advance(1s);
  EXPECT_EQ(allowedOf(31, "10.0.0.1"), 30) << "a new window starts 60 s after the first";
}

TEST_F(PairingHelloLimit, RefusedAttemptsKeepCountingInTheirWindow) {
  cfg.pairHelloMaxPerMin = 2;
  EXPECT_EQ(allowedOf(10, "::1"), 2);
  testclock::advance(30s);
  EXPECT_FALSE(allowPairHelloFromIP("::1"));
  testclock::advance(30s);
  EXPECT_TRUE(allowPairHelloFromIP("::1"));
}

TEST_F(PairingHelloLimit, ZeroOrNegativeLimitActsAs30) {
  for (std::int64_t limit : {0, -5}) {
    SCOPED_TRACE(limit);
    resetPairHelloWindowsForTest();
    cfg.pairHelloMaxPerMin = limit;
    EXPECT_EQ(allowedOf(40, "192.0.2.1"), 30);
  }
}

TEST_F(PairingHelloLimit, EndedWindowsAreDroppedOnceTheMapIsLarge) {
  cfg.pairHelloMaxPerMin = 30;
  for (int i = 0; i < 5000; ++i) allowPairHelloFromIP("10.1." + std::to_string(i));
  EXPECT_EQ(pairHelloWindowCountForTest(), 5000u) << "running windows are all kept";
  testclock::advance(30s);
  for (int i = 0; i < 100; ++i) allowPairHelloFromIP("10.2." + std::to_string(i));
  testclock::advance(30s);  // the first 5000 windows have ended, the next 100 have not
  allowPairHelloFromIP("10.3.0");
  EXPECT_EQ(pairHelloWindowCountForTest(), 101u);
  // A remembered address whose window is still running keeps its count.
  EXPECT_EQ(allowedOf(30, "10.2.7"), 29);
}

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

// A stream of fixed bytes that hands them out in small pieces, as a socket may.
class ChunkReader : public ByteReader {
 public:
  explicit ChunkReader(Bytes data, std::size_t chunk = 7) : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
    const std::size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), k, buf);
    pos_ += k;
    return k;
  }
  std::size_t left() const { return data_.size() - pos_; }

 private:
  Bytes data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

Bytes frameBytes(std::size_t ctLenField, std::size_t ctBytes, std::size_t nonceBytes,
                 std::size_t sealedBytes) {
  Bytes b{static_cast<std::uint8_t>(ctLenField >> 8), static_cast<std::uint8_t>(ctLenField)};
  b.insert(b.end(), ctBytes, 0xc1);
  b.insert(b.end(), nonceBytes, 0x4e);
  b.insert(b.end(), sealedBytes, 0x5e);
  return b;
}

TEST(PairingProto, ReadPairBinaryFrameErrors) {
  struct Case {
    const char* name;
    Bytes input;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", {}, "read ctLen: EOF"},
      {"one byte of ctLen", {0x04}, "read ctLen: unexpected EOF"},
      {"ctLen 0", frameBytes(0, 0, 24, 16), "invalid ctLen=0"},
      {"ctLen 4097", frameBytes(4097, 0, 0, 0), "invalid ctLen=4097"},
      {"ctLen 65535", frameBytes(65535, 0, 0, 0), "invalid ctLen=65535"},
      {"short ciphertext", frameBytes(1088, 1000, 0, 0), "read ct: unexpected EOF"},
      {"no nonce", frameBytes(1088, 1088, 0, 0), "read nonce: EOF"},
      {"short nonce", frameBytes(1088, 1088, 23, 0), "read nonce: unexpected EOF"},
      {"15 sealed bytes", frameBytes(1088, 1088, 24, 15), "ciphertext too short"},
      {"no sealed bytes", frameBytes(1088, 1088, 24, 0), "ciphertext too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader r(c.input);
    auto f = readPairBinaryFrame(r);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), c.want);
  }
}

TEST(PairingProto, ReadPairBinaryFrameParts) {
  {
    // ctLen 1000 and 4096 are read in full; their size is judged by the caller.
    ChunkReader r(frameBytes(1000, 1000, 24, 16));
    auto f = readPairBinaryFrame(r);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->ct.size(), 1000u);
    EXPECT_EQ(f->nonce[0], 0x4e);
    EXPECT_EQ(f->sealed, Bytes(16, 0x5e));
  }
  {
    ChunkReader r(frameBytes(4096, 4096, 24, 17), 4096);
    auto f = readPairBinaryFrame(r);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->ct.size(), 4096u);
    EXPECT_EQ(f->sealed.size(), 17u);
  }
  {
    // The sealed part is bounded at 65536 bytes; what lies beyond stays unread.
    ChunkReader r(frameBytes(1088, 1088, 24, 70000), 9000);
    auto f = readPairBinaryFrame(r);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->sealed.size(), 65536u);
    EXPECT_EQ(r.left(), 70000u - 65536u);
  }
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
  const std::string plain = phone::pairRegisterJson("", std::string(64, 'b'));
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
  auto key = derivePairAEADKey(*ss, token);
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

}  // namespace
}  // namespace korvane
