// The replay journal on real files: what it keeps, what it drops, how it fails.
#include "message/replay_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "harness/log_capture.h"
#include "harness/temp_dir.h"
#include "message/acceptance.h"
#include "message/frame_open.h"
#include "util/clock.h"
#include "util/encoding.h"

namespace korvane {
namespace {

using testing::LogCapture;
using testing::TempDir;

constexpr std::int64_t kNow = 1'800'000'000;

JournalEntry entry(const std::string& dev, std::uint8_t n, std::int64_t ts,
                   std::int64_t acceptedAt = kNow) {
  JournalEntry e{.deviceId = dev, .ts = ts, .acceptedAt = acceptedAt};
  e.nonce.fill(n);
  return e;
}

std::vector<std::uint8_t> nonceBytes(const JournalEntry& e) {
  return {e.nonce.begin(), e.nonce.end()};
}

// Entries as "dev/nonce-byte/ts/acceptedAt", for whole-list comparisons.
std::vector<std::string> describe(const std::vector<JournalEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) {
    out.push_back(fmt::format("{}/{}/{}/{}", e.deviceId, e.nonce[0], e.ts, e.acceptedAt));
  }
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A flush the test holds: the first call waits until the test lets it go and then answers
// `firstResult` (-1 with EIO, or the real fdatasync's answer when 0); later calls flush.
class HeldSync {
 public:
  explicit HeldSync(int firstResult = 0) : firstResult_(firstResult) {}
  int operator()(int fd) {
    std::unique_lock lock(mu_);
    if (calls_++ > 0) return ::fdatasync(fd);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    if (firstResult_ == 0) return ::fdatasync(fd);
    errno = EIO;
    return -1;
  }
  void waitForFirstCall() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const int firstResult_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

class ReplayJournalTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file(std::string(kReplayJournalFileName)); }
  std::unique_ptr<ReplayJournal> open(std::int64_t now = kNow, std::size_t max = 0) {
    auto j =
        max == 0 ? ReplayJournal::open(path(), now) : ReplayJournalTesting::open(path(), now, max);
    EXPECT_TRUE(j) << j.error().text();
    return j ? std::move(*j) : nullptr;
  }
  TempDir dir_;
};

TEST_F(ReplayJournalTest, NewFileIsAHeaderOnlyWithMode0600) {
  const mode_t old = ::umask(0);  // the mode must not depend on the caller's umask
  auto j = open();
  ::umask(old);
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->entries().empty());
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_EQ(dir_.read(std::string(kReplayJournalFileName)), encodeJournalHeader());
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(ReplayJournalTest, AppendedEntriesSurviveReopen) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->append(entry("dev-a", 1, kNow - 10), kNow));
    ASSERT_TRUE(j->append(entry("dev-b", 2, kNow + 100), kNow));
    ASSERT_TRUE(j->append(entry(std::string(255, 'x'), 3, kNow - 300), kNow));
  }
  // Nothing closes the file in an orderly way after a kill: the bytes on disk are enough.
  auto j = open(kNow);
  ASSERT_TRUE(j);
  EXPECT_EQ(describe(j->entries()),
            (std::vector<std::string>{
                fmt::format("dev-a/1/{}/{}", kNow - 10, kNow),
                fmt::format("dev-b/2/{}/{}", kNow + 100, kNow),
                fmt::format("{}/3/{}/{}", std::string(255, 'x'), kNow - 300, kNow)}));
  EXPECT_EQ(modeOf(path()), 0600u);
}

TEST_F(ReplayJournalTest, LoadDropsEntriesPastTheFreshnessWindow) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    for (const std::int64_t ts : {kNow - 400, kNow - 100, kNow, kNow + 120}) {
      ASSERT_TRUE(j->append(entry("d", static_cast<std::uint8_t>(ts - kNow + 200), ts), kNow));
    }
  }
  // 200 s later: a message stamped before now-300 is refused by the age check anyway.
  auto j = open(kNow + 200);
  ASSERT_TRUE(j);
  std::vector<std::int64_t> kept;
  for (const auto& e : j->entries()) kept.push_back(e.ts);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{kNow - 100, kNow, kNow + 120}));
  // The file itself was compacted to the same three.
  EXPECT_EQ(j->fileRecords(), 3u);
  auto parsed = parseReplayJournal(asBytes(dir_.read(std::string(kReplayJournalFileName))));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(describe(parsed->entries), describe(j->entries()));
}

