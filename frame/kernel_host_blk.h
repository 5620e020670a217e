// Internals of the block device emulation, shared by its three units:
// kernel_host_blk.cpp (device paths, descriptors and the control file),
// kernel_host_blk_gpt.cpp (the GUID partition table) and
// kernel_host_blk_fmt.cpp (file systems made by the host's formatters).
//
// Only the host layer includes this header.
#pragma once

#include "frame/types.h"

namespace kern::host {

// Every LBA of the emulation counts 512-byte sectors, whatever the host
// node's own logical block size.
inline constexpr u64 BLK_SECTOR = 512;

// A device as the emulation sees it: `len` bytes starting at byte `off` of
// the open host node `fd` (a disk image or a host block device). A whole
// node has `off` 0; a partition window has the partition's place in it.
struct BlkDev {
  i32 fd;
  u64 off;
  u64 len;
};

// Reads or writes exactly `len` bytes at byte `at` of the device, never
// outside it. 0 on success, -1 otherwise.
[[nodiscard]] i32 blk_dev_read(BlkDev dev, u64 at, void* buf, u64 len);
[[nodiscard]] i32 blk_dev_write(BlkDev dev, u64 at, const void* buf, u64 len);

enum GptType : u8 {
  GPT_TYPE_ESP,    // EFI System partition
  GPT_TYPE_LINUX,  // Linux filesystem data
};

// Writes a protective MBR and an empty GPT (both headers and both entry
// arrays) over the whole device. 0, or -1 when the device cannot hold one.
[[nodiscard]] i32 gpt_init(BlkDev dev);

// Fills the unused entry `slot` with a partition covering the LBAs
// first..last and rewrites both tables. Refuses a missing or damaged
// table, a used slot, a reversed range, one outside the usable LBAs and
// one that overlaps another partition.
[[nodiscard]] i32 gpt_mkpart(BlkDev dev, u64 slot, u64 first, u64 last, GptType type);

// Checks the whole table: protective MBR, both headers and arrays with
// their CRCs, their agreement, and the partitions' ranges.
[[nodiscard]] i32 gpt_check(BlkDev dev);

// Finds the used entry `slot` of the table on the device (the primary one,
// or the backup when the primary is damaged) and gives its LBAs.
[[nodiscard]] i32 gpt_find(BlkDev dev, u64 slot, u64* first, u64* last);

// Creates a FAT file system of `bytes` bytes at the start of the device,
// or an ext4 file system over the whole device, with the host's mkfs.fat
// and mke2fs. 0 when the formatter succeeded.
[[nodiscard]] i32 blk_fmt_fat(BlkDev dev, u64 bytes);
[[nodiscard]] i32 blk_fmt_ext4(BlkDev dev);

}  // namespace kern::host
