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
  // mkfs.fat counts the size in 1 KiB blocks and the offset in sectors.
  char blocks[ARG_CAP];
  char offset[ARG_CAP];
  arg_build(blocks, "", bytes / KIB, "");
  arg_build(offset, "--offset=", dev.off / BLK_SECTOR, "");
  // Inside a partition, the disk's partition table is expected: -I stops
  // mkfs.fat from refusing a partitioned whole disk for it.
  const char* in_window[] = {"mkfs.fat", "-I", offset, FORMATTER_DEV_PATH, blocks, nullptr};
  const char* whole[] = {"mkfs.fat", FORMATTER_DEV_PATH, blocks, nullptr};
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
