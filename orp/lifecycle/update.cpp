// The update, pin and unpin commands.
#include "orp/lifecycle/update.h"

#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/index/cache.h"
#include "orp/index/version.h"
#include "orp/installed/installed_write.h"
#include "orp/lifecycle/install.h"
#include "orp/lifecycle/remove.h"
#include "orp/settings/settings.h"

static constinit UpdateSnapshot snapshot = {};

// Copies n bytes and a NUL into the snapshot's text; their span.
static Span snapshot_put(UpdateSnapshot* snap, const char* bytes, u64 n) {
  const Span s = {static_cast<u32>(snap->used), static_cast<u32>(n)};
  for (u64 i = 0; i < n; ++i) snap->text[snap->used + i] = bytes[i];
  snap->text[snap->used + n] = 0;
  snap->used += n + 1;
  return s;
}

void update_snapshot_take(const InstTable& inst, UpdateSnapshot* snap) {
  snap->used = 0;
  snap->count = 0;
  for (u64 i = 0; i < inst.count && snap->count < SNAPSHOT_MAX; ++i) {
    const InstRow& row = inst.rows[i];
    // Written so that it cannot wrap: the lengths are 32-bit.
    if (u64{row.name.len} + row.version.len + SNAPSHOT_ENTRY_EXTRA > SNAPSHOT_TEXT_CAP - snap->used) return;
    SnapshotEntry& e = snap->entries[snap->count++];
    e.name = snapshot_put(snap, inst.text + row.name.off, row.name.len);
    e.version = snapshot_put(snap, inst.text + row.version.off, row.version.len);
    e.pinned = row.pinned;
  }
}

// Upgrades one unpinned package of the snapshot when the repository has a
// higher version. 1 when it upgraded, 0 when there was nothing to do, -1
// when update must stop (after its message).
[[nodiscard]] static i32 upgrade_one(const Url& repo, const SnapshotEntry& e) {
  const char* name = snapshot.text + e.name.off;
  const char* version = snapshot.text + e.version.off;
  const i64 best = pkg_find_best(pkg_index, name, e.name.len);
  if (best < 0) {
    say(kern::STDOUT, ORP, {{name, e.name.len}, " is installed but not in the repo (skipped)"});
    return 0;
  }
  const Span newest = pkg_index.rows[best].version;
  if (version_compare(pkg_index.text + newest.off, newest.len, version, e.version.len) <= 0) return 0;
  say(kern::STDOUT, ORP,
      {"upgrading ", {name, e.name.len}, " ", {version, e.version.len}, " -> ", {pkg_index.text, newest}});
  if (cmd_remove(name) != EXIT_OK) {
    say(kern::STDERR, ORP, {"remove failed during update; stopping"});
    return -1;
  }
  if (cmd_install_solved(repo, name) != EXIT_OK) {
    say(kern::STDERR, ORP, {"install failed during update; stopping"});
    return -1;
  }
  return 1;
}

i32 cmd_update(const Url& repo) {
  if (cmd_refresh(repo) != EXIT_OK) return EXIT_FAIL;
  const i64 loaded = load_installed(&inst_table);
  if (loaded < 0) return EXIT_FAIL;
  if (loaded == 1 || inst_table.count == 0) {
    say(kern::STDOUT, ORP, {"no packages installed; nothing to update"});
    return EXIT_OK;
  }
  update_snapshot_take(inst_table, &snapshot);
  u64 upgraded = 0;
  u64 pinned = 0;
  for (u64 k = 0; k < snapshot.count; ++k) {
    const SnapshotEntry& e = snapshot.entries[k];
    if (e.pinned != 0) {
      say(kern::STDOUT, ORP,
          {"skip ", {snapshot.text, e.name}, " (pinned at ", {snapshot.text, e.version}, ")"});
      ++pinned;
      continue;
    }
    const i32 r = upgrade_one(repo, e);
    if (r < 0) return EXIT_FAIL;
    upgraded += static_cast<u64>(r);
  }
  say(kern::STDOUT, ORP, {"update done (upgraded=", piece_dec(upgraded), " pinned=", piece_dec(pinned), ")"});
  return EXIT_OK;
}

// Sets the pin flag of the installed package `name` to `pin`: the body of
// pin with a bare name and of unpin.
[[nodiscard]] static i32 set_pin(const char* name, i32 pin) {
  const i64 loaded = load_installed(&inst_table);
  if (loaded < 0) return EXIT_FAIL;
  if (loaded == 1 || inst_table.count == 0) {
    say(kern::STDERR, ORP, {"nothing installed"});
    return EXIT_FAIL;
  }
  if (inst_find_name(inst_table, name, strlen_u8(name)) < 0) {
    say(kern::STDERR, ORP, {name, " is not installed"});
    return EXIT_FAIL;
  }
  if (installed_rewrite_with_pin(inst_table, name, pin) != 0) return EXIT_FAIL;
  say(kern::STDOUT, ORP, {pin != 0 ? "pinned " : "unpinned ", name});
  return EXIT_OK;
}

i32 cmd_pin(const Url& repo, const char* spec) {
  // With a version the spec names a package to install, pinned; when that
  // version is installed already, nothing changes, not even the pin.
  if (strcontains(spec, "@") != 0) return cmd_install_solved(repo, spec);
  return set_pin(spec, 1);
}

i32 cmd_unpin(const char* name) { return set_pin(name, 0); }
