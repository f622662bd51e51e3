#include "credentials_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "crypto/mlkem768.h"
#include "phone/pair_client.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/json.h"
#include "util/quote.h"
#include "util/secret_json.h"
#include "wire/protocol.h"

namespace korvane::phonecli {

const Error errNoCredentials = Error::sentinel("no credentials");

namespace {

constexpr std::int64_t kFileVersion = 1;
constexpr std::size_t kMaxFileSize = 64 * 1024;  // the real file is about 2 KB
constexpr std::string_view kFolderName = "korvane-phone";
constexpr std::string_view kFileName = "credentials.json";

// Clears every string a JSON value holds: the document carries the device key.
void wipeJsonStrings(Json& j) {
  if (j.is_string()) {
    wipeString(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& v : j) wipeJsonStrings(v);
  }
}

// The whole file, refused unless it is a regular file of ours that nobody else can read:
// it holds the key that lets anyone send secrets to the daemon.
Result<std::string> readPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return fail(errorw(errNoCredentials, "no credentials at {}", path));
    return fail(errorf("open {}: {}", path, errnoText(err)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(errorf("{} is not a regular file", path));
  }
  if (st.st_uid != ::getuid()) {
    ::close(fd);
    return fail(errorf("{} belongs to another user (uid {})", path, st.st_uid));
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return fail(
        errorf("{} can be read or changed by other users (mode {:04o}); "
               "it holds this phone's key: run chmod 600 {}",
               path, st.st_mode & 07777, path));
  }
  std::string out;
  out.resize(kMaxFileSize + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      wipeString(out);
      return fail(errorf("read {}: {}", path, errnoText(err)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxFileSize) {
    wipeString(out);
    return fail(errorf("{} is larger than {} bytes: not a credentials file", path, kMaxFileSize));
  }
  out.resize(got);
  return out;
}

bool isHexDigits(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The members, checked. The document lives in wiped storage (secret_json.h).
Result<phone::Credentials> credentialsFromJson(const SecretJson& j, const std::string& path) {
  auto bad = [&path](std::string_view what) {
    return fail(errorf("{}: {}; pair again (korvane-phone pair)", path, what));
  };
  if (!j.is_object()) {
    return bad(fmt::format("json: cannot unmarshal {} into a record", secretJsonTypeWord(j)));
  }
  std::int64_t v = 0, port = 0, msgVersion = kOuterVersion;
  std::string id, host, pubB64, fp;
  SecretString keyHex;
  for (auto st :
       {secretJsonGetInt64(j, "v", v), secretJsonGetString(j, "device_id", id),
        secretJsonGetString(j, "device_key_hex", keyHex), secretJsonGetString(j, "host", host),
        secretJsonGetInt64(j, "port", port), secretJsonGetString(j, "server_pub_b64", pubB64),
        secretJsonGetString(j, "server_fp16_hex", fp),
        secretJsonGetInt64(j, "msg_version", msgVersion)}) {
    if (!st) return bad(st.error().text());
  }
  phone::Credentials c;
  if (v != kFileVersion) return bad(fmt::format("unsupported version {}", v));
  if (id.empty() || id.size() > 255) return bad("device_id must be 1 to 255 bytes");
  const std::string_view keyHexView(keyHex.data(), keyHex.size());
  if (keyHex.size() != 2 * kDeviceKeySize || !isHexDigits(keyHexView)) {
    return bad("device_key_hex must be 64 hexadecimal digits");
  }
  auto key = hexDecode(keyHexView);
  if (!key) return bad("device_key_hex must be 64 hexadecimal digits");
  c.deviceKey = SecretBytes(*key);
  sodium_memzero(key->data(), key->size());
  if (msgVersion != kOuterVersion && msgVersion != kOuterVersionV4) {
    return bad(fmt::format("msg_version {} is neither 3 nor 4", msgVersion));
  }
  c.msgVersion = static_cast<std::uint8_t>(msgVersion);
  if (host.empty()) return bad("host is missing");
  if (port < 1 || port > 65535) return bad(fmt::format("port {} is out of range", port));
  auto pub = base64StdDecode(pubB64);
  if (!pub || pub->size() != mlkem768::kEncapsulationKeySize) {
    return bad("server_pub_b64 is not a 1184-byte key in standard base64");
  }
  // The fingerprint is what the QR code vouched for; a key that no longer matches it was
  // changed after pairing, and nothing is sent under it.
  const std::string computed = fp16Hex(*pub);
  if (fp.size() != 32 || computed != fp) {
    return fail(
        errorf("{}: the daemon key does not match its fingerprint {} (the key's is {}); "
               "the file was changed after pairing: pair again",
               path, quote(fp), computed));
  }
  if (!mlkem768::isValidEncapsulationKey(*pub)) return bad("server_pub_b64 is not a valid key");
  c.deviceId = std::move(id);
  c.serverPub = std::move(*pub);
  c.host = std::move(host);
  c.port = static_cast<int>(port);
  return c;
}

}  // namespace

Result<std::string> defaultCredentialsPath() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    base = joinPath(h, ".config");
  } else {
    return fail(
        Error("neither XDG_CONFIG_HOME nor HOME names an absolute folder; "
              "give the file with --credentials FILE"));
  }
  return joinPath(joinPath(base, kFolderName), kFileName);
}

Status saveCredentials(const std::string& path, const phone::Credentials& cred,
                       bool tightenFolder) {
  Json j = Json::object();
  j["v"] = kFileVersion;
  j["device_id"] = cred.deviceId;
  j["device_key_hex"] = hexEncode(cred.deviceKey.view());
  j["host"] = cred.host;
  j["port"] = cred.port;
  j["server_pub_b64"] = base64StdEncode(cred.serverPub);
  j["server_fp16_hex"] = fp16Hex(cred.serverPub);
  j["msg_version"] = cred.msgVersion;
  std::string text = jsonIndented(j) + "\n";
  wipeJsonStrings(j);

  const std::string dir = dirName(path);
  if (auto st = mkdirAll(dir, 0700); !st) {
    wipeString(text);
    return fail(st.error());
  }
  if (tightenFolder && ::chmod(dir.c_str(), 0700) != 0) {
    const int err = errno;
    wipeString(text);
    return fail(errorf("chmod {}: {}", dir, errnoText(err)));
  }
  Status st = atomicWriteFile0600(path, text, false);
  wipeString(text);
  return st;
}

Result<phone::Credentials> loadCredentials(const std::string& path) {
  auto text = readPrivateFile(path);
  if (!text) return fail(text.error());
  auto j = parseSecretJson(*text);
  wipeString(*text);
  if (!j) return fail(errorf("{}: not a credentials file: {}", path, j.error().text()));
  return credentialsFromJson(*j, path);
}

}  // namespace korvane::phonecli
