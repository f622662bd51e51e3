// The word of a list that a mistyped word was probably meant to be: for the names of
// settings and file members that are otherwise ignored without a trace.
#pragma once

#include <span>
#include <string_view>

namespace korvane {

// The word of `candidates` nearest to `word` when it is close enough to be a slip of the
// keyboard (letters swapped, left out, doubled or wrong; ASCII letter case ignored): one
// slip in a word of up to 4 bytes, two up to 8, three beyond. Empty when none is that
// close; of equally near words the first in `candidates` wins.
std::string_view nearestWord(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace korvane
