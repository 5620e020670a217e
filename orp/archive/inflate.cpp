// The gzip frame of the decoder: the phase driver, the member header and
// trailer, and the system's one state record. The bit reader and the
// output path with window and CRC-32 are in inflate_blocks.h.
//
// Format notes (RFC 1952):
// - The header is read byte by byte straight from the input: the bit buffer
//   is empty until the first block header needs bits.
// - Optional fields follow the fixed header in the order FEXTRA, FNAME,
//   FCOMMENT, FHCRC. Their contents are skipped, never interpreted; the
//   header CRC-16 is not verified (nothing of the header is kept anyway).
// - FTEXT and the reserved FLG bits 5 to 7 are ignored.
// - The trailer starts at the next byte boundary after the final block.
//   Bits of a partly used byte are padding; whole bytes still held in the
//   bit buffer are trailer bytes and are taken from there first.
// - One member is decoded; whatever follows its trailer is left unread.
#include "orp/archive/inflate.h"

#include "orp/archive/inflate_blocks.h"
#include "orp/archive/inflate_fast.h"


// FLG bits of the gzip header (RFC 1952 section 2.3.1). FTEXT and the
// reserved bits 5 to 7 are ignored.
static constexpr u8 GZIP_FHCRC = 2;
static constexpr u8 GZIP_FEXTRA = 4;
static constexpr u8 GZIP_FNAME = 8;
static constexpr u8 GZIP_FCOMMENT = 16;

// ID1, ID2 and the one compression method, deflate (same section).
static constexpr u8 GZIP_ID1 = 0x1F;
static constexpr u8 GZIP_ID2 = 0x8B;
static constexpr u8 GZIP_CM_DEFLATE = 8;
// ID1 ID2 CM FLG MTIME(4) XFL OS.
static constexpr u32 GZIP_HDR_BYTES = 10;
// CRC32(4) ISIZE(4).
static constexpr u32 GZIP_TRAILER_BYTES = 8;

void inflate_init(InfState* s, InfEngine engine) {
  // The Huffman tables, lens, window and rep_sym are left alone: every
  // one of them is written before it is read.
  s->bitbuf = 0;
  s->bitcnt = 0;
  s->phase = INF_PHASE_GZIP_HDR;
  s->err = 0;
  s->hdr_n = 0;
  s->flg = 0;
  s->xlen = 0;
  s->hdr_k = 0;
  s->trl_n = 0;
  s->trl_crc = 0;
  s->trl_isize = 0;
  s->bfinal = 0;
  s->btype = 0;
  s->body = INF_BODY_NORMAL;
  s->stored_n = 0;
  s->stored_left = 0;
  s->stored_pend = 0;
  s->stored_byte = 0;
  s->lit_byte = 0;
  s->hlit = 0;
  s->hdist = 0;
  s->hclen = 0;
  s->dyn_step = 0;
  s->clen_i = 0;
  s->len_i = 0;
  s->prev_len = 0;
  s->copy_len = 0;
  s->copy_dist = 0;
  s->len_sym = 0;
  s->dist_sym = 0;
  s->hd_active = 0;
  s->hd_code = 0;
  s->hd_first = 0;
  s->hd_index = 0;
  s->hd_len = 0;
  s->wpos = 0;
  s->wfill = 0;
  s->crc = CRC32_INIT;
  s->isize = 0;
  s->in = nullptr;
  s->in_len = 0;
  s->in_pos = 0;
  s->out = nullptr;
  s->out_cap = 0;
  s->out_pos = 0;
  s->engine = engine;
  s->win_out = 0;
  s->fast_ready = 0;
}

// Takes the next input byte directly, for the header fields, which are
// read before the bit buffer is ever used.
[[nodiscard]] static i32 take_input_byte(InfState* s, u8* b) {
  if (s->in_pos == s->in_len) return 0;
  *b = s->in[s->in_pos++];
  return 1;
}

// ---- gzip header and trailer ----

