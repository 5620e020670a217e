// Console output and the byte-string routines every program shares.
//
// The programs have no formatted output and no string library. Text is
// put together with one small builder (`Text`: bytes, strings, spans and
// decimal numbers appended to a fixed buffer) and every message line goes
// out through `say`, which writes "prog: ", the pieces of the message and
// a line feed with one write. Comparisons and copies of text go through
// the routines below. They work on raw bytes, know nothing of encodings
// and never allocate. Truth-valued routines return 1 and 0.
#pragma once

#include <initializer_list>

#include "frame/dec.h"
#include "frame/types.h"

// Number of bytes before the first NUL.
[[nodiscard]] u64 strlen_u8(const char* s);

// One write of the whole string; the result is not looked at.
void write_str(i32 fd, const char* s);

// Writes until `len` bytes are out. Returns the count written, or the
// negative result of the first failing write. A write that returns 0 ends
// the loop early, so callers treat any result other than `len` as failure.
[[nodiscard]] i64 write_full(i32 fd, const void* buf, u64 len);

// 1 when a and b hold the same bytes up to the same NUL.
[[nodiscard]] i32 streq(const char* a, const char* b);

// 1 when the first n bytes of a and b are equal; NUL does not stop it. The
// comparison stops at the first differing byte, so testing a NUL-terminated
// string for a prefix of n bytes never reads past its NUL.
[[nodiscard]] i32 streq_n(const char* a, const char* b, u64 n);

// 1 when the alen bytes at a are exactly the blen bytes at b.
[[nodiscard]] i32 bytes_eq(const char* a, u64 alen, const char* b, u64 blen);

// 1 when needle occurs in haystack as consecutive bytes (an empty needle
// always does).
[[nodiscard]] i32 strcontains(const char* haystack, const char* needle);

// Copies min(n, cap - 1) bytes of src blindly (NUL included) and writes a
// NUL after them. cap is at least 1.
void strcopy_n(char* dst, const char* src, u64 n, u64 cap);

// Copies src up to its NUL, at most cap - 1 bytes, and writes a NUL after
// them. cap is at least 1.
void strcopy_cstr(char* dst, const char* src, u64 cap);

// The decimal reader and writer of frame/dec.h (`dec_is_digit`,
// `dec_read`, `dec_render`, documented there) under the names the system's
// code knows them by.
[[nodiscard]] constexpr bool text_is_digit(char c) { return dec_is_digit(c); }
[[nodiscard]] constexpr DecRead text_parse_dec(const char* text, u64 n, u64 limit) {
  return dec_read(text, n, limit);
}
constexpr u64 text_render_dec(u64 value, char* out) { return dec_render(value, out); }

// ---- the text builder ----
//
// A builder appends to a fixed buffer and works in one of two ways:
//
// - Text that must stay whole in its buffer (a path, a request, a
//   command): `text_in` or `text_in_cstr`. A byte that does not fit is
//   dropped and sets `overflow`; what did fit stays, so a caller that
//   wants text cut at the buffer's size simply ignores the flag, and one
//   that must refuse a cut text checks it.
// - Text on its way to a descriptor (a message, a listing): `text_to_fd`.
//   When the buffer is full its bytes are written out and the builder
//   goes on, so text of any length comes out whole and `overflow` is never
//   set; `text_flush` writes the rest. Text that fits the buffer thus
//   leaves with exactly one write.

inline constexpr i32 TEXT_NO_FD = -1;

struct Text {
  char* data;
  u64 cap;        // bytes the text may use in data
  u64 len;        // bytes in it now
  i32 fd;         // where a full buffer goes, or TEXT_NO_FD
  bool cstr;      // a NUL is kept after the text (data holds cap + 1 bytes)
  bool overflow;  // a byte was dropped
};

// Text of at most cap bytes in data, without a terminator.
[[nodiscard]] Text text_in(char* data, u64 cap);
// A NUL-terminated string in data[0, size): at most size - 1 bytes, and
// terminated after every append (size is at least 1).
[[nodiscard]] Text text_in_cstr(char* data, u64 size);
// Text for fd, staged in data[0, cap).
[[nodiscard]] Text text_to_fd(i32 fd, char* data, u64 cap);

void text_bytes(Text* t, const char* bytes, u64 n);
void text_str(Text* t, const char* s);
void text_char(Text* t, char c);
void text_span(Text* t, const char* base, Span s);
void text_dec(Text* t, u64 value);
// Writes what a builder for a descriptor holds with one write and empties
// it; the result of the write is not looked at.
void text_flush(Text* t);

// One piece of a message: bytes (a string, a span of a buffer, a counted
// run) or a number written in decimal.
enum PieceKind : u32 {
  PIECE_BYTES,
  PIECE_DEC,
};

struct Piece {
  PieceKind kind;
  const char* bytes;
  u64 n;  // the count of bytes, or the number
  Piece(const char* s);                  // a NUL-terminated string
  Piece(const char* p, u64 len);         // len bytes at p
  Piece(const char* base, Span s);       // a span of base
};

// A number as a message piece.
[[nodiscard]] Piece piece_dec(u64 value);

// Appends the pieces to a builder.
void text_pieces(Text* t, std::initializer_list<Piece> pieces);

// Writes the line "prog: ", the pieces and a line feed to fd, with one
// write whenever it fits the line buffer (always, for the system's
// messages); a longer line is written in several, but always whole.
void say(i32 fd, const char* prog, std::initializer_list<Piece> pieces);

// Reports a failure where it is found: says the line on standard error and
// returns -1 for the caller to pass on.
[[nodiscard]] i32 say_fail(const char* prog, std::initializer_list<Piece> pieces);
