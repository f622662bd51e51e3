// The pairing token: one short-lived, single-use secret that authorises pairing a phone.
// At most one exists at a time, only in memory (the daemon object holds the one PairToken).
// Start-up issues it when no device is paired and shows it in the QR code. A version 1 hello
// presents its text, and the first correct presentation spends it; a version 2 hello presents
// nothing, and the first register that opens under the token spends it. The 16 raw bytes are also
// the salt of the pairing key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/clock.h"
#include "util/error.h"

namespace korvane {

inline constexpr std::chrono::seconds kDefaultPairTokenLifetime{600};

// The four ways a presentation fails. The texts are passed on unchanged by callers.
extern const Error errPairingNotActive;      // "pairing not active"
extern const Error errPairingExpired;        // "pairing expired"
extern const Error errInvalidTokenEncoding;  // "invalid token encoding"
extern const Error errUnauthorized;          // "unauthorized"

// What an issue or refresh hands back. `text` is the secret token text (22 characters of
// unpadded URL-safe base64) and is wiped when this record is destroyed; `id` names the
// token in log lines without revealing any of its bytes.
struct PairTokenGrant {
  std::string text;
  std::string id;
  TimePoint expiry;
  std::uint64_t generation = 0;  // which issue this is: tells a withdrawn token from its successor

  PairTokenGrant() = default;
  PairTokenGrant(const PairTokenGrant&) = default;
  PairTokenGrant& operator=(const PairTokenGrant&) = default;
  ~PairTokenGrant() { wipeString(text); }
};

// What a spent token carried besides its bytes: which issue it was, and the name the person
// at the desktop gave the phone it is for (empty: none given).
struct PairTokenTag {
  std::uint64_t generation = 0;
  std::string name;
};

// The token's state as a waiter for a pairing sees it.
struct PairTokenState {
  bool active = false;
  std::uint64_t generation = 0;  // of the active token, or of the last one issued
  TimePoint expiry;              // of the active token; the zero time otherwise
};

class PairToken {
 public:
  PairToken() = default;
  PairToken(const PairToken&) = delete;
  PairToken& operator=(const PairToken&) = delete;

  // Called whenever an issued token stops being usable, with why: "token spent" (a
  // presentation or a register spent it), "token expired" (a look found it past its expiry,
  // or an issue replaced it after that), "token replaced" (an issue replaced it before its
  // expiry) or "token withdrawn". Runs after the token's lock is let go, on the thread that
  // noticed. Set once before the token is issued (the pairing image goes with it).
  void setOnEnded(std::function<void(const char* why)> onEnded) { onEnded_ = std::move(onEnded); }

  // Returns the active token while it is still strictly before its expiry (unchanged, its
  // expiry not extended, nothing logged); otherwise issues a fresh one with the given
  // lifetime (zero or below: 600 s) and logs "[pair] pairing token active id=...
  // expires=...". Ends the process if the random source cannot deliver bytes.
  PairTokenGrant startOrRefresh(std::chrono::seconds lifetime);

  // Always issues a fresh token (zero or below: 600 s), replacing any other, active or not,
  // and remembers `name` for the phone that spends it. Logs as startOrRefresh does. What
  // the desktop's "pair" asks for while the daemon runs, whatever is paired already.
  PairTokenGrant issue(std::chrono::seconds lifetime, std::string name);

  // Clears the token if it is still the one of `generation` (a pairing withdrawn at the
  // desktop); a later issue is left alone. True when it cleared one.
  bool withdraw(std::uint64_t generation);

  PairTokenState state();

  // Spends the token if `presented` is its text. On success returns a private copy of the
  // 16 token bytes, and fills `tag` when given; the state is then inactive. Errors: the
  // four above.
  Result<SecretBytes> consume(std::string_view presented, PairTokenTag* tag = nullptr);

  // Whether a token is issued and not yet spent or found expired (it may have expired since
  // nobody looked). The /pair route closes at once when this is false.
  bool active();

  // For a hello that does not carry the token (version 2): a private copy of the active
  // token's 16 bytes, the token left unspent. Errors as consume's: "pairing not active", or
  // "pairing expired" (the token is then discarded, as consume does).
  Result<SecretBytes> activeBytes();

  // Spends the token if it is still the active one, holds exactly `token` (bytes from
  // activeBytes) and has not expired, filling `tag` when given; otherwise "pairing not
  // active", or "pairing expired" (the token is then discarded). Of several simultaneous
  // spends of the same bytes exactly one succeeds.
  Status spend(ByteView token, PairTokenTag* tag = nullptr);

 private:
  // The operations proper, under tokenMu_; each says in `endedWhy` whether it ended a token,
  // for the caller to tell once the lock is let go.
  Result<SecretBytes> consumeGuarded(std::string_view presented, PairTokenTag* tag,
                                     const char*& endedWhy);
  Status spendGuarded(ByteView token, PairTokenTag* tag, const char*& endedWhy);
  void clearLocked();
  PairTokenGrant issueLocked(const TimePoint& t, std::chrono::seconds lifetime,
                             const char*& endedWhy);
  void ended(const char* why) const {
    if (why != nullptr && onEnded_) onEnded_(why);
  }

  std::function<void(const char*)> onEnded_;  // set before any thread uses the token

  // Both operations hold the mutex for their whole run, so of several simultaneous correct
  // presentations exactly one gets the bytes.
  std::mutex tokenMu_;
  bool active_ = false;  // the rest is guarded by tokenMu_ as well
  SecretBytes token_;    // kPairTokenSize bytes while active
  std::string id_;
  TimePoint expiry_;              // the zero time when inactive
  std::string name_;              // the name the issue was given
  std::uint64_t generation_ = 0;  // counts issues
};

// The id logged for a token: lower-case hex of the first 4 bytes of SHA-256(token), so a
// log line never carries any of the token's own bytes.
std::string pairTokenId(ByteView token);

}  // namespace korvane
