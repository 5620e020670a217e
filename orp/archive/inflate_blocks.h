// The gzip decoder's inside: DEFLATE block decoding (RFC 1951), and the
// bit reader and output path it shares with the gzip frame of inflate.cpp.
// Only the decoder's own units and their tests include this header.
//
// Four phase steps, called by the driver in inflate.cpp, decode block
// headers, stored blocks, the code lengths of dynamic blocks and the
// literal/match body. Each works on the state record, can stop at any
// input bit or output byte, and continues from the record on the next call.
//
// A Huffman code is held as a count of codes per length plus the symbols
// sorted by code (canonical order), and decoded one bit at a time. There
// are no lookup tables: this decoder favours being plainly checkable, and
// it is the reference every faster path is measured against.
#pragma once

#include "frame/types.h"
#include "orp/archive/crc32.h"
#include "orp/archive/inflate_state.h"

// Length codes 257..285 and distance codes 0..29 (RFC 1951 section 3.2.5).
inline constexpr u32 INF_LENGTH_CODES = 29;
inline constexpr u32 INF_DIST_CODES = 30;
inline constexpr u32 INF_FIRST_LENGTH_SYM = 257;
inline constexpr u32 INF_END_OF_BLOCK = 256;
static_assert(INF_FIRST_LENGTH_SYM + INF_LENGTH_CODES == INF_LITLEN_SYMS,
              "length codes end where the literal/length alphabet does");

// Base match length and extra bits of each length code (RFC 1951
// section 3.2.5).
inline constexpr u16 INF_LENGTH_BASE[INF_LENGTH_CODES] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr u8 INF_LENGTH_EXTRA[INF_LENGTH_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Base distance and extra bits of each distance code, same section.
inline constexpr u16 INF_DIST_BASE[INF_DIST_CODES] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                                      33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr u8 INF_DIST_EXTRA[INF_DIST_CODES] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// RFC 1951 section 3.2.7: the code-length code lengths come in this order
// so that lengths that are rarely used can be left off the end.
inline constexpr u8 INF_CLEN_ORDER[INF_CLEN_SYMS] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Code lengths of the fixed codes (RFC 1951 section 3.2.6): literal/length
// symbols 0-143 have 8 bits, 144-255 have 9, 256-279 have 7, 280-287 have 8;
// all 30 distance symbols have 5.
struct InfFixedLengths {
  u8 litlen[INF_FIXED_LITLEN_SYMS];
  u8 dist[INF_DIST_SYMS];
};
[[nodiscard]] consteval InfFixedLengths inf_make_fixed_lengths() {
  InfFixedLengths f{};
  for (u32 i = 0; i < INF_FIXED_LITLEN_SYMS; ++i) f.litlen[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  for (u32 i = 0; i < INF_DIST_SYMS; ++i) f.dist[i] = 5;
  return f;
}
inline constexpr InfFixedLengths INF_FIXED_LENGTHS = inf_make_fixed_lengths();

// ---- bit reader ----
// Bits leave each input byte least significant first (RFC 1951
// section 3.1.1): each new byte goes in above the bits already held.

// Loads whole bytes until n bits are held (n <= 14, so they fit bitbuf); 0
// when the input ran out first, and the bytes it got stay held.
[[nodiscard]] inline i32 need_bits(InfState* s, u32 n) {
  while (s->bitcnt < n) {
    if (s->in_pos == s->in_len) return 0;
    s->bitbuf |= u32{s->in[s->in_pos++]} << s->bitcnt;
    s->bitcnt += 8;
  }
  return 1;
}
[[nodiscard]] inline u32 peek_bits(const InfState* s, u32 n) { return s->bitbuf & ((u32{1} << n) - 1); }
inline void drop_bits(InfState* s, u32 n) {
  s->bitbuf >>= n;
  s->bitcnt -= n;
}
// Drops the bits left of a partly used byte.
inline void byte_align(InfState* s) { drop_bits(s, s->bitcnt % 8); }
// One whole byte: from the bit buffer when it holds 8 bits, else straight
// from the input. 0 when the input is used up.
[[nodiscard]] inline i32 read_byte(InfState* s, u8* b) {
  if (s->bitcnt >= 8) {
    *b = static_cast<u8>(peek_bits(s, 8));
    drop_bits(s, 8);
    return 1;
  }
  if (s->in_pos == s->in_len) return 0;
  *b = s->in[s->in_pos++];
  return 1;
}

// ---- output path ----

// Puts one output byte into the output area, the window, the CRC and ISIZE;
// 0 (and nothing changed) when the output area is full.
[[nodiscard]] inline i32 emit_byte(InfState* s, u8 b) {
  if (s->out_pos == s->out_cap) return 0;
  s->out[s->out_pos++] = b;
  s->window[s->wpos++] = b;
  if (s->wpos == INF_WINDOW_BYTES) s->wpos = 0;
  if (s->wfill < INF_WINDOW_BYTES) ++s->wfill;
  s->crc = crc32_byte(s->crc, b);
  ++s->isize;
  return 1;
}
// The byte emitted d bytes ago, 1 <= d <= wfill.
[[nodiscard]] inline u8 window_byte_at(const InfState* s, u64 d) {
  if (d <= s->wpos) return s->window[s->wpos - d];
  return s->window[INF_WINDOW_BYTES - (d - s->wpos)];
}

// Marks the stream rejected; returns -1 for the phase steps to pass on.
[[nodiscard]] inline i32 inf_reject(InfState* s) {
  s->err = -1;
  s->phase = INF_PHASE_ERROR;
  return -1;
}

// ---- block steps ----
// Each returns 1 when it finished (next phase set), 0 when it waits for
// input or output space, -1 when it rejected the stream (err and
// INF_PHASE_ERROR set).

//
// The two steps that produce output can also stop early, for the fast
// path to take over again: with INF_STEP_ONE, the body step returns
// INF_STEP_DONE_ONE once a whole symbol is done (its output included) and
// the next one has not begun, and the stored step once a byte held back
// for lack of room has gone out and more of the block is left.
enum InfSteps : u32 {
  INF_STEP_ALL = 0,  // until the block ends or input or room runs out
  INF_STEP_ONE = 1,  // also stop at the first clean boundary
};
inline constexpr i32 INF_STEP_DONE_ONE = 2;

[[nodiscard]] i32 read_block_header(InfState* s);
// Serves both INF_PHASE_STORED_LEN and INF_PHASE_STORED_DATA.
[[nodiscard]] i32 stored_decode(InfState* s, InfSteps steps);
// Its first half: reads LEN and NLEN in INF_PHASE_STORED_LEN and moves on
// to INF_PHASE_STORED_DATA (1), or waits for input (0).
[[nodiscard]] i32 stored_read_len(InfState* s);
[[nodiscard]] i32 dyn_header_decode(InfState* s);
[[nodiscard]] i32 block_body_decode(InfState* s, InfSteps steps);

// ---- Huffman codes ----

// Builds a canonical code from n code lengths: count[0..max] and the
// symbols with a non-zero length in code order. -1 for a length above max
// or an over-subscribed set; incomplete sets (and all zeros) are accepted.
[[nodiscard]] i32 build_huffman(const u8* lengths, u32 n, u16* count, u16* symbol, u32 max);
// Decodes one symbol into *sym: 1 when done; 0 when the input ran out (the
// decode is kept half-way in the record) or when the bits match no code,
// in which case the stream has been rejected. Callers tell these apart by
// the phase.
[[nodiscard]] i32 huff_decode(InfState* s, const u16* count, const u16* symbol, u32 max, u32* sym);
