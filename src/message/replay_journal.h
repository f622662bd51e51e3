// The replay journal: every accepted message's nonce, written to disk before the message
// acts, so that a restarted daemon (a crash, a kill, a new login) still refuses a frame it
// accepted within the freshness window. The file lies beside the devices file, mode 0600:
//
//   header  "KVRJ" and the format version (4 bytes, big-endian, 1)
//   record  id length (1 byte, 1..255), device id, the outer frame's 24 nonce bytes,
//           the message timestamp and the acceptance time (8 bytes each, big-endian,
//           Unix seconds), then the first 8 bytes of the SHA-256 of all that
//
// Records are only appended. A record cut short (the process killed mid-write) or one whose
// checksum does not match ends the readable part: it and everything after it are dropped
// with a warning. A file whose header is not this one is refused: it is not ours to
// overwrite. The file is rewritten (a new file renamed over it) at start and whenever old
// records pile up, keeping only the messages whose timestamp could still pass the age check.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

// The file's name, in the devices file's folder.
inline constexpr std::string_view kReplayJournalFileName = "replay_journal.bin";
// Most messages the journal remembers at once. Only messages whose timestamp is within the
// freshness window count; when that many are fresh, new messages are refused until some
// grow old, rather than forgetting a nonce whose frame could still be replayed.
// At the default rate limit that is over 150 phones at full rate; each record is under
// 300 bytes, so the file stays below a few tens of MiB even between compactions.
inline constexpr std::size_t kReplayJournalMaxEntries = 65536;
// Old records are compacted away once the file holds this many, or twice the fresh ones.
inline constexpr std::size_t kReplayJournalCompactMin = 1024;

inline constexpr std::string_view kReplayJournalMagic = "KVRJ";
inline constexpr std::uint32_t kReplayJournalVersion = 1;
inline constexpr std::size_t kReplayJournalHeaderSize = 8;
inline constexpr std::size_t kReplayJournalNonceSize = 24;
inline constexpr std::size_t kReplayJournalChecksumSize = 8;

struct JournalEntry {
  std::string deviceId;  // 1..255 bytes
  std::array<std::uint8_t, kReplayJournalNonceSize> nonce{};
  std::int64_t ts = 0;          // the message's own timestamp
  std::int64_t acceptedAt = 0;  // when the daemon accepted it
};

// What a journal's bytes hold: the good records, how many bytes they span (header
// included), and whether bytes after them were dropped.
struct ParsedJournal {
  std::vector<JournalEntry> entries;
  std::size_t goodBytes = 0;
  bool droppedTail = false;
};

// Reads journal bytes. Errors only for a wrong header: "not a replay journal (bad
// header)", "unsupported replay journal version %d". Empty input is an error too (the
// caller treats an empty file as new).
Result<ParsedJournal> parseReplayJournal(ByteView data);

// One record as written to the file.
std::string encodeJournalRecord(const JournalEntry& e);
// The header as written to the file.
std::string encodeJournalHeader();

// True while the message's timestamp could still pass the age check at `nowSec`.
bool journalEntryFresh(const JournalEntry& e, std::int64_t nowSec);

class ReplayJournal {
 public:
  ~ReplayJournal();
  ReplayJournal(const ReplayJournal&) = delete;
  ReplayJournal& operator=(const ReplayJournal&) = delete;

  // Opens the journal at `path`, creating it when missing, loads the fresh records and
  // rewrites the file with only those. A torn or damaged tail is dropped with the log line
  // "[warn] replay journal %s: dropped %d damaged bytes at the end". A rewrite that fails
  // is not an error: it is logged ("[warn] %v; messages are refused until the replay
  // journal can be written") and tried again at every append. Errors, for a file that
  // exists but cannot be read or is not a journal: "replay journal %s: open: %v" (also
  // "stat", "read"), "replay journal %s: not a regular file", "replay journal %s: not a
  // replay journal (bad header)", "replay journal %s: unsupported replay journal version
  // %d".
  static Result<std::unique_ptr<ReplayJournal>> open(const std::string& path, std::int64_t nowSec);

  // The fresh entries loaded at open (the daemon seeds its replay cache with them).
  const std::vector<JournalEntry>& entries() const { return live_; }

