// korvane-msg-load [CONNS] [MESSAGES]
//
// Load driver for the /msg route: starts the real daemon on loopback with paired devices,
// builds MESSAGES approve frames before the timed phase (each with its own nonce and a
// fresh timestamp; the rate limit is set so it does not bind), sends them from CONNS
// concurrent connections, and prints messages per second and the daemon's CPU time per
// message (from /proc/PID/stat). Beside it, the single-thread crypto floor of one message:
// decapsulation + HKDF + XChaCha20-Poly1305 open, measured in this process; and the cost of
// remembering one accepted nonce: a replay journal append with its fdatasync, in a journal
// in the daemon's own folder (so on the same file system).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/mlkem768.h"
#include "harness/paired_daemon.h"
#include "message/replay_journal.h"
#include "phone/msg_client.h"
#include "wire/protocol.h"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Decapsulation + HKDF + open of a frame-sized message, single thread: the floor.
double cryptoFloorMicros() {
  auto dk = mlkem768::DecapsulationKey::generate();
  auto enc = mlkem768::encapsulate(dk->encapsulationKey());
  std::array<std::uint8_t, 32> salt{};
  std::array<std::uint8_t, 32> key{};
  (void)hkdfSha256Into(salt, enc->sharedKey, asBytes(msgKeyInfoLabel), key);
  std::array<std::uint8_t, 24> nonce{};
  const std::vector<std::uint8_t> plain(30, 7), ad(1098, 1);
  auto sealed = aead::seal(key, nonce, plain, ad);
  const int rounds = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto ss = dk->decapsulate(enc->ciphertext);
    (void)hkdfSha256Into(salt, *ss, asBytes(msgKeyInfoLabel), key);
    auto opened = aead::open(key, nonce, *sealed, ad);
    if (!opened) return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

// One replay journal append (record + fdatasync), single thread, in a journal of its own
// in `dir`; -1 when the journal cannot be used.
double journalAppendMicros(const std::string& dir) {
  const std::string path = dir + "/bench_" + std::string(kReplayJournalFileName);
  const std::int64_t now = ::time(nullptr);
  auto j = ReplayJournal::open(path, now);
  if (!j) return -1;
  const int rounds = 500;
  JournalEntry e{.deviceId = "dev-a", .ts = now, .acceptedAt = now};
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    e.nonce[0] = static_cast<std::uint8_t>(i);
    e.nonce[1] = static_cast<std::uint8_t>(i >> 8);
    if (!(*j)->append(e, now)) return -1;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  j->reset();
  ::unlink(path.c_str());
  return us / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int conns = argc > 1 ? std::atoi(argv[1]) : 8;
  const int messages = argc > 2 ? std::atoi(argv[2]) : 20000;
  const double floorUs = cryptoFloorMicros();

  testing::PairedDaemon d({.extraConfig = "max_requests_per_min: 1000000000\nlog_stderr: true",
                           .deviceIds = {"dev-a"}});
  if (!d.started()) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", d.daemon().log().c_str());
    return 1;
  }
  const auto creds = d.creds("dev-a");
  std::vector<Bytes> requests;
  requests.reserve(static_cast<std::size_t>(messages));
  for (int i = 0; i < messages; ++i) {
    auto frame = phone::buildOuterFrame(creds, 2, {});
    if (!frame) return 1;
    auto request = phone::buildMsgRequest(*frame);
    if (!request) return 1;
    requests.push_back(std::move(*request));
  }

  const double journalUs = journalAppendMicros(d.dir().path());
  const double cpuBefore = cpuSeconds(d.daemon().pid());
  std::atomic<int> next{0}, ok{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < conns; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < messages;) {
        auto r = phone::sendRequest("127.0.0.1", d.port(), requests[static_cast<std::size_t>(i)]);
        if (r && r->status == 0) ++ok;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds(d.daemon().pid()) - cpuBefore;

  const double perMsgUs = cpu / messages * 1e6;
  std::printf("messages           %d (accepted %d) over %d connections at a time\n", messages,
              ok.load(), conns);
  std::printf("messages/s         %.0f\n", messages / secs);
  std::printf("daemon CPU/msg     %.1f us\n", perMsgUs);
  std::printf("crypto floor/msg   %.1f us (decaps + HKDF + open, one thread)\n", floorUs);
  std::printf(
      "journal append/msg %.1f us (record + fdatasync before the message acts; wall time)\n",
      journalUs);
  std::printf("CPU/floor          %.2f (goal <= 1.25)\n", perMsgUs / floorUs);
  std::printf("msgs/s vs 2/floor  %.0f%% (goal >= 80%%)\n",
              100.0 * (messages / secs) / (2e6 / floorUs));
  return ok.load() == messages ? 0 : 1;
}
