// Reading the secret to send: from standard input when it is a pipe or a file, or from
// the terminal with echo turned off. Never from the command line, where every user of
// the machine could read it in the process list.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvane::phonecli {

// Standard input when it is not a terminal: everything up to its end, at most `maxLen`
// bytes, with exactly one trailing line feed or carriage return and line feed removed
// (so `echo pw |` and a file saved by an editor send "pw", and "pw\n\n" sends "pw\n").
// A terminal: `prompt` on the terminal, one line read with echo off.
// Errors: more than `maxLen` bytes, a read error, the terminal closed before a line.
Result<SecretBytes> readSecret(std::size_t maxLen, std::string_view prompt);

// Removes one trailing "\n" or "\r\n" from the first `n` bytes of `buf`; returns the new
// length.
std::size_t stripOneLineEnd(const std::uint8_t* buf, std::size_t n);

}  // namespace korvane::phonecli
