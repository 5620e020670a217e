// The solver. Owns the scratch of one solve: the request queue, the text
// its dependency requests point at, the edge list and the walk's marks,
// all reset at the start of every solve.
#include "orp/solver/solver.h"

#include "frame/text.h"
#include "orp/index/version.h"
#include "orp/settings/settings.h"
#include "orp/solver/constraint.h"

// The parent of the spec's request, which no package asked for.
static constexpr u32 NO_PARENT = 0xFFFF;
static_assert(RES_MAX < NO_PARENT, "no resolution-set position is taken for the spec's parent");

// One request: a name, an operator and a wanted version (empty with
// CMP_ANY), and the position of the chosen package whose dependency
// entry made it.
struct Request {
  const char* name;
  u64 name_len;
  CmpOp op;
  const char* ver;
  u64 ver_len;
  u32 parent;
};

// The parent depends on the child; both are resolution-set positions.
struct Edge {
  u32 parent;
  u32 child;
};

struct SolveScratch {
  Request queue[QUEUE_MAX];
  u64 head;  // next request to take
  u64 tail;  // next free entry; only grows within a solve
  // Names and versions of the dependency requests, one after another.
  char strs[Q_SCRATCH_CAP];
  u64 strs_n;
  Edge edges[ADJ_MAX];
  u64 edges_n;
  bool visited[RES_MAX];
};

constinit static SolveScratch scratch = {};

[[nodiscard]] static i32 queue_push(const Request& r) {
  if (scratch.tail >= QUEUE_MAX) return say_fail(ORP, {"solve queue overflow"});
  scratch.queue[scratch.tail++] = r;
  return 0;
}

// Copies a dependency's name and version into the scratch area and queues
// a request that points at the copies.
[[nodiscard]] static i32 push_dep_with_scratch(const char* name, const char* ver, CmpOp op, u32 parent) {
  u64 n = strlen_u8(name);
  u64 v = strlen_u8(ver);
  if (scratch.strs_n + n + v + 2 > Q_SCRATCH_CAP) return say_fail(ORP, {"dep scratch overflow"});
  char* copy = scratch.strs + scratch.strs_n;
  strcopy_n(copy, name, n, n + 1);
  strcopy_n(copy + n + 1, ver, v, v + 1);
  scratch.strs_n += n + v + 2;
  return queue_push({copy, n, op, copy + n + 1, v, parent});
}

static void add_edge(u32 parent, u32 child) {
  if (scratch.edges_n < ADJ_MAX) scratch.edges[scratch.edges_n++] = {parent, child};
}

[[nodiscard]] static bool spans_equal(const PkgIndex& idx, Span a, Span b) {
  return bytes_eq(idx.text + a.off, a.len, idx.text + b.off, b.len) != 0;
}

// The first chosen position whose package has exactly this name, or -1.
[[nodiscard]] static i64 find_in_resolved(const PkgIndex& idx, const Solution& sol, const char* name, u64 len) {
  for (u64 p = 0; p < sol.count; ++p) {
    if (name_eq_span(idx, idx.rows[sol.pkg[p]].name, name, len)) return static_cast<i64>(p);
  }
  return -1;
}

// The first installed record with exactly this name, or -1.
[[nodiscard]] static i64 find_in_installed(const InstTable& inst, const char* name, u64 len) {
  for (u64 i = 0; i < inst.count; ++i) {
    const Span& s = inst.rows[i].name;
    if (bytes_eq(inst.text + s.off, s.len, name, len)) return static_cast<i64>(i);
  }
  return -1;
}

// 0 when candidate c may be chosen, -1 after a conflict's message. A
// conflicts entry is compared whole with names, never read as a
// constraint, so an entry with an operator matches nothing. The conflicts
// of installed packages are not recorded, so not checked.
[[nodiscard]] static i32 check_conflicts(const PkgIndex& idx, const InstTable& inst, const Solution& sol, i64 c) {
  const PkgRow& cand = idx.rows[c];
  const char* text = idx.text;
  for (u32 k = 0; k < cand.conflicts.count; ++k) {
    Span entry = idx.conflicts[cand.conflicts.start + k];
    for (u64 r = 0; r < sol.count; ++r) {
      if (!spans_equal(idx, idx.rows[sol.pkg[r]].name, entry)) continue;
      return say_fail(ORP, {"declared-conflict: ", Piece(text, cand.name), " conflicts with ", Piece(text, entry)});
    }
    if (find_in_installed(inst, text + entry.off, entry.len) >= 0) {
      return say_fail(ORP, {"declared-conflict: ", Piece(text, cand.name), " conflicts with installed ",
                            Piece(text, entry)});
    }
  }
  for (u64 r = 0; r < sol.count; ++r) {
    const PkgRow& chosen = idx.rows[sol.pkg[r]];
    for (u32 k = 0; k < chosen.conflicts.count; ++k) {
      if (!spans_equal(idx, idx.conflicts[chosen.conflicts.start + k], cand.name)) continue;
      return say_fail(ORP, {"declared-conflict (resolved->cand): ", Piece(text, chosen.name), " conflicts with ",
                            Piece(text, cand.name)});
    }
  }
  return 0;
}

