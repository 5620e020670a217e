// fmt_fat and fmt_ext4: thin front ends that have the kernel create a
// file system on a device by writing one command to its control file.
#pragma once

#include "disktools/blkdev.h"
#include "frame/text.h"
#include "frame/types.h"

// The formatters build the control file's path in 64 bytes.
inline constexpr u64 FMT_CTL_PATH_CAP = 64;

// "fmt_fat " + size in MiB + "\n", the longest command.
inline constexpr u64 FMT_CMD_CAP = 32;
static_assert(8 + DEC_U64_MAX_DIGITS + 1 < FMT_CMD_CAP);

// Sends the command `cmd` (`len` bytes, one write) to the device's
// control file for the program `prog` ("fmt_fat"), closes it and reports:
// "<prog>: <dev> OK" on standard output, or "<prog>: <failure>" on
// standard error when the kernel refused. Returns the exit status.
[[nodiscard]] i32 fmt_run(const char* prog, const char* dev, const char* cmd, u64 len,
                          const char* failure);

// The two programs; each returns its exit status.
[[nodiscard]] i32 fmt_fat_run(const char* dev, u64 size_mb);
[[nodiscard]] i32 fmt_ext4_run(const char* dev);
