// The pairing QR code drawn on a terminal, for `korvane pair`: a phone can scan it off the
// screen. Two rows of modules per line of text (half blocks), black on white whatever the
// terminal's own colours, with the quiet zone around it.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvane {

// The QR code of `content` (level L, smallest version, as the PNG) as lines of text with
// colour escapes, each ended by a line feed. Error: "qr encode: ...".
Result<std::string> renderPairQrText(std::string_view content);

}  // namespace korvane
