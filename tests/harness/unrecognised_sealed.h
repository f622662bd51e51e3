// Devices files that carry members of the sealed wrapper but fail its recognition rule: a
// newer format read after a downgrade, or a wrapper damaged by hand or by a tool. Each holds
// the only copy of the paired devices' keys, so the daemon must treat it as unavailable and
// leave it byte for byte. Shared by the store's unit tests and the start-up tests.
#pragma once

#include <string>
#include <vector>

namespace korvane::testing {

struct UnrecognisedSealedFile {
  const char* name;
  std::string content;
  std::string reason;  // what the loader says after "is not a recognised sealed wrapper: "
};

inline std::vector<UnrecognisedSealedFile> unrecognisedSealedFiles() {
  // A well-formed 24-byte nonce and a 16-byte ciphertext: only the named member is wrong.
  const std::string nonce = "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX\"";
  const std::string ct = "\"ICEiIyQlJicoKSorLC0uLw==\"";
  const std::string alg = "\"xchacha20poly1305\"";
  auto file = [](const std::string& v, const std::string& a, const std::string& n,
                 const std::string& c) {
    std::string s = "{";
    auto add = [&s](const char* key, const std::string& value) {
      if (value.empty()) return;  // member left out
      if (s.size() > 1) s += ",\n";
      s += std::string("  \"") + key + "\": " + value;
    };
    add("v", v);
    add("alg", a);
    add("nonce_b64", n);
    add("ct_b64", c);
    return s + "\n}";
  };
  return {
      {"v 2 after a downgrade", file("2", alg, nonce, ct), "v is 2, want 1"},
      {"v 0", file("0", alg, nonce, ct), "v is 0, want 1"},
      {"v missing", file("", alg, nonce, ct), "v is 0, want 1"},
      {"v as text", file("\"1\"", alg, nonce, ct),
       "json: cannot unmarshal string into field \"v\" of type int64"},
      {"another algorithm", file("1", "\"aes-256-gcm\"", nonce, ct),
       "alg is \"aes-256-gcm\", want \"xchacha20poly1305\""},
      {"algorithm in capitals", file("1", "\"XCHACHA20POLY1305\"", nonce, ct),
       "alg is \"XCHACHA20POLY1305\", want \"xchacha20poly1305\""},
      {"alg missing", file("1", "", nonce, ct), "alg is \"\", want \"xchacha20poly1305\""},
      {"empty nonce_b64", file("1", alg, "\"\"", ct), "nonce_b64 is missing or empty"},
      {"nonce_b64 missing", file("1", alg, "", ct), "nonce_b64 is missing or empty"},
      {"nonce_b64 null", file("1", alg, "null", ct), "nonce_b64 is missing or empty"},
      {"empty ct_b64", file("1", alg, nonce, "\"\""), "ct_b64 is missing or empty"},
      {"ciphertext member missing", file("1", alg, nonce, ""), "ct_b64 is missing or empty"},
      {"ct_b64 of the wrong type", file("1", alg, nonce, "[1, 2]"),
       "json: cannot unmarshal array into field \"ct_b64\" of type string"},
      {"only the version left", file("1", "", "", ""), "alg is \"\", want \"xchacha20poly1305\""},
      {"member names in capitals",
       "{\"V\": 2, \"ALG\": " + alg + ", \"NONCE_B64\": " + nonce + ", \"CT_B64\": " + ct + "}",
       "v is 2, want 1"},
      {"a devices member beside a v 2 wrapper",
       "{\"devices\": [], \"v\": 2, \"alg\": " + alg + ", \"nonce_b64\": " + nonce +
           ", \"ct_b64\": " + ct + "}",
       "v is 2, want 1"},
  };
}

}  // namespace korvane::testing
