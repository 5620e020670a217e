// File ownership conflicts: before a package's files are placed, none of
// the regular files its archive would install may be recorded as
// belonging to another installed package. The check reads the archive's
// headers and the installed table and writes nothing. Owns a hash index
// of the recorded paths, scratch rebuilt for each check.
#pragma once

#include "frame/types.h"
#include "orp/archive/tar.h"
#include "orp/installed/installed.h"

// Compares the path below `<prefix>files/` of every regular file of the
// tar data with the recorded paths of every installed package other than
// the one named by the name_len bytes at name (the records of the package
// itself are no clash: a reinstall or an upgrade). Paths are compared
// exactly, whatever the two packages' targets. Directories and other
// entry types never clash.
//
// 0 when nothing clashes; -1 after one line at the first clash (naming
// the path and its owner), or at a damaged header or a name kept outside
// its field: this is the first walk over every entry of the archive, so
// it reports what is wrong with it before anything of the package is
// written.
[[nodiscard]] i32 check_file_conflicts(const char* tar, u64 tar_len, const PkgPrefix& prefix, const InstTable& inst,
                                       const char* name, u64 name_len);
