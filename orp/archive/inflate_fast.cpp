// Table-driven DEFLATE decoding for the gzip decoder, checked against the
// bit-serial reference of inflate_blocks.cpp.
//
// Lookup tables: the next ROOT input bits index the root table. Because
// Huffman codes arrive most significant bit first while the bit buffer
// fills from the bottom, a code of length L sits in its table reversed,
// repeated at every index whose low L bits are that reversal. A code
// longer than ROOT bits is found in a second-level table reached from the
// root entry of its first ROOT bits, indexed by the bits after them.
// Entries that no code reaches, and symbols that have a code but no
// meaning (literal/length 286 and 287), stay "exceptional": the fast loop
// never consumes them.
//
// Bit buffer: 64 bits wide, refilled with one unaligned 8-byte load
// before each match and after each run of up to three literals; after a
// refill it holds at least 56 bits, and a literal/length code, its extra
// bits, a distance code and its extra bits take at most 15 + 5 + 15 + 13 =
// 48. The bits above the count are the low bits of the next input byte,
// so a later refill ORs in the same values.
//
// Edges: the loop runs while at least FAST_IN_MARGIN input bytes and
// FAST_OUT_MARGIN output bytes remain. Where it stops it gives back the
// whole bytes still held in the bit buffer: the reference fetches a byte
// only when it needs one of its bits, so at a symbol boundary it holds at
// most 7 bits, and that is exactly what remains. A match's length and
// distance are read from a copy of the bit buffer and consumed only once
// both are known good, so at an exceptional entry, or a distance further
// back than anything produced, the loop stops at the start of that symbol
// and the reference decodes it, rejecting it as it would have anyway. The driver then
// lets the reference finish just the symbol (or the held-back stored
// byte) it is in the middle of, and tries this path again; so a caller
// that feeds small pieces still gets the fast path whenever a piece is
// large enough.
//
// Output: matches are copied from the output area when they lie within
// it, else from the window for the part produced by earlier calls. The
// CRC and ISIZE take each run's output in one pass, and the window takes
// the last 32 KiB of the output in one copy when the call ends or the
// reference needs it.
#include "orp/archive/inflate_fast.h"

#include "orp/archive/cpu_features.h"
#include "orp/archive/crc32.h"
#include "orp/archive/inflate_blocks.h"

// What an entry holds: bits 0-4 the bits to consume (the code and, for a
// length or distance, its extra bits too), bits 8-11 the code's own length
// (or a second-level table's index bits), bits 12-15 one flag for the
// kind, bits 16-31 the value (a literal byte, a base length or distance,
// or a second-level table's offset). An entry of 0 is exceptional: no
// code, or no meaning, and the reference takes over.
static constexpr u32 FAST_LIT = 1u << 12;   // a literal byte
static constexpr u32 FAST_MATCH = 1u << 13;  // a length (literal/length table) or a distance
static constexpr u32 FAST_EOB = 1u << 14;   // end of block
static constexpr u32 FAST_SUB = 1u << 15;   // the code goes on in a second-level table
static constexpr u32 FAST_BAD = 0;

[[nodiscard]] static constexpr u32 fast_entry(u32 kind, u32 value, u32 code_len, u32 extra) {
  return value << 16 | kind | code_len << 8 | (code_len + extra);
}
// (Masked with 63, not 31: bit 5 is always clear, and a shift by a
// register masks its count with 63 itself, so the mask costs nothing.)
[[nodiscard]] static inline u32 entry_bits(u32 e) { return e & 63; }
[[nodiscard]] static inline u32 entry_code_len(u32 e) { return (e >> 8) & 15; }
[[nodiscard]] static inline u32 entry_value(u32 e) { return e >> 16; }

static_assert(INF_MAX_BITS < 16 && INF_MAX_BITS + 13 < 32, "a code and its extra bits fit the bit-count field");
static_assert(258 < (1u << 16) && 24577 < (1u << 16), "lengths and distances fit the value field");
static_assert(INF_FAST_LIT_ENTRIES < (1u << 16) && INF_FAST_DIST_ENTRIES < (1u << 16),
              "a second-level table's offset fits the value field");
static_assert(INF_MAX_BITS - INF_FAST_DIST_ROOT < 16, "a second-level table's index bits fit their field");

