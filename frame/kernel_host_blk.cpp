// The kernel's block device files on a build host.
//
// A device is named by its path: a regular file (a disk image) or a host
// block device. These names are served here:
//
//   <dev>/size   read only: the device size in bytes as decimal text and "\n"
//   <dev>/ctl    write only: one command per write (see below)
//   <dev>p<n>    partition n (1 to 128) of <dev>, when <dev> holds a GPT
//                whose entry n-1 is in use: a window onto <dev> that reads,
//                writes and seeks never leave. It has its own size and ctl,
//                and <dev> may itself be a window.
//
// Only disk images and host block devices are devices: a directory, a
// character device or a pipe has no size or ctl, and a plain file named
// "size" or "ctl" is never opened in their place. Where <dev> is a device,
// "<dev>p" and digits names a partition and nothing else: a name the table
// does not hold (no table, a damaged one, an unused entry, p0, p129) opens
// for neither reading nor writing, so no tool ever creates or uses a file
// of that name beside the image.
//
// A host block device opened by its own name is the host's descriptor
// as it is, but opening it for writing never truncates anything, and
// neither does opening a window. Since every tool is a separate process,
// nothing is remembered between runs: a window is found again from the
// table on the disk each time it is opened.
//
// Control commands, fields separated by one blank, a trailing "\n" allowed;
// a write returns its length when the command was carried out and -1 when
// it was refused or failed:
//
//   gpt_init                                   protective MBR and empty GPT
//   gpt_mkpart <slot> <first> <last> esp|linux add a partition (LBAs)
//   rescan                                     check the table; for a host
//                                              block device, also have the
//                                              host re-read it
//   fmt_fat [<size_mb>]                        FAT file system
//   fmt_ext4                                   ext4 file system
#include "frame/kernel_host_blk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "frame/dec.h"
#include "frame/kernel.h"
#include "frame/kernel_host.h"

