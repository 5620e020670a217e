// Fuzz target of the solver: the input describes an index, an installed
// table and two package specs, A and B (the format is below; every input
// means something). A is solved, then B, then A again into a record that
// holds B's result, then A once more into the record of the first; the
// three solves of A must agree, so no solve depends on what an earlier
// one left in the solver's scratch or in the caller's record. Every
// successful solve must give:
// - an install order that holds every chosen package exactly once, one
//   package per name, none of them installed already;
// - the spec's package first among the chosen and last in the order
//   (nothing chosen only when an installed package satisfies the spec);
// - every request met: the spec's and each dependency of a chosen package
//   by the chosen package of that name, or else by the first installed
//   one ("provides" never stands in for a name);
// - a dependency installed before its dependent unless the dependency
//   depends back on it, directly or not;
// - no declared conflict of a chosen package with another chosen one or
//   an installed one;
// - for each name the highest version that meets all its requests, the
//   first in the index among equal versions.
//
// The format, read byte by byte; missing bytes read as 0. A name is one
// byte k: below 240, k % 80 names "a" to "z", then "n26" to "n79"; from
// 240 on, a name of 120 bytes, 119 "l" and a letter. A version is one of the
// 16 of VERSIONS. An entry (depends or conflicts) is a name byte and a
// byte whose low three bits pick one of the 8 OPS and the next four bits
// a version; its text is name, operator, version ("" leaves the version
// out).
//
//   rows % 128, installed % 16
//   per row: name, version % 16, f; f & 7 depends entries, (f >> 3) & 3
//            conflicts entries, (f >> 5) & 1 provides names
//   per installed record: name, version % 16
//   spec A, spec B: name, s; (s & 15) % 9: 0 the bare name, 1 "@" and
//            the version s >> 4, 2 to 8 OPS[1 to 7] and that version
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/orp_tables.h"
#include "orp/index/index.h"
#include "orp/index/version.h"
#include "orp/installed/installed.h"
#include "orp/solver/constraint.h"
#include "orp/solver/solver.h"

// Solves a spec as the command line gives it.
[[nodiscard]] static i32 solve(const PkgIndex& idx, const InstTable& inst, const char* text, Solution* out) {
  PkgSpec spec;
  if (spec_read(text, &spec) != 0) return -1;
  return solve(idx, inst, spec, nullptr, out);
}

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr const char* VERSIONS[16] = {"1",      "1.0",    "2",    "2.0",     "1.5", "10",   "0",   "",
                                      "1.0+b1", "2.0+b2", "1.2a", "1.2~rc1", "3",   "1.10", "1.9", "01.0"};
// A lone "=" makes an entry malformed; a space ends it before the
// operator.
constexpr std::size_t LONG_NAME_LEN = 120;
constexpr const char* OPS[8] = {"", ">=", ">", "==", "<=", "<", "=", " >="};
// Fewer rows than this, so no solve chooses more packages.
constexpr std::size_t ROWS_MAX = 128;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

std::string name_of(std::uint8_t b) {
  // Names longer than most, still whole in a request.
  if (b >= 240) return std::string(LONG_NAME_LEN - 1, 'l') + static_cast<char>('a' + (b - 240));
  const int k = b % 80;
  std::string name(1, k < 26 ? static_cast<char>('a' + k) : 'n');
  if (k >= 26) name += std::to_string(k);
  return name;
}

std::string entry_of(Reader* in) {
  const std::string name = name_of(in->next());
  const std::uint8_t b = in->next();
  const char* op = OPS[b & 7];
  return name + op + (op[0] == 0 ? "" : VERSIONS[(b >> 3) % 16]);
}

std::string spec_of(Reader* in) {
  const std::string name = name_of(in->next());
  const std::uint8_t s = in->next();
  const int form = (s & 15) % 9;
  const std::string ver = VERSIONS[s >> 4];
  if (form == 0) return name;
  if (form == 1) return name + "@" + ver;
  return name + OPS[form - 1] + ver;
}

Span append(char* text, u64* len, const std::string& s) {
  Span span{static_cast<u32>(*len), static_cast<u32>(s.size())};
  s.copy(text + *len, s.size());
  *len += s.size();
  return span;
}

