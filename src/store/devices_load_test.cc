#include "store/devices_load.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "crypto/aead.h"
#include "harness/keyring_session.h"
#include "harness/temp_dir.h"
#include "harness/unrecognised_sealed.h"
#include "store/devices_keyring.h"
#include "store/devices_save.h"
#include "store/migrate_devices.h"
#include "store/store_testing.h"
#include "util/encoding.h"
#include "util/json.h"
#include "wire/protocol.h"

namespace korvane {
namespace {

using storetest::LogCapture;
using testing::KeyringSession;
using testing::KeyringUnavailable;
using testing::TempDir;

// A recognisable 32-byte key: every byte `b`.
std::string keyHex(std::uint8_t b) { return hexEncode(Bytes(32, b)); }
Bytes keyBytes(std::uint8_t b) { return Bytes(32, b); }
Bytes keyOf(const DeviceState& d) {
  return Bytes(d.staticKey->view().begin(), d.staticKey->view().end());
}

std::string plainFile(const std::vector<std::pair<std::string, std::string>>& devices) {
  std::string s = "{\"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) s += ",";
    s += "{\"id\": \"" + devices[i].first + "\", \"key_hex\": \"" + devices[i].second + "\"}";
  }
  return s + "]}";
}

enum class Want { kTable, kNotPaired, kUnavailable, kPlain };

struct ReadCase {
  const char* name;
  std::string content;  // empty: no file at all
  bool requireSealed;
  Want want;
  std::string error;  // exact text; "{path}" stands for the path
  std::vector<std::pair<std::string, Bytes>> devices = {};
};

std::string withPath(std::string s, const std::string& path) {
  for (auto at = s.find("{path}"); at != std::string::npos; at = s.find("{path}")) {
    s.replace(at, 6, path);
  }
  return s;
}

void checkRead(const ReadCase& c, const std::string& path) {
  SCOPED_TRACE(c.name);
  const bool requireSealed = c.requireSealed;
  auto table = loadDevicesFromDisk(path, requireSealed);
  if (c.want == Want::kTable) {
    ASSERT_TRUE(table) << table.error().text();
    ASSERT_EQ(table->size(), c.devices.size());
    for (const auto& [id, key] : c.devices) {
      const auto it = table->find(id);
      ASSERT_NE(it, table->end()) << id;
      EXPECT_EQ(it->second.id, id);
      EXPECT_EQ(keyOf(it->second), key) << id;
    }
    return;
  }
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().text(), withPath(c.error, path));
  EXPECT_EQ(is(table.error(), errNotPaired), c.want == Want::kNotPaired);
  EXPECT_EQ(is(table.error(), errDevicesUnavailable), c.want == Want::kUnavailable);
}

constexpr const char* kNotPaired = "not paired (devices file missing/empty)";
constexpr const char* kUnavailableText = "devices unavailable (cannot decrypt/access device store)";

