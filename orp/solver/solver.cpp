// The solver. Owns the scratch of one solve: the request queue, the edge
// list, the hash indexes of the chosen packages, and the install order
// walk's marks and stack, all reset at the start of every solve.
#include "orp/solver/solver.h"

#include "frame/hash.h"
#include "frame/text.h"
#include "orp/index/version.h"
#include "orp/settings/settings.h"
#include "orp/solver/constraint.h"

// The parent of the spec's request, which no package asked for.
static constexpr u32 NO_PARENT = HASH_NONE;
static_assert(RES_MAX < NO_PARENT, "no resolution-set position is taken for the spec's parent");
static_assert(ADJ_MAX < HASH_NONE, "edge numbers fit the walk's 32-bit cursors");

// One request: a name, an operator and a wanted version (empty with
// CMP_ANY), and the position of the chosen package whose dependency
// entry made it. Name and version point into the index text (the spec's
// into the spec).
struct Request {
  const char* name;
  const char* ver;
  u32 parent;
  u8 name_len;
  u8 ver_len;
  u8 op;
};
static_assert(SPEC_NAME_CAP <= REQ_NAME_CAP && SPEC_VERSION_CAP <= REQ_VER_CAP,
              "the spec's name and version fit a request's lengths");

// The parent depends on the child; both are resolution-set positions.
struct Edge {
  u32 parent;
  u32 child;
};

// A conflicts entry of a chosen package (its number in the index's
// conflicts table) and that package's position.
struct ConflictSlot {
  u32 entry;
  u32 pos;
};

// A step of the install order walk: a package and the next of its edges.
struct WalkFrame {
  u32 node;
  u32 next;
};

struct SolveScratch {
  Request queue[QUEUE_MAX];
  u64 head;  // next request to take
  u64 tail;  // next free entry; only grows within a solve
  Edge edges[ADJ_MAX];
  u64 edges_n;
  // The name whose records count as not installed, or nullptr.
  const char* excluded;
  // The chosen packages by name: chosen_slots slots, each a position or
  // HASH_NONE. Names of chosen packages are unique.
  u32 chosen_slot[RES_NAME_SLOTS_MAX];
  u64 chosen_slots;
  // The conflicts entries of the chosen packages by the name they give,
  // inserted in the order the packages were chosen.
  ConflictSlot conflict_slot[RES_CONFLICT_SLOTS_MAX];
  u64 conflict_slots;
  u64 conflict_n;
  // The conflicts entries of the installed packages (the index entry of
  // each one's name and version) by the name they give, in table order;
  // pos is the installed record. Each installed name stands for one index
  // row and no row for two names, so they are at most every entry of the
  // index, as many as the chosen packages' can be.
  ConflictSlot installed_slot[RES_CONFLICT_SLOTS_MAX];
  u64 installed_slots;
  // The install order walk: the edges grouped by parent (those of
  // position p are edge_child[edge_start[p], edge_start[p + 1]), in the
  // order they were added), the marks and the stack.
  u32 edge_start[RES_MAX + 1];
  u32 edge_fill[RES_MAX];
  u32 edge_child[ADJ_MAX];
  bool visited[RES_MAX];
  WalkFrame stack[RES_MAX];
};

constinit static SolveScratch scratch = {};

[[nodiscard]] static i32 queue_push(const Request& r) {
  if (scratch.tail >= QUEUE_MAX) return say_fail(ORP, {"solve queue overflow"});
  scratch.queue[scratch.tail++] = r;
  return 0;
}

static void add_edge(u32 parent, u32 child) {
  if (scratch.edges_n < ADJ_MAX) scratch.edges[scratch.edges_n++] = {parent, child};
}

[[nodiscard]] static Span chosen_name(const PkgIndex& idx, const Solution& sol, u64 pos) {
  return idx.rows[sol.pkg[pos]].name;
}

// ---- the chosen packages by name ----

static void chosen_clear(u64 slots) {
  scratch.chosen_slots = slots;
  for (u64 s = 0; s < slots; ++s) scratch.chosen_slot[s] = HASH_NONE;
}

