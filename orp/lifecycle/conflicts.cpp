// File ownership conflicts.
#include "orp/lifecycle/conflicts.h"

#include "frame/hash.h"
#include "frame/text.h"
#include "orp/settings/capacities.h"
#include "orp/settings/settings.h"


// 1 when a recorded path, as installed.json holds it (JSON string text),
// stands for exactly the plain bytes of path. The writer escapes a double
// quote and a backslash with a backslash, so those two escapes stand for
// one byte each; any other escape only a hand edit can have made, and it
// is compared as it stands.
[[nodiscard]] static i32 recorded_path_is(const char* rec, u64 rec_len, const char* path, u64 path_len) {
  u64 i = 0;
  u64 k = 0;
  while (i < rec_len && k < path_len) {
    char c = rec[i];
    if (c == '\\' && i + 1 < rec_len && (rec[i + 1] == '"' || rec[i + 1] == '\\')) c = rec[++i];
    if (c != path[k]) return 0;
    ++i;
    ++k;
  }
  return i == rec_len && k == path_len ? 1 : 0;
}

// ---- the recorded paths by the bytes they stand for ----
//
// Comparing each file of an archive with every recorded path costs the
// product of the two counts, which grows with every package of a closure.
// The check looks the file up in a hash index of the recorded paths
// instead, built anew for each archive from the table as it stands: the
// bytes each path stands for (the two escapes decoded, as
// recorded_path_is compares them) are hashed, and a lookup walks the
// paths of its slot, comparing each exactly.

static constexpr u32 NO_PATH = HASH_NONE;

// The first recorded path of each slot, the next one of its slot, and the
// row each recorded path belongs to. The table uses `slots` slots, a power
// of two at least twice the recorded paths, and clears only those.
struct PathIndex {
  u32 head[INST_PATH_SLOTS_MAX];
  u64 slots;
  u32 next[INST_FILES_MAX];
  u32 row[INST_FILES_MAX];
};
static constinit PathIndex path_index = {};

static constexpr u64 FNV_OFFSET = 14695981039346656037ull;
static constexpr u64 FNV_PRIME = 1099511628211ull;

[[nodiscard]] static u64 hash_byte(u64 h, char c) { return (h ^ static_cast<u8>(c)) * FNV_PRIME; }

// The hash of the bytes a recorded path stands for.
[[nodiscard]] static u64 hash_recorded(const char* rec, u64 len) {
  u64 h = FNV_OFFSET;
  for (u64 i = 0; i < len; ++i) {
    char c = rec[i];
    if (c == '\\' && i + 1 < len && (rec[i + 1] == '"' || rec[i + 1] == '\\')) c = rec[++i];
    h = hash_byte(h, c);
  }
  return h;
}

[[nodiscard]] static u64 hash_plain(const char* path, u64 len) {
  u64 h = FNV_OFFSET;
  for (u64 i = 0; i < len; ++i) h = hash_byte(h, path[i]);
  return h;
}

// Indexes the recorded paths of every row: false when the rows' runs do
// not lie apart inside the file table, which the reader never makes, and
// the check must compare path by path.
[[nodiscard]] static bool index_recorded_paths(const InstTable& inst, PathIndex* idx) {
  if (inst.files_n > INST_FILES_MAX) return false;
  idx->slots = hash_slots_for(inst.files_n);
  const u64 mask = idx->slots - 1;
  for (u64 s = 0; s < idx->slots; ++s) idx->head[s] = NO_PATH;
  u64 end = 0;
  for (u64 i = 0; i < inst.count; ++i) {
    const EntryRun run = inst.rows[i].files;
    if (run.count == 0) continue;
    if (run.start < end || u64{run.start} + run.count > inst.files_n) return false;
    end = u64{run.start} + run.count;
    for (u64 k = run.start; k < end; ++k) {
      const Span p = inst.files[k];
      const u64 slot = hash_recorded(inst.text + p.off, p.len) & mask;
      idx->row[k] = static_cast<u32>(i);
      idx->next[k] = idx->head[slot];
      idx->head[slot] = static_cast<u32>(k);
    }
  }
  return true;
}

// The packages whose records are no clash: the one being installed, and
// the installed version an upgrade replaces.
struct LeftOut {
  const char* name;
  u64 name_len;
  const char* excluded;  // nullptr: none
  u64 excluded_len;
};

[[nodiscard]] static bool left_out(const InstTable& inst, const InstRow& row, const LeftOut& out) {
  const char* n = inst.text + row.name.off;
  return bytes_eq(n, row.name.len, out.name, out.name_len) ||
         (out.excluded != nullptr && bytes_eq(n, row.name.len, out.excluded, out.excluded_len));
}

// The first row, in table order, of a package not left out that records
// exactly the rel_len bytes at rel, or -1.
[[nodiscard]] static i64 owner_indexed(const InstTable& inst, const PathIndex& idx, const char* rel, u64 rel_len,
                                       const LeftOut& out) {
  i64 owner = -1;
  const u64 slot = hash_plain(rel, rel_len) & (idx.slots - 1);
  for (u32 k = idx.head[slot]; k != NO_PATH; k = idx.next[k]) {
    const i64 i = idx.row[k];
    if (owner >= 0 && i >= owner) continue;
    if (left_out(inst, inst.rows[i], out)) continue;
    const Span p = inst.files[k];
    if (recorded_path_is(inst.text + p.off, p.len, rel, rel_len)) owner = i;
  }
  return owner;
}

// The same, comparing with every recorded path.
[[nodiscard]] static i64 owner_scanned(const InstTable& inst, const char* rel, u64 rel_len, const LeftOut& out) {
  for (u64 i = 0; i < inst.count; ++i) {
    const InstRow& row = inst.rows[i];
    if (left_out(inst, row, out)) continue;
    for (u64 k = row.files.start; k < u64{row.files.start} + row.files.count; ++k) {
      const Span p = inst.files[k];
      if (recorded_path_is(inst.text + p.off, p.len, rel, rel_len)) return static_cast<i64>(i);
    }
  }
  return -1;
}

i32 check_file_conflicts(const NewFiles& files, const InstTable& inst, const char* name, u64 name_len,
                         const char* excluded) {
  const LeftOut out = {name, name_len, excluded, excluded == nullptr ? 0 : strlen_u8(excluded)};
  const bool indexed = index_recorded_paths(inst, &path_index);
  for (u64 k = 0; k < files.n; ++k) {
    const char* rel = files.text + files.paths[k].off;
    const u64 rel_len = files.paths[k].len;
    const i64 owner = indexed ? owner_indexed(inst, path_index, rel, rel_len, out) : owner_scanned(inst, rel, rel_len, out);
    if (owner >= 0) {
      return say_fail(ORP, {"file conflict: ", {rel, rel_len}, " is owned by ", {inst.text, inst.rows[owner].name}});
    }
  }
  return 0;
}