TEST(DevicesStore, ReadsPlaintextFilesAndRefusesBadOnes) {
  const std::string hexA = keyHex(0xa1), hexB = keyHex(0xb2);
  std::string upper = hexA;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string sealedV2 =
      R"({"v": 2, "alg": "xchacha20poly1305", "nonce_b64": "AAAA", "ct_b64": "AAAA"})";
  const std::string sealedNoNonce =
      R"({"v": 1, "alg": "xchacha20poly1305", "nonce_b64": "", "ct_b64": "AAAA"})";
  const std::string notSealedRequired =
      std::string(kUnavailableText) +
      ": require_sealed_device_store=true but devices file is not sealed (plaintext): {path}";

  const ReadCase cases[] = {
      {"no file", "", false, Want::kNotPaired, std::string(kNotPaired) + ": {path} not found"},
      {"empty list", R"({"devices": []})", false, Want::kNotPaired,
       std::string(kNotPaired) + ": {path} has no devices"},
      {"empty object", "{}", false, Want::kNotPaired,
       std::string(kNotPaired) + ": {path} has no devices"},
      {"null list", R"({"devices": null})", false, Want::kNotPaired,
       std::string(kNotPaired) + ": {path} has no devices"},
      {"sealed v2 is unavailable", sealedV2, false, Want::kUnavailable,
       std::string(kUnavailableText) +
           ": devices file \"{path}\" is not a recognised sealed wrapper: v is 2, want 1"},
      {"sealed v2, sealing required", sealedV2, true, Want::kUnavailable,
       std::string(kUnavailableText) +
           ": devices file \"{path}\" is not a recognised sealed wrapper: v is 2, want 1"},
      {"empty nonce is unavailable", sealedNoNonce, false, Want::kUnavailable,
       std::string(kUnavailableText) +
           ": devices file \"{path}\" is not a recognised sealed wrapper: nonce_b64 is missing "
           "or empty"},
      {"two devices",
       plainFile({{"ios-1", hexA}, {"ios-2", hexB}}),
       false,
       Want::kTable,
       "",
       {{"ios-1", keyBytes(0xa1)}, {"ios-2", keyBytes(0xb2)}}},
      {"plaintext, sealing required", plainFile({{"ios-1", hexA}}), true, Want::kUnavailable,
       notSealedRequired},
      {"upper-case hex",
       plainFile({{"ios-1", upper}}),
       false,
       Want::kTable,
       "",
       {{"ios-1", keyBytes(0xa1)}}},
      // Which of the two keys the phone holds only the person who edited the file knows.
      {"duplicate id", plainFile({{"ios-1", hexA}, {"ios-2", hexA}, {"ios-1", hexB}}), false,
       Want::kPlain,
       "device \"ios-1\" appears twice in \"{path}\": mend the file by hand (keep the entry of "
       "the key the phone holds)"},
      {"duplicate id, same key", plainFile({{"ios-1", hexA}, {"ios-1", hexA}}), false, Want::kPlain,
       "device \"ios-1\" appears twice in \"{path}\": mend the file by hand (keep the entry of "
       "the key the phone holds)"},
      {"ids that differ in case are two devices",
       plainFile({{"ios-1", hexA}, {"IOS-1", hexB}}),
       false,
       Want::kTable,
       "",
       {{"IOS-1", keyBytes(0xb2)}, {"ios-1", keyBytes(0xa1)}}},
      // Members without the list: a misspelt list is not "no devices", which would open
      // pairing and let its write drop the devices under the other name.
      {"misspelt list", R"({"devics": [{"id": "ios-1", "key_hex": ")" + hexA + R"("}]})", false,
       Want::kUnavailable,
       "devices file \"{path}\" has no \"devices\" member but \"devics\": mend the file by hand "
       "(the list of paired devices stands under \"devices\")"},
      {"other members only", R"({"phones": [], "version": 3})", false, Want::kUnavailable,
       "devices file \"{path}\" has no \"devices\" member, only 2 other members: it holds no list "
       "of paired devices; mend it by hand or move it away"},
      {"other members beside an empty list", R"({"devices": [], "note": "x"})", false,
       Want::kNotPaired, std::string(kNotPaired) + ": {path} has no devices"},
      {"syntax error", "{\"devices\": [\n  {\"id\": \"a\" \"key_hex\": \"00\"}\n]}", false,
       Want::kUnavailable,
       "devices file \"{path}\" is not valid JSON (json: parse error at line 2, column 14: "
       "expected ',' or '}' in an object): mend it by hand"},
      {"key names in any case, unknown keys ignored",
       R"({"extra": 1, "DEVICES": [{"Id": "x", "KEY_HEX": ")" + hexA + R"(", "name": "p"}]})",
       false,
       Want::kTable,
       "",
       {{"x", keyBytes(0xa1)}}},
      {"empty id", plainFile({{"ios-1", hexA}, {"", hexB}}), false, Want::kPlain,
       "device with empty id in \"{path}\""},
      {"bad hex", plainFile({{"ios-1", "zz" + hexA.substr(2)}}), false, Want::kPlain,
       "device \"ios-1\": invalid key_hex: encoding/hex: invalid byte: U+007A 'z'"},
      {"odd hex", plainFile({{"ios-1", hexA.substr(1)}}), false, Want::kPlain,
       "device \"ios-1\": invalid key_hex: encoding/hex: odd length hex string"},
      {"31-byte key", plainFile({{"ios-1", hexA.substr(2)}}), false, Want::kPlain,
       "device \"ios-1\": key must be 32 bytes, got 31"},
      {"33-byte key", plainFile({{"ios-1", hexA + "00"}}), false, Want::kPlain,
       "device \"ios-1\": key must be 32 bytes, got 33"},
      {"id quoted with escapes", plainFile({{"a\\\"b", "00"}}), false, Want::kPlain,
       "device \"a\\\"b\": key must be 32 bytes, got 1"},
      {"list of the wrong type", R"({"devices": "all of them"})", false, Want::kUnavailable,
       std::string(kUnavailableText) +
           ": parsing devices file \"{path}\": json: cannot unmarshal string into field "
           "\"devices\" of type []deviceConfig"},
      {"entry of the wrong type", R"({"devices": [7]})", false, Want::kUnavailable,
       std::string(kUnavailableText) +
           ": parsing devices file \"{path}\": json: cannot unmarshal number into field "
           "\"devices\" of type deviceConfig"},
      {"id of the wrong type", R"({"devices": [{"id": 5}]})", false, Want::kUnavailable,
       std::string(kUnavailableText) +
           ": parsing devices file \"{path}\": json: cannot unmarshal number into field \"id\" "
           "of type string"},
      {"top-level array", "[]", false, Want::kUnavailable,
       std::string(kUnavailableText) +
           ": parsing devices file \"{path}\": json: cannot unmarshal array into a record"},
  };
  KeyringUnavailable noKeyring;  // none of these may reach a keyring
  TempDir dir;
  for (const ReadCase& c : cases) {
    const std::string path = dir.file("devices.json");
    ::unlink(path.c_str());
    if (!c.content.empty()) dir.write("devices.json", c.content);
    checkRead(c, path);
  }
}

