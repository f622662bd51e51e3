#include "pairing/pair_qr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <png.h>
#include <qrencode.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>

#include "logging/logging.h"
#include "util/files.h"
#include "util/net.h"
#include "util/process.h"
#include "util/quote.h"
#include "util/text.h"
#include "wire/pairing.h"

namespace korvane {

namespace {

// A decimal integer with an optional sign and nothing else, within 64 bits.
Result<std::int64_t> parseDecimal(std::string_view s) {
  const Error syntax = errorf("parsing {}: invalid syntax", quote(s));
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(syntax);
  std::int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(syntax);
    const int d = c - '0';
    // Accumulate negatively so INT64_MIN itself is representable.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, d, &v)) {
      return fail(errorf("parsing {}: value out of range", quote(s)));
    }
  }
  if (!neg) {
    if (v == INT64_MIN) return fail(errorf("parsing {}: value out of range", quote(s)));
    v = -v;
  }
  return v;
}

bool isWildcardHost(std::string_view h) { return h.empty() || h == "0.0.0.0" || h == "::"; }

std::string ipv4Text(const std::uint8_t* b) {
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, b, buf, sizeof buf);
  return buf;
}

// --- PNG output -----------------------------------------------------------------------
// libpng reports errors by longjmp, so everything between setjmp and the last libpng call
// is plain C data: no object with a destructor lives in that frame.

struct PngBuffer {
  unsigned char* data = nullptr;
  size_t len = 0, cap = 0;
};

struct PngErrorText {
  char text[160] = {0};
};

void pngWriteFn(png_structp png, png_bytep data, png_size_t n) {
  auto* b = static_cast<PngBuffer*>(png_get_io_ptr(png));
  if (b->len + n > b->cap) {
    size_t cap = b->cap == 0 ? 4096 : b->cap;
    while (cap < b->len + n) cap *= 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(b->data, cap));
    if (grown == nullptr) png_error(png, "out of memory");
    b->data = grown;
    b->cap = cap;
  }
  std::memcpy(b->data + b->len, data, n);
  b->len += n;
}

void pngFlushFn(png_structp) {}

[[noreturn]] void pngErrorFn(png_structp png, png_const_charp msg) {
  auto* e = static_cast<PngErrorText*>(png_get_error_ptr(png));
  if (e != nullptr) std::snprintf(e->text, sizeof e->text, "%s", msg);
  png_longjmp(png, 1);
}

void pngWarningFn(png_structp, png_const_charp) {}

// Writes `rows` (kPairQrImageSize rows of packed 1-bit gray pixels) as a PNG into `out`.
// Returns false with `err` set on failure.
bool writePng1Bit(png_bytep* rows, PngBuffer* out, PngErrorText* err) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, pngErrorFn, pngWarningFn);
  if (png == nullptr) {
    std::snprintf(err->text, sizeof err->text, "cannot create PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(err->text, sizeof err->text, "cannot create PNG header");
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, pngWriteFn, pngFlushFn);
  png_set_IHDR(png, info, kPairQrImageSize, kPairQrImageSize, 1, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<ListenHostPort> splitListenAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) {
    if (auto bare = parseDecimal(trimSpace(addr))) return ListenHostPort{"127.0.0.1", *bare};
    return fail(errorf("invalid listen_addr {}: {}", quote(addr), hp.error()));
  }
  auto port = parseDecimal(hp->second);
  if (!port) {
    return fail(errorf("invalid listen_addr port {}: {}", quote(hp->second), port.error()));
  }
  return ListenHostPort{std::move(hp->first), *port};
}

ListenHostPort splitHostPortOrDie(std::string_view addr) {
  auto r = splitListenAddr(addr);
  if (!r) logFatal(r.error().text());
  return std::move(*r);
}

std::string chooseAdvertiseHost(std::string_view host, std::string_view boundHost) {
  const std::string_view h = trimSpace(host);
  if (isWildcardHost(h)) return firstNonLoopbackIPv4OrLocalhost();
  if (isLoopbackIp(boundHost)) return std::string(boundHost);
  if (boundHost.empty() && equalFold(h, "localhost")) return "127.0.0.1";
  return std::string(h);
}

bool isLoopbackIp(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return reinterpret_cast<const std::uint8_t*>(&v4)[0] == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

bool listNetInterfaces(std::vector<NetInterface>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  // getifaddrs gives one entry per (interface, address); gather them per interface in the
  // order reported, then order the interfaces by index as the kernel numbers them.
  std::map<std::string, NetInterface> byName;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& ni = byName[a->ifa_name];
    ni.name = a->ifa_name;
    ni.up = (a->ifa_flags & IFF_UP) != 0;
    ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      ni.addrs.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = sin6->sin6_addr.s6_addr;
      ni.addrs.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  for (auto& [name, ni] : byName) out.push_back(std::move(ni));
  std::stable_sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) {
    return ::if_nametoindex(a.name.c_str()) < ::if_nametoindex(b.name.c_str());
  });
  return true;
}

std::string firstNonLoopbackIPv4From(const std::vector<NetInterface>& ifaces) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const auto& ni : ifaces) {
    if (!ni.up || ni.loopback) continue;
    for (const auto& a : ni.addrs) {
      if (a.size() == 4) return ipv4Text(a.data());
      if (a.size() == 16 && std::memcmp(a.data(), kMappedPrefix, 12) == 0) {
        return ipv4Text(a.data() + 12);
      }
    }
  }
  return "127.0.0.1";
}

std::string firstNonLoopbackIPv4OrLocalhost() {
  std::vector<NetInterface> ifaces;
  if (!listNetInterfaces(ifaces)) return "127.0.0.1";
  return firstNonLoopbackIPv4From(ifaces);
}

