// Hooks and staging.
#include "orp/lifecycle/hooks.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/archive/target.h"
#include "orp/settings/settings.h"

// The destination of the entry being staged.
static constinit char stage_path_buf[EXTRACT_PATH_CAP] = {};
// The entry being staged.
static constinit TarEntry stage_entry = {};

static constinit char hook_path_buf[HOOK_PATH_CAP] = {};
static constinit char hook_wrap_path[HOOK_PATH_CAP] = {};
static constinit char hook_body_buf[HOOK_BODY_CAP] = {};
static constinit char hook_env_strs[HOOK_ENV_CAP] = {};
static constinit const char* hook_env_ptrs[HOOK_ENV_VARS + 1] = {};
static constinit const char* hook_argv_buf[3] = {};

// The callers' values (name at most 127 bytes, version 63, staging root
// 255, target 127) and the four variable names leave room to spare.
static_assert(127 + 63 + (STAGING_ROOT_CAP - 1) + 127 + 64 < HOOK_ENV_CAP);

static constexpr char PKGINFO_FILE[] = "/PKGINFO";

// Every path of a staging tree is opened or made below the staging
// directory with the *_under services, which follow no symbolic link
// there: a hook runs as the user running orp and may leave a link
// anywhere in its tree (or put one in place of the tree), and orp must
// never write, read or run a hook through it. Every staging root, and so
// every path built from one, starts with the staging directory and "/";
// this is the part after them, or nullptr for a path elsewhere, which is
// never used.
[[nodiscard]] static const char* below_staging(const char* path) {
  const u64 n = sizeof ORP_STAGING_DIR - 1;
  if (!streq_n(path, ORP_STAGING_DIR, n) || path[n] != '/') return nullptr;
  return path + n + 1;
}

[[nodiscard]] static i32 open_staged(const char* path) {
  const char* rel = below_staging(path);
  return rel == nullptr ? kern::OPEN_REFUSED : kern::open_regular_under(ORP_STAGING_DIR, rel);
}

[[nodiscard]] static i32 open_write_staged(const char* path) {
  const char* rel = below_staging(path);
  return rel == nullptr ? kern::OPEN_REFUSED : kern::open_write_regular_under(ORP_STAGING_DIR, rel);
}

static void mkdir_staged(const char* path, MkdirMemo* dirs) {
  const char* rel = below_staging(path);
  if (rel == nullptr) return;
  if (dirs != nullptr) dirname_mkdir_under_memo(ORP_STAGING_DIR, rel, dirs);
  (void)kern::mkdir_under(ORP_STAGING_DIR, rel);
}

static void mkdir_staged_parents(const char* path, MkdirMemo* dirs) {
  const char* rel = below_staging(path);
  if (rel != nullptr) dirname_mkdir_under_memo(ORP_STAGING_DIR, rel, dirs);
}

i32 staging_part_is_safe(const char* p, u64 n) {
  if (n == 0 || bytes_eq(p, n, ".", 1) || bytes_eq(p, n, "..", 2)) return 0;
  for (u64 i = 0; i < n; ++i) {
    if (p[i] == '/' || p[i] == 0) return 0;
  }
  return 1;
}

i32 staging_root_of(const char* name, u64 name_len, const char* version, u64 version_len, StagingRoot* root) {
  root->path[0] = 0;
  if (!staging_part_is_safe(name, name_len) || !staging_part_is_safe(version, version_len)) return -1;
  Text t = text_in_cstr(root->path, STAGING_ROOT_CAP);
  text_pieces(&t, {ORP_STAGING_DIR, "/", {name, name_len}, "-", {version, version_len}});
  if (t.overflow) {
    root->path[0] = 0;
    return -1;
  }
  return 0;
}

i32 staging_tree_exists(const StagingRoot& root) {
  char path[HOOK_PATH_CAP];
  Text t = text_in_cstr(path, sizeof path);
  text_pieces(&t, {root.path, PKGINFO_FILE});
  i32 fd = open_staged(path);
  if (fd < 0) return 0;
  kern::close(fd);
  return 1;
}

