// Replay protection across a crash: the real daemon killed with SIGKILL and started again in
// the same folder still refuses a frame it accepted before, and still accepts new ones.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "harness/paired_daemon.h"
#include "phone/msg_client.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

constexpr std::string_view kJournal = "replay_journal.bin";

struct Want {
  int status;
  std::string stage, msg;
};

void expectReply(const Result<phone::Reply>& r, const Want& w, const std::string& what) {
  ASSERT_TRUE(r) << what << ": " << r.error().text();
  EXPECT_EQ(r->status, w.status) << what << ": " << r->line;
  EXPECT_EQ(r->stage, w.stage) << what << ": " << r->line;
  EXPECT_EQ(r->msg, w.msg) << what << ": " << r->line;
}

const Want kReplayed{8, "msg", "reason=crypto_fail; decrypt/auth failed"};

// A frame built once with the phone library, as someone on the network would capture it.
Bytes captured(const PairedDaemon& d, std::uint8_t type, std::string_view payload = "") {
  auto frame = phone::buildOuterFrame(d.creds("dev-a"), type, asBytes(payload));
  EXPECT_TRUE(frame);
  if (!frame) return {};
  auto req = phone::buildMsgRequest(*frame);
  EXPECT_TRUE(req);
  return req ? std::move(*req) : Bytes{};
}

Result<phone::Reply> sendBytes(const PairedDaemon& d, const Bytes& req) {
  return phone::sendRequest("127.0.0.1", d.port(), req);
}

TEST(ReplayJournalE2E, CapturedFramesAreRefusedAfterAKillAndNewOnesAccepted) {
  PairedDaemon d({.extraConfig = "two_man_enabled: true"});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const Bytes approve = captured(d, kMsgApprove);
  const Bytes arm = captured(d, kMsgArm, R"({"ms":60000})");
  const Bytes neverSent = captured(d, kMsgApprove);
  expectReply(sendBytes(d, approve), {0, "approve", "approved"}, "approve");
  expectReply(sendBytes(d, arm), {0, "arm", "armed_for_ms=60000"}, "arm");

  struct stat st {};
  ASSERT_EQ(::stat(d.dir().file(std::string(kJournal)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(d.killAndRestart()) << d.daemon().log();
  expectReply(sendBytes(d, approve), kReplayed, "approve replayed");
  expectReply(sendBytes(d, arm), kReplayed, "arm replayed");
  EXPECT_TRUE(d.daemon().waitForLog("replay detected for device \"dev-a\" (nonce seen at ts="));
  EXPECT_EQ(countOf(d.daemon().log(), "replay detected for device \"dev-a\""), 2);
  // Fresh frames the daemon never saw, old or new, act as always.
  expectReply(sendBytes(d, neverSent), {0, "approve", "approved"}, "captured, never sent");
  expectReply(phone::sendMessage(d.creds("dev-a"), kMsgArm, {}), {0, "arm", "armed_for_ms=20000"},
              "new arm");
  expectReply(phone::sendMessage(d.creds("dev-b"), kMsgApprove, {}), {0, "approve", "approved"},
              "other device");

  // And again: what was accepted after the first restart is remembered too.
  ASSERT_TRUE(d.killAndRestart()) << d.daemon().log();
  for (const Bytes* req : {&approve, &arm, &neverSent}) {
    expectReply(sendBytes(d, *req), kReplayed, "after the second restart");
  }
}

TEST(ReplayJournalE2E, TornTailAfterAKillIsDroppedWithAWarning) {
  PairedDaemon d;
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const Bytes approve = captured(d, kMsgApprove);
  expectReply(sendBytes(d, approve), {0, "approve", "approved"}, "approve");
  const std::string path = d.dir().file(std::string(kJournal));
  // A record cut off mid-write: an id length and a few bytes of an id.
  ASSERT_TRUE(d.killAndRestart([&] {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(
        "\x05"
        "dev",
        4);
  })) << d.daemon().log();
  EXPECT_TRUE(d.daemon().waitForLog(
      "[warn] replay journal replay_journal.bin: dropped 4 damaged bytes at the end"));
  expectReply(sendBytes(d, approve), kReplayed, "approve replayed");
  expectReply(phone::sendMessage(d.creds("dev-a"), kMsgApprove, {}), {0, "approve", "approved"},
              "new approve");
}

TEST(ReplayJournalE2E, AFileThatIsNotAJournalStopsTheStart) {
  PairedDaemon d;
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const std::string path = d.dir().file(std::string(kJournal));
  EXPECT_FALSE(
      d.killAndRestart([&] { d.dir().write(std::string(kJournal), "{\"devices\":[]}\n"); }));
  EXPECT_EQ(d.daemon().waitExit(), 1);
  EXPECT_TRUE(
      d.daemon().waitForLog("openReplayJournal failed: replay journal replay_journal.bin: "
                            "not a replay journal (bad header)"))
      << d.daemon().log();
  // Not overwritten: it may be something of the user's.
  EXPECT_EQ(d.dir().read(std::string(kJournal)), "{\"devices\":[]}\n");
}

}  // namespace
}  // namespace korvane::testing
