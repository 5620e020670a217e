// Whole-file reads into fixed buffers, and whole-file replacement from
// them: the index cache, the installed database and files of a local
// repository are read this way, and the first two are written this way.
#pragma once

#include "frame/types.h"

// How a file is opened. A file in a directory that others may have
// prepared is taken only as a lone regular file, never through a symbolic
// link (kern::open_regular, kern::open_write_regular); a file that must be
// a regular one but may be reached through a link is read with
// FILE_REGULAR_FOLLOW (kern::open_regular_follow); any other file is
// opened as it comes (kern::open, kern::open_write).
enum FileOpen : u32 {
  FILE_ANY,
  FILE_REGULAR_ONLY,
  FILE_REGULAR_FOLLOW,  // reading only
};

// Results of `read_file_upto` besides a length.
inline constexpr i64 READ_CANNOT_OPEN = -1;
inline constexpr i64 READ_FAILED = -2;
// FILE_REGULAR_ONLY: a link, directory, FIFO, device or socket is there;
// FILE_REGULAR_FOLLOW: the same, a link to a regular file excepted.
inline constexpr i64 READ_NOT_REGULAR = -3;

// Reads the file at `path`, opened as `how` says, into buf until its end
// or until cap bytes are in (the rest of a longer file is never read).
// Returns the number of bytes read, READ_CANNOT_OPEN, READ_NOT_REGULAR, or
// READ_FAILED when a read fails. Prints nothing; the file is closed on
// every path.
[[nodiscard]] i64 read_file_upto(const char* path, FileOpen how, char* buf, u64 cap);

// Where a file replaced whole lives: its path, the path of the temporary
// file its new text is written to first (in the same directory, so that a
// rename can put it in place), that directory, and how the temporary file
// is opened.
struct FileSite {
  const char* path;
  const char* tmp_path;
  const char* dir;
  FileOpen tmp_open;
};

// Results of `replace_file`. On every failure the file at `path` is as it
// was and the temporary file is gone (or was never made).
enum ReplaceResult : u32 {
  REPLACE_DONE,
  REPLACE_CANNOT_OPEN,    // the temporary file could not be created
  REPLACE_NOT_REGULAR,    // FILE_REGULAR_ONLY: something else has the temporary file's name
  REPLACE_SHORT_WRITE,    // the text could not be written whole or flushed
  REPLACE_CANNOT_RENAME,  // the written file could not take the old one's place
};

// Makes len bytes of buf the whole content of the file at site.path, such
// that the file holds either its old content or the new one at every
// moment, whenever the program is killed, and across a loss of power once
// the new content is in place:
//
// 1. write the text to site.tmp_path (created or emptied; opened as
//    site.tmp_open says),
// 2. flush it to storage, so the name can never come to stand for a file
//    whose data was lost,
// 3. rename it over site.path, which swaps the old content for the new in
//    one step,
// 4. flush the directory, so the new name survives a loss of power.
//
// A failure of step 4 is not reported: the new content is already in
// place, only its durability waits for the system's next flush. Prints
// nothing.
[[nodiscard]] ReplaceResult replace_file(const FileSite& site, const char* buf, u64 len);

// Step 1 of replace_file alone, as a trial: writes the text to
// site.tmp_path and leaves it there, neither flushed nor renamed, so that
// a caller who puts off the replacement learns now whether the site takes
// the text. The result is what replace_file would have given at that step
// (REPLACE_DONE when the text was written whole; a temporary file that
// failed is gone again). The file at site.path is never touched. Prints
// nothing.
//
// The temporary file is not emptied first: the text
// goes over its start and whatever followed it stays. Emptying a file
// whose data is still on its way to storage makes the file system wait
// for that data (and start flushing what is written after), which trial
// after trial costs more than the writing; a trial's file is never read,
// and replace_file empties it before it writes the text it keeps.
[[nodiscard]] ReplaceResult try_replace_file(const FileSite& site, const char* buf, u64 len);
