// What the listing commands share: the buffer a listing is staged in and
// the written form of a target.
#pragma once

#include "frame/text.h"
#include "frame/types.h"
#include "orp/archive/target.h"
#include "orp/settings/capacities.h"

// A target as the user reads it: the span's text, or "#velkor-system"
// for the empty target of the system root.
inline void listing_put_target(Text* out, const char* base, Span target) {
  if (target.len == 0) {
    text_str(out, TARGET_SYSTEM);
  } else {
    text_span(out, base, target);
  }
}