void read_tables(Reader* in, PkgIndex* idx, InstTable* inst) {
  idx->len = idx->count = idx->depends_n = idx->conflicts_n = idx->provides_n = 0;
  inst->len = inst->count = inst->files_n = 0;
  const int rows = in->next() % ROWS_MAX;
  const int installed = in->next() % 16;
  for (int i = 0; i < rows; ++i) {
    PkgRow& row = idx->rows[idx->count++];
    row = PkgRow{};
    row.name = append(idx->text, &idx->len, name_of(in->next()));
    row.version = append(idx->text, &idx->len, VERSIONS[in->next() % 16]);
    const std::uint8_t f = in->next();
    row.depends = {static_cast<u32>(idx->depends_n), static_cast<u32>(f & 7)};
    for (int k = 0; k < (f & 7); ++k) idx->depends[idx->depends_n++] = append(idx->text, &idx->len, entry_of(in));
    row.conflicts = {static_cast<u32>(idx->conflicts_n), static_cast<u32>((f >> 3) & 3)};
    for (int k = 0; k < ((f >> 3) & 3); ++k) {
      idx->conflicts[idx->conflicts_n++] = append(idx->text, &idx->len, entry_of(in));
    }
    row.provides = {static_cast<u32>(idx->provides_n), static_cast<u32>((f >> 5) & 1)};
    if ((f >> 5) & 1) idx->provides[idx->provides_n++] = append(idx->text, &idx->len, name_of(in->next()));
  }
  for (int i = 0; i < installed; ++i) {
    InstRow& row = inst->rows[inst->count++];
    row = InstRow{};
    row.name = append(inst->text, &inst->len, name_of(in->next()));
    row.version = append(inst->text, &inst->len, VERSIONS[in->next() % 16]);
  }
  pkg_index_names(idx);
  inst_index_names(inst);
}

std::string span_text(const char* text, Span s) { return std::string(text + s.off, s.len); }

struct Request {
  std::string name;
  CmpOp op;
  std::string ver;
};

Request constraint_of(const std::string& text) {
  char name[REQ_NAME_CAP];
  char ver[REQ_VER_CAP];
  CmpOp op = CMP_ANY;
  check(parse_constraint(text.data(), text.size(), name, sizeof name, ver, sizeof ver, &op) == 0);
  return {name, op, ver};
}

bool satisfies(const std::string& v, const Request& q) {
  return version_satisfies(v.data(), v.size(), q.op, q.ver.data(), q.ver.size()) == 1;
}

