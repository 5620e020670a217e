// The install pipeline's buffers.
#pragma once

#include "frame/types.h"

// A package archive is downloaded whole; it must be smaller than this.
inline constexpr u64 TARBALL_CAP = 4194304;

// The downloaded archive of the package being installed.
extern char deb_buf[TARBALL_CAP];