// The slot of the chosen package with exactly this name, or the empty slot
// where it would go.
[[nodiscard]] static u64 chosen_slot_of(const PkgIndex& idx, const Solution& sol, const char* name, u64 len) {
  const u64 mask = scratch.chosen_slots - 1;
  for (u64 s = bytes_hash(name, len) & mask;; s = (s + 1) & mask) {
    const u32 pos = scratch.chosen_slot[s];
    if (pos == HASH_NONE) return s;
    const Span n = chosen_name(idx, sol, pos);
    if (bytes_eq(idx.text + n.off, n.len, name, len)) return s;
  }
}

// Enters the package chosen at position n, growing the index first when
// it would be more than half full.
static void chosen_add(const PkgIndex& idx, const Solution& sol, u64 n) {
  if (2 * (n + 1) > scratch.chosen_slots) {
    chosen_clear(hash_slots_for(n + 1));
    for (u64 p = 0; p < n; ++p) {
      const Span name = chosen_name(idx, sol, p);
      scratch.chosen_slot[chosen_slot_of(idx, sol, idx.text + name.off, name.len)] = static_cast<u32>(p);
    }
  }
  const Span name = chosen_name(idx, sol, n);
  scratch.chosen_slot[chosen_slot_of(idx, sol, idx.text + name.off, name.len)] = static_cast<u32>(n);
}

// The position of the chosen package with exactly this name, or -1.
[[nodiscard]] static i64 find_in_resolved(const PkgIndex& idx, const Solution& sol, const char* name, u64 len) {
  const u32 pos = scratch.chosen_slot[chosen_slot_of(idx, sol, name, len)];
  return pos == HASH_NONE ? -1 : static_cast<i64>(pos);
}

// The first installed record with exactly this name, or -1; none for the
// name the solve leaves out.
[[nodiscard]] static i64 find_in_installed(const InstTable& inst, const char* name, u64 len) {
  if (scratch.excluded != nullptr && bytes_eq(name, len, scratch.excluded, strlen_u8(scratch.excluded))) return -1;
  return inst_find_name(inst, name, len);
}

// ---- declared conflicts ----
//
// A conflicts entry is read like a dependency entry (constraint.h): a
// name, optionally an operator and a version. It names a package of that
// name whose version satisfies it: "b" every version of b, "b<2" those
// before 2.

// The parts of conflicts entry `entry`: 0, or -1 for a malformed one.
[[nodiscard]] static i32 conflict_parts(const PkgIndex& idx, u32 entry, ConstraintParts* parts) {
  const Span e = idx.conflicts[entry];
  return constraint_parts(idx.text + e.off, e.len, REQ_NAME_CAP, REQ_VER_CAP, parts);
}

// 1 when conflicts entry `entry` names a package of this name and
// version.
[[nodiscard]] static bool conflict_names(const PkgIndex& idx, u32 entry, const char* name, u64 name_len,
                                         const char* ver, u64 ver_len) {
  ConstraintParts parts;
  if (conflict_parts(idx, entry, &parts) != 0) return false;
  const char* text = idx.text + idx.conflicts[entry].off;
  return bytes_eq(text, parts.name_len, name, name_len) &&
         version_satisfies(ver, ver_len, parts.op, text + parts.ver_off, parts.ver_len);
}

// Enters conflicts entry `entry` of package pos into a table of `slots`
// slots by the name it gives; a malformed entry names nothing and is left
// out. Linear probing without removals keeps entries of one name in the
// order they were entered along their probe sequence, and growing
// re-enters them in that order: the first entry found for a name is that
// of the first package entered that names it.
static void conflict_enter(const PkgIndex& idx, ConflictSlot* table, u64 slots, u32 entry, u32 pos, u64* n) {
  ConstraintParts parts;
  if (conflict_parts(idx, entry, &parts) != 0) return;
  const u64 mask = slots - 1;
  u64 s = bytes_hash(idx.text + idx.conflicts[entry].off, parts.name_len) & mask;
  while (table[s].entry != HASH_NONE) s = (s + 1) & mask;
  table[s] = {entry, pos};
  ++*n;
}