// Writes the current entry's body to stage_path_buf: 0, or -1 when the
// data does not hold it whole or it cannot be created or written whole.
[[nodiscard]] static i32 stage_regular(TarStream* t, MkdirMemo* dirs) {
  mkdir_staged_parents(stage_path_buf, dirs);
  i32 fd = open_write_staged(stage_path_buf);
  if (fd < 0) return -1;
  const u8* p = nullptr;
  for (u64 avail = tar_body_peek(t, &p); avail > 0; avail = tar_body_peek(t, &p)) {
    const i64 w = write_full(fd, p, avail);
    if (w < 0 || static_cast<u64>(w) != avail) break;
    tar_body_consume(t, avail);
  }
  kern::close(fd);
  return t->body_left == 0 ? 0 : -1;
}

i32 stage_tarball(ArchiveSource* src, TarStream* t, const PkgPrefix& prefix, StagingRoot* root, MkdirMemo* dirs) {
  // The staging root is the prefix without its "/", below the staging
  // directory.
  if (prefix.len == 0) return -1;
  Text r = text_in_cstr(root->path, STAGING_ROOT_CAP);
  text_pieces(&r, {ORP_STAGING_DIR, "/", {prefix.text, prefix.len - 1}});
  if (r.overflow) return -1;
  mkdir_staged(root->path, nullptr);
  tar_begin(t, src);
  TarEntry& e = stage_entry;
  for (;;) {
    const TarStep step = tar_next(t, &e);
    if (step == TAR_END) return 0;
    if (step != TAR_ENTRY) return -1;
    if (!tar_entry_in_package(e, prefix)) continue;
    const char* rel = e.name + prefix.len;
    if (entry_name_is_unsafe(rel)) continue;
    // Links and the other types are skipped before a path is made of
    // their names, which the first walk does not measure.
    if (e.typeflag != TAR_TYPE_DIRECTORY && e.typeflag != TAR_TYPE_REGULAR && e.typeflag != TAR_TYPE_REGULAR_OLD) {
      continue;
    }
    Text path = text_in_cstr(stage_path_buf, EXTRACT_PATH_CAP);
    text_pieces(&path, {root->path, "/", rel});
    // A path cut short would be another file's.
    if (path.overflow) return -1;
    if (e.typeflag == TAR_TYPE_DIRECTORY) {
      mkdir_staged(stage_path_buf, dirs);
      continue;
    }
    if (stage_regular(t, dirs) != 0) return -1;
  }
}

i32 hook_present(const StagingRoot& dir, const char* hook) {
  Text path = text_in_cstr(hook_path_buf, HOOK_PATH_CAP);
  text_pieces(&path, {dir.path, "/", hook});
  // run_hook refuses such a path with a message: something to say.
  if (path.overflow) return 1;
  i32 fd = open_staged(hook_path_buf);
  if (fd == kern::OPEN_REFUSED) return 1;
  if (fd < 0) return 0;
  kern::close(fd);
  return 1;
}

const char* const* build_hook_env(const char* name, const char* version, const char* dir, const char* target) {
  struct Var {
    const char* key;
    const char* value;
  };
  const Var vars[HOOK_ENV_VARS] = {
      {"ORP_PKG_NAME=", name},
      {"ORP_PKG_VERSION=", version},
      {"ORP_PKG_DIR=", dir},
      {"ORP_TARGET=", target},
  };
  u64 at = 0;
  for (u64 k = 0; k < HOOK_ENV_VARS; ++k) {
    hook_env_ptrs[k] = hook_env_strs + at;
    // Each string keeps its NUL; a value too long for the rest is cut.
    Text t = text_in_cstr(hook_env_strs + at, HOOK_ENV_CAP - at);
    text_pieces(&t, {vars[k].key, vars[k].value});
    at += t.len + 1;
    if (at >= HOOK_ENV_CAP) at = HOOK_ENV_CAP - 1;
  }
  hook_env_ptrs[HOOK_ENV_VARS] = nullptr;
  return hook_env_ptrs;
}