// Whatever a devices file holds, reading it gives a table or one of the documented errors.
TEST(DevicesStore, AnyContentGivesATableOrADocumentedError) {
  KeyringUnavailable noKeyring;  // sealed-looking inputs fail at the keyring, quickly
  bool requireSealed = false;
  TempDir dir;
  const std::string path = dir.file("devices.json");
  const std::string seeds[] = {
      plainFile({{"ios-1", keyHex(1)}, {"ios-2", keyHex(2)}}),
      R"({"v": 1, "alg": "xchacha20poly1305", "nonce_b64": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "ct_b64": "AAAAAAAAAAAAAAAAAAAAAA=="})",
      R"({"devices": [null, {"id": "\u00e9\ud800", "key_hex": 1.5e400}], "devices": {}})",
  };
  constexpr std::string_view kInserts = "{}[]\",:0aZ\x80";
  std::mt19937 rng(20240601);
  int tables = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string text = seeds[i % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0:
          text[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          text.erase(at, 1 + rng() % 8);
          break;
        case 2:
          text.insert(at, 1, kInserts[rng() % kInserts.size()]);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    ::unlink(path.c_str());  // a fresh file: rewriting a truncated one waits for the disk
    dir.write("devices.json", text);
    requireSealed = (i % 5) == 0;
    auto table = loadDevicesFromDisk(path, requireSealed);
    if (table) {
      ++tables;
      for (const auto& [id, dev] : *table) {
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(dev.staticKey->size(), 32u);
      }
      continue;
    }
    const std::string& t = table.error().text();
    const bool documented =
        is(table.error(), errNotPaired) || is(table.error(), errDevicesUnavailable) ||
        t.rfind("device with empty id in ", 0) == 0 || t.rfind("device \"", 0) == 0;
    EXPECT_TRUE(documented) << t << "\n" << text;
  }
  EXPECT_GT(tables, 0);  // some mutations leave a readable file
}

// A file with members of the sealed wrapper that fails its recognition holds keys we cannot
// read: it is unavailable whatever the setting, no write replaces it and the migration leaves
// it alone.
TEST(DevicesStore, AnUnrecognisedSealedFileIsUnavailableAndNeverReplaced) {
  KeyringUnavailable noKeyring;  // a write would fall back to plaintext, were it let through
  TempDir dir;
  const std::string path = dir.file("devices.json");
  for (const auto& c : testing::unrecognisedSealedFiles()) {
    SCOPED_TRACE(c.name);
    dir.write("devices.json", c.content);
    const std::string want = std::string(kUnavailableText) + ": devices file \"" + path +
                             "\" is not a recognised sealed wrapper: " + c.reason;
    for (const bool requireSealed : {false, true}) {
      auto table = loadDevicesFromDisk(path, requireSealed);
      ASSERT_FALSE(table);
      EXPECT_TRUE(is(table.error(), errDevicesUnavailable));
      EXPECT_FALSE(is(table.error(), errNotPaired));
      EXPECT_EQ(table.error().text(), want);

      const Status written = writeDevicesFile(path, "ios-new", keyHex(0x42), requireSealed);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text(), want);
      EXPECT_EQ(dir.read("devices.json"), c.content);
    }
    const Status migrated = runMigrateDevicesStore(path);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().text(),
              "devices file is not a sealed wrapper and not valid plaintext json: not a "
              "recognised sealed wrapper: " +
                  c.reason);
    EXPECT_EQ(dir.read("devices.json"), c.content);
  }
  // Nothing but the file itself: no backup, no temporary file.
  int entries = 0;
  if (DIR* d = ::opendir(dir.path().c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++entries;
    }
    ::closedir(d);
  }
  EXPECT_EQ(entries, 1);
}

