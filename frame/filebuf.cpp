// Whole-file reads into fixed buffers and whole-file replacement.
#include "frame/filebuf.h"

#include "frame/kernel.h"
#include "frame/text.h"

i64 read_file_upto(const char* path, FileOpen how, char* buf, u64 cap) {
  i32 fd = how == FILE_REGULAR_ONLY     ? kern::open_regular(path)
           : how == FILE_REGULAR_FOLLOW ? kern::open_regular_follow(path)
                                        : kern::open(path);
  if (fd == kern::OPEN_REFUSED && how != FILE_ANY) return READ_NOT_REGULAR;
  if (fd < 0) return READ_CANNOT_OPEN;
  u64 n = 0;
  while (n < cap) {
    i64 r = kern::read(fd, buf + n, cap - n);
    if (r < 0) {
      kern::close(fd);
      return READ_FAILED;
    }
    if (r == 0) break;
    n += static_cast<u64>(r);
  }
  kern::close(fd);
  return static_cast<i64>(n);
}

// Step 1 of a replacement: the text in the temporary file. A replacement
// empties the file first (one left by a run that was killed is simply
// emptied) and flushes it to storage; a trial writes over its start and
// flushes nothing (see try_replace_file). The descriptor is closed on
// every path.
[[nodiscard]] static ReplaceResult write_temporary(const FileSite& site, const char* buf, u64 len, bool trial) {
  const bool regular = site.tmp_open == FILE_REGULAR_ONLY;
  i32 fd = trial ? (regular ? kern::open_update_regular(site.tmp_path) : kern::open_update(site.tmp_path))
                 : (regular ? kern::open_write_regular(site.tmp_path) : kern::open_write(site.tmp_path));
  // Whatever has the name in place of a regular file is not ours to remove.
  if (fd == kern::OPEN_REFUSED && regular) return REPLACE_NOT_REGULAR;
  if (fd < 0) return REPLACE_CANNOT_OPEN;
  i64 n = write_full(fd, buf, len);
  bool written = n >= 0 && static_cast<u64>(n) == len && (trial || kern::fsync(fd) == 0);
  kern::close(fd);
  if (!written) {
    (void)kern::unlink(site.tmp_path);
    return REPLACE_SHORT_WRITE;
  }
  return REPLACE_DONE;
}

ReplaceResult replace_file(const FileSite& site, const char* buf, u64 len) {
  ReplaceResult written = write_temporary(site, buf, len, false);
  if (written != REPLACE_DONE) return written;
  if (kern::rename(site.tmp_path, site.path) != 0) {
    (void)kern::unlink(site.tmp_path);
    return REPLACE_CANNOT_RENAME;
  }
  (void)kern::fsync_dir(site.dir);
  return REPLACE_DONE;
}

ReplaceResult try_replace_file(const FileSite& site, const char* buf, u64 len) {
  return write_temporary(site, buf, len, true);
}