// Input bytes the loop needs in hand: two 8-byte refill loads, the second
// after the first has moved on by at most 7 bytes.
static constexpr u64 FAST_IN_MARGIN = 16;
// Bytes a match copy may write past the match: 48 when the first pieces
// go out untested.
static constexpr u64 FAST_COPY_OVERRUN = 48;
// Output room the loop needs in hand: two literals, then the longest
// match, 258 bytes, and what its copy may write past it.
static constexpr u64 FAST_MAX_MATCH = 258;
static constexpr u64 FAST_OUT_MARGIN = 2 + FAST_MAX_MATCH + FAST_COPY_OVERRUN;

// Each byte with its bits in reverse order, for turning codes around.
struct BitReverse8 {
  u8 v[256];
};
[[nodiscard]] static consteval BitReverse8 make_bit_reverse8() {
  BitReverse8 t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 r = 0;
    for (u32 k = 0; k < 8; ++k) r |= ((i >> k) & 1) << (7 - k);
    t.v[i] = static_cast<u8>(r);
  }
  return t;
}
static constexpr BitReverse8 BIT_REVERSE8 = make_bit_reverse8();

// The low len bits of code (len <= 16) in reverse order.
[[nodiscard]] static inline u32 reverse_bits(u32 code, u32 len) {
  u32 r16 = u32{BIT_REVERSE8.v[code & 0xFF]} << 8 | BIT_REVERSE8.v[(code >> 8) & 0xFF];
  return r16 >> (16 - len);
}

// The entry for a symbol of a literal/length code (dist 0) or a distance
// code (dist 1), with its code length.
[[nodiscard]] static u32 symbol_entry(u32 sym, u32 len, u32 dist) {
  if (dist) {
    if (sym >= INF_DIST_CODES) return FAST_BAD;
    return fast_entry(FAST_MATCH, INF_DIST_BASE[sym], len, INF_DIST_EXTRA[sym]);
  }
  if (sym < INF_END_OF_BLOCK) return fast_entry(FAST_LIT, sym, len, 0);
  if (sym == INF_END_OF_BLOCK) return fast_entry(FAST_EOB, 0, len, 0);
  if (sym >= INF_LITLEN_SYMS) return FAST_BAD;
  u32 k = sym - INF_FIRST_LENGTH_SYM;
  return fast_entry(FAST_MATCH, INF_LENGTH_BASE[k], len, INF_LENGTH_EXTRA[k]);
}

// Fills a lookup table from a canonical code held as counts per length
// and symbols in code order (as build_huffman made it for the reference).
static void build_fast_table(u32* table, u32 root, const u16* count, const u16* symbol, u32 dist) {
  const u32 root_size = 1u << root;
  // A complete code (Kraft sum exactly 1) covers every root entry; only an
  // incomplete one leaves entries for nothing.
  u32 kraft = 0;
  for (u32 len = 1; len <= INF_MAX_BITS; ++len) kraft += u32{count[len]} << (INF_MAX_BITS - len);
  if (kraft != (1u << INF_MAX_BITS)) {
    for (u32 i = 0; i < root_size; ++i) table[i] = FAST_BAD;
  }
  // Codes of each length not yet placed, to size second-level tables.
  u32 left_of[INF_MAX_BITS + 1];
  for (u32 len = 0; len <= INF_MAX_BITS; ++len) left_of[len] = count[len];
  u32 next_free = root_size;
  u32 sub_prefix = ~0u;
  u32 sub_off = 0;
  u32 sub_bits = 0;
  u32 code = 0;
  u32 index = 0;
  for (u32 len = 1; len <= INF_MAX_BITS; ++len) {
    for (u32 k = 0; k < count[len]; ++k, ++code, --left_of[len]) {
      u32 e = symbol_entry(symbol[index++], len, dist);
      if (len <= root) {
        for (u32 i = reverse_bits(code, len); i < root_size; i += 1u << len) table[i] = e;
        continue;
      }
      u32 prefix = code >> (len - root);
      if (prefix != sub_prefix) {
        // A new second-level table: as many index bits as the codes under
        // this prefix need. Canonical codes fill the space from the left,
        // so while the codes of one length leave room, the longer codes
        // that follow still begin with this prefix.
        sub_prefix = prefix;
        sub_bits = len - root;
        i32 room = 1 << sub_bits;
        while (root + sub_bits < INF_MAX_BITS) {
          room -= static_cast<i32>(left_of[root + sub_bits]);
          if (room <= 0) break;
          ++sub_bits;
          room <<= 1;
        }
        sub_off = next_free;
        next_free += 1u << sub_bits;
        for (u32 i = 0; i < (1u << sub_bits); ++i) table[sub_off + i] = FAST_BAD;
        table[reverse_bits(prefix, root)] = fast_entry(FAST_SUB, sub_off, sub_bits, root - sub_bits);
      }
      u32 rest = len - root;
      u32 low = code & ((1u << rest) - 1);
      for (u32 i = reverse_bits(low, rest); i < (1u << sub_bits); i += 1u << rest) table[sub_off + i] = e;
    }
    code <<= 1;
  }
}

