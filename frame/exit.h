// The exit statuses of all five programs: 0 on success and 1 on failure;
// `orp` also ends with 2 for a missing or unknown command word, after its
// usage text.
#pragma once

#include "frame/types.h"

inline constexpr i32 EXIT_OK = 0;
inline constexpr i32 EXIT_FAIL = 1;
inline constexpr i32 EXIT_USAGE = 2;
