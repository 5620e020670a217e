// The gzip decoder's state record and the constants that size it.
//
// Both the public face (inflate.h), whose callers own the record's storage,
// and the decoder's parts (inflate_blocks.h, inflate_fast.h) need the
// record's layout; it lives here so that neither has to include the other.
// Its fields belong to the decoder alone.
#pragma once

#include "frame/types.h"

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

// The table-driven decoder's lookup tables (see inflate_fast.h): a root
// table indexed by the next ROOT bits of input, and second-level tables
// for longer codes. A second-level table hangs off a root entry whose
// prefix begins codes longer than the root, so there are no more of them
// than symbols, and none has more than 2^(15 - ROOT) entries.
inline constexpr u32 INF_FAST_LIT_ROOT = 11;
inline constexpr u32 INF_FAST_DIST_ROOT = 8;
inline constexpr u32 INF_FAST_LIT_ENTRIES =
    (1u << INF_FAST_LIT_ROOT) + INF_FIXED_LITLEN_SYMS * (1u << (INF_MAX_BITS - INF_FAST_LIT_ROOT));
inline constexpr u32 INF_FAST_DIST_ENTRIES =
    (1u << INF_FAST_DIST_ROOT) + INF_DIST_SYMS * (1u << (INF_MAX_BITS - INF_FAST_DIST_ROOT));
static_assert(INF_FAST_LIT_ENTRIES < (1u << 16) && INF_FAST_DIST_ENTRIES < (1u << 16),
              "a table offset fits the 16-bit value field of an entry");

// Which decoder inflate_feed runs. Both give the same results, counts,
// suspension points and rejections; the reference exists to prove it.
enum InfEngine : u32 {
  INF_ENGINE_FAST = 0,       // table lookups over a wide bit buffer where room allows
  INF_ENGINE_REFERENCE = 1,  // bit-serial throughout
};

// Phase diagram (one gzip member):
//
//   GZIP_HDR -> [GZIP_XLEN] -> [GZIP_FNAME] -> [GZIP_FCOMMENT] -> [GZIP_FHCRC]
//       -> BLOCK_HEADER -+-> STORED_LEN -> STORED_DATA -+-> BLOCK_HEADER (BFINAL 0)
//                        +-> DYN_HEADER -> BLOCK_BODY --+-> GZIP_TRAILER (BFINAL 1)
//                        +-> BLOCK_BODY (fixed codes) --+
//   GZIP_TRAILER -> DONE;  any rejection -> ERROR.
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

// All progress of one gzip stream. Fields marked "block" belong to the
// DEFLATE block steps.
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
  InfEngine engine;
  // Output-area bytes below this offset are in window and wfill; the
  // table-driven decoder leaves the rest to be copied there in one go.
  u64 win_out;
  u32 fast_ready;  // 1 when the lookup tables below hold the current block's codes
  u32 fast_lit[INF_FAST_LIT_ENTRIES];
  u32 fast_dist[INF_FAST_DIST_ENTRIES];
};