// The entry for the code at the bottom of the bit buffer, through a
// second-level table when the code is longer than the root.
[[nodiscard]] __attribute__((always_inline)) static inline u32 lookup(const u32* table, u64 bitbuf, u32 root) {
  u32 e = table[bitbuf & ((u64{1} << root) - 1)];
  if (e & FAST_SUB) e = table[entry_value(e) + ((bitbuf >> root) & ((u64{1} << entry_code_len(e)) - 1))];
  return e;
}

// Consumes a literal's code and returns the byte.
[[nodiscard]] __attribute__((always_inline)) static inline u8 take_literal(u64* bitbuf, u32* bitcnt, u32 e) {
  *bitbuf >>= entry_bits(e);
  *bitcnt -= entry_bits(e);
  return static_cast<u8>(entry_value(e));
}

// An entry's value plus its extra bits, which follow its code at the
// bottom of `bits`.
[[nodiscard]] __attribute__((always_inline)) static inline u32 entry_full_value(u64 bits, u32 e) {
  return entry_value(e) + static_cast<u32>((bits & ((u64{1} << entry_bits(e)) - 1)) >> entry_code_len(e));
}

// Tops the bit buffer up to at least 56 bits with one unaligned 8-byte
// load: the whole bytes that fit go in above the bits held, the pointer
// moves past them, and the bits above the count are those of the next
// byte, which a later load puts there again.
__attribute__((always_inline)) static inline void refill(const u8** ip, u64* bitbuf, u32* bitcnt) {
  u64 v;
  __builtin_memcpy(&v, *ip, 8);
  *bitbuf |= v << *bitcnt;
  *ip += (63 - *bitcnt) >> 3;
  *bitcnt |= 56;
}

void inflate_window_sync(InfState* s) {
  u64 n = s->out_pos - s->win_out;
  if (n == 0) return;
  // Only the last 32 KiB of the new bytes survive in the ring; they go
  // where the byte-by-byte path would have put them.
  u64 keep = n < INF_WINDOW_BYTES ? n : INF_WINDOW_BYTES;
  const u8* src = s->out + s->out_pos - keep;
  u64 at = (s->wpos + (n - keep)) % INF_WINDOW_BYTES;
  u64 first = INF_WINDOW_BYTES - at < keep ? INF_WINDOW_BYTES - at : keep;
  __builtin_memcpy(s->window + at, src, first);
  __builtin_memcpy(s->window, src + first, keep - first);
  s->wpos = (s->wpos + n) % INF_WINDOW_BYTES;
  s->wfill = s->wfill + n < INF_WINDOW_BYTES ? s->wfill + n : INF_WINDOW_BYTES;
  s->win_out = s->out_pos;
}

// The CRC and ISIZE over a run of new output.
static void account_output(InfState* s, const u8* p, u64 n) {
  s->crc = crc32_update(s->crc, p, n);
  s->isize += static_cast<u32>(n);
}

