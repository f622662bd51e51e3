// What the start says about a key of the configuration file that is no setting: a misspelt
// key is ignored, and the one line naming it (with the setting it was probably meant to be)
// is how a user learns that a gate they believe off is still on.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvane {

// "%s: not a setting; did you mean %s?" with the nearest of `known` (see nearestWord) or,
// with nothing near, "%s: not a setting". A key that is not plain printable text, or is
// very long, is shown quoted and shortened.
std::string unknownKeyWarning(std::string_view key, std::span<const std::string_view> known);

}  // namespace korvane
