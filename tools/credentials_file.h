// The command-line phone's credentials file: what pairing taught it (device id and key,
// the daemon's public key and its fingerprint, the daemon's address), kept owner-only.
//
//   {
//     "v": 1,
//     "device_id": "ios-0123456789abcdef",
//     "device_key_hex": "64 hex digits",
//     "host": "192.168.1.20",
//     "port": 60768,
//     "server_pub_b64": "the daemon's 1184-byte ML-KEM-768 key, standard base64",
//     "server_fp16_hex": "32 hex digits: first 16 bytes of SHA-256 over that key",
//     "msg_version": 4
//   }
//
// "msg_version" is the message version the daemon took at pairing: 4 when it paired with
// version 4 (its replies are sealed), 3 otherwise; a file without it (written before there
// was a version 4) means 3.
//
// The fingerprint is the one the QR code carried and pairing checked; loading checks the
// stored key against it again, so a key changed in the file is never encapsulated to.
#pragma once

#include <string>

#include "phone/credentials.h"
#include "util/error.h"

namespace korvane::phonecli {

// $XDG_CONFIG_HOME/korvane-phone/credentials.json, else $HOME/.config/korvane-phone/...
// Error when neither variable gives an absolute folder.
Result<std::string> defaultCredentialsPath();

// Writes the file with mode 0600 through a temporary file and an atomic rename. A missing
// folder is created with mode 0700; `tightenFolder` also narrows an existing folder to
// 0700 (the phone's own configuration folder, not one the user named).
Status saveCredentials(const std::string& path, const phone::Credentials& cred, bool tightenFolder);

// Reads and checks the file: owner-only permissions, every member present and well
// formed, and the daemon key matching its stored fingerprint. errNoCredentials when the
// file does not exist.
Result<phone::Credentials> loadCredentials(const std::string& path);

extern const Error errNoCredentials;

}  // namespace korvane::phonecli
