// The replay journal as the daemon reads it at start after a crash: any bytes may lie in
// the file. parseReplayJournal must accept exactly a good prefix, and ReplayJournal::open
// must either refuse (wrong header only) or leave a clean journal of the fresh records.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "message/replay_journal.h"
#include "util/files.h"

using namespace korvane;

namespace {

// The clock at "start": seeds carry timestamps on both sides of its freshness window.
constexpr std::int64_t kNow = 1'800'000'000;

const std::string& folder() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvane-fuzz-journal-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    return tmpl;
  }();
  return dir;
}

std::string journalPath() { return folder() + "/replay_journal.bin"; }

std::string encodeAll(const std::vector<JournalEntry>& es) {
  std::string out = encodeJournalHeader();
  for (const auto& e : es) out += encodeJournalRecord(e);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLogs();
  // The folder's name is made before the handler is registered, so that it is destroyed
  // after the handler has run (exit runs both in the reverse order of their making).
  (void)folder();
  std::atexit([] {
    ::unlink(journalPath().c_str());
    ::unlink((journalPath() + ".tmp").c_str());
    ::rmdir(folder().c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  auto parsed = parseReplayJournal(in);
  if (parsed) {
    // The good part is exactly header + records, re-encoded byte for byte.
    FUZZ_CHECK(parsed->goodBytes <= size);
    FUZZ_CHECK(parsed->droppedTail == (parsed->goodBytes < size));
    FUZZ_CHECK(encodeAll(parsed->entries) == asText(in.first(parsed->goodBytes)));
    for (const auto& e : parsed->entries) {
      FUZZ_CHECK(!e.deviceId.empty() && e.deviceId.size() <= 255);
    }
  } else {
    FUZZ_CHECK(!parsed.error().text().empty());
  }

  {
    std::ofstream out(journalPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  auto j = ReplayJournal::open(journalPath(), kNow);
  // An empty file is a new journal; otherwise opening fails exactly when parsing does.
  FUZZ_CHECK(j.has_value() == (size == 0 || parsed.has_value()));
  if (!j) {
    // Refused files are left as they were.
    auto still = readFile(journalPath());
    FUZZ_CHECK(still && *still == asText(in));
    return 0;
  }
  std::vector<JournalEntry> fresh;
  if (parsed) {
    for (const auto& e : parsed->entries) {
      if (journalEntryFresh(e, kNow)) fresh.push_back(e);
    }
  }
  FUZZ_CHECK(encodeAll((*j)->entries()) == encodeAll(fresh));
  auto onDisk = readFile(journalPath());
  FUZZ_CHECK(onDisk && *onDisk == encodeAll(fresh));
  return 0;
}
