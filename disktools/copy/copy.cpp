// blk_copy: checks, the copy loop and its progress lines.
#include "disktools/copy/copy.h"

#include "frame/kernel.h"
#include "frame/text.h"

constinit u8 dd_chunk[COPY_CHUNK] = {};

static constexpr i32 EXIT_OK = 0;
static constexpr i32 EXIT_FAIL = 1;

// One progress line, assembled first and written with one write.
static void print_progress(u64 copied, u64 count) {
  char line[COPY_PROGRESS_CAP];
  u64 n = disk::strcpy(line, "  copied ");
  n += disk::render_u64(copied, line + n);
  n += disk::strcpy(line + n, " of ");
  n += disk::render_u64(count, line + n);
  line[n++] = '\n';
  (void)kern::write(kern::STDOUT, line, n);
}

// The copy loop proper; returns the number of bytes written, which is
// below `count` only when it stopped on a failure it has reported.
[[nodiscard]] static u64 copy_loop(i32 in, i32 out, u64 count) {
  u64 copied = 0;
  u64 next_report = COPY_REPORT_EVERY;
  while (copied < count) {
    u64 want = count - copied < COPY_CHUNK ? count - copied : COPY_CHUNK;
    i64 got = kern::read(in, dd_chunk, want);
    if (got < 1) {
      write_str(kern::STDERR, "blk_copy: src read short / EOF\n");
      break;
    }
    // Only whole sectors go to the destination: a short last read is
    // padded with zero bytes to the end of its sector.
    u64 n = static_cast<u64>(got);
    u64 tail = n % disk::SECTOR_BYTES;
    if (tail != 0) {
      for (u64 i = n; i < n - tail + disk::SECTOR_BYTES; ++i) dd_chunk[i] = 0;
      n += disk::SECTOR_BYTES - tail;
    }
    // A short write would leave the destination behind the source, so
    // everything after it would land at the wrong place: all of the chunk
    // must go out, or the copy stops.
    if (write_full(out, dd_chunk, n) != static_cast<i64>(n)) {
      write_str(kern::STDERR, "blk_copy: dst write failed\n");
      break;
    }
    copied += n;
    if (copied >= next_report) {
      print_progress(copied, count);
      next_report += COPY_REPORT_EVERY;
    }
  }
  return copied;
}

i32 copy_run(const char* src, const char* dst, u64 start, u64 count) {
  if (start % disk::SECTOR_BYTES != 0) {
    write_str(kern::STDERR, "blk_copy: start_byte must be sector-aligned (512)\n");
    return EXIT_FAIL;
  }
  if (count == 0) {
    if (!disk::dev_path_fits(src, disk::SIZE_SUFFIX, disk::SIZE_PATH_CAP)) {
      write_str(kern::STDERR, "blk_copy: src path too long: ");
      write_str(kern::STDERR, src);
      write_str(kern::STDERR, "\n");
      return EXIT_FAIL;
    }
    count = disk::read_dev_size(src);
    if (count == 0) {
      write_str(kern::STDERR, "blk_copy: cannot read src size\n");
      return EXIT_FAIL;
    }
    // A start beyond the end wraps this around; the first read then finds
    // the end of the source and the copy stops there.
    count -= start;
  }
  count -= count % disk::SECTOR_BYTES;

  i32 in = kern::open(src);
  if (in < 0) {
    write_str(kern::STDERR, "blk_copy: cannot open src ");
    write_str(kern::STDERR, src);
    write_str(kern::STDERR, "\n");
    return EXIT_FAIL;
  }
  // Opened in place: a range copied into an existing disk image must leave
  // everything outside the range (its partition table above all) as it
  // was. A missing destination file is still created.
  i32 out = kern::open_update(dst);
  if (out < 0) {
    kern::close(in);
    write_str(kern::STDERR, "blk_copy: cannot open dst ");
    write_str(kern::STDERR, dst);
    write_str(kern::STDERR, "\n");
    return EXIT_FAIL;
  }
  // Where a seek fails (a pipe; a host block device, past its end) the
  // position stays at 0, and the copy would read or overwrite the wrong
  // bytes, a disk's partition table among them. From the start, a failed
  // seek changes nothing.
  if (start != 0 && (kern::lseek(in, start, kern::SEEK_FROM_START) < 0 ||
                     kern::lseek(out, start, kern::SEEK_FROM_START) < 0)) {
    kern::close(in);
    kern::close(out);
    write_str(kern::STDERR, "blk_copy: cannot seek to start_byte\n");
    return EXIT_FAIL;
  }

  write_str(kern::STDOUT, "blk_copy: copy ");
  write_str(kern::STDOUT, src);
  write_str(kern::STDOUT, " -> ");
  write_str(kern::STDOUT, dst);
  write_str(kern::STDOUT, "\n");

  u64 copied = copy_loop(in, out, count);
  kern::close(in);
  kern::close(out);
  if (copied < count) return EXIT_FAIL;
  print_progress(copied, count);
  write_str(kern::STDOUT, "blk_copy: OK\n");
  return EXIT_OK;
}
