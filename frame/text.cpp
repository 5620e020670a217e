// Console output, byte-string routines and the text builder.
#include "frame/text.h"

#include "frame/kernel.h"

// The buffer of one `say` line: room for the longest path the system
// builds (a joined repository path of 1535 bytes) and the words around it.
static constexpr u64 SAY_LINE_CAP = 2048;

u64 strlen_u8(const char* s) {
  u64 n = 0;
  while (s[n] != 0) ++n;
  return n;
}

void write_str(i32 fd, const char* s) { (void)kern::write(fd, s, strlen_u8(s)); }

i64 write_full(i32 fd, const void* buf, u64 len) {
  const char* p = static_cast<const char*>(buf);
  u64 done = 0;
  while (done < len) {
    // A short write is resumed at the first byte not yet taken, so a partial result is not an
    // error here.
    i64 w = kern::write(fd, p + done, len - done);
    if (w < 0) return w;
    if (w == 0) break;
    done += static_cast<u64>(w);
  }
  return static_cast<i64>(done);
}

i32 streq(const char* a, const char* b) {
  u64 i = 0;
  // Stops at a's NUL or at the first difference. If b is shorter, its NUL is that difference, so
  // neither string is read past its end.
  for (; a[i] != 0 && a[i] == b[i]; ++i) {
  }
  return a[i] == b[i] ? 1 : 0;
}

i32 streq_n(const char* a, const char* b, u64 n) {
  for (u64 i = 0; i < n; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

// The lengths are compared first, so streq_n never runs beyond the shorter run.
i32 bytes_eq(const char* a, u64 alen, const char* b, u64 blen) { return alen == blen && streq_n(a, b, alen); }

i32 strcontains(const char* haystack, const char* needle) {
  u64 h = strlen_u8(haystack);
  u64 k = strlen_u8(needle);
  if (k == 0) return 1;
  if (h < k) return 0;
  // The last start tried is h - k, which keeps each comparison inside the haystack: for "aab" and
  // "ab" that is 0 and 1.
  for (u64 i = 0; i + k <= h; ++i) {
    if (streq_n(haystack + i, needle, k)) return 1;
  }
  return 0;
}

void strcopy_n(char* dst, const char* src, u64 n, u64 cap) {
  // With n = 10 and cap = 4 this takes 3 bytes and the NUL lands at index 3. A cap of 0 would wrap
  // cap - 1 around and lift the bound.
  u64 take = n < cap - 1 ? n : cap - 1;
  for (u64 i = 0; i < take; ++i) dst[i] = src[i];
  dst[take] = 0;
}

void strcopy_cstr(char* dst, const char* src, u64 cap) {
  u64 i = 0;
  // The room is tested before src is read, so a cap of 1 reads nothing and stores just the NUL.
  for (; i + 1 < cap && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
}

// ---- the text builder ----

Text text_in(char* data, u64 cap) { return Text{data, cap, 0, TEXT_NO_FD, false, false}; }

Text text_in_cstr(char* data, u64 size) {
  // Terminated at once, so the buffer is a valid empty string before the first append.
  data[0] = 0;
  return Text{data, size - 1, 0, TEXT_NO_FD, true, false};
}

Text text_to_fd(i32 fd, char* data, u64 cap) { return Text{data, cap, 0, fd, false, false}; }

void text_flush(Text* t) {
  if (t->fd == TEXT_NO_FD || t->len == 0) return;
  (void)write_full(t->fd, t->data, t->len);
  // Emptied even when the write failed. text_bytes relies on this: with a buffer still full its
  // loop would never advance.
  t->len = 0;
}

void text_bytes(Text* t, const char* bytes, u64 n) {
  u64 done = 0;
  while (done < n) {
    // Tested only while bytes remain, so a buffer filled exactly neither overflows nor flushes.
    // With 16 bytes of room, a 40-byte append writes out twice and leaves 8 bytes waiting.
    if (t->len == t->cap) {
      if (t->fd == TEXT_NO_FD) {
        t->overflow = true;
        break;
      }
      text_flush(t);
    }
    u64 take = t->cap - t->len;
    if (take > n - done) take = n - done;
    for (u64 i = 0; i < take; ++i) t->data[t->len + i] = bytes[done + i];
    t->len += take;
    done += take;
  }
  // Also reached after an overflow. It stays in bounds on a full buffer because text_in_cstr set
  // cap one below the real size.
  if (t->cstr) t->data[t->len] = 0;
}

void text_str(Text* t, const char* s) { text_bytes(t, s, strlen_u8(s)); }

void text_char(Text* t, char c) { text_bytes(t, &c, 1); }

void text_span(Text* t, const char* base, Span s) { text_bytes(t, base + s.off, s.len); }

void text_dec(Text* t, u64 value) {
  char digits[DEC_U64_MAX_DIGITS];
  text_bytes(t, digits, text_render_dec(value, digits));
}

Piece::Piece(const char* s) : kind(PIECE_BYTES), bytes(s), n(strlen_u8(s)) {}

Piece::Piece(const char* p, u64 len) : kind(PIECE_BYTES), bytes(p), n(len) {}

Piece::Piece(const char* base, Span s) : kind(PIECE_BYTES), bytes(base + s.off), n(s.len) {}

Piece piece_dec(u64 value) {
  Piece p("", u64{0});
  p.kind = PIECE_DEC;
  // The number travels in n, the field that otherwise holds a byte count, so readers must look at
  // kind first.
  p.n = value;
  return p;
}

void text_pieces(Text* t, std::initializer_list<Piece> pieces) {
  for (const Piece& p : pieces) {
    switch (p.kind) {
      case PIECE_BYTES:
        text_bytes(t, p.bytes, p.n);
        break;
      case PIECE_DEC:
        text_dec(t, p.n);
        break;
    }
  }
}

void say(i32 fd, const char* prog, std::initializer_list<Piece> pieces) {
  char line[SAY_LINE_CAP];
  Text t = text_to_fd(fd, line, sizeof line);
  text_str(&t, prog);
  text_bytes(&t, ": ", 2);
  text_pieces(&t, pieces);
  text_char(&t, '\n');
  // Sends what is still staged; without it a line shorter than the buffer would never leave.
  text_flush(&t);
}

i32 say_fail(const char* prog, std::initializer_list<Piece> pieces) {
  say(kern::STDERR, prog, pieces);
  return -1;
}
