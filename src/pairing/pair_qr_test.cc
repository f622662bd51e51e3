#include "pairing/pair_qr.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "harness/temp_dir.h"
#include "pairing/pair_qr.h"
#include "util/process.h"
#include "wire/pairing.h"

namespace korvane {
namespace {

constexpr const char* kDiscovered = "<discovered>";

// listen_addr, and the address the system bound for it -> what the QR code advertises.
// The fatal cases are run through the daemon binary (they end the process); here their
// messages are checked.
TEST(PairQrAddress, SplitAndChooseTable) {
  struct Case {
    const char* addr;
    const char* host;  // after splitting
    std::int64_t port;
    const char* bound;       // the host the listener bound ("" where it cannot bind)
    const char* advertised;  // kDiscovered: the scan of this machine's interfaces
  };
  const Case cases[] = {
      {"192.0.2.7:7000", "192.0.2.7", 7000, "192.0.2.7", "192.0.2.7"},
      // A loopback listener answers on loopback only: that is where the phone must go.
      {"LOCALHOST:7000", "LOCALHOST", 7000, "127.0.0.1", "127.0.0.1"},
      {"localhost:7000", "localhost", 7000, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:7000", "127.0.0.1", 7000, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.2:7000", "127.0.0.2", 7000, "127.0.0.2", "127.0.0.2"},
      {"[::1]:7000", "::1", 7000, "::1", "::1"},
      {"thishost:7000", "thishost", 7000, "127.0.1.1", "127.0.1.1"},  // a name for loopback
      // A wildcard is no address to dial: this machine's own is advertised.
      {":7000", "", 7000, "::", kDiscovered},
      {"0.0.0.0:60768", "0.0.0.0", 60768, "0.0.0.0", kDiscovered},
      {"[::]:7000", "::", 7000, "::", kDiscovered},
      {"[fe80::1]:7000", "fe80::1", 7000, "fe80::1", "fe80::1"},
      {"pc.example:7000", "pc.example", 7000, "192.0.2.9", "pc.example"},
      {"7000", "127.0.0.1", 7000, "", "127.0.0.1"},
      {" +7000\n", "127.0.0.1", 7000, "", "127.0.0.1"},
      {"host:-1", "host", -1, "", "host"},  // no range check here; the configuration's
  };
  const std::string discovered = firstNonLoopbackIPv4OrLocalhost();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto hp = splitListenAddr(c.addr);
    ASSERT_TRUE(hp) << hp.error().text();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    const std::string want = c.advertised == kDiscovered ? discovered : c.advertised;
    EXPECT_EQ(chooseAdvertiseHost(hp->host, c.bound), want);
  }
}

TEST(PairQrAddress, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::", false},
      {"0.0.0.0", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"localhost", false},
      {"", false},
      {"127.0.0.1 ", false},
  };
  for (const auto& [ip, want] : cases) {
    EXPECT_EQ(isLoopbackIp(ip), want) << ip;
  }
}

TEST(PairQrAddress, UnusableListenAddrMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "invalid listen_addr \"abc\": address abc: missing port in address"},
      {"host:abc", "invalid listen_addr port \"abc\": parsing \"abc\": invalid syntax"},
      {"host:", "invalid listen_addr port \"\": parsing \"\": invalid syntax"},
      {"7000x", "invalid listen_addr \"7000x\": address 7000x: missing port in address"},
      {"a:b:c", "invalid listen_addr \"a:b:c\": address a:b:c: too many colons in address"},
      {"host:99999999999999999999",
       "invalid listen_addr port \"99999999999999999999\": parsing \"99999999999999999999\": "
       "value out of range"},
  };
  for (const auto& [addr, msg] : cases) {
    SCOPED_TRACE(addr);
    auto hp = splitListenAddr(addr);
    ASSERT_FALSE(hp);
    EXPECT_EQ(hp.error().text(), msg);
  }
}

