// File and path helpers. Error texts follow the daemon's style: "open PATH: reason".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvane {

// Reads a whole file. A missing file gives an error that `is(err, errNotExist)`.
Result<std::string> readFile(const std::string& path);

// True when the path can be looked up (any kind of entry).
bool fileExists(const std::string& path);

// Creates a directory and its missing parents with `mode` (existing ones are left alone).
Status mkdirAll(const std::string& path, mode_t mode);

// Writes `data` to a new file at `path` with exactly mode 0600 (also when a file of that
// name already exists with other bits), flushing it to disk; truncates an existing file.
// A symbolic link at `path` is refused ("open %s: too many levels of symbolic links").
Status writeFile0600(const std::string& path, std::string_view data);

// The crash-safe way to replace a key-bearing file: write a temporary file in the same
// folder with mode 0600, flush it, rename it onto `path`, flush the folder. A crash leaves
// the old file or the new one, never a torn or empty one. The temporary name is `path` +
// ".tmp-" + 16 random hex digits, created with O_EXCL|O_NOFOLLOW, so nothing planted in the
// folder (a symbolic link, a file at a name we used to use) is followed or overwritten.
// With `createDir` the folder is made first (0700).
// Errors: "mkdir %s: %w", "write %s: %w" (the temporary name), "rename %s -> %s: %w".
// The temporary file is removed whenever the write or the rename fails.
Status atomicWriteFile0600(const std::string& path, std::string_view data, bool createDir);

// A temporary name beside `path`: `path` + ".tmp-" + 16 random hex digits.
std::string tempNameFor(const std::string& path);

// Writes all of `data` to `fd`, going on after interrupted writes; the error is the
// failed write's reason ("no space left on device").
Status writeAll(int fd, std::string_view data);

// Flushes a folder's entries (a rename or a new file in it) to disk; failures are ignored:
// there is nothing left to undo by then.
void syncDir(const std::string& dir);

// Lexical path helpers with the usual clean-up: repeated separators and a trailing one
// dropped, "." and ".." resolved; an empty path cleans to ".".
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);   // cleaned directory part; "." when none
std::string baseName(std::string_view path);  // last element

// The absolute, cleaned form of `path` (relative to the working directory); empty when
// the working directory cannot be found.
std::string absPath(const std::string& path);

}  // namespace korvane
