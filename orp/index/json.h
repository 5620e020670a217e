// The JSON cursor shared by the index reader and the installed-database
// reader: one record over a buffer of text, and the few steps both readers
// are made of. Each reader is a plain loop of `json_next_member` (or
// `json_next_element`) over its own cursor, reading the values it knows
// and skipping the rest.
//
// Nothing is copied or decoded: a string is reported as the span of its
// raw bytes between the quotes. A caller that needs a string's bytes
// themselves (a file path to act on) decodes its raw text with
// `json_decode_string`. Nothing is printed either: every step reports
// what it found, and the reader that knows what the text means says what
// went wrong.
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
#pragma once

#include "frame/types.h"
#include "orp/settings/capacities.h"

// `json_skip_value` tracks nesting up to JSON_DEPTH_MAX levels
// (capacities.h): every level opens with a byte of its own, so a text of
// that many bytes can never nest deeper.

// A position in a text: the text, the next byte to look at, and the end.
// Bytes at or beyond `end` are never read. After a failed step the
// position is of no use.
struct JsonCursor {
  const char* text;
  u64 pos;
  u64 end;
};

// A cursor at the start of len bytes of text (len at most SPAN_MAX).
[[nodiscard]] JsonCursor json_cursor(const char* text, u64 len);

// Advances over whitespace.
void json_skip_ws(JsonCursor* c);

// Skips whitespace and consumes the byte ch; -1 when the next byte is
// another one or the text has ended.
[[nodiscard]] i32 json_expect(JsonCursor* c, char ch);

// Skips whitespace and reads one string into *out (the bytes between the
// quotes). *out is written only on success. 0 or -1.
[[nodiscard]] i32 json_parse_string(JsonCursor* c, Span* out);

// Skips whitespace and reads one integer into *value. 0 or -1.
[[nodiscard]] i32 json_parse_int(JsonCursor* c, u64* value);

// Skips whitespace and one value of any kind, nested to any depth. Nesting
// is tracked in a table of one bit per open level rather than by
// recursion, so no text can exhaust the stack. 0 or -1.
[[nodiscard]] i32 json_skip_value(JsonCursor* c);

// What one step through an object's members or an array's elements found.
enum JsonStep : u32 {
  JSON_ITEM,      // a member's key and ':' were read, or an element is
                  // next: its value follows
  JSON_CLOSED,    // the closing bracket was consumed: no more items
  JSON_NOT_OPEN,  // the first step found no opening bracket
  JSON_BAD_KEY,   // a member's key is not a string
  JSON_NO_COLON,  // no ':' after a member's key
  JSON_CUT,       // the text ended where ',' or the closing bracket was due
  JSON_BAD_SEP,   // another byte stood there
};

// One step through an object: with `first`, the opening '{' (and at once
// a '}' that closes an empty object); otherwise the ',' or '}' after the
// last value. Then, when a member follows, its key (into *key) and ':'.
[[nodiscard]] JsonStep json_next_member(JsonCursor* c, bool first, Span* key);

// The same through an array: its '[' or the ',' or ']' after the last
// element. Never JSON_BAD_KEY or JSON_NO_COLON.
[[nodiscard]] JsonStep json_next_element(JsonCursor* c, bool first);

// Results of `json_parse_strarr`.
enum JsonList : i32 {
  JSON_LIST_OK = 0,
  JSON_LIST_BAD = -1,   // not an array of strings
  JSON_LIST_FULL = -2,  // a string found the entry table full
};

// Reads an array of strings and appends their spans to an entry table
// (table, filled *fill of cap). On success *run names the entries the
// array added.
[[nodiscard]] JsonList json_parse_strarr(JsonCursor* c, Span* table, u64* fill, u64 cap, EntryRun* run);

// 1 when the span of the cursor's text holds exactly the NUL-terminated
// key.
[[nodiscard]] i32 json_key_is(const JsonCursor& c, Span key, const char* name);

// Decodes the raw text of a string (the n bytes between its quotes, as
// `json_parse_string` reports them) into out, which holds cap bytes, and
// puts a NUL after it. The escapes are those of RFC 8259: \" \\ \/ \b \f
// \n \r \t, and \u with four hex digits, a surrogate pair standing for
// one character; a character is written in UTF-8. Every other byte is
// copied as it is. The decoded length (a \u0000 decodes to a NUL byte
// inside it), or -1 when an escape is malformed (another byte after the
// backslash, fewer than four hex digits, a surrogate without its other
// half) or the bytes and their NUL do not fit cap.
[[nodiscard]] i64 json_decode_string(const char* raw, u64 n, char* out, u64 cap);