// The classification underneath: a plaintext file without sealed members stays plaintext,
// whatever else is wrong with it; a recognised wrapper is sealed.
TEST(DevicesStore, OnlySealedMembersMakeAFileLookSealed) {
  struct Case {
    const char* name;
    std::string text;
    DevicesFileForm form;
  };
  const Case cases[] = {
      {"plaintext list", plainFile({{"ios-1", keyHex(1)}}), DevicesFileForm::kPlaintext},
      {"empty object", "{}", DevicesFileForm::kPlaintext},
      {"null", "null", DevicesFileForm::kPlaintext},
      {"not json", "{\"v\": 2", DevicesFileForm::kPlaintext},
      {"top-level array of wrappers", "[{\"v\": 2}]", DevicesFileForm::kPlaintext},
      {"version inside an entry", R"({"devices": [{"id": "a", "v": 2}]})",
       DevicesFileForm::kPlaintext},
      {"unknown keys only", R"({"vv": 1, "algorithm": "x"})", DevicesFileForm::kPlaintext},
      {"recognised wrapper",
       R"({"v": 1, "alg": "xchacha20poly1305", "nonce_b64": "AAAA", "ct_b64": "AAAA"})",
       DevicesFileForm::kSealed},
      {"v null", R"({"v": null})", DevicesFileForm::kUnrecognisedSealed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClassifiedDevicesFile got = classifyDevicesFile(c.text);
    EXPECT_EQ(got.form, c.form);
    EXPECT_EQ(got.sealed.has_value(), c.form == DevicesFileForm::kSealed);
  }
}

TEST(DevicesStore, SyntaxErrorsNeverQuoteTheFile) {
  KeyringUnavailable noKeyring;
  TempDir dir;
  const std::string secretHex = keyHex(0x5c);
  // Cut off inside the key: the parser's complaint must not carry the key's digits.
  dir.write("devices.json", R"({"devices": [{"id": "ios-1", "key_hex": ")" + secretHex);
  auto table = loadDevicesFromDisk(dir.file("devices.json"), false);
  ASSERT_FALSE(table);
  EXPECT_TRUE(is(table.error(), errDevicesUnavailable));
  const std::string prefix =
      "devices file \"" + dir.file("devices.json") + "\" is not valid JSON (json: parse error at ";
  EXPECT_EQ(table.error().text().rfind(prefix, 0), 0u) << table.error().text();
  EXPECT_EQ(table.error().text().find(secretHex.substr(0, 16)), std::string::npos)
      << table.error().text();
}

TEST(DevicesStore, AnUnreadableFileIsUnavailable) {
  KeyringUnavailable noKeyring;
  TempDir dir;
  ::mkdir(dir.file("devices.json").c_str(), 0700);  // a folder where the file should be
  auto table = loadDevicesFromDisk(dir.file("devices.json"), false);
  ASSERT_FALSE(table);
  EXPECT_TRUE(is(table.error(), errDevicesUnavailable));
  EXPECT_EQ(table.error().text(), std::string(kUnavailableText) + ": reading devices file \"" +
                                      dir.file("devices.json") + "\": read " +
                                      dir.file("devices.json") + ": is a directory");
}

// Sealed files: written through the real keyring, then altered by hand.
class DevicesStoreSealed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kr_.ok()) << kr_.error();
    path_ = dir_.file("devices.json");
    ASSERT_TRUE(writeDevicesFile(path_, "ios-1", keyHex(0x11), false));
    ASSERT_TRUE(writeDevicesFile(path_, "ios-2", keyHex(0x22), false));
    auto root = parseJson(dir_.read("devices.json"));
    ASSERT_TRUE(root);
    wrapper_ = *root;
  }

  // Writes the wrapper with `member` replaced.
  void writeWith(const std::string& member, Json value) {
    Json w = wrapper_;
    w[member] = std::move(value);
    dir_.write("devices.json", jsonIndented(w));
  }

  Bytes ciphertext() const { return *base64StdDecode(wrapper_["ct_b64"].get<std::string>()); }

  // Seals `plaintext` under the keyring's key, as the daemon would, or with another label.
  void writeSealed(const std::string& plaintext, std::string_view label = devicesFileLabel) {
    auto key = getOrCreateDevicesKey();
    ASSERT_TRUE(key);
    const Bytes nonce(24, 9);
    auto ct = aead::seal(key->view(), nonce, asBytes(plaintext), asBytes(label));
    ASSERT_TRUE(ct);
    Json w = wrapper_;
    w["nonce_b64"] = base64StdEncode(nonce);
    w["ct_b64"] = base64StdEncode(*ct);
    dir_.write("devices.json", jsonIndented(w));
  }

  Error readError() {
    auto table = loadDevicesFromDisk(path_, false);
    EXPECT_FALSE(table);
    return table ? Error() : table.error();
  }

  std::string unavailable(const std::string& rest) const {
    return std::string(kUnavailableText) + ": " + rest;
  }

  KeyringSession kr_;
  TempDir dir_;
  std::string path_;
  Json wrapper_;
};