i32 inflate_fast_stored(InfState* s) {
  // A byte held back for lack of room, or bits still in the buffer: the
  // reference's business (after a block header the buffer is empty).
  if (s->stored_pend || s->bitcnt != 0) return 0;
  u64 n = s->stored_left;
  if (n > s->in_len - s->in_pos) n = s->in_len - s->in_pos;
  if (n > s->out_cap - s->out_pos) n = s->out_cap - s->out_pos;
  u8* dst = s->out + s->out_pos;
  __builtin_memcpy(dst, s->in + s->in_pos, n);
  account_output(s, dst, n);
  s->in_pos += n;
  s->out_pos += n;
  s->stored_left -= static_cast<u32>(n);
  if (s->stored_left > 0) return 0;
  s->phase = s->bfinal ? INF_PHASE_GZIP_TRAILER : INF_PHASE_BLOCK_HEADER;
  return 1;
}

// Copies a match of len bytes from dist bytes back, where the source lies
// wholly in the output area (dist <= bytes produced in this call). Most
// matches are short, so the first 48 bytes (40 for distances of 8 to 15)
// are copied without a test, and only longer ones loop: a loop whose trip
// count changes from match to match costs more in mispredicted exits than
// the bytes copied for nothing. Writes up to FAST_COPY_OVERRUN bytes past
// the match.
__attribute__((always_inline)) static inline u8* copy_match(u8* op, u32 dist, u32 len) {
  const u8* src = op - dist;
  u8* end = op + len;
  if (dist >= 16) {
    // Every piece read was written before: by an earlier piece of this
    // copy or before it.
    __builtin_memcpy(op, src, 16);
    __builtin_memcpy(op + 16, src + 16, 16);
    __builtin_memcpy(op + 32, src + 32, 16);
    op += 48;
    src += 48;
    while (op < end) {
      __builtin_memcpy(op, src, 16);
      op += 16;
      src += 16;
    }
  } else if (dist >= 8) {
    for (u32 i = 0; i < 5; ++i) __builtin_memcpy(op + 8 * i, src + 8 * i, 8);
    op += 40;
    src += 40;
    while (op < end) {
      __builtin_memcpy(op, src, 8);
      op += 8;
      src += 8;
    }
  } else if (dist == 1) {
    u64 v = u64{src[0]} * 0x0101010101010101u;
    for (u32 i = 0; i < 6; ++i) __builtin_memcpy(op + 8 * i, &v, 8);
    op += 48;
    while (op < end) {
      __builtin_memcpy(op, &v, 8);
      op += 8;
    }
  } else {
    // A pattern of 2 to 7 bytes: write its first whole repeats that reach
    // 8 bytes one byte at a time, then go on in 8-byte pieces read from
    // that many bytes back, which are written already and in phase.
    u32 step = dist * ((8 + dist - 1) / dist);
    for (u32 i = 0; i < step; ++i) op[i] = src[i];
    for (u8* q = op + step; q < end; q += 8) __builtin_memcpy(q, q - step, 8);
  }
  return end;
}

