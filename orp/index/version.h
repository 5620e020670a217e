// The one version order of the system, and the lookups of the package
// table by name that use it.
//
// A version is compared in two parts. Everything from its first "+" on is
// build metadata and never matters.
//
// 1. The numeric part: dot-separated components of decimal digits,
//    compared as numbers (01 equals 1; a component of any length is
//    compared by its value, so one too large for 64 bits still orders
//    above every smaller one). An empty component counts as 0, and a
//    version that has run out of components continues with zeros, so 1,
//    1.0 and 1.0.0 are equal and 1.10 follows 1.9. The numeric part ends
//    at the first byte that is neither a digit nor a "." (a letter, "-",
//    "~", ...); from there on the version again continues with zeros.
//    1.2a therefore follows 1.1 and precedes 1.2.1 and 1.3.
//
// 2. The suffix: the bytes from that first other byte up to the build
//    metadata (empty for versions of digits and dots only). It decides
//    only between versions whose numeric parts are equal, the way Debian
//    orders version strings: the suffix is a run of non-digits, a run of
//    digits, a run of non-digits, and so on. Non-digit runs are compared
//    byte by byte, with "~" before the end of the run, the end before any
//    letter, and letters before every other byte; digit runs are compared
//    as numbers. So 1.2~rc1 < 1.2~rc2 < 1.2 < 1.2a < 1.2b < 1.2-1, and
//    1.2.0a equals 1.2a.
//
// Both parts are total orders, and the pair is compared part by part, so
// the order is total and transitive and every comparison ends. Equal in
// this order does not mean equal bytes: lookups by exact version compare
// bytes (`ver_eq_span`).
#pragma once

#include "frame/types.h"
#include "orp/index/index.h"

// -1, 0 or 1 as version a orders before, equal to or after version b.
// Neither needs a NUL; either may lie in any buffer.
[[nodiscard]] i32 version_compare(const char* a, u64 alen, const char* b, u64 blen);

// 1 when the span of the index text holds exactly the nlen bytes of name.
[[nodiscard]] i32 name_eq_span(const PkgIndex& idx, Span s, const char* name, u64 nlen);
// The same byte test, for a version (not the version order).
[[nodiscard]] i32 ver_eq_span(const PkgIndex& idx, Span s, const char* ver, u64 vlen);

// -1, 0 or 1 as the versions of rows a and b order.
[[nodiscard]] i32 pkg_version_compare(const PkgIndex& idx, u64 a, u64 b);

// The row with exactly this name and the highest version; among versions
// that compare equal, the first in index order. -1 when none.
[[nodiscard]] i64 pkg_find_best(const PkgIndex& idx, const char* name, u64 nlen);

// The first row whose name and version are byte for byte these. -1 when
// none.
[[nodiscard]] i64 pkg_find_exact(const PkgIndex& idx, const char* name, u64 nlen, const char* ver, u64 vlen);
