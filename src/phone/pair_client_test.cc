#include "phone/pair_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "crypto/mlkem768.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/net.h"
#include "wire/protocol.h"

namespace korvane::phone {
namespace {

constexpr const char* kTok = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15
constexpr const char* kFp = "0123456789abcdef0123456789abcdef";

std::string uriWith(const std::string& extra) {
  return std::string("korvane://pair?v=3&host=192.0.2.7&port=7000&token=") + kTok + "&fp=" + kFp +
         "&exp=1700000000" + extra;
}

TEST(PairClientUri, ParsesTheDaemonsUri) {
  auto u = parsePairUri(uriWith(""));
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->host, "192.0.2.7");
  EXPECT_EQ(u->port, 7000);
  EXPECT_EQ(u->token, kTok);
  EXPECT_EQ(u->fp, kFp);
  EXPECT_EQ(u->exp, 1700000000);

  auto v6 = parsePairUri(std::string("korvane://pair?v=3&host=fe80::1&port=1&token=") + kTok +
                         "&fp=" + kFp + "&exp=5&later=ignored\n");
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(v6->host, "fe80::1");
}

// The link's pv decides the hello: the daemon's link (pv=4) gives version 4; a link of a
// daemon that knew version 2 (pv=2) gives version 2, which also keeps the token off the
// wire; a link without pv (an older daemon) gives version 1. There is no version 3.
TEST(PairClientUri, HelloVersionFromTheLink) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 1}, {"&pv=1", 1}, {"&pv=2", 2}, {"&pv=3", 2}, {"&pv=4", 4}, {"&pv=7", 4}, {"&PV=2", 1}};
  for (const auto& [extra, want] : cases) {
    SCOPED_TRACE(extra);
    auto u = parsePairUri(uriWith(extra));
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->helloVersion, want);
    const std::string hello = pairHelloFor(*u);
    EXPECT_EQ(hello, want == 4   ? pairHelloV4Line()
                     : want == 2 ? pairHelloV2Line()
                                 : pairHelloLine(kTok));
    EXPECT_EQ(hello.find(kTok) == std::string::npos, want != 1) << hello;
  }
  // What the daemon writes in its QR code ends with pv=4.
  const std::string daemonLink = formatPairURI("192.0.2.7", 7000, kTok, kFp, 1700000000);
  EXPECT_TRUE(daemonLink.ends_with("&pv=4")) << daemonLink;
  auto u = parsePairUri(daemonLink);
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->helloVersion, 4);
  for (const char* bad : {"&pv=", "&pv=0", "&pv=-2", "&pv=two", "&pv=2&pv=2"}) {
    auto r = parsePairUri(uriWith(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("pairing uri: ")) << r.error().text();
  }
}

TEST(PairClientUri, Refusals) {
  const std::string goodTail = std::string("&token=") + kTok + "&fp=" + kFp + "&exp=1";
  const std::pair<std::string, const char*> cases[] = {
      {"https://pair?v=3", "pairing uri: not a korvane://pair link"},
      {"korvane://pair?v=2&host=h&port=1" + goodTail, "pairing uri: unsupported version \"2\""},
      {"korvane://pair?host=h&port=1" + goodTail, "pairing uri: missing v"},
      {"korvane://pair?v=3&port=1" + goodTail, "pairing uri: missing host"},
      {"korvane://pair?v=3&host=h&port=0" + goodTail, "pairing uri: bad port \"0\""},
      {"korvane://pair?v=3&host=h&port=65536" + goodTail, "pairing uri: bad port \"65536\""},
      {"korvane://pair?v=3&host=h&port=1&port=2" + goodTail,
       "pairing uri: repeated parameter \"port\""},
      {"korvane://pair?v=3&host=h&port=1&token=AAECAwQFBgcICQoLDA0O&fp=" + std::string(kFp) +
           "&exp=1",
       "pairing uri: token is not 16 bytes of unpadded URL-safe base64"},
      {"korvane://pair?v=3&host=h&port=1&token=AAECAwQFBgcICQoLDA0ODw==&fp=" + std::string(kFp) +
           "&exp=1",
       "pairing uri: token is not 16 bytes of unpadded URL-safe base64"},
      {"korvane://pair?v=3&host=h&port=1&token=" + std::string(kTok) + "&fp=abc&exp=1",
       "pairing uri: bad fp \"abc\""},
      {"korvane://pair?v=3&host=h&port=1&token=" + std::string(kTok) + "&fp=" + kFp + "&exp=x",
       "pairing uri: bad exp \"x\""},
  };
  for (const auto& [uri, want] : cases) {
    SCOPED_TRACE(uri);
    auto u = parsePairUri(uri);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text(), want);
    EXPECT_EQ(u.error().text().find(kTok), std::string::npos) << "the token is never echoed";
  }
}

class PairClientServerKey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dk = mlkem768::DecapsulationKey::generate();
    ASSERT_TRUE(dk);
    const auto& ek = dk->encapsulationKey();
    pub_.assign(ek.begin(), ek.end());
    fp_ = fp16Hex(pub_);
  }
  std::string line(ByteView pub, const std::string& fp, const std::string& op = "server_key") {
    Json j = Json::object();
    j["op"] = op;
    j["v"] = 1;
    j["kid"] = "1";
    j["kyber_pub_b64"] = base64StdEncode(pub);
    j["fp16_hex"] = fp;
    j["expires_unix"] = 1700000120;
    return jsonCompact(j) + "\n";
  }
  Bytes pub_;
  std::string fp_;
};