TEST(PairQrAddress, ChooseTrimsAndKeepsOtherHosts) {
  EXPECT_EQ(chooseAdvertiseHost("  10.1.2.3 ", "10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(chooseAdvertiseHost(" LocalHost\t", "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(chooseAdvertiseHost(" 0.0.0.0\n", "0.0.0.0"), firstNonLoopbackIPv4OrLocalhost());
  // Without the bound address: the configured host alone tells loopback.
  EXPECT_EQ(chooseAdvertiseHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(chooseAdvertiseHost("::1"), "::1");
  EXPECT_EQ(chooseAdvertiseHost("LocalHost"), "127.0.0.1");
  EXPECT_EQ(chooseAdvertiseHost(""), firstNonLoopbackIPv4OrLocalhost());
  EXPECT_EQ(chooseAdvertiseHost("pc.example"), "pc.example");
}

TEST(PairQrAddress, FirstNonLoopbackIPv4FromInterfaces) {
  using B = std::vector<std::uint8_t>;
  const B lo4{127, 0, 0, 1};
  const B v6(16, 0x20);
  B mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[13] = 9, mapped[14] = 8, mapped[15] = 7;
  struct Case {
    const char* name;
    std::vector<NetInterface> ifaces;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "127.0.0.1"},
      {"only loopback", {{"lo", true, true, {lo4}}}, "127.0.0.1"},
      {"first suitable interface wins",
       {{"lo", true, true, {lo4}},
        {"eth0", true, false, {B{192, 168, 1, 5}}},
        {"eth1", true, false, {B{10, 0, 0, 1}}}},
       "192.168.1.5"},
      {"down interface skipped",
       {{"eth0", false, false, {B{192, 168, 1, 5}}}, {"eth1", true, false, {B{10, 0, 0, 1}}}},
       "10.0.0.1"},
      {"interface without IPv4 passed over",
       {{"eth0", true, false, {v6}}, {"wlan0", true, false, {v6, B{172, 16, 0, 9}}}},
       "172.16.0.9"},
      {"IPv4-mapped IPv6 counts", {{"eth0", true, false, {v6, mapped}}}, "10.9.8.7"},
      {"link-local IPv4 is taken like any other",
       {{"eth0", true, false, {B{169, 254, 3, 4}}}, {"eth1", true, false, {B{10, 0, 0, 1}}}},
       "169.254.3.4"},
      {"loopback flag wins over address", {{"lo2", true, true, {B{10, 0, 0, 2}}}}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstNonLoopbackIPv4From(c.ifaces), c.want);
  }
}

// ---- The image ----

struct PngImage {
  std::uint32_t width = 0, height = 0;          // from IHDR
  int bitDepth = 0, colorType = 0;              // from IHDR
  std::vector<std::vector<std::uint8_t>> gray;  // 0..255 per pixel
};

// The header fields straight from the IHDR chunk, the pixels through libpng's simplified
// reader.
PngImage readPng(const std::string& bytes) {
  PngImage img;
  if (bytes.size() < 33 || bytes.compare(12, 4, "IHDR") != 0) return img;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8 |
           std::uint32_t{static_cast<std::uint8_t>(bytes[at + 3])};
  };
  img.width = be32(16);
  img.height = be32(20);
  img.bitDepth = static_cast<std::uint8_t>(bytes[24]);
  img.colorType = static_cast<std::uint8_t>(bytes[25]);

  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) return img;
  pi.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> buf(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, buf.data(), 0, nullptr)) return img;
  for (std::uint32_t y = 0; y < pi.height; ++y) {
    img.gray.emplace_back(buf.begin() + y * pi.width, buf.begin() + (y + 1) * pi.width);
  }
  return img;
}

// What a person's scanner reads from the image (zbarimg's standard output only: it chats
// about the system bus on standard error).
std::string zbar(const std::string& path) {
  RunOptions o;
  o.stderrMode = ChildOutput::kDiscard;
  auto r = runProcess({"zbarimg", "--raw", "-q", path}, o);
  EXPECT_TRUE(r.status) << r.status.error().text();
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST(PairQrImage, RendersA512SquareTwoColourCodeThatScansBack) {
  testing::TempDir dir;
  const std::string uri = formatPairURI("192.168.100.100", 60768, "AbCdEfGhIjKlMnOpQrStU_",
                                        "0123456789abcdef0123456789abcdef", 1700000000);
  auto png = renderPairQrPng(uri);
  ASSERT_TRUE(png) << png.error().text();
  dir.write("qr.png", *png);

  const PngImage img = readPng(*png);
  EXPECT_EQ(img.width, 512u);
  EXPECT_EQ(img.height, 512u);
  EXPECT_EQ(img.colorType, PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(img.bitDepth, 1);
  ASSERT_EQ(img.gray.size(), 512u);

  // The quiet zone is white all round: 4 modules are at least 11 pixels even for the
  // largest symbol (177 + 8 modules). And the symbol itself is there.
  int dark = 0;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      const bool border = x < 11 || y < 11 || x >= 501 || y >= 501;
      if (border) {
        EXPECT_EQ(img.gray[y][x], 255) << x << "," << y;
      }
      dark += img.gray[y][x] == 0;
    }
  }
  EXPECT_GT(dark, 512 * 512 / 5);
  EXPECT_EQ(zbar(dir.file("qr.png")), uri);
}