// Moves to the next optional header field that FLG announces, in the
// order FNAME, FCOMMENT, FHCRC; `done_fields` holds the FLG bits of the
// zero-terminated fields already skipped. With none left, blocks follow.
static void gzip_next_after(InfState* s, u8 done_fields) {
  if ((s->flg & GZIP_FNAME) && !(done_fields & GZIP_FNAME)) {
    s->phase = INF_PHASE_GZIP_FNAME;
  } else if ((s->flg & GZIP_FCOMMENT) && !(done_fields & GZIP_FCOMMENT)) {
    s->phase = INF_PHASE_GZIP_FCOMMENT;
  } else if (s->flg & GZIP_FHCRC) {
    s->hdr_k = 0;
    s->phase = INF_PHASE_GZIP_FHCRC;
  } else {
    s->phase = INF_PHASE_BLOCK_HEADER;
  }
}

[[nodiscard]] static i32 gzip_decode_hdr(InfState* s) {
  while (s->hdr_n < GZIP_HDR_BYTES) {
    u8 b;
    if (!take_input_byte(s, &b)) return 0;
    switch (s->hdr_n) {
      case 0:
        if (b != GZIP_ID1) return inf_reject(s);
        break;
      case 1:
        if (b != GZIP_ID2) return inf_reject(s);
        break;
      case 2:
        if (b != GZIP_CM_DEFLATE) return inf_reject(s);
        break;
      case 3:
        s->flg = b;
        break;
      default:
        // MTIME, XFL and OS tell nothing the decoder needs.
        break;
    }
    ++s->hdr_n;
  }
  if (s->flg & GZIP_FEXTRA) {
    s->xlen = 0;
    s->hdr_k = 0;
    s->phase = INF_PHASE_GZIP_XLEN;
  } else {
    gzip_next_after(s, 0);
  }
  return 1;
}

[[nodiscard]] static i32 gzip_decode_xlen(InfState* s) {
  while (s->hdr_k < 2) {
    u8 b;
    if (!take_input_byte(s, &b)) return 0;
    s->xlen |= u32{b} << (8 * s->hdr_k);
    ++s->hdr_k;
  }
  while (s->xlen > 0) {
    u8 b;
    if (!take_input_byte(s, &b)) return 0;
    --s->xlen;
  }
  gzip_next_after(s, 0);
  return 1;
}

// Skips a zero-terminated field: the file name (after_name 1) or the
// comment (after_name 0). Neither has a length limit.
[[nodiscard]] static i32 gzip_skip_nul(InfState* s, i32 after_name) {
  for (;;) {
    u8 b;
    if (!take_input_byte(s, &b)) return 0;
    if (b == 0) break;
  }
  gzip_next_after(s, after_name ? GZIP_FNAME : GZIP_FNAME | GZIP_FCOMMENT);
  return 1;
}

[[nodiscard]] static i32 gzip_decode_fhcrc(InfState* s) {
  while (s->hdr_k < 2) {
    u8 b;
    if (!take_input_byte(s, &b)) return 0;
    ++s->hdr_k;
  }
  s->phase = INF_PHASE_BLOCK_HEADER;
  return 1;
}

[[nodiscard]] static i32 gzip_decode_trailer(InfState* s) {
  while (s->trl_n < GZIP_TRAILER_BYTES) {
    u8 b;
    if (s->bitcnt >= 8) {
      b = static_cast<u8>(peek_bits(s, 8));
      drop_bits(s, 8);
    } else if (!take_input_byte(s, &b)) {
      return 0;
    }
    if (s->trl_n < 4) {
      s->trl_crc |= u32{b} << (8 * s->trl_n);
    } else {
      s->trl_isize |= u32{b} << (8 * (s->trl_n - 4));
    }
    ++s->trl_n;
  }
  if ((s->crc ^ CRC32_INIT) != s->trl_crc || s->isize != s->trl_isize) return inf_reject(s);
  s->phase = INF_PHASE_DONE;
  return 1;
}

