// File ownership conflicts: before a package's files are placed, none of
// the regular files its archive would install may be recorded as
// belonging to another installed package. The check reads the list of
// the package's files and the installed table and writes nothing. Owns a
// hash index of the recorded paths, scratch rebuilt for each check.
#pragma once

#include "frame/types.h"
#include "orp/archive/tar.h"
#include "orp/installed/installed.h"

// Compares each file of the package (the first walk's list, in archive
// order), placed under the directory of its target, the target_len bytes
// at target, with the files recorded for every installed package other
// than the one named by the name_len bytes at name (the records of the
// package itself are no clash: a reinstall or an upgrade). Files are the
// same when their paths on disk are: the target's directory (target_base:
// "/" or "/var/lib/distros/default/", whatever the --target-prefix=
// override, which is the same for all) joined to the path, both in normal
// form (path_normalise), so a path recorded by an earlier version as its
// archive spelt it is compared by the file it names, and a #distro
// package's etc/conf is a #velkor-system package's
// var/lib/distros/default/etc/conf. A package or record of the #esp
// target places no files and clashes with nothing. The records of the
// name `excluded` (nullptr: none) are left out too: the installed version
// an upgrade replaces.
//
// 0 when nothing clashes; -1 after one line at the first clash, naming
// the package's path and the first owner in table order.
[[nodiscard]] i32 check_file_conflicts(const NewFiles& files, const char* target, u64 target_len,
                                       const InstTable& inst, const char* name, u64 name_len,
                                       const char* excluded);