// The package (pos) of the first entry of the table that names a package
// of this name and version, or -1.
[[nodiscard]] static i64 conflict_find(const PkgIndex& idx, const ConflictSlot* table, u64 slots, Span name,
                                       Span ver) {
  const u64 mask = slots - 1;
  for (u64 s = bytes_hash(idx.text + name.off, name.len) & mask;; s = (s + 1) & mask) {
    const ConflictSlot slot = table[s];
    if (slot.entry == HASH_NONE) return -1;
    if (conflict_names(idx, slot.entry, idx.text + name.off, name.len, idx.text + ver.off, ver.len)) return slot.pos;
  }
}

static void clear_slots(ConflictSlot* table, u64 slots) {
  for (u64 s = 0; s < slots; ++s) table[s] = {HASH_NONE, HASH_NONE};
}

// ---- the chosen packages' conflicts entries by name ----

static void conflicts_clear(u64 slots) {
  scratch.conflict_slots = slots;
  scratch.conflict_n = 0;
  clear_slots(scratch.conflict_slot, slots);
}

static void conflicts_enter_package(const PkgIndex& idx, const Solution& sol, u64 pos) {
  const EntryRun run = idx.rows[sol.pkg[pos]].conflicts;
  for (u32 k = 0; k < run.count; ++k) {
    conflict_enter(idx, scratch.conflict_slot, scratch.conflict_slots, run.start + k, static_cast<u32>(pos),
                   &scratch.conflict_n);
  }
}

// Enters the conflicts entries of the package chosen at position n.
static void conflicts_add(const PkgIndex& idx, const Solution& sol, u64 n) {
  const u64 need = scratch.conflict_n + idx.rows[sol.pkg[n]].conflicts.count;
  if (2 * need > scratch.conflict_slots) {
    conflicts_clear(hash_slots_for(need));
    for (u64 p = 0; p < n; ++p) conflicts_enter_package(idx, sol, p);
  }
  conflicts_enter_package(idx, sol, n);
}

// ---- the installed packages' conflicts entries by name ----
//
// installed.json does not keep a package's conflicts; the index entry of
// its exact name and version does, while the index still holds it. An
// installed package the index no longer holds declares nothing here. The
// first record of each name stands for the package, as in every lookup
// of the solve, and the name the solve leaves out declares nothing.

// The index row of installed record i when it counts: the first of its
// name, not left out, and still in the index. -1 otherwise.
[[nodiscard]] static i64 installed_index_row(const PkgIndex& idx, const InstTable& inst, u64 i) {
  const InstRow& row = inst.rows[i];
  const char* name = inst.text + row.name.off;
  if (find_in_installed(inst, name, row.name.len) != static_cast<i64>(i)) return -1;
  return pkg_find_exact(idx, name, row.name.len, inst.text + row.version.off, row.version.len);
}

static void installed_conflicts_build(const PkgIndex& idx, const InstTable& inst) {
  u64 entries = 0;
  for (u64 i = 0; i < inst.count; ++i) {
    const i64 r = installed_index_row(idx, inst, i);
    if (r >= 0) entries += idx.rows[r].conflicts.count;
  }
  scratch.installed_slots = hash_slots_for(entries);
  clear_slots(scratch.installed_slot, scratch.installed_slots);
  if (entries == 0) return;
  u64 entered = 0;
  for (u64 i = 0; i < inst.count; ++i) {
    const i64 r = installed_index_row(idx, inst, i);
    if (r < 0) continue;
    const EntryRun run = idx.rows[r].conflicts;
    for (u32 k = 0; k < run.count; ++k) {
      conflict_enter(idx, scratch.installed_slot, scratch.installed_slots, run.start + k, static_cast<u32>(i),
                     &entered);
    }
  }
}

