// The register frame as the daemon reads it from the network.
#include "wire/pairing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvane {
namespace {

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

TEST(PairingWire, ReadPairBinaryFrameErrors) {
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

TEST(PairingWire, ReadPairBinaryFrameParts) {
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

// The hello forms the daemon takes: version 1 with a token, version 2 without one. A
// version 2 hello that carries a token member is neither, and is refused like any other
// hello of no known form.
TEST(PairingWire, CheckPairHello) {
  struct Case {
    const char* json;
    std::int64_t want;  // 0: refused with `err`
    const char* err;
  };
  const Case cases[] = {
      {R"({"op":"hello","v":1,"token":"t"})", 1, ""},
      {R"({"OP":"hello","V":1,"Token":"t","extra":[1]})", 1, ""},
      {R"({"op":"hello","v":1})", 0, "missing token"},
      {R"({"op":"hello","v":1,"token":""})", 0, "missing token"},
      {R"({"op":"hello","v":2})", 2, ""},
      {R"({"op":"hello","V":2,"other":"x"})", 2, ""},
      {R"({"op":"hello","v":2,"token":null})", 2, ""},
      {R"({"op":"hello","v":2,"token":"t"})", 0, "unexpected hello op/v"},
      {R"({"op":"hello","v":2,"TOKEN":""})", 0, "unexpected hello op/v"},
      {R"({"op":"HELLO","v":2})", 0, "unexpected hello op/v"},
      {R"({"op":"hello","v":3})", 0, "unexpected hello op/v"},
      {R"({"op":"hello"})", 0, "unexpected hello op/v"},
      {"null", 0, "unexpected hello op/v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto h = parsePairHello(c.json);
    ASSERT_TRUE(h) << h.error().text();
    auto v = checkPairHello(*h);
    if (c.want != 0) {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), c.err);
    }
  }
  // A token of the wrong type is a JSON error in either version.
  EXPECT_FALSE(parsePairHello(R"({"op":"hello","v":2,"token":7})"));
}

TEST(PairingWire, HelloLines) {
  EXPECT_EQ(pairHelloV2Line(), "{\"op\":\"hello\",\"v\":2}\n");
  EXPECT_EQ(pairHelloLine("tok"), "{\"op\":\"hello\",\"v\":1,\"token\":\"tok\"}\n");
  for (const std::string& line : {pairHelloV2Line(), pairHelloLine("tok")}) {
    auto h = parsePairHello(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(h);
    EXPECT_TRUE(checkPairHello(*h)) << line;
  }
}

}  // namespace
}  // namespace korvane
