#include "harness/secret_registry.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "util/encoding.h"
#include "util/json.h"
#include "util/process.h"

namespace korvane::testing {

namespace {

std::mutex mu;
std::set<std::string>& noted() {
  static auto* s = new std::set<std::string>();  // guarded by mu; lives for the process
  return *s;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void addForms(std::vector<std::string>& out, ByteView b) {
  out.push_back(hexEncode(b));
  out.push_back(upper(hexEncode(b)));
  out.push_back(base64StdEncode(b));
  out.push_back(base64UrlRawEncode(b));
}

}  // namespace

void noteSecret(std::string_view text) {
  if (text.size() < kMinSecretLen) return;
  std::lock_guard lock(mu);
  noted().insert(std::string(text));
}

void noteSecretBytes(ByteView bytes) {
  std::vector<std::string> forms;
  addForms(forms, bytes);
  for (const auto& f : forms) noteSecret(f);
}

std::vector<std::string> secretsInWorkDir(const std::string& dir) {
  std::vector<std::string> out;
  if (auto keys = parseJson(slurp(dir + "/server_keys.json"))) {
    std::string seed;
    (void)jsonGetString(*keys, "kyber768_secret", seed);
    if (!seed.empty()) {
      out.push_back(seed);
      if (auto b = base64StdDecode(seed)) addForms(out, *b);
    }
  }
  if (auto devices = parseJson(slurp(dir + "/devices.json")); devices && devices->is_object()) {
    if (const Json* list = jsonFind(*devices, "devices"); list != nullptr && list->is_array()) {
      for (const auto& d : *list) {
        std::string key;
        (void)jsonGetString(d, "key_hex", key);
        if (auto b = hexDecode(key)) addForms(out, *b);
      }
    }
  }
  // The token travels only in the QR code: read it as a phone would.
  if (::access((dir + "/korvane-pair.png").c_str(), R_OK) == 0) {
    RunOptions o;
    o.stderrMode = ChildOutput::kDiscard;
    auto r = runProcess({"zbarimg", "--raw", "-q", dir + "/korvane-pair.png"}, o);
    const auto at = r.status ? r.out.find("token=") : std::string::npos;
    if (at != std::string::npos) {
      const std::string token = r.out.substr(at + 6, r.out.find_first_of("&\r\n", at) - at - 6);
      out.push_back(token);
      if (auto b = base64UrlRawDecode(token)) addForms(out, *b);
    }
  }
  return out;
}

void keepDaemonLog(const std::string& workDir, const std::string& log) {
  const char* dir = std::getenv("KORVANE_TEST_LOG_DIR");
  if (dir == nullptr || *dir == '\0') return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  static std::atomic<int> seq{0};
  const std::string base = std::string(dir) + "/" + std::to_string(::getpid()) + "-" +
                           std::to_string(seq++);
  std::vector<std::string> secrets = secretsInWorkDir(workDir);
  {
    std::lock_guard lock(mu);
    secrets.insert(secrets.end(), noted().begin(), noted().end());
  }
  // One secret per line, in hex, so any byte survives the file.
  std::ofstream s(base + ".secrets", std::ios::binary);
  for (const auto& t : secrets) {
    if (t.size() >= kMinSecretLen) s << hexEncode(asBytes(t)) << "\n";
  }
  std::ofstream(base + ".log", std::ios::binary) << log;
}

}  // namespace korvane::testing
