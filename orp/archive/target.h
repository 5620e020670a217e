// Install targets and the directories they need.
//
// A package's target names the root its files/ payload goes under. This
// unit turns a target into a directory prefix (a TargetPrefix), puts
// the run's --target-prefix= override in front of it, recognises the EFI system
// partition target (recorded, never extracted), and creates the leading
// directories of a path for extraction and staging.
#pragma once

#include "frame/types.h"
#include "orp/settings/capacities.h"

// The recognised targets, compared byte for byte, length included.
inline constexpr char TARGET_SYSTEM[] = "#velkor-system";
inline constexpr char TARGET_DISTRO[] = "#distro";
inline constexpr char TARGET_ESP[] = "#esp";
// The prefixes of the system root and of the default distribution tree.
inline constexpr char PREFIX_SYSTEM[] = "/";
inline constexpr char PREFIX_DISTRO[] = "/var/lib/distros/default/";

// A package's prefix, NUL-terminated: empty, or ending in "/".
struct TargetPrefix {
  char path[TARGET_PREFIX_CAP];
};

// 1 when the len bytes are exactly "#esp", else 0.
[[nodiscard]] i32 is_esp_target(const char* target, u64 len);

// The directory a target's files go under on the installed system, before
// any --target-prefix= override: PREFIX_SYSTEM or PREFIX_DISTRO, nullptr
// for "#esp" (nothing is placed). The empty target and an unknown one are
// the system target, as set_target_prefix treats them; nothing is said.
[[nodiscard]] const char* target_base(const char* target, u64 len);

// 0 when the run's --target-prefix= override was kept whole; otherwise -1
// after a line refusing to use it cut short. A command that places or
// deletes files asks before it touches anything.
[[nodiscard]] i32 target_override_check();

// Fills *out for the target's len bytes (not NUL-terminated),
// behind the run's --target-prefix= override when there is one. An
// unknown target is warned about and treated as the system target.
//
// A prefix cut short would name another directory, so it is never made:
// with an override that was cut, or when the override and the target's
// own path do not fit 4095 bytes, the result is -1 after a line refusing
// it, and *out is empty. Otherwise 0.
[[nodiscard]] i32 set_target_prefix(const char* target, u64 len, TargetPrefix* out);

// The directories one walk over an archive has already asked mkdir for:
// every leading part of `path` that ends before one of its "/"s (after the
// first byte). A walk writes many files into few directories; asking for
// the same directory again, with nothing but the walk's own files created
// in between, finds it exactly as the first ask left it (made, or refused
// for a reason a new file cannot remove), so the ask can be left out.
// A memo holds while the program alone changes the file system and
// removes nothing that could be a directory: it is emptied before a
// command starts placing files and whenever a hook has run.
struct MkdirMemo {
  char path[MKDIR_BUF_CAP];
  u64 len;  // 0: nothing asked yet
};

inline void mkdir_memo_reset(MkdirMemo* memo) { memo->len = 0; }

// Creates every directory that ends at a "/" of the path after its first
// byte, from the top down (the last component too when the path ends with
// "/"), leaving out those the memo holds, and remembers those of this
// path; with an empty memo every one is asked for. Results of mkdir are
// ignored: an existing directory is fine, and anything else shows up when
// a file below it cannot be created.
void dirname_mkdir_p_memo(const char* path, MkdirMemo* memo);
// The same for a path rel below the directory base, each directory asked
// for with kern::mkdir_under: none is made through a symbolic link below
// base. A memo holds the paths of one base only.
void dirname_mkdir_under_memo(const char* base, const char* rel, MkdirMemo* memo);