void check_solution(const PkgIndex& idx, const InstTable& inst, const std::string& spec, const Solution& sol) {
  const u64 n = sol.count;
  check(n <= RES_MAX && sol.order_n == n);
  std::vector<std::string> names(n), versions(n);
  std::vector<u64> place(n, RES_MAX);
  for (u64 k = 0; k < n; ++k) {
    check(sol.order[k] < n && place[sol.order[k]] == RES_MAX);
    place[sol.order[k]] = k;
  }
  for (u64 p = 0; p < n; ++p) {
    check(sol.pkg[p] >= 0 && static_cast<u64>(sol.pkg[p]) < idx.count);
    names[p] = span_text(idx.text, idx.rows[sol.pkg[p]].name);
    versions[p] = span_text(idx.text, idx.rows[sol.pkg[p]].version);
    for (u64 q = 0; q < p; ++q) check(names[q] != names[p]);
  }
  auto chosen = [&](const std::string& name) -> i64 {
    for (u64 p = 0; p < n; ++p) {
      if (names[p] == name) return static_cast<i64>(p);
    }
    return -1;
  };
  auto installed = [&](const std::string& name) -> i64 {
    for (u64 i = 0; i < inst.count; ++i) {
      if (span_text(inst.text, inst.rows[i].name) == name) return static_cast<i64>(i);
    }
    return -1;
  };

  // The spec with its first "@" read as "==".
  std::string rewritten = spec;
  if (std::size_t at = rewritten.find('@'); at != std::string::npos) rewritten.replace(at, 1, "==");
  const Request root = constraint_of(rewritten);
  if (n > 0) check(names[0] == root.name && place[0] == n - 1);

  // Every request, and the dependency edges between chosen packages.
  std::vector<Request> requests = {root};
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
  for (u64 p = 0; p < n; ++p) {
    check(installed(names[p]) < 0);
    const PkgRow& row = idx.rows[sol.pkg[p]];
    for (u32 k = 0; k < row.depends.count; ++k) {
      requests.push_back(constraint_of(span_text(idx.text, idx.depends[row.depends.start + k])));
      const i64 q = chosen(requests.back().name);
      if (q >= 0) reach[p][static_cast<u64>(q)] = true;
    }
  }
  for (const Request& q : requests) {
    const i64 p = chosen(q.name);
    if (p >= 0) {
      check(satisfies(versions[p], q));
    } else {
      const i64 i = installed(q.name);
      check(i >= 0 && satisfies(span_text(inst.text, inst.rows[i].version), q));
    }
  }

  // Dependencies first, outside cycles.
  std::vector<std::vector<bool>> edge = reach;
  for (u64 m = 0; m < n; ++m) {
    for (u64 a = 0; a < n; ++a) {
      if (!reach[a][m]) continue;
      for (u64 b = 0; b < n; ++b) {
        if (reach[m][b]) reach[a][b] = true;
      }
    }
  }
  for (u64 p = 0; p < n; ++p) {
    for (u64 q = 0; q < n; ++q) {
      if (edge[p][q] && p != q && !reach[q][p]) check(place[q] < place[p]);
    }
  }

  // No declared conflict.
  for (u64 p = 0; p < n; ++p) {
    const PkgRow& row = idx.rows[sol.pkg[p]];
    for (u32 k = 0; k < row.conflicts.count; ++k) {
      const std::string e = span_text(idx.text, idx.conflicts[row.conflicts.start + k]);
      const i64 q = chosen(e);
      check((q < 0 || static_cast<u64>(q) == p) && installed(e) < 0);
    }
  }

  // The best version for all of a name's requests.
  for (u64 p = 0; p < n; ++p) {
    for (u64 r = 0; r < idx.count; ++r) {
      if (span_text(idx.text, idx.rows[r].name) != names[p]) continue;
      const std::string v = span_text(idx.text, idx.rows[r].version);
      bool meets_all = true;
      for (const Request& q : requests) {
        if (q.name == names[p] && !satisfies(v, q)) meets_all = false;
      }
      if (!meets_all) continue;
      const i32 c = version_compare(v.data(), v.size(), versions[p].data(), versions[p].size());
      check(c < 0 || (c == 0 && r >= static_cast<u64>(sol.pkg[p])));
    }
  }
}

bool same(i32 ra, const Solution& a, i32 rb, const Solution& b) {
  if (ra != rb) return false;
  if (ra != 0) return true;
  if (a.count != b.count || a.order_n != b.order_n) return false;
  return std::memcmp(a.pkg, b.pkg, a.count * sizeof a.pkg[0]) == 0 &&
         std::memcmp(a.order, b.order, a.order_n * sizeof a.order[0]) == 0;
}

Solution first;
Solution other;
Solution again;

// Fills what a solve of the fuzzer's tables can reach of a record with
// garbage: the counts and the first ROWS_MAX positions.
void scramble(Solution* s, int byte) {
  std::memset(&s->count, byte, sizeof s->count);
  std::memset(&s->order_n, byte, sizeof s->order_n);
  std::memset(s->pkg, byte, ROWS_MAX * sizeof s->pkg[0]);
  std::memset(s->order, byte, ROWS_MAX * sizeof s->order[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size, 0};
  PkgIndex& idx = pkg_index;
  InstTable& inst = inst_table;
  read_tables(&in, &idx, &inst);
  const std::string a = spec_of(&in);
  const std::string b = spec_of(&in);

  scramble(&first, 0x11);
  const i32 ra = solve(idx, inst, a.c_str(), &first);
  if (ra == 0) check_solution(idx, inst, a, first);
  check(ra == 0 || ra == -1);

  scramble(&other, 0x22);
  const i32 rb = solve(idx, inst, b.c_str(), &other);
  if (rb == 0) check_solution(idx, inst, b, other);

  const i32 ra_after_b = solve(idx, inst, a.c_str(), &other);
  check(same(ra, first, ra_after_b, other));
  scramble(&again, 0x33);
  again.count = first.count;
  again.order_n = first.order_n;
  std::memcpy(again.pkg, first.pkg, ROWS_MAX * sizeof first.pkg[0]);
  std::memcpy(again.order, first.order, ROWS_MAX * sizeof first.order[0]);
  const i32 ra_again = solve(idx, inst, a.c_str(), &again);
  check(same(ra, first, ra_again, again));
  return 0;
}