  // A written record's place in the order of writes: waitDurable(ticket) returns once it
  // and every record written before it are on disk.
  using Ticket = std::uint64_t;

  // Appends the entry and flushes it to disk before returning: write, then waitDurable.
  Status append(const JournalEntry& e, std::int64_t nowSec);

  // Writes the entry's record to the file without waiting for the disk. Calls must not
  // overlap (the replay guard makes them under its lock). Compacts first when old records
  // pile up, or rewrites the file from memory after a failed write or flush. Errors:
  // "replay journal full: %d messages within the freshness window (limit=%d)", "replay
  // journal %s: %w" around the file error; on error nothing is remembered and the file is
  // repaired (rewritten) at the next write.
  Result<Ticket> write(const JournalEntry& e, std::int64_t nowSec);

  // Waits until the record of `ticket` is on disk, from any thread, while write() goes on
  // in others: when no flush is under way this one flushes everything written so far;
  // otherwise it waits for that flush and, if its record came after it, flushes next. So
  // the messages that arrive during one flush share the following one. Error, when the
  // flush that should have carried the record failed: "replay journal %s: fdatasync: %v";
  // every record written before that failure was noticed is then in doubt and gets the
  // same error, and the next write rewrites the file from memory.
  Status waitDurable(Ticket ticket);

  const std::string& path() const { return path_; }
  // Records in the file now, fresh or not (for tests and the benchmark).
  std::size_t fileRecords() const { return fileRecords_; }
  // Flushes made by waitDurable so far (for tests and the benchmark).
  std::uint64_t flushes() const;

 private:
  ReplayJournal(std::string path, std::size_t maxEntries);
  friend struct ReplayJournalTesting;

  // The open file; a flush holds it, so a rewrite that replaces it cannot close the
  // descriptor under a flush still running.
  struct File {
    int fd = -1;
    ~File();
  };

  // Drops entries past the freshness window from live_.
  void prune(std::int64_t nowSec);
  // Writes live_ to a new file, flushes it and renames it over the journal; the new file
  // becomes file_, and every record written so far is on disk in it.
  Status rewrite();

  // Set at construction; path_ is read by flushes too.
  const std::string path_;
  const std::size_t maxEntries_;
  // Used only by write(), whose calls do not overlap.
  std::vector<JournalEntry> live_;
  std::size_t fileRecords_ = 0;
  std::size_t compactAt_ = kReplayJournalCompactMin;
  bool needRewrite_ = false;

  mutable std::mutex flushMu_;     // taken alone, or inside the replay guard's lock
  // Waiters for the flush of an odd and of an even number (flushSeq_): those of the flush
  // under way and those of the next.
  std::condition_variable flushWaiters_[2];
  std::condition_variable& waitersOf(std::uint64_t flush) { return flushWaiters_[flush & 1]; }
  std::shared_ptr<const File> file_;  // guarded by flushMu_; replaced only by write()
  Ticket written_ = 0;                // guarded by flushMu_: the last ticket handed out
  Ticket durable_ = 0;                // guarded by flushMu_: every ticket up to it is on disk
  Ticket failedUpTo_ = 0;             // guarded by flushMu_: in doubt above durable_
  std::string failure_;               // guarded by flushMu_: the failed flush's error
  bool flushing_ = false;             // guarded by flushMu_
  std::uint64_t flushSeq_ = 0;        // guarded by flushMu_: flushes begun
  Ticket flushingUpTo_ = 0;           // guarded by flushMu_: what the last flush begun carries
  bool flushFailed_ = false;          // guarded by flushMu_: write() rewrites the file
  std::uint64_t flushes_ = 0;         // guarded by flushMu_
  // fdatasync, or what a test puts in its place (set before any flush).
  std::function<int(int)> sync_;
};

// For tests: a journal with a smaller bound.
struct ReplayJournalTesting {
  static Result<std::unique_ptr<ReplayJournal>> open(const std::string& path, std::int64_t nowSec,
                                                     std::size_t maxEntries);
  // Replaces the journal's flush (fdatasync of the open file) before any flush is made.
  static void setSync(ReplayJournal& j, std::function<int(int)> sync);
};

}  // namespace korvane
