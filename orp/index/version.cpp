// Version order and package lookup.
#include "orp/index/version.h"

#include "frame/text.h"

static u64 build_metadata_start(const char* v, u64 len) {
  for (u64 i = 0; i < len; ++i) {
    if (v[i] == '+') return i;
  }
  return len;
}

static u64 skip_digits(const char* v, u64 pos, u64 end) {
  while (pos < end && text_is_digit(v[pos])) ++pos;
  return pos;
}

// Compares the digit runs a[as, ae) and b[bs, be) as decimal numbers of any
// size; an empty run is 0.
static i32 compare_number(const char* a, u64 as, u64 ae, const char* b, u64 bs, u64 be) {
  while (as < ae && a[as] == '0') ++as;
  while (bs < be && b[bs] == '0') ++bs;
  if (ae - as != be - bs) return ae - as < be - bs ? -1 : 1;
  for (; as < ae; ++as, ++bs) {
    if (a[as] != b[bs]) return static_cast<u8>(a[as]) < static_cast<u8>(b[bs]) ? -1 : 1;
  }
  return 0;
}

// Reads one component of the numeric part at *pos and steps over the "."
// after it. A byte that is neither a digit nor "." ends the numeric part:
// *stuck is set and *pos stays on that byte. A version whose numeric part
// has ended yields empty components (0).
static void next_component(const char* v, u64* pos, u64 end, bool* stuck, u64* cs, u64* ce) {
  *cs = *pos;
  if (*stuck) {
    *ce = *pos;
    return;
  }
  *pos = skip_digits(v, *pos, end);
  *ce = *pos;
  if (*pos >= end) return;
  if (v[*pos] == '.') {
    ++*pos;
  } else {
    *stuck = true;
  }
}

// Rank of a suffix byte within a non-digit run; 0 stands for the end of
// the run. "~" sorts before the end, letters after it, everything else
// after the letters.
static i32 suffix_rank(char c) {
  if (c == '~') return -1;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return c;
  return static_cast<u8>(c) + 256;
}

// Compares the suffixes a[ia, ea) and b[ib, eb): alternating runs of
// non-digits (byte by byte by rank) and digits (as numbers).
static i32 compare_suffix(const char* a, u64 ia, u64 ea, const char* b, u64 ib, u64 eb) {
  while (ia < ea || ib < eb) {
    for (;;) {
      bool more_a = ia < ea && !text_is_digit(a[ia]);
      bool more_b = ib < eb && !text_is_digit(b[ib]);
      if (!more_a && !more_b) break;
      i32 ra = more_a ? suffix_rank(a[ia]) : 0;
      i32 rb = more_b ? suffix_rank(b[ib]) : 0;
      if (ra != rb) return ra < rb ? -1 : 1;
      ia += more_a;
      ib += more_b;
    }
    u64 as = ia;
    u64 bs = ib;
    ia = skip_digits(a, ia, ea);
    ib = skip_digits(b, ib, eb);
    i32 c = compare_number(a, as, ia, b, bs, ib);
    if (c != 0) return c;
  }
  return 0;
}

i32 version_compare(const char* a, u64 alen, const char* b, u64 blen) {
  u64 ea = build_metadata_start(a, alen);
  u64 eb = build_metadata_start(b, blen);
  u64 ia = 0;
  u64 ib = 0;
  bool stuck_a = false;
  bool stuck_b = false;
  // Every round consumes a byte of a version or ends its numeric part, so
  // the loop ends.
  while ((ia < ea && !stuck_a) || (ib < eb && !stuck_b)) {
    u64 as = 0;
    u64 ae = 0;
    u64 bs = 0;
    u64 be = 0;
    next_component(a, &ia, ea, &stuck_a, &as, &ae);
    next_component(b, &ib, eb, &stuck_b, &bs, &be);
    i32 c = compare_number(a, as, ae, b, bs, be);
    if (c != 0) return c;
  }
  return compare_suffix(a, stuck_a ? ia : ea, ea, b, stuck_b ? ib : eb, eb);
}

i32 name_eq_span(const PkgIndex& idx, Span s, const char* name, u64 nlen) {
  return bytes_eq(idx.text + s.off, s.len, name, nlen);
}

i32 ver_eq_span(const PkgIndex& idx, Span s, const char* ver, u64 vlen) {
  return bytes_eq(idx.text + s.off, s.len, ver, vlen);
}

i32 pkg_version_compare(const PkgIndex& idx, u64 a, u64 b) {
  const Span va = idx.rows[a].version;
  const Span vb = idx.rows[b].version;
  return version_compare(idx.text + va.off, va.len, idx.text + vb.off, vb.len);
}

i64 pkg_find_best(const PkgIndex& idx, const char* name, u64 nlen) {
  // The rows of the name come in index order: a later row replaces the
  // best only with a strictly higher version.
  i64 best = pkg_name_first(idx, name, nlen);
  if (best < 0) return -1;
  for (i64 i = pkg_name_next(idx, static_cast<u64>(best)); i >= 0; i = pkg_name_next(idx, static_cast<u64>(i))) {
    if (pkg_version_compare(idx, static_cast<u64>(i), static_cast<u64>(best)) > 0) best = i;
  }
  return best;
}

i64 pkg_find_exact(const PkgIndex& idx, const char* name, u64 nlen, const char* ver, u64 vlen) {
  for (i64 i = pkg_name_first(idx, name, nlen); i >= 0; i = pkg_name_next(idx, static_cast<u64>(i))) {
    if (ver_eq_span(idx, idx.rows[i].version, ver, vlen)) return i;
  }
  return -1;
}
