// Console output and the byte-string routines every program shares.
//
// The programs have no formatted output and no string library: a message is
// a run of separate writes of literals, spans of a text buffer and decimal
// numbers, and every comparison or copy of text goes through these
// routines. They work on raw bytes, know nothing of encodings and never
// allocate. Truth-valued routines return 1 and 0.
#pragma once

#include "frame/types.h"

// Number of bytes before the first NUL.
[[nodiscard]] u64 strlen_u8(const char* s);

// One write of the whole string; the result is not looked at.
void write_str(i32 fd, const char* s);

// One write of the value's decimal digits: no sign, no padding; 0 is "0".
void write_dec_u64(i32 fd, u64 value);

// Writes until `len` bytes are out. Returns the count written, or the
// negative result of the first failing write. A write that returns 0 ends
// the loop early, so callers treat any result other than `len` as failure.
[[nodiscard]] i64 write_full(i32 fd, const void* buf, u64 len);

// One write of `len` bytes at base + off; nothing at all when len is 0.
void write_span(i32 fd, const char* base, u64 off, u64 len);

// 1 when a and b hold the same bytes up to the same NUL.
[[nodiscard]] i32 streq(const char* a, const char* b);

// 1 when the first n bytes of a and b are equal; NUL does not stop it. The
// comparison stops at the first differing byte, so testing a NUL-terminated
// string for a prefix of n bytes never reads past its NUL.
[[nodiscard]] i32 streq_n(const char* a, const char* b, u64 n);

// 1 when needle occurs in haystack as consecutive bytes (an empty needle
// always does).
[[nodiscard]] i32 strcontains(const char* haystack, const char* needle);

// Copies min(n, cap - 1) bytes of src blindly (NUL included) and writes a
// NUL after them. cap is at least 1.
void strcopy_n(char* dst, const char* src, u64 n, u64 cap);

// Copies src up to its NUL, at most cap - 1 bytes, and writes a NUL after
// them. cap is at least 1.
void strcopy_cstr(char* dst, const char* src, u64 cap);
