#include "store/server_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <regex>

#include "harness/temp_dir.h"
#include "store/store_testing.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/json.h"

namespace korvane {
namespace {

using storetest::CwdScope;
using storetest::fileMode;
using storetest::LogCapture;
using testing::TempDir;

const std::regex kKeysLayout(
    "\\{\n  \"kyber768_public\": \"[A-Za-z0-9+/]{1579}=\",\n"
    "  \"kyber768_secret\": \"[A-Za-z0-9+/]{86}==\"\n\\}");

// The two halves belong together: what is encapsulated to the public key comes out of the
// decapsulation key.
void expectWorkingPair(const ServerKeys& keys) {
  ASSERT_EQ(keys.kyberPub.size(), 1184u);
  auto enc = mlkem768::encapsulate(keys.kyberPub);
  ASSERT_TRUE(enc);
  auto shared = keys.decapKey.decapsulate(enc->ciphertext);
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, enc->sharedKey);
}

std::string keysFile(const std::string& pub, const std::string& priv) {
  return "{\n  \"kyber768_public\": \"" + pub + "\",\n  \"kyber768_secret\": \"" + priv + "\"\n}";
}

class ServerKeyFile : public ::testing::Test {
 protected:
  // Loads (or makes) the pair and keeps it in keys_.
  bool load(const std::string& path, bool rotate = false) {
    auto k = loadOrCreateServerKeys(path, rotate);
    if (!k) return false;
    keys_.emplace(std::move(*k));
    return true;
  }
  Bytes pubBytes() const { return keys_ ? keys_->kyberPub : Bytes{}; }

