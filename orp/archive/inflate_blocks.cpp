// DEFLATE block decoding: block headers, stored blocks, dynamic code
// lengths and the literal/match body, over canonical Huffman codes held as
// counts per length plus symbols in code order.
//
// Format notes (RFC 1951):
// - Header fields and extra bits are packed least significant bit first;
//   Huffman codes are packed most significant bit first, so they are read
//   one bit at a time and appended on the right of the code so far.
// - In a canonical code, the codes of one length are consecutive numbers,
//   and the first code of length L+1 is (first code of L + count of L) * 2.
//   So walking the lengths upward with (code, first, index) finds a symbol
//   without any table beyond the counts.
// - Incomplete codes are accepted: bit sequences that reach no symbol are
//   rejected when they occur, not when the code is built. The fixed
//   distance code is such a code (30 symbols of 32 five-bit codes).
// - NLEN of a stored block is not compared with LEN, and a dynamic block
//   need not give the end-of-block symbol a code.
// - A match may overlap its own output (distance below length): bytes are
//   copied one at a time through the window, so it repeats what was just
//   written. Matches never read the caller's output area, so the output
//   can be handed out in pieces of any size.
#include "orp/archive/inflate_blocks.h"

// The repeat codes of a dynamic header (RFC 1951 section 3.2.7).
static constexpr u32 CLEN_COPY_PREV = 16;     // 3..6 copies of the previous length
static constexpr u32 CLEN_ZEROS_SHORT = 17;   // 3..10 zeros
static constexpr u32 CLEN_ZEROS_LONG = 18;    // 11..138 zeros

// ---- Huffman codes ----

i32 build_huffman(const u8* lengths, u32 n, u16* count, u16* symbol, u32 max) {
  for (u32 len = 0; len <= max; ++len) count[len] = 0;
  for (u32 i = 0; i < n; ++i) {
    if (lengths[i] > max) return -1;
    if (lengths[i] != 0) ++count[lengths[i]];
  }
  // Kraft sum in units of 2^-max: above 2^max more codes are claimed than
  // exist (over-subscribed). An all-zero set has a sum of 0 and decodes
  // nothing.
  u64 used = 0;
  for (u32 len = 1; len <= max; ++len) used += u64{count[len]} << (max - len);
  if (used > (u64{1} << max)) return -1;
  // Where each length's symbols start in the code-ordered symbol list.
  u32 offset[INF_MAX_BITS + 2];
  offset[1] = 0;
  for (u32 len = 1; len < max; ++len) offset[len + 1] = offset[len] + count[len];
  for (u32 i = 0; i < n; ++i) {
    if (lengths[i] != 0) symbol[offset[lengths[i]]++] = static_cast<u16>(i);
  }
  return 0;
}

i32 huff_decode(InfState* s, const u16* count, const u16* symbol, u32 max, u32* sym) {
  // code: the bits read so far; first: the first code of the current
  // length; index: where that length's symbols start in `symbol`.
  u32 code = 0;
  u32 first = 0;
  u32 index = 0;
  u32 len = 1;
  if (s->hd_active) {
    code = s->hd_code;
    first = s->hd_first;
    index = s->hd_index;
    len = s->hd_len;
  }
  while (len <= max) {
    if (!need_bits(s, 1)) {
      s->hd_code = code;
      s->hd_first = first;
      s->hd_index = index;
      s->hd_len = len;
      s->hd_active = 1;
      return 0;
    }
    code = code * 2 + peek_bits(s, 1);
    drop_bits(s, 1);
    if (code < first + count[len]) {
      *sym = symbol[index + code - first];
      s->hd_active = 0;
      return 1;
    }
    index += count[len];
    first = (first + count[len]) * 2;
    ++len;
  }
  s->hd_active = 0;
  (void)inf_reject(s);
  return 0;
}

// Builds the fixed literal/length and distance codes into the record; they
// are rebuilt for every fixed block.
[[nodiscard]] static i32 build_fixed_trees(InfState* s) {
  if (build_huffman(INF_FIXED_LENGTHS.litlen, INF_FIXED_LITLEN_SYMS, s->lit_count, s->lit_symbol, INF_MAX_BITS) !=
      0) {
    return -1;
  }
  return build_huffman(INF_FIXED_LENGTHS.dist, INF_DIST_SYMS, s->dist_count, s->dist_symbol, INF_MAX_BITS);
}

// The phase after a block whose last symbol or byte has gone out.
static void block_done(InfState* s) {
  s->phase = s->bfinal ? INF_PHASE_GZIP_TRAILER : INF_PHASE_BLOCK_HEADER;
}

// ---- phase steps ----

