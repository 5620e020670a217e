// The gzip stream decoder (RFC 1952 framing around RFC 1951 DEFLATE data):
// its public face.
//
// A resumable state machine: every call of `inflate_feed` gets one piece of
// input and one output area and decodes until the input is used up, the
// output area is full, the stream ends or it is found corrupt. All progress
// (header counters, bit buffer, Huffman codes, the 32 KiB history window,
// the running CRC-32) lives in one record, so the next call goes on at the
// exact bit where the last one stopped. Nothing is allocated and nothing is
// printed: a call's whole outcome is its one result record.
//
// The record (inflate_state.h) is visible here only because its user owns
// the storage; its fields belong to the decoder and are read and written
// by nobody else. The decoder's parts live behind inflate_blocks.h.
#pragma once

#include "frame/types.h"
#include "orp/archive/inflate_state.h"

// How a call of inflate_feed ended.
enum InfStatus : u32 {
  INF_WAITING = 0,   // the input is used up or the output area is full: call again
  INF_DONE = 1,      // the trailer has been checked; later calls return this at once
  INF_REJECTED = 2,  // the stream is corrupt; every later call returns this until inflate_init
};

// One call's whole outcome: how it ended, the bytes it put into the output
// area, and the input bytes it consumed. A waiting or rejected call has
// used the input it consumed; bytes after the trailer are never consumed.
struct InfResult {
  InfStatus status;
  u64 produced;
  u64 consumed;
};

// Resets the record to the start of a gzip member, to be decoded by the
// engine given.
void inflate_init(InfState* s, InfEngine engine = INF_ENGINE_FAST);

// Decodes from `in` (in_len bytes) into `out` (out_cap bytes). Each call
// starts at the first byte of `in` and of `out`: pass only unconsumed
// input and an emptied output area. Bytes of the area past the produced
// count may have been used as scratch; their contents mean nothing.
[[nodiscard]] InfResult inflate_feed(InfState* s, const u8* in, u64 in_len, u8* out, u64 out_cap);
