// blk_copy: copies a byte range from one file or block device to another
// in whole sectors, for instance a file-system image onto a partition.
//
// The range starts at the same byte offset in both and is copied in
// chunks of at most 64 KiB through one static buffer; a last chunk that
// ends inside a sector is padded with zero bytes to the sector's end.
// Progress is reported every 16 MiB and once at the end.
#pragma once

#include "disktools/blkdev.h"
#include "frame/text.h"
#include "frame/types.h"

// The program's name, the first word of its message lines.
inline constexpr char COPY_PROG[] = "blk_copy";

inline constexpr u64 COPY_CHUNK_LOG2 = 16;
// The largest single read.
inline constexpr u64 COPY_CHUNK = u64{1} << COPY_CHUNK_LOG2;
static_assert(COPY_CHUNK % disk::SECTOR_BYTES == 0, "a full chunk is whole sectors");

inline constexpr u64 COPY_REPORT_EVERY = 16 * 1024 * 1024;

// "  copied " + count + " of " + count + "\n"
inline constexpr u64 COPY_PROGRESS_CAP = 64;
static_assert(9 + DEC_U64_MAX_DIGITS + 4 + DEC_U64_MAX_DIGITS + 1 <= COPY_PROGRESS_CAP);

// Copies `count` bytes (0: the rest of the source from `start`) from
// `src` to `dst`, both from byte `start`, and returns the exit status.
[[nodiscard]] i32 copy_run(const char* src, const char* dst, u64 start, u64 count);
