// Go-style double-quoted strings: the form every "%q" in our log lines and errors uses.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Quotes `s`: \" \\ \a \b \f \n \r \t \v escaped, invalid UTF-8 bytes as \x.., other
// non-printable characters as \u.... (or \U........), printable UTF-8 kept as it is.
std::string quote(std::string_view s);

// `s` with the same escapes but without the quotes around it, and a double quote kept as it
// is: text from a peer that a person reads on a terminal, where an escape sequence or a
// bidi control it carried would otherwise act (retitle the window, hide or reorder text).
std::string escapeNonPrintable(std::string_view s);

}  // namespace korvane
