// The JSON scanner shared by the index reader and the installed-database
// reader. Both read the same small subset of JSON with a cursor of their
// own over a buffer of their own, so every routine here takes the buffer,
// the address of the cursor and the end of the text. The scanner copies
// and decodes nothing: a string is reported as the span of its raw bytes
// between the quotes.
//
// The accepted subset:
// - whitespace: space, tab, line feed, carriage return;
// - string: '"', any bytes, '"'. A backslash takes the byte after it into
//   the string whatever it is; after "\u" four more bytes are taken
//   unexamined. No byte is rejected and nothing is decoded;
// - integer: an optional '-' (dropped), then decimal digits, accumulated
//   in wrapping unsigned 64-bit arithmetic; no fraction, no exponent;
// - word: a value starting with 't', 'f' or 'n' is the run of lower-case
//   letters from there ("true", "false", "null", or any such word);
// - arrays and objects of these, without trailing commas.
//
// Every routine returns 0 on success and -1 on failure; after a failure
// the cursor is of no use. Nothing here prints, except `jscan_strarr`,
// which reports a full entry table with the caller's message.
#pragma once

#include "frame/types.h"

// The deepest nesting `jscan_skip_value` can track. Every level opens with
// a byte of its own, so a text of this many bytes can never nest deeper.
inline constexpr u64 JSCAN_DEPTH_MAX = 262144;

// Advances *pos over whitespace.
void jscan_skip_ws(const char* buf, u64* pos, u64 end);

// Skips whitespace and consumes the byte c; -1 when the next byte is not c.
[[nodiscard]] i32 jscan_expect(const char* buf, u64* pos, u64 end, char c);

// Skips whitespace and reads one string; on success stores the span of its
// contents (without the quotes). The outputs are written only on success.
[[nodiscard]] i32 jscan_string(const char* buf, u64* pos, u64 end, u64* off, u64* len);

// Skips whitespace and reads one integer into *value.
[[nodiscard]] i32 jscan_int(const char* buf, u64* pos, u64 end, u64* value);

// Opens an array or object: skips whitespace and consumes `open`, then
// skips whitespace and consumes `close` when it follows at once. 1 for an
// empty structure, 0 when elements follow, -1 when `open` is not next.
[[nodiscard]] i32 jscan_open(const char* buf, u64* pos, u64 end, char open, char close);

// What follows an element of an array or object.
enum JscanSep : u32 {
  JSCAN_NEXT,    // a ',' (consumed): another element follows
  JSCAN_CLOSED,  // the structure's closing bracket (consumed)
  JSCAN_END,     // the text ended
  JSCAN_OTHER,   // any other byte (not consumed)
};

// Skips whitespace and reads what follows an element of a structure that
// `close` ends.
[[nodiscard]] JscanSep jscan_separator(const char* buf, u64* pos, u64 end, char close);

// Skips whitespace and one value of any kind, nested to any depth. Nesting
// is tracked in a table of one bit per open level rather than by
// recursion, so no text can exhaust the stack.
[[nodiscard]] i32 jscan_skip_value(const char* buf, u64* pos, u64 end);

// Reads an array of strings and appends their spans to an entry table
// (offs, lens, filled *fill of cap). On success *start and *count name the
// run the array filled. A string that finds the table full writes
// `overflow_msg` to standard error and fails.
[[nodiscard]] i32 jscan_strarr(const char* buf, u64* pos, u64 end, u64* offs, u64* lens, u64* fill, u64 cap,
                               const char* overflow_msg, u64* start, u64* count);

// 1 when the span buf[off, off + len) holds exactly the NUL-terminated key.
[[nodiscard]] i32 jscan_key_is(const char* buf, u64 off, u64 len, const char* key);
