// The gzip stream decoder (RFC 1952 framing around RFC 1951 DEFLATE data).
//
// A resumable state machine: every call of `inflate_feed` gets one piece of
// input and one output area and decodes until the input is used up, the
// output area is full, the stream ends or it is found corrupt. All progress
// (header counters, bit buffer, Huffman codes, the 32 KiB history window,
// the running CRC-32) lives in one record, so the next call goes on at the
// exact bit where the last one stopped. Nothing is allocated and nothing is
// printed: results are return values only.
//
// This unit owns the record, the phase driver, the bit reader, the output
// path and the gzip header and trailer. Block decoding is in deflate.h.
//
// Phase diagram (one gzip member):
//
//   GZIP_HDR -> [GZIP_XLEN] -> [GZIP_FNAME] -> [GZIP_FCOMMENT] -> [GZIP_FHCRC]
//       -> BLOCK_HEADER -+-> STORED_LEN -> STORED_DATA -+-> BLOCK_HEADER (BFINAL 0)
//                        +-> DYN_HEADER -> BLOCK_BODY --+-> GZIP_TRAILER (BFINAL 1)
//                        +-> BLOCK_BODY (fixed codes) --+
//   GZIP_TRAILER -> DONE;  any rejection -> ERROR.
#pragma once

#include "frame/types.h"

enum InfPhase : u32 {
  INF_PHASE_GZIP_HDR = 0,       // reading the 10-byte fixed header
  INF_PHASE_GZIP_XLEN = 1,      // reading XLEN, then skipping the extra field
  INF_PHASE_GZIP_FNAME = 2,     // skipping the zero-terminated file name
  INF_PHASE_GZIP_FCOMMENT = 3,  // skipping the zero-terminated comment
  INF_PHASE_GZIP_FHCRC = 4,     // skipping the header CRC-16
  INF_PHASE_BLOCK_HEADER = 5,   // waiting for BFINAL and BTYPE
  INF_PHASE_STORED_LEN = 6,     // reading LEN and NLEN of a stored block
  INF_PHASE_STORED_DATA = 7,    // copying a stored block's bytes
  INF_PHASE_DYN_HEADER = 8,     // reading the code lengths of a dynamic block
  INF_PHASE_BLOCK_BODY = 9,     // decoding literals and matches
  INF_PHASE_GZIP_TRAILER = 10,  // reading CRC32 and ISIZE
  INF_PHASE_DONE = 11,          // the member is complete (final)
  INF_PHASE_ERROR = 12,         // the stream was rejected (final)
};

// What the block body is waiting to do next.
enum InfBody : u32 {
  INF_BODY_NORMAL = 0,       // decode the next literal/length symbol
  INF_BODY_LEN_EXTRA = 1,    // read the extra bits of a match length
  INF_BODY_DIST_SYM = 2,     // decode the distance symbol
  INF_BODY_DIST_EXTRA = 3,   // read the extra bits of the distance
  INF_BODY_COPY = 4,         // copy the match out of the window
  INF_BODY_EMIT_LIT = 5,     // emit the literal held in lit_byte
};

// FLG bits of the gzip header (RFC 1952 section 2.3.1).
inline constexpr u8 GZIP_FTEXT = 1;
inline constexpr u8 GZIP_FHCRC = 2;
inline constexpr u8 GZIP_FEXTRA = 4;
inline constexpr u8 GZIP_FNAME = 8;
inline constexpr u8 GZIP_FCOMMENT = 16;

// ID1, ID2 and the one compression method, deflate (RFC 1952 section 2.3.1).
inline constexpr u8 GZIP_ID1 = 0x1F;
inline constexpr u8 GZIP_ID2 = 0x8B;
inline constexpr u8 GZIP_CM_DEFLATE = 8;
// ID1 ID2 CM FLG MTIME(4) XFL OS.
inline constexpr u32 GZIP_HDR_BYTES = 10;
// CRC32(4) ISIZE(4).
inline constexpr u32 GZIP_TRAILER_BYTES = 8;

// DEFLATE distances reach at most 32768 bytes back (RFC 1951 section 2).
inline constexpr u64 INF_WINDOW_BYTES = 32768;
// The longest code of any DEFLATE Huffman code (RFC 1951 section 3.2.2).
inline constexpr u32 INF_MAX_BITS = 15;
// The code-length code has 3-bit lengths, so its codes are at most 7 bits.
inline constexpr u32 INF_CLEN_MAX_BITS = 7;
// The largest HLIT, HDIST and HCLEN a dynamic block may declare
// (RFC 1951 section 3.2.7).
inline constexpr u32 INF_LITLEN_SYMS = 286;
inline constexpr u32 INF_DIST_SYMS = 30;
inline constexpr u32 INF_CLEN_SYMS = 19;
// The fixed literal/length code defines 288 symbols (286 and 287 never
// occur in valid data) and the fixed distance code is built over 30.
inline constexpr u32 INF_FIXED_LITLEN_SYMS = 288;
inline constexpr u32 INF_LENS_CAP = 320;
static_assert(INF_LITLEN_SYMS + INF_DIST_SYMS <= INF_LENS_CAP, "one dynamic block's lengths fit lens");
static_assert(INF_CLEN_SYMS <= INF_LENS_CAP);
static_assert(INF_LITLEN_SYMS <= INF_FIXED_LITLEN_SYMS, "lit_symbol also holds the fixed code");