// 0 when candidate c may be chosen, -1 after a conflict's message: the
// candidate's entries against the chosen and the installed packages, then
// the chosen packages' entries and the installed packages' entries
// against the candidate.
[[nodiscard]] static i32 check_conflicts(const PkgIndex& idx, const InstTable& inst, const Solution& sol, i64 c) {
  const PkgRow& cand = idx.rows[c];
  const char* text = idx.text;
  for (u32 k = 0; k < cand.conflicts.count; ++k) {
    const u32 entry = cand.conflicts.start + k;
    const Span e = idx.conflicts[entry];
    ConstraintParts parts;
    if (conflict_parts(idx, entry, &parts) != 0) return say_fail(ORP, {"malformed conflicts entry"});
    const char* want = text + e.off + parts.ver_off;
    const i64 p = find_in_resolved(idx, sol, text + e.off, parts.name_len);
    if (p >= 0) {
      const Span v = idx.rows[sol.pkg[p]].version;
      if (version_satisfies(text + v.off, v.len, parts.op, want, parts.ver_len)) {
        return say_fail(ORP, {"declared-conflict: ", Piece(text, cand.name), " conflicts with ", Piece(text, e)});
      }
    }
    const i64 i = find_in_installed(inst, text + e.off, parts.name_len);
    if (i >= 0) {
      const Span v = inst.rows[i].version;
      if (version_satisfies(inst.text + v.off, v.len, parts.op, want, parts.ver_len)) {
        return say_fail(ORP,
                        {"declared-conflict: ", Piece(text, cand.name), " conflicts with installed ", Piece(text, e)});
      }
    }
  }
  const i64 r = conflict_find(idx, scratch.conflict_slot, scratch.conflict_slots, cand.name, cand.version);
  if (r >= 0) {
    return say_fail(ORP, {"declared-conflict (resolved->cand): ", Piece(text, chosen_name(idx, sol, r)),
                          " conflicts with ", Piece(text, cand.name)});
  }
  const i64 i = conflict_find(idx, scratch.installed_slot, scratch.installed_slots, cand.name, cand.version);
  if (i >= 0) {
    return say_fail(ORP, {"declared-conflict (installed->cand): ", Piece(inst.text, inst.rows[i].name),
                          " conflicts with ", Piece(text, cand.name)});
  }
  return 0;
}

// Chooses row c at the next position and queues its dependencies.
[[nodiscard]] static i32 choose(const PkgIndex& idx, Solution* sol, i64 c, u32 parent) {
  if (sol->count >= RES_MAX) return say_fail(ORP, {"dep closure too large (>", piece_dec(RES_MAX), ")"});
  u32 n = static_cast<u32>(sol->count);
  sol->pkg[sol->count++] = c;
  chosen_add(idx, *sol, n);
  conflicts_add(idx, *sol, n);
  if (parent != NO_PARENT) add_edge(parent, n);
  const PkgRow& row = idx.rows[c];
  for (u32 k = 0; k < row.depends.count; ++k) {
    const Span entry = idx.depends[row.depends.start + k];
    const char* text = idx.text + entry.off;
    ConstraintParts parts;
    if (constraint_parts(text, entry.len, REQ_NAME_CAP, REQ_VER_CAP, &parts) != 0) {
      return say_fail(ORP, {"malformed dep entry"});
    }
    const Request dep = {text,
                         text + parts.ver_off,
                         n,
                         static_cast<u8>(parts.name_len),
                         static_cast<u8>(parts.ver_len),
                         static_cast<u8>(parts.op)};
    if (queue_push(dep) != 0) return -1;
  }
  return 0;
}

