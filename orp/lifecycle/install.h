// The install pipeline and the buffers it passes through the archive code:
// the downloaded archive and the tar data it expands to.
#pragma once

#include "frame/types.h"
#include "orp/archive/tar.h"

// A package archive is downloaded whole; it must be smaller than this.
inline constexpr u64 TARBALL_CAP = 4194304;

// The downloaded archive of the package being installed.
extern char deb_buf[TARBALL_CAP];
// Its tar data, decompressed.
extern char tar_buf[TAR_CAP];
