// Progress lines.
#include "frame/progress.h"

#include "frame/kernel.h"
#include "frame/text.h"

static constexpr u64 MIB = 1048576;

void progress_begin(Progress* p, const char* prog, const char* what, const char* subject, u64 len, u64 step,
                    u64 steps, u64 total) {
  // Only a result of exactly 1 counts as watched; with any other answer progress_add just counts
  // bytes.
  p->watched = kern::is_terminal(kern::STDERR) == 1;
  p->prog = prog;
  p->what = what;
  strcopy_n(p->subject, subject, len, PROGRESS_SUBJECT_CAP);
  p->step = step;
  p->steps = steps;
  p->started_ms = p->watched ? kern::clock_ms() : 0;
  p->drawn_ms = 0;
  p->done = 0;
  p->total = total;
}

// Appends bytes as MiB with one decimal: "12.3".
static void put_mib(Text* t, u64 bytes) {
  // Works in whole tenths and cuts the rest: MIB / 10 is 104857, so 1572864 bytes give 15 tenths,
  // shown as "1.5".
  const u64 tenths = bytes / (MIB / 10);
  text_dec(t, tenths / 10);
  text_char(t, '.');
  text_dec(t, tenths % 10);
}

void progress_add(Progress* p, u64 n) {
  p->done += n;
  if (!p->watched) return;
  const u64 now = kern::clock_ms();
  if (now - p->started_ms < PROGRESS_DELAY_MS) return;
  // A drawn_ms of 0 means no line is up yet, so the first draw skips the redraw interval.
  if (p->drawn_ms != 0 && now - p->drawn_ms < PROGRESS_REDRAW_MS) return;
  p->drawn_ms = now;
  char line[256 + PROGRESS_SUBJECT_CAP];
  Text t = text_in(line, sizeof line);
  if (p->steps > 0) text_pieces(&t, {"[", piece_dec(p->step), "/", piece_dec(p->steps), "] "});
  text_pieces(&t, {p->what, " ", p->subject, ": "});
  put_mib(&t, p->done);
  if (p->total > 0) {
    text_str(&t, " of ");
    put_mib(&t, p->total);
  }
  text_str(&t, " MiB, ");
  // Bytes per second over the step so far.
  const u64 ms = now - p->started_ms;
  // Dividing before multiplying keeps done * 1000 from overflowing, and the second term restores
  // the remainder: 5000000 bytes in 1500 ms give 3333000 + 333 = 3333333.
  put_mib(&t, ms == 0 ? 0 : p->done / ms * 1000 + p->done % ms * 1000 / ms);
  text_str(&t, " MiB/s");
  status_show(kern::STDERR, {p->prog, ": ", {t.data, t.len}});
}

void progress_end(Progress* p) {
  // A step that never drew leaves the status line alone, and the reset makes a second call do
  // nothing.
  if (p->drawn_ms != 0) status_clear();
  p->drawn_ms = 0;
}