// The body of the fast loop, compiled twice: for any x86-64 and for
// processors with BMI2, whose flag-free shifts by a register shorten the
// bit buffer's dependency chain.
__attribute__((always_inline)) static inline i32 fast_body(InfState* s) {
  // Between symbols the reference holds at most 7 bits; anything else is
  // a decode it has begun, and it finishes it.
  if (s->body != INF_BODY_NORMAL || s->hd_active || s->bitcnt > 7) return 0;
  if (!s->fast_ready) {
    build_fast_table(s->fast_lit, INF_FAST_LIT_ROOT, s->lit_count, s->lit_symbol, 0);
    build_fast_table(s->fast_dist, INF_FAST_DIST_ROOT, s->dist_count, s->dist_symbol, 1);
    s->fast_ready = 1;
  }
  const u32* lit = s->fast_lit;
  const u32* dtab = s->fast_dist;

  const u8* ip = s->in + s->in_pos;
  const u64 in_left = s->in_len - s->in_pos;
  u8* const out = s->out;
  u8* op = out + s->out_pos;
  u8* const op_start = op;
  const u64 out_left = s->out_cap - s->out_pos;
  u64 bitbuf = s->bitbuf;
  u32 bitcnt = s->bitcnt;
  // Window bytes that lie before this call's output area, and the ring
  // position and output offset they are counted from.
  const u64 win_fill = s->wfill;
  const u64 win_out = s->win_out;
  i32 result = 0;

  // Each pass starts with at least 56 bits in hand and the entry of the
  // next literal/length code looked up; the lookup for the next pass is
  // made before a match is copied, so that the two overlap.
  if (in_left < FAST_IN_MARGIN || out_left < FAST_OUT_MARGIN) return 0;
  // The last places where a pass may start.
  const u8* const ip_last = ip + (in_left - FAST_IN_MARGIN);
  u8* const op_last = op + (out_left - FAST_OUT_MARGIN);
  refill(&ip, &bitbuf, &bitcnt);
  u32 e = lookup(lit, bitbuf, INF_FAST_LIT_ROOT);
  while (ip <= ip_last && op <= op_last) {
    // Literals come in runs: three of at most 15 bits each leave at least
    // 11 of the 56 bits, and each lookup before them still sees 15.
    if (e & FAST_LIT) {
      *op++ = take_literal(&bitbuf, &bitcnt, e);
      e = lookup(lit, bitbuf, INF_FAST_LIT_ROOT);
      if (e & FAST_LIT) {
        *op++ = take_literal(&bitbuf, &bitcnt, e);
        e = lookup(lit, bitbuf, INF_FAST_LIT_ROOT);
        if (e & FAST_LIT) {
          *op++ = take_literal(&bitbuf, &bitcnt, e);
          refill(&ip, &bitbuf, &bitcnt);
          e = lookup(lit, bitbuf, INF_FAST_LIT_ROOT);
          continue;
        }
      }
      // A match takes up to 48 bits: top up again (this moves no symbol
      // boundary, it only loads more of what follows).
      refill(&ip, &bitbuf, &bitcnt);
    }
    if (e & FAST_EOB) {
      bitbuf >>= entry_bits(e);
      bitcnt -= entry_bits(e);
      s->phase = s->bfinal ? INF_PHASE_GZIP_TRAILER : INF_PHASE_BLOCK_HEADER;
      result = 1;
      break;
    }
    if (!(e & FAST_MATCH)) break;
    // Nothing of a match is consumed until it is known to be good: the
    // length and distance are read from copies of the bit buffer.
    u32 len = entry_full_value(bitbuf, e);
    u64 rest = bitbuf >> entry_bits(e);
    u32 d = lookup(dtab, rest, INF_FAST_DIST_ROOT);
    if (!(d & FAST_MATCH)) break;
    u32 dist = entry_full_value(rest, d);
    u64 produced = static_cast<u64>(op - out);
    // Output so far, as the reference's wfill counts it (any distance
    // passes once it reaches 32 KiB).
    if (dist > produced && dist > win_fill + (produced - win_out)) break;
    bitbuf = rest >> entry_bits(d);
    bitcnt -= entry_bits(e) + entry_bits(d);
    refill(&ip, &bitbuf, &bitcnt);
    e = lookup(lit, bitbuf, INF_FAST_LIT_ROOT);
    if (dist <= produced) {
      op = copy_match(op, dist, len);
      continue;
    }
    // The match begins before this call's output: those bytes come from
    // the window, which holds the output up to offset win_out.
    u64 before = dist - produced;
    u32 from_ring = before < len ? static_cast<u32>(before) : len;
    u64 ring_back = win_out + before;
    for (u32 i = 0; i < from_ring; ++i, --ring_back) {
      *op++ = s->window[(s->wpos + INF_WINDOW_BYTES - ring_back) % INF_WINDOW_BYTES];
    }
    for (u32 i = from_ring; i < len; ++i, ++op) *op = *(op - dist);
  }

  // Give back the whole bytes the bit buffer holds beyond the symbol
  // where the loop stopped.
  ip -= bitcnt >> 3;
  bitcnt &= 7;
  s->bitbuf = static_cast<u32>(bitbuf & ((u32{1} << bitcnt) - 1));
  s->bitcnt = bitcnt;
  s->in_pos = static_cast<u64>(ip - s->in);
  s->out_pos = static_cast<u64>(op - out);
  account_output(s, op_start, static_cast<u64>(op - op_start));
  return result;
}

__attribute__((target("bmi2"))) static i32 fast_body_bmi2(InfState* s) { return fast_body(s); }
static i32 fast_body_plain(InfState* s) { return fast_body(s); }

i32 inflate_fast_body(InfState* s) {
  return (cpu_features() & CPU_BMI2) ? fast_body_bmi2(s) : fast_body_plain(s);
}
