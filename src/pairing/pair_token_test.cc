#include "pairing/pair_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/daemon.h"
#include "harness/log_capture.h"
#include "util/clock.h"
#include "util/encoding.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

class PairTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { testclock::freeze(); }
  void TearDown() override { testclock::unfreeze(); }
  // Replaced by a fresh one (no token issued) where a test starts over.
  std::unique_ptr<PairToken> token_ = std::make_unique<PairToken>();
};

Bytes decodeText(const std::string& text) {
  auto b = base64UrlRawDecode(text);
  EXPECT_TRUE(b) << "token text must decode";
  return b ? *b : Bytes{};
}

std::string errorText(const Result<SecretBytes>& r) { return r ? "<success>" : r.error().text(); }

TEST_F(PairTokenTest, ConsumeBeforeAnyIssueIsNotActive) {
  EXPECT_EQ(errorText(token_->consume("AAAAAAAAAAAAAAAAAAAAAA")), "pairing not active");
}

TEST_F(PairTokenTest, PresentedTwiceGivesTheBytesThenNotActive) {
  const PairTokenGrant g = token_->startOrRefresh(600s);
  ASSERT_EQ(g.text.size(), 22u);
  auto first = token_->consume(g.text);
  ASSERT_TRUE(first) << first.error().text();
  const Bytes want = decodeText(g.text);
  EXPECT_EQ(Bytes(first->view().begin(), first->view().end()), want);
  EXPECT_EQ(first->size(), 16u);
  EXPECT_EQ(errorText(token_->consume(g.text)), "pairing not active");
}

TEST_F(PairTokenTest, WrongThenRight) {
  const PairTokenGrant g = token_->startOrRefresh(600s);
  Bytes other = decodeText(g.text);
  other[5] ^= 0x01;
  const auto wrong = token_->consume(base64UrlRawEncode(other));
  EXPECT_EQ(errorText(wrong), "unauthorized");
  EXPECT_TRUE(is(wrong.error(), errUnauthorized));
  EXPECT_TRUE(token_->consume(g.text));
}

TEST_F(PairTokenTest, AfterExpiryExpiredOnceThenNotActive) {
  const PairTokenGrant g = token_->startOrRefresh(600s);
  testclock::advance(600s + 1ns);
  EXPECT_EQ(errorText(token_->consume(g.text)), "pairing expired");
  EXPECT_EQ(errorText(token_->consume(g.text)), "pairing not active");
}

TEST_F(PairTokenTest, ExactlyAtTheExpiryInstantStillSucceeds) {
  const PairTokenGrant g = token_->startOrRefresh(600s);
  testclock::advance(600s);
  EXPECT_TRUE(token_->consume(g.text));
}

TEST_F(PairTokenTest, RefreshAtTheExpiryInstantIssuesANewToken) {
  const PairTokenGrant g = token_->startOrRefresh(600s);
  testclock::advance(600s);
  const PairTokenGrant h = token_->startOrRefresh(600s);
  EXPECT_NE(h.text, g.text);
  EXPECT_EQ(errorText(token_->consume(g.text)), "unauthorized");
  EXPECT_TRUE(token_->consume(h.text));
}

// Presentations that are not the token leave it usable; one that is the token in another
// layout is accepted only where the layout is allowed.
TEST_F(PairTokenTest, PresentedTextForms) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> present;
    const char* want;  // error text, or nullptr for success
  };
  const std::vector<Case> cases = {
      {"padding appended", [](const std::string& t) { return t + "=="; }, "invalid token encoding"},
      {"single pad", [](const std::string& t) { return t + "="; }, "invalid token encoding"},
      {"line feed in the middle",
       [](const std::string& t) { return t.substr(0, 11) + "\n" + t.substr(11); }, nullptr},
      {"carriage return and line feed at the end", [](const std::string& t) { return t + "\r\n"; },
       nullptr},
      {"empty", [](const std::string&) { return std::string(); }, "unauthorized"},
      {"plus sign", [](const std::string& t) { return "+" + t.substr(1); },
       "invalid token encoding"},
      {"slash", [](const std::string& t) { return t.substr(0, 21) + "/"; },
       "invalid token encoding"},
      {"blank inside", [](const std::string& t) { return t.substr(0, 4) + " " + t.substr(4); },
       "invalid token encoding"},
      {"one character short", [](const std::string& t) { return t.substr(0, 21); },
       "invalid token encoding"},
      {"too short but well formed", [](const std::string& t) { return t.substr(0, 20); },
       "unauthorized"},
      {"one byte longer", [](const std::string& t) { return t + "AA"; }, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_ = std::make_unique<PairToken>();
    const PairTokenGrant g = token_->startOrRefresh(600s);
    const auto r = token_->consume(c.present(g.text));
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      EXPECT_EQ(errorText(r), c.want);
      EXPECT_TRUE(token_->consume(g.text)) << "a failed presentation must not spend the token";
    }
  }
}