i32 read_block_header(InfState* s) {
  // BFINAL and BTYPE are taken together, so nothing is used up until all
  // three bits are there.
  if (!need_bits(s, 3)) return 0;
  s->bfinal = peek_bits(s, 1);
  drop_bits(s, 1);
  s->btype = peek_bits(s, 2);
  drop_bits(s, 2);
  switch (s->btype) {
    case 0:
      // A stored block's LEN starts at the next byte boundary.
      byte_align(s);
      s->stored_n = 0;
      s->stored_left = 0;
      s->phase = INF_PHASE_STORED_LEN;
      return 1;
    case 1:
      if (build_fixed_trees(s) != 0) return inf_reject(s);
      s->body = INF_BODY_NORMAL;
      s->phase = INF_PHASE_BLOCK_BODY;
      return 1;
    case 2:
      s->dyn_step = 0;
      s->clen_i = 0;
      s->len_i = 0;
      s->prev_len = 0;
      s->phase = INF_PHASE_DYN_HEADER;
      return 1;
    default:
      // BTYPE 3 is reserved.
      return inf_reject(s);
  }
}

i32 stored_read_len(InfState* s) {
  // LEN then NLEN, both little-endian; NLEN is read past, not checked.
  while (s->stored_n < 4) {
    u8 b;
    if (!read_byte(s, &b)) return 0;
    if (s->stored_n == 0) s->stored_left = b;
    if (s->stored_n == 1) s->stored_left |= u32{b} << 8;
    ++s->stored_n;
  }
  s->phase = INF_PHASE_STORED_DATA;
  return 1;
}

i32 stored_decode(InfState* s, InfSteps steps) {
  if (s->phase == INF_PHASE_STORED_LEN && !stored_read_len(s)) return 0;
  for (i32 first = 1;; first = 0) {
    if (steps == INF_STEP_ONE && !first && !s->stored_pend && s->stored_left > 0) return INF_STEP_DONE_ONE;
    if (s->stored_left == 0) {
      block_done(s);
      return 1;
    }
    u8 b;
    if (s->stored_pend) {
      b = s->stored_byte;
    } else if (!read_byte(s, &b)) {
      return 0;
    }
    if (!emit_byte(s, b)) {
      // The byte has left the input already; keep it for the next call.
      s->stored_byte = b;
      s->stored_pend = 1;
      return 0;
    }
    s->stored_pend = 0;
    --s->stored_left;
  }
}

// Adds the value of `extra` extra bits to *value: 0 when they are not all
// there yet (nothing is consumed then).
[[nodiscard]] static i32 add_extra_bits(InfState* s, u32 extra, u32* value) {
  if (extra == 0) return 1;
  if (!need_bits(s, extra)) return 0;
  *value += peek_bits(s, extra);
  drop_bits(s, extra);
  return 1;
}

// A decode that returned 0: -1 when it rejected the stream, else 0.
[[nodiscard]] static i32 decode_stopped(const InfState* s) { return s->phase == INF_PHASE_ERROR ? -1 : 0; }

