// The bytes of a tar stream, read in order: from a gzip file through the
// resumable decoder (a package archive on disk), or from tar data held in
// memory (tests and fuzz targets).
//
// An archive of any size is read through two fixed windows: the file's
// compressed bytes are read into an input window and decoded into an
// output window, which the reader looks at in place (source_peek) and
// moves past (source_consume). Nothing is kept of what was consumed, so
// every pass over an archive decodes it from its start.
//
// The decoder's outcome stays in the record: the tar stream ends when the
// gzip member ends, when the file ends, or when the data is found corrupt,
// and source_fault tells which. Bytes after the gzip member are never
// read.
#pragma once

#include "frame/progress.h"
#include "frame/types.h"
#include "orp/archive/inflate_state.h"
#include "orp/settings/capacities.h"

// The windows and the decoder's record of one source, the caller's
// storage (they are large and must outlive the source's calls).
struct ArchiveWindows {
  InfState inflate;
  u8 in[ARCHIVE_IN_CAP];
  u8 out[ARCHIVE_OUT_CAP];
};

enum SourceKind : u32 {
  SOURCE_BYTES,      // tar data in memory
  SOURCE_GZIP_FILE,  // a gzip member read from a descriptor
};

// How a source ended, or that it has not.
enum SourceFault : u32 {
  SOURCE_OK,          // not ended, or the gzip member ended whole (trailer checked)
  SOURCE_CORRUPT,     // the decoder rejected the data
  SOURCE_CUT,         // the file ended before the gzip member did
  SOURCE_READ_FAILED, // a read of the file failed
};

struct ArchiveSource {
  SourceKind kind;
  // The bytes available now: data[pos, len). For SOURCE_BYTES all of the
  // tar data, for a gzip file the output window's decoded bytes.
  const u8* data;
  u64 pos;
  u64 len;
  // A gzip file: its descriptor, the windows, the unused part of the
  // input window, and how far the file and the member have got.
  i32 fd;
  ArchiveWindows* win;
  u64 in_pos;
  u64 in_len;
  bool file_end;
  bool member_end;
  SourceFault fault;
  // Tar bytes moved past so far, and the progress they count towards
  // (nullptr: none).
  u64 consumed;
  Progress* progress;
  // A gzip file: where every decoded byte is also copied (source_keep),
  // how many are there, and whether all decoded so far fitted.
  u8* keep;
  u64 keep_cap;
  u64 keep_len;
  bool keep_whole;
};

// A source over n bytes of tar data in memory.
[[nodiscard]] ArchiveSource source_of_bytes(const char* bytes, u64 n);

// A source over the gzip file open for reading on fd (which the caller
// keeps and closes), decoded with the windows *win; starts the decoder.
[[nodiscard]] ArchiveSource source_of_gzip_file(i32 fd, ArchiveWindows* win);

// Copies every byte a gzip source decodes from now on into keep, up to
// cap bytes: when the walk has read the whole member with keep_whole still
// set, keep holds the whole tar data, and later walks can read it from
// memory instead of decoding the file again.
void source_keep(ArchiveSource* s, u8* keep, u64 cap);

// The bytes available at the source's position: their count (0 at the end
// of the data, whatever ended it), with *p pointing at them.
[[nodiscard]] u64 source_peek(ArchiveSource* s, const u8** p);

// Moves past n of the bytes source_peek made available.
void source_consume(ArchiveSource* s, u64 n);

// Copies up to n bytes to dst, or moves past them when dst is null: the
// count, fewer than n only at the end of the data.
u64 source_read(ArchiveSource* s, void* dst, u64 n);

// Reads to the end of the data, so that a gzip member is decoded and its
// trailer checked whole, and tells how the source ended.
[[nodiscard]] SourceFault source_finish(ArchiveSource* s);
