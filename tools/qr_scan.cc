#include "qr_scan.h"

#include <png.h>
#include <sodium.h>
#include <zbar.h>

#include <array>
#include <cstdio>
#include <memory>

#include "util/bytes.h"

namespace korvane::phonecli {

namespace {

// zbar's header puts its C interface in this namespace when read as C++.
using namespace zbar;

// The daemon draws 512 x 512; anything far larger is not a pairing code, and decoding it
// would only cost memory.
constexpr std::uint64_t kMaxPixels = 16u * 1024 * 1024;

struct PngImageFree {
  void operator()(png_image* img) const { png_image_free(img); }
};
struct ZbarScannerFree {
  void operator()(zbar_image_scanner_t* s) const { zbar_image_scanner_destroy(s); }
};
struct ZbarImageFree {
  void operator()(zbar_image_t* i) const { zbar_image_destroy(i); }
};

// The image as 8-bit grayscale, one byte per pixel, rows top to bottom. Transparent parts
// count as white, as they would look on screen.
Result<SecretBytes> readGray(const std::string& path, unsigned& width, unsigned& height) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  std::unique_ptr<png_image, PngImageFree> guard(&img);
  if (png_image_begin_read_from_file(&img, path.c_str()) == 0) {
    return fail(errorf("reading {}: {}", path, img.message));
  }
  if (std::uint64_t{img.width} * img.height > kMaxPixels) {
    return fail(errorf("{}: image of {} x {} pixels is too large for a pairing code", path,
                       img.width, img.height));
  }
  img.format = PNG_FORMAT_GRAY;
  // The QR code holds the pairing token, so its pixels are wiped with the buffer.
  SecretBytes pixels(PNG_IMAGE_SIZE(img));
  const png_color white{255, 255, 255};
  if (png_image_finish_read(&img, &white, pixels.data(), 0, nullptr) == 0) {
    return fail(errorf("decoding {}: {}", path, img.message));
  }
  width = img.width;
  height = img.height;
  return pixels;
}

}  // namespace

bool looksLikePng(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::array<unsigned char, 8> sig{};
  const std::size_t n = std::fread(sig.data(), 1, sig.size(), f);
  std::fclose(f);
  return n == sig.size() && png_sig_cmp(sig.data(), 0, sig.size()) == 0;
}

Result<std::string> scanQrPng(const std::string& path) {
  unsigned width = 0, height = 0;
  auto pixels = readGray(path, width, height);
  if (!pixels) return fail(pixels.error());

  std::unique_ptr<zbar_image_scanner_t, ZbarScannerFree> scanner(zbar_image_scanner_create());
  std::unique_ptr<zbar_image_t, ZbarImageFree> image(zbar_image_create());
  if (!scanner || !image) return fail(Error("zbar: out of memory"));
  // Only QR codes: other symbologies could misread parts of the pattern.
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image.get(), width, height);
  zbar_image_set_data(image.get(), pixels->data(), pixels->size(), nullptr);

  const int found = zbar_scan_image(scanner.get(), image.get());
  if (found < 0) return fail(errorf("scanning {}: zbar failed", path));
  std::string text;
  int codes = 0;
  for (const zbar_symbol_t* sym = zbar_image_first_symbol(image.get()); sym != nullptr;
       sym = zbar_symbol_next(sym)) {
    if (zbar_symbol_get_type(sym) != ZBAR_QRCODE) continue;
    if (++codes == 1) {
      text.assign(zbar_symbol_get_data(sym), zbar_symbol_get_data_length(sym));
    }
  }
  if (codes == 0) return fail(errorf("no QR code found in {}", path));
  if (codes > 1) {
    wipeString(text);
    return fail(errorf("{} holds {} QR codes; expected the one pairing code", path, codes));
  }
  return text;
}

}  // namespace korvane::phonecli
