// File ownership conflicts.
#include "orp/lifecycle/conflicts.h"

#include "frame/hash.h"
#include "frame/text.h"
#include "orp/archive/target.h"
#include "orp/settings/capacities.h"
#include "orp/settings/settings.h"

// ---- files on disk ----
//
// A recorded path names a file on disk: the directory of its record's
// target (target_base, the same --target-prefix= override in front of
// every one) followed by the path. Two records name the same file exactly
// when those joined paths have the same normal form (path_normalise):
// `etc/conf` of a #distro package is `var/lib/distros/default/etc/conf` of
// a #velkor-system one, and earlier versions recorded paths as their
// archives spelt them (`usr//bin/x`, `./usr/bin/x`). The check reads each
// joined path through a cursor that gives the bytes of its normal form one
// at a time, so that no path is copied, whatever its length.
//
// A recorded path is read as installed.json holds it (JSON string text).
// The writer escapes a double quote and a backslash with a backslash, so
// those two escapes stand for one byte each; any other escape only a hand
// edit can have made, and it is compared as it stands.

struct DiskPath {
  const char* base;  // the target's directory, a plain text ending in "/"
  u64 base_len;
  const char* path;  // below it, as recorded (escaped) or plain
  u64 path_len;
  bool escaped;
  u64 at;            // bytes of base and path read
  u64 part;          // bytes of the current component read
  bool dot_held;     // the component so far is "." and not given yet
  bool any;          // a component was given: the next one needs a "/"
  char out[3];       // bytes given next, before reading on
  u32 out_n;
  u32 out_at;
};

[[nodiscard]] static DiskPath disk_path(const char* base, const char* path, u64 path_len, bool escaped) {
  DiskPath d{};
  d.base = base;
  d.base_len = strlen_u8(base);
  d.path = path;
  d.path_len = path_len;
  d.escaped = escaped;
  return d;
}

// The next byte of base and path joined, escapes decoded; -1 at the end.
[[nodiscard]] static i32 joined_next(DiskPath* d) {
  if (d->at < d->base_len) return static_cast<u8>(d->base[d->at++]);
  const u64 i = d->at - d->base_len;
  if (i >= d->path_len) return -1;
  char c = d->path[i];
  ++d->at;
  if (d->escaped && c == '\\' && i + 1 < d->path_len && (d->path[i + 1] == '"' || d->path[i + 1] == '\\')) {
    c = d->path[i + 1];
    ++d->at;
  }
  return static_cast<u8>(c);
}

// The next byte of the joined path's normal form; -1 at its end.
[[nodiscard]] static i32 normal_next(DiskPath* d) {
  for (;;) {
    if (d->out_at < d->out_n) return static_cast<u8>(d->out[d->out_at++]);
    d->out_n = 0;
    d->out_at = 0;
    const i32 c = joined_next(d);
    // A "." held back at the end was a whole component: dropped.
    if (c < 0) return -1;
    if (c == '/') {
      d->part = 0;
      d->dot_held = false;
      continue;
    }
    if (d->part == 0 && c == '.') {
      d->part = 1;
      d->dot_held = true;
      continue;
    }
    if (d->part == 0 || d->dot_held) {
      // The component is a real one: it starts now.
      if (d->any) d->out[d->out_n++] = '/';
      if (d->dot_held) d->out[d->out_n++] = '.';
      d->any = true;
      d->dot_held = false;
    }
    ++d->part;
    d->out[d->out_n++] = static_cast<char>(c);
  }
}

[[nodiscard]] static bool same_file(DiskPath a, DiskPath b) {
  for (;;) {
    const i32 x = normal_next(&a);
    if (x != normal_next(&b)) return false;
    if (x < 0) return true;
  }
}

static constexpr u64 FNV_OFFSET = 14695981039346656037ull;
static constexpr u64 FNV_PRIME = 1099511628211ull;

[[nodiscard]] static u64 hash_file(DiskPath d) {
  u64 h = FNV_OFFSET;
  for (i32 c = normal_next(&d); c >= 0; c = normal_next(&d)) h = (h ^ static_cast<u32>(c)) * FNV_PRIME;
  return h;
}

