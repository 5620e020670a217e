// Dependency constraints and the choice of a package for one.
//
// A constraint is a name, an operator and a version, read from a text such
// as a "depends" entry of the index or a rewritten package spec: a name,
// optionally followed directly by ">=", ">", "==", "<=" or "<" and a
// version. The entry ends at the first space, tab or ","; whatever
// follows is ignored, and spaces are never skipped.
#pragma once

#include "frame/types.h"
#include "orp/index/index.h"

// Operator codes; stored as they are, so the numbering is fixed.
enum CmpOp : i32 {
  CMP_ANY = 0,  // no operator: any version
  CMP_GE = 1,   // ">="
  CMP_GT = 2,   // ">"
  CMP_EQ = 3,   // "=="
  CMP_LE = 4,   // "<="
  CMP_LT = 5,   // "<"
};

// Reads text[0, len) into name (at most ncap - 1 bytes), ver (at most
// vcap - 1 bytes; empty for CMP_ANY) and *op. 0, or -1 for a lone "="
// (the outputs then stay empty). Prints nothing.
[[nodiscard]] i32 parse_constraint(const char* text, u64 len, char* name, u64 ncap, char* ver, u64 vcap,
                                   CmpOp* op);

// The parts of the same text as parse_constraint reads them, in place: the
// name is text[0, name_len), the version text[ver_off, ver_off + ver_len)
// (empty for CMP_ANY), each as long as the string its copy would hold (cut
// to ncap - 1 and vcap - 1 bytes, and at a NUL). 0, or -1 for a lone "="
// (the parts then empty).
struct ConstraintParts {
  u64 name_len;
  u64 ver_off;
  u64 ver_len;
  CmpOp op;
};
[[nodiscard]] i32 constraint_parts(const char* text, u64 len, u64 ncap, u64 vcap, ConstraintParts* out);

// 1 when version v satisfies the operator against the wanted version, in
// the version order (so "==" holds for versions that differ only in build
// metadata); CMP_ANY always holds.
[[nodiscard]] i32 version_satisfies(const char* v, u64 vlen, CmpOp op, const char* want, u64 wlen);

// The package-table row with this exact name whose version satisfies the
// constraint and is the highest; the first in index order among equal
// versions. -1 when none fits.
[[nodiscard]] i64 pkg_find_best_constrained(const PkgIndex& idx, const char* name, u64 nlen, CmpOp op,
                                            const char* want, u64 wlen);
