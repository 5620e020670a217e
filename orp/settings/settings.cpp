// The run's settings.
#include "orp/settings/settings.h"

#include "frame/text.h"
#include "orp/settings/repo_default.h"

// Keeps the settings in static buffers that the setters overwrite and the getters hand out
// directly, so a pointer got earlier shows the text of a later set; until a first set both texts
// are empty.
static constinit char repo_url_buf[REPO_URL_CAP] = {};
static constinit char target_prefix_override[TARGET_PREFIX_OVERRIDE_CAP] = {};
static constinit i32 target_prefix_override_cut = 0;

static_assert(sizeof(ORP_DEFAULT_REPO_URL) <= REPO_URL_CAP, "default repository URL too long");

void set_repo_default() { strcopy_cstr(repo_url_buf, ORP_DEFAULT_REPO_URL, REPO_URL_CAP); }

void set_repo(const char* text) { strcopy_cstr(repo_url_buf, text, REPO_URL_CAP); }

void set_target_prefix_override(const char* text) {
  u64 n = strlen_u8(text);
  // Slashes left out at the end change nothing ("/a//" is "/a/"); any
  // other byte left out makes the override another directory.
  u64 meant = n;
  while (meant > 0 && text[meant - 1] == '/') --meant;
  // Judged on the full length, before n is cut below: 4094 bytes and a "/" give meant 4094 and
  // flag 0, 4095 other bytes give 1.
  target_prefix_override_cut = meant > TARGET_PREFIX_OVERRIDE_KEEP ? 1 : 0;
  if (n > TARGET_PREFIX_OVERRIDE_KEEP) n = TARGET_PREFIX_OVERRIDE_KEEP;
  strcopy_n(target_prefix_override, text, n, TARGET_PREFIX_OVERRIDE_CAP);
  // An empty text must stay empty: a "/" added to it would name the root directory, and n - 1
  // would wrap.
  if (n > 0 && target_prefix_override[n - 1] != '/') {
    // With n at most 4094, the "/" and the NUL land at 4094 and 4095 at the latest, the buffer's
    // last two bytes.
    target_prefix_override[n] = '/';
    target_prefix_override[n + 1] = 0;
  }
}

const char* settings_repo_url() { return repo_url_buf; }

const char* settings_target_prefix_override() { return target_prefix_override; }

i32 settings_target_prefix_override_cut() { return target_prefix_override_cut; }