TEST_F(PairClientServerKey, AcceptsTheKeyTheQrCodeNames) {
  auto sk = parseServerKeyLine(line(pub_, fp_), fp_);
  ASSERT_TRUE(sk) << sk.error().text();
  EXPECT_EQ(sk->kyberPub, pub_);
  EXPECT_EQ(sk->expiresUnix, 1700000120);
}

TEST_F(PairClientServerKey, Refusals) {
  Bytes other = pub_;
  other[100] ^= 1;
  // A coefficient of q (3329 = 0xd01) in the first slot fails the encapsulation key check.
  Bytes outOfRange = pub_;
  outOfRange[0] = 0x01;
  outOfRange[1] = (outOfRange[1] & 0xf0) | 0x0d;
  const std::string wrongFp(32, '0');
  struct Case {
    const char* name;
    std::string line;
    std::string expectFp;
    const char* want;
  };
  const Case cases[] = {
      {"another key than the QR code names", line(other, fp16Hex(other)), fp_,
       "server key fingerprint mismatch"},
      {"line's own fingerprint disagrees", line(pub_, wrongFp), fp_,
       "server key line fingerprint does not match its key"},
      {"short key", line(ByteView(pub_).first(1183), fp_), fp_,
       "bad server public key length: 1183"},
      {"key that fails the check", line(outOfRange, fp16Hex(outOfRange)),
       fp16Hex(outOfRange), "server public key fails the encapsulation key check"},
      {"wrong op", line(pub_, fp_, "hello"), fp_, "unexpected server_key op/v"},
      {"not json", "nope\n", fp_, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sk = parseServerKeyLine(c.line, c.expectFp);
    ASSERT_FALSE(sk);
    if (c.want != nullptr) {
      EXPECT_EQ(sk.error().text(), c.want);
    } else {
      EXPECT_EQ(sk.error().text().rfind("bad server_key json: ", 0), 0u) << sk.error().text();
    }
  }
}

// A listener that answers the hello with another key than the QR code names: the phone
// must stop there, sending nothing more (no register, no device key).
TEST_F(PairClientServerKey, NothingIsSentToAnImpostor) {
  auto other = mlkem768::DecapsulationKey::generate();
  ASSERT_TRUE(other);
  const auto& otherEk = other->encapsulationKey();
  const Bytes otherPub(otherEk.begin(), otherEk.end());
  auto ln = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string helloSeen;
  std::size_t bytesAfterHello = 0;
  std::thread fake([&] {
    auto c = (*ln)->accept();
    if (!c) return;
    (*c)->setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    BufReader br(**c, 4096);
    auto preface = br.readUntil('\n', 4096, Error("long"));
    auto hello = br.readUntil('\n', 4096, Error("long"));
    if (!preface || !hello) return;
    helloSeen = *hello;
    const std::string keyLine = line(otherPub, fp16Hex(otherPub));
    if (!(*c)->writeAll(asBytes(keyLine))) return;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = br.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      bytesAfterHello += *n;
    }
  });
  PairUri uri;
  auto hp = splitHostPort((*ln)->addr());
  uri.host = hp->first;
  uri.port = std::stoi(hp->second);
  uri.token = kTok;
  uri.fp = fp_;  // the QR code names our key, not the impostor's
  auto creds = pairWithDaemon(uri, {});
  fake.join();
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().text(), "server key fingerprint mismatch");
  EXPECT_EQ(helloSeen, pairHelloLine(kTok));
  EXPECT_EQ(bytesAfterHello, 0u);
}

TEST(PairClientFrame, FixedRandomnessGivesTheSameFrame) {
  auto dk = mlkem768::DecapsulationKey::generate();
  ASSERT_TRUE(dk);
  const Bytes token(16, 7);
  PairRandomness r;
  r.encapsulation.emplace();
  r.encapsulation->fill(3);
  r.registerNonce.emplace();
  r.registerNonce->fill(9);
  const std::string plain = pairRegisterJson("phone-1", std::string(64, 'a'));
  auto a = buildRegisterFrame(dk->encapsulationKey(), token, asBytes(plain), r);
  auto b = buildRegisterFrame(dk->encapsulationKey(), token, asBytes(plain), r);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->frame, b->frame);
  ASSERT_EQ(a->frame.size(), 2 + 1088 + 24 + plain.size() + 16);
  EXPECT_EQ(a->frame[0], 0x04);
  EXPECT_EQ(a->frame[1], 0x40);
  EXPECT_EQ(a->frame[2 + 1088], 9);
  auto c = buildRegisterFrame(dk->encapsulationKey(), token, asBytes(plain));
  ASSERT_TRUE(c);
  EXPECT_NE(c->frame, a->frame) << "without fixed randomness every frame differs";
}

TEST(PairClientFrame, HelloAndRegisterJson) {
  EXPECT_EQ(pairHelloLine(kTok), std::string(R"({"op":"hello","v":1,"token":")") + kTok + "\"}\n");
  EXPECT_EQ(pairRegisterJson("a\"b", "00"),
            R"({"op":"register","v":1,"device_id":"a\"b","device_key_hex":"00"})");
  EXPECT_EQ(pairHelloV4Line(), "{\"op\":\"hello\",\"v\":4}\n");
  EXPECT_EQ(pairRegisterJson("p", "00", 4),
            R"({"op":"register","v":4,"device_id":"p","device_key_hex":"00"})");
}

}  // namespace
}  // namespace korvane::phone
