// File systems on an emulated block device, made by the host's formatters:
// mkfs.fat from dosfstools and mke2fs from e2fsprogs.
//
// A formatter is started with a fixed argument vector and a fixed
// environment, never through a shell, from a fixed list of system
// directories. The device reaches it as /dev/fd/3, a duplicate of the host
// node the control file holds open: no name the caller gave is ever read
// by a formatter as an option or a path. A partition window is passed as
// an offset into that node together with an explicit size, so that the
// formatter never writes outside the partition. Its output goes to
// /dev/null; its exit status alone tells success.
//
// mkfs.fat is never left to pick the FAT type or the cluster size: it
// would judge them by the size of the whole host node, not by the size it
// is told to format, and then refuse the layout it chose (a small ESP on a
// large disk). Both come from the table below, by the size formatted.
#include "frame/kernel_host_blk.h"
#include "frame/kernel_host.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kern::host {

namespace {

// The descriptor number the formatter finds the device on.
constexpr int FORMATTER_DEV_FD = 3;
constexpr char FORMATTER_DEV_PATH[] = "/dev/fd/3";

// Where formatters are looked for, in order.
constexpr const char* FORMATTER_DIRS[] = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};
constexpr u64 FORMATTER_PATH_CAP = 64;

constexpr const char* FORMATTER_ENV[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                         nullptr};

constexpr u64 KIB = 1024;

// FAT type and sectors per cluster by the number of 512-byte sectors
// formatted: the first row whose bound is at least that number. The type
// is what the cluster count makes it (below 4085 clusters FAT12, below
// 65525 FAT16, else FAT32; Microsoft's FAT specification, fatgen103), so
// every row keeps its count inside its type's range at both of its ends.
// FAT32 is taken wherever it can be had, from 32.5 MiB up, as UEFI names
// it the file system of a system partition on a fixed disk; the FAT16 and
// FAT32 rows are the defaults of fatgen103's size tables, and FAT12, which
// those leave out, keeps its count under 4085 with the fewest sectors per
// cluster that do.
struct FatRow {
  u64 max_sectors;
  u32 fat_bits;
  u32 sectors_per_cluster;
};
constexpr FatRow FAT_ROWS[] = {
    {4096, 12, 1},        // up to 2 MiB: 512-byte clusters
    {8192, 12, 2},        // up to 4 MiB: 1 KiB
    {8400, 12, 4},        // up to 4.1 MB: 2 KiB
    {32680, 16, 2},       // up to 16 MB: 1 KiB
    {66600, 16, 4},       // up to 32.5 MB: 2 KiB
    {532480, 32, 1},      // up to 260 MB: 512 bytes
    {16777216, 32, 8},    // up to 8 GiB: 4 KiB
    {33554432, 32, 16},   // up to 16 GiB: 8 KiB
    {67108864, 32, 32},   // up to 32 GiB: 16 KiB
    {0xFFFFFFFF, 32, 64}, // up to 2 TiB, all a boot sector can count: 32 KiB
};
// Clusters of more than 32 KiB are not portable.
static_assert(FAT_ROWS[sizeof FAT_ROWS / sizeof FAT_ROWS[0] - 1].sectors_per_cluster * BLK_SECTOR ==
              32 * 1024);

// The row for `sectors`, or nullptr where no FAT can count them.
const FatRow* fat_row(u64 sectors) {
  for (const FatRow& row : FAT_ROWS) {
    if (sectors <= row.max_sectors) return &row;
  }
  return nullptr;
}

// Room for an option name, the digits of any 64-bit value and a suffix:
// the longest is "offset=" + digits + ",nodiscard".
constexpr u64 ARG_CAP = 48;
static_assert(7 + 20 + 10 < ARG_CAP);

// Writes `prefix`, the decimal digits of `value` and `suffix` into `out`.
void arg_build(char* out, const char* prefix, u64 value, const char* suffix) {
  std::snprintf(out, ARG_CAP, "%s%" PRIu64 "%s", prefix, value, suffix);
}

bool formatter_find(const char* name, char* path) {
  for (const char* dir : FORMATTER_DIRS) {
    if (std::strlen(dir) + std::strlen(name) >= FORMATTER_PATH_CAP) continue;
    std::strcpy(path, dir);
    std::strcat(path, name);
    if (::access(path, X_OK) == 0) return true;
  }
  return false;
}

// Runs the formatter `argv[0]` on the node `node_fd`; 0 when it exits 0.
i32 formatter_run(const char* const* argv, i32 node_fd) {
  char path[FORMATTER_PATH_CAP];
  if (!formatter_find(argv[0], path)) return -1;
  // A duplicate above 3, so that placing it on 3 in the child always makes
  // a new descriptor without close-on-exec, whatever number the node has.
  int dev_fd = ::fcntl(node_fd, F_DUPFD_CLOEXEC, FORMATTER_DEV_FD + 1);
  if (dev_fd < 0) return -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    ::close(dev_fd);
    return -1;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, dev_fd, FORMATTER_DEV_FD);
  i64 pid = spawn_program(path, argv, FORMATTER_ENV, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(dev_fd);
  if (pid < 0) return -1;
  return wait_status(pid) == 0 ? 0 : -1;
}

}  // namespace

i32 blk_fmt_fat(BlkDev dev, u64 bytes) {
  if (bytes > dev.len || bytes < KIB || dev.off % BLK_SECTOR != 0) return -1;
  // mkfs.fat counts the size in 1 KiB blocks and the offset in sectors;
  // the sector size is given, so that on a host device with larger
  // sectors neither the offset nor the cluster size changes its meaning.
  u64 kib = bytes / KIB;
  const FatRow* row = fat_row(kib * (KIB / BLK_SECTOR));
  if (row == nullptr) return -1;
  char fat_bits[ARG_CAP];
  char cluster[ARG_CAP];
  char blocks[ARG_CAP];
  char offset[ARG_CAP];
  arg_build(fat_bits, "", row->fat_bits, "");
  arg_build(cluster, "", row->sectors_per_cluster, "");
  arg_build(blocks, "", kib, "");
  arg_build(offset, "--offset=", dev.off / BLK_SECTOR, "");
  // Inside a partition, the disk's partition table is expected: -I stops
  // mkfs.fat from refusing a partitioned whole disk for it.
  const char* in_window[] = {"mkfs.fat", "-S", "512", "-F", fat_bits, "-s", cluster, "-I",
                             offset, FORMATTER_DEV_PATH, blocks, nullptr};
  const char* whole[] = {"mkfs.fat", "-S", "512", "-F", fat_bits, "-s", cluster,
                         FORMATTER_DEV_PATH, blocks, nullptr};
  return formatter_run(dev.off != 0 ? in_window : whole, dev.fd);
}

i32 blk_fmt_ext4(BlkDev dev) {
  if (dev.len < KIB) return -1;
  // mke2fs takes the offset in bytes and the size with a unit suffix.
  // Discarding is off: on an image file it would punch holes, and the
  // blocks outside the window are not the formatter's to touch.
  char size[ARG_CAP];
  char extended[ARG_CAP];
  arg_build(size, "", dev.len / KIB, "k");
  arg_build(extended, "offset=", dev.off, ",nodiscard");
  const char* argv[] = {"mke2fs", "-F", "-q", "-t", "ext4", "-E", extended,
                        FORMATTER_DEV_PATH, size, nullptr};
  return formatter_run(argv, dev.fd);
}

}  // namespace kern::host