TEST_F(ReplayJournalTest, TornOrDamagedTailIsDroppedWithAWarning) {
  std::string good = encodeJournalHeader() + encodeJournalRecord(entry("dev-a", 1, kNow)) +
                     encodeJournalRecord(entry("dev-a", 2, kNow));
  const std::string third = encodeJournalRecord(entry("dev-a", 3, kNow));
  std::string flipped = third;
  flipped[5] ^= 0x01;
  struct Case {
    std::string name, tail;
  };
  const Case cases[] = {
      {"one byte of a record", third.substr(0, 1)},
      {"record without its checksum", third.substr(0, third.size() - 8)},
      {"record one byte short", third.substr(0, third.size() - 1)},
      {"checksum mismatch", flipped},
      {"zero id length", std::string(1, '\0') + third.substr(1)},
      {"garbage", std::string(300, '\xff')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write(std::string(kReplayJournalFileName), good + c.tail);
    LogCapture log;
    auto j = open();
    ASSERT_TRUE(j);
    EXPECT_EQ(describe(j->entries()),
              (std::vector<std::string>{fmt::format("dev-a/1/{}/{}", kNow, kNow),
                                        fmt::format("dev-a/2/{}/{}", kNow, kNow)}));
    EXPECT_TRUE(log.contains(fmt::format(
        "[warn] replay journal {}: dropped {} damaged bytes at the end", path(), c.tail.size())))
        << log.text();
    // The damaged bytes are gone from disk: a later append lands after good records only.
    EXPECT_EQ(dir_.read(std::string(kReplayJournalFileName)), good);
    ASSERT_TRUE(j->append(entry("dev-a", 4, kNow), kNow));
    j.reset();
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->entries().size(), 3u);
  }
}

TEST_F(ReplayJournalTest, WrongHeaderRefusesToOpenAndLeavesTheFileAlone) {
  const std::string cases[] = {
      "{\"devices\":[]}\n",
      "KVR",
      std::string("KVRJ\0\0\0", 7),
      std::string("KVRJ\x00\x00\x00\x02", 8) + encodeJournalRecord(entry("d", 1, kNow)),
      std::string("XVRJ\x00\x00\x00\x01", 8),
  };
  const std::string wants[] = {
      "not a replay journal (bad header)", "not a replay journal (bad header)",
      "not a replay journal (bad header)", "unsupported replay journal version 2",
      "not a replay journal (bad header)",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    dir_.write(std::string(kReplayJournalFileName), cases[i]);
    auto j = ReplayJournal::open(path(), kNow);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().text(), fmt::format("replay journal {}: {}", path(), wants[i]));
    EXPECT_EQ(dir_.read(std::string(kReplayJournalFileName)), cases[i]);
  }
}

TEST_F(ReplayJournalTest, SymlinkAndFolderAreRefused) {
  const std::string target = dir_.file("elsewhere");
  dir_.write("elsewhere", "x");
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  auto j = ReplayJournal::open(path(), kNow);
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().text().find("replay journal " + path() + ": open: "), std::string::npos)
      << j.error().text();
  EXPECT_EQ(dir_.read("elsewhere"), "x");
  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  EXPECT_FALSE(ReplayJournal::open(path(), kNow));
}

TEST_F(ReplayJournalTest, ExistingFileWithLooseModeBecomes0600) {
  dir_.write(std::string(kReplayJournalFileName), encodeJournalHeader());
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_EQ(modeOf(path()), 0600u);
}

TEST_F(ReplayJournalTest, FullJournalRefusesUntilEntriesGrowOld) {
  auto j = open(kNow, 3);
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->append(entry("d", 1, kNow - 250), kNow));
  ASSERT_TRUE(j->append(entry("d", 2, kNow), kNow));
  ASSERT_TRUE(j->append(entry("d", 3, kNow), kNow));
  auto st = j->append(entry("d", 4, kNow), kNow);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "replay journal full: 3 messages within the freshness window (limit=3)");
  // The refused entry was not remembered.
  EXPECT_EQ(j->entries().size(), 3u);
  // 51 s later the first entry is past the window: its place is free again.
  ASSERT_TRUE(j->append(entry("d", 4, kNow + 51), kNow + 51));
  EXPECT_EQ(describe(j->entries()),
            (std::vector<std::string>{fmt::format("d/2/{}/{}", kNow, kNow),
                                      fmt::format("d/3/{}/{}", kNow, kNow),
                                      fmt::format("d/4/{}/{}", kNow + 51, kNow)}));
  j.reset();
  auto reopened = open(kNow + 51, 3);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->entries().size(), 3u);
}

