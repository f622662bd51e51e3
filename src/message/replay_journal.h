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
#include <cstdint>
#include <memory>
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

  // Appends the entry and flushes it to disk before returning. Compacts first when old
  // records pile up. Errors: "replay journal full: %d messages within the freshness window
  // (limit=%d)", "replay journal %s: %w" around the file error; on error nothing is
  // remembered and the file is repaired (rewritten) at the next append.
  Status append(const JournalEntry& e, std::int64_t nowSec);

  const std::string& path() const { return path_; }
  // Records in the file now, fresh or not (for tests and the benchmark).
  std::size_t fileRecords() const { return fileRecords_; }

 private:
  ReplayJournal(std::string path, std::size_t maxEntries);
  friend struct ReplayJournalTesting;

  // Drops entries past the freshness window from live_.
  void prune(std::int64_t nowSec);
  // Writes live_ to a new file and renames it over the journal; the new file becomes fd_.
  Status rewrite();

  std::string path_;
  std::size_t maxEntries_;
  int fd_ = -1;
  std::vector<JournalEntry> live_;
  std::size_t fileRecords_ = 0;
  std::size_t compactAt_ = kReplayJournalCompactMin;
  bool needRewrite_ = false;
};

// For tests: a journal with a smaller bound.
struct ReplayJournalTesting {
  static Result<std::unique_ptr<ReplayJournal>> open(const std::string& path, std::int64_t nowSec,
                                                     std::size_t maxEntries);
};

}  // namespace korvane