TEST_F(PairTokenTest, StandardAlphabetTextIsRefusedWhenItDiffers) {
  // Draw tokens until one's text uses "-" or "_" (about every other one does), so its
  // standard-alphabet form carries "+" or "/".
  for (int i = 0; i < 200; ++i) {
    token_ = std::make_unique<PairToken>();
    const PairTokenGrant g = token_->startOrRefresh(600s);
    if (g.text.find_first_of("-_") == std::string::npos) continue;
    std::string std = g.text;
    for (auto& ch : std) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    EXPECT_EQ(errorText(token_->consume(std)), "invalid token encoding");
    EXPECT_TRUE(token_->consume(g.text));
    return;
  }
  FAIL() << "no token with - or _ in 200 draws";
}

TEST_F(PairTokenTest, LifetimeZeroOrNegativeMeans600Seconds) {
  for (auto lifetime : {0s, -1s, -3600s}) {
    SCOPED_TRACE(lifetime.count());
    token_ = std::make_unique<PairToken>();
    const TimePoint t0 = now();
    const PairTokenGrant g = token_->startOrRefresh(lifetime);
    EXPECT_EQ(g.expiry.mono - t0.mono, 600s);
    EXPECT_EQ(g.expiry.unixSeconds() - t0.unixSeconds(), 600);
  }
}

TEST_F(PairTokenTest, RefreshWhileValidReturnsTheSameTokenAndLogsNothing) {
  testing::LogCapture logs;
  const PairTokenGrant g = token_->startOrRefresh(600s);
  EXPECT_EQ(testing::countOf(logs.text(), "[pair] pairing token active"), 1);
  logs.clear();
  testclock::advance(599s);
  const PairTokenGrant h = token_->startOrRefresh(3600s);  // the lifetime is ignored
  EXPECT_EQ(h.text, g.text);
  EXPECT_EQ(h.id, g.id);
  EXPECT_EQ(h.expiry.mono, g.expiry.mono);
  EXPECT_EQ(logs.text(), "");
}

TEST_F(PairTokenTest, RefreshAfterConsumeIssuesANewToken) {
  testing::LogCapture logs;
  const PairTokenGrant g = token_->startOrRefresh(600s);
  ASSERT_TRUE(token_->consume(g.text));
  const PairTokenGrant h = token_->startOrRefresh(600s);
  EXPECT_NE(h.text, g.text);
  EXPECT_NE(h.id, g.id);
  EXPECT_EQ(testing::countOf(logs.text(), "[pair] pairing token active"), 2);
  EXPECT_TRUE(token_->consume(h.text));
}

