// Message version 4 end to end: the real daemon on loopback and a phone of version 4 beside
// one of version 3. Every answer to a version 4 message that opened is sealed for its sender
// and says why in words; the 30 s window; what the phone refuses to take for the daemon's
// word (a plain line, a changed, replayed or another request's sealed reply).
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "harness/paired_daemon.h"
#include "phone/msg_client.h"
#include "util/clock.h"
#include "util/net.h"
#include "wire/message_frame.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using phone::FrameOptions;
using phone::Reply;

phone::Credentials v4(const PairedDaemon& d, const std::string& id = "dev-a") {
  phone::Credentials c = d.creds(id);
  c.msgVersion = kOuterVersionV4;
  return c;
}

Result<Reply> send4(const PairedDaemon& d, std::uint8_t type, std::string_view payload = "",
                    const FrameOptions& o = {}) {
  return phone::sendMessage(v4(d), type, asBytes(payload), o);
}

struct Want {
  int status;
  std::string stage, reason, msg;
};

void expectSealed(const Result<Reply>& r, const Want& w, const std::string& what) {
  ASSERT_TRUE(r) << what << ": " << r.error().text();
  EXPECT_TRUE(r->sealed) << what;
  EXPECT_EQ(r->v, 4) << what;
  EXPECT_EQ(r->status, w.status) << what << ": " << r->msg;
  EXPECT_EQ(r->stage, w.stage) << what;
  EXPECT_EQ(r->reason, w.reason) << what;
  EXPECT_EQ(r->msg, w.msg) << what;
  EXPECT_NEAR(static_cast<double>(r->tsUnix), static_cast<double>(unixNow()), 30) << what;
}

// Sends raw request bytes and returns everything the daemon wrote back.
Bytes rawExchange(int port, const Bytes& request) {
  auto c = dialTcp("127.0.0.1:" + std::to_string(port), 5s);
  if (!c) return {};
  (*c)->setDeadline(std::chrono::steady_clock::now() + 15s);
  if (!(*c)->writeAll(request)) return {};
  Bytes got;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = (*c)->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.insert(got.end(), buf, buf + *n);
  }
  return got;
}

// A listener that answers one message connection with `answer`, whatever was asked: the
// place of someone between the phone and the daemon.
class Impostor {
 public:
  explicit Impostor(Bytes answer) {
    auto ln = listenTcp("127.0.0.1:0");
    if (!ln) return;
    port_ = std::stoi(splitHostPort((*ln)->addr())->second);
    thread_ = std::thread([l = std::shared_ptr<Listener>(std::move(*ln)), a = std::move(answer)] {
      auto c = l->accept(std::chrono::steady_clock::now() + 20s);
      if (!c) return;
      (*c)->setDeadline(std::chrono::steady_clock::now() + 10s);
      std::uint8_t buf[4096];
      (void)(*c)->read(buf, sizeof buf);  // the request: not looked at
      (void)(*c)->writeAll(a);
    });
  }
  ~Impostor() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::thread thread_;
};