TEST(PairQrImage, PixelsMapToWholeModules) {
  // Each module covers a run of whole pixels: along the middle row of the top-left finder
  // pattern, the dark/light runs are 1:1:3:1:1 modules wide, each run within one pixel of
  // the others' module size.
  testing::TempDir dir;
  auto png = renderPairQrPng("korvane://pair?v=3&host=10.0.0.1&port=1&token=x&fp=y&exp=1");
  ASSERT_TRUE(png);
  dir.write("qr.png", *png);
  const PngImage img = readPng(*png);
  ASSERT_EQ(img.gray.size(), 512u);
  // Find the first dark pixel on the diagonal: the finder's corner.
  int corner = 0;
  while (corner < 512 && img.gray[corner][corner] != 0) ++corner;
  ASSERT_LT(corner, 100);
  // Module size from the quiet zone of 4 modules.
  const double module = corner / 4.0;
  const int midY = corner + static_cast<int>(3.5 * module);
  std::vector<int> runs;
  int x = corner;
  while (runs.size() < 5 && x < 512) {
    const auto colour = img.gray[midY][x];
    int len = 0;
    while (x < 512 && img.gray[midY][x] == colour) ++x, ++len;
    runs.push_back(len);
  }
  ASSERT_EQ(runs.size(), 5u);
  const double widths[] = {1, 1, 3, 1, 1};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(runs[i], widths[i] * module, 1.5) << i;
}

TEST(PairQrImage, TooLongContentIsAnError) {
  auto png = renderPairQrPng(std::string(4000, 'x'));
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().text(), "qr encode: content too long (4000 bytes)");
}

// ---- Writing the file and starting the viewer ----

class PairQrWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    savedPath_ = p ? p : "";
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }
  std::string savedPath_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(PairQrWrite, CreatesTheFolderWrites0600OverAnOldFileAndStartsTheViewer) {
  testing::TempDir dir;
  // A viewer that records its arguments.
  ::mkdir(dir.file("bin").c_str(), 0755);
  dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + dir.file("opened") +
                                ".tmp\" && mv \"" + dir.file("opened") + ".tmp\" \"" +
                                dir.file("opened") + "\"\n");
  ::chmod(dir.file("bin/xdg-open").c_str(), 0755);
  ::setenv("PATH", (dir.file("bin") + ":" + savedPath_).c_str(), 1);

  const std::string target = dir.file("a/b");
  ::mkdir(dir.file("a").c_str(), 0700);
  ::mkdir(target.c_str(), 0755);
  dir.write("a/b/korvane-pair.png", "old");
  ::chmod(dir.file("a/b/korvane-pair.png").c_str(), 0644);

  const PairQrOutcome r = writeAndOpenPairQR(target, "hello qr");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.path, target + "/korvane-pair.png");
  EXPECT_EQ(modeOf(r.path), 0600u);
  EXPECT_EQ(zbar(r.path), "hello qr");
  const PngImage img = readPng(dir.read("a/b/korvane-pair.png"));
  EXPECT_EQ(img.width, 512u);
  EXPECT_EQ(img.height, 512u);

  // The viewer runs detached; wait for the record it leaves (bounded).
  for (int i = 0; i < 500 && dir.read("opened").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(dir.read("opened"), "1\n" + r.path + "\n");
}

TEST_F(PairQrWrite, MissingFolderIsCreated0755) {
  testing::TempDir dir;
  ::setenv("PATH", dir.path().c_str(), 1);  // no viewer here
  const PairQrOutcome r = writeAndOpenPairQR(dir.file("x/y/z"), "content");
  EXPECT_EQ(r.path, dir.file("x/y/z/korvane-pair.png"));
  EXPECT_EQ(modeOf(dir.file("x")), 0755u);
  EXPECT_EQ(modeOf(dir.file("x/y/z")), 0755u);
  EXPECT_EQ(modeOf(r.path), 0600u);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "exec: \"xdg-open\": executable file not found in PATH");
}

TEST_F(PairQrWrite, WriteFailureGivesNoPath) {
  testing::TempDir dir;
  dir.write("file", "x");
  const PairQrOutcome r = writeAndOpenPairQR(dir.file("file"), "content");
  EXPECT_EQ(r.path, "");
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.error().text().find("not a directory"), std::string::npos)
      << r.status.error().text();

  ::mkdir(dir.file("d").c_str(), 0755);
  ::mkdir(dir.file("d/korvane-pair.png").c_str(), 0755);
  const PairQrOutcome r2 = writeAndOpenPairQR(dir.file("d"), "content");
  EXPECT_EQ(r2.path, "");
  ASSERT_FALSE(r2.status);
  EXPECT_NE(r2.status.error().text().find("is a directory"), std::string::npos)
      << r2.status.error().text();
}

TEST(PairQrUri, Format) {
  EXPECT_EQ(formatPairURI("fe80::1", 7000, "tok", "fp", 42),
            "korvane://pair?v=3&host=fe80::1&port=7000&token=tok&fp=fp&exp=42&pv=4");
}

}  // namespace
}  // namespace korvane