TEST_F(ReplayJournalTest, OldRecordsAreCompactedAway) {
  auto j = open();
  ASSERT_TRUE(j);
  // Each second a message; after the freshness window most of the file is old.
  const std::size_t total = kReplayJournalCompactMin + 10;
  for (std::size_t i = 0; i < total; ++i) {
    const std::int64_t t = kNow + static_cast<std::int64_t>(i);
    ASSERT_TRUE(j->append(entry("d", static_cast<std::uint8_t>(i), t), t));
  }
  EXPECT_LT(j->fileRecords(), kReplayJournalCompactMin);
  EXPECT_LE(j->entries().size(), 311u);  // the last 301 seconds, plus the ones since
  auto parsed = parseReplayJournal(asBytes(dir_.read(std::string(kReplayJournalFileName))));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->droppedTail);
  EXPECT_EQ(parsed->entries.size(), j->fileRecords());
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(ReplayJournalTest, AStaleTemporaryFileDoesNotBlockARewrite) {
  dir_.write(std::string(kReplayJournalFileName) + ".tmp", "left by a kill mid-rewrite");
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

// A folder where the temporary file goes makes every rewrite fail, for root too.
TEST_F(ReplayJournalTest, AFailedRewriteRefusesAndIsRepairedAtTheNextAppend) {
  auto j = open(kNow, 2);
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->append(entry("d", 1, kNow - 300), kNow));
  ASSERT_TRUE(j->append(entry("d", 2, kNow), kNow));
  // Full; one second later the first entry is old, so making room needs a rewrite.
  ASSERT_EQ(::mkdir((path() + ".tmp").c_str(), 0700), 0);
  for (int i = 0; i < 2; ++i) {
    auto st = j->append(entry("d", 3, kNow + 1), kNow + 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("replay journal " + path() + ".tmp: remove: ", 0), 0u)
        << st.error().text();
  }
  ASSERT_EQ(::rmdir((path() + ".tmp").c_str()), 0);
  ASSERT_TRUE(j->append(entry("d", 3, kNow + 1), kNow + 1));
  j.reset();
  auto reopened = open(kNow + 1, 2);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(describe(reopened->entries()),
            (std::vector<std::string>{fmt::format("d/2/{}/{}", kNow, kNow),
                                      fmt::format("d/3/{}/{}", kNow + 1, kNow)}));
}

// A journal that cannot be rewritten at start: the fresh records are still known, and
// nothing is accepted until the file can be written.
TEST_F(ReplayJournalTest, UnwritableAtStartKeepsWhatItReadAndRefusesAppends) {
  dir_.write(std::string(kReplayJournalFileName),
             encodeJournalHeader() + encodeJournalRecord(entry("d", 1, kNow)) + "torn");
  ASSERT_EQ(::mkdir((path() + ".tmp").c_str(), 0700), 0);
  LogCapture log;
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_EQ(describe(j->entries()),
            (std::vector<std::string>{fmt::format("d/1/{}/{}", kNow, kNow)}));
  EXPECT_TRUE(log.contains(fmt::format("[warn] replay journal {}.tmp: remove: ", path())))
      << log.text();
  EXPECT_TRUE(log.contains("; messages are refused until the replay journal can be written"));
  EXPECT_FALSE(j->append(entry("d", 2, kNow), kNow));
  ASSERT_EQ(::rmdir((path() + ".tmp").c_str()), 0);
  ASSERT_TRUE(j->append(entry("d", 2, kNow), kNow));
  // The torn tail is gone: the file was rewritten before the append.
  auto parsed = parseReplayJournal(asBytes(dir_.read(std::string(kReplayJournalFileName))));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->droppedTail);
  EXPECT_EQ(parsed->entries.size(), 2u);
}

TEST_F(ReplayJournalTest, AnEmptyFileIsANewJournal) {
  dir_.write(std::string(kReplayJournalFileName), "");
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->entries().empty());
  EXPECT_EQ(dir_.read(std::string(kReplayJournalFileName)), encodeJournalHeader());
}

