#include "store/init_crypto.h"

namespace korvane {

Result<ServerKeys> initCrypto(const StoreSettings& settings, DeviceRegistry& registry) {
  auto keys = loadOrCreateServerKeys(settings.serverKeysFile, settings.rotateKyberKeys);
  if (!keys) return fail(wrapf(keys.error(), "loading server Kyber keys"));
  if (keys->kyberPub.empty()) return fail(Error("server keys not initialized"));
  if (auto st = registry.load(); !st) return fail(st.error());
  return keys;
}

}  // namespace korvane
