// Update, pin and unpin.
#include "orp/lifecycle/update.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/index/cache.h"
#include "orp/index/version.h"
#include "orp/settings/settings.h"
#include "orp/solver/spec.h"

// Upgrades the unpinned installed packages one by one, and sets or clears a package's pin. An
// upgrade prepares the new version, writes a journal, removes the old version and switches to the
// new one, so that a run stopped in between can be finished later from the journal. An update
// first settles such a leftover journal, then loads the installed table and copies it into a
// snapshot. Its loop reads that snapshot, because the steps of each upgrade load the shared table
// anew.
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

// The text is copied whole to the same offsets, so the table's spans stay valid in the copy. The
// NULs go in only afterwards: a later byte copy would put the quotes back.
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
  UPGRADE_NONE,    // nothing newer, or not in the repository
  UPGRADE_DONE,
  UPGRADE_FAILED,  // after lines saying what is installed now
};

// Installs `name` at exactly `version` (JSON text as the index spells
// it), unpinned: true when it is installed.
[[nodiscard]] static bool install_exactly(InstallJob* job, const Url& repo, const char* name, const char* version) {
  PkgSpec spec;
  spec_of_name(name, strlen_u8(name), &spec);
  strcopy_cstr(spec.version, version, SPEC_VERSION_CAP);
  spec.version_len = strlen_u8(spec.version);
  spec.form = SPEC_CONSTRAINT;
  spec.op = CMP_EQ;
  // Any other result counts as not installed, which lets resume_upgrade fall back to the old
  // version.
  return install_spec(job, repo, spec) == INSTALL_DONE;
}

// Works out from the installed table how far the journaled upgrade got. With the new version
// recorded only the journal is left to clear; with another version recorded the removal is
// repeated; with no record it goes straight to installing. The journal is cleared only once one of
// the two versions is in place, so a failed attempt can be repeated. A null `name` accepts the
// journal of any package, while another name leaves a journal that is not its own untouched.
ResumeResult resume_upgrade(InstallJob* job, const Url& repo, const char* name) {
  UpgradeJournal j;
  const JournalRead read = journal_read(&j);
  if (read == JOURNAL_NONE) return RESUME_NONE;
  if (read == JOURNAL_BAD) return RESUME_FAILED;
  if (name != nullptr && !streq(name, j.name)) return RESUME_NONE;
  say(kern::STDOUT, ORP, {"finishing the interrupted upgrade of ", j.name, " ", j.old_version, " -> ", j.new_version});
  const i64 loaded = load_installed(&job->inst);
  if (loaded < 0) return RESUME_FAILED;
  const i64 row = loaded == 1 ? -1 : inst_find_name(job->inst, j.name, strlen_u8(j.name));
  if (row >= 0) {
    const Span v = job->inst.rows[row].version;
    // With a journal of 1.0 -> 1.1 and 1.1 in the table, the switch was complete and only clearing
    // the journal was missed.
    if (bytes_eq(job->inst.text + v.off, v.len, j.new_version, strlen_u8(j.new_version))) {
      journal_clear();
      return RESUME_DONE;
    }
    // The removal may have stopped anywhere: it is done again whole.
    if (remove_package(&job->remove, &job->inst, &job->doc, j.name) != REMOVE_DONE) {
      // A refusal by the remove hook ends here too. Unlike in upgrade, the journal is kept, since
      // an earlier attempt may already have deleted files.
      say(kern::STDERR, ORP, {j.name, " ", j.old_version, " could not be removed; the upgrade stays unfinished"});
      return RESUME_FAILED;
    }
  }
  if (install_exactly(job, repo, j.name, j.new_version)) {
    journal_clear();
    return RESUME_DONE;
  }
  if (install_exactly(job, repo, j.name, j.old_version)) {
    say(kern::STDERR, ORP, {j.name, " ", j.new_version, " could not be installed: ", j.old_version, " is installed again"});
    journal_clear();
    // The interruption is settled although the old version is back: update_installed goes on, and
    // its loop may try the newer version again.
    return RESUME_DONE;
  }
  say(kern::STDERR, ORP, {j.name, " is not installed now: neither ", j.new_version, " nor ", j.old_version,
                          " could be installed; `orp update` tries again"});
  return RESUME_FAILED;
}

