// Removing an installed package.
#include "orp/lifecycle/remove.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/archive/tar.h"
#include "orp/archive/target.h"
#include "orp/index/cache.h"
#include "orp/index/json.h"
#include "orp/settings/settings.h"

// The hooks run only with a staging root, whose version part is shorter
// than the root itself, so the version copy is never cut when it matters.
static_assert(sizeof(RemoveWork::version) >= STAGING_ROOT_CAP);

// Deletes the file of the recorded path s of the table's text below the
// package's target prefix. Extraction records only paths it placed below
// the prefix: a path it could not have recorded names no file of the package
// and is left alone, with a message. A file that is already gone is no
// error, and a directory is never removed (unlink refuses it).
static void delete_recorded(RemoveWork* work, const InstTable& inst, Span s) {
  const char* raw = inst.text + s.off;
  const char* prefix = work->target_prefix.path;
  const i64 n = json_decode_string(raw, s.len, work->rel, EXTRACT_PATH_CAP);
  // Decoding never lengthens a text, so a raw text shorter than the
  // buffer fails only on a malformed escape.
  if (n < 0 && s.len >= EXTRACT_PATH_CAP) {
    say(kern::STDERR, ORP, {"refusing to delete too long a recorded path: ", {raw, s.len}});
    return;
  }
  // A decoded NUL would cut the path short: it is unsafe like "..".
  if (n <= 0 || strlen_u8(work->rel) != static_cast<u64>(n) || entry_name_is_unsafe(work->rel) || prefix[0] == 0) {
    say(kern::STDERR, ORP, {"refusing to delete unsafe recorded path: ", {raw, s.len}});
    return;
  }
  Text path = text_in_cstr(work->path, EXTRACT_PATH_CAP);
  text_pieces(&path, {prefix, work->rel});
  // Cut short, the path would name another file.
  if (path.overflow) {
    say(kern::STDERR, ORP, {"refusing to delete too long a recorded path: ", {raw, s.len}});
    return;
  }
  (void)kern::unlink(work->path);
}

RemoveResult remove_package(RemoveWork* work, InstTable* table, InstDoc* doc, const char* name) {
  // A cut --target-prefix= would delete files at wrong paths.
  if (target_override_check() != 0) return REMOVE_FAILED;
  InstTable& inst = *table;
  const i64 loaded = load_installed(&inst);
  if (loaded < 0) return REMOVE_FAILED;
  if (loaded == 1 || inst.count == 0) {
    say(kern::STDERR, ORP, {"no packages installed"});
    return REMOVE_NOT_INSTALLED;
  }
  const u64 name_len = strlen_u8(name);
  const i64 found = inst_find_name(inst, name, name_len);
  if (found < 0) {
    say(kern::STDERR, ORP, {"package ", name, " not installed"});
    return REMOVE_NOT_INSTALLED;
  }
  const InstRow& row = inst.rows[found];

  if (row.target.len == 0) {
    strcopy_cstr(work->target, TARGET_SYSTEM, REMOVE_TARGET_CAP);
  } else {
    strcopy_n(work->target, inst.text + row.target.off, row.target.len, REMOVE_TARGET_CAP);
  }
  if (set_target_prefix(work->target, strlen_u8(work->target), &work->target_prefix) != 0) return REMOVE_FAILED;

  // Hooks run from the staging tree as the user running orp: the tree is
  // trusted only below directories no one else can have put a hook into
  // (/tmp may have been emptied since the install, and taken by anyone).
  if (ensure_orp_staging_dir() != 0) return REMOVE_FAILED;
  // The staging tree install made for this name and version, if a record
  // like this one could have had one and it is still there.
  const char* version = inst.text + row.version.off;
  StagingRoot root;
  const bool staged =
      staging_root_of(name, name_len, version, row.version.len, &root) == 0 && staging_tree_exists(root) == 1;
  strcopy_n(work->version, version, row.version.len, sizeof work->version);

  say(kern::STDOUT, ORP, {"removing ", name, "@", {version, row.version.len}});
  if (staged) {
    if (run_hook(root, HOOK_REMOVE, name, work->version, work->target) != 0) {
      say(kern::STDERR, ORP, {"remove hook aborted; nothing deleted"});
      return REMOVE_REFUSED;
    }
  } else {
    say(kern::STDOUT, ORP, {"(staging tree absent \xE2\x80\x94 pre/post-remove hooks skipped)"});
  }

  for (u64 k = row.files.count; k > 0; --k) delete_recorded(work, inst, inst.files[row.files.start + k - 1]);
  say(kern::STDOUT, ORP, {"deleted ", piece_dec(row.files.count), " files"});

  // A failing post-remove hook has said so; the removal goes on.
  if (staged) (void)run_hook(root, HOOK_POST_REMOVE, name, work->version, work->target);

  if (installed_rewrite_with_removed(inst, name, doc) != 0) return REMOVE_FAILED;
  say(kern::STDOUT, ORP, {"removed ", name});
  return REMOVE_DONE;
}
