// Go-style double-quoted strings: the form every "%q" in our log lines and errors uses.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Quotes `s`: \" \\ \a \b \f \n \r \t \v escaped, invalid UTF-8 bytes as \x.., other
// non-printable characters as \u.... (or \U........), printable UTF-8 kept as it is.
std::string quote(std::string_view s);

}  // namespace korvane
