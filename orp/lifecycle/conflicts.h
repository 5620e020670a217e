// File ownership conflicts: before a package's files are placed, none of
// the regular files its archive would install may be recorded as
// belonging to another installed package. The check reads the list of
// the package's files and the installed table and writes nothing. Owns a
// hash index of the recorded paths, scratch rebuilt for each check.
#pragma once

#include "frame/types.h"
#include "orp/archive/tar.h"
#include "orp/installed/installed.h"

// Compares each path of the package's files (the first walk's list, in
// archive order) with the recorded paths of every installed package other
// than the one named by the name_len bytes at name (the records of the
// package itself are no clash: a reinstall or an upgrade). Paths are
// compared exactly, whatever the two packages' targets. The records of
// the name `excluded` (nullptr: none) are left out too: the installed
// version an upgrade replaces.
//
// 0 when nothing clashes; -1 after one line at the first clash, naming
// the path and its owner.
[[nodiscard]] i32 check_file_conflicts(const NewFiles& files, const InstTable& inst, const char* name,
                                       u64 name_len, const char* excluded);
