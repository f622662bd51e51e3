// The error value every fallible function of the crypto core returns.
//
// Callers branch on `code`, never on `text`; the text is a fixed literal (no allocation, so
// building an error can never fail) that callers wrap with their own context.
#pragma once

#include <string_view>

namespace korvane {

enum class CryptoErrc {
  kBadKeyLength,    // a key, seed or nonce of the wrong size
  kBadInputLength,  // a ciphertext or output request of an impossible size
  kInvalidKey,      // a key of the right size that fails its FIPS 203 input check
  kAuthFailed,      // AEAD tag mismatch: the message was forged or damaged
  kNoSeed,          // the decapsulation key was parsed from its expanded form
  kUnavailable,     // the random source or memory could not be obtained
};

struct CryptoError {
  CryptoErrc code;
  std::string_view text;
};

}  // namespace korvane