TEST_F(PairTokenTest, LoggedIdRevealsNoTokenBytes) {
  testing::LogCapture logs;
  const PairTokenGrant g = token_->startOrRefresh(600s);
  const Bytes raw = decodeText(g.text);
  const std::string hex = hexEncode(raw);
  ASSERT_EQ(g.id.size(), 8u);
  EXPECT_EQ(g.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(g.id, hex.substr(0, 8));
  EXPECT_EQ(g.id, pairTokenId(raw));
  EXPECT_EQ(logs.text().find(hex.substr(0, 8)), std::string::npos);
  EXPECT_EQ(logs.text().find(g.text), std::string::npos);
  EXPECT_TRUE(logs.contains("[pair] pairing token active id=" + g.id +
                            " expires=" + g.expiry.rfc3339() + "\n"))
      << logs.text();
}

// The pairTokenId derivation against a fixed input, so a change of scheme is noticed: the
// SHA-256 of 16 zero bytes begins 374708ff.
TEST_F(PairTokenTest, IdOfAFixedToken) { EXPECT_EQ(pairTokenId(Bytes(16, 0)), "374708ff"); }

TEST_F(PairTokenTest, SimultaneousCorrectPresentationsSpendItOnce) {
  const PairTokenGrant g = token_->startOrRefresh(600s);
  std::atomic<int> ok{0}, notActive{0}, other{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto r = token_->consume(g.text);
      if (r) {
        ok++;
      } else if (r.error().text() == "pairing not active") {
        notActive++;
      } else {
        other++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(notActive.load(), 7);
  EXPECT_EQ(other.load(), 0);
}

// ---- The version 2 road: read the token for a hello, spend it when a register opens ----

std::string statusText(const Status& s) { return s ? "<success>" : s.error().text(); }

TEST_F(PairTokenTest, ActiveBytesReadsWithoutSpending) {
  EXPECT_FALSE(token_->active());
  EXPECT_EQ(errorText(token_->activeBytes()), "pairing not active");
  EXPECT_EQ(statusText(token_->spend(Bytes(16, 0))), "pairing not active");

  const PairTokenGrant g = token_->startOrRefresh(600s);
  EXPECT_TRUE(token_->active());
  auto a = token_->activeBytes();
  auto b = token_->activeBytes();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Bytes(a->view().begin(), a->view().end()), decodeText(g.text));
  EXPECT_TRUE(token_->active()) << "reading spends nothing";

  // Other bytes spend nothing; the token's own bytes spend it, once.
  Bytes other = decodeText(g.text);
  other[15] ^= 0x80;
  EXPECT_EQ(statusText(token_->spend(other)), "pairing not active");
  EXPECT_EQ(statusText(token_->spend(Bytes(15, 0))), "pairing not active");
  EXPECT_TRUE(token_->active());
  EXPECT_EQ(statusText(token_->spend(a->view())), "<success>");
  EXPECT_FALSE(token_->active());
  EXPECT_EQ(statusText(token_->spend(b->view())), "pairing not active");
  EXPECT_EQ(errorText(token_->activeBytes()), "pairing not active");
  EXPECT_EQ(errorText(token_->consume(g.text)), "pairing not active");
}

TEST_F(PairTokenTest, ActiveBytesAfterExpiryExpiredOnceThenNotActive) {
  const PairTokenGrant g = token_->startOrRefresh(600s);
  testclock::advance(600s);
  EXPECT_TRUE(token_->activeBytes()) << "the expiry instant itself is still valid";
  testclock::advance(1ns);
  EXPECT_TRUE(token_->active()) << "nobody has looked since it expired";
  EXPECT_EQ(errorText(token_->activeBytes()), "pairing expired");
  EXPECT_FALSE(token_->active());
  EXPECT_EQ(errorText(token_->activeBytes()), "pairing not active");
}

TEST_F(PairTokenTest, SpendAfterTheExpiryPairsNothing) {
  // A version 2 hello reads the token in time; its register opens only after the expiry.
  token_->startOrRefresh(600s);
  auto bytes = token_->activeBytes();
  ASSERT_TRUE(bytes);
  testclock::advance(600s + 1ns);
  EXPECT_EQ(statusText(token_->spend(bytes->view())), "pairing expired");
  EXPECT_FALSE(token_->active());
  EXPECT_EQ(statusText(token_->spend(bytes->view())), "pairing not active");
}

TEST_F(PairTokenTest, SpendAtTheExpiryInstantStillSucceeds) {
  token_->startOrRefresh(600s);
  auto bytes = token_->activeBytes();
  ASSERT_TRUE(bytes);
  testclock::advance(600s);
  EXPECT_EQ(statusText(token_->spend(bytes->view())), "<success>");
}

// The pairing image goes with the token: every way a token stops pairing says so, once;
// a failed presentation, which leaves the token usable, says nothing.
TEST_F(PairTokenTest, EveryEndOfTheTokenIsToldOnce) {
  std::vector<std::string> told;
  auto fresh = [&] {
    token_ = std::make_unique<PairToken>();
    token_->setOnEnded([&](const char* why) { told.emplace_back(why); });
    told.clear();
    return token_->startOrRefresh(600s);
  };
  struct Case {
    const char* name;
    std::function<void(const PairTokenGrant&)> act;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"consumed",
       [&](const PairTokenGrant& g) { (void)token_->consume(g.text); },
       {"token spent"}},
      {"wrong, then right",
       [&](const PairTokenGrant& g) {
         (void)token_->consume("AAAAAAAAAAAAAAAAAAAAAA");
         (void)token_->consume("not base64!");
         EXPECT_TRUE(told.empty());
         (void)token_->consume(g.text);
       },
       {"token spent"}},
      {"read, then spent by a register",
       [&](const PairTokenGrant&) {
         auto b = token_->activeBytes();
         EXPECT_TRUE(told.empty());
         (void)token_->spend(b->view());
         (void)token_->spend(b->view());
       },
       {"token spent"}},
      {"found expired by a presentation",
       [&](const PairTokenGrant& g) {
         testclock::advance(600s + 1ns);
         (void)token_->consume(g.text);
         (void)token_->consume(g.text);
       },
       {"token expired"}},
      {"found expired by a hello",
       [&](const PairTokenGrant&) {
         testclock::advance(601s);
         (void)token_->activeBytes();
       },
       {"token expired"}},
      {"expired before its register",
       [&](const PairTokenGrant&) {
         auto b = token_->activeBytes();
         testclock::advance(601s);
         (void)token_->spend(b->view());
       },
       {"token expired"}},
      {"replaced after its expiry",
       [&](const PairTokenGrant&) {
         testclock::advance(601s);
         token_->startOrRefresh(600s);
       },
       {"token expired"}},
      {"replaced by an issue at the desktop",
       [&](const PairTokenGrant&) { token_->issue(600s, "laptop"); },
       {"token replaced"}},
      {"withdrawn at the desktop",
       [&](const PairTokenGrant& g) {
         EXPECT_TRUE(token_->withdraw(g.generation));
         EXPECT_FALSE(token_->withdraw(g.generation));
       },
       {"token withdrawn"}},
      {"refreshed while valid: nothing ends",
       [&](const PairTokenGrant&) { token_->startOrRefresh(600s); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PairTokenGrant g = fresh();
    c.act(g);
    EXPECT_EQ(told, c.want);
  }
}

TEST_F(PairTokenTest, SimultaneousSpendsOfTheBytesSpendItOnce) {
  token_->startOrRefresh(600s);
  auto bytes = token_->activeBytes();
  ASSERT_TRUE(bytes);
  std::atomic<int> ok{0}, notActive{0}, other{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto st = token_->spend(bytes->view());
      if (st) {
        ok++;
      } else if (st.error().text() == "pairing not active") {
        notActive++;
      } else {
        other++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(notActive.load(), 7);
  EXPECT_EQ(other.load(), 0);
}

// The desktop's `pair`: a fresh token whatever is active, carrying the name it was given,
// and withdrawn only while it is still the one issued.
TEST_F(PairTokenTest, IssueReplacesTheActiveTokenAndTheSpenderLearnsItsNameAndGeneration) {
  const PairTokenGrant first = token_->startOrRefresh(600s);
  const PairTokenGrant second = token_->issue(600s, "Tablet");
  EXPECT_NE(second.text, first.text);
  EXPECT_EQ(second.generation, first.generation + 1);
  EXPECT_EQ(errorText(token_->consume(first.text)), "unauthorized");

  EXPECT_FALSE(token_->withdraw(first.generation)) << "an older issue withdraws nothing";
  PairTokenTag tag;
  ASSERT_TRUE(token_->consume(second.text, &tag));
  EXPECT_EQ(tag.name, "Tablet");
  EXPECT_EQ(tag.generation, second.generation);
  EXPECT_FALSE(token_->state().active);

  // A later start-up style refresh carries no name.
  const PairTokenGrant third = token_->startOrRefresh(600s);
  auto bytes = token_->activeBytes();
  ASSERT_TRUE(bytes);
  PairTokenTag spent;
  ASSERT_TRUE(token_->spend(bytes->view(), &spent));
  EXPECT_EQ(spent.name, "");
  EXPECT_EQ(spent.generation, third.generation);
}

TEST_F(PairTokenTest, WithdrawEndsTheIssueAndStateTellsTheExpiry) {
  const PairTokenGrant g = token_->issue(600s, "");
  PairTokenState st = token_->state();
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.generation, g.generation);
  EXPECT_EQ(st.expiry.unixSeconds(), g.expiry.unixSeconds());
  EXPECT_TRUE(token_->withdraw(g.generation));
  EXPECT_FALSE(token_->withdraw(g.generation));
  st = token_->state();
  EXPECT_FALSE(st.active);
  EXPECT_TRUE(st.expiry.isZero);
  EXPECT_EQ(errorText(token_->consume(g.text)), "pairing not active");
}

}  // namespace
}  // namespace korvane
