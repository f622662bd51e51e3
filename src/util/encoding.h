// base64 (standard with padding, and URL-safe without) and hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

std::string base64StdEncode(ByteView b);
// Standard alphabet, "=" padding required, nothing else allowed.
Result<Bytes> base64StdDecode(std::string_view s);

std::string base64UrlRawEncode(ByteView b);
// URL-safe alphabet without padding. Carriage returns and line feeds are skipped; any
// other character outside the alphabet, a "=", or an impossible length is an error.
Result<Bytes> base64UrlRawDecode(std::string_view s);

std::string hexEncode(ByteView b);  // lower case
// Either case. Errors: "encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'".
Result<Bytes> hexDecode(std::string_view s);

}  // namespace korvane
