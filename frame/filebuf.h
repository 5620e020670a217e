// Reading a file whole into a fixed buffer: the index cache, the installed
// database and files of a local repository are read this way.
#pragma once

#include "frame/types.h"

// Results of `read_file_upto` besides a length.
inline constexpr i64 READ_CANNOT_OPEN = -1;
inline constexpr i64 READ_FAILED = -2;

// Reads the file at `path` into buf until its end or until cap bytes are
// in (the rest of a longer file is never read). Returns the number of
// bytes read, READ_CANNOT_OPEN, or READ_FAILED when a read fails. Prints
// nothing; the file is closed on every path.
[[nodiscard]] i64 read_file_upto(const char* path, char* buf, u64 cap);