  std::optional<ServerKeys> keys_;
  TempDir dir_;
  CwdScope cwd_{dir_.path()};
};

TEST_F(ServerKeyFile, NoFileGeneratesOneThatLoadsAgain) {
  LogCapture log;
  ASSERT_TRUE(load(""));  // empty: the default name, in the working folder
  const std::string abs = dir_.file("server_keys.json");
  EXPECT_TRUE(
      log.has("[keys] server keys file " + abs + " not found; generating new ML-KEM-768 keypair\n"))
      << log.text();
  EXPECT_TRUE(log.has("[keys] generated new server ML-KEM keys at " + abs + "\n")) << log.text();
  EXPECT_EQ(fileMode(abs), 0600);
  EXPECT_FALSE(fileExists(abs + ".tmp"));
  const std::string text = dir_.read("server_keys.json");
  EXPECT_TRUE(std::regex_match(text, kKeysLayout)) << text;
  expectWorkingPair(*keys_);

  // The file holds exactly what was installed.
  auto root = parseJson(text);
  ASSERT_TRUE(root);
  EXPECT_EQ(*base64StdDecode((*root)["kyber768_public"].get<std::string>()), pubBytes());
  auto seed = base64StdDecode((*root)["kyber768_secret"].get<std::string>());
  ASSERT_TRUE(seed);
  auto fromSeed = mlkem768::DecapsulationKey::fromSeed(*seed);
  ASSERT_TRUE(fromSeed);
  EXPECT_EQ(Bytes(fromSeed->encapsulationKey().begin(), fromSeed->encapsulationKey().end()),
            pubBytes());

  const Bytes first = pubBytes();
  keys_.reset();
  LogCapture again;
  ASSERT_TRUE(load("server_keys.json"));
  EXPECT_EQ(again.text().find("generat"), std::string::npos) << again.text();
  EXPECT_TRUE(again.has("[keys] loaded server ML-KEM keys from " + abs + "\n")) << again.text();
  EXPECT_EQ(pubBytes(), first);
  EXPECT_EQ(dir_.read("server_keys.json"), text);
  expectWorkingPair(*keys_);
}

TEST_F(ServerKeyFile, BadFilesAreRefusedAndLeftAlone) {
  auto dk = mlkem768::DecapsulationKey::generate();
  ASSERT_TRUE(dk);
  auto other = mlkem768::DecapsulationKey::generate();
  ASSERT_TRUE(other);
  const std::string pub = base64StdEncode(dk->encapsulationKey());
  const std::string priv = base64StdEncode(*dk->seed());
  const std::string abs = dir_.file("keys.json");
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // exact, or a prefix when it ends in "..."
  };
  const Case cases[] = {
      {"secret missing", "{\"kyber768_public\": \"" + pub + "\"}",
       "invalid " + abs + ": missing kyber768_public or kyber768_secret"},
      {"secret empty", keysFile(pub, ""),
       "invalid " + abs + ": missing kyber768_public or kyber768_secret"},
      {"public empty", keysFile("", priv),
       "invalid " + abs + ": missing kyber768_public or kyber768_secret"},
      {"63-byte seed", keysFile(pub, base64StdEncode(Bytes(63, 3))),
       "kyber768_secret in " + abs + " has wrong length: got 63 want 64"},
      {"seed not base64", keysFile(pub, "%%%%"),
       "decoding kyber768_secret in " + abs + ": illegal base64 data at input byte 0"},
      {"public not base64", keysFile("%%%%", priv),
       "decoding kyber768_public in " + abs + ": illegal base64 data at input byte 0"},
      {"1183-byte public key", keysFile(base64StdEncode(Bytes(1183, 1)), priv),
       "kyber768_public in " + abs + " has wrong length: got 1183 want 1184"},
      {"public key of another pair", keysFile(base64StdEncode(other->encapsulationKey()), priv),
       "server keys mismatch in " + abs + ": public key does not match private seed"},
      {"unparsable",
       "{\"kyber768_public\": \"" + pub + "\", \"kyber768_secret\": \"" + priv.substr(0, 40),
       "parsing " + abs + ": ..."},
      {"wrong type", "{\"kyber768_public\": 5}",
       "parsing " + abs +
           ": json: cannot unmarshal number into field \"kyber768_public\" of type string"},
      {"not an object", "[]", "parsing " + abs + ": json: cannot unmarshal array into a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("keys.json", c.content);
    LogCapture log;
    auto st = loadOrCreateServerKeys("keys.json", /*rotate=*/false);
    ASSERT_FALSE(st);
    const std::string& text = st.error().text();
    if (c.error.ends_with("...")) {
      EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    // The seed never appears in an error that will be logged.
    EXPECT_EQ(text.find(priv.substr(0, 24)), std::string::npos) << text;
    EXPECT_EQ(dir_.read("keys.json"), c.content);
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(ServerKeyFile, KeyNamesMatchInAnyCaseAndUnknownKeysAreIgnored) {
  auto dk = mlkem768::DecapsulationKey::generate();
  ASSERT_TRUE(dk);
  dir_.write("keys.json", "{\"comment\": 1, \"KYBER768_PUBLIC\": \"" +
                              base64StdEncode(dk->encapsulationKey()) +
                              "\", \"Kyber768_Secret\": \"" + base64StdEncode(*dk->seed()) + "\"}");
  ASSERT_TRUE(load("keys.json"));
  EXPECT_EQ(pubBytes(), Bytes(dk->encapsulationKey().begin(), dk->encapsulationKey().end()));
}

TEST_F(ServerKeyFile, RotationReplacesAValidFile) {
  ASSERT_TRUE(load("keys.json"));
  const Bytes before = pubBytes();
  LogCapture log;
  ASSERT_TRUE(load("keys.json", /*rotate=*/true));
  EXPECT_TRUE(log.has("[keys] rotate_kyber_keys=true; generating new ML-KEM-768 keypair (" +
                      dir_.file("keys.json") + ")\n"))
      << log.text();
  EXPECT_TRUE(log.has("[keys] generated new server ML-KEM keys at " + dir_.file("keys.json")));
  EXPECT_NE(pubBytes(), before);
  expectWorkingPair(*keys_);

  const Bytes rotated = pubBytes();
  ASSERT_TRUE(load("keys.json"));
  EXPECT_EQ(pubBytes(), rotated);
}

TEST_F(ServerKeyFile, AFolderThatDoesNotExistIsNotCreated) {
  LogCapture log;
  auto st = loadOrCreateServerKeys("missing/keys.json", /*rotate=*/false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(std::regex_match(st.error().text(),
                               std::regex("write (missing/keys\\.json\\.tmp-[0-9a-f]{16}): open "
                                          "\\1: no such file or directory")))
      << st.error().text();
  EXPECT_FALSE(fileExists(dir_.file("missing")));
  EXPECT_FALSE(log.has("generated new")) << log.text();
}

TEST_F(ServerKeyFile, WhatIsPlantedAtTheOldTemporaryNameIsLeftAlone) {
  dir_.write("victim", "not yours");
  ASSERT_EQ(::symlink(dir_.file("victim").c_str(), dir_.file("keys.json.tmp").c_str()), 0);
  ASSERT_TRUE(load("keys.json"));
  EXPECT_EQ(fileMode(dir_.file("keys.json")), 0600);
  EXPECT_TRUE(std::regex_match(dir_.read("keys.json"), kKeysLayout));
  EXPECT_EQ(dir_.read("victim"), "not yours");
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.file("keys.json.tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ServerKeyFile, AnUnreadableFileIsAReadError) {
  ::mkdir(dir_.file("keys.json").c_str(), 0700);
  auto st = loadOrCreateServerKeys("keys.json", /*rotate=*/false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "reading " + dir_.file("keys.json") + ": read keys.json: is a directory");
}

}  // namespace
}  // namespace korvane
