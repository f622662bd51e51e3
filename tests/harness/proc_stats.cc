#include "harness/proc_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace korvane::testing {

namespace {

std::int64_t statusField(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

}  // namespace

ProcStats procStats(pid_t pid) {
  ProcStats s;
  const std::string base = "/proc/" + std::to_string(pid);
  s.rssKiB = statusField(base + "/status", "VmRSS");
  s.threads = static_cast<int>(statusField(base + "/status", "Threads"));
  s.pssKiB = statusField(base + "/smaps_rollup", "Pss");
  s.privateDirtyKiB = statusField(base + "/smaps_rollup", "Private_Dirty");
  {
    std::ifstream in(base + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised command name; utime and stime are fields 14 and 15.
    const auto close = all.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(all.substr(close + 2));
      std::string f;
      std::int64_t utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) utime = std::stoll(f);
        if (i == 15) stime = std::stoll(f);
      }
      s.cpuTicks = utime + stime;
    }
  }
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    s.ctxSwitches = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string st = base + "/task/" + e->d_name + "/status";
      const auto v = statusField(st, "voluntary_ctxt_switches");
      const auto nv = statusField(st, "nonvoluntary_ctxt_switches");
      if (v >= 0) s.ctxSwitches += v;
      if (nv >= 0) s.ctxSwitches += nv;
    }
    ::closedir(d);
  }
  return s;
}

std::vector<std::pair<std::uintptr_t, std::uintptr_t>> dontDumpRanges(pid_t pid) {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::uintptr_t begin = 0, end = 0;
  for (std::string line; std::getline(in, line);) {
    // A mapping's first line starts with its range, "begin-end perms ..."; "VmFlags:" ends it.
    const auto dash = line.find('-');
    if (dash != std::string::npos && line.find(' ') > dash && line.find(':') > dash) {
      begin = std::stoull(line.substr(0, dash), nullptr, 16);
      end = std::stoull(line.substr(dash + 1), nullptr, 16);
      continue;
    }
    if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" dd ") != std::string::npos) {
      out.emplace_back(begin, end);
    }
  }
  return out;
}

bool excludedFromCoreDumps(const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  for (const auto& [begin, end] : dontDumpRanges(::getpid())) {
    if (a >= begin && a < end) return true;
  }
  return false;
}

std::int64_t raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<std::int64_t>(rl.rlim_cur);
}

}  // namespace korvane::testing
