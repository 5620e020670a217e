// The settings of one run of `orp`: the repository URL text and the
// --target-prefix= override. The command line sets them once, before any
// command runs; every other unit only reads them. The URL is parsed where
// it is used (transport), from the text kept here.
#pragma once

#include "frame/types.h"
#include "orp/settings/capacities.h"

// The program's name, the first word of every message line.
inline constexpr char ORP[] = "orp";

static_assert(TARGET_PREFIX_OVERRIDE_KEEP + 2 == TARGET_PREFIX_OVERRIDE_CAP,
              "the kept bytes, the added '/' and the NUL fill the buffer");

// Stores the build's default repository URL.
void set_repo_default();

// Stores `text` as the repository URL (cut to REPO_URL_CAP - 1 bytes);
// nothing is checked here.
void set_repo(const char* text);

// Stores `text` as the override: at most 4094 bytes of it, then a "/"
// unless the last kept byte is one. An empty text clears the override.
// When more than slashes was left out, the stored override names another
// directory than the text did, and it is marked as cut.
void set_target_prefix_override(const char* text);

// The repository URL text exactly as stored.
[[nodiscard]] const char* settings_repo_url();

// The override: empty, or a path ending with "/".
[[nodiscard]] const char* settings_target_prefix_override();

// 1 when the stored override was cut short (see set_target_prefix_override):
// no file may be placed or deleted under it.
[[nodiscard]] i32 settings_target_prefix_override_cut();