// The file recorded as path k of row i: nullptr base for a record whose
// target places no files.
[[nodiscard]] static DiskPath recorded_file(const InstTable& inst, const InstRow& row, u64 k) {
  const char* base = target_base(inst.text + row.target.off, row.target.len);
  const Span p = inst.files[k];
  return disk_path(base == nullptr ? "" : base, inst.text + p.off, p.len, true);
}

[[nodiscard]] static bool places_files(const InstTable& inst, const InstRow& row) {
  return target_base(inst.text + row.target.off, row.target.len) != nullptr;
}

// ---- the recorded files by the file on disk ----
//
// Comparing each file of an archive with every recorded path costs the
// product of the two counts, which grows with every package of a closure.
// The check looks the file up in a hash index of the recorded files
// instead, built anew for each archive from the table as it stands: the
// normal form of each record's joined path is hashed, and a lookup walks
// the paths of its slot, comparing each with same_file.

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

// Indexes the recorded paths of every row whose target places files:
// false when the rows' runs do not lie apart inside the file table, which
// the reader never makes, and the check must compare path by path.
[[nodiscard]] static bool index_recorded_paths(const InstTable& inst, PathIndex* idx) {
  if (inst.files_n > INST_FILES_MAX) return false;
  idx->slots = hash_slots_for(inst.files_n);
  const u64 mask = idx->slots - 1;
  for (u64 s = 0; s < idx->slots; ++s) idx->head[s] = NO_PATH;
  u64 end = 0;
  for (u64 i = 0; i < inst.count; ++i) {
    const InstRow& row = inst.rows[i];
    const EntryRun run = row.files;
    if (run.count == 0) continue;
    if (run.start < end || u64{run.start} + run.count > inst.files_n) return false;
    end = u64{run.start} + run.count;
    if (!places_files(inst, row)) continue;
    for (u64 k = run.start; k < end; ++k) {
      const u64 slot = hash_file(recorded_file(inst, row, k)) & mask;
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
// the same file, or -1.
[[nodiscard]] static i64 owner_indexed(const InstTable& inst, const PathIndex& idx, const DiskPath& file,
                                       const LeftOut& out) {
  i64 owner = -1;
  const u64 slot = hash_file(file) & (idx.slots - 1);
  for (u32 k = idx.head[slot]; k != NO_PATH; k = idx.next[k]) {
    const i64 i = idx.row[k];
    if (owner >= 0 && i >= owner) continue;
    const InstRow& row = inst.rows[i];
    if (left_out(inst, row, out)) continue;
    if (same_file(recorded_file(inst, row, k), file)) owner = i;
  }
  return owner;
}

// The same, comparing with every recorded path.
[[nodiscard]] static i64 owner_scanned(const InstTable& inst, const DiskPath& file, const LeftOut& out) {
  for (u64 i = 0; i < inst.count; ++i) {
    const InstRow& row = inst.rows[i];
    if (left_out(inst, row, out) || !places_files(inst, row)) continue;
    for (u64 k = row.files.start; k < u64{row.files.start} + row.files.count; ++k) {
      if (same_file(recorded_file(inst, row, k), file)) return static_cast<i64>(i);
    }
  }
  return -1;
}

i32 check_file_conflicts(const NewFiles& files, const char* target, u64 target_len, const InstTable& inst,
                         const char* name, u64 name_len, const char* excluded) {
  const char* base = target_base(target, target_len);
  if (base == nullptr) return 0;
  const LeftOut out = {name, name_len, excluded, excluded == nullptr ? 0 : strlen_u8(excluded)};
  const bool indexed = index_recorded_paths(inst, &path_index);
  for (u64 k = 0; k < files.n; ++k) {
    const char* rel = files.text + files.paths[k].off;
    const u64 rel_len = files.paths[k].len;
    const DiskPath file = disk_path(base, rel, rel_len, false);
    const i64 owner = indexed ? owner_indexed(inst, path_index, file, out) : owner_scanned(inst, file, out);
    if (owner >= 0) {
      return say_fail(ORP, {"file conflict: ", {rel, rel_len}, " is owned by ", {inst.text, inst.rows[owner].name}});
    }
  }
  return 0;
}
