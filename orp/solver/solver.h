// The solver: turns one package spec into the repository packages to
// install and the order to install them in.
//
// Requests (a name with a version constraint) are taken first in, first
// out, starting with the spec's; each is settled, in this order, by
//
// 1. the package already chosen for that name in this solve, whose
//    version must satisfy it (the first choice stands; there is no
//    backtracking);
// 2. an installed package of that name, whose version must satisfy it;
//    it is not installed again and its dependencies are not followed
//    (installed packages are never upgraded or replaced here);
// 3. the highest version in the index of exactly that name that
//    satisfies it ("provides" plays no part), after the declared
//    conflicts are checked: the candidate's against the chosen and the
//    installed packages, then the chosen packages' and the installed
//    packages' against the candidate. A conflicts entry is read like a
//    dependency entry and names the versions of its package that satisfy
//    it (a bare name, every version). An installed package's conflicts
//    are those of the index entry of its exact name and version; one the
//    index no longer holds declares none. The chosen package's dependency
//    entries become new requests.
//
// The chosen packages are then put in install order by a depth-first walk
// of who depends on whom: dependencies first, the spec's package last. A
// dependency cycle is no error; of a cycle, the package reached first is
// installed last.
//
// Each solve starts with an empty queue and edge list of its own; the
// result is the caller's record. A dependency request points at its entry
// in the index text, its name cut to REQ_NAME_CAP - 1 bytes and its
// version to REQ_VER_CAP - 1, so a longer name is looked up by its first
// 127 bytes.
//
// Every lookup goes through a hash index: the index's rows and the
// installed records by name (built with each table), the chosen packages
// by name and their conflicts entries by the name they give (built as the
// solve chooses), the installed packages' conflicts entries by the name
// they give (built at the start of each solve). A solve costs in
// proportion to its requests, the entries of the packages it looks at and
// the installed packages, whatever the size of the index.
// The capacities (RES_MAX, QUEUE_MAX, ADJ_MAX) are in
// orp/settings/capacities.h.
#pragma once

#include "frame/types.h"
#include "orp/index/index.h"
#include "orp/installed/installed.h"
#include "orp/settings/capacities.h"
#include "orp/solver/spec.h"

// What a solve chose. Install the package-table row pkg[order[k]] for k
// from 0 to order_n - 1; a count of 0 means there is nothing to install.
struct Solution {
  i64 pkg[RES_MAX];    // package-table rows in the order chosen; pkg[0]
                       // is the spec's package whenever anything is chosen
  u64 count;           // packages chosen
  u64 order[RES_MAX];  // positions in pkg, in install order
  u64 order_n;         // equal to count after a successful solve
};

// Resolves the spec against the package table and the installed table.
// 0 with *out filled, or -1 after one message on standard error naming
// the request that could not be settled, the conflict (or a candidate's
// malformed conflicts entry), or the capacity that ran out. After a failure *out holds whatever the solve had
// reached; it must not be used.
// The records of the name `excluded` (nullptr: none) count as not
// installed: the solve of an upgrade, which replaces them.
[[nodiscard]] i32 solve(const PkgIndex& idx, const InstTable& inst, const PkgSpec& spec, const char* excluded,
                        Solution* out);