// Records written while a flush is under way wait for it and then share the next one: three
// records, two flushes, and each waiter told only once its own record is on disk.
TEST_F(ReplayJournalTest, RecordsWrittenDuringAFlushShareTheNextOne) {
  auto j = open();
  ASSERT_TRUE(j);
  HeldSync held;
  ReplayJournalTesting::setSync(*j, [&](int fd) { return held(fd); });
  auto t1 = j->write(entry("d", 1, kNow), kNow);
  ASSERT_TRUE(t1);
  Status s1, s2, s3;
  std::thread first([&] { s1 = j->waitDurable(*t1); });
  held.waitForFirstCall();
  auto t2 = j->write(entry("d", 2, kNow), kNow);
  auto t3 = j->write(entry("d", 3, kNow), kNow);
  ASSERT_TRUE(t2 && t3);
  std::thread second([&] { s2 = j->waitDurable(*t2); });
  std::thread third([&] { s3 = j->waitDurable(*t3); });
  held.release();
  first.join();
  second.join();
  third.join();
  EXPECT_TRUE(s1 && s2 && s3);
  EXPECT_EQ(j->flushes(), 2u);
  // Already on disk: no further flush.
  EXPECT_TRUE(j->waitDurable(*t2));
  EXPECT_EQ(j->flushes(), 2u);
  auto parsed = parseReplayJournal(asBytes(dir_.read(std::string(kReplayJournalFileName))));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries.size(), 3u);
}

// A failed flush fails its own record and every one written before the failure was seen,
// even one that came after the flush began; the next write rewrites the file from memory,
// with those records in it, and goes on.
TEST_F(ReplayJournalTest, AFailedFlushFailsEveryRecordInDoubtAndTheNextWriteRepairs) {
  auto j = open();
  ASSERT_TRUE(j);
  HeldSync held(-1);
  ReplayJournalTesting::setSync(*j, [&](int fd) { return held(fd); });
  auto t1 = j->write(entry("d", 1, kNow), kNow);
  ASSERT_TRUE(t1);
  Status s1;
  std::thread first([&] { s1 = j->waitDurable(*t1); });
  held.waitForFirstCall();
  auto t2 = j->write(entry("d", 2, kNow), kNow);
  ASSERT_TRUE(t2);
  held.release();
  first.join();
  const std::string want = fmt::format("replay journal {}: fdatasync: {}", path(), errnoText(EIO));
  ASSERT_FALSE(s1);
  EXPECT_EQ(s1.error().text(), want);
  auto s2 = j->waitDurable(*t2);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().text(), want);

  auto t3 = j->write(entry("d", 3, kNow), kNow);
  ASSERT_TRUE(t3) << t3.error().text();
  EXPECT_TRUE(j->waitDurable(*t3));
  auto parsed = parseReplayJournal(asBytes(dir_.read(std::string(kReplayJournalFileName))));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(describe(parsed->entries),
            (std::vector<std::string>{fmt::format("d/1/{}/{}", kNow, kNow),
                                      fmt::format("d/2/{}/{}", kNow, kNow),
                                      fmt::format("d/3/{}/{}", kNow, kNow)}));
}

TEST(ReplayJournalParse, EveryPrefixOfAGoodFileParses) {
  const std::string file = encodeJournalHeader() + encodeJournalRecord(entry("a", 1, 5)) +
                           encodeJournalRecord(entry("bb", 2, -7, 9));
  const std::size_t firstEnd =
      kReplayJournalHeaderSize + encodeJournalRecord(entry("a", 1, 5)).size();
  for (std::size_t n = kReplayJournalHeaderSize; n <= file.size(); ++n) {
    auto p = parseReplayJournal(asBytes(std::string_view(file).substr(0, n)));
    ASSERT_TRUE(p) << n;
    const std::size_t want = n == file.size() ? 2 : n >= firstEnd ? 1 : 0;
    EXPECT_EQ(p->entries.size(), want) << n;
    EXPECT_EQ(p->droppedTail, n != file.size() && n != firstEnd && n != kReplayJournalHeaderSize)
        << n;
  }
  auto p = parseReplayJournal(asBytes(file));
  ASSERT_TRUE(p);
  EXPECT_EQ(describe(p->entries), (std::vector<std::string>{"a/1/5/1800000000", "bb/2/-7/9"}));
  EXPECT_EQ(nonceBytes(p->entries[1]), std::vector<std::uint8_t>(24, 2));
}

