// velkor_partition: the installer's two-partition GPT layout.
//
// An EFI system partition (ESP) starts at LBA 2048 (1 MiB alignment) and
// is followed at once by a root partition that runs to the last LBA before
// the backup GPT. The tool computes the layout from the device size,
// prints it and has the kernel write it through the control file.
#pragma once

#include "disktools/blkdev.h"
#include "frame/text.h"
#include "frame/types.h"

// The program's name, the first word of its message lines.
inline constexpr char PART_PROG[] = "velkor_partition";

// ESP size in MiB when none (or 0) is given.
inline constexpr u64 DEFAULT_ESP_MB = 32;
inline constexpr u64 ESP_FIRST_LBA = 2048;
inline constexpr u64 SECTORS_PER_MIB = 1024 * 1024 / disk::SECTOR_BYTES;

// The backup GPT at the end of the disk: 32 sectors of entries and the
// header after them. The root partition ends right before it.
inline constexpr u64 BACKUP_GPT_SECTORS = 33;

// The smallest disk the tool accepts: the ESP's first LBA plus 67 sectors.
// The refusal message speaks of "32 MiB", the default ESP size, though
// this is the figure tested.
inline constexpr u64 PART_MIN_SECTORS = ESP_FIRST_LBA + 67;

// The control file's path is built in 80 bytes; commands in 128.
inline constexpr u64 PART_CTL_PATH_CAP = 80;
inline constexpr u64 PART_CMD_CAP = 128;
// "gpt_mkpart 1 " + LBA + " " + LBA + " linux\n", the longest command.
static_assert(13 + 2 * DEC_U64_MAX_DIGITS + 1 + 7 < PART_CMD_CAP);

// Runs the tool on the device with the given ESP size in MiB (0 for the
// default) and returns the exit status.
[[nodiscard]] i32 part_run(const char* dev, u64 esp_mb);
