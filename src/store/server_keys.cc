#include "store/server_keys.h"

#include <algorithm>
#include <optional>

#include "logging/logging.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/secret_file.h"

namespace korvane {

namespace {

constexpr std::string_view kDefaultServerKeysFile = "server_keys.json";

Result<ServerKeysRecord> parseServerKeys(std::string_view text) {
  auto root = parseSecretJson(text);
  if (!root) return fail(root.error());
  if (auto st = secretJsonRequireRecord(*root); !st) return fail(st.error());
  ServerKeysRecord k;
  if (auto st = secretJsonGetString(*root, "kyber768_public", k.kyberPub); !st) {
    return fail(st.error());
  }
  if (auto st = secretJsonGetString(*root, "kyber768_secret", k.kyberPriv); !st) {
    return fail(st.error());
  }
  return k;
}

}  // namespace

Result<SecretString> marshalServerKeys(const ServerKeysRecord& keys) {
  try {
    SecretJson root = SecretJson::object();
    root["kyber768_public"] = SecretString(keys.kyberPub.data(), keys.kyberPub.size());
    root["kyber768_secret"] = keys.kyberPriv;
    return secretJsonIndented(root);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

Result<ServerKeys> loadOrCreateServerKeys(const std::string& configured, bool rotate) {
  const std::string path = configured.empty() ? std::string(kDefaultServerKeysFile) : configured;
  const std::string abs = absPath(path);

  if (rotate) {
    logf("[keys] rotate_kyber_keys=true; generating new ML-KEM-768 keypair ({})", abs);
    return generateAndSaveServerKeys(path);
  }
  auto raw = readSecretFile(path);
  if (!raw) {
    if (is(raw.error(), errNotExist)) {
      logf("[keys] server keys file {} not found; generating new ML-KEM-768 keypair", abs);
      return generateAndSaveServerKeys(path);
    }
    return fail(wrapf(raw.error(), "reading {}", abs));
  }
  auto keys = parseServerKeys(*raw);
  if (!keys) return fail(wrapf(keys.error(), "parsing {}", abs));
  if (keys->kyberPub.empty() || keys->kyberPriv.empty()) {
    return fail(errorf("invalid {}: missing kyber768_public or kyber768_secret", abs));
  }
  auto loaded = materializeServerKeys(*keys, abs);
  if (!loaded) return fail(loaded.error());
  logf("[keys] loaded server ML-KEM keys from {}", abs);
  return loaded;
}

Result<ServerKeys> materializeServerKeys(const ServerKeysRecord& keys, const std::string& absPath) {
  auto seedBytes = base64StdDecode(keys.kyberPriv);
  if (!seedBytes) return fail(wrapf(seedBytes.error(), "decoding kyber768_secret in {}", absPath));
  SecretBytes seed = takeSecret(*seedBytes);
  if (seed.size() != mlkem768::kSeedSize) {
    return fail(errorf("kyber768_secret in {} has wrong length: got {} want {}", absPath,
                       seed.size(), mlkem768::kSeedSize));
  }
  auto dk = mlkem768::DecapsulationKey::fromSeed(seed.view());
  if (!dk) return fail(errorf("key from seed: {}", dk.error().text));

  auto pub = base64StdDecode(keys.kyberPub);
  if (!pub) return fail(wrapf(pub.error(), "decoding kyber768_public in {}", absPath));
  if (pub->size() != mlkem768::kEncapsulationKeySize) {
    return fail(errorf("kyber768_public in {} has wrong length: got {} want {}", absPath,
                       pub->size(), mlkem768::kEncapsulationKeySize));
  }
  const auto& ek = dk->encapsulationKey();
  if (!std::equal(ek.begin(), ek.end(), pub->begin(), pub->end())) {
    return fail(
        errorf("server keys mismatch in {}: public key does not match private seed", absPath));
  }
  return ServerKeys{std::move(*dk), std::move(*pub)};
}

Result<ServerKeys> generateAndSaveServerKeys(const std::string& path) {
  const std::string abs = absPath(path);
  auto dk = mlkem768::DecapsulationKey::generate();
  if (!dk) return fail(errorf("generate ML-KEM-768 key: {}", dk.error().text));
  auto seed = dk->seed();
  if (!seed) return fail(errorf("generate ML-KEM-768 key: {}", seed.error().text));

  ServerKeysRecord keys;
  keys.kyberPub = base64StdEncode(dk->encapsulationKey());
  std::string seedB64 = base64StdEncode(*seed);
  sodium_memzero(seed->data(), seed->size());
  keys.kyberPriv.assign(seedB64.data(), seedB64.size());
  wipeString(seedB64);

  auto data = marshalServerKeys(keys);
  if (!data) return fail(wrapf(data.error(), "marshal server keys"));
  // The folder is not created: a keys file configured into a missing folder is a mistake to
  // report, not to paper over.
  if (auto st = atomicWriteFile0600(path, *data, /*createDir=*/false); !st) return fail(st.error());
  auto made = materializeServerKeys(keys, abs);
  if (!made) return fail(made.error());
  logf("[keys] generated new server ML-KEM keys at {}", abs);
  return made;
}

}  // namespace korvane