Result<std::string> renderPairQrPng(std::string_view content) {
  if (content.size() > INT_MAX) return fail(Error("qr encode: content too long"));
  errno = 0;
  QRcode* qr =
      QRcode_encodeData(static_cast<int>(content.size()),
                        reinterpret_cast<const unsigned char*>(content.data()), 0, QR_ECLEVEL_L);
  if (qr == nullptr) {
    const int err = errno;
    if (err == ERANGE)
      return fail(errorf("qr encode: content too long ({} bytes)", content.size()));
    return fail(errorf("qr encode: {}", errnoText(err != 0 ? err : EINVAL)));
  }
  const int width = qr->width;
  const int modules = width + 2 * kPairQrQuietZone;

  // Packed 1-bit gray rows: a set bit is white. Rows repeat, so map each pixel to its
  // module once per column and once per row.
  constexpr int kRowBytes = kPairQrImageSize / 8;
  std::vector<png_byte> pixels(static_cast<size_t>(kRowBytes) * kPairQrImageSize, 0);
  std::vector<int> moduleOf(kPairQrImageSize);
  for (int p = 0; p < kPairQrImageSize; ++p) {
    moduleOf[p] = p * modules / kPairQrImageSize - kPairQrQuietZone;
  }
  for (int y = 0; y < kPairQrImageSize; ++y) {
    const int my = moduleOf[y];
    png_byte* row = pixels.data() + static_cast<size_t>(y) * kRowBytes;
    for (int x = 0; x < kPairQrImageSize; ++x) {
      const int mx = moduleOf[x];
      const bool dark = my >= 0 && my < width && mx >= 0 && mx < width &&
                        (qr->data[static_cast<size_t>(my) * width + mx] & 1) != 0;
      if (!dark) row[x / 8] |= static_cast<png_byte>(0x80 >> (x % 8));
    }
  }
  // The symbol carries the pairing token.
  sodium_memzero(qr->data, static_cast<size_t>(width) * width);
  QRcode_free(qr);

  std::vector<png_bytep> rows(kPairQrImageSize);
  for (int y = 0; y < kPairQrImageSize; ++y) {
    rows[y] = pixels.data() + static_cast<size_t>(y) * kRowBytes;
  }
  PngBuffer buf;
  PngErrorText err;
  const bool ok = writePng1Bit(rows.data(), &buf, &err);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buf.data), buf.len);
  if (buf.data != nullptr) {
    sodium_memzero(buf.data, buf.cap);
    std::free(buf.data);
  }
  sodium_memzero(pixels.data(), pixels.size());
  if (!ok) return fail(errorf("png encode: {}", err.text));
  return out;
}

PairQrOutcome writeAndOpenPairQR(const std::string& dir, std::string_view content) {
  if (auto st = mkdirAll(dir, 0755); !st) return {"", fail(st.error())};
  const std::string path = joinPath(dir, kPairQrFileName);
  auto png = renderPairQrPng(content);
  if (!png) return {"", fail(png.error())};
  const Status written = writeFile0600(path, *png);
  wipeString(*png);
  if (!written) return {"", fail(written.error())};
  if (auto st = openDefault(path); !st) return {path, fail(st.error())};
  return {path, {}};
}

Status openDefault(const std::string& path) { return startDetached({"xdg-open", path}); }

std::optional<ListenHostPort> pairingListenAddrOrDie(const std::string& listenAddr,
                                                     const DeviceRegistry& devices) {
  if (devices.isPaired()) return std::nullopt;
  return splitHostPortOrDie(listenAddr);
}

void removeStalePairQr() {
  const std::string stale = joinPath(".", kPairQrFileName);
  if (::unlink(stale.c_str()) == 0) {
    logf("[pair] removed the pairing image {} (its token ended with the daemon that showed it)",
         stale);
  }
}

void startPairingQR(const ListenHostPort& listen, const std::string& boundAddr,
                    const ServerKeys& keys, PairToken& token, PairQrImage& image) {
  // The port the system bound is the one that answers; the configuration's range check
  // makes it the one configured.
  std::string boundHost;
  std::int64_t port = listen.port;
  if (auto bound = splitHostPort(boundAddr)) {
    boundHost = bound->first;
    if (auto p = parseDecimal(bound->second)) port = *p;
  }
  const std::string host = chooseAdvertiseHost(listen.host, boundHost);
  if (isLoopbackIp(host)) {
    const std::string where = joinHostPort(host, std::to_string(port));
    if (isWildcardHost(trimSpace(listen.host))) {
      logf(
          "[warn] pairing: this machine has no network address besides loopback, so the code "
          "advertises {} and only this machine can pair; restart once it is on the phone's "
          "network",
          where);
    } else {
      logf(
          "[warn] pairing: the listener is bound to loopback ({}), so the code advertises it "
          "and only this machine can pair; set listen_addr to an address the phone can reach",
          where);
    }
  }
  const PairTokenGrant grant = token.startOrRefresh(kDefaultPairTokenLifetime);
  const std::string fp = fp16Hex(keys.kyberPub);

  std::string uri = formatPairURI(host, port, grant.text, fp, grant.expiry.unixSeconds());
  const PairQrOutcome qr = writeAndOpenPairQR(".", uri);
  wipeString(uri);

  if (!qr.path.empty()) image.track(qr.path, grant.expiry);
  const std::string expires = grant.expiry.rfc3339();
  if (qr.status) {
    logf("[pair] token id={} expires={}; QR opened at {}", grant.id, expires, qr.path);
  } else {
    logf("[pair] token id={} expires={}; QR at {} (viewer open failed: {})", grant.id, expires,
         qr.path, qr.status.error());
  }
}

}  // namespace korvane