// Chooses row c at the next position and queues its dependencies.
[[nodiscard]] static i32 choose(const PkgIndex& idx, Solution* sol, i64 c, u32 parent) {
  if (sol->count >= RES_MAX) return say_fail(ORP, {"dep closure too large (>64)"});
  u32 n = static_cast<u32>(sol->count);
  sol->pkg[sol->count++] = c;
  if (parent != NO_PARENT) add_edge(parent, n);
  const PkgRow& row = idx.rows[c];
  for (u32 k = 0; k < row.depends.count; ++k) {
    Span entry = idx.depends[row.depends.start + k];
    char name[REQ_NAME_CAP];
    char ver[REQ_VER_CAP];
    CmpOp op = CMP_ANY;
    if (parse_constraint(idx.text + entry.off, entry.len, name, sizeof name, ver, sizeof ver, &op) != 0) {
      return say_fail(ORP, {"malformed dep entry"});
    }
    if (push_dep_with_scratch(name, ver, op, n) != 0) return -1;
  }
  return 0;
}

// Settles one request: 0, or -1 after a message.
[[nodiscard]] static i32 settle(const PkgIndex& idx, const InstTable& inst, Solution* sol, const Request& q) {
  Piece name(q.name, q.name_len);
  i64 p = find_in_resolved(idx, *sol, q.name, q.name_len);
  if (p >= 0) {
    const Span& v = idx.rows[sol->pkg[p]].version;
    if (!version_satisfies(idx.text + v.off, v.len, q.op, q.ver, q.ver_len)) {
      return say_fail(ORP, {"unsatisfiable: resolved ", name, " does not satisfy constraint"});
    }
    if (q.parent != NO_PARENT) add_edge(q.parent, static_cast<u32>(p));
    return 0;
  }
  i64 i = find_in_installed(inst, q.name, q.name_len);
  if (i >= 0) {
    // Settled by what is installed; its dependencies are not followed.
    const Span& v = inst.rows[i].version;
    if (version_satisfies(inst.text + v.off, v.len, q.op, q.ver, q.ver_len)) return 0;
    return say_fail(ORP, {"unsatisfiable: installed ", name, " does not satisfy constraint"});
  }
  i64 c = pkg_find_best_constrained(idx, q.name, q.name_len, q.op, q.ver, q.ver_len);
  if (c < 0) return say_fail(ORP, {"no candidate for ", name});
  if (check_conflicts(idx, inst, *sol, c) != 0) return -1;
  return choose(idx, sol, c, q.parent);
}

// The depth-first step of the install order: the packages r depends on,
// in the order their edges were added, then r. A package reached again
// while its own visit is under way counts as visited, which breaks
// cycles; the depth is at most RES_MAX.
static void topo_visit(Solution* sol, u32 r) {
  if (scratch.visited[r]) return;
  scratch.visited[r] = true;
  for (u64 e = 0; e < scratch.edges_n; ++e) {
    if (scratch.edges[e].parent == r) topo_visit(sol, scratch.edges[e].child);
  }
  sol->order[sol->order_n++] = r;
}

static void topo_sort(Solution* sol) {
  for (bool& v : scratch.visited) v = false;
  sol->order_n = 0;
  for (u64 r = 0; r < sol->count; ++r) topo_visit(sol, static_cast<u32>(r));
}

i32 solve(const PkgIndex& idx, const InstTable& inst, const PkgSpec& spec, Solution* out) {
  out->count = 0;
  out->order_n = 0;
  scratch.head = 0;
  scratch.tail = 0;
  scratch.strs_n = 0;
  scratch.edges_n = 0;

  Request root{spec.name, spec.name_len, spec.op, spec.version, spec.version_len, NO_PARENT};
  if (queue_push(root) != 0) return -1;
  while (scratch.head < scratch.tail) {
    const Request& q = scratch.queue[scratch.head++];
    if (settle(idx, inst, out, q) != 0) return -1;
  }
  topo_sort(out);
  return 0;
}