// Every message type, answered sealed; the same device's version 3 messages keep their
// plain lines. No display: look tells the focus is unknown, typing fails, in words.
TEST(MsgV4E2E, EveryTypeIsAnsweredSealedAndSaysWhy) {
  PairedDaemon d;
  ASSERT_TRUE(d.started()) << d.daemon().log();
  auto look = send4(d, kMsgLook);
  expectSealed(look, {0, "look", "ok", "focus unknown"}, "look");
  ASSERT_TRUE(look && look->look);
  EXPECT_FALSE(look->look->known);
  EXPECT_TRUE(look->detail.starts_with("xdotool getwindowfocus: ")) << look->detail;

  auto approve = send4(d, kMsgApprove);
  expectSealed(approve, {0, "approve", "ok", "approved"}, "approve");
  EXPECT_TRUE(approve->detail.starts_with("approved until ")) << approve->detail;
  expectSealed(send4(d, kMsgArm, R"({"ms":5000})"), {0, "arm", "ok", "armed_for_ms=5000"}, "arm");
  auto inject = send4(d, kMsgInject, "v4-secret-a1");
  expectSealed(inject, {127, "inject", "ok", "reason=internal_error; inject failed"}, "inject");
  EXPECT_TRUE(inject->detail.starts_with("no focused window was checked: ")) << inject->detail;
  EXPECT_EQ(inject->detail.find("v4-secret-a1"), std::string::npos);
  expectSealed(send4(d, kMsgDisarm), {0, "disarm", "ok", "disarmed"}, "disarm");
  auto notArmed = send4(d, kMsgInject, "v4-secret-a1");
  expectSealed(notArmed, {2, "inject", "needs_approve", "needs approve"}, "used up");
  EXPECT_EQ(notArmed->detail, "this phone has not approved a secret in the last approve_window_ms");
  auto badApprove = send4(d, kMsgApprove, "window=1");
  expectSealed(badApprove, {4, "approve", "ok", "reason=bad_request; bad approve payload"},
               "approve with a malformed payload");
  EXPECT_EQ(badApprove->detail, "approve payload is not a JSON object with a window token");

  // Version 3 from the same device: the plain line, byte for byte as ever.
  auto v3 = phone::sendMessage(d.creds("dev-a"), kMsgArm, {});
  ASSERT_TRUE(v3) << v3.error().text();
  EXPECT_FALSE(v3->sealed);
  EXPECT_TRUE(std::regex_match(
      v3->line,
      std::regex(
          R"(\{"v":1,"status":0,"stage":"arm","reason":"ok","msg":"armed_for_ms=20000","ts_unix":\d+,"req_id":\d+\}\n)")))
      << v3->line;
  auto v3look = phone::sendMessage(d.creds("dev-a"), kMsgLook, {});
  ASSERT_TRUE(v3look);
  EXPECT_EQ(v3look->status, 8) << "look is no message of version 3";
  EXPECT_EQ(d.daemon().log().find("v4-secret-a1"), std::string::npos);
}

// A version 4 frame older (or newer) than max_message_age_ms is refused, and the refusal is
// sealed: the phone learns it came too late. Version 3 keeps its 300 s. The phone's clock is
// what is moved: a frame stamped 31 s ago is one held back for 31 s.
TEST(MsgV4E2E, AFrameHeldBackPastTheWindowIsRefused) {
  struct Case {
    std::string config;
    std::int64_t age;
    std::uint8_t version;
    int status;
  };
  const Case cases[] = {
      // Ages a second or two from the bounds: the daemon's clock may tick between the
      // stamp and the check.
      {"", 25, 4, 0},
      {"", 31, 4, 8},
      {"", -33, 4, 8},
      {"", 31, 3, 0},
      {"", 290, 3, 0},
      {"max_message_age_ms: 2000", 1, 4, 0},
      {"max_message_age_ms: 2000", 4, 4, 8},
  };
  std::string config = "unset";
  std::unique_ptr<PairedDaemon> d;
  for (const Case& c : cases) {
    const std::string what =
        fmt::format("{}, version {}, made {} s ago", c.config, c.version, c.age);
    if (c.config != config) {
      d = std::make_unique<PairedDaemon>(PairedDaemonOptions{.extraConfig = c.config});
      ASSERT_TRUE(d->started()) << d->daemon().log();
      config = c.config;
    }
    FrameOptions o;
    o.timestamp = unixNow() - c.age;
    o.version = c.version;
    auto r = phone::sendMessage(d->creds("dev-a"), kMsgDisarm, {}, o);
    ASSERT_TRUE(r) << what << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << what << ": " << r->msg << r->detail;
    EXPECT_EQ(r->sealed, c.version == 4) << what;
    if (c.status == 8) {
      EXPECT_TRUE(r->detail.find(c.age > 0 ? "before the daemon's clock, at most "
                                           : "ahead of the daemon's clock, at most ") !=
                  std::string::npos)
          << what << ": " << r->detail;
    }
  }
}

