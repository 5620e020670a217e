// Fuzz target of constraints: the input's first line is a constraint text,
// each further line a version. Properties:
// - the text is read by its rules, modelled here on strings: the first
//   ">", "<" or "==" before any space, tab or "," is the operator (">="
//   and "<=" taken whole), a lone "=" there makes the text malformed, the
//   name is what comes before the operator (or before the end of the
//   entry), the version what follows it up to the end of the entry, each
//   cut to its buffer;
// - each operator holds for a version exactly as the version order says,
//   so >= is > or ==, <= is < or ==, and exactly one of <, ==, > holds;
// - the best package for the constraint among packages of the versions
//   given satisfies it, no satisfying package has a higher version, and
//   none before it in the index an equal one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/orp_tables.h"
#include "orp/index/index.h"
#include "orp/index/version.h"
#include "orp/solver/constraint.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::size_t NAME_CAP = 128;
constexpr std::size_t VER_CAP = 64;
constexpr std::size_t MAX_VERSIONS = 16;

bool model_ends_entry(char c) { return c == ' ' || c == '\t' || c == ','; }

std::string stored(const std::string& s, std::size_t cap) {
  std::string v = s.substr(0, cap - 1);
  return v.substr(0, v.find('\0'));
}

std::string until_end_of_entry(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && !model_ends_entry(s[i])) ++i;
  return s.substr(0, i);
}

struct Model {
  int result;
  CmpOp op;
  std::string name;
  std::string ver;
};

Model model(const std::string& text) {
  for (std::size_t at = 0; at < text.size() && !model_ends_entry(text[at]); ++at) {
    const char c = text[at];
    const bool eq_next = at + 1 < text.size() && text[at + 1] == '=';
    CmpOp op;
    if (c == '>') {
      op = eq_next ? CMP_GE : CMP_GT;
    } else if (c == '<') {
      op = eq_next ? CMP_LE : CMP_LT;
    } else if (c == '=') {
      if (!eq_next) return {-1, CMP_ANY, "", ""};
      op = CMP_EQ;
    } else {
      continue;
    }
    const std::size_t op_len = (c == '=' || eq_next) ? 2 : 1;
    return {0, op, stored(text.substr(0, at), NAME_CAP),
            stored(until_end_of_entry(text.substr(at + op_len)), VER_CAP)};
  }
  return {0, CMP_ANY, stored(until_end_of_entry(text), NAME_CAP), ""};
}

bool holds(CmpOp op, i32 c) {
  switch (op) {
    case CMP_ANY:
      return true;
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
  return false;
}

i32 sat(const std::string& v, CmpOp op, const std::string& want) {
  return version_satisfies(v.data(), v.size(), op, want.data(), want.size());
}

Span append(PkgIndex* idx, const std::string& s) {
  Span span{static_cast<u32>(idx->len), static_cast<u32>(s.size())};
  s.copy(idx->text + idx->len, s.size());
  idx->len += s.size();
  return span;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The versions must fit the index text together.
  if (size > INDEX_CAP / (MAX_VERSIONS + 1)) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = input.find('\n', start);
    lines.push_back(input.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos || lines.size() > MAX_VERSIONS) break;
    start = nl + 1;
  }

  // Exactly sized blocks, so that the sanitizers see any access beyond
  // them.
  const std::vector<char> text(lines[0].begin(), lines[0].end());
  std::vector<char> name(NAME_CAP, 'x');
  std::vector<char> ver(VER_CAP, 'x');
  CmpOp op = CMP_LT;
  const i32 r = parse_constraint(text.data(), text.size(), name.data(), NAME_CAP, ver.data(), VER_CAP, &op);
  const Model m = model(lines[0]);
  check(r == m.result && op == m.op);
  check(std::memchr(name.data(), 0, NAME_CAP) != nullptr && std::memchr(ver.data(), 0, VER_CAP) != nullptr);
  check(m.name == name.data() && m.ver == ver.data());
  if (r != 0) return 0;

  const std::string want = ver.data();
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const std::string& v = lines[k];
    const i32 c = version_compare(v.data(), v.size(), want.data(), want.size());
    check(sat(v, op, want) == (holds(op, c) ? 1 : 0));
    const i32 lt = sat(v, CMP_LT, want);
    const i32 eq = sat(v, CMP_EQ, want);
    const i32 gt = sat(v, CMP_GT, want);
    check(lt + eq + gt == 1);
    check(sat(v, CMP_GE, want) == (gt | eq) && sat(v, CMP_LE, want) == (lt | eq));
    check(sat(v, CMP_ANY, want) == 1);
  }

  // A package of the constraint's name for each version line, and one of
  // another name in between.
  PkgIndex& idx = pkg_index;
  idx.len = 0;
  idx.count = 0;
  const std::string pkg_name = name.data();
  const std::string other = pkg_name + "-other";
  for (std::size_t k = 1; k < lines.size(); ++k) {
    PkgRow& row = idx.rows[idx.count++];
    row = PkgRow{};
    row.name = append(&idx, k == 2 ? other : pkg_name);
    row.version = append(&idx, lines[k]);
  }
  pkg_index_names(&idx);
  const i64 best = pkg_find_best_constrained(idx, pkg_name.data(), pkg_name.size(), op, want.data(), want.size());
  check(best >= -1 && best < static_cast<i64>(idx.count));
  for (u64 p = 0; p < idx.count; ++p) {
    if (!name_eq_span(idx, idx.rows[p].name, pkg_name.data(), pkg_name.size())) continue;
    const Span v = idx.rows[p].version;
    if (!version_satisfies(idx.text + v.off, v.len, op, want.data(), want.size())) continue;
    check(best >= 0);
    const i32 c = pkg_version_compare(idx, p, static_cast<u64>(best));
    check(c < 0 || (c == 0 && p >= static_cast<u64>(best)));
  }
  if (best >= 0) {
    const PkgRow& row = idx.rows[best];
    check(name_eq_span(idx, row.name, pkg_name.data(), pkg_name.size()) == 1);
    check(version_satisfies(idx.text + row.version.off, row.version.len, op, want.data(), want.size()) == 1);
  }
  return 0;
}
