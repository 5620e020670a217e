// blk_copy: checks, the copy loop and its progress lines.
#include "disktools/copy/copy.h"

#include "frame/exit.h"
#include "frame/kernel.h"

// The copy buffer.
static constinit u8 dd_chunk[COPY_CHUNK] = {};

// One progress line, assembled first and written with one write.
static void print_progress(u64 copied, u64 count) {
  char line[COPY_PROGRESS_CAP];
  Text t = text_to_fd(kern::STDOUT, line, sizeof line);
  text_pieces(&t, {"  copied ", piece_dec(copied), " of ", piece_dec(count), "\n"});
  text_flush(&t);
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
      say(kern::STDERR, COPY_PROG, {"src read short / EOF"});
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
      say(kern::STDERR, COPY_PROG, {"dst write failed"});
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
    say(kern::STDERR, COPY_PROG, {"start_byte must be sector-aligned (512)"});
    return EXIT_FAIL;
  }
  if (count == 0) {
    if (!disk::dev_path_fits(src, disk::SIZE_SUFFIX, disk::SIZE_PATH_CAP)) {
      say(kern::STDERR, COPY_PROG, {"src path too long: ", src});
      return EXIT_FAIL;
    }
    count = disk::read_dev_size(src);
    if (count == 0) {
      say(kern::STDERR, COPY_PROG, {"cannot read src size"});
      return EXIT_FAIL;
    }
    // A start beyond the end wraps this around; the first read then finds
    // the end of the source and the copy stops there.
    count -= start;
  }
  count -= count % disk::SECTOR_BYTES;

  i32 in = kern::open(src);
  if (in < 0) {
    say(kern::STDERR, COPY_PROG, {"cannot open src ", src});
    return EXIT_FAIL;
  }
  // Opened in place: a range copied into an existing disk image must leave
  // everything outside the range (its partition table above all) as it
  // was. A missing destination file is still created.
  i32 out = kern::open_update(dst);
  if (out < 0) {
    kern::close(in);
    say(kern::STDERR, COPY_PROG, {"cannot open dst ", dst});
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
    say(kern::STDERR, COPY_PROG, {"cannot seek to start_byte"});
    return EXIT_FAIL;
  }

  say(kern::STDOUT, COPY_PROG, {"copy ", src, " -> ", dst});

  u64 copied = copy_loop(in, out, count);
  kern::close(in);
  kern::close(out);
  if (copied < count) return EXIT_FAIL;
  print_progress(copied, count);
  say(kern::STDOUT, COPY_PROG, {"OK"});
  return EXIT_OK;
}
