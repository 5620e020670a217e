// Tar streams from memory or from a gzip file.
#include "orp/archive/source.h"

#include "frame/kernel.h"
#include "orp/archive/inflate.h"

// The bytes are borrowed and must outlive the source. All of them are available at once, so
// source_peek has no need to refill and the fault stays SOURCE_OK.
ArchiveSource source_of_bytes(const char* bytes, u64 n) {
  ArchiveSource s{};
  s.kind = SOURCE_BYTES;
  s.data = reinterpret_cast<const u8*>(bytes);
  s.len = n;
  s.fd = -1;
  s.file_end = true;
  s.member_end = true;
  return s;
}

ArchiveSource source_of_gzip_file(i32 fd, ArchiveWindows* win) {
  ArchiveSource s{};
  s.kind = SOURCE_GZIP_FILE;
  // The data pointer stays on the output window for good; pos and len start equal at 0, which
  // makes the first source_peek decode.
  s.data = win->out;
  s.fd = fd;
  s.win = win;
  inflate_init(&win->inflate);
  return s;
}

// Decodes more of the member into the output window: true when bytes were
// made available, false at the end of the data (the fault then says why).
[[nodiscard]] static bool refill(ArchiveSource* s) {
  ArchiveWindows* w = s->win;
  // One feed may use up input without producing a byte, so this repeats until there is output, the
  // member's end or a fault.
  while (!s->member_end && s->fault == SOURCE_OK) {
    if (s->in_pos == s->in_len && !s->file_end) {
      const i64 r = kern::read(s->fd, w->in, ARCHIVE_IN_CAP);
      if (r < 0) {
        s->fault = SOURCE_READ_FAILED;
        return false;
      }
      s->in_pos = 0;
      s->in_len = static_cast<u64>(r);
      s->file_end = r == 0;
    }
    // Once the file has ended this may run with no input left; the data counts as cut only if that
    // yields nothing and the member is still open.
    const InfResult r = inflate_feed(&w->inflate, w->in + s->in_pos, s->in_len - s->in_pos, w->out, ARCHIVE_OUT_CAP);
    s->in_pos += r.consumed;
    s->pos = 0;
    s->len = r.produced;
    if (r.status == INF_REJECTED) {
      s->fault = SOURCE_CORRUPT;
      s->len = 0;
      return false;
    }
    if (r.status == INF_DONE) s->member_end = true;
    if (s->keep != nullptr && r.produced > 0) {
      // A piece that does not fit is left out whole, yet a later, shorter one may still be copied,
      // so the kept bytes are usable only while keep_whole is set.
      if (r.produced <= s->keep_cap - s->keep_len) {
        for (u64 i = 0; i < r.produced; ++i) s->keep[s->keep_len + i] = w->out[i];
        s->keep_len += r.produced;
      } else {
        s->keep_whole = false;
      }
    }
    if (r.produced > 0) return true;
    // Nothing decoded from everything the file had: it stopped short of
    // the member's end.
    if (!s->member_end && s->file_end && s->in_pos == s->in_len) s->fault = SOURCE_CUT;
  }
  return false;
}

// Must be called before the first peek if the copy is to start at the first byte, since earlier
// output is not added.
void source_keep(ArchiveSource* s, u8* keep, u64 cap) {
  s->keep = keep;
  s->keep_cap = cap;
  s->keep_len = 0;
  s->keep_whole = true;
}

// For a gzip file the pointer holds until a peek after everything is consumed, which decodes over
// the same window.
u64 source_peek(ArchiveSource* s, const u8** p) {
  if (s->pos == s->len && (s->kind == SOURCE_BYTES || !refill(s))) return 0;
  *p = s->data + s->pos;
  return s->len - s->pos;
}

// The count must not exceed what the last peek returned; it is not checked here.
void source_consume(ArchiveSource* s, u64 n) {
  s->pos += n;
  s->consumed += n;
  if (s->progress != nullptr) progress_add(s->progress, n);
}

u64 source_read(ArchiveSource* s, void* dst, u64 n) {
  u8* out = static_cast<u8*>(dst);
  u64 done = 0;
  while (done < n) {
    const u8* p = nullptr;
    u64 avail = source_peek(s, &p);
    if (avail == 0) break;
    if (avail > n - done) avail = n - done;
    if (out != nullptr) {
      for (u64 i = 0; i < avail; ++i) out[done + i] = p[i];
    }
    source_consume(s, avail);
    done += avail;
  }
  return done;
}

SourceFault source_finish(ArchiveSource* s) {
  const u8* p = nullptr;
  for (u64 n = source_peek(s, &p); n > 0; n = source_peek(s, &p)) source_consume(s, n);
  return s->fault;
}