// Settles one request: 0, or -1 after a message.
[[nodiscard]] static i32 settle(const PkgIndex& idx, const InstTable& inst, Solution* sol, const Request& q) {
  Piece name(q.name, q.name_len);
  const CmpOp op = static_cast<CmpOp>(q.op);
  i64 p = find_in_resolved(idx, *sol, q.name, q.name_len);
  if (p >= 0) {
    const Span& v = idx.rows[sol->pkg[p]].version;
    if (!version_satisfies(idx.text + v.off, v.len, op, q.ver, q.ver_len)) {
      return say_fail(ORP, {"unsatisfiable: resolved ", name, " does not satisfy constraint"});
    }
    if (q.parent != NO_PARENT) add_edge(q.parent, static_cast<u32>(p));
    return 0;
  }
  i64 i = find_in_installed(inst, q.name, q.name_len);
  if (i >= 0) {
    // Settled by what is installed; its dependencies are not followed.
    const Span& v = inst.rows[i].version;
    if (version_satisfies(inst.text + v.off, v.len, op, q.ver, q.ver_len)) return 0;
    return say_fail(ORP, {"unsatisfiable: installed ", name, " does not satisfy constraint"});
  }
  i64 c = pkg_find_best_constrained(idx, q.name, q.name_len, op, q.ver, q.ver_len);
  if (c < 0) return say_fail(ORP, {"no candidate for ", name});
  if (check_conflicts(idx, inst, *sol, c) != 0) return -1;
  return choose(idx, sol, c, q.parent);
}

// The install order: a depth-first walk from each position in turn that
// puts, after the packages r depends on (in the order their edges were
// added), r itself. A package reached again while its own visit is under
// way counts as visited, which breaks cycles. The walk keeps its own
// stack, as deep as the chosen packages are many.
static void topo_visit(Solution* sol, u32 root) {
  if (scratch.visited[root]) return;
  scratch.visited[root] = true;
  u64 depth = 0;
  scratch.stack[depth++] = {root, scratch.edge_start[root]};
  while (depth > 0) {
    WalkFrame& f = scratch.stack[depth - 1];
    if (f.next < scratch.edge_start[f.node + 1]) {
      const u32 child = scratch.edge_child[f.next++];
      if (scratch.visited[child]) continue;
      scratch.visited[child] = true;
      scratch.stack[depth++] = {child, scratch.edge_start[child]};
      continue;
    }
    sol->order[sol->order_n++] = f.node;
    --depth;
  }
}

static void topo_sort(Solution* sol) {
  const u64 n = sol->count;
  // The edges grouped by parent, keeping the order they were added in.
  for (u64 r = 0; r <= n; ++r) scratch.edge_start[r] = 0;
  for (u64 e = 0; e < scratch.edges_n; ++e) ++scratch.edge_start[scratch.edges[e].parent + 1];
  for (u64 r = 0; r < n; ++r) {
    scratch.edge_start[r + 1] += scratch.edge_start[r];
    scratch.edge_fill[r] = scratch.edge_start[r];
  }
  for (u64 e = 0; e < scratch.edges_n; ++e) {
    const Edge& edge = scratch.edges[e];
    scratch.edge_child[scratch.edge_fill[edge.parent]++] = edge.child;
  }
  for (u64 r = 0; r < n; ++r) scratch.visited[r] = false;
  sol->order_n = 0;
  for (u64 r = 0; r < n; ++r) topo_visit(sol, static_cast<u32>(r));
}

i32 solve(const PkgIndex& idx, const InstTable& inst, const PkgSpec& spec, const char* excluded, Solution* out) {
  scratch.excluded = excluded;
  out->count = 0;
  out->order_n = 0;
  scratch.head = 0;
  scratch.tail = 0;
  scratch.edges_n = 0;
  chosen_clear(HASH_SLOTS_MIN);
  conflicts_clear(HASH_SLOTS_MIN);
  installed_conflicts_build(idx, inst);

  const Request root = {spec.name,
                        spec.version,
                        NO_PARENT,
                        static_cast<u8>(spec.name_len),
                        static_cast<u8>(spec.version_len),
                        static_cast<u8>(spec.op)};
  if (queue_push(root) != 0) return -1;
  while (scratch.head < scratch.tail) {
    const Request& q = scratch.queue[scratch.head++];
    if (settle(idx, inst, out, q) != 0) return -1;
  }
  topo_sort(out);
  return 0;
}