// Reads the hook at hook_path_buf, open on fd, into hook_body_buf whole:
// its length, or -1 after a message when it cannot be read or is longer
// than the buffer. Running the part that fits would cut the script
// mid-command.
[[nodiscard]] static i64 read_hook_text(i32 fd, const char* hook) {
  u64 n = 0;
  for (;;) {
    i64 r = n < HOOK_BODY_CAP ? kern::read(fd, hook_body_buf + n, HOOK_BODY_CAP - n) : 0;
    if (r < 0) return say_fail(ORP, {"cannot read hook ", hook_path_buf});
    if (r == 0) break;
    n += static_cast<u64>(r);
  }
  char more;
  i64 r = kern::read(fd, &more, 1);
  if (r < 0) return say_fail(ORP, {"cannot read hook ", hook_path_buf});
  if (r > 0) {
    return say_fail(ORP, {"hook ", hook, " is longer than ", piece_dec(HOOK_BODY_CAP), " bytes; refusing to run it"});
  }
  return static_cast<i64>(n);
}

// Writes the wrapper: the hook's text and the exit command. 0, or -1
// after a message; a wrapper left incomplete is never run.
[[nodiscard]] static i32 write_wrapper(u64 body_len) {
  i32 fd = open_write_staged(hook_wrap_path);
  if (fd == kern::OPEN_REFUSED) {
    return say_fail(ORP, {hook_wrap_path, " is a link or not a regular file; refusing to write it"});
  }
  if (fd < 0) return say_fail(ORP, {"cannot create hook wrapper at ", hook_wrap_path});
  const u64 tail_len = sizeof HOOK_WRAPPER_TAIL - 1;
  i64 w = body_len == 0 ? 0 : write_full(fd, hook_body_buf, body_len);
  bool whole = w >= 0 && static_cast<u64>(w) == body_len;
  if (whole) {
    w = write_full(fd, HOOK_WRAPPER_TAIL, tail_len);
    whole = w >= 0 && static_cast<u64>(w) == tail_len;
  }
  kern::close(fd);
  if (!whole) return say_fail(ORP, {"cannot write hook wrapper at ", hook_wrap_path});
  return 0;
}

i32 run_hook(const StagingRoot& dir, const char* hook, const char* name, const char* version, const char* target) {
  Text path = text_in_cstr(hook_path_buf, HOOK_PATH_CAP);
  text_pieces(&path, {dir.path, "/", hook});
  Text wrap = text_in_cstr(hook_wrap_path, HOOK_PATH_CAP);
  text_pieces(&wrap, {hook_path_buf, HOOK_WRAPPER_SUFFIX});
  // Never reached with a staging root and one of the four hook names.
  if (path.overflow || wrap.overflow) return say_fail(ORP, {"cannot create hook wrapper at ", hook_wrap_path});

  // A package without this hook is no error.
  i32 fd = open_staged(hook_path_buf);
  if (fd == kern::OPEN_REFUSED) {
    return say_fail(ORP, {hook_path_buf, " is a link or not a regular file; refusing to run it"});
  }
  if (fd < 0) return 0;
  i64 body_len = read_hook_text(fd, hook);
  kern::close(fd);
  if (body_len < 0) return -1;
  if (write_wrapper(static_cast<u64>(body_len)) != 0) return -1;

  say(kern::STDOUT, ORP, {"running hook ", hook});
  const char* const* env = build_hook_env(name, version, dir.path, target);
  hook_argv_buf[0] = HOOK_SHELL;
  hook_argv_buf[1] = hook_wrap_path;
  hook_argv_buf[2] = nullptr;
  i64 pid = kern::spawn(HOOK_SHELL, hook_argv_buf, 0, 1, env);
  if (pid < 0) return say_fail(ORP, {"hook spawn failed"});
  i64 status = kern::waitpid(pid);
  if (status == 0) return 0;
  return say_fail(ORP, {"hook ", hook, " exited non-zero (", piece_dec(static_cast<u64>(status)), ")"});
}
