// Block device files and the small routines every disk tool shares.
//
// The disk tools never touch a partition table or a file system
// themselves. A device is named by its path; the tools learn its size
// from its size file (the path followed by "/size", decimal text) and hand
// every change to the kernel as one text command per write on its control
// file (the path followed by "/ctl"). A negative result of such a write
// means the kernel refused or failed the command.
//
// Each tool is a program of its own and links its own copy of these
// routines, which live in namespace `disk`. Text, numbers and message
// lines come from the frame (frame/text.h).
#pragma once

#include "frame/text.h"
#include "frame/types.h"

namespace disk {

// Bytes per LBA, and the unit of every alignment rule of the tools.
inline constexpr u64 SECTOR_BYTES = 512;

inline constexpr char SIZE_SUFFIX[] = "/size";
inline constexpr char CTL_SUFFIX[] = "/ctl";

// The size file's path is built in 80 bytes, terminator included.
inline constexpr u64 SIZE_PATH_CAP = 80;
// At most this many bytes of the size file are read, in one read.
inline constexpr u64 SIZE_TEXT_MAX = 31;
static_assert(SIZE_TEXT_MAX >= DEC_U64_MAX_DIGITS + 1, "any size and its line feed fit in one read");

// Decimal digits from the start of `text`, up to its NUL or the first
// other character; 0 when it starts with none. No sign, no blanks, and
// the value wraps modulo 2^64. For the size file, whose number ends in a
// line feed; arguments are read with read_number_arg.
[[nodiscard]] u64 parse_u64(const char* text);

// Reads a text that is wholly decimal digits, at least one, of a value
// that fits 64 bits, into *value: 0. Anything else (a sign, a blank, a
// "0x", a unit, an empty text, a value of 2^64 or more) is -1 and leaves
// *value alone. For numbers where a wrong value must never pass for
// another, as an offset of 0 would for any text that is no number.
[[nodiscard]] i32 parse_u64_exact(const char* text, u64* value);

// Reads the size or offset argument `what` (its name in the usage line,
// such as "esp_mb") of the tool `prog` with parse_u64_exact. A text that
// is not wholly decimal is refused with the line "<prog>: <what> is not a
// decimal number that fits in 64 bits: <text>" on standard error, and -1.
[[nodiscard]] i32 read_number_arg(const char* prog, const char* what, const char* text, u64* value);

// 1 when the device path followed by `suffix` and a terminator fits in
// `cap` bytes, else 0.
[[nodiscard]] i32 dev_path_fits(const char* dev, const char* suffix, u64 cap);

// Builds the device path followed by "/ctl" in `out` (`cap` bytes) and
// returns its length, or -1 (and an empty `out`) when it does not fit.
[[nodiscard]] i64 build_ctl_path(const char* dev, char* out, u64 cap);

// The size of the device in bytes, from its size file. 0 when the file
// cannot be opened or read, when it does not start with a digit, or when
// its path does not fit SIZE_PATH_CAP; callers report 0 as a failed query.
[[nodiscard]] u64 read_dev_size(const char* dev);

}  // namespace disk
