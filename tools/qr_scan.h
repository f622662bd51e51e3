// Reading the pairing QR code from the daemon's image (korvane-pair.png) the way a phone's
// camera would: the PNG decoded to 8-bit grayscale, then scanned by zbar.
#pragma once

#include <string>

#include "util/error.h"

namespace korvane::phonecli {

// True when the file starts with the PNG signature.
bool looksLikePng(const std::string& path);

// The text of the one QR code in the image. It holds the pairing token: the caller wipes
// it (wipeString) when done. Errors: the image cannot be read or decoded, it holds no QR
// code, or more than one.
Result<std::string> scanQrPng(const std::string& path);

}  // namespace korvane::phonecli
