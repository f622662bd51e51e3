#include "message/replay_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/sha256.h"
#include "logging/logging.h"
#include "message/acceptance.h"
#include "util/files.h"

namespace korvane {

namespace {

// A journal holds at most about 2 x 65536 records of under 300 bytes; anything past this
// is not something we wrote and is dropped as a damaged tail instead of read into memory.
constexpr std::size_t kMaxReadBytes = std::size_t{64} << 20;
constexpr std::size_t kRecordFixed = 1 + kReplayJournalNonceSize + 8 + 8;

void putU64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

Error fileErr(const std::string& path, std::string_view what, int err) {
  return errorf("replay journal {}: {}: {}", path, what, errnoText(err));
}

}  // namespace

std::string encodeJournalHeader() {
  std::string h(kReplayJournalMagic);
  for (int shift = 24; shift >= 0; shift -= 8) {
    h.push_back(static_cast<char>(kReplayJournalVersion >> shift));
  }
  return h;
}

std::string encodeJournalRecord(const JournalEntry& e) {
  std::string r;
  r.reserve(kRecordFixed + e.deviceId.size() + kReplayJournalChecksumSize);
  r.push_back(static_cast<char>(e.deviceId.size()));
  r.append(e.deviceId);
  r.append(reinterpret_cast<const char*>(e.nonce.data()), e.nonce.size());
  putU64(r, static_cast<std::uint64_t>(e.ts));
  putU64(r, static_cast<std::uint64_t>(e.acceptedAt));
  const Sha256Digest sum = sha256(asBytes(r));
  r.append(reinterpret_cast<const char*>(sum.data()), kReplayJournalChecksumSize);
  return r;
}

Result<ParsedJournal> parseReplayJournal(ByteView data) {
  if (data.size() < kReplayJournalHeaderSize ||
      asText(data.first(kReplayJournalMagic.size())) != kReplayJournalMagic) {
    return fail(Error("not a replay journal (bad header)"));
  }
  const std::uint32_t version = std::uint32_t{data[4]} << 24 | std::uint32_t{data[5]} << 16 |
                                std::uint32_t{data[6]} << 8 | data[7];
  if (version != kReplayJournalVersion) {
    return fail(errorf("unsupported replay journal version {}", version));
  }
  ParsedJournal out;
  std::size_t off = kReplayJournalHeaderSize;
  while (off < data.size()) {
    const std::size_t idLen = data[off];
    const std::size_t bodyLen = kRecordFixed + idLen;
    if (idLen == 0 || data.size() - off < bodyLen + kReplayJournalChecksumSize) break;
    const ByteView body = data.subspan(off, bodyLen);
    const Sha256Digest sum = sha256(body);
    if (!std::equal(sum.begin(), sum.begin() + kReplayJournalChecksumSize,
                    data.begin() + static_cast<std::ptrdiff_t>(off + bodyLen))) {
      break;
    }
    JournalEntry e;
    const std::uint8_t* p = body.data() + 1;
    e.deviceId.assign(reinterpret_cast<const char*>(p), idLen);
    p += idLen;
    std::copy_n(p, kReplayJournalNonceSize, e.nonce.begin());
    p += kReplayJournalNonceSize;
    e.ts = static_cast<std::int64_t>(getU64(p));
    e.acceptedAt = static_cast<std::int64_t>(getU64(p + 8));
    out.entries.push_back(std::move(e));
    off += bodyLen + kReplayJournalChecksumSize;
  }
  out.goodBytes = off;
  out.droppedTail = off < data.size();
  return out;
}

bool journalEntryFresh(const JournalEntry& e, std::int64_t nowSec) {
  // 128-bit difference: a record's timestamp may be anything the phone sent.
  return static_cast<__int128>(nowSec) - e.ts <= kMaxMessageAgeSeconds;
}

ReplayJournal::ReplayJournal(std::string path, std::size_t maxEntries)
    : path_(std::move(path)), maxEntries_(maxEntries), sync_(::fdatasync) {}

ReplayJournal::~ReplayJournal() = default;

ReplayJournal::File::~File() {
  if (fd >= 0) ::close(fd);
}

void ReplayJournalTesting::setSync(ReplayJournal& j, std::function<int(int)> sync) {
  j.sync_ = std::move(sync);
}

std::uint64_t ReplayJournal::flushes() const {
  std::lock_guard lock(flushMu_);
  return flushes_;
}

Result<std::unique_ptr<ReplayJournal>> ReplayJournal::open(const std::string& path,
                                                           std::int64_t nowSec) {
  return ReplayJournalTesting::open(path, nowSec, kReplayJournalMaxEntries);
}

Result<std::unique_ptr<ReplayJournal>> ReplayJournalTesting::open(const std::string& path,
                                                                  std::int64_t nowSec,
                                                                  std::size_t maxEntries) {
  std::unique_ptr<ReplayJournal> j(new ReplayJournal(path, maxEntries));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return fail(fileErr(path, "open", errno));
  if (fd >= 0) {
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(fileErr(path, "stat", errno));
    if (!S_ISREG(st.st_mode)) return fail(errorf("replay journal {}: not a regular file", path));
    std::string data;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fileErr(path, "read", errno));
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kMaxReadBytes) break;
    }
    if (!data.empty()) {
      auto parsed = parseReplayJournal(asBytes(data));
      if (!parsed) return fail(wrapf(parsed.error(), "replay journal {}", path));
      if (parsed->droppedTail) {
        logf("[warn] replay journal {}: dropped {} damaged bytes at the end", path,
             data.size() - parsed->goodBytes);
      }
      j->live_ = std::move(parsed->entries);
    }
  }
  j->prune(nowSec);
  // Always a fresh file: the old records and any damaged tail go, the mode is 0600. When it
  // cannot be written (a full disk, a read-only folder) the daemon still starts, with the
  // fresh records in memory, and every message is refused until a rewrite succeeds.
  if (auto st = j->rewrite(); !st) {
    logf("[warn] {}; messages are refused until the replay journal can be written", st.error());
    j->needRewrite_ = true;
  }
  return j;
}

