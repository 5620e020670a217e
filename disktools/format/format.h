// fmt_fat and fmt_ext4: thin front ends that have the kernel create a
// file system on a device by writing one command to its control file.
#pragma once

#include "disktools/blkdev.h"
#include "frame/types.h"

// The formatters build the control file's path in 64 bytes.
inline constexpr u64 FMT_CTL_PATH_CAP = 64;

// "fmt_fat " + size in MiB + "\n", the longest command.
inline constexpr u64 FMT_CMD_CAP = 32;
static_assert(8 + disk::U64_DIGITS_MAX + 1 < FMT_CMD_CAP);

// Opens the device's control file for the program `prog` ("fmt_fat"),
// building its path in `ctl_path` (FMT_CTL_PATH_CAP bytes). Returns the
// descriptor, or -1 after reporting why not.
[[nodiscard]] i32 fmt_open_ctl(const char* prog, const char* dev, char* ctl_path);

// The two programs; each returns its exit status.
[[nodiscard]] i32 fmt_fat_run(const char* dev, u64 size_mb);
[[nodiscard]] i32 fmt_ext4_run(const char* dev);
