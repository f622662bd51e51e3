// A short-lived client of the desktop keyring (freedesktop Secret Service on the session bus),
// built on libsecret. Each client owns a private bus connection and one Secret Service session
// (transport-encrypted where the service offers it) and closes both when it goes away, so no
// connection or session outlives one keyring call and nothing is cached between calls.
//
// A client is used on the thread that opened it, and only there.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

inline constexpr std::string_view secretLoginCollectionPath =
    "/org/freedesktop/secrets/collection/login";
inline constexpr std::string_view secretDefaultAliasPath =
    "/org/freedesktop/secrets/aliases/default";

using SecretAttributes = std::map<std::string, std::string>;

class SecretServiceClient {
 public:
  // Connects to the session bus and opens a session. The bus is the one named by
  // DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; a bus is never launched on demand.
  static Result<std::unique_ptr<SecretServiceClient>> open();
  ~SecretServiceClient();
  SecretServiceClient(const SecretServiceClient&) = delete;
  SecretServiceClient& operator=(const SecretServiceClient&) = delete;

  // The login collection when the service lists it, else the default alias.
  std::string chooseCollection();

  // Unlocks one object, answering the service's prompt if it shows one. Succeeds only when
  // exactly that object (any one object for the default alias) came back unlocked:
  // "failed to unlock correct collection '%v'".
  Status unlock(const std::string& path);

  // The first item of `collection` with exactly these attributes; nullopt when there is none.
  Result<std::optional<std::string>> findItem(const std::string& collection,
                                              const SecretAttributes& attrs);

  // The item's secret value bytes.
  Result<SecretBytes> readSecret(const std::string& item);

  // Creates the item, replacing one with the same attributes.
  Status createItem(const std::string& collection, const std::string& label,
                    const SecretAttributes& attrs, const SecretBytes& value,
                    const std::string& contentType);

 private:
  struct State;
  explicit SecretServiceClient(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace korvane
