#include "pairing/pair_qr_text.h"

#include <qrencode.h>
#include <sodium.h>

#include <cerrno>
#include <climits>

#include "pairing/pair_qr.h"

namespace korvane {

Result<std::string> renderPairQrText(std::string_view content) {
  if (content.size() > INT_MAX) return fail(Error("qr encode: content too long"));
  errno = 0;
  QRcode* qr =
      QRcode_encodeData(static_cast<int>(content.size()),
                        reinterpret_cast<const unsigned char*>(content.data()), 0, QR_ECLEVEL_L);
  if (qr == nullptr) return fail(errorf("qr encode: {}", errnoText(errno != 0 ? errno : EINVAL)));
  const int width = qr->width;
  const int size = width + 2 * kPairQrQuietZone;
  const auto dark = [&](int x, int y) {
    x -= kPairQrQuietZone;
    y -= kPairQrQuietZone;
    return x >= 0 && y >= 0 && x < width && y < width &&
           (qr->data[static_cast<std::size_t>(y) * width + x] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    out += "\x1b[30;47m";  // black on white
    for (int x = 0; x < size; ++x) {
      const bool top = dark(x, y);
      const bool bottom = y + 1 < size && dark(x, y + 1);
      out += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
    }
    out += "\x1b[0m\n";
  }
  // The symbol carries the pairing token.
  sodium_memzero(qr->data, static_cast<std::size_t>(width) * width);
  QRcode_free(qr);
  return out;
}

}  // namespace korvane
