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

i32 parse_constraint(const char* text, u64 len, char* name, u64 ncap, char* ver, u64 vcap, CmpOp* op) {
  *op = CMP_ANY;
  name[0] = 0;
  ver[0] = 0;
  u64 at = 0;
  u64 op_len = 0;
  CmpOp found = CMP_ANY;
  for (; at < len && !ends_entry(text[at]); ++at) {
    char c = text[at];
    bool eq_next = at + 1 < len && text[at + 1] == '=';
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
    op_len = c == '=' || eq_next ? 2 : 1;
    break;
  }
  if (found == CMP_ANY) {
    strcopy_n(name, text, run_before_end(text, 0, len), ncap);
    return 0;
  }
  strcopy_n(name, text, at, ncap);
  u64 from = at + op_len;
  strcopy_n(ver, text + from, run_before_end(text, from, len), vcap);
  *op = found;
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
  for (u64 p = 0; p < idx.count; ++p) {
    const PkgRow& row = idx.rows[p];
    if (!name_eq_span(idx, row.name, name, nlen)) continue;
    if (!version_satisfies(idx.text + row.version.off, row.version.len, op, want, wlen)) continue;
    if (best < 0 || pkg_version_compare(idx, p, static_cast<u64>(best)) > 0) best = static_cast<i64>(p);
  }
  return best;
}
