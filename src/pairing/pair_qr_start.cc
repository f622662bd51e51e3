#include "pairing/pair_qr_start.h"

#include <fmt/format.h>

#include "core/config.h"
#include "logging/logging.h"
#include "pairing/pair_qr_helpers.h"
#include "pairing/pair_token.h"
#include "pairing/pairing_proto.h"
#include "store/crypto.h"
#include "store/keys.h"
#include "util/bytes.h"

namespace korvane {

std::string formatPairURI(std::string_view host, std::int64_t port, std::string_view token,
                          std::string_view fp, std::int64_t exp) {
  return fmt::format("korvane://pair?v={}&host={}&port={}&token={}&fp={}&exp={}", kPairUriVersion,
                     host, port, token, fp, exp);
}

void maybeStartPairingQR() {
  if (isPaired()) return;
  const ListenHostPort hp = splitHostPortOrDie(cfg.listenAddr);
  const std::string host = chooseAdvertiseHost(hp.host);
  const PairTokenGrant grant = startOrRefreshPairToken(kDefaultPairTokenLifetime);
  const std::string fp = fp16Hex(serverKyberPub());

  std::string uri = formatPairURI(host, hp.port, grant.text, fp, grant.expiry.unixSeconds());
  const PairQrOutcome qr = writeAndOpenPairQR(".", uri);
  wipeString(uri);

  const std::string expires = grant.expiry.rfc3339();
  if (qr.status) {
    logf("[pair] token id={} expires={}; QR opened at {}", grant.id, expires, qr.path);
  } else {
    logf("[pair] token id={} expires={}; QR at {} (viewer open failed: {})", grant.id, expires,
         qr.path, qr.status.error());
  }
}

}  // namespace korvane