// What the daemon could not open it cannot seal: the plain line, which the phone hands on
// marked unauthenticated.
TEST(MsgV4E2E, AFrameThatDoesNotOpenGetsAPlainLine) {
  PairedDaemon d;
  ASSERT_TRUE(d.started());
  phone::Credentials wrong = v4(d);
  wrong.deviceKey = SecretBytes(Bytes(32, 0x77));
  auto r = phone::sendMessage(wrong, kMsgApprove, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->sealed);
  EXPECT_EQ(r->status, 8);
  EXPECT_EQ(r->msg, "reason=crypto_fail; decrypt/auth failed");
  EXPECT_TRUE(r->detail.empty()) << "a plain line carries no detail";
}

// Look off: refused, sealed.
TEST(MsgV4E2E, TargetPreviewCanBeTurnedOff) {
  PairedDaemon d({.extraConfig = "allow_target_preview: false"});
  ASSERT_TRUE(d.started());
  auto r = send4(d, kMsgLook);
  expectSealed(r, {4, "look", "ok", "reason=bad_request; target preview disabled"}, "look");
  EXPECT_FALSE(r->look);
  EXPECT_TRUE(d.daemon().waitForLog("look refused: allow_target_preview=false"));
}

// Someone between the phone and the daemon cannot make the phone believe an answer: not a
// made-up line, not the daemon's real answer to another (or an earlier) request, not a
// changed one.
TEST(MsgV4E2E, ThePhoneRefusesAnswersThatAreNotForItsRequest) {
  PairedDaemon d;
  ASSERT_TRUE(d.started());
  // A real sealed answer, to a request of this phone, as it crossed the wire.
  auto first = phone::buildMessage(v4(d), kMsgArm, {});
  ASSERT_TRUE(first);
  const Bytes captured = rawExchange(d.port(), *phone::buildMsgRequest(first->frame));
  ASSERT_FALSE(captured.empty());
  ASSERT_EQ(captured[0], 4) << "a sealed reply frame";
  Bytes changed = captured;
  changed[changed.size() - 20] ^= 0x01;
  const std::string madeUp =
      R"({"v":1,"status":0,"stage":"inject","reason":"ok","msg":"ok","ts_unix":1,"req_id":1})"
      "\n";

  struct Case {
    const char* name;
    Bytes answer;
    bool refused;  // an error; else handed on unsealed
  };
  const Case cases[] = {
      {"the answer to an earlier request, replayed", captured, true},
      {"that answer changed", changed, true},
      {"a made-up plain line", Bytes(madeUp.begin(), madeUp.end()), false},
  };
  for (const Case& c : cases) {
    Impostor impostor(c.answer);
    ASSERT_NE(impostor.port(), 0);
    auto creds = v4(d);
    creds.port = impostor.port();
    auto r = phone::sendMessage(creds, kMsgInject, asBytes("pw"));
    if (c.refused) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().text().starts_with("reply not authentic: "))
          << c.name << ": " << r.error().text();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_FALSE(r->sealed) << c.name;
    }
  }
  // Two requests at once, their answers swapped on the way: neither phone takes the other's.
  auto a = phone::buildMessage(v4(d), kMsgArm, {});
  auto b = phone::buildMessage(v4(d, "dev-b"), kMsgDisarm, {});
  ASSERT_TRUE(a && b);
  Bytes answerA, answerB;
  std::thread ta([&] { answerA = rawExchange(d.port(), *phone::buildMsgRequest(a->frame)); });
  std::thread tb([&] { answerB = rawExchange(d.port(), *phone::buildMsgRequest(b->frame)); });
  ta.join();
  tb.join();
  for (const auto& [mine, theirs] : {std::pair{&*a, &answerB}, std::pair{&*b, &answerA}}) {
    Impostor impostor(*theirs);
    auto r = phone::exchange("127.0.0.1", impostor.port(), *mine);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("reply not authentic: ")) << r.error().text();
  }
}

}  // namespace
}  // namespace korvane::testing