i32 dyn_header_decode(InfState* s) {
  if (s->dyn_step == 0) {
    // HLIT (5 bits), HDIST (5), HCLEN (4), taken together.
    if (!need_bits(s, 14)) return 0;
    s->hlit = peek_bits(s, 5) + 257;
    drop_bits(s, 5);
    s->hdist = peek_bits(s, 5) + 1;
    drop_bits(s, 5);
    s->hclen = peek_bits(s, 4) + 4;
    drop_bits(s, 4);
    if (s->hlit > INF_LITLEN_SYMS || s->hdist > INF_DIST_SYMS) return inf_reject(s);
    for (u32 i = 0; i < INF_CLEN_SYMS; ++i) s->lens[i] = 0;
    s->dyn_step = 1;
  }
  if (s->dyn_step == 1) {
    while (s->clen_i < s->hclen) {
      if (!need_bits(s, 3)) return 0;
      s->lens[INF_CLEN_ORDER[s->clen_i]] = static_cast<u8>(peek_bits(s, 3));
      drop_bits(s, 3);
      ++s->clen_i;
    }
    if (build_huffman(s->lens, INF_CLEN_SYMS, s->clen_count, s->clen_symbol, INF_CLEN_MAX_BITS) != 0) {
      return inf_reject(s);
    }
    for (u32 i = 0; i < INF_LENS_CAP; ++i) s->lens[i] = 0;
    s->dyn_step = 2;
  }
  // Steps 2 and 3: the literal/length and distance lengths, one sequence.
  // Step 3 means a repeat code has been decoded and waits for its extra
  // bits.
  u32 total = s->hlit + s->hdist;
  while (s->len_i < total) {
    u32 sym;
    if (s->dyn_step == 2) {
      if (!huff_decode(s, s->clen_count, s->clen_symbol, INF_CLEN_MAX_BITS, &sym)) return decode_stopped(s);
    } else {
      sym = s->rep_sym;
    }
    if (sym < CLEN_COPY_PREV) {
      s->lens[s->len_i++] = static_cast<u8>(sym);
      s->prev_len = sym;
      continue;
    }
    u32 extra = 2;
    u32 base = 3;
    u32 value = s->prev_len;
    if (sym == CLEN_ZEROS_SHORT) {
      extra = 3;
      value = 0;
    } else if (sym == CLEN_ZEROS_LONG) {
      extra = 7;
      base = 11;
      value = 0;
    }
    if (!need_bits(s, extra)) {
      s->rep_sym = sym;
      s->dyn_step = 3;
      return 0;
    }
    u32 repeat = base + peek_bits(s, extra);
    drop_bits(s, extra);
    s->dyn_step = 2;
    // Code 16 copies the previous length: there must be one.
    if (sym == CLEN_COPY_PREV && s->len_i == 0) return inf_reject(s);
    for (u32 r = 0; r < repeat; ++r) {
      if (s->len_i >= total) return inf_reject(s);
      s->lens[s->len_i++] = static_cast<u8>(value);
    }
    if (sym != CLEN_COPY_PREV) s->prev_len = 0;
  }
  if (build_huffman(s->lens, s->hlit, s->lit_count, s->lit_symbol, INF_MAX_BITS) != 0) return inf_reject(s);
  if (build_huffman(s->lens + s->hlit, s->hdist, s->dist_count, s->dist_symbol, INF_MAX_BITS) != 0) {
    return inf_reject(s);
  }
  s->body = INF_BODY_NORMAL;
  s->phase = INF_PHASE_BLOCK_BODY;
  return 1;
}

i32 block_body_decode(InfState* s, InfSteps steps) {
  for (i32 first = 1;; first = 0) {
    if (steps == INF_STEP_ONE && !first && s->body == INF_BODY_NORMAL) return INF_STEP_DONE_ONE;
    switch (s->body) {
      case INF_BODY_NORMAL: {
        u32 sym;
        if (!huff_decode(s, s->lit_count, s->lit_symbol, INF_MAX_BITS, &sym)) return decode_stopped(s);
        if (sym < INF_END_OF_BLOCK) {
          s->lit_byte = static_cast<u8>(sym);
          s->body = INF_BODY_EMIT_LIT;
        } else if (sym == INF_END_OF_BLOCK) {
          block_done(s);
          return 1;
        } else if (sym < INF_LITLEN_SYMS) {
          s->len_sym = sym - INF_FIRST_LENGTH_SYM;
          s->copy_len = INF_LENGTH_BASE[s->len_sym];
          s->body = INF_BODY_LEN_EXTRA;
        } else {
          // 286 and 287 have fixed codes but no meaning.
          return inf_reject(s);
        }
        continue;
      }
      case INF_BODY_LEN_EXTRA:
        if (!add_extra_bits(s, INF_LENGTH_EXTRA[s->len_sym], &s->copy_len)) return 0;
        s->body = INF_BODY_DIST_SYM;
        continue;
      case INF_BODY_DIST_SYM: {
        u32 sym;
        if (!huff_decode(s, s->dist_count, s->dist_symbol, INF_MAX_BITS, &sym)) return decode_stopped(s);
        if (sym >= INF_DIST_CODES) return inf_reject(s);
        s->dist_sym = sym;
        s->copy_dist = INF_DIST_BASE[sym];
        s->body = INF_BODY_DIST_EXTRA;
        continue;
      }
      case INF_BODY_DIST_EXTRA:
        if (!add_extra_bits(s, INF_DIST_EXTRA[s->dist_sym], &s->copy_dist)) return 0;
        // Nothing lies further back than the output so far, nor than the
        // window.
        if (s->copy_dist > s->wfill) return inf_reject(s);
        s->body = INF_BODY_COPY;
        continue;
      case INF_BODY_COPY:
        while (s->copy_len > 0) {
          if (!emit_byte(s, window_byte_at(s, s->copy_dist))) return 0;
          --s->copy_len;
        }
        s->body = INF_BODY_NORMAL;
        continue;
      case INF_BODY_EMIT_LIT:
        if (!emit_byte(s, s->lit_byte)) return 0;
        s->body = INF_BODY_NORMAL;
        continue;
    }
    // A sub-state outside the list means a corrupted record.
    return inf_reject(s);
  }
}