// The CRC-32 of RFC 1952: reflected, polynomial 0xEDB88320.
inline constexpr u32 CRC32_POLY = 0xEDB88320;
inline constexpr u32 CRC32_INIT = 0xFFFFFFFF;

// All progress of one gzip stream. Fields marked "block" belong to the
// DEFLATE block steps of deflate.cpp.
struct InfState {
  u32 bitbuf;  // the next unread bit is bit 0
  u32 bitcnt;  // valid bits in bitbuf
  InfPhase phase;
  i32 err;     // -1 once rejected; only inflate_init clears it
  u32 hdr_n;   // bytes of the fixed header consumed
  u8 flg;      // the header's FLG byte
  u32 xlen;    // XLEN while it arrives, then extra-field bytes still to skip
  u32 hdr_k;   // bytes of XLEN, or of the header CRC-16, consumed
  u32 trl_n;   // trailer bytes consumed (0 to 8)
  u32 trl_crc;    // the trailer's CRC32, least significant byte first
  u32 trl_isize;  // the trailer's ISIZE, least significant byte first
  u32 bfinal;       // block: BFINAL of the current block
  u32 btype;        // block: BTYPE of the current block
  InfBody body;     // block: sub-state of the block body
  u32 stored_n;     // block: bytes of LEN and NLEN consumed
  u32 stored_left;  // block: stored bytes still to copy
  u32 stored_pend;  // block: 1 when stored_byte waits for output space
  u8 stored_byte;   // block: that byte
  u8 lit_byte;      // block: literal waiting for output space
  u32 hlit;         // block: counts declared by a dynamic header
  u32 hdist;
  u32 hclen;
  u32 dyn_step;     // block: dynamic header step, 0 to 3
  u32 clen_i;       // block: code-length code lengths read
  u32 len_i;        // block: literal/length and distance lengths filled
  u32 prev_len;     // block: the last length written, repeated by code 16
  u32 rep_sym;      // block: repeat code (16, 17, 18) awaiting its extra bits
  u32 copy_len;     // block: match length, counting down during the copy
  u32 copy_dist;    // block: match distance
  u32 len_sym;      // block: length symbol minus 257
  u32 dist_sym;     // block: distance symbol
  u32 hd_active;    // block: 1 while a Huffman decode is suspended
  u32 hd_code;      // block: the suspended decode's progress
  u32 hd_first;
  u32 hd_index;
  u32 hd_len;
  u16 lit_count[INF_MAX_BITS + 1];  // block: literal/length codes per length
  u16 lit_symbol[INF_FIXED_LITLEN_SYMS];  // block: its symbols in code order
  u16 dist_count[INF_MAX_BITS + 1];
  u16 dist_symbol[INF_DIST_SYMS];
  u16 clen_count[INF_CLEN_MAX_BITS + 1];
  u16 clen_symbol[INF_CLEN_SYMS];
  u8 lens[INF_LENS_CAP];  // block: code lengths of a dynamic header
  u8 window[INF_WINDOW_BYTES];  // the last 32 KiB of output, as a ring
  u64 wpos;    // where the next output byte goes in window (below 32768)
  u64 wfill;   // valid window bytes: output so far, capped at 32768
  u32 crc;     // running CRC-32 register, not yet inverted
  u32 isize;   // output bytes modulo 2^32
  const u8* in;  // input of the current call
  u64 in_len;
  u64 in_pos;
  u8* out;     // output area of the current call
  u64 out_cap;
  u64 out_pos;
};

// The decoder's one state record.
extern InfState inf_state;

// The CRC-32 table, built on the first inflate_init.
extern u32 crc32_table[256];
extern u32 crc32_table_inited;

// Makes the module tables and resets the record to the start of a member.
// Always 0.
i32 inflate_init(InfState* s);

// Decodes from `in` (in_len bytes) into `out` (out_cap bytes). Stores the
// bytes produced in *produced and the input consumed in *consumed, and 1 in
// *done once the trailer has been checked. Returns 1 when the stream is
// complete, 0 when it waits for more input or output space, -1 when the
// stream is corrupt (and on every later call). Each call starts at the
// first byte of `in` and of `out`: pass only unconsumed input and an
// emptied output area. Bytes after the trailer are never consumed.
[[nodiscard]] i32 inflate_feed(InfState* s, const u8* in, u64 in_len, u8* out, u64 out_cap, u64* produced,
                               u64* consumed, i32* done);

// The bit reader: bits leave each input byte least significant first.
// need_bits loads whole bytes until n bits are held (n <= 14, so they fit
// bitbuf); 0 when the input ran out first, the bytes it got stay held.
[[nodiscard]] i32 need_bits(InfState* s, u32 n);
[[nodiscard]] u32 peek_bits(const InfState* s, u32 n);
void drop_bits(InfState* s, u32 n);
// Drops the bits left of a partly used byte.
void byte_align(InfState* s);
// One whole byte: from the bit buffer when it holds 8 bits, else straight
// from the input. 0 when the input is used up.
[[nodiscard]] i32 read_byte(InfState* s, u8* b);

// Puts one output byte into the output area, the window, the CRC and ISIZE;
// 0 (and nothing changed) when the output area is full.
[[nodiscard]] i32 emit_byte(InfState* s, u8 b);
// The byte emitted d bytes ago, 1 <= d <= wfill.
[[nodiscard]] u8 window_byte_at(const InfState* s, u64 d);

void init_crc32_table();

// Marks the stream rejected; returns -1 for the phase steps to pass on.
[[nodiscard]] i32 inf_reject(InfState* s);