TEST_F(DevicesStoreSealed, OpensToTheDevicesWritten) {
  EXPECT_TRUE(recognizeSealedDevicesFile(dir_.read("devices.json")).has_value());
  auto table = loadDevicesFromDisk(path_, false);
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(keyOf(table->at("ios-1")), keyBytes(0x11));
  EXPECT_EQ(keyOf(table->at("ios-2")), keyBytes(0x22));
}

TEST_F(DevicesStoreSealed, OneFlippedCiphertextBitFailsToDecrypt) {
  for (const std::size_t at : {std::size_t{0}, ciphertext().size() / 2, ciphertext().size() - 1}) {
    Bytes ct = ciphertext();
    ct[at] ^= 0x01;
    writeWith("ct_b64", base64StdEncode(ct));
    const Error err = readError();
    EXPECT_TRUE(is(err, errDevicesUnavailable));
    EXPECT_EQ(err.text(), unavailable("decrypt sealed devices file: chacha20poly1305: message "
                                      "authentication failed"));
  }
}

TEST_F(DevicesStoreSealed, MalformedMembersAreReportedInOrder) {
  struct Case {
    const char* name;
    std::string member;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"23-byte nonce", "nonce_b64", base64StdEncode(Bytes(23, 1)),
       "invalid nonce length: got 23 want 24"},
      {"25-byte nonce", "nonce_b64", base64StdEncode(Bytes(25, 1)),
       "invalid nonce length: got 25 want 24"},
      {"nonce not base64", "nonce_b64", "!!!!",
       "decode nonce_b64: illegal base64 data at input byte 0"},
      {"ciphertext not base64", "ct_b64", "AAA",
       "decode ct_b64: illegal base64 data at input byte 3"},
      {"ciphertext shorter than a tag", "ct_b64", base64StdEncode(Bytes(15, 1)),
       "ciphertext too short: got 15 need at least 16"},
      {"bare tag", "ct_b64", base64StdEncode(Bytes(16, 1)),
       "decrypt sealed devices file: chacha20poly1305: message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeWith(c.member, c.value);
    const Error err = readError();
    EXPECT_TRUE(is(err, errDevicesUnavailable));
    EXPECT_FALSE(is(err, errNotPaired));
    EXPECT_EQ(err.text(), unavailable(c.error));
  }
}