namespace kern::host {

namespace {

constexpr u64 PATH_CAP = PATH_MAX;
constexpr char SIZE_SUFFIX[] = "/size";
constexpr char CTL_SUFFIX[] = "/ctl";

// Partition numbers in names run from 1 to the 128 entries of a GPT.
constexpr u64 PART_NUMBER_MAX = 128;
// How many windows deep a name may go (<dev>p1p2...).
constexpr int NEST_MAX = 4;

// Room for any command the tools send: "gpt_mkpart", a slot, two 20-digit
// LBAs and a type word.
constexpr u64 CTL_LINE_CAP = 128;
constexpr u64 CTL_WORDS_MAX = 5;

constexpr u64 MIB = 1024 * 1024;

// The size text: up to 20 digits and "\n".
constexpr u64 SIZE_TEXT_CAP = DEC_U64_MAX_DIGITS + 1;

// Per descriptor of the block kinds: the device's place in its host node,
// the position of the next read or write (windows and size files), and
// whether the node is a whole host block device (for "rescan").
constinit u64 dev_off[HOST_FD_MAX] = {};
constinit u64 dev_len[HOST_FD_MAX] = {};
constinit u64 dev_pos[HOST_FD_MAX] = {};
constinit bool dev_whole_bdev[HOST_FD_MAX] = {};

// A device name once resolved: its host node is the first `node_len`
// bytes of the name.
struct Where {
  u64 node_len;
  u64 off;
  u64 len;
  bool bdev;
  bool whole;
};

bool ends_with(const char* s, u64 len, const char* suffix) {
  u64 n = std::strlen(suffix);
  return len >= n && std::memcmp(s + len - n, suffix, n) == 0;
}

// Opens the first `len` bytes of `path` as a host file.
i32 open_prefix(char* path, u64 len, int flags) {
  char saved = path[len];
  path[len] = 0;
  i32 fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  path[len] = saved;
  if (fd >= HOST_FD_MAX) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool bdev_size(char* path, u64 len, u64* size) {
  i32 fd = open_prefix(path, len, O_RDONLY);
  if (fd < 0) return false;
  u64 bytes = 0;
  bool ok = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
  ::close(fd);
  *size = bytes;
  return ok;
}

// What a name is to the emulation.
enum Found : u8 {
  FOUND_NONE,     // no device name: a plain file (or nothing) of the host
  FOUND_DEVICE,   // a device: a host node or a partition window
  FOUND_MISSING,  // a device name that names nothing: a partition the
                  // table does not hold, or one of a device that is missing
};

// Host nodes that are devices: regular files (disk images) and block
// devices. A directory or any other node is none, whatever it holds.
[[nodiscard]] Found node_resolve(char* path, u64 len, Where* w) {
  char saved = path[len];
  path[len] = 0;
  struct stat st;
  int r = ::stat(path, &st);
  path[len] = saved;
  if (r != 0) return FOUND_NONE;
  *w = Where{len, 0, 0, false, true};
  if (S_ISREG(st.st_mode)) {
    w->len = static_cast<u64>(st.st_size);
    return FOUND_DEVICE;
  }
  if (!S_ISBLK(st.st_mode)) return FOUND_NONE;
  w->bdev = true;
  return bdev_size(path, len, &w->len) ? FOUND_DEVICE : FOUND_MISSING;
}

// Where "<dev>p<digits>" splits: the length of <dev>, or 0 when the name
// has no such form.
[[nodiscard]] u64 part_split(const char* path, u64 len) {
  u64 digits = 0;
  while (digits < len && path[len - 1 - digits] >= '0' && path[len - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || len < digits + 2 || path[len - digits - 1] != 'p') return 0;
  return len - digits - 1;
}

// The partition number of the digits after <dev>p, or 0 when they name
// no GPT entry: n from 1 to 128, in decimal without leading zeros.
[[nodiscard]] u64 part_number(const char* digits, u64 count) {
  const DecRead number = dec_read(digits, count, PART_NUMBER_MAX);
  if (number.digits != count || digits[0] == '0' || number.over) return 0;
  return number.value;
}

// Resolves the first `len` bytes of `path` (a writable copy) as a device.
// "<dev>p<digits>" with <dev> a device names a partition of <dev> and
// nothing else: its window when the table holds that entry, else nothing,
// even where a host file has that name. Only a host block device's own
// partition node (the host made it from the table) stands for it as well.
[[nodiscard]] Found resolve(char* path, u64 len, Where* w, int depth) {
  if (len == 0) return FOUND_NONE;
  u64 p = part_split(path, len);
  if (p == 0) return node_resolve(path, len, w);
  // Deeper than any window the emulation serves: refused, lest a name
  // meant as a partition become a file.
  if (depth >= NEST_MAX) return FOUND_MISSING;
  Where parent;
  Found found = resolve(path, p, &parent, depth + 1);
  if (found == FOUND_NONE) return node_resolve(path, len, w);
  if (found == FOUND_MISSING) return FOUND_MISSING;
  if (parent.bdev && node_resolve(path, len, w) == FOUND_DEVICE && w->bdev) return FOUND_DEVICE;

  u64 number = part_number(path + p + 1, len - p - 1);
  if (number == 0) return FOUND_MISSING;
  i32 fd = open_prefix(path, parent.node_len, O_RDONLY);
  if (fd < 0) return FOUND_MISSING;
  u64 first = 0;
  u64 last = 0;
  i32 rc = gpt_find(BlkDev{fd, parent.off, parent.len}, number - 1, &first, &last);
  ::close(fd);
  if (rc != 0) return FOUND_MISSING;
  *w = Where{parent.node_len, parent.off + first * BLK_SECTOR, (last - first + 1) * BLK_SECTOR,
             parent.bdev, false};
  return FOUND_DEVICE;
}

void state_set(i32 fd, Kind kind, const Where& w) {
  set_kind(fd, kind);
  dev_off[fd] = w.off;
  dev_len[fd] = w.len;
  dev_pos[fd] = 0;
  dev_whole_bdev[fd] = w.bdev && w.whole;
}

i32 size_open(const Where& w, OpenMode mode) {
  if (mode != OPEN_READ) return -1;
  i32 fd = placeholder_fd();
  if (fd < 0) return -1;
  state_set(fd, KIND_BLK_SIZE, w);
  return fd;
}

i32 node_open(char* path, const Where& w, int flags, Kind kind) {
  i32 fd = open_prefix(path, w.node_len, flags);
  if (fd < 0) return -1;
  state_set(fd, kind, w);
  return fd;
}

int data_flags(OpenMode mode) { return mode == OPEN_READ ? O_RDONLY : O_WRONLY; }

i64 size_read(i32 fd, void* buf, u64 len) {
  char text[SIZE_TEXT_CAP];
  u64 t = dec_render(dev_len[fd], text);
  text[t++] = '\n';
  u64 pos = dev_pos[fd];
  if (pos >= t) return 0;
  u64 take = len < t - pos ? len : t - pos;
  std::memcpy(buf, text + pos, take);
  dev_pos[fd] = pos + take;
  return static_cast<i64>(take);
}

i64 window_read(i32 fd, void* buf, u64 len) {
  u64 pos = dev_pos[fd];
  if (pos >= dev_len[fd] || len == 0) return 0;
  u64 take = len < dev_len[fd] - pos ? len : dev_len[fd] - pos;
  ssize_t n;
  do {
    n = ::pread(fd, buf, take, static_cast<off_t>(dev_off[fd] + pos));
  } while (n < 0 && errno == EINTR);
  if (n > 0) dev_pos[fd] = pos + static_cast<u64>(n);
  return n;
}

// Like a block device, a window takes no byte past its end: a write that
// starts there fails, one that reaches it is cut short.
i64 window_write(i32 fd, const void* buf, u64 len) {
  u64 pos = dev_pos[fd];
  if (len == 0) return 0;
  if (pos >= dev_len[fd]) {
    errno = ENOSPC;
    return -1;
  }
  u64 take = len < dev_len[fd] - pos ? len : dev_len[fd] - pos;
  ssize_t n;
  do {
    n = ::pwrite(fd, buf, take, static_cast<off_t>(dev_off[fd] + pos));
  } while (n < 0 && errno == EINTR);
  if (n > 0) dev_pos[fd] = pos + static_cast<u64>(n);
  return n;
}

// A decimal number of at most 64 bits, nothing else.
bool parse_number(const char* s, u64* out) {
  const u64 len = std::strlen(s);
  const DecRead v = dec_read(s, len, ~u64{0});
  if (len == 0 || v.digits != len || v.over) return false;
  *out = v.value;
  return true;
}

// The host re-reads the table so that its own partition nodes appear. A
// device that cannot hold partitions there (a loop device set up without
// partition scanning) answers EINVAL; its windows serve instead.
i32 host_reread(i32 fd) {
  if (::fsync(fd) != 0) return -1;
  if (::ioctl(fd, BLKRRPART) == 0 || errno == EINVAL) return 0;
  return -1;
}

i32 ctl_rescan(i32 fd, BlkDev dev) {
  if (gpt_check(dev) != 0) return -1;
  return dev_whole_bdev[fd] ? host_reread(fd) : 0;
}

i32 ctl_mkpart(BlkDev dev, const char* const* word) {
  u64 slot = 0;
  u64 first = 0;
  u64 last = 0;
  if (!parse_number(word[1], &slot) || !parse_number(word[2], &first) ||
      !parse_number(word[3], &last)) {
    return -1;
  }
  if (std::strcmp(word[4], "esp") == 0) return gpt_mkpart(dev, slot, first, last, GPT_TYPE_ESP);
  if (std::strcmp(word[4], "linux") == 0) {
    return gpt_mkpart(dev, slot, first, last, GPT_TYPE_LINUX);
  }
  return -1;
}

i32 ctl_fmt_fat(BlkDev dev, const char* const* word, u64 count) {
  if (count == 1) return blk_fmt_fat(dev, dev.len);
  u64 size_mb = 0;
  if (!parse_number(word[1], &size_mb) || size_mb == 0 || size_mb > dev.len / MIB) return -1;
  return blk_fmt_fat(dev, size_mb * MIB);
}

// Splits one command line into words and carries it out.
i32 ctl_run(i32 fd, const char* text, u64 len) {
  if (len > 0 && text[len - 1] == '\n') --len;
  if (len == 0 || len >= CTL_LINE_CAP) return -1;
  char line[CTL_LINE_CAP];
  const char* word[CTL_WORDS_MAX];
  u64 count = 0;
  u64 start = 0;
  for (u64 i = 0; i <= len; ++i) {
    if (i < len && text[i] != ' ') {
      // Control bytes (another line feed, a NUL) have no place in a command.
      if (static_cast<u8>(text[i]) < 0x20 || text[i] == 0x7F) return -1;
      line[i] = text[i];
      continue;
    }
    if (i == start || count == CTL_WORDS_MAX) return -1;
    line[i] = 0;
    word[count++] = line + start;
    start = i + 1;
  }
  BlkDev dev{fd, dev_off[fd], dev_len[fd]};
  if (std::strcmp(word[0], "gpt_init") == 0 && count == 1) return gpt_init(dev);
  if (std::strcmp(word[0], "gpt_mkpart") == 0 && count == 5) return ctl_mkpart(dev, word);
  if (std::strcmp(word[0], "rescan") == 0 && count == 1) return ctl_rescan(fd, dev);
  if (std::strcmp(word[0], "fmt_fat") == 0 && count <= 2) return ctl_fmt_fat(dev, word, count);
  if (std::strcmp(word[0], "fmt_ext4") == 0 && count == 1) return blk_fmt_ext4(dev);
  return -1;
}

}  // namespace

i32 blk_dev_read(BlkDev dev, u64 at, void* buf, u64 len) {
  if (at > dev.len || len > dev.len - at) return -1;
  u8* p = static_cast<u8*>(buf);
  u64 done = 0;
  while (done < len) {
    ssize_t n = ::pread(dev.fd, p + done, len - done, static_cast<off_t>(dev.off + at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<u64>(n);
  }
  return 0;
}

i32 blk_dev_write(BlkDev dev, u64 at, const void* buf, u64 len) {
  if (at > dev.len || len > dev.len - at) return -1;
  const u8* p = static_cast<const u8*>(buf);
  u64 done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(dev.fd, p + done, len - done, static_cast<off_t>(dev.off + at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<u64>(n);
  }
  return 0;
}

bool blk_open(const char* path, OpenMode mode, i32* fd) {
  u64 len = std::strlen(path);
  if (len == 0 || len >= PATH_CAP) return false;
  char name[PATH_CAP];
  std::memcpy(name, path, len + 1);
  Where w;
  // The size and control files of a device, and no plain file of those
  // names: the disk tools must never take a directory holding a "size"
  // file for a disk, nor leave a command in a "ctl" file.
  if (ends_with(name, len, SIZE_SUFFIX)) {
    Found found = resolve(name, len - (sizeof SIZE_SUFFIX - 1), &w, 0);
    *fd = found == FOUND_DEVICE ? size_open(w, mode) : -1;
    return true;
  }
  if (ends_with(name, len, CTL_SUFFIX)) {
    Found found = resolve(name, len - (sizeof CTL_SUFFIX - 1), &w, 0);
    *fd = found == FOUND_DEVICE && mode != OPEN_READ ? node_open(name, w, O_RDWR, KIND_BLK_CTL)
                                                     : -1;
    return true;
  }
  switch (resolve(name, len, &w, 0)) {
    case FOUND_NONE:
      return false;
    case FOUND_MISSING:
      *fd = -1;
      return true;
    case FOUND_DEVICE:
      break;
  }
  if (w.whole) {
    // A disk image by its own name is a plain file. A host block device
    // is the plain descriptor, opened without O_CREAT or O_TRUNC.
    if (!w.bdev) return false;
    *fd = node_open(name, w, data_flags(mode), KIND_FILE);
    return true;
  }
  *fd = node_open(name, w, data_flags(mode), KIND_BLK_PART);
  return true;
}

i64 blk_read(i32 fd, void* buf, u64 len) {
  Kind kind = kind_of(fd);
  if (kind == KIND_BLK_SIZE) return size_read(fd, buf, len);
  if (kind == KIND_BLK_PART) return window_read(fd, buf, len);
  return -1;
}

i64 blk_write(i32 fd, const void* buf, u64 len) {
  Kind kind = kind_of(fd);
  if (kind == KIND_BLK_CTL) {
    return ctl_run(fd, static_cast<const char*>(buf), len) == 0 ? static_cast<i64>(len) : -1;
  }
  if (kind == KIND_BLK_PART) return window_write(fd, buf, len);
  return -1;
}

// As in a regular file, the position may go past the end: reads there
// find the end, writes fail.
i64 blk_lseek(i32 fd, u64 offset, i32 origin) {
  if (kind_of(fd) != KIND_BLK_PART) return -1;
  // Offsets from the current position or the end may be negative,
  // passed as their two's complement.
  u64 base = 0;
  if (origin == SEEK_FROM_CURRENT) base = dev_pos[fd];
  if (origin == SEEK_FROM_END) base = dev_len[fd];
  u64 target = base + offset;
  bool negative = origin != SEEK_FROM_START && static_cast<i64>(offset) < 0;
  if (negative ? target > base : target < base) return -1;
  if (target > static_cast<u64>(INT64_MAX)) return -1;
  dev_pos[fd] = target;
  return static_cast<i64>(target);
}

void blk_close(i32 fd) {
  if (fd >= 0 && fd < HOST_FD_MAX) {
    dev_off[fd] = 0;
    dev_len[fd] = 0;
    dev_pos[fd] = 0;
    dev_whole_bdev[fd] = false;
  }
  release_fd(fd);
}

}  // namespace kern::host
