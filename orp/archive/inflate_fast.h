// The gzip decoder's fast path: table-driven decoding of block bodies and
// bulk copies of stored blocks, used while plenty of input and output room
// remain. Only the decoder's driver and tests include this header.
//
// Every step here leaves the record exactly as the bit-serial steps of
// inflate_blocks.h would have left it at the same symbol: near the edges
// of the input or output, and at anything unusual (a code that matches
// nothing, a symbol without a meaning, a distance too far back), it hands
// back to them, which then give the very same result, counts, suspension
// points and rejections.
#pragma once

#include "frame/types.h"
#include "orp/archive/inflate_state.h"

// Decodes the body of the current block from body state INF_BODY_NORMAL:
// 1 when it has decoded the end-of-block symbol (next phase set), 0 when
// it stopped short and the bit-serial step must go on from where it left
// the record.
[[nodiscard]] i32 inflate_fast_body(InfState* s);

// Copies as much of a stored block as input and output allow: 1 when the
// block is complete (next phase set), 0 when the bit-serial step must go
// on.
[[nodiscard]] i32 inflate_fast_stored(InfState* s);

// Copies the output-area bytes not yet in the window (from win_out on)
// into it, as the bit-serial output path would have byte by byte.
void inflate_window_sync(InfState* s);