// ---- driver ----

// The steps that write output. The reference engine runs the bit-serial
// step. The fast engine runs its table-driven step first; where that
// declines (too little input or room, a decode the bit-serial step has
// begun, something exceptional), the bit-serial step goes on from there,
// with the window brought up to date for it, until the next clean
// boundary, and the fast step is tried again.
[[nodiscard]] static i32 inf_stored_step(InfState* s) {
  InfSteps steps = INF_STEP_ALL;
  if (s->engine == INF_ENGINE_FAST) {
    if (s->phase == INF_PHASE_STORED_LEN && !stored_read_len(s)) return 0;
    if (inflate_fast_stored(s)) return 1;
    steps = INF_STEP_ONE;
  }
  inflate_window_sync(s);
  i32 r = stored_decode(s, steps);
  s->win_out = s->out_pos;
  return r == INF_STEP_DONE_ONE ? 1 : r;
}

[[nodiscard]] static i32 inf_body_step(InfState* s) {
  InfSteps steps = INF_STEP_ALL;
  if (s->engine == INF_ENGINE_FAST) {
    if (inflate_fast_body(s)) return 1;
    steps = INF_STEP_ONE;
  }
  inflate_window_sync(s);
  i32 r = block_body_decode(s, steps);
  s->win_out = s->out_pos;
  return r == INF_STEP_DONE_ONE ? 1 : r;
}

// Runs one phase step: 1 when it finished (the phase has moved on), 0 when
// it waits for input or output space, -1 when it rejected the stream.
[[nodiscard]] static i32 inf_step(InfState* s) {
  switch (s->phase) {
    case INF_PHASE_GZIP_HDR:
      return gzip_decode_hdr(s);
    case INF_PHASE_GZIP_XLEN:
      return gzip_decode_xlen(s);
    case INF_PHASE_GZIP_FNAME:
      return gzip_skip_nul(s, 1);
    case INF_PHASE_GZIP_FCOMMENT:
      return gzip_skip_nul(s, 0);
    case INF_PHASE_GZIP_FHCRC:
      return gzip_decode_fhcrc(s);
    case INF_PHASE_BLOCK_HEADER:
      // A new block: its codes are not in the lookup tables yet.
      s->fast_ready = 0;
      return read_block_header(s);
    case INF_PHASE_STORED_LEN:
    case INF_PHASE_STORED_DATA:
      return inf_stored_step(s);
    case INF_PHASE_DYN_HEADER:
      return dyn_header_decode(s);
    case INF_PHASE_BLOCK_BODY:
      return inf_body_step(s);
    case INF_PHASE_GZIP_TRAILER:
      return gzip_decode_trailer(s);
    case INF_PHASE_DONE:
    case INF_PHASE_ERROR:
      break;
  }
  // The final phases are handled by the caller; any other value is a
  // corrupted record.
  return -1;
}

InfResult inflate_feed(InfState* s, const u8* in, u64 in_len, u8* out, u64 out_cap) {
  if (s->err) return {INF_REJECTED, 0, 0};
  s->in = in;
  s->in_len = in_len;
  s->in_pos = 0;
  s->out = out;
  s->out_cap = out_cap;
  s->out_pos = 0;
  s->win_out = 0;
  InfStatus status = INF_WAITING;
  for (;;) {
    if (s->phase == INF_PHASE_DONE) {
      status = INF_DONE;
      break;
    }
    i32 r = inf_step(s);
    if (r == 1) continue;
    if (r < 0) {
      // A step that rejected has set the error state; a record whose phase
      // is no known value is set to it here.
      if (s->phase != INF_PHASE_ERROR) (void)inf_reject(s);
      status = INF_REJECTED;
    }
    break;
  }
  // The window is read by the next call; the output area is not.
  inflate_window_sync(s);
  return {status, s->out_pos, s->in_pos};
}
