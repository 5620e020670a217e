// Update, pin and unpin.
#include "orp/lifecycle/update.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/index/cache.h"
#include "orp/index/version.h"
#include "orp/settings/settings.h"
#include "orp/solver/spec.h"

static_assert(sizeof(UpdateSnapshot::text) == sizeof(InstTable::text) &&
                  sizeof(UpdateSnapshot::entries) == INST_MAX * sizeof(SnapshotEntry),
              "a snapshot holds whatever the table holds");

// The table's spans hold the bytes between a string's quotes, so the byte
// after each is its closing quote. In the copy that quote becomes the
// string's NUL; nothing reads the copy as JSON.
static Span snapshot_string(UpdateSnapshot* snap, Span s) {
  snap->text[s.off + s.len] = 0;
  return s;
}

void update_snapshot_take(const InstTable& inst, UpdateSnapshot* snap) {
  for (u64 i = 0; i < inst.len; ++i) snap->text[i] = inst.text[i];
  snap->used = inst.len;
  snap->count = inst.count;
  for (u64 i = 0; i < inst.count; ++i) {
    const InstRow& row = inst.rows[i];
    SnapshotEntry& e = snap->entries[i];
    e.name = snapshot_string(snap, row.name);
    e.version = snapshot_string(snap, row.version);
    e.pinned = row.pinned;
  }
}

// What became of one package of the snapshot.
enum Upgrade : u32 {
  UPGRADE_NONE,     // nothing newer, or not in the repository
  UPGRADE_DONE,
  UPGRADE_STOPPED,  // the removal or the install failed: the update stops
};

// Upgrades one unpinned package of the snapshot when the repository has a
// higher version.
[[nodiscard]] static Upgrade upgrade_one(UpdateJob* job, const Url& repo, const SnapshotEntry& e) {
  const char* name = job->snapshot.text + e.name.off;
  const char* version = job->snapshot.text + e.version.off;
  const PkgIndex& idx = job->install.index;
  const i64 best = pkg_find_best(idx, name, e.name.len);
  if (best < 0) {
    say(kern::STDOUT, ORP, {{name, e.name.len}, " is installed but not in the repo (skipped)"});
    return UPGRADE_NONE;
  }
  const Span newest = idx.rows[best].version;
  if (version_compare(idx.text + newest.off, newest.len, version, e.version.len) <= 0) return UPGRADE_NONE;
  say(kern::STDOUT, ORP, {"upgrading ", {name, e.name.len}, " ", {version, e.version.len}, " -> ", {idx.text, newest}});
  if (remove_package(&job->remove, &job->install.inst, &job->install.doc, name) != REMOVE_DONE) {
    say(kern::STDERR, ORP, {"remove failed during update; stopping"});
    return UPGRADE_STOPPED;
  }
  // The bare name: the newest version, unpinned.
  PkgSpec spec;
  spec_of_name(name, e.name.len, &spec);
  if (install_spec(&job->install, repo, spec) != INSTALL_DONE) {
    say(kern::STDERR, ORP, {"install failed during update; stopping"});
    return UPGRADE_STOPPED;
  }
  return UPGRADE_DONE;
}

UpdateResult update_installed(UpdateJob* job, const Url& repo) {
  if (refresh_index(repo, &job->install.index) != REFRESH_DONE) return UPDATE_STOPPED;
  InstTable& inst = job->install.inst;
  const i64 loaded = load_installed(&inst);
  if (loaded < 0) return UPDATE_STOPPED;
  if (loaded == 1 || inst.count == 0) {
    say(kern::STDOUT, ORP, {"no packages installed; nothing to update"});
    return UPDATE_DONE;
  }
  UpdateSnapshot& snap = job->snapshot;
  update_snapshot_take(inst, &snap);
  u64 upgraded = 0;
  u64 pinned = 0;
  for (u64 k = 0; k < snap.count; ++k) {
    const SnapshotEntry& e = snap.entries[k];
    if (e.pinned != 0) {
      say(kern::STDOUT, ORP, {"skip ", {snap.text, e.name}, " (pinned at ", {snap.text, e.version}, ")"});
      ++pinned;
      continue;
    }
    const Upgrade r = upgrade_one(job, repo, e);
    if (r == UPGRADE_STOPPED) return UPDATE_STOPPED;
    if (r == UPGRADE_DONE) ++upgraded;
  }
  say(kern::STDOUT, ORP, {"update done (upgraded=", piece_dec(upgraded), " pinned=", piece_dec(pinned), ")"});
  return UPDATE_DONE;
}

PinResult pin_set(InstTable* inst, InstDoc* doc, const char* name, i32 pin) {
  const i64 loaded = load_installed(inst);
  if (loaded < 0) return PIN_FAILED;
  if (loaded == 1 || inst->count == 0) {
    say(kern::STDERR, ORP, {"nothing installed"});
    return PIN_NOT_INSTALLED;
  }
  if (inst_find_name(*inst, name, strlen_u8(name)) < 0) {
    say(kern::STDERR, ORP, {name, " is not installed"});
    return PIN_NOT_INSTALLED;
  }
  if (installed_rewrite_with_pin(*inst, name, pin, doc) != 0) return PIN_FAILED;
  say(kern::STDOUT, ORP, {pin != 0 ? "pinned " : "unpinned ", name});
  return PIN_DONE;
}