void ReplayJournal::prune(std::int64_t nowSec) {
  std::erase_if(live_, [&](const JournalEntry& e) { return !journalEntryFresh(e, nowSec); });
}

Status ReplayJournal::rewrite() {
  const std::string tmp = path_ + ".tmp";
  // A leftover of a rewrite cut short; O_EXCL below refuses whatever appears in its place.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(fileErr(tmp, "remove", errno));
  const int fd =
      ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
  if (fd < 0) return fail(fileErr(tmp, "create", errno));
  auto abandon = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(fileErr(tmp, what, err));
  };
  if (::fchmod(fd, 0600) != 0) return abandon("chmod", errno);
  std::string data = encodeJournalHeader();
  for (const auto& e : live_) data += encodeJournalRecord(e);
  if (auto st = writeAll(fd, data); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errorf("replay journal {}: write: {}", tmp, st.error().text()));
  }
  if (::fsync(fd) != 0) return abandon("fsync", errno);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return abandon("rename", errno);
  syncDir(dirName(path_));
  auto file = std::make_shared<File>();
  file->fd = fd;
  {
    // Everything written so far is in live_ and so on disk in the new file; a flush of the
    // old one still under way keeps it open until it ends, and its outcome no longer counts.
    std::lock_guard lock(flushMu_);
    file_ = std::move(file);
    durable_ = written_;
    flushFailed_ = false;
  }
  fileRecords_ = live_.size();
  compactAt_ = std::max(kReplayJournalCompactMin, 2 * live_.size());
  needRewrite_ = false;
  return {};
}

Status ReplayJournal::append(const JournalEntry& e, std::int64_t nowSec) {
  auto ticket = write(e, nowSec);
  if (!ticket) return fail(ticket.error());
  return waitDurable(*ticket);
}

Result<ReplayJournal::Ticket> ReplayJournal::write(const JournalEntry& e, std::int64_t nowSec) {
  if (e.deviceId.empty() || e.deviceId.size() > 255) {
    return fail(errorf("replay journal: device id of {} bytes", e.deviceId.size()));
  }
  {
    std::lock_guard lock(flushMu_);
    if (flushFailed_) needRewrite_ = true;
  }
  if (needRewrite_ || fileRecords_ >= compactAt_ || live_.size() >= maxEntries_) {
    prune(nowSec);
    if (needRewrite_ || fileRecords_ > live_.size()) {
      if (auto st = rewrite(); !st) {
        needRewrite_ = true;
        return fail(st.error());
      }
    }
    compactAt_ = std::max(kReplayJournalCompactMin, 2 * live_.size());
  }
  // Only write() replaces file_, so it reads it without the lock.
  if (!file_) return fail(errorf("replay journal {}: not open", path_));
  if (live_.size() >= maxEntries_) {
    return fail(errorf("replay journal full: {} messages within the freshness window (limit={})",
                       live_.size(), maxEntries_));
  }
  const std::string rec = encodeJournalRecord(e);
  if (auto st = writeAll(file_->fd, rec); !st) {
    // Part of the record may be on disk: the next write rewrites the file from memory.
    needRewrite_ = true;
    return fail(errorf("replay journal {}: write: {}", path_, st.error().text()));
  }
  live_.push_back(e);
  ++fileRecords_;
  std::lock_guard lock(flushMu_);
  ++written_;
  // A flush of this file that failed after the check above may have dropped this record's
  // page too, and a later flush of the file would no longer report it: the record is in
  // doubt with the others, and the next write rewrites the file.
  if (flushFailed_) failedUpTo_ = written_;
  return written_;
}

Status ReplayJournal::waitDurable(Ticket ticket) {
  std::unique_lock lock(flushMu_);
  for (;;) {
    if (ticket <= durable_) return {};
    if (ticket <= failedUpTo_) return fail(Error(failure_));
    if (flushing_) {
      // A record that the running flush carries waits for its end; one written after it
      // began waits for the next flush, so the end of a flush wakes only those it carried
      // and one more, who starts the next.
      waitersOf(ticket <= flushingUpTo_ ? flushSeq_ : flushSeq_ + 1).wait(lock);
      continue;
    }
    // This thread flushes, for its own record and every one written before this moment;
    // afterwards the record is on disk or in doubt, and the next turn says which.
    flushing_ = true;
    ++flushSeq_;
    flushingUpTo_ = written_;
    const std::shared_ptr<const File> file = file_;
    lock.unlock();
    const int rc = sync_(file->fd);
    const int err = errno;
    lock.lock();
    flushing_ = false;
    ++flushes_;
    if (rc == 0) {
      durable_ = std::max(durable_, flushingUpTo_);
      waitersOf(flushSeq_).notify_all();
      waitersOf(flushSeq_ + 1).notify_one();
    } else {
      if (file == file_) {
        // After a failed flush the kernel may have dropped any of the file's unwritten
        // pages, so every record written until now is in doubt, not only those this flush
        // covered.
        failedUpTo_ = written_;
        failure_ = fileErr(path_, "fdatasync", err).text();
        flushFailed_ = true;
      }
      // A failure on a file that a rewrite has replaced meanwhile changes nothing: the
      // rewrite put every record written before it on disk. Either way every waiter looks
      // again.
      flushWaiters_[0].notify_all();
      flushWaiters_[1].notify_all();
    }
  }
}

}  // namespace korvane
