// DEFLATE block decoding (RFC 1951) for the gzip decoder of inflate.h.
//
// Four phase steps, called by the driver in inflate.cpp, decode block
// headers, stored blocks, the code lengths of dynamic blocks and the
// literal/match body. Each works on the state record, can stop at any
// input bit or output byte, and continues from the record on the next call.
//
// A Huffman code is held as a count of codes per length plus the symbols
// sorted by code (canonical order), and decoded one bit at a time. There
// are no lookup tables: this decoder favours being plainly checkable.
#pragma once

#include "frame/types.h"
#include "orp/archive/inflate.h"

// Length codes 257..285 and distance codes 0..29 (RFC 1951 section 3.2.5).
inline constexpr u32 INF_LENGTH_CODES = 29;
inline constexpr u32 INF_DIST_CODES = 30;
inline constexpr u32 INF_FIRST_LENGTH_SYM = 257;
inline constexpr u32 INF_END_OF_BLOCK = 256;

// Base match length and extra bits of each length code.
extern u16 length_base[INF_LENGTH_CODES];
extern u8 length_extra[INF_LENGTH_CODES];
// Base distance and extra bits of each distance code.
extern u16 dist_base[INF_DIST_CODES];
extern u8 dist_extra[INF_DIST_CODES];
// The order in which a dynamic header lists the code-length code lengths.
extern u8 clen_order[INF_CLEN_SYMS];
// Code lengths of the fixed codes (RFC 1951 section 3.2.6), filled once.
extern u8 dyn_lens_fixed_ll[INF_FIXED_LITLEN_SYMS];
extern u8 dyn_lens_fixed_dist[INF_DIST_SYMS];
extern u32 fixed_built;

// Phase steps: 1 finished (next phase set), 0 waiting for input or output
// space, -1 rejected (err and INF_PHASE_ERROR set).
[[nodiscard]] i32 read_block_header(InfState* s);
// Serves both INF_PHASE_STORED_LEN and INF_PHASE_STORED_DATA.
[[nodiscard]] i32 stored_decode(InfState* s);
[[nodiscard]] i32 dyn_header_decode(InfState* s);
[[nodiscard]] i32 block_body_decode(InfState* s);

// Builds a canonical code from n code lengths: count[0..max] and the
// symbols with a non-zero length in code order. -1 for a length above max
// or an over-subscribed set; incomplete sets (and all zeros) are accepted.
[[nodiscard]] i32 build_huffman(const u8* lengths, u32 n, u16* count, u16* symbol, u32 max);
// Decodes one symbol into *sym: 1 when done; 0 when the input ran out (the
// decode is kept half-way in the record) or when the bits match no code,
// in which case the stream has been rejected. Callers tell these apart by
// the phase.
[[nodiscard]] i32 huff_decode(InfState* s, const u16* count, const u16* symbol, u32 max, u32* sym);
// Builds the fixed literal/length and distance codes into the record.
[[nodiscard]] i32 build_fixed_trees(InfState* s);
// Stores the RFC tables above.
void init_static_tables();
