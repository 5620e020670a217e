// Progress of a long step, for someone watching: once a step has run for
// a second, a status line on standard error (text.h) says what it is at,
// "[n/m] <what> <subject>: <done> of <total> MiB, <rate> MiB/s", redrawn
// in place a few times a second, and erased when the step ends. When
// standard error is not a terminal nothing is ever written, so what a
// script reads stays exactly what it was.
#pragma once

#include "frame/types.h"

// A step shows nothing before it has run this long, and redraws no more
// often than this.
inline constexpr u64 PROGRESS_DELAY_MS = 1000;
inline constexpr u64 PROGRESS_REDRAW_MS = 200;
// The subject (a package's name and version) is cut to this size.
inline constexpr u64 PROGRESS_SUBJECT_CAP = 160;

struct Progress {
  bool watched;  // standard error is a terminal
  const char* prog;
  const char* what;  // "downloading", "installing"
  char subject[PROGRESS_SUBJECT_CAP];
  u64 step;   // this is step `step` of `steps` (0 of 0: not counted)
  u64 steps;
  u64 started_ms;
  u64 drawn_ms;  // 0: not drawn yet
  u64 done;      // bytes so far
  u64 total;     // bytes in all; 0 when not known
};

// Starts a step of program `prog`: `what` is done to the subject (len
// bytes), step `step` of `steps`, `total` bytes in all (0: not known).
void progress_begin(Progress* p, const char* prog, const char* what, const char* subject, u64 len, u64 step,
                    u64 steps, u64 total);

// Counts n more bytes done, and redraws when it is time.
void progress_add(Progress* p, u64 n);

// Ends the step: erases its line if it was drawn.
void progress_end(Progress* p);
