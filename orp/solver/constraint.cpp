// Constraints and candidate choice.
#include "orp/solver/constraint.h"

#include "frame/text.h"
#include "orp/index/version.h"

static bool ends_entry(char c) { return c == ' ' || c == '\t' || c == ','; }

// The length of text[from, len) up to the first byte that ends an entry.
static u64 run_before_end(const char* text, u64 from, u64 len) {
  u64 i = from;
  while (i < len && !ends_entry(text[i])) ++i;
  return i - from;
}

// Where the parts of a constraint lie: the name is text[0, name_run), the
// version text[ver_off, ver_off + ver_run). -1 for a lone "=".
struct ConstraintRuns {
  u64 name_run;
  u64 ver_off;
  u64 ver_run;
  CmpOp op;
};

[[nodiscard]] static i32 split_constraint(const char* text, u64 len, ConstraintRuns* out) {
  *out = {run_before_end(text, 0, len), 0, 0, CMP_ANY};
  for (u64 at = 0; at < len && !ends_entry(text[at]); ++at) {
    char c = text[at];
    bool eq_next = at + 1 < len && text[at + 1] == '=';
    CmpOp found = CMP_ANY;
    if (c == '>') {
      found = eq_next ? CMP_GE : CMP_GT;
    } else if (c == '<') {
      found = eq_next ? CMP_LE : CMP_LT;
    } else if (c == '=') {
      // Only "==" is an operator; a lone "=" makes the entry malformed.
      if (!eq_next) return -1;
      found = CMP_EQ;
    } else {
      continue;
    }
    const u64 from = at + (c == '=' || eq_next ? 2 : 1);
    *out = {at, from, run_before_end(text, from, len), found};
    return 0;
  }
  return 0;
}

i32 parse_constraint(const char* text, u64 len, char* name, u64 ncap, char* ver, u64 vcap, CmpOp* op) {
  *op = CMP_ANY;
  name[0] = 0;
  ver[0] = 0;
  ConstraintRuns r;
  if (split_constraint(text, len, &r) != 0) return -1;
  strcopy_n(name, text, r.name_run, ncap);
  if (r.op != CMP_ANY) strcopy_n(ver, text + r.ver_off, r.ver_run, vcap);
  *op = r.op;
  return 0;
}

// The length of the string a copy of n bytes into a buffer of cap bytes
// reads as: cut to cap - 1 bytes, and at the first NUL.
[[nodiscard]] static u64 copied_len(const char* bytes, u64 n, u64 cap) {
  const u64 take = n < cap - 1 ? n : cap - 1;
  u64 k = 0;
  while (k < take && bytes[k] != 0) ++k;
  return k;
}

i32 constraint_parts(const char* text, u64 len, u64 ncap, u64 vcap, ConstraintParts* out) {
  *out = {0, 0, 0, CMP_ANY};
  ConstraintRuns r;
  if (split_constraint(text, len, &r) != 0) return -1;
  *out = {copied_len(text, r.name_run, ncap), r.ver_off, copied_len(text + r.ver_off, r.ver_run, vcap), r.op};
  return 0;
}

i32 version_satisfies(const char* v, u64 vlen, CmpOp op, const char* want, u64 wlen) {
  if (op == CMP_ANY) return 1;
  i32 c = version_compare(v, vlen, want, wlen);
  switch (op) {
    case CMP_ANY:
      return 1;
    case CMP_GE:
      return c >= 0;
    case CMP_GT:
      return c > 0;
    case CMP_EQ:
      return c == 0;
    case CMP_LE:
      return c <= 0;
    case CMP_LT:
      return c < 0;
  }
  return 0;
}

i64 pkg_find_best_constrained(const PkgIndex& idx, const char* name, u64 nlen, CmpOp op, const char* want,
                              u64 wlen) {
  i64 best = -1;
  for (i64 p = pkg_name_first(idx, name, nlen); p >= 0; p = pkg_name_next(idx, static_cast<u64>(p))) {
    const PkgRow& row = idx.rows[p];
    if (!version_satisfies(idx.text + row.version.off, row.version.len, op, want, wlen)) continue;
    if (best < 0 || pkg_version_compare(idx, static_cast<u64>(p), static_cast<u64>(best)) > 0) best = p;
  }
  return best;
}
