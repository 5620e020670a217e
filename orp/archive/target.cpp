// Target prefixes and directory creation.
#include "orp/archive/target.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/settings/settings.h"

// Each leading part of a path being created, NUL-terminated.
static constinit char mkdir_buf[MKDIR_BUF_CAP] = {};

// The override (at most 254 bytes and "/") fits the prefix whole; only the
// base added after it can be cut.
static_assert(TARGET_PREFIX_OVERRIDE_CAP <= TARGET_PREFIX_CAP);

[[nodiscard]] static i32 target_is(const char* target, u64 len, const char* name, u64 name_len) {
  return bytes_eq(target, len, name, name_len);
}

i32 is_esp_target(const char* target, u64 len) {
  return target_is(target, len, TARGET_ESP, sizeof TARGET_ESP - 1);
}

const char* target_base(const char* target, u64 len) {
  if (target_is(target, len, TARGET_DISTRO, sizeof TARGET_DISTRO - 1)) return PREFIX_DISTRO;
  if (is_esp_target(target, len)) return nullptr;
  return PREFIX_SYSTEM;
}

i32 target_override_check() {
  if (settings_target_prefix_override_cut() == 0) return 0;
  return say_fail(ORP, {"--target-prefix= path longer than ", piece_dec(TARGET_PREFIX_OVERRIDE_KEEP),
                        " bytes; refusing to use it cut short"});
}

i32 set_target_prefix(const char* target, u64 len, TargetPrefix* out) {
  out->path[0] = 0;
  const char* base = PREFIX_SYSTEM;
  if (len == 0 || target_is(target, len, TARGET_SYSTEM, sizeof TARGET_SYSTEM - 1)) {
    base = PREFIX_SYSTEM;
  } else if (target_is(target, len, TARGET_DISTRO, sizeof TARGET_DISTRO - 1)) {
    base = PREFIX_DISTRO;
  } else if (is_esp_target(target, len)) {
    base = "";
  } else {
    say(kern::STDERR, ORP,
        {"warning: unknown target `", {target, len},
         "` \xE2\x80\x94 treating as #velkor-system (see docs/packages.md)"});
  }
  if (target_override_check() != 0) return -1;
  char prefix[TARGET_PREFIX_CAP];
  Text t = text_in_cstr(prefix, TARGET_PREFIX_CAP);
  const char* root = settings_target_prefix_override();
  if (root[0] != 0) {
    text_str(&t, root);
    // The override ends with "/", which stands for the base's leading one.
    if (base[0] == '/') ++base;
  }
  text_str(&t, base);
  if (t.overflow) {
    return say_fail(ORP, {"target prefix for ", {target, len}, " longer than ", piece_dec(TARGET_PREFIX_KEEP),
                          " bytes; refusing to use it cut short"});
  }
  strcopy_cstr(out->path, prefix, TARGET_PREFIX_CAP);
  return 0;
}

// mkdir on the first `end` bytes of the path, below base when there is
// one, when they fit mkdir_buf.
static void mkdir_leading(const char* base, const char* path, u64 end) {
  if (end >= MKDIR_BUF_CAP) return;
  strcopy_n(mkdir_buf, path, end, MKDIR_BUF_CAP);
  if (base == nullptr) {
    (void)kern::mkdir(mkdir_buf);
  } else {
    (void)kern::mkdir_under(base, mkdir_buf);
  }
}

static void mkdir_parents_memo(const char* base, const char* path, MkdirMemo* memo) {
  // The leading parts that end before a "/" of the common prefix of the
  // path and the memo have been asked for.
  u64 common = 0;
  while (common < memo->len && path[common] != 0 && path[common] == memo->path[common]) ++common;
  u64 last_slash = 0;
  for (u64 i = 1; path[0] != 0 && path[i] != 0; ++i) {
    if (path[i] != '/') continue;
    if (i >= common) mkdir_leading(base, path, i);
    last_slash = i;
  }
  // The memo keeps the path up to its last "/" that mkdir_leading could
  // reach; parts ending further on are never asked for anyway.
  u64 keep = last_slash + 1;
  if (keep > MKDIR_BUF_CAP) keep = MKDIR_BUF_CAP;
  for (u64 i = common; i < keep; ++i) memo->path[i] = path[i];
  memo->len = keep;
}

void dirname_mkdir_p_memo(const char* path, MkdirMemo* memo) { mkdir_parents_memo(nullptr, path, memo); }

void dirname_mkdir_under_memo(const char* base, const char* rel, MkdirMemo* memo) {
  mkdir_parents_memo(base, rel, memo);
}