// Prepares, then switches (see update.h).
[[nodiscard]] static Upgrade upgrade(UpdateJob* job, const Url& repo, const UpgradeJournal& j) {
  InstallJob* ins = &job->install;
  // Nothing installed has been touched up to here, so a failure costs only the prepared state,
  // which every way out of this function drops.
  if (prepare_upgrade(ins, repo, j.name, j.old_version) != PREPARE_DONE) {
    drop_prepared(ins);
    say(kern::STDERR, ORP, {"upgrade of ", j.name, " to ", j.new_version, " failed before anything was changed; ",
                            j.name, " stays at ", j.old_version});
    return UPGRADE_FAILED;
  }
  // The journal has to exist before the first file is deleted: a stop between removal and
  // installation would otherwise leave neither version and no trace of which to install.
  if (journal_write(j) != 0) {
    drop_prepared(ins);
    say(kern::STDERR, ORP, {j.name, " stays at ", j.old_version});
    return UPGRADE_FAILED;
  }
  switch (remove_package(&ins->remove, &ins->inst, &ins->doc, j.name)) {
    case REMOVE_DONE:
      break;
    case REMOVE_NOT_INSTALLED:
    case REMOVE_REFUSED:
      // Nothing was deleted.
      journal_clear();
      drop_prepared(ins);
      say(kern::STDERR, ORP, {"upgrade of ", j.name, " to ", j.new_version, " stopped at its removal; ", j.name,
                              " stays at ", j.old_version});
      return UPGRADE_FAILED;
    // Some files may be gone while the record still stands, so the journal stays for
    // resume_upgrade to repeat the removal.
    case REMOVE_FAILED:
      drop_prepared(ins);
      say(kern::STDERR, ORP, {"upgrade of ", j.name, " to ", j.new_version, " stopped during its removal; `orp update` "
                              "finishes it"});
      return UPGRADE_FAILED;
  }
  if (switch_upgrade(ins, repo) == INSTALL_DONE) {
    journal_clear();
    drop_prepared(ins);
    return UPGRADE_DONE;
  }
  // The restore works on the same job, so the prepared state is dropped only after it.
  const bool restored = restore_upgrade(ins, repo);
  drop_prepared(ins);
  if (restored) {
    journal_clear();
    say(kern::STDERR, ORP, {j.name, " ", j.old_version, " was removed and ", j.new_version,
                            " could not be installed: ", j.old_version, " is installed again"});
  } else {
    say(kern::STDERR, ORP, {j.name, " ", j.old_version, " was removed and ", j.new_version, " could not be installed: ",
                            j.name, " is not installed now; `orp update` tries again"});
  }
  // A restored old version still counts as a failed upgrade.
  return UPGRADE_FAILED;
}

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
  // A repository that offers the same or a lower version changes nothing: with 1.3 installed and
  // 1.2 as its best, the package stays at 1.3.
  if (version_compare(idx.text + newest.off, newest.len, version, e.version.len) <= 0) return UPGRADE_NONE;
  say(kern::STDOUT, ORP, {"upgrading ", {name, e.name.len}, " ", {version, e.version.len}, " -> ", {idx.text, newest}});
  // The journal holds its own terminated copies, so upgrade can pass them on as C strings while
  // the table is loaded again.
  UpgradeJournal j;
  strcopy_n(j.name, name, e.name.len, INSTALL_NAME_CAP);
  strcopy_n(j.old_version, version, e.version.len, INSTALL_VERSION_CAP);
  strcopy_n(j.new_version, idx.text + newest.off, newest.len, INSTALL_VERSION_CAP);
  return upgrade(job, repo, j);
}

UpdateResult update_installed(UpdateJob* job, const Url& repo) {
  InstallJob* ins = &job->install;
  if (refresh_index(repo, &ins->index) != REFRESH_DONE) return UPDATE_STOPPED;
  // This comes before the table is loaded, so that the snapshot shows what the resumed upgrade
  // left installed. One that cannot be finished stops the whole update.
  if (resume_upgrade(ins, repo, nullptr) == RESUME_FAILED) return UPDATE_STOPPED;
  InstTable& inst = ins->inst;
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
  u64 failed = 0;
  // A package that an upgrade adds to the table is not visited in this run.
  for (u64 k = 0; k < snap.count; ++k) {
    const SnapshotEntry& e = snap.entries[k];
    if (e.pinned != 0) {
      say(kern::STDOUT, ORP, {"skip ", {snap.text, e.name}, " (pinned at ", {snap.text, e.version}, ")"});
      ++pinned;
      continue;
    }
    const Upgrade r = upgrade_one(job, repo, e);
    if (r == UPGRADE_DONE) ++upgraded;
    // A failure does not end the loop. Of four packages, one pinned, one upgraded, one failed and
    // one already newest, the last enters no tally and the result is UPDATE_FAILED.
    if (r == UPGRADE_FAILED) ++failed;
  }
  if (failed == 0) {
    say(kern::STDOUT, ORP, {"update done (upgraded=", piece_dec(upgraded), " pinned=", piece_dec(pinned), ")"});
    return UPDATE_DONE;
  }
  say(kern::STDOUT, ORP, {"update done (upgraded=", piece_dec(upgraded), " pinned=", piece_dec(pinned),
                          " failed=", piece_dec(failed), ")"});
  return UPDATE_FAILED;
}

// Loads the table afresh and has the whole document rewritten with the new pin. Setting a pin the
// package already has is no error: the document is written again and the result is PIN_DONE.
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