// The replay cache seeded from the journal: a nonce accepted before a restart is a replay
// after it, with the time it was first accepted.
TEST(ReplayGuardJournal, SeededCacheRefusesAndNewNoncesAreJournaled) {
  TempDir dir;
  testclock::freeze();
  const std::int64_t now = unixNow();
  const std::string path = dir.file(std::string(kReplayJournalFileName));
  MessageNonce n1{}, n2{};
  n1.fill(1);
  n2.fill(2);
  {
    ReplayGuard g(60);
    auto j = ReplayJournal::open(path, now);
    ASSERT_TRUE(j);
    g.useJournal(std::move(*j));
    ASSERT_TRUE(g.validateFreshnessAndRate("dev-a", n1, now));
  }
  testclock::advance(std::chrono::seconds(30));
  ReplayGuard g(60);
  auto j = ReplayJournal::open(path, unixNow());
  ASSERT_TRUE(j);
  g.useJournal(std::move(*j));
  auto st = g.validateFreshnessAndRate("dev-a", n1, now);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("replay detected for device \"dev-a\" (nonce seen at ts={})", now));
  EXPECT_FALSE(is(st.error(), errReplayJournal));
  // Another device never sent n1; and a new nonce is fine.
  EXPECT_TRUE(g.validateFreshnessAndRate("dev-b", n1, now));
  EXPECT_TRUE(g.validateFreshnessAndRate("dev-a", n2, unixNow()));
  testclock::unfreeze();
  auto parsed = parseReplayJournal(asBytes(dir.read(std::string(kReplayJournalFileName))));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries.size(), 3u);
}

TEST(ReplayGuardJournal, AJournalFailureRefusesWithoutRecording) {
  TempDir dir;
  testclock::freeze();
  const std::int64_t now = unixNow();
  ReplayGuard g(60);
  auto j = ReplayJournalTesting::open(dir.file(std::string(kReplayJournalFileName)), now, 1);
  ASSERT_TRUE(j);
  g.useJournal(std::move(*j));
  MessageNonce n1{}, n2{};
  n1.fill(1);
  n2.fill(2);
  ASSERT_TRUE(g.validateFreshnessAndRate("d", n1, now));
  auto st = g.validateFreshnessAndRate("d", n2, now);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errReplayJournal));
  EXPECT_EQ(st.error().text(),
            "replay journal full: 1 messages within the freshness window (limit=1)");
  // Not recorded in memory either: once there is room it is accepted, not a replay.
  testclock::advance(std::chrono::seconds(301));
  EXPECT_TRUE(g.validateFreshnessAndRate("d", n2, unixNow()));
  testclock::unfreeze();
}

// A message whose flush fails is refused, and a copy of its frame is a replay: the nonce
// may have reached the disk. The next message finds the file repaired.
TEST(ReplayGuardJournal, AFailedFlushRefusesAndTheNonceStaysSeen) {
  TempDir dir;
  testclock::freeze();
  const std::int64_t now = unixNow();
  ReplayGuard g(60);
  auto j = ReplayJournal::open(dir.file(std::string(kReplayJournalFileName)), now);
  ASSERT_TRUE(j);
  HeldSync held(-1);
  held.release();
  ReplayJournalTesting::setSync(**j, [&](int fd) { return held(fd); });
  g.useJournal(std::move(*j));
  MessageNonce n1{}, n2{};
  n1.fill(1);
  n2.fill(2);
  auto st = g.validateFreshnessAndRate("d", n1, now);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errReplayJournal));
  EXPECT_EQ(st.error().text(),
            fmt::format("replay journal {}: fdatasync: {}",
                        dir.file(std::string(kReplayJournalFileName)), errnoText(EIO)));
  st = g.validateFreshnessAndRate("d", n1, now);
  ASSERT_FALSE(st);
  EXPECT_FALSE(is(st.error(), errReplayJournal));
  EXPECT_EQ(st.error().text(),
            fmt::format("replay detected for device \"d\" (nonce seen at ts={})", now));
  EXPECT_TRUE(g.validateFreshnessAndRate("d", n2, now));
  testclock::unfreeze();
}

// Many connections at once: every message is accepted once and every nonce is on disk.
// The flush is slowed so that records pile up behind it: each flush wakes only those it
// carried and one more, and no waiter may be left asleep.
TEST(ReplayGuardJournal, ConcurrentMessagesAreAllJournaled) {
  TempDir dir;
  const std::string path = dir.file(std::string(kReplayJournalFileName));
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  ReplayGuard g(kEach);
  auto j = ReplayJournal::open(path, unixNow());
  ASSERT_TRUE(j);
  ReplayJournalTesting::setSync(**j, [](int fd) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return ::fdatasync(fd);
  });
  const ReplayJournal* journal = j->get();
  g.useJournal(std::move(*j));
  std::vector<int> accepted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        MessageNonce n{};
        n[0] = static_cast<std::uint8_t>(t);
        n[1] = static_cast<std::uint8_t>(i);
        if (g.validateFreshnessAndRate(fmt::format("dev-{}", t), n, unixNow())) ++accepted[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(accepted[t], kEach) << t;
  EXPECT_LT(journal->flushes(), std::uint64_t{kThreads * kEach});
  auto parsed = parseReplayJournal(asBytes(dir.read(std::string(kReplayJournalFileName))));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace korvane