TEST_F(DevicesStoreSealed, WhatIsInsideIsCheckedLikeAPlaintextFile) {
  writeSealed(R"({"devices": []})");
  Error err = readError();
  EXPECT_TRUE(is(err, errNotPaired));
  EXPECT_EQ(err.text(), std::string(kNotPaired) + ": " + path_ + " has no devices");

  writeSealed("not json");
  err = readError();
  EXPECT_TRUE(is(err, errDevicesUnavailable));
  EXPECT_EQ(err.text().rfind(unavailable("parse devices json inside sealed wrapper: "), 0), 0u)
      << err.text();

  writeSealed(R"({"Devicez": [{"id": "ios-9", "key_hex": ")" + keyHex(9) + R"("}]})");
  err = readError();
  EXPECT_TRUE(is(err, errDevicesUnavailable));
  EXPECT_FALSE(is(err, errNotPaired));
  EXPECT_EQ(err.text(), "devices file \"" + path_ +
                            "\" has no \"devices\" member but \"Devicez\": mend the file by hand "
                            "(the list of paired devices stands under \"devices\")");

  writeSealed(plainFile({{"ios-9", keyHex(9)}, {"ios-9", keyHex(8)}}));
  err = readError();
  EXPECT_EQ(err.text().rfind("device \"ios-9\" appears twice in ", 0), 0u) << err.text();

  writeSealed(plainFile({{"ios-9", "abc"}}));
  err = readError();
  EXPECT_FALSE(is(err, errDevicesUnavailable));
  EXPECT_EQ(err.text(), "device \"ios-9\": invalid key_hex: encoding/hex: odd length hex string");

  // Sealed under another label: the associated data binds the file to its purpose.
  writeSealed(plainFile({{"ios-9", keyHex(9)}}), "korvane-other-v1!!");
  err = readError();
  EXPECT_EQ(err.text(), unavailable("decrypt sealed devices file: chacha20poly1305: message "
                                    "authentication failed"));

  writeSealed(plainFile({{"ios-9", keyHex(9)}}));
  auto table = loadDevicesFromDisk(path_, false);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(keyOf(table->at("ios-9")), keyBytes(9));
}

TEST_F(DevicesStoreSealed, ARequiredSealIsSatisfied) {
  const bool requireSealed = true;
  auto table = loadDevicesFromDisk(path_, requireSealed);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(table->size(), 2u);
}

TEST_F(DevicesStoreSealed, AMissingKeyringItemMeansANewKeyThatCannotOpenTheFile) {
  ASSERT_EQ(kr_.clearItems().status, 0);
  LogCapture log;
  const Error err = readError();
  EXPECT_TRUE(is(err, errDevicesUnavailable));
  EXPECT_EQ(err.text(), unavailable("decrypt sealed devices file: chacha20poly1305: message "
                                    "authentication failed"));
  EXPECT_TRUE(log.has("[pair] created keyring item korvane/devices-key on linux"));
}

TEST_F(DevicesStoreSealed, NoKeyringMeansUnavailable) {
  KeyringUnavailable none;
  const Error err = readError();
  EXPECT_TRUE(is(err, errDevicesUnavailable));
  EXPECT_EQ(err.text().rfind(unavailable("keyring unavailable for sealed devices file: connect "
                                         "session bus: "),
                             0),
            0u)
      << err.text();
}

}  // namespace
}  // namespace korvane
